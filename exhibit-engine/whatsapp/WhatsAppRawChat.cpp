#include "exhibit-engine/whatsapp/WhatsAppRawChat.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <unordered_map>
#include <utility>

#include <unicode/ucal.h>


#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/whatsapp/WhatsAppBodyTests.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppLineBreaks.h"
#include "exhibit-engine/whatsapp/WhatsAppParallel.h"
#include "exhibit-engine/whatsapp/WhatsAppPhaseClock.h"
#include "exhibit-engine/whatsapp/WhatsAppQuickSenderSplit.h"
#include "platform/Memory.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"
#include "platform/TextUnicodeCheck.h"

namespace courtleaf {

using WhatsAppExportParser::AMPM;
using WhatsAppExportParser::Candidate;
using WhatsAppExportParser::FormatKey;

void WhatsAppReadControl::checkStop() const {
    if (stopCheck && stopCheck()) throw Cancelled();
}

AMPM WhatsAppRawChat::ampm(const Candidate& c) const {
    switch (c.ampmKind) {
        case AMPM::Kind::period: return AMPM::period(c.mask);
        case AMPM::Kind::unknown:
            if (c.unknownWord >= 0 && static_cast<std::size_t>(c.unknownWord) < unknownWords.size())
                return AMPM::unknown(unknownWords[static_cast<std::size_t>(c.unknownWord)]);
            return AMPM::unknown({});
        case AMPM::Kind::none: break;
    }
    return AMPM::none();
}

std::int64_t gregorianYearUTC(platform::Date date) {
    // Days since 1970 to a civil year (proleptic Gregorian, UTC).
    const double seconds = date.unixSeconds();
    std::int64_t days = static_cast<std::int64_t>(seconds / 86400.0);
    if (seconds < 0 && static_cast<double>(days) * 86400.0 != seconds) --days;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t month = mp + (mp < 10 ? 3 : -9);
    return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

std::string replacementCharacters(std::string_view text) {
    std::string out;
    for (std::size_t p = text.find("\xEF\xBF\xBD"); p != std::string_view::npos; p = text.find("\xEF\xBF\xBD", p + 3))
        out += "\xEF\xBF\xBD";
    return out;
}

std::string removingFormatCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = platform::text::scalarAt(text, i);
        if (!isFormatCharacter(c)) platform::text::appendUTF8(out, c);
    }
    return out;
}

std::vector<std::string> linesBeforeFirstMessageNotes(const std::vector<std::string>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes)
        if (n.find("before the first message") != std::string::npos) out.push_back(n);
    return out;
}

}  // namespace courtleaf

namespace courtleaf::WhatsAppExportParser {

namespace {

constexpr const char* kUTF16Note = "The file was UTF-16 text and was converted to UTF-8 for reading.";

// Strict UTF-16: an unpaired surrogate or an odd byte at the end fails.
std::optional<std::string> decodeUTF16(std::string_view bytes, bool littleEndian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() / 2 * 3 / 2);
    const auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<std::uint8_t>(bytes[i]), b = static_cast<std::uint8_t>(bytes[i + 1]);
        return littleEndian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            platform::text::appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            platform::text::appendUTF8(out, u);
        }
    }
    return out;
}

bool isLeadingLineByte(std::string_view b, std::size_t i, std::size_t end) {
    return i < b.size() && mayStartLeadingMark(static_cast<unsigned char>(b[i])) &&
           leadingMarkBytes(b, static_cast<std::int64_t>(i), static_cast<std::int64_t>(end)) > 0;
}

// The scalars of a header window and the bytes of each. The text is valid
// UTF-8, so whole sequences are read without checks; only the window's last
// sequence may be cut short by its end (the checked reading answers U+FFFD).
std::size_t decodeWindow(std::string_view window, char32_t* scalars, std::uint8_t* lengths) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(window.data());
    const std::size_t size = window.size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++n) {
        const std::uint8_t lead = p[i];
        if (lead < 0x80) {
            scalars[n] = lead;
            lengths[n] = 1;
            ++i;
            continue;
        }
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (length == 1 || i + length > size) {
            const std::size_t at = i;
            scalars[n] = platform::text::scalarAt(window, i);
            lengths[n] = static_cast<std::uint8_t>(i - at);
            continue;
        }
        char32_t c;
        if (length == 2) c = static_cast<char32_t>(lead & 0x1F) << 6 | (p[i + 1] & 0x3F);
        else if (length == 3) c = static_cast<char32_t>(lead & 0x0F) << 12 | static_cast<char32_t>(p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
        else
            c = static_cast<char32_t>(lead & 0x07) << 18 | static_cast<char32_t>(p[i + 1] & 0x3F) << 12 |
                static_cast<char32_t>(p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F);
        scalars[n] = c;
        lengths[n] = static_cast<std::uint8_t>(length);
        i += length;
    }
    return n;
}

