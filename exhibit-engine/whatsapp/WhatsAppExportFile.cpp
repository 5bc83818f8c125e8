/*
 * Opens what WhatsApp's Export Chat produced (a .zip, a folder, one .txt, or a .txt chosen
 * together with loose attachment files) and builds a read-only WhatsAppExportFile with its import
 * preview. open sorts the chosen paths by kind and hands one of them to openZip, openFolder or
 * openText. Each of these picks the chat text, reads it within the parser's byte limit and packs
 * names, signature and provider into a Finish. finish then hashes and parses the text and fills
 * the preview. A file signature taken before and after each read turns a file that changed
 * meanwhile into fileChanged, and attachment names are later resolved through
 * WhatsAppAttachmentIndex.
 */
#include "exhibit-engine/whatsapp/WhatsAppExportFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/whatsapp/ExportHasher.h"
#include "exhibit-engine/whatsapp/WhatsAppBodyTests.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppParallel.h"
#include "platform/Text.h"

namespace courtleaf {

namespace fs = std::filesystem;

namespace {

// The parser's byte limit as an unsigned count, so it can be compared directly with sizes and used
// as the read bound.
constexpr std::uint64_t maxChat = static_cast<std::uint64_t>(WhatsAppExportParser::maxChatBytes);

// Text after the last '/', or the whole name when there is none; "a/b.txt" gives "b.txt" and "a/"
// gives an empty string.
std::string lastComponent(std::string_view name) {
    auto slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Counts non-empty path segments, so "a//b/" has depth 2 and "" has depth 0; the shallowest entry
// is taken to be the main one.
std::int64_t depthOf(std::string_view name) {
    std::int64_t depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        auto end = slash == std::string_view::npos ? name.size() : slash;
        if (end > start) ++depth;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return depth;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Last component without its final extension; a leading dot is kept, so ".txt" stays ".txt" while
// "dir/chat.v2.txt" gives "chat.v2".
std::string stemOf(std::string_view name) {
    std::string base = lastComponent(name);
    auto dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

// Lower-cased extension without its dot: "Chat.TXT" gives "txt", and a name with no extension
// gives "".
std::string extensionOf(const fs::path& path) {
    std::string ext = path.extension().string();
    return ext.empty() ? ext : platform::text::lowercased(ext.substr(1));
}

// Lower case for searching without moving byte offsets: ASCII letters and the
// Cyrillic capital Es (the only non-ASCII letter of the title separators).
std::string foldForSearch(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if (c == 0xD0 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0xA1) {
            // The two-byte capital is replaced by its two-byte lower case, so the folded text has
            // the same length as the input and offsets found in it index the unfolded string.
            out[i] = static_cast<char>(0xD1);
            out[i + 1] = static_cast<char>(0x81);
            ++i;
        }
    }
    return out;
}

// Strips the given characters from both ends; text made only of those characters gives an empty
// string.
std::string trimmed(std::string_view s, std::string_view chars) {
    auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number of code
// points in valid UTF-8.
std::size_t scalarCount(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::vector<std::string> sortedNames(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// A text counts as a chat when the parser finds at least one message header or a chat-like example
// line; any exception from the parser means not plausible.
bool plausible(std::string_view bytes) {
    try {
        auto raw = WhatsAppExportParser::readRawChat(bytes);
        return raw.analysis.headerCount >= 1 || WhatsAppExportParser::chatLikeExample(raw.bytes).has_value();
    } catch (...) {
        return false;
    }
}

// A case-insensitive ".txt" outside the "__macosx/" tree whose last component is not hidden.
bool isTextCandidate(const WhatsAppZipArchive::Entry& e) {
    std::string lower = platform::text::lowercased(e.name);
    if (!endsWith(lower, ".txt") || startsWith(lower, "__macosx/")) return false;
    std::string last = lastComponent(e.name);
    return !startsWith(last, ".");  // "._" starts with "." too
}

// Shallowest entry by depthOf; on a tie the earlier entry in the list is kept, and an empty list
// gives nullptr.
const WhatsAppZipArchive::Entry* leastDepth(const std::vector<const WhatsAppZipArchive::Entry*>& list) {
    const WhatsAppZipArchive::Entry* best = nullptr;
    for (auto* e : list)
        if (!best || depthOf(e->name) < depthOf(best->name)) best = e;
    return best;
}

// Reads at most `limit` + 1 bytes from an open file, so a file that grows
// while it is read can never exhaust memory.
// The file's bytes, at most `limit` + 1 of them (one more tells a file over
// the limit). The size its signature gave (`expected`) is read straight into
// a string whose pages are made present beforehand, under large pages, and
// a long file in pieces on the reading's threads; whatever follows (a file
// that grew meanwhile), and a file of no known size, is read on as a stream.
// A file that shrank ends at the first piece that found its end (the
// caller's signature comparison reports the change).
std::string readBounded(int fd, std::uint64_t limit, std::uint64_t expected, const WhatsAppReadControl& control) {
    std::string out;
    // Room for the expected bytes plus the one extra byte that reveals an oversized file, capped
    // at the limit.
    out.reserve(static_cast<std::size_t>(std::min(expected, limit) + 1));
    // The parallel read runs only when the size is known and within the limit; otherwise
    // everything goes through the stream loop below.
    if (expected > 0 && expected <= limit) {
        const unsigned threads =
            expected >= control.parallelFromBytes ? WhatsAppExportParser::passThreads(control.threads) : 1;
        const auto size = static_cast<std::size_t>(expected);
        // The string's own fill (it cannot grow unwritten) runs while the
        // other threads make its pages present.
        WhatsAppExportParser::populatePagesWhile(out.data(), size, threads, [&] { out.resize(size); });
        // 8 MiB pieces: a 20 MiB file is read in 3 pieces, covering bytes 0–8 MiB, 8–16 MiB and
        // 16–20 MiB.
        constexpr std::size_t piece = std::size_t{8} << 20;
        // Lowest offset at which any piece met the end of the file; it starts at the expected size
        // and is only ever lowered.
        std::atomic<std::size_t> endFound{size};
        // The first errno recorded wins through the compare-exchange from 0; every piece stops at
        // its next loop check once this is set.
        std::atomic<int> failure{0};
        WhatsAppExportParser::runPiecesPooled(
            (size + piece - 1) / piece, threads,
            [&](std::size_t i, const std::atomic<bool>&, bool) {
                std::size_t at = i * piece;
                const std::size_t end = std::min(size, at + piece);
                // pread may return fewer bytes than asked for, so each piece loops until it has
                // filled its range.
                while (at < end && failure.load(std::memory_order_relaxed) == 0) {
                    const ssize_t n = ::pread(fd, out.data() + at, end - at, static_cast<off_t>(at));
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        int none = 0;
                        failure.compare_exchange_strong(none, errno);
                        return;
                    }
                    if (n == 0) {
                        // Lowers endFound to this piece's end only when that is smaller than the
                        // current value, retrying while another piece changes it concurrently.
                        for (std::size_t seen = endFound.load(); at < seen && !endFound.compare_exchange_weak(seen, at);) {
                        }
                        return;
                    }
                    at += static_cast<std::size_t>(n);
                }
            },
            [] {});
        if (const int error = failure.load(); error != 0) throw WhatsAppImportError::notReadable(std::strerror(error));
        // The file shrank: the string is cut at the earliest end found, and bytes that later
        // pieces left past it are dropped.
        if (endFound.load() < size) {
            out.resize(endFound.load());
            return out;
        }
        // pread does not move the file offset, so the offset is set to the expected size for the
        // stream loop to read whatever the file gained meanwhile.
        if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0)
            throw WhatsAppImportError::notReadable(std::strerror(errno));
    }
    std::vector<char> chunk(1048576);
    // Reads in 1 MiB chunks, never asking past limit + 1 in total: with limit 10 and 8 bytes read,
    // want is 3, the total reaches 11 and the loop ends, so the caller sees an oversized file.
    while (out.size() <= limit) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit + 1 - out.size()));
        ssize_t n = ::read(fd, chunk.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw WhatsAppImportError::notReadable(std::strerror(errno));
        }
        if (n == 0) break;
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

// ---- signature -------------------------------------------------------------

std::optional<WhatsAppFileSignature> WhatsAppFileSignature::of(const fs::path& path) {
    // stat follows symlinks; a failed stat gives no signature. The modification time keeps its
    // nanoseconds as a fraction of a second, so a rewrite within the same second still changes the
    // signature.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    WhatsAppFileSignature s;
    s.size = static_cast<std::int64_t>(st.st_size);
    s.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    return s;
}

// Sender names in the order analysis.senders iterates them; the message counts are dropped.
std::vector<std::string> WhatsAppImportPreview::senderNames() const {
    std::vector<std::string> out;
    for (const auto& [name, count] : analysis.senders) out.push_back(name);
    return out;
}

// ---- attachment index ------------------------------------------------------

WhatsAppAttachmentIndex::WhatsAppAttachmentIndex(const std::vector<std::string>& names) {
    // exact_ keys each name by its NFC form and keeps the original spelling as the value; when two
    // names share an NFC form, emplace keeps the first. byBase_ lists every name under its
    // lower-cased last component.
    for (const auto& name : names) {
        std::string n = platform::text::nfc(name);
        exact_.emplace(n, name);  // the first name wins
        byBase_[platform::text::lowercased(lastComponent(n))].push_back(name);
    }
}

// Exact NFC match first. Otherwise it gathers names whose last component equals this one exactly,
// or, when there are none, every case-insensitive match, flagged ignoredCase. Several matches are
// narrowed to the shallowest, so "x/IMG.jpg" against "IMG.jpg" and "b/IMG.jpg" gives "IMG.jpg";
// two left at the same depth is ambiguous.
WhatsAppAttachmentIndex::Resolution WhatsAppAttachmentIndex::resolve(std::string_view name) const {
    Resolution r;
    std::string n = platform::text::nfc(name);
    if (auto it = exact_.find(n); it != exact_.end()) {
        r.outcome = Resolution::Outcome::match;
        r.name = it->second;
        return r;
    }
    std::string base = lastComponent(n);
    auto it = byBase_.find(platform::text::lowercased(base));
    // No name shares the last component, so the resolution keeps its default outcome and no name.
    if (it == byBase_.end() || it->second.empty()) return r;
    std::vector<std::string> pool;
    for (const auto& candidate : it->second)
        if (lastComponent(platform::text::nfc(candidate)) == base) pool.push_back(candidate);
    bool ignoredCase = pool.empty();
    if (pool.empty()) pool = it->second;
    if (pool.size() > 1) {
        std::int64_t least = INT64_MAX;
        for (const auto& p : pool) least = std::min(least, depthOf(p));
        std::vector<std::string> kept;
        for (const auto& p : pool)
            if (depthOf(p) == least) kept.push_back(p);
        pool = std::move(kept);
    }
    if (pool.size() != 1) {
        r.outcome = Resolution::Outcome::ambiguous;
        return r;
    }
    r.outcome = Resolution::Outcome::match;
    r.name = pool.front();
    r.ignoredCase = ignoredCase;
    return r;
}

// Both the NFC and the original spelling of each last component are inserted, so a lookup in
// either normalization finds it.
std::set<std::string> WhatsAppAttachmentIndex::attachmentNames() const {
    std::set<std::string> out;
    for (const auto& [key, name] : exact_) {
        std::string last = lastComponent(name);
        out.insert(platform::text::nfc(last));
        out.insert(std::move(last));
    }
    return out;
}

// ---- titles and owner ------------------------------------------------------

std::string WhatsAppExportFile::chatTitle(std::string_view fileName) {
    // Drops the extension and a trailing " (N)" copy number. For names containing "whatsapp", the
    // title is the text after the earliest separator; for example, "WhatsApp Chat - Ana (2).txt"
    // gives "Ana".
    std::string base = lastComponent(fileName);
    if (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
    // " (N)" at the end: a copy number.
    if (!base.empty() && base.back() == ')') {
        std::size_t i = base.size() - 1;
        std::size_t digits = 0;
        while (i > 0 && base[i - 1] >= '0' && base[i - 1] <= '9') {
            --i;
            ++digits;
        }
        // The digits must follow " (", so "Ana(2)" and "Ana ()" are left whole.
        if (digits > 0 && i >= 2 && base[i - 1] == '(' && base[i - 2] == ' ') base.resize(i - 2);
    }
    const std::string folded = foldForSearch(base);
    const auto titleOr = [](std::string t) -> std::optional<std::string> {
        if (t.empty()) return std::nullopt;
        return t;
    };
    if (folded.find("whatsapp") != std::string::npos) {
        // For names where " ile " comes before "whatsapp", the title is the text before " ile ":
        // "Ana ile WhatsApp Sohbeti" gives "Ana".
        if (auto ile = folded.find(" ile "); ile != std::string::npos) {
            if (folded.find("whatsapp", ile + 5) != std::string::npos)
                if (auto t = titleOr(trimmed(std::string_view(base).substr(0, ile), " \t"))) return *t;
        }
        static const char* const separators[] = {" - ",  " with ",     " mit ", " con ",        " avec ", " met ",
                                                 " com ", " med ",     " kanssa ", " \xD1\x81 ", " ile ",  " z ",
                                                 " \xE2\x80\x93 ", " \xE2\x80\x94 ", " : ", "_with_"};
        std::size_t bestAt = std::string::npos, bestLen = 0;
        // The earliest separator in the folded text wins, and its offset indexes base because
        // folding keeps lengths; an empty remainder falls through to the next rule.
        for (const char* sep : separators) {
            auto at = folded.find(sep);
            if (at != std::string::npos && (bestAt == std::string::npos || at < bestAt)) {
                bestAt = at;
                bestLen = std::strlen(sep);
            }
        }
        if (bestAt != std::string::npos)
            if (auto t = titleOr(trimmed(std::string_view(base).substr(bestAt + bestLen), " \t"))) return *t;
        // Fallback: the words after "whatsapp" (trimmed of " -_:"), with the first dropped when
        // there are at least two and the first has at most 12 code points. "WhatsApp Chat Ana
        // Lima" gives "Ana Lima".
        auto wa = folded.find("whatsapp");
        std::string rest = trimmed(std::string_view(base).substr(wa + 8), " -_:");
        std::vector<std::string> words;
        std::size_t start = 0;
        while (start < rest.size()) {
            auto space = rest.find(' ', start);
            auto end = space == std::string::npos ? rest.size() : space;
            if (end > start) words.push_back(rest.substr(start, end - start));
            start = end + 1;
        }
        if (words.size() >= 2 && scalarCount(words.front()) <= 12) {
            std::string t;
            for (std::size_t i = 1; i < words.size(); ++i) {
                if (i > 1) t += ' ';
                t += words[i];
            }
            return t;
        }
    }
    // Used when the name has no "whatsapp" or no rule produced a title: the stripped base name, or
    // "WhatsApp chat" when that is empty.
    return base.empty() ? std::string("WhatsApp chat") : base;
}

// Only with exactly two senders, and only when the title matches exactly one of them
// case-insensitively: the other one is suggested. When both or neither match, there is no
// suggestion.
std::optional<std::string> WhatsAppExportFile::suggestedOwner(std::string_view title,
                                                              const std::vector<std::string>& senders) {
    if (senders.size() != 2) return std::nullopt;
    const std::string t = platform::text::lowercased(title);
    const bool first = platform::text::lowercased(senders[0]) == t;
    const bool second = platform::text::lowercased(senders[1]) == t;
    if (first == second) return std::nullopt;
    return first ? senders[1] : senders[0];
}

// lstat does not follow symlinks; a path that cannot be examined counts as size 0.
std::int64_t WhatsAppExportFile::fileSize(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

// ---- reading ---------------------------------------------------------------

std::pair<std::string, std::optional<WhatsAppFileSignature>> WhatsAppExportFile::readChatText(
    const fs::path& url, const WhatsAppReadControl& control) {
    // Refuses anything but a regular file, rejects a known oversized file before reading, and
    // after reading rejects the extra byte and any signature change. When stat fails, the expected
    // size is 0, so only the stream read runs.
    if (SafeFile::kind(url) != SafeFile::Kind::regularFile) throw WhatsAppImportError::notReadable("not a regular file");
    auto s1 = WhatsAppFileSignature::of(url);
    if (s1 && s1->size > WhatsAppExportParser::maxChatBytes) throw WhatsAppImportError::tooLarge(s1->size);
    std::string bytes;
    try {
        auto fd = SafeFile::openForReading(url);
        bytes = readBounded(fd.get(), maxChat, s1 ? static_cast<std::uint64_t>(s1->size) : 0, control);
    } catch (const SafeFileError& e) {
        // Opening errors from SafeFile are reported as notReadable with their message.
        throw WhatsAppImportError::notReadable(e.message());
    }
    if (bytes.size() > maxChat) throw WhatsAppImportError::tooLarge(static_cast<std::int64_t>(bytes.size()));
    if (WhatsAppFileSignature::of(url) != s1) throw WhatsAppImportError::fileChanged();
    return {std::move(bytes), s1};
}

// ---- choosing --------------------------------------------------------------

std::shared_ptr<const WhatsAppExportFile> WhatsAppExportFile::open(const fs::path& url,
                                                                   const WhatsAppReadControl& control) {
    return open(std::vector<fs::path>{url}, control);
}

std::shared_ptr<const WhatsAppExportFile> WhatsAppExportFile::open(const std::vector<fs::path>& urls,
                                                                   const WhatsAppReadControl& control) {
    // Any missing, unreadable or special path fails the whole choice, even when another path would
    // do.
    if (urls.empty()) throw WhatsAppImportError::notReadable("nothing was chosen");
    std::vector<fs::path> zips, folders, texts, others;
    for (const auto& url : urls) {
        switch (SafeFile::kind(url)) {
        case SafeFile::Kind::missing: throw WhatsAppImportError::notReadable("the file does not exist");
        case SafeFile::Kind::permissionDenied: throw WhatsAppImportError::notReadable("no permission to read it");
        case SafeFile::Kind::other: throw WhatsAppImportError::notReadable("not a regular file");
        case SafeFile::Kind::directory: folders.push_back(url); break;
        case SafeFile::Kind::regularFile: {
            const std::string ext = extensionOf(url);
            if (ext == "zip") zips.push_back(url);
            else if (ext == "txt") texts.push_back(url);
            else others.push_back(url);
            break;
        }
        }
    }
    // Precedence: the first .zip, then the first folder, then texts; further paths of these kinds
    // are ignored.
    if (!zips.empty()) return openZip(zips.front(), control);
    if (!folders.empty()) return openFolder(folders.front(), control);
    // With no .txt chosen, exactly one other file is read as the chat text, with no attachments.
    if (texts.empty()) {
        if (others.size() != 1) throw WhatsAppImportError::notReadable("choose a .txt or .zip from Export Chat");
        return openText(others.front(), {}, control);
    }
    std::map<std::string, fs::path> companions;
    // Companions are used only when exactly one .txt is chosen, and they are keyed by file name,
    // so a later file with the same name replaces an earlier one; with several texts, the first is
    // read alone.
    if (texts.size() == 1)
        for (const auto& other : others) companions[other.filename().string()] = other;
    return openText(texts.front(), companions, control);
}

// ---- .zip ------------------------------------------------------------------

const WhatsAppZipArchive::Entry* WhatsAppExportFile::preferredChatEntry(
    const std::vector<WhatsAppZipArchive::Entry>& entries) {
    // Preference order: a shallowest "_chat.txt", then a shallowest name starting with "whatsapp",
    // then the largest text candidate (the first one on equal sizes); nullptr when no entry is a
    // text candidate.
    std::vector<const WhatsAppZipArchive::Entry*> candidates, named, whatsapp;
    for (const auto& e : entries) {
        if (!isTextCandidate(e)) continue;
        candidates.push_back(&e);
        const std::string last = platform::text::lowercased(lastComponent(e.name));
        if (last == "_chat.txt") named.push_back(&e);
        else if (startsWith(last, "whatsapp")) whatsapp.push_back(&e);
    }
    if (!named.empty()) return leastDepth(named);
    if (!whatsapp.empty()) return leastDepth(whatsapp);
    const WhatsAppZipArchive::Entry* largest = nullptr;
    for (auto* e : candidates)
        if (!largest || e->size > largest->size) largest = e;
    return largest;
}

// A preferred "_chat.txt" is taken at once. Otherwise, when there are two or more text candidates,
// each is decompressed up to the limit and tested with plausible; entries that fail to read are
// left out. A single plausible entry wins; among several, the one whose stem matches the archive's
// stem case-insensitively wins, or severalChatFiles lists their sorted names.
const WhatsAppZipArchive::Entry* WhatsAppExportFile::locateChatEntry(
    const std::vector<WhatsAppZipArchive::Entry>& entries, const WhatsAppZipArchive& archive, std::string_view stem) {
    const auto* preferred = preferredChatEntry(entries);
    if (!preferred) return nullptr;
    if (platform::text::lowercased(lastComponent(preferred->name)) == "_chat.txt") return preferred;
    std::vector<const WhatsAppZipArchive::Entry*> candidates;
    for (const auto& e : entries)
        if (isTextCandidate(e)) candidates.push_back(&e);
    if (candidates.size() < 2) return preferred;
    std::vector<const WhatsAppZipArchive::Entry*> good;
    for (auto* e : candidates) {
        try {
            auto bytes = archive.data(*e, maxChat, [] { return false; });
            if (plausible(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
                good.push_back(e);
        } catch (...) {
        }
    }
    if (good.empty()) return preferred;
    if (good.size() == 1) return good.front();
    const std::string lowerStem = platform::text::lowercased(stem);
    for (auto* e : good)
        if (platform::text::lowercased(stemOf(e->name)) == lowerStem) return e;
    std::vector<std::string> names;
    for (auto* e : good) names.push_back(lastComponent(e->name));
    throw WhatsAppImportError::severalChatFiles(sortedNames(std::move(names)));
}

std::shared_ptr<const WhatsAppExportFile> WhatsAppExportFile::openZip(const fs::path& url,
                                                                      const WhatsAppReadControl& control) {
    // The whole archive is hashed and opened between two signature reads, so a .zip that changes
    // during either step is reported as fileChanged.
    auto s1 = WhatsAppFileSignature::of(url);
    std::string sha = ExportHasher::sha256File(url);
    auto archive = std::make_shared<WhatsAppZipArchive>(url);
    if (WhatsAppFileSignature::of(url) != s1) throw WhatsAppImportError::fileChanged();
    const auto& entries = archive->entries();
    const auto* chat = locateChatEntry(entries, *archive, stemOf(url.filename().string()));
    if (!chat) {
        // With no chat entry, a skipped .txt whose skip reason mentions "ratio" is reported as an
        // implausible chat, ahead of the generic noChatInArchive error.
        for (const auto& s : archive->skipped())
            if (endsWith(platform::text::lowercased(s.name), ".txt") && s.reason.find("ratio") != std::string::npos)
                throw WhatsAppImportError::zipProblem("the chat text is not plausible");
        throw WhatsAppImportError::noChatInArchive();
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(std::min(chat->size, maxChat)));
    // A control without a stop check never cancels.
    const auto stop = [&control] { return control.stopCheck && control.stopCheck(); };
    archive->read(*chat, maxChat, stop, [&text](std::span<const std::uint8_t> chunk) {
        text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    });
    Finish f;
    // Every entry other than the chat, including other text files, becomes an attachment name.
    for (const auto& e : entries)
        if (&e != chat) f.attachmentNames.push_back(e.name);
    f.url = url;
    f.chatFileURL = url;
    f.signature = s1;
    f.fileName = url.filename().string();
    f.isZip = true;
    // The preview's sha256 is then the hash of the .zip file itself rather than of the chat text.
    f.sha256 = std::move(sha);
    f.provider.kind = Provider::Case::zip;
    f.provider.archive = std::move(archive);
    return finish(std::move(f), std::move(text), control);
}

// ---- folder and text -------------------------------------------------------

std::shared_ptr<const WhatsAppExportFile> WhatsAppExportFile::openFolder(const fs::path& url,
                                                                         const WhatsAppReadControl& control) {
    // readdir order is arbitrary: every "listing order" rule reads the names
    // sorted by their bytes.
    std::vector<std::string> files;
    std::error_code ec;
    // A listing error ends the loop quietly with what was gathered so far; symlink_status keeps
    // symlinks out, so only regular files are listed.
    for (fs::directory_iterator it(url, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == fs::file_type::regular && !typeError)
            files.push_back(it->path().filename().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const auto& name : files)
        if (extensionOf(name) == "txt" && !startsWith(name, ".")) texts.push_back(name);
    if (texts.empty()) throw WhatsAppImportError::noChatInArchive();

    std::string chosen;
    // An exact "_chat.txt" is chosen without being read to test it.
    if (std::find(texts.begin(), texts.end(), "_chat.txt") != texts.end()) {
        chosen = "_chat.txt";
    } else {
        std::vector<std::string> good;
        for (const auto& name : texts) {
            try {
                // Every other text file is read in full to test it; files that fail to read, or
                // that have no signature, are left out.
                auto [bytes, signature] = readChatText(url / name, control);
                if (signature && plausible(bytes)) good.push_back(name);
            } catch (...) {
            }
        }
        // When no text is plausible, the first sorted name starting with "whatsapp" is chosen, or
        // failing that the largest file, the first in sorted order on a tie.
        if (good.empty()) {
            for (const auto& name : texts)
                if (startsWith(platform::text::lowercased(name), "whatsapp")) {
                    chosen = name;
                    break;
                }
            if (chosen.empty()) {
                std::int64_t largest = -1;
                for (const auto& name : texts)
                    if (auto size = fileSize(url / name); size > largest) {
                        largest = size;
                        chosen = name;
                    }
            }
        } else if (good.size() == 1) {
            chosen = good.front();
        } else {
            // A path ending in '/' has an empty filename, so the parent's name is used as the
            // folder name.
            const std::string folderName = platform::text::lowercased(url.filename().empty()
                                                                    ? url.parent_path().filename().string()
                                                                    : url.filename().string());
            for (const auto& name : good)
                if (platform::text::lowercased(stemOf(name)) == folderName) {
                    chosen = name;
                    break;
                }
            if (chosen.empty()) throw WhatsAppImportError::severalChatFiles(sortedNames(good));
        }
    }
    // The chosen file is read again, and the signature of this read is the one kept.
    auto [text, signature] = readChatText(url / chosen, control);
    Finish f;
    // All other visible regular files, including other .txt files, are treated as attachments.
    for (const auto& name : files)
        if (name != chosen && !startsWith(name, ".")) f.attachmentNames.push_back(name);
    f.url = url;
    f.chatFileURL = url / chosen;
    f.signature = signature;
    f.fileName = chosen;
    f.provider.kind = Provider::Case::folder;
    f.provider.folder = url;
    return finish(std::move(f), std::move(text), control);
}

std::shared_ptr<const WhatsAppExportFile> WhatsAppExportFile::openText(
    const fs::path& url, const std::map<std::string, fs::path>& attachments, const WhatsAppReadControl& control) {
    auto [text, signature] = readChatText(url, control);
    Finish f;
    for (const auto& [name, path] : attachments) f.attachmentNames.push_back(name);
    f.url = url;
    f.chatFileURL = url;
    f.signature = signature;
    f.fileName = url.filename().string();
    // Without companions, no provider is set.
    if (!attachments.empty()) {
        f.provider.kind = Provider::Case::files;
        f.provider.files = attachments;
    }
    return finish(std::move(f), std::move(text), control);
}

std::shared_ptr<const WhatsAppExportFile> WhatsAppExportFile::finish(Finish f, std::string&& text,
                                                                     const WhatsAppReadControl& control) {
    // The text is hashed before the parser takes ownership of it. The attachment index is built
    // before parsing, and a text with no message headers fails with the parser's example line when
    // there is one, or otherwise noMessages.
    std::shared_ptr<WhatsAppExportFile> file(new WhatsAppExportFile());
    WhatsAppImportPreview& p = file->preview_;
    p.textSHA256 = ExportHasher::sha256Data(std::string_view(text));
    p.sha256 = f.sha256 ? *f.sha256 : p.textSHA256;
    file->attachmentIndex_ = WhatsAppAttachmentIndex(f.attachmentNames);
    file->raw_ = WhatsAppExportParser::readOwnedRawChat(std::move(text), control);
    const auto& analysis = file->raw_.analysis;
    if (analysis.headerCount < 1) {
        if (auto example = WhatsAppExportParser::chatLikeExample(file->raw_.bytes))
            throw WhatsAppImportError::unreadableFormat(*example);
        throw WhatsAppImportError::noMessages();
    }
    p.fileName = f.fileName;
    // For a .zip, fileName is the archive's name, so the title comes from the .zip's name rather
    // than the inner text file's.
    p.title = chatTitle(f.fileName);
    p.isZip = f.isZip;
    p.attachmentFileCount = static_cast<std::int64_t>(f.attachmentNames.size());
    p.analysis = analysis;
    p.suggestedOwner = suggestedOwner(p.title, p.senderNames());
    file->url_ = std::move(f.url);
    file->chatFileURL_ = std::move(f.chatFileURL);
    file->signature_ = f.signature;
    file->provider_ = std::move(f.provider);
    return file;
}

}  // namespace courtleaf
