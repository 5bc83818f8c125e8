// Arbitrary bytes as a chat export: decoded and scanned, then parsed with
// fixed options under each date order. No crash or hang, offsets inside the
// bytes, valid UTF-8 texts, items in file order; and the same reading on three
// threads, in pieces as small as a line, as on one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "platform/Text.h"

using namespace courtleaf;

namespace {

// Turns a failed property into an abort, which libFuzzer records as a finding together with the
// input that caused it.
void check(bool ok) {
    if (!ok) std::abort();
}

// Two candidate lists match only if they hold the same candidates in the same order, every field
// equal, so a threaded scan that finds the same headers but reorders them still fails.
bool sameCandidates(const WhatsAppExportParser::CandidateVector& a, const WhatsAppExportParser::CandidateVector& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        if (x.lineStart != y.lineStart || x.bodyStart != y.bodyStart || x.prevLineEnd != y.prevLineEnd ||
            x.line != y.line || x.n1 != y.n1 || x.n2 != y.n2 || x.n3 != y.n3 || x.unknownWord != y.unknownWord ||
            x.hour != y.hour || x.minute != y.minute || x.second != y.second || x.cls != y.cls ||
            x.ampmKind != y.ampmKind || x.mask != y.mask || x.leadingMark != y.leadingMark)
            return false;
    }
    return true;
}

// Compares item by item in order, along with notes and participants; kind is compared through ==
// alone.
bool sameChat(const WhatsAppParsedChat& a, const WhatsAppParsedChat& b) {
    if (a.items.size() != b.items.size() || a.notes != b.notes || a.participants != b.participants) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        const auto& x = a.items[i];
        const auto& y = b.items[i];
        if (x.line != y.line || x.date != y.date || x.sender != y.sender || x.text != y.text || !(x.kind == y.kind) ||
            x.attachmentName != y.attachmentName || x.writtenTime != y.writtenTime || x.readerNote != y.readerNote)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    WhatsAppReadControl control;
    // A fixed clock makes every reading of the same bytes depend on the bytes only, so the
    // one-thread and three-thread results can be compared.
    control.now = [] { return platform::Date::fromUnix(1749988800.0); };
    const WhatsAppRawChat raw = WhatsAppExportParser::readRawChat(bytes, control);
    const auto n = static_cast<std::int64_t>(raw.bytes.size());
    // Both candidate lists must have strictly rising line starts inside the decoded bytes;
    // previous starts at -1 so a first candidate at offset 0 passes.
    for (const auto* list : {&raw.candidates, &raw.looseCandidates}) {
        std::int64_t previous = -1;
        for (const auto& c : *list) {
            check(c.lineStart > previous && c.lineStart <= c.bodyStart && c.bodyStart <= n);
            check(c.prevLineEnd <= c.lineStart && c.line >= 1 && c.line <= raw.lineCount);
            previous = c.lineStart;
        }
    }
    WhatsAppReadControl threaded = control;
    threaded.threads = 3;
    // With the size threshold at zero, even the shortest input is read in pieces, so the piece
    // joins are exercised on every run.
    threaded.parallelFromBytes = 0;
    const WhatsAppRawChat pieces = WhatsAppExportParser::readRawChat(bytes, threaded);
    check(pieces.bytes == raw.bytes && pieces.lineCount == raw.lineCount && pieces.unknownWords == raw.unknownWords);
    check(sameCandidates(pieces.candidates, raw.candidates) && sameCandidates(pieces.looseCandidates, raw.looseCandidates));
    check(pieces.analysis.senders == raw.analysis.senders && pieces.analysis.notes == raw.analysis.notes &&
          pieces.analysis.dateOrder == raw.analysis.dateOrder &&
          pieces.analysis.colonNameQuestions == raw.analysis.colonNameQuestions);
    for (const auto& note : raw.analysis.notes) check(platform::text::isValidUTF8(note));
    // Each sender counted in the analysis must have a valid UTF-8 name and a positive count; a
    // zero count would mean a name recorded without any line behind it.
    for (const auto& [name, count] : raw.analysis.senders) check(platform::text::isValidUTF8(name) && count > 0);
    for (const auto order : allDateOrders) {
        WhatsAppParseOptions options;
        options.timeZone = ZoneRef::named("Europe/Berlin");
        options.dateOrder = order;
        // Every unknown time marker gets an answer ahead of time, so parsing never stops to ask
        // which half of the day it means.
        for (const auto& word : raw.analysis.unknownTimeMarkers)
            options.dayPeriods[word] = WhatsAppDayPeriodChoice::afterNoon;
        options.calendar = WhatsAppCalendarChoice::gregorian;
        // An import error is an allowed outcome for any date order; any other exception escapes
        // and is a finding.
        try {
            const auto chat = WhatsAppExportParser::parse(raw, options, {"a.jpg"}, control);
            std::int64_t line = -1;
            for (const auto& item : chat.items) {
                check(item.line >= line);
                line = item.line;
                check(platform::text::isValidUTF8(item.text) && platform::text::isValidUTF8(item.writtenTime));
                if (item.sender) check(platform::text::isValidUTF8(*item.sender));
            }
            for (const auto& note : chat.notes) check(platform::text::isValidUTF8(note));
            // The threaded reading, parsed with the threaded control, must give exactly the chat
            // the one-thread reading gives.
            check(sameChat(chat, WhatsAppExportParser::parse(pieces, options, {"a.jpg"}, threaded)));
        } catch (const WhatsAppImportError&) {
        }
    }
    return 0;
}