// Room for a piece's headers, mapped on its own: memory is taken only as
// headers are written, and handed back as soon as the room goes.
class PieceRoom {
public:
    PieceRoom() = default;
    explicit PieceRoom(std::size_t count) : bytes_(std::max<std::size_t>(count * sizeof(Candidate), 1)) {
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<Candidate*>(p);
    }
    PieceRoom(PieceRoom&& other) noexcept : data_(std::exchange(other.data_, nullptr)), bytes_(other.bytes_) {}
    PieceRoom& operator=(PieceRoom&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    PieceRoom(const PieceRoom&) = delete;
    PieceRoom& operator=(const PieceRoom&) = delete;
    ~PieceRoom() { release(); }
    Candidate* data() const { return data_; }

private:
    void release() {
        if (data_) munmap(data_, bytes_);
        data_ = nullptr;
    }
    Candidate* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// Headers written straight into their place in one long list, at most
// `room` of them.
struct PlacedList {
    Candidate* data = nullptr;
    std::size_t count = 0, room = 0;

    void push_back(const Candidate& c) {
        if (count == room) throw std::logic_error("more headers than lines in a piece of the chat");
        std::memcpy(static_cast<void*>(data + count++), &c, sizeof c);
    }
    std::size_t size() const { return count; }
};

}  // namespace

namespace {

// Text without NUL that is valid UTF-8, checked in pieces on several threads
// for a long text. Pieces are cut before a byte that starts a character: a
// valid text is valid piece by piece, and an invalid one fails in a piece.
bool isCleanUTF8(std::string_view bytes, unsigned threads) {
    constexpr std::size_t pieceBytes = std::size_t{4} << 20;
    if (threads <= 1 || bytes.size() < 2 * pieceBytes)
        return platform::text::isValidUTF8WithoutNUL(bytes);
    std::vector<std::size_t> cuts{0};
    for (std::size_t at = pieceBytes; at < bytes.size(); at += pieceBytes) {
        std::size_t cut = at;
        while (cut < bytes.size() && cut < at + 4 && (static_cast<std::uint8_t>(bytes[cut]) & 0xC0) == 0x80) ++cut;
        if (cut < bytes.size()) cuts.push_back(cut);
    }
    cuts.push_back(bytes.size());
    std::atomic<bool> clean{true};
    runPiecesPooled(
        cuts.size() - 1, threads,
        [&](std::size_t i, const std::atomic<bool>&, bool) {
            const std::string_view piece = bytes.substr(cuts[i], cuts[i + 1] - cuts[i]);
            if (!clean.load(std::memory_order_relaxed)) return;
            if (!platform::text::isValidUTF8WithoutNUL(piece)) clean = false;
        },
        [] {});
    return clean;
}

DecodedChat decodeChatTextWith(std::string_view bytes, unsigned threads) {
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<std::uint8_t>(bytes[0]), b1 = static_cast<std::uint8_t>(bytes[1]);
        const bool le = b0 == 0xFF && b1 == 0xFE, be = b0 == 0xFE && b1 == 0xFF;
        if (le || be)
            if (auto text = decodeUTF16(bytes.substr(2), le)) return {std::move(*text), {kUTF16Note}};
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (bytes.size() >= 8) {
        const std::size_t sample = std::min<std::size_t>(bytes.size(), 2000);
        std::size_t odd = 0, even = 0;
        for (std::size_t i = 0; i < sample; ++i)
            if (bytes[i] == 0) ++((i % 2) ? odd : even);
        std::optional<std::string> text;
        if (odd * 4 > sample && even == 0) text = decodeUTF16(bytes, true);
        else if (even * 4 > sample && odd == 0) text = decodeUTF16(bytes, false);
        if (text) return {std::move(*text), {kUTF16Note}};
    }
    if (isCleanUTF8(bytes, threads)) return {std::string(bytes), {}};
    std::string repaired = platform::text::repairUTF8(bytes);
    const std::size_t r = replacementCharacters(repaired).size() / 3;
    const auto z = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
    repaired.erase(std::remove(repaired.begin(), repaired.end(), '\0'), repaired.end());
    std::vector<std::string> notes;
    if (r >= 1)
        notes.push_back("The file contains " + std::to_string(r) +
                        " byte sequence(s) that are not valid UTF-8; they were replaced with \xEF\xBF\xBD.");
    if (z >= 1) notes.push_back("The file contains " + std::to_string(z) + " NUL byte(s); they were removed.");
    return {std::move(repaired), std::move(notes)};
}

DecodedChat decodeOwnedChatTextWith(std::string&& bytes, unsigned threads) {
    const bool marked = bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                                              (bytes[0] == '\xFE' && bytes[1] == '\xFF') || bytes.starts_with("\xEF\xBB\xBF"));
    if (!marked && isCleanUTF8(bytes, threads)) return {std::move(bytes), {}};
    return decodeChatTextWith(std::string_view(bytes), threads);
}

unsigned threadsFor(std::size_t size, const WhatsAppReadControl& control) {
    return size < control.parallelFromBytes ? 1u : passThreads(control.threads);
}

}  // namespace

DecodedChat decodeChatText(std::string_view bytes) { return decodeChatTextWith(bytes, 1); }

DecodedChat decodeOwnedChatText(std::string&& bytes) { return decodeOwnedChatTextWith(std::move(bytes), 1); }

bool hasBuddhistTwoDigitYears(CandidateList candidates, platform::Date now) {
    const std::int64_t y = gregorianYearUTC(now);
    const std::int64_t low = std::max<std::int64_t>(y + 1 - 2000, 51), high = y + 1 + 543 - 2500;
    std::int64_t counted = 0, buddhist = 0;
    for (const auto& c : candidates) {
        if (c.era) continue;
        std::int64_t value, digits;
        if (c.d1 == 2 && c.n1 > 31) value = c.n1, digits = 2;
        else value = c.n3, digits = c.d3;
        if (digits != 2) continue;
        ++counted;
        if (value > low && value <= high) ++buddhist;
    }
    return counted >= 1 && counted < 2 * buddhist;
}

