// Arbitrary bytes as one line window through the chat-export header grammar,
// the sender split and the body tests: no crash, no read outside the input,
// every position inside the window.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppBodyTests.h"
#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"
#include "exhibit-engine/whatsapp/WhatsAppQuickSenderSplit.h"
#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"
#include "platform/TextUnicodeCheck.h"

using namespace courtleaf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::u32string window = platform::text::toScalars(bytes.substr(0, std::min<std::size_t>(160, size)));
    for (auto parse : {+[](std::u32string_view w) { return WhatsAppExportParser::parseHeader(w); },
                       +[](std::u32string_view w) { return WhatsAppExportParser::parseLooseHeader(w); }}) {
        if (const auto h = parse(window)) {
            if (h->bodyScalars < 0 || static_cast<std::size_t>(h->bodyScalars) > window.size()) std::abort();
            if (!platform::text::isValidUTF8(h->markerWord) || !platform::text::isValidUTF8(h->ampm.word)) std::abort();
        }
    }
    // A reading of a start of the window that asked about nothing beyond it
    // is the whole window's (the scan reads the first 64 bytes first).
    const std::size_t k = size ? data[size - 1] % (window.size() + 1) : 0;
    const auto same = [](const std::optional<WhatsAppExportParser::Header>& a,
                         const std::optional<WhatsAppExportParser::Header>& b) {
        if (!a || !b) return !a && !b;
        return a->n1 == b->n1 && a->n2 == b->n2 && a->n3 == b->n3 && a->d1 == b->d1 && a->d3 == b->d3 &&
               a->hour == b->hour && a->minute == b->minute && a->second == b->second && a->era == b->era &&
               a->namedMonth == b->namedMonth && a->ampm == b->ampm && a->markerWord == b->markerWord &&
               a->cls == b->cls && a->bodyScalars == b->bodyScalars;
    };
    {
        const std::u32string_view start = std::u32string_view(window).substr(0, k);
        std::size_t reach = 0;
        const auto part = WhatsAppExportParser::parseHeader(start, nullptr, &reach);
        if (reach <= k && !same(part, WhatsAppExportParser::parseHeader(window))) std::abort();
        reach = 0;
        const auto loose = WhatsAppExportParser::parseLooseHeader(start, &reach);
        if (reach <= k && !same(loose, WhatsAppExportParser::parseLooseHeader(window))) std::abort();
    }
    // The long-text UTF-8 check answers as the byte-wise one.
    if (platform::text::isValidUTF8Bulk(bytes) != platform::text::isValidUTF8(bytes)) std::abort();
    const auto n = static_cast<std::int64_t>(size);
    const std::int64_t from = size ? data[0] % (size + 1) : 0;
    const std::unordered_set<std::string> names = {"Team: Anna"};
    if (const auto s = splitSender(bytes, from, n, names)) {
        if (s->textStart < from || s->textStart > s->lineEnd || s->lineEnd > n) std::abort();
        if (!platform::text::isValidUTF8(s->name)) std::abort();
    }
    if (const auto b = nameBeforeColon(bytes, from, n))
        if (!platform::text::isValidUTF8(*b)) std::abort();
    if (const auto ref = attachmentReference(bytes, {"a.jpg"}))
        if (!platform::text::isValidUTF8(ref->name)) std::abort();
    if (!platform::text::isValidUTF8(writtenHeaderText(bytes, from, n - from / 2))) std::abort();
    if (const auto example = WhatsAppExportParser::chatLikeExample(bytes))
        if (!platform::text::isValidUTF8(*example)) std::abort();
    WhatsAppExportParser::Candidate c;
    c.lineStart = 0;
    c.bodyStart = from;
    if (!platform::text::isValidUTF8(headerSnippet(bytes, c))) std::abort();
    (void)looksLikeMarkedContent(bytes);
    (void)textStartsWithLeftToRightMark(bytes, from, n);
    (void)isEncryptionNotice(platform::text::repairUTF8(bytes));
    (void)isLocationLine(bytes);
    // The quick reading of the common header shapes reads what the grammar
    // reads, on the window's bytes as they are: the whole input's first 160
    // bytes, then each of its lines in turn with the same cache (which keeps
    // the shape of the header before for the next).
    WhatsAppExportParser::QuickWordCache words;
    std::vector<std::string_view> windows{bytes.substr(0, std::min<std::size_t>(160, size))};
    for (std::size_t at = 0; at < size;) {
        const std::size_t end = std::min(bytes.find('\n', at), size);
        windows.push_back(bytes.substr(at, std::min<std::size_t>(160, end - at)));
        at = end + 1;
    }
    for (const std::string_view raw : windows) {
        WhatsAppExportParser::QuickHeader q;
        if (WhatsAppExportParser::readQuickHeader(raw, words, q)) {
            const std::u32string scalars = platform::text::toScalars(raw);
            const auto h = WhatsAppExportParser::parseHeader(scalars);
            if (!h || h->n1 != q.n1 || h->n2 != q.n2 || h->n3 != q.n3 || h->d1 != q.d1 || h->d3 != q.d3 ||
                h->hour != q.hour || h->minute != q.minute || h->second != q.second || h->era != 0 ||
                h->namedMonth || h->ampm.kind != q.ampmKind || h->cls != q.cls)
                std::abort();
            if (q.ampmKind == WhatsAppExportParser::AMPM::Kind::period && h->ampm.mask != q.mask) std::abort();
            std::size_t body = 0;
            for (std::int64_t i = 0; i < h->bodyScalars; ++i)
                body += platform::text::utf8Length(scalars[static_cast<std::size_t>(i)]);
            if (body != q.bodyByte) std::abort();
        }
    }
    // The scan's quick sender split answers as the full one: every line of
    // the input, from its start and from `from`, cut at every length (with
    // and without a cache of the splits before).
    QuickSplitCache splits;
    for (std::int64_t lineStart = 0; lineStart <= n;) {
        std::int64_t lineEnd = lineStart;
        while (lineEnd < n && data[lineEnd] != '\n' && data[lineEnd] != '\r') ++lineEnd;
        for (const std::int64_t start : {lineStart, std::max(lineStart, std::min(from, lineEnd))})
            for (std::int64_t to = start; to <= lineEnd; ++to) {
                const auto quick = quickSenderSplit(bytes, start, to);
                const auto full = packedSenderSplit(bytes, start, to);
                if (quick.nameBegin != full.nameBegin || quick.nameEnd != full.nameEnd || quick.text != full.text)
                    std::abort();
                const auto cached = quickSenderSplit(bytes, start, to, splits);
                if (cached.nameBegin != full.nameBegin || cached.nameEnd != full.nameEnd || cached.text != full.text)
                    std::abort();
            }
        lineStart = lineEnd + 1;
    }
    // The block-wise check of long texts answers as the byte-wise one.
    if (platform::text::isValidUTF8WithoutNUL(bytes) !=
        (std::memchr(bytes.data(), 0, size) == nullptr && platform::text::isValidUTF8(bytes)))
        std::abort();
    return 0;
}