namespace {

// Where a long text is cut for the scan's pieces (after a line feed: at a
// line start and between characters), with the lines of each piece, and
// when asked whether the text is valid UTF-8 without NUL.
struct LinePieces {
    std::vector<std::size_t> cuts;   // piece i is [cuts[i], cuts[i + 1])
    std::vector<std::size_t> lines;  // per piece
    bool clean = true;               // false: checked and found not clean (lines unset)
};

LinePieces linePieces(std::string_view b, unsigned threads, bool checkUTF8) {
    LinePieces out;
    const std::size_t size = b.size();
    const std::size_t pieceBytes = std::max<std::size_t>(size / (std::size_t{threads} * 16), 1);
    out.cuts.push_back(0);
    for (std::size_t at = pieceBytes; at < size;) {
        const void* lf = std::memchr(b.data() + at, '\n', size - at);
        if (!lf) break;
        const std::size_t cut = static_cast<std::size_t>(static_cast<const char*>(lf) - b.data()) + 1;
        if (cut >= size) break;
        out.cuts.push_back(cut);
        at = std::max(cut, at + pieceBytes);
    }
    out.cuts.push_back(size);
    out.lines.resize(out.cuts.size() - 1);
    std::atomic<bool> clean{true};
    runPiecesPooled(
        out.lines.size(), threads,
        [&](std::size_t i, const std::atomic<bool>&, bool) {
            const std::size_t from = out.cuts[i], stop = out.cuts[i + 1];
            // Every line of a piece ends in a break but perhaps the text's last one.
            const bool open = stop == size && stop > from && b[stop - 1] != '\n' && b[stop - 1] != '\r';
            std::size_t lines = open ? 1 : 0;
            if (!checkUTF8) {
                out.lines[i] = lines + countLineBreaks(b.data() + from, b.data() + stop);
                return;
            }
            // Checked and counted in stretches that stay in the cache between
            // the two readings, each ending after a line feed (so between
            // characters, and never between the CR and LF of one break).
            constexpr std::size_t stretchBytes = std::size_t{256} << 10;
            for (std::size_t at = from; at < stop;) {
                if (!clean.load(std::memory_order_relaxed)) return;
                std::size_t to = stop;
                if (stop - at > stretchBytes)
                    if (const void* lf = std::memchr(b.data() + at + stretchBytes, '\n', stop - at - stretchBytes))
                        to = static_cast<std::size_t>(static_cast<const char*>(lf) - b.data()) + 1;
                if (!platform::text::isValidUTF8WithoutNUL(b.substr(at, to - at))) {
                    clean = false;
                    return;
                }
                lines += countLineBreaks(b.data() + at, b.data() + to);
                at = to;
            }
            out.lines[i] = lines;
        },
        [] {});
    out.clean = clean;
    return out;
}

WhatsAppRawChat scan(DecodedChat decoded, const WhatsAppReadControl& control, const LinePieces* given = nullptr);

// A byte-order mark at the start (UTF-16 either way round, or UTF-8): such a
// text is decoded, never taken as it is.
bool startsWithMark(std::string_view bytes) {
    return bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF') ||
                                 bytes.starts_with("\xEF\xBB\xBF"));
}

}  // namespace

WhatsAppRawChat readRawChat(std::string_view input, const WhatsAppReadControl& control) {
    if (static_cast<std::int64_t>(input.size()) > maxChatBytes)
        throw WhatsAppImportError::tooLarge(static_cast<std::int64_t>(input.size()));
    const unsigned threads = threadsFor(input.size(), control);
    if (threads > 1 && !startsWithMark(input)) {
        // A long text is most often clean UTF-8: that is checked in the pass
        // that counts the lines of the scan's pieces, not in a pass of its own.
        LinePieces pieces = linePieces(input, threads, true);
        if (pieces.clean) return scan({std::string(input), {}}, control, &pieces);
    }
    return scan(decodeChatTextWith(input, threads), control);
}

WhatsAppRawChat readOwnedRawChat(std::string&& input, const WhatsAppReadControl& control) {
    if (static_cast<std::int64_t>(input.size()) > maxChatBytes)
        throw WhatsAppImportError::tooLarge(static_cast<std::int64_t>(input.size()));
    const unsigned threads = threadsFor(input.size(), control);
    PhaseClock clock("read");
    if (threads > 1 && !startsWithMark(input)) {
        LinePieces pieces = linePieces(input, threads, true);
        clock.mark("check and count");
        if (pieces.clean) return scan({std::move(input), {}}, control, &pieces);
    }
    auto d = decodeOwnedChatTextWith(std::move(input), threads);
    clock.mark("decode");
    return scan(std::move(d), control);
}

namespace {

// Counts over the (strictly read) headers of a stretch, kept as the scan
// goes so that no later pass over all the headers is needed: headers per
// format, the two-digit years per format (those that count for the Buddhist
// test and those that look Buddhist), and per unknown word its occurrences
// and whether it stood beside an hour of the 24-hour clock.
struct HeaderTally {
    std::array<std::int64_t, 8> formats{}, twoDigitYears{}, buddhistYears{};
    std::vector<std::int64_t> wordCounts;
    std::vector<char> wordBesideFullHours;
    std::int64_t buddhistLow = 0, buddhistHigh = 0;  // v counts as Buddhist when low < v <= high

    static std::size_t keyIndex(const Candidate& c) {
        return static_cast<std::size_t>(c.cls) * 2 + (c.yearFirst() ? 1 : 0);
    }
    void setNow(platform::Date now) {
        const std::int64_t y = gregorianYearUTC(now);
        buddhistLow = std::max<std::int64_t>(y + 1 - 2000, 51);
        buddhistHigh = y + 1 + 543 - 2500;
    }
    void add(const Candidate& c) {
        const std::size_t k = keyIndex(c);
        ++formats[k];
        if (!c.era) {
            const bool first = c.d1 == 2 && c.n1 > 31;
            const std::int64_t value = first ? c.n1 : c.n3, digits = first ? 2 : c.d3;
            if (digits == 2) {
                ++twoDigitYears[k];
                if (value > buddhistLow && value <= buddhistHigh) ++buddhistYears[k];
            }
        }
        if (c.ampmKind == AMPM::Kind::unknown && c.unknownWord >= 0) {
            const auto w = static_cast<std::size_t>(c.unknownWord);
            if (wordCounts.size() <= w) {
                wordCounts.resize(w + 1, 0);
                wordBesideFullHours.resize(w + 1, 0);
            }
            ++wordCounts[w];
            if (c.hour == 0 || c.hour > 12) wordBesideFullHours[w] = 1;
        }
    }
};

// What the scan keeps of the lines of one stretch of the text: the header
// lines, read strictly and loosely, the unknown day-period words in the
// order they first occur (the candidates index this list), and the counts.
template <typename List, typename LooseList = List>
struct LineScan {
    List* candidates = nullptr;
    LooseList* loose = nullptr;
    std::int64_t lineBase = 0;  // lines before `from`
    std::vector<std::string>* words = nullptr;
    std::unordered_map<std::string, std::int32_t> wordIndex;
    TimeWordMemo memo;
    QuickSplitCache splits;
    std::int64_t lines = 0;
    HeaderTally tally;
    // The senders per header format, counted while the line is at hand (the
    // analysis takes those of the dominant format).
    std::array<std::unique_ptr<SenderCounts>, 8> senders;

    // `lineEnd`: where the header's line ends.
    void countSenders(std::string_view b, const Candidate& c, std::size_t lineEnd) {
        static const std::unordered_set<std::string> noColonNames;
        auto& counts = senders[HeaderTally::keyIndex(c)];
        if (!counts) counts = std::make_unique<SenderCounts>();
        // Up to 400 bytes past the body's start: the line before the next
        // header never ends sooner than this header's own line, and the
        // split reads no further than that line.
        const std::int64_t to = std::min<std::int64_t>(c.bodyStart + 400, static_cast<std::int64_t>(b.size()));
        counts->add(b, c, to, noColonNames, true, static_cast<std::int64_t>(lineEnd));
    }
};

// The lines from `from` (a line start) up to `stop` (a line start or the
// end of the text), numbered on from `out.lineBase` + 1; `prevLineEnd` is
// where the line before `from` ends (0 for the first line). `keepGoing` is asked at every 32768th
// line; false ends the stretch there.
template <typename List, typename LooseList, typename KeepGoing>
void scanLines(std::string_view b, std::size_t from, std::size_t stop, std::size_t prevLineEnd,
               LineScan<List, LooseList>& out, KeepGoing&& keepGoing) {
    const std::size_t size = b.size();
    TimeWordMemo& memo = out.memo;
    const auto indexOf = [&](const std::string& word) {
        const auto [it, fresh] = out.wordIndex.try_emplace(word, static_cast<std::int32_t>(out.words->size()));
        if (fresh) out.words->push_back(word);
        return it->second;
    };
    QuickWordCache quickWords(&memo);
    std::int64_t line = 0;
    std::size_t start = from;
    std::array<char32_t, 160> windowScalars{};  // the scalars of a line's first 160 bytes
    std::array<std::uint8_t, 161> scalarBytes{};
    while (start < stop) {
        ++line;
        if (line % 32768 == 0 && !keepGoing(line)) break;
        // The line ends at LF, CR or the end of the text.
        const char* base = b.data();
        const std::size_t end = static_cast<std::size_t>(findLineBreak(base + start, base + size) - base);
        const std::size_t breakLength = (end < size && b[end] == '\r' && end + 1 < size && b[end + 1] == '\n') ? 2 : 1;

        // Leading tabs, spaces and marks (an ASCII byte other than tab and
        // space ends them at once).
        std::size_t p = start;
        while (p < end) {
            if (!mayStartLeadingMark(static_cast<std::uint8_t>(b[p]))) break;
            const int n = leadingMarkBytes(b, static_cast<std::int64_t>(p), static_cast<std::int64_t>(end));
            if (n == 0) break;
            p += static_cast<std::size_t>(n);
        }
        if (p < end && (b[p] == '[' || digitNearStart(b, p, end))) {
            const std::string_view raw160 = b.substr(p, std::min<std::size_t>(160, end - p));
            // The common shapes straight from the bytes; the grammar reads the rest.
            QuickHeader quick;
            if (readQuickHeader(raw160, quickWords, quick)) {
                Candidate c;
                c.lineStart = static_cast<std::int64_t>(start);
                c.line = out.lineBase + line;
                c.prevLineEnd = static_cast<std::int64_t>(prevLineEnd);
                c.n1 = quick.n1;
                c.n2 = quick.n2;
                c.n3 = quick.n3;
                c.d1 = quick.d1;
                c.d3 = quick.d3;
                c.hour = quick.hour;
                c.minute = quick.minute;
                c.second = quick.second;
                c.ampmKind = quick.ampmKind;
                c.mask = quick.mask;
                c.cls = quick.cls;
                c.bodyStart = static_cast<std::int64_t>(p + quick.bodyByte);
                c.leadingMark = static_cast<std::size_t>(c.bodyStart) < end && isLeadingLineByte(b, static_cast<std::size_t>(c.bodyStart), end);
                if (static_cast<std::size_t>(c.bodyStart) <= end && end - static_cast<std::size_t>(c.bodyStart) < 400)
                    c.split = quickSenderSplit(b, c.bodyStart, static_cast<std::int64_t>(end), out.splits);
                out.candidates->push_back(c);
                out.tally.add(c);
                out.countSenders(b, c, end);
                prevLineEnd = end;
                start = end + breakLength;
                continue;
            }
            Header found;
            bool read = false, isLoose = false;
            const auto readWindow = [&](std::u32string_view window, std::size_t* reach) {
                read = isLoose = false;
                if (auto full = parseHeader(window, &memo, reach);
                    full && full->hour <= 23 && full->minute <= 59 && full->second <= 60) {
                    found = std::move(*full);
                    read = true;
                } else if (auto loose = parseLooseHeader(window, reach); loose && loose->second <= 60) {
                    found = std::move(*loose);
                    read = isLoose = true;
                }
            };
            // The first 64 bytes (whole characters) first: most lines are
            // settled before their end; the rest is read only when the
            // grammar asked about a scalar beyond them.
            std::size_t shortBytes = raw160.size();
            if (shortBytes > 64) {
                shortBytes = 64;
                while (shortBytes > 0 && (static_cast<std::uint8_t>(raw160[shortBytes]) & 0xC0) == 0x80) --shortBytes;
            }
            const std::size_t shortScalars =
                decodeWindow(raw160.substr(0, shortBytes), windowScalars.data(), scalarBytes.data());
            std::size_t reach = 0;
            readWindow(std::u32string_view(windowScalars.data(), shortScalars), &reach);
            if (shortBytes < raw160.size() && reach > shortScalars) {
                const std::size_t scalars = shortScalars + decodeWindow(raw160.substr(shortBytes),
                                                                        windowScalars.data() + shortScalars,
                                                                        scalarBytes.data() + shortScalars);
                readWindow(std::u32string_view(windowScalars.data(), scalars), nullptr);
            }
            const Header* header = read ? &found : nullptr;
            if (header) {
                Candidate c;
                c.lineStart = static_cast<std::int64_t>(start);
                c.line = out.lineBase + line;
                c.prevLineEnd = static_cast<std::int64_t>(prevLineEnd);
                c.n1 = static_cast<std::int32_t>(header->n1);
                c.n2 = static_cast<std::int32_t>(header->n2);
                c.n3 = static_cast<std::int32_t>(header->n3);
                c.d1 = static_cast<std::uint8_t>(header->d1);
                c.d3 = static_cast<std::uint8_t>(header->d3);
                c.hour = static_cast<std::int16_t>(header->hour);
                c.minute = static_cast<std::int16_t>(header->minute);
                c.second = static_cast<std::int16_t>(header->second);
                c.ampmKind = header->ampm.kind;
                if (c.ampmKind == AMPM::Kind::period) c.mask = header->ampm.mask;
                if (c.ampmKind == AMPM::Kind::unknown) c.unknownWord = indexOf(header->ampm.word);
                c.cls = header->cls;
                c.era = header->era;
                c.namedMonth = header->namedMonth;
                std::size_t offset = 0;
                for (std::int64_t k = 0; k < header->bodyScalars; ++k) offset += scalarBytes[static_cast<std::size_t>(k)];
                c.bodyStart = static_cast<std::int64_t>(p + offset);
                c.leadingMark = static_cast<std::size_t>(c.bodyStart) < end && isLeadingLineByte(b, static_cast<std::size_t>(c.bodyStart), end);
                // The sender split of a line short enough for the senders' pass
                // to see it whole, made once for the analysis and the parse.
                if (static_cast<std::size_t>(c.bodyStart) <= end && end - static_cast<std::size_t>(c.bodyStart) < 400)
                    c.split = quickSenderSplit(b, c.bodyStart, static_cast<std::int64_t>(end), out.splits);
                if (isLoose) {
                    out.loose->push_back(c);
                } else {
                    out.candidates->push_back(c);
                    out.tally.add(c);
                    out.countSenders(b, c, end);
                }
            }
        }
        prevLineEnd = end;
        start = end + breakLength;
    }
    out.lines = line;
}

WhatsAppRawChat scan(DecodedChat decoded, const WhatsAppReadControl& control, const LinePieces* given) {
    WhatsAppRawChat raw;
    raw.bytes = std::move(decoded.bytes);
    raw.bytesAreValidUTF8 = true;
    raw.decodeNotes = std::move(decoded.notes);
    const std::string_view b = raw.bytes;
    const std::size_t size = b.size();
    const unsigned threads = threadsFor(size, control);

    PhaseClock clock("scan");
    const platform::Date now = control.currentDate();
    // The counts over all headers (words numbered as in raw.unknownWords).
    HeaderTally total;
    total.setNow(now);
    // The headers of the dominant format picked out by address when some
    // headers are of another format (a copy would double their memory).
    std::vector<const Candidate*> picked;
    std::optional<std::size_t> dominantIndex;
    const auto chooseDominant = [&] {
        // Most candidates; ties go to the smaller class, then year last.
        std::int64_t best = 0;
        for (std::size_t k = 0; k < total.formats.size(); ++k)
            if (total.formats[k] > best) {
                best = total.formats[k];
                dominantIndex = k;
                raw.dominant = FormatKey{static_cast<HeaderClass>(k / 2), (k % 2) == 1};
            }
        return best;
    };
    bool mixed = false;
    // The headers of other formats than the dominant one: how many, and the
    // first of them in the text (found while the dominant ones are picked).
    std::int64_t otherCount = 0;
    const Candidate* firstOther = nullptr;
    // The senders counted per format, stretch by stretch in file order.
    std::vector<std::array<std::unique_ptr<SenderCounts>, 8>> stretchSenders;
    clock.mark("setup");
    if (threads <= 1) {
        // Room for a header on every line: the list never grows by copying (a
        // copy held beside its original would double its memory at the peak),
        // and room that is never written takes no memory.
        raw.candidates.reserve(countLineFeeds(b.data(), b.data() + size) + 1);
        // Lines of some length (a place per line takes no more memory than
        // the text): the room is made present at once, one call instead of a
        // fault per page, and what no header took is handed back below.
        const std::size_t room = raw.candidates.capacity() * sizeof(Candidate);
        const bool present = room <= size;
        if (present) populatePages(raw.candidates.data(), room, 1);
        LineScan<CandidateVector> out;
        out.candidates = &raw.candidates;
        out.loose = &raw.looseCandidates;
        out.words = &raw.unknownWords;
        out.tally.setNow(now);
        scanLines(b, 0, size, 0, out, [&](std::int64_t) {
            control.checkStop();
            return true;
        });
        raw.lineCount = out.lines;
        stretchSenders.push_back(std::move(out.senders));
        if (present) {
            const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
            const auto from = (reinterpret_cast<std::uintptr_t>(raw.candidates.data() + raw.candidates.size()) + page - 1) & ~(page - 1);
            const auto to = (reinterpret_cast<std::uintptr_t>(raw.candidates.data()) + room) & ~(page - 1);
            if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        }
        total = std::move(out.tally);
        total.wordCounts.resize(raw.unknownWords.size(), 0);
        total.wordBesideFullHours.resize(raw.unknownWords.size(), 0);
        const std::int64_t best = chooseDominant();
        mixed = raw.dominant && best != static_cast<std::int64_t>(raw.candidates.size());
        if (mixed) {
            picked.reserve(static_cast<std::size_t>(best));
            for (const auto& c : raw.candidates)
                if (HeaderTally::keyIndex(c) == *dominantIndex) picked.push_back(&c);
                else if (!firstOther) firstOther = &c;
            otherCount = static_cast<std::int64_t>(raw.candidates.size()) - best;
        }
    } else {
        // Pieces cut after a line feed (always a line start), scanned on
        // several threads and put together in file order: line numbers
        // continue from the pieces before, and the unknown words are numbered
        // in the order they first occur in the whole text.
        LinePieces counted;
        if (!given) counted = linePieces(b, threads, false);
        const std::vector<std::size_t>& cuts = given ? given->cuts : counted.cuts;
        const std::vector<std::size_t>& pieceLines = given ? given->lines : counted.lines;
        clock.mark("line count");
        std::vector<std::size_t> slot(pieceLines.size() + 1);
        for (std::size_t i = 0; i < pieceLines.size(); ++i) slot[i + 1] = slot[i] + pieceLines[i];
        // A place for every line in the list itself while that takes no more
        // memory than the text (lines of some length); otherwise (many short
        // lines) each piece writes into room of its own, taken from the
        // system only as it is written, and the headers are copied together.
        const bool direct = slot.back() * sizeof(Candidate) <= size;
        std::vector<PieceRoom> rooms(direct ? 0 : pieceLines.size());
        if (direct) {
            // The places are left unwritten (see CandidateVector): each
            // piece's thread makes the pages of its own stretch present as
            // it writes its headers there, beside the others' reading.
            raw.candidates.reserve(slot.back());
            platform::adviseLargePages(raw.candidates.data(), slot.back() * sizeof(Candidate));
            raw.candidates.resize(slot.back());
        }
        clock.mark("room");
        struct Piece {
            PlacedList candidates;
            std::vector<Candidate> loose;
            std::vector<std::string> words;
            std::int64_t lines = 0;
            HeaderTally tally;
            std::array<std::unique_ptr<SenderCounts>, 8> senders;
        };
        std::vector<Piece> pieces(cuts.size() - 1);
        // In the list itself, the gaps are closed while later pieces are
        // still read: each piece's headers move down to their place as soon
        // as every piece before it is in place (the place below a piece is
        // its own or that of pieces before it, which no thread writes any more).
        // One thread at a time moves; a thread that finds another moving
        // leaves its piece to that one and goes on reading (waiting for the
        // move would hold every thread that finishes a piece meanwhile).
        std::vector<std::atomic<bool>> scanned(pieces.size());
        std::atomic<bool> moving{false};
        std::size_t closed = 0, closedAt = 0;  // the moving thread's own
        const auto closeGaps = [&](std::size_t i) {
            scanned[i].store(true);
            for (;;) {
                bool idle = false;
                if (!moving.compare_exchange_strong(idle, true)) return;
                Candidate* const list = raw.candidates.data();
                while (closed < pieces.size() && scanned[closed].load()) {
                    const std::size_t n = pieces[closed].candidates.size();
                    if (closedAt != slot[closed] && n > 0)
                        std::memmove(static_cast<void*>(list + closedAt), list + slot[closed], n * sizeof(Candidate));
                    closedAt += n;
                    ++closed;
                }
                moving.store(false);
                // A piece marked while this thread moved, by a thread that
                // found it moving, is this thread's to move.
                if (closed == pieces.size() || !scanned[closed].load()) return;
            }
        };
        runPiecesPooled(
            pieces.size(), threads,
            [&](std::size_t i, const std::atomic<bool>& stopped, bool callingThread) {
                Piece& piece = pieces[i];
                const std::size_t from = cuts[i], stop = cuts[i + 1];
                Candidate* room = nullptr;
                if (direct) {
                    room = raw.candidates.data() + slot[i];
                } else {
                    rooms[i] = PieceRoom(pieceLines[i]);
                    room = rooms[i].data();
                }
                piece.candidates = PlacedList{room, 0, pieceLines[i]};
                LineScan<PlacedList, std::vector<Candidate>> out;
                out.candidates = &piece.candidates;
                out.loose = &piece.loose;
                out.words = &piece.words;
                out.lineBase = static_cast<std::int64_t>(slot[i]);
                out.tally.setNow(now);
                // The line before ends at its line feed, or at the CR before it.
                const std::size_t prevLineEnd =
                    from == 0 ? 0 : (from >= 2 && b[from - 2] == '\r') ? from - 2 : from - 1;
                scanLines(b, from, stop, prevLineEnd, out, [&](std::int64_t) {
                    if (callingThread) control.checkStop();
                    return !stopped.load(std::memory_order_relaxed);
                });
                piece.lines = out.lines;
                piece.tally = std::move(out.tally);
                piece.senders = std::move(out.senders);
                if (direct) closeGaps(i);
            },
            [&] { control.checkStop(); });
        clock.mark("pieces");
        // The words renumbered in the order they first occur in the whole
        // text, the counts added up, the gaps closed in file order.
        std::unordered_map<std::string, std::int32_t> wordIndex;
        std::vector<std::vector<std::int32_t>> renumbered(pieces.size());
        std::vector<std::size_t> at(pieces.size() + 1), looseAt(pieces.size() + 1);
        bool renumber = false;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const Piece& piece = pieces[i];
            for (const auto& word : piece.words) {
                const auto next = static_cast<std::int32_t>(raw.unknownWords.size());
                const auto [it, fresh] = wordIndex.try_emplace(word, next);
                if (fresh) raw.unknownWords.push_back(word);
                if (it->second != static_cast<std::int32_t>(renumbered[i].size())) renumber = true;
                renumbered[i].push_back(it->second);
            }
            at[i + 1] = at[i] + piece.candidates.size();
            looseAt[i + 1] = looseAt[i] + piece.loose.size();
            if (static_cast<std::size_t>(piece.lines) != pieceLines[i])
                throw std::logic_error("the lines of a piece of the chat were miscounted");
        }
        total.wordCounts.assign(raw.unknownWords.size(), 0);
        total.wordBesideFullHours.assign(raw.unknownWords.size(), 0);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const HeaderTally& t = pieces[i].tally;
            for (std::size_t k = 0; k < total.formats.size(); ++k) {
                total.formats[k] += t.formats[k];
                total.twoDigitYears[k] += t.twoDigitYears[k];
                total.buddhistYears[k] += t.buddhistYears[k];
            }
            for (std::size_t w = 0; w < t.wordCounts.size(); ++w) {
                const auto global = static_cast<std::size_t>(renumbered[i][w]);
                total.wordCounts[global] += t.wordCounts[w];
                if (t.wordBesideFullHours[w]) total.wordBesideFullHours[global] = 1;
            }
        }
        clock.mark("merge tallies");
        if (direct) {
            Candidate* const list = raw.candidates.data();
            if (closed != pieces.size() || closedAt != at.back())
                throw std::logic_error("the headers of the pieces of the chat were not put together");
            raw.candidates.resize(at.back());
            // The room past the last header goes back to the system.
            const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
            const auto from = (reinterpret_cast<std::uintptr_t>(list + at.back()) + page - 1) & ~(page - 1);
            const auto to = reinterpret_cast<std::uintptr_t>(list + slot.back()) & ~(page - 1);
            if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
            clock.mark("trim");
        } else {
            raw.candidates.reserve(at.back());
            populatePagesWhile(raw.candidates.data(), at.back() * sizeof(Candidate), threads, [] {});
            raw.candidates.resize(at.back());
            runPiecesPooled(
                pieces.size(), threads,
                [&](std::size_t i, const std::atomic<bool>&, bool) {
                    if (at[i + 1] > at[i])
                        std::memcpy(static_cast<void*>(raw.candidates.data() + at[i]), rooms[i].data(),
                                    (at[i + 1] - at[i]) * sizeof(Candidate));
                    rooms[i] = PieceRoom();
                },
                [] {});
        }
        clock.mark("copy rooms");
        Candidate* const list = raw.candidates.data();
        raw.looseCandidates.reserve(looseAt.back());
        for (auto& piece : pieces) {
            raw.looseCandidates.insert(raw.looseCandidates.end(), piece.loose.begin(), piece.loose.end());
            std::vector<Candidate>().swap(piece.loose);
        }
        clock.mark("loose");
        const std::int64_t best = chooseDominant();
        mixed = raw.dominant && best != static_cast<std::int64_t>(at.back());
        std::vector<std::size_t> pickedAt(pieces.size() + 1);
        if (mixed) {
            for (std::size_t i = 0; i < pieces.size(); ++i)
                pickedAt[i + 1] = pickedAt[i] + static_cast<std::size_t>(pieces[i].tally.formats[*dominantIndex]);
            // Its pages made present on the threads, not faulted in one by one here.
            picked.reserve(pickedAt.back());
            populatePagesWhile(picked.data(), pickedAt.back() * sizeof(const Candidate*), threads, [] {});
            picked.resize(pickedAt.back());
        }
        clock.mark("picked room");
        // On the threads: the unknown words renumbered and the dominant
        // headers picked out by address, piece by piece (with the first of
        // the others in each piece).
        std::vector<const Candidate*> firstOthers(pieces.size(), nullptr);
        if (renumber || mixed)
            runPiecesPooled(
                pieces.size(), threads,
                [&](std::size_t i, const std::atomic<bool>&, bool) {
                    const auto fix = [&](Candidate* from, Candidate* to) {
                        for (Candidate* c = from; c != to; ++c)
                            if (c->unknownWord >= 0)
                                c->unknownWord = renumbered[i][static_cast<std::size_t>(c->unknownWord)];
                    };
                    if (renumber) {
                        fix(list + at[i], list + at[i + 1]);
                        fix(raw.looseCandidates.data() + looseAt[i], raw.looseCandidates.data() + looseAt[i + 1]);
                    }
                    if (mixed) {
                        const Candidate** into = picked.data() + pickedAt[i];
                        for (Candidate* c = list + at[i]; c != list + at[i + 1]; ++c)
                            if (HeaderTally::keyIndex(*c) == *dominantIndex) *into++ = c;
                            else if (!firstOthers[i]) firstOthers[i] = c;
                    }
                },
                [] {});
        if (mixed) {
            otherCount = static_cast<std::int64_t>(at.back() - pickedAt.back());
            for (const Candidate* first : firstOthers)
                if (first) {
                    firstOther = first;
                    break;
                }
        }
        raw.lineCount = static_cast<std::int64_t>(slot.back());
        for (auto& piece : pieces) stretchSenders.push_back(std::move(piece.senders));
        clock.mark("renumber+pick");
    }

    // Neutral words: an unknown word seen at least twice, once beside a 24-hour hour.
    {
        std::vector<std::string> neutral;
        std::vector<char> isNeutral(raw.unknownWords.size(), 0);
        for (std::size_t w = 0; w < raw.unknownWords.size(); ++w)
            if (total.wordBesideFullHours[w] && total.wordCounts[w] >= 2) {
                isNeutral[w] = 1;
                neutral.push_back(raw.unknownWords[w]);
            }
        if (!neutral.empty())
            for (auto& c : raw.candidates)
                if (c.ampmKind == AMPM::Kind::unknown && c.unknownWord >= 0 &&
                    isNeutral[static_cast<std::size_t>(c.unknownWord)]) {
                    c.ampmKind = AMPM::Kind::none;
                    c.unknownWord = -1;
                }
        if (!neutral.empty()) {
            std::sort(neutral.begin(), neutral.end());
            std::string list;
            for (std::size_t i = 0; i < neutral.size(); ++i)
                list += (i ? ", " : "") + std::string("\u201C") + neutral[i] + "\u201D";
            raw.decodeNotes.push_back("The word(s) " + list +
                                      " beside the times also stand next to hours above 12, so they were read as "
                                      "saying nothing about the time of day.");
        }
    }
    clock.mark("neutral");

    const CandidateList dominant = raw.dominant && !mixed ? CandidateList(raw.candidates) : CandidateList(picked);
    // Buddhist two-digit years: the same test as hasBuddhistTwoDigitYears
    // over the dominant headers, from the counts.
    if (dominantIndex) {
        const std::int64_t counted = total.twoDigitYears[*dominantIndex];
        raw.buddhistTwoDigitYears = counted >= 1 && counted < 2 * total.buddhistYears[*dominantIndex];
    }

    SenderCounts senders;
    if (dominantIndex)
        for (auto& stretch : stretchSenders)
            if (auto& counts = stretch[*dominantIndex]) senders.append(b, std::move(*counts));
    stretchSenders.clear();
    clock.mark("senders append");
    AnalysisInput in;
    in.bytes = raw.bytes;
    in.scannedSenders = &senders;
    in.candidates = &raw.candidates;
    in.looseCandidates = &raw.looseCandidates;
    in.unknownWords = &raw.unknownWords;
    in.dominant = raw.dominant;
    in.dominantCandidates = dominant;
    in.otherFormatHeaders = OtherFormatHeaders{otherCount, firstOther};
    in.lineCount = raw.lineCount;
    in.decodeNotes = raw.decodeNotes;
    in.askColonNames = true;
    in.twoDigitBuddhist = raw.buddhistTwoDigitYears;
    in.now = now;
    in.threads = threads;
    raw.analysis = makeAnalysis(in);
    clock.mark("analysis");
    return raw;
}

}  // namespace

}  // namespace courtleaf::WhatsAppExportParser
