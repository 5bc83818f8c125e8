#include "exhibit-engine/whatsapp/WhatsAppParse.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <new>
#include <ostream>
#include <set>
#include <type_traits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "exhibit-engine/whatsapp/WhatsAppBodyTests.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppNameHash.h"
#include "exhibit-engine/whatsapp/WhatsAppParallel.h"
#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"
#include "exhibit-engine/whatsapp/WhatsAppStrings.h"
#include "exhibit-engine/whatsapp/WhatsAppTimeCache.h"
#include "platform/Memory.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

using WhatsAppExportParser::AMPM;
using WhatsAppExportParser::CalendarKind;
using WhatsAppExportParser::Candidate;
using WhatsAppExportParser::HeaderClass;
using WhatsAppExportParser::PackedSplit;
using LK = WhatsAppLineKind::Case;

namespace {

std::string trimmedOf(std::string_view text, std::string_view chars) {
    const std::size_t b = text.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const std::size_t e = text.find_last_not_of(chars);
    return std::string(text.substr(b, e - b + 1));
}

// The text with CR and CR LF read as LF: the text itself when it has no CR,
// else a copy in the store.
std::string_view withLineFeeds(std::string_view text, WhatsAppTextStore& store) {
    if (text.find('\r') == std::string_view::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return store.keep(out);
}

// Lets a vector's memory go (assigning {} would keep its capacity).
template <typename T, typename Allocator>
void release(std::vector<T, Allocator>& v) {
    std::vector<T, Allocator>().swap(v);
}

// Reader notes are a few fixed texts: a note alone is a view of its text, a
// note joined to another is kept in the store.
void appendNote(OptionalTextView& note, std::string_view text, WhatsAppTextStore& store) {
    if (note && !note->empty()) note = store.keepJoined({*note, " ", text});
    else note = text;
}

// text.substr(at, count), inline (the same bounds and the same exception).
inline std::string_view piece(std::string_view text, std::size_t at, std::size_t count = std::string_view::npos) {
    if (at > text.size()) [[unlikely]]
        return text.substr(at, count);
    return {text.data() + at, std::min(count, text.size() - at)};
}

// The last `scalars` scalars of a text, as a byte offset.
std::size_t tailStart(std::string_view text, std::size_t scalars) {
    std::size_t i = text.size();
    while (i > 0 && scalars > 0) {
        --i;
        while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) --i;
        --scalars;
    }
    return i;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
    return n;
}

// Whether a text is short enough to be a deleted or media phrase once
// lowercased, normalised and trimmed of ".", " ", "<" and ">": neither
// lowercasing nor NFC makes a character less than a third of its bytes, and
// what is trimmed is at the ends.
bool phraseSized(std::string_view text) {
    static const std::size_t longest = [] {
        std::size_t n = 0;
        for (const auto* set : {&WhatsAppStrings::deletedPhrases(), &WhatsAppStrings::mediaOmittedPhrases()})
            for (const auto& phrase : *set) n = std::max(n, phrase.size());
        return n;
    }();
    const auto trimmed = [](char c) { return c == '.' || c == ' ' || c == '<' || c == '>'; };
    std::size_t b = 0, e = text.size();
    while (b < e && trimmed(text[b])) ++b;
    while (e > b && trimmed(text[e - 1])) --e;
    return e - b <= 4 * longest + 16;
}

// The byte lengths of the deleted and media phrases (each set is in NFC).
class PhraseLengths {
public:
    PhraseLengths() {
        for (const auto& phrase : WhatsAppStrings::deletedPhrases()) mark(deleted_, phrase.size());
        for (const auto& phrase : WhatsAppStrings::mediaOmittedPhrases()) mark(media_, phrase.size());
    }
    bool deleted(std::size_t size) const { return size >= limit || deleted_[size]; }
    bool media(std::size_t size) const { return size >= limit || media_[size]; }
    // Whether the lowered text of the phrase tests (trimmed of "." and " ")
    // may be a deleted phrase, or its placeholder (trimmed of "<" and ">")
    // a media phrase with or without brackets: answered from the text itself
    // when it is ASCII (lowering keeps its length and the trimmed ends),
    // else true.
    bool mayHold(std::string_view text) const {
        unsigned char any = 0;
        for (const char c : text) any |= static_cast<unsigned char>(c);
        if (any >= 0x80) return true;
        const auto isOf = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
        std::size_t b = 0, e = text.size();
        while (b < e && isOf(text[b], ". ")) ++b;
        while (e > b && isOf(text[e - 1], ". ")) --e;
        if (deleted(e - b)) return true;
        while (b < e && isOf(text[b], "<>")) ++b;
        while (e > b && isOf(text[e - 1], "<>")) --e;
        return media(e - b) || media(e - b + 2);
    }

private:
    static constexpr std::size_t limit = 1024;
    // (sizes from the limit on are always possible)
    static void mark(std::bitset<limit>& set, std::size_t size) {
        if (size < limit) set[size] = true;
    }
    std::bitset<limit> deleted_, media_;
};

// WhatsAppStrings::holdsNoPhraseCharacter, with ASCII answered from a table
// made by it.
bool holdsNoPhraseCharacterQuick(std::string_view text) {
    static const std::array<bool, 128> ascii = [] {
        std::array<bool, 128> table{};
        for (std::size_t c = 0; c < table.size(); ++c) {
            const char byte = static_cast<char>(c);
            table[c] = WhatsAppStrings::holdsNoPhraseCharacter(std::string_view(&byte, 1));
        }
        return table;
    }();
    // The answers for every character, asked of it once per character (by
    // any thread: each answer is one atomic byte, 0 while not asked yet;
    // only the pages of the characters asked about are ever written).
    static std::array<std::atomic<std::uint8_t>, 0x110000> answers{};
    const std::size_t n = text.size();
    const auto cont = [&](std::size_t k) { return (static_cast<std::uint8_t>(text[k]) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < n;) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x80) {
            if (ascii[byte]) return true;
            ++i;
            continue;
        }
        // A well-formed character (as platform::text::scalarAt reads it);
        // anything else is left to the full test.
        std::size_t length = 0;
        char32_t c = 0;
        const auto b1 = i + 1 < n ? static_cast<std::uint8_t>(text[i + 1]) : 0;
        if (byte >= 0xC2 && byte <= 0xDF) {
            if (i + 1 < n && cont(i + 1)) length = 2, c = (char32_t{byte} & 0x1F) << 6 | (b1 & 0x3F);
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            const bool second = byte == 0xE0 ? b1 >= 0xA0 && b1 <= 0xBF
                                : byte == 0xED ? b1 >= 0x80 && b1 <= 0x9F
                                               : b1 >= 0x80 && b1 <= 0xBF;
            if (i + 2 < n && second && cont(i + 2))
                length = 3, c = (char32_t{byte} & 0x0F) << 12 | char32_t{b1 & 0x3Fu} << 6 |
                                (static_cast<std::uint8_t>(text[i + 2]) & 0x3F);
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            const bool second = byte == 0xF0 ? b1 >= 0x90 && b1 <= 0xBF
                                : byte == 0xF4 ? b1 >= 0x80 && b1 <= 0x8F
                                               : b1 >= 0x80 && b1 <= 0xBF;
            if (i + 3 < n && second && cont(i + 2) && cont(i + 3))
                length = 4, c = (char32_t{byte} & 0x07) << 18 | char32_t{b1 & 0x3Fu} << 12 |
                                char32_t{static_cast<std::uint8_t>(text[i + 2]) & 0x3Fu} << 6 |
                                (static_cast<std::uint8_t>(text[i + 3]) & 0x3F);
        }
        if (length == 0) return WhatsAppStrings::holdsNoPhraseCharacter(text.substr(i));
        std::uint8_t answer = answers[c].load(std::memory_order_relaxed);
        if (answer == 0) {
            answer = WhatsAppStrings::holdsNoPhraseCharacter(text.substr(i, length)) ? 1 : 2;
            answers[c].store(answer, std::memory_order_relaxed);
        }
        if (answer == 1) return true;
        i += length;
    }
    return false;
}

std::string formatEnGB(platform::Date date, const std::string& zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString(u"d MMM yyyy, HH:mm"), icu::Locale("en_GB"), status);
    if (U_FAILURE(status)) return {};
    format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    icu::UnicodeString out;
    format.format(date.unixSeconds() * 1000.0, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

// Where a long parse spends its time, on stderr, when WHATSAPP_PARSE_PHASES
// is set (for the benches; off otherwise and then free).
class PhaseClock {
public:
    PhaseClock() : on_(std::getenv("WHATSAPP_PARSE_PHASES") != nullptr) { read(last_); }
    void mark(const char* phase) {
        if (!on_) return;
        Point now;
        read(now);
        std::fprintf(stderr, "  parse %-28s %8.1f ms wall %8.1f ms user %8.1f ms system %7ld faults\n", phase,
                     (now.wall - last_.wall) * 1e3, (now.user - last_.user) * 1e3, (now.system - last_.system) * 1e3,
                     now.faults - last_.faults);
        last_ = now;
    }

private:
    struct Point {
        double wall = 0, user = 0, system = 0;
        long faults = 0;
    };
    void read(Point& p) const {
        if (!on_) return;
        p.wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        p.user = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
        p.system = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
        p.faults = usage.ru_minflt;
    }
    bool on_;
    Point last_;
};

// A header read into an instant, with what the body pass needs of it: the
// header lists can go once every header is read. Offsets fit 32 bits (a chat
// is at most 300 MB, 450 MB once UTF-16 is UTF-8).
struct Placed {
    platform::Date date;
    std::uint32_t lineStart = 0;
    std::uint32_t bodyStart = 0;
    std::uint32_t prevLineEnd = 0;
    std::uint32_t line : 29 = 0;
    std::uint32_t leadingMark : 1 = 0;
    std::uint32_t bracket : 1 = 0;
    std::uint32_t minuteOnly : 1 = 0;
    PackedSplit split;  // the scan's split of the first body line
};
static_assert(sizeof(Placed) == 32);

// A calendar note, as the header pass finds it: the text is made once at
// the end.
struct CalendarNoteKey {
    enum Kind : std::uint8_t { japaneseEra, buddhistEra, buddhistTwoDigits, hijri, persian };
    Kind kind = japaneseEra;
    std::int64_t written = 0;  // buddhistTwoDigits: the two digits as written
    std::int64_t year = 0;     // buddhistTwoDigits: the year they were read as
    friend auto operator<=>(const CalendarNoteKey&, const CalendarNoteKey&) = default;
};

std::string calendarNoteText(const CalendarNoteKey& key) {
    switch (key.kind) {
        case CalendarNoteKey::japaneseEra:
            return "The dates in this file use Japanese era years (such as R4). Courtleaf converted them to "
                   "Gregorian years.";
        case CalendarNoteKey::buddhistEra:
            return "The dates in this file use Buddhist Era years (543 more than the Gregorian year). Courtleaf "
                   "converted them to Gregorian years.";
        case CalendarNoteKey::buddhistTwoDigits: {
            const std::string two = (key.written < 10 ? "0" : "") + std::to_string(key.written);
            return "The years in this file have two digits and read as far in the future (such as " + two +
                   "), so they were read as Buddhist Era years (25" + two + " is the year " +
                   std::to_string(key.year) + "). If that is wrong, set the format by hand when importing.";
        }
        case CalendarNoteKey::hijri:
            return "The dates in this file are written in the Hijri (Umm al-Qura) calendar. Courtleaf converted them "
                   "to Gregorian dates.";
        case CalendarNoteKey::persian:
            return "The dates in this file are written in the Persian (Solar Hijri) calendar. Courtleaf converted "
                   "them to Gregorian dates.";
    }
    return {};
}

// Gives the whole large pages inside [begin, end) back to the system (they
// read as zeros afterwards): for a list already read whose memory is let go
// later. Only whole large pages: a list made present under large pages is
// not split into small ones (which costs more than it gives back).
void dropPages(const void* begin, const void* end) {
    constexpr std::uintptr_t large = platform::largePageBytes;
    const auto from = (reinterpret_cast<std::uintptr_t>(begin) + large - 1) & ~(large - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(end) & ~(large - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Makes the pages under [begin, end) present, as if written (contents do
// not change); nothing where the system cannot.
void makePresent(const void* begin, const void* end) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(end) + page - 1) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)end;
#endif
}

// Fresh memory mapped on its own: `bytes` of a large page or more start on a
// large page and are advised to be backed by large pages (their pages cost
// far less to make present than small ones, and are made present by
// whichever thread writes them first); less stays in small pages, made
// present only where written. Unwritten bytes read as zeros; nothing is
// constructed.
std::size_t mappedSize(std::size_t bytes) {
    constexpr std::size_t large = platform::largePageBytes;
    if (bytes >= large) return (bytes + large - 1) & ~(large - 1);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) & ~(page - 1);
}

void* mapLarge(std::size_t bytes) {
    constexpr std::size_t large = platform::largePageBytes;
    const std::size_t size = mappedSize(bytes);
    if (size < large) {
        void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        return at;
    }
    void* at = mmap(nullptr, size + large, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t aligned = (begin + large - 1) & ~(std::uintptr_t{large} - 1);
    if (aligned > begin) munmap(at, aligned - begin);
    if (const std::uintptr_t tail = begin + size + large - (aligned + size); tail > 0)
        munmap(reinterpret_cast<void*>(aligned + size), tail);
    platform::adviseLargePages(reinterpret_cast<void*>(aligned), size);
    return reinterpret_cast<void*>(aligned);
}

void unmapLarge(void* at, std::size_t bytes) {
    if (at) munmap(at, mappedSize(bytes));
}

// Room for `size` values of a trivially copyable type, in memory of its own
// (see mapLarge): each value is written before it is read.
template <typename T>
class FreshArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit FreshArray(std::size_t size)
        : data_(size ? static_cast<T*>(mapLarge(size * sizeof(T))) : nullptr), size_(size) {}
    ~FreshArray() { unmapLarge(data_, size_ * sizeof(T)); }
    FreshArray(const FreshArray&) = delete;
    FreshArray& operator=(const FreshArray&) = delete;

    void set(std::size_t i, const T& value) { new (data_ + i) T(value); }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    T* data_;
    std::size_t size_;
};

// The headers read, in blocks mapped on their own: the body pass lets each
// block go once it is past it, so that the list and the items it becomes are
// not held whole together, and a block let go goes straight back to the
// system.
class PlacedList {
public:
    // `expected`: about how many headers the list will hold. A short list
    // stays in small pages (only those written are made present).
    explicit PlacedList(std::size_t expected) : blockMapBytes_(expected >= blockSize ? blockBytes : blockBytes - 1) {}
    PlacedList(const PlacedList&) = delete;
    PlacedList& operator=(const PlacedList&) = delete;
    ~PlacedList() {
        for (std::size_t b = released_; b < blocks_.size(); ++b) unmap(blocks_[b]);
    }

    void push_back(const Placed& p) {
        if (size_ == blocks_.size() * blockSize) addBlock();
        new (blocks_.back() + size_ % blockSize) Placed(p);
        ++size_;
    }
    // Room for `size` headers, written with `set` (by several threads at
    // once, each to entries of its own).
    void growTo(std::size_t size) {
        mapFor(size);
        size_ = std::max(size_, size);
    }
    // Maps the blocks for `size` headers ahead (none is made present): a
    // mapping waits for other threads making pages present in other memory,
    // and holds up their own page faults meanwhile.
    void mapFor(std::size_t size) {
        while (blocks_.size() * blockSize < size) addBlock();
    }
    void set(std::size_t i, const Placed& p) { new (blocks_[i / blockSize] + i % blockSize) Placed(p); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Placed& operator[](std::size_t i) const { return blocks_[i / blockSize][i % blockSize]; }
    const Placed& front() const { return (*this)[0]; }
    // Before a pass on several threads: a piece will read the entries
    // [from, to). Then doneWith(from, to) once it is done (on any thread):
    // a block's pages go once the last piece that reads it is done.
    void countUse(std::size_t from, std::size_t to) {
        if (users_.size() < blocks_.size()) std::vector<std::atomic<std::uint32_t>>(blocks_.size()).swap(users_);
        if (from < to)
            for (std::size_t b = from / blockSize; b <= (to - 1) / blockSize; ++b) users_[b].fetch_add(1);
    }
    // (its pages go back; the mapping stays until the list goes or
    // releaseBefore: letting a mapping go waits for other threads making
    // pages present)
    void doneWith(std::size_t from, std::size_t to) {
        if (from < to)
            for (std::size_t b = from / blockSize; b <= (to - 1) / blockSize; ++b)
                if (users_[b].fetch_sub(1, std::memory_order_acq_rel) == 1)
                    madvise(blocks_[b], mappedSize(blockMapBytes_), MADV_DONTNEED);
    }
    // Lets go of the blocks wholly before entry `i`; true when one went.
    bool releaseBefore(std::size_t i) {
        bool any = false;
        for (; released_ < i / blockSize && released_ < blocks_.size(); ++released_) {
            unmap(blocks_[released_]);
            blocks_[released_] = nullptr;
            any = true;
        }
        return any;
    }

private:
    static constexpr std::size_t blockBytes = platform::largePageBytes;
    static constexpr std::size_t blockSize = blockBytes / sizeof(Placed);
    // One large page each for a long list (a block asked a byte short of
    // one is mapped in small pages, the same room).
    void addBlock() {
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(static_cast<Placed*>(mapLarge(blockMapBytes_)));
    }
    void unmap(Placed* block) const { unmapLarge(block, blockMapBytes_); }
    std::size_t blockMapBytes_;
    std::vector<Placed*> blocks_;
    std::vector<std::atomic<std::uint32_t>> users_;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
};

}  // namespace

char* WhatsAppTextStore::room(std::size_t size) {
    constexpr std::size_t blockSize = 64 * 1024;
    if (size > blockSize / 4) {
        // A long text gets a block of its own; the current block stays open.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        return blocks_.back().get();
    }
    if (size > left_) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize));
        free_ = blocks_.back().get();
        left_ = blockSize;
    }
    char* at = free_;
    free_ += size;
    left_ -= size;
    return at;
}

void WhatsAppTextStore::adopt(WhatsAppTextStore&& other) {
    // The other store's blocks move as they are: its texts keep their addresses.
    for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
    kept_ += other.kept_;
    other.blocks_.clear();
    other.free_ = nullptr;
    other.left_ = 0;
    other.kept_ = 0;
}

std::string_view WhatsAppTextStore::keep(std::string_view text) {
    if (text.empty()) return std::string_view("", 0);
    char* at = room(text.size());
    std::memcpy(at, text.data(), text.size());
    kept_ += text.size();
    return {at, text.size()};
}

std::string_view WhatsAppTextStore::keepJoined(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const auto part : parts) size += part.size();
    if (size == 0) return std::string_view("", 0);
    char* at = room(size);
    std::size_t p = 0;
    for (const auto part : parts) {
        std::memcpy(at + p, part.data(), part.size());
        p += part.size();
    }
    kept_ += size;
    return {at, size};
}

std::ostream& operator<<(std::ostream& out, const OptionalTextView& text) {
    if (!text) return out << "(nullopt)";
    return out << '(' << *text << ')';
}

std::string_view toString(WhatsAppLineKind::Case kind) {
    switch (kind) {
        case LK::text: return "text";
        case LK::system: return "system";
        case LK::deleted: return "deleted";
        case LK::mediaOmitted: return "mediaOmitted";
        case LK::attachment: return "attachment";
        case LK::location: return "location";
        case LK::poll: return "poll";
    }
    return "";
}

std::optional<WhatsAppLineKind::Case> lineKindFromString(std::string_view text) {
    for (const LK k : {LK::text, LK::system, LK::deleted, LK::mediaOmitted, LK::attachment, LK::location, LK::poll})
        if (toString(k) == text) return k;
    return std::nullopt;
}

bool mentionsLinesBeforeFirstMessage(const std::vector<std::string>& notes) {
    return std::any_of(notes.begin(), notes.end(),
                       [](const std::string& n) { return n.find("before the first message") != std::string::npos; });
}

std::vector<std::string> addDateReaderNotes(std::vector<WhatsAppParsedItem>& items, const std::string& zone,
                                            platform::Date now, WhatsAppTextStore& store) {
    std::vector<std::string> notes;
    std::int64_t future = 0;
    const WhatsAppParsedItem* firstFuture = nullptr;
    for (auto& item : items)
        if (item.date - now > 86400) {
            appendNote(item.readerNote, WhatsAppStrings::futureDateNote, store);
            if (!firstFuture) firstFuture = &item;
            ++future;
        }
    if (firstFuture)
        notes.push_back(WhatsAppStrings::futureDatesNote(future, firstFuture->line, firstFuture->writtenTime,
                                                         formatEnGB(firstFuture->date, zone)));
    std::set<std::size_t> suspects;
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (items[i].date - items[i - 1].date >= -600) continue;
        if (i >= 2 && !(items[i].date < items[i - 2].date)) suspects.insert(i - 1);
        else suspects.insert(i);
    }
    for (std::size_t i : suspects)
        if (items[i].sender) appendNote(items[i].readerNote, WhatsAppStrings::outOfOrderNote, store);
    if (!suspects.empty()) {
        const auto& first = items[*suspects.begin()];
        notes.push_back(WhatsAppStrings::outOfOrderChatNote(static_cast<std::int64_t>(suspects.size()), first.line,
                                                            first.writtenTime));
    }
    return notes;
}

namespace {

// The note on names seen once, from the items that carry them (in file
// order), the number of distinct names and of items with a name.
std::optional<std::string> namesSeenOnceNote(const std::vector<const WhatsAppParsedItem*>& once, std::size_t names,
                                             std::int64_t withSender) {
    if (withSender < 4) return std::nullopt;
    if (once.empty() || once.size() * 4 > names * 3) return std::nullopt;
    std::string list;
    for (std::size_t i = 0; i < once.size() && i < 5; ++i) {
        if (i) list += ", ";
        list += "\u201C" + std::string(*once[i]->sender) + "\u201D (line " + std::to_string(once[i]->line) + ")";
    }
    return WhatsAppStrings::oneMessageNamesText(list, once.size() > 5 ? static_cast<std::int64_t>(once.size() - 5) : 0);
}

}  // namespace

std::optional<std::string> oneMessageNamesNote(const std::vector<WhatsAppParsedItem>& items) {
    std::unordered_map<std::string_view, std::int64_t> counts;
    std::int64_t withSender = 0;
    for (const auto& item : items)
        if (item.sender) {
            ++counts[*item.sender];
            ++withSender;
        }
    std::vector<const WhatsAppParsedItem*> once;
    for (const auto& item : items)
        if (item.sender && counts[*item.sender] == 1) once.push_back(&item);
    return namesSeenOnceNote(once, counts.size(), withSender);
}

}  // namespace courtleaf

namespace courtleaf::WhatsAppExportParser {

ClassifiedBody classifyBody(std::string_view body, bool leadingMark, bool bracketHeader,
                            const std::unordered_set<std::string>& files,
                            const std::unordered_set<std::string>& colonNames, WhatsAppTextStore& store,
                            PackedSplit known) {
    ClassifiedBody classified;
    WhatsAppParsedItem& item = classified.item;
    item.date = platform::Date::fromUnix(0);
    const std::size_t newline = body.find('\n');
    const std::size_t firstLineEnd = newline == std::string_view::npos ? body.size() : newline;
    std::string_view firstText = body.substr(0, firstLineEnd);
    // The text after the sender: a view of the body unless a CR cut the first line short.
    std::string_view text;
    if (!(bracketHeader && leadingMark)) {
        // The scan's split when it made one that fits this body, else a split of its own.
        // (the scan's split is taken as offsets: no SenderSplit, whose name is a string, is made for it)
        std::optional<SenderSplit> split;
        std::optional<std::string_view> name;
        bool named = false;
        std::size_t textStart = 0, lineEnd = 0;
        if (known.known() && colonNames.empty() && (!known.named() || known.text <= firstLineEnd)) {
            if (known.named()) {
                named = true;
                textStart = known.text;
                lineEnd = firstLineEnd;
                name = piece(body, known.nameBegin, known.nameEnd - known.nameBegin);
            }
        } else {
            split = splitSender(body, 0, static_cast<std::int64_t>(firstLineEnd), colonNames);
            if (split) {
                named = true;
                textStart = static_cast<std::size_t>(split->textStart);
                lineEnd = static_cast<std::size_t>(split->lineEnd);
            }
        }
        if (named) {
            if (name) {
                item.sender = *name;
            } else {
                const std::string_view head = piece(body, 0, textStart);
                const std::size_t at = head.find(split->name);
                item.sender =
                    at != std::string_view::npos ? head.substr(at, split->name.size()) : store.keep(split->name);
            }
            firstText = piece(body, textStart, lineEnd - textStart);
            if (lineEnd == firstLineEnd)
                text = piece(body, textStart);
            else if (newline == std::string_view::npos)
                text = firstText;
            else
                text = store.keepJoined({firstText, "\n", body.substr(newline + 1)});
        }
    }
    bool startsWithLRM = false;
    {
        const std::string_view head = firstText.substr(0, std::min<std::size_t>(firstText.size(), 64));
        std::size_t i = 0;
        while (i < head.size()) {
            // Space-like: tab and space, or a character that starts with
            // byte C2, E2 or E3; any other byte ends the blanks undecoded.
            const auto byte = static_cast<std::uint8_t>(head[i]);
            if (byte < 0x80) {
                if (byte != ' ' && byte != '\t') break;
                ++i;
                continue;
            }
            if (byte != 0xC2 && byte != 0xE2 && byte != 0xE3) break;
            std::size_t next = i;
            if (!isSpaceLike(platform::text::scalarAt(head, next))) break;
            i = next;
        }
        // Every format character starts with byte D8, E2 or EF: a text that
        // starts otherwise is not marked.
        const auto lead = i < head.size() ? static_cast<std::uint8_t>(head[i]) : 0;
        if (lead == 0xD8 || lead == 0xE2 || lead == 0xEF) {
            const char32_t c = platform::text::scalarAt(head, i);
            item.markedText = isFormatCharacter(c);
            startsWithLRM = c == 0x200E;
        }
    }
    if (!item.sender) {
        item.kind = WhatsAppLineKind::of(LK::system);
        item.text = edgeTrimmedView(body);
        return classified;
    }
    text = edgeTrimmedView(text);

    // Edited: only the end of the body is lowercased (every marker ends in ">").
    if (!text.empty() && text.back() == '>') {
        const std::size_t tail = tailStart(text, 64);
        const std::string loweredTail = platform::text::lowercasedNFC(text.substr(tail));
        for (const auto& marker : WhatsAppStrings::editedMarkers()) {
            if (!loweredTail.ends_with(marker)) continue;
            const std::size_t cut = tailStart(text, scalarCount(marker));
            text = edgeTrimmedView(text.substr(0, cut));
            item.isEdited = true;
            break;
        }
    }
    // The text's first line break: the body's, when the text is a view of
    // the body that holds it (as it mostly is), else looked for.
    const std::size_t textNewline = [&] {
        const auto b = reinterpret_cast<std::uintptr_t>(body.data());
        const auto t = reinterpret_cast<std::uintptr_t>(text.data());
        if (t >= b && t + text.size() <= b + body.size()) {
            if (newline == std::string_view::npos) return std::string_view::npos;
            if (newline >= t - b) return newline - (t - b) < text.size() ? newline - (t - b) : std::string_view::npos;
        }
        return text.find('\n');
    }();
    // The lowered text of the phrase tests: only short bodies can be a phrase,
    // and only bodies of the phrases' characters (a placeholder in "<>" may be
    // any word).
    // It is made when first needed: a text that starts with "<" (as an
    // attachment line does) is no deleted phrase, none of which starts with
    // "<" or with what "<" and a mark after it compose to (U+226E).
    const bool phraseShaped =
        text.size() <= 600 && (text.starts_with("<") || (phraseSized(text) && !holdsNoPhraseCharacterQuick(text)));
    std::optional<std::string> tested;
    const auto lowered = [&]() -> const std::string& {
        if (!tested) tested = trimmedOf(platform::text::lowercasedNFC(text), ". ");
        return *tested;
    };
    static const bool deletedMayStartWithAngle =
        std::any_of(WhatsAppStrings::deletedPhrases().begin(), WhatsAppStrings::deletedPhrases().end(),
                    [](const std::string& phrase) { return phrase.starts_with("<") || phrase.starts_with("\u226E"); });
    // The byte lengths of the phrases: a lowered text of another length is
    // none of them, and is not looked up. An ASCII text lowers to as many
    // bytes (and trims alike): when no phrase has its lengths, and it does
    // not start with "<" (a placeholder of any word), it is not lowered.
    static const PhraseLengths lengths;
    const bool mayBePhrase = phraseShaped && (text.starts_with("<") || lengths.mayHold(text));
    // `tested` is in NFC: the sets are looked up directly.
    if (mayBePhrase && (deletedMayStartWithAngle || !text.starts_with("<")) &&
        lengths.deleted(lowered().size()) && WhatsAppStrings::deletedPhrases().count(lowered())) {
        item.kind = WhatsAppLineKind::of(LK::deleted);
        item.text = text;
        return classified;
    }
    {
        const std::size_t nl = textNewline;
        const std::string_view first = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
        // Without attachment names a line names a file only when it ends in
        // ")" or ">" once trimmed; a text of one line is trimmed already.
        const bool mayName = !files.empty() || nl != std::string_view::npos ||
                             (!text.empty() && (text.back() == ')' || text.back() == '>'));
        if (const auto ref = mayName ? attachmentReference(first, files) : std::nullopt) {
            item.kind = WhatsAppLineKind::of(LK::attachment);
            const std::size_t at = first.find(ref->name);
            item.attachmentName = at != std::string_view::npos ? first.substr(at, ref->name.size()) : store.keep(ref->name);
            item.text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            if (ref->unknownLabel) {
                classified.tentativeMarker = ref->unknownLabel;
                classified.tentativeText = text;
            }
            return classified;
        }
    }
    if (mayBePhrase) {
        const std::string placeholder = trimmedOf(lowered(), "<>");
        if (placeholder.find('\n') == std::string::npos) {
            const auto& media = WhatsAppStrings::mediaOmittedPhrases();
            // A known phrase is viewed where the set keeps it (for the
            // program's life); another placeholder is kept in the store.
            std::optional<std::string_view> known;
            if (const auto it = lengths.media(placeholder.size()) ? media.find(placeholder) : media.end();
                it != media.end()) {
                known = *it;
            } else if (lengths.media(placeholder.size() + 2)) {
                if (const auto bracketed = media.find("<" + placeholder + ">"); bracketed != media.end())
                    known = std::string_view(*bracketed).substr(1, placeholder.size());
            }
            const bool singleWord = text.starts_with("<") && text.ends_with(">") &&
                                    text.find(':') == std::string_view::npos && text.size() <= 160 &&
                                    platform::text::graphemeCountAtMost(text, 40) && !containsNonLetter(placeholder);
            if (known || singleWord) {
                item.kind = WhatsAppLineKind::mediaOmitted(known ? *known : store.keep(placeholder));
                item.text = text;
                return classified;
            }
        }
    }
    if (text.starts_with("POLL:") ||
        (text.starts_with("\xF0\x9F\x93\x8A") && text.find("OPTION:") != std::string_view::npos)) {
        item.kind = WhatsAppLineKind::of(LK::poll);
        item.text = text;
        return classified;
    }
    {
        std::size_t p = 0;
        while (p < text.size()) {
            const std::size_t nl = std::min(p == 0 ? textNewline : text.find('\n', p), text.size());
            const std::string_view l = text.substr(p, nl - p);
            if (!l.empty()) {
                if (isLocationLine(l)) {
                    item.kind = WhatsAppLineKind::of(LK::location);
                    item.text = text;
                    return classified;
                }
                break;
            }
            p = nl + 1;
        }
    }
    item.kind = WhatsAppLineKind::of(LK::text);
    item.text = text;
    classified.lrmCandidate = bracketHeader && startsWithLRM;
    return classified;
}

namespace {
struct Refusals {
    WhatsAppDateOrder order;
    std::string orderBasis;
};

// The day-period answers keyed in NFC.
using DayPeriodChoices = std::map<std::string, WhatsAppDayPeriodChoice>;

std::optional<WhatsAppDayPeriodChoice> choiceFor(const DayPeriodChoices& choices, const std::string& word) {
    auto it = choices.find(word);
    if (it == choices.end()) it = choices.find(platform::text::nfc(word));
    if (it == choices.end()) return std::nullopt;
    return it->second;
}

// What stops a parse before it starts; the date order and its basis.
Refusals checkRefusals(const WhatsAppRawChat& raw, const WhatsAppParseOptions& options,
                       const DayPeriodChoices& choices) {
    const WhatsAppExportAnalysis& analysis = raw.analysis;
    if (options.timeZone.identifier() == "Etc/Unknown") throw std::invalid_argument("unknown time zone");
    std::vector<std::string> unanswered;
    for (const auto& word : analysis.unknownTimeMarkers)
        if (!choiceFor(choices, word)) unanswered.push_back(word);
    if (!unanswered.empty()) throw WhatsAppImportError::unsupportedTimeMarkers(unanswered);
    if (options.calendar == WhatsAppCalendarChoice::automatic && analysis.unsupportedCalendarYear)
        throw WhatsAppImportError::unsupportedCalendar(*analysis.unsupportedCalendarYear);
    if (options.dateOrder) return {*options.dateOrder, "chosen by the user"};
    if (analysis.dateOrder.decided) return {analysis.dateOrder.order, analysis.dateOrder.basis};
    throw WhatsAppImportError::dateOrderRequired();
}

DayPeriodChoices dayPeriodChoices(const WhatsAppParseOptions& options) {
    DayPeriodChoices choices;
    for (const auto& [word, choice] : options.dayPeriods) choices[platform::text::nfc(word)] = choice;
    return choices;
}

// The parse proper. `chat.text` holds the chat text already; `owned` is the
// raw chat when the parse may let its header lists go.
void parseInto(WhatsAppParsedChat& chat, const WhatsAppRawChat& raw, WhatsAppRawChat* owned, TimeCache& cache,
               const Refusals& refusals, const DayPeriodChoices& choices, const WhatsAppParseOptions& options,
               const std::unordered_set<std::string>& attachmentNames, const WhatsAppReadControl& control,
               PhaseClock& phases) {
    const WhatsAppExportAnalysis& analysis = raw.analysis;
    const std::string zone = options.timeZone.identifier();
    const std::string_view bytes = *chat.text;
    if (bytes.size() >= 0xFFFFFFFFull || raw.lineCount >= (std::int64_t{1} << 29))
        throw WhatsAppImportError::tooLarge(static_cast<std::int64_t>(bytes.size()));
    WhatsAppTextStore& store = chat.store;
    chat.order = refusals.order;
    chat.orderBasis = refusals.orderBasis;
    chat.timeZone = options.timeZone;
    chat.lineCount = raw.lineCount;

    // 2. and 3. Reading the header lines: those of the dominant format, or
    // every header-shaped line when asked (or when no format dominates).
    // The others are read as text and copied aside (they are few).
    std::vector<Candidate> unread;
    std::unordered_set<std::string> colonNames;
    for (const auto* set : {&raw.colonNames, &options.colonNames})
        for (const auto& name : *set) {
            colonNames.insert(name);
            colonNames.insert(platform::text::nfc(name));
        }
    const bool readsAll = options.readLooseLines || analysis.needsManualFormat;
    const std::size_t mostHeaders = raw.candidates.size() + (readsAll ? raw.looseCandidates.size() : 0);
    PlacedList placed(mostHeaders);
    const bool yearFirstOrder = chat.order == WhatsAppDateOrder::yearMonthDay;
    std::size_t readCount = 0;
    // What the calendar makes of one header on its own: worked out with any
    // time cache (a thread's own, for a long chat), then placed in file order.
    // 24 bytes: a long chat keeps a batch of them (the Gregorian year of an
    // instant is a calendar field, 32 bits).
    struct HeaderTime {
        enum class Status : std::uint8_t { read, invalid, outOfRange };
        std::int64_t year = 0;  // as resolved (Hijri and Persian years as such)
        platform::Date instant;
        std::int32_t gregorian = 0;  // the Gregorian year of the instant, for Hijri and Persian dates
        std::int16_t hour = 0;
        Status status = Status::invalid;
        CalendarKind kind = CalendarKind::gregorian;
    };
    static_assert(sizeof(HeaderTime) == 24);
    const auto timeOf = [&](const Candidate& c, TimeCache& times) {
        HeaderTime t;
        std::int64_t year, digits, month, day;
        if (!yearFirstOrder) {
            if (c.d1 > 3 || c.n1 > 31 || (c.d3 <= 1 && !c.era)) return t;
            year = c.n3, digits = c.d3;
            const bool dayFirst = chat.order == WhatsAppDateOrder::dayMonthYear;
            day = dayFirst ? c.n1 : c.n2;
            month = dayFirst ? c.n2 : c.n1;
        } else {
            if (!(c.d1 == 2 || c.d1 > 3 || c.n1 > 31)) return t;
            year = c.n1, digits = c.d1, month = c.n2, day = c.n3;
        }
        const auto ry = resolveYear(year, static_cast<int>(digits), options.calendar, c.era, raw.buddhistTwoDigitYears);
        t.kind = ry.kind;
        t.year = ry.year;
        if (ry.kind == CalendarKind::gregorian && (ry.year < 1990 || ry.year > 2200)) {
            t.status = HeaderTime::Status::outOfRange;
            return t;
        }
        if (month < 1 || month > 12 || day < 1 || day > 31) return t;
        std::optional<int> hour;
        if (c.ampmKind == AMPM::Kind::period) {
            hour = resolveHour(c.hour, c.mask);
        } else if (c.ampmKind == AMPM::Kind::unknown) {
            const std::string& word = raw.unknownWords.at(static_cast<std::size_t>(c.unknownWord));
            if (const auto choice = choiceFor(choices, word)) hour = resolveHour(c.hour, hourMask(*choice));
        } else {
            hour = c.hour;
        }
        if (!hour || *hour > 23) return t;
        const std::int64_t second = c.second < 0 ? 0 : c.second;
        const auto instant = times.date(ry.kind, ry.year, month, day, *hour, c.minute, second);
        if (!instant) return t;
        t.status = HeaderTime::Status::read;
        t.hour = static_cast<std::int16_t>(*hour);
        t.instant = *instant;
        if (ry.kind != CalendarKind::gregorian) t.gregorian = static_cast<std::int32_t>(times.gregorianYear(*instant));
        return t;
    };
    // Where the header pass stands: the previous header's instant and the
    // previous item's date (equal header times become a microsecond apart).
    struct PlaceState {
        platform::Date previous{-1e300}, previousItem{-1e300};
    };
    // What a run of headers adds up to.
    struct PlaceTally {
        std::int64_t invalid = 0, placedAfter = 0;
        std::size_t placed = 0;
        std::optional<std::int64_t> firstOutYear;
        std::set<CalendarNoteKey> notes;
        std::optional<CalendarNoteKey> lastNote;  // headers come alike: the set is asked only on a change
        std::vector<Candidate> unread;

        void note(const CalendarNoteKey& key) {
            if (lastNote == key) return;
            lastNote = key;
            notes.insert(key);
        }
        void fail(const Candidate& c) {
            ++invalid;
            unread.push_back(c);
        }
        // A later run's tally after this one's.
        void add(PlaceTally&& later) {
            invalid += later.invalid;
            placedAfter += later.placedAfter;
            placed += later.placed;
            if (!firstOutYear) firstOutYear = later.firstOutYear;
            notes.merge(later.notes);
            if (unread.empty()) unread = std::move(later.unread);
            else unread.insert(unread.end(), later.unread.begin(), later.unread.end());
        }
    };
    // One header after the state: failed (kept among the unread), or placed
    // (handed to `sink` with its instant). `times` answers the rare question
    // of a repeated hour's second pass.
    const auto place = [&](const Candidate& c, const HeaderTime& t, PlaceState& st, PlaceTally& tally,
                           auto&& timesFor, auto&& sink) {
        if (t.status != HeaderTime::Status::read) {
            if (t.status == HeaderTime::Status::outOfRange && !tally.firstOutYear) tally.firstOutYear = t.year;
            tally.fail(c);
            return;
        }
        platform::Date instant = t.instant;
        std::int64_t gregorian = t.gregorian;
        if (instant < st.previous) {
            if (const auto later = timesFor().laterOccurrence(instant, t.hour, c.minute, st.previous)) {
                instant = *later;
                ++tally.placedAfter;
                if (t.kind != CalendarKind::gregorian) gregorian = timesFor().gregorianYear(instant);
            }
        }
        if (t.kind != CalendarKind::gregorian && (gregorian < 1990 || gregorian > 2200)) {
            if (!tally.firstOutYear) tally.firstOutYear = t.year;
            tally.fail(c);
            return;
        }
        // Calendar notes.
        if (t.kind == CalendarKind::gregorian) {
            const bool firstIsYear = c.d1 > 3 || c.n1 > 31;
            const std::int64_t written = firstIsYear ? c.n1 : c.n3;
            const std::int64_t writtenDigits = firstIsYear ? c.d1 : c.d3;
            if (c.era) {
                tally.note({CalendarNoteKey::japaneseEra});
            } else if (options.calendar == WhatsAppCalendarChoice::buddhist ||
                       (options.calendar == WhatsAppCalendarChoice::automatic && written >= 2501 && written <= 2699)) {
                tally.note({CalendarNoteKey::buddhistEra});
            } else if (options.calendar == WhatsAppCalendarChoice::automatic && raw.buddhistTwoDigitYears &&
                       writtenDigits == 2 && written >= 52) {
                tally.note({CalendarNoteKey::buddhistTwoDigits, written, t.year});
            }
        } else if (t.kind == CalendarKind::islamic) {
            tally.note({CalendarNoteKey::hijri});
        } else {
            tally.note({CalendarNoteKey::persian});
        }
        Placed p;
        // Equal header times a microsecond apart, in file order: the item's date.
        p.date = instant == st.previous ? st.previousItem + 0.000001 : instant;
        st.previousItem = p.date;
        p.lineStart = static_cast<std::uint32_t>(c.lineStart);
        p.bodyStart = static_cast<std::uint32_t>(c.bodyStart);
        p.prevLineEnd = static_cast<std::uint32_t>(c.prevLineEnd);
        p.line = static_cast<std::uint32_t>(c.line);
        p.leadingMark = c.leadingMark;
        p.bracket = c.cls == HeaderClass::bracket;
        p.minuteOnly = c.second < 0;
        p.split = c.split;
        ++tally.placed;
        sink(p, instant);
        st.previous = instant;
    };
    PlaceState state;
    PlaceTally tally;  // the chat's
    const auto readHeader = [&](const Candidate& c) {
        if (readCount++ % 16384 == 0) control.checkStop();
        place(
            c, timeOf(c, cache), state, tally, [&]() -> TimeCache& { return cache; },
            [&](const Placed& p, platform::Date) { placed.push_back(p); });
    };
    // A long chat: a batch of headers at a time on several threads, in
    // stretches. Each stretch works out its times (with a time cache of its
    // own) and is placed as if nothing came before it, in a room of the
    // batch's; then, in file order,
    // each stretch is joined to the state the stretches before it leave: only
    // its headers up to the first one placed can read differently (a repeated
    // hour's second pass; a stretch whose first header takes one is placed
    // again on the calling thread), and equal times running on from the
    // stretch before only move the dates of the stretch's first equal times
    // on. Last, each stretch's headers placed are copied where they belong
    // in the list, by pieces that run with the next batch's. `header(i)` is
    // the i-th header line, `read(i)` whether it is read as a header (else it
    // is text).
    const unsigned headerThreads =
        bytes.size() < control.parallelFromBytes ? 1u : passThreads(control.threads);
    // The items' room, for as many headers as may be read, and on several
    // threads the pages of its first batches made present by a thread of
    // their own while the headers are read: fresh memory is slow to come
    // on some systems however many threads ask, and the header pass has
    // little of its own to make.
    chat.items.reserve(mostHeaders + 1);
    platform::adviseLargePages(chat.items.data(), chat.items.capacity() * sizeof(WhatsAppParsedItem));
    WhatsAppParsedItem* const itemsRoom = chat.items.data();  // the room is reserved: it stays where it is
    // (made while the headers are read, the items are not touched by the
    // calling thread until it is joined)
    std::jthread early;
    // The headers of a batch placed (see readInBatches).
    const auto batchSizeFor = [&](std::size_t count) {
        return std::clamp<std::size_t>(count / (std::size_t{headerThreads} * 8), 1, 16384) * headerThreads * 4;
    };
    // Two: a batch is placed in one while the batch before it is copied
    // out of the other.
    std::array<std::optional<FreshArray<Placed>>, 2> batchPlaced;
    if (headerThreads > 1 && mostHeaders > 1) {
        // The header list's blocks and the batches' rooms mapped before
        // that thread starts.
        placed.mapFor(mostHeaders);
        for (auto& room : batchPlaced) room.emplace(std::min(mostHeaders, batchSizeFor(mostHeaders)));
        // The body pass's first two batches (as many headers as they take
        // when every header is read).
        const std::size_t stretch = std::clamp<std::size_t>(mostHeaders / (std::size_t{headerThreads} * 8), 1, 16384);
        const std::size_t ahead = std::min(mostHeaders + 1, 2 * stretch * headerThreads * 2);
        const auto* begin = reinterpret_cast<const char*>(itemsRoom);
        const std::size_t length = ahead * sizeof(WhatsAppParsedItem);
        // Then the first batch's items are made (default items, each
        // written again by the body pass; the list is cut to the items read
        // after it): one thread writes them, and the body pass need not
        // wait for it.
        const std::size_t made = std::min(mostHeaders, stretch * headerThreads * 2);
        try {
            early = std::jthread([begin, length, made, &list = chat.items](std::stop_token stop) {
                constexpr std::size_t slice = std::size_t{4} << 20;
                for (std::size_t at = 0; at < length && !stop.stop_requested(); at += slice)
                    makePresent(begin + at, begin + std::min(length, at + slice));
                constexpr std::size_t step = slice / sizeof(WhatsAppParsedItem);
                while (list.size() < made && !stop.stop_requested()) list.resize(std::min(made, list.size() + step));
            });
        } catch (const std::system_error&) {
            // No thread: the body pass makes the pages present itself.
        }
    }
    const auto readInBatches = [&](std::size_t count, auto&& header, auto&& read, auto&& readOut) {
        const std::size_t stretch = std::clamp<std::size_t>(count / (std::size_t{headerThreads} * 8), 1, 16384);
        const std::size_t batchSize = batchSizeFor(count);
        // Each stretch places its headers in its own part of the batch's
        // room (from the part's start on, as many as it places); the
        // stretches are then copied to where they belong.
        for (auto& room : batchPlaced)
            if (!room || room->size() < std::min(count, batchSize)) room.emplace(std::min(count, batchSize));
        // Each on cache lines of its own: the threads write theirs header by header.
        struct alignas(64) StretchRun {
            PlaceTally tally;
            PlaceState end;  // the state it leaves (as if nothing came before)
            std::optional<platform::Date> firstInstant;
            std::size_t leadingRun = 0;  // the headers placed first with the first one's instant
            bool leadingOpen = true;
            std::size_t count = 0;  // headers placed
            // The times of the headers read up to the first one that is
            // placed whatever comes before it (see the join below).
            std::vector<std::pair<std::size_t, HeaderTime>> opening;
            std::int64_t gaps = 0, repeated = 0;
            std::size_t offset = 0;  // where its first header placed goes
        };
        // The headers [from, to) placed after `st` into the room from `out` on;
        // `timesOf` works a header's times out, `timesFor` answers a repeated
        // hour's second pass. The number placed.
        const auto placeStretch = [&](std::size_t from, std::size_t to, PlaceState& st, PlaceTally& ta,
                                      auto&& timesOf, auto&& timesFor, Placed* out, auto&& seen,
                                      const std::atomic<bool>* stopped) {
            std::size_t n = 0;
            for (std::size_t i = from; i < to; ++i) {
                if (stopped && (i - from) % 1024 == 0 && stopped->load(std::memory_order_relaxed)) return n;
                if (!read(i)) {
                    ta.unread.push_back(header(i));
                    continue;
                }
                const Candidate& c = header(i);
                const HeaderTime t = timesOf(i, c);
                place(c, t, st, ta, timesFor, [&](const Placed& p, platform::Date instant) {
                    seen(instant);
                    new (out + n++) Placed(p);
                });
            }
            return n;
        };
        // The stretches of the batch before, still to be copied to the list
        // (with the next batch's pieces), and their room.
        std::vector<StretchRun> before;
        const Placed* beforeRoom = nullptr;
        // The headers of the batch before, read out (by a piece of their own).
        std::pair<std::size_t, std::size_t> readBefore{0, 0};
        const auto copyOut = [&](std::size_t k) {
            const StretchRun& run = before[k];
            const Placed* in = beforeRoom + k * stretch;
            for (std::size_t j = 0; j < run.count; ++j) placed.set(run.offset + j, in[j]);
        };
        for (std::size_t batch = 0, parity = 0; batch < count; batch += batchSize, parity ^= 1) {
            const std::size_t batchEnd = std::min(count, batch + batchSize);
            const std::size_t stretches = (batchEnd - batch + stretch - 1) / stretch;
            std::vector<StretchRun> runs(stretches);
            FreshArray<Placed>& room = *batchPlaced[parity];
            runPiecesPooled(
                1 + before.size() + stretches, headerThreads,
                [&](std::size_t piece, const std::atomic<bool>& stopped, bool) {
                    if (piece == 0) {
                        if (readBefore.second > readBefore.first) readOut(readBefore.first, readBefore.second);
                        return;
                    }
                    if (piece <= before.size()) {
                        copyOut(piece - 1);
                        return;
                    }
                    const std::size_t k = piece - 1 - before.size();
                    TimeCache own(zone);
                    StretchRun& run = runs[k];
                    const std::size_t from = batch + k * stretch, to = std::min(batchEnd, from + stretch);
                    bool opening = true;
                    run.count = placeStretch(
                        from, to, run.end, run.tally,
                        [&](std::size_t i, const Candidate& c) {
                            const HeaderTime t = timeOf(c, own);
                            if (opening && t.status == HeaderTime::Status::read) {
                                run.opening.emplace_back(i, t);
                                opening = t.kind != CalendarKind::gregorian &&
                                          !(t.gregorian >= 1990 && t.gregorian <= 2200);
                            }
                            return t;
                        },
                        [&]() -> TimeCache& { return own; }, room.data() + (from - batch),
                        [&](platform::Date instant) {
                            if (!run.firstInstant) {
                                run.firstInstant = instant;
                                run.leadingRun = 1;
                            } else if (run.leadingOpen && instant == *run.firstInstant) {
                                ++run.leadingRun;
                            } else {
                                run.leadingOpen = false;
                            }
                        },
                        &stopped);
                    run.gaps = own.gaps;
                    run.repeated = own.repeatedHourTimes;
                },
                [&] { control.checkStop(); });
            phases.mark("header batch: placed");
            for (std::size_t k = 0; k < stretches; ++k) {
                StretchRun& run = runs[k];
                cache.gaps += run.gaps;
                cache.repeatedHourTimes += run.repeated;
                const std::size_t from = batch + k * stretch, to = std::min(batchEnd, from + stretch);
                Placed* out = room.data() + (from - batch);
                // The headers up to the first one placed whatever comes
                // before it: does one take a repeated hour's second pass
                // after the state before it? Then the stretch is placed
                // again here, from that state.
                bool again = false;
                for (const auto& [i, t] : run.opening) {
                    if (t.instant < state.previous &&
                        cache.laterOccurrence(t.instant, t.hour, header(i).minute, state.previous)) {
                        again = true;
                        break;
                    }
                }
                if (again) {
                    run.tally = PlaceTally{};
                    PlaceState st = state;
                    // (the times again with a cache whose counts are not kept: they are counted above)
                    TimeCache times(zone);
                    run.count = placeStretch(
                        from, to, st, run.tally, [&](std::size_t, const Candidate& c) { return timeOf(c, times); },
                        [&]() -> TimeCache& { return cache; }, out, [](platform::Date) {}, nullptr);
                    state = st;
                } else if (run.count > 0) {
                    PlaceState st = run.end;
                    if (*run.firstInstant == state.previous) {
                        // Equal times going on from the stretch before: the
                        // dates of the stretch's first run of them move on.
                        platform::Date d = state.previousItem;
                        for (std::size_t j = 0; j < run.leadingRun; ++j) {
                            d = d + 0.000001;
                            out[j].date = d;
                        }
                        if (run.leadingRun == run.count) st.previousItem = d;
                    }
                    state = st;
                }
                run.offset = tally.placed;
                tally.add(std::move(run.tally));
            }
            placed.growTo(tally.placed);
            readBefore = {batch, batchEnd};
            phases.mark("header batch: joined");
            before = std::move(runs);
            beforeRoom = room.data();
        }
        runPiecesPooled(
            1 + before.size(), headerThreads,
            [&](std::size_t piece, const std::atomic<bool>&, bool) {
                if (piece == 0) readOut(readBefore.first, readBefore.second);
                else copyOut(piece - 1);
            },
            [&] { control.checkStop(); });
        phases.mark("header batch: written");
    };
    if (readsAll) {
        std::vector<const Candidate*> headers;
        headers.reserve(raw.candidates.size() + raw.looseCandidates.size());
        for (const auto* list : {&raw.candidates, &raw.looseCandidates})
            for (const auto& c : *list) headers.push_back(&c);
        std::stable_sort(headers.begin(), headers.end(),
                         [](const Candidate* a, const Candidate* b) { return a->lineStart < b->lineStart; });
        if (headerThreads <= 1) {
            for (const Candidate* c : headers) readHeader(*c);
        } else {
            readInBatches(
                headers.size(), [&](std::size_t i) -> const Candidate& { return *headers[i]; },
                [](std::size_t) { return true; }, [](std::size_t, std::size_t) {});
        }
    } else {
        const auto dominant = [&](const Candidate& c) { return raw.dominant && formatKey(c) == *raw.dominant; };
        if (headerThreads <= 1) {
            for (const auto& c : raw.candidates) {
                if (dominant(c)) readHeader(c);
                else tally.unread.push_back(c);
            }
        } else {
            readInBatches(
                raw.candidates.size(), [&](std::size_t i) -> const Candidate& { return raw.candidates[i]; },
                [&](std::size_t i) { return dominant(raw.candidates[i]); },
                [&](std::size_t from, std::size_t to) {
                    // A header list handed over goes back to the system as
                    // its batches are read.
                    if (owned) dropPages(raw.candidates.data() + from, raw.candidates.data() + to);
                });
        }
    }
    phases.mark("headers read");
    unread = std::move(tally.unread);
    if (!(options.readLooseLines || analysis.needsManualFormat))
        unread.insert(unread.end(), raw.looseCandidates.begin(), raw.looseCandidates.end());
    // The header lists and the batches' rooms are not needed past this
    // point: their memory goes back while the items are made (freed heap is
    // otherwise kept), on a thread of its own: a mapping let go waits for
    // the threads making pages present in other memory.
    using WhatsAppExportParser::CandidateVector;
    std::optional<std::pair<CandidateVector, CandidateVector>> heldLists;  // (joined before they go)
    if (owned) heldLists.emplace(std::move(owned->candidates), std::move(owned->looseCandidates));
    const auto letListsGo = [&] {
        for (auto& room : batchPlaced) room.reset();
        if (heldLists) {
            release(heldLists->first);
            release(heldLists->second);
            malloc_trim(0);
        }
    };
    std::jthread letGo;
    if (heldLists || batchPlaced[0]) {
        try {
            letGo = std::jthread(letListsGo);
        } catch (const std::system_error&) {
            letListsGo();
        }
    }

    phases.mark("header lists let go");
    // 4. No messages.
    if (placed.empty()) {
        if (tally.firstOutYear) throw WhatsAppImportError::unsupportedCalendar(*tally.firstOutYear);
        throw WhatsAppImportError::noMessages();
    }

    // 5. Notes of the header pass.
    std::vector<std::string> notes = raw.decodeNotes;
    if (tally.invalid > 0)
        notes.push_back(std::to_string(tally.invalid) + " line(s) that look like a date but are not valid under " +
                        std::string(pattern(chat.order)) + " were read as part of the message before them.");
    {
        std::set<std::string> calendarNotes;
        for (const auto& key : tally.notes) calendarNotes.insert(calendarNoteText(key));
        notes.insert(notes.end(), calendarNotes.begin(), calendarNotes.end());
    }
    const std::int64_t placedAfter = tally.placedAfter;
    if (cache.gaps > 0)
        notes.push_back(std::to_string(cache.gaps) + " time(s) in this chat fall into an hour that does not exist in " +
                        zone +
                        " on that date (the clocks moved forward). They were set one hour later. This often means "
                        "the chat was written in another time zone: check the zone chosen when importing.");
    if (cache.repeatedHourTimes > placedAfter)
        notes.push_back(std::to_string(cache.repeatedHourTimes - placedAfter) +
                        " time(s) in this chat fall into an hour that happens twice in " + zone +
                        " (the clocks moved back) and the file does not say which. They were read as the first of "
                        "the two, so the real moment may be one hour later.");
    if (placedAfter > 0)
        notes.push_back(std::to_string(placedAfter) + " time(s) in this chat fall into an hour that happens twice in " +
                        zone + " (the clocks moved back). They were placed after the message above them, in the "
                               "order of the file.");

    phases.mark("header notes");
    // 6. Bodies: views into the text wherever the text is already what the item says.
    std::stable_sort(unread.begin(), unread.end(),
                     [](const Candidate& a, const Candidate& b) { return a.lineStart < b.lineStart; });
    const auto size = static_cast<std::int64_t>(bytes.size());
    std::int64_t textEnd = size;
    while (textEnd > 0 && (bytes[static_cast<std::size_t>(textEnd - 1)] == '\n' ||
                           bytes[static_cast<std::size_t>(textEnd - 1)] == '\r'))
        --textEnd;
    // The scan leaves clean UTF-8 and bodies start and end on character
    // boundaries: a body is then a plain view. Anything else is repaired.
    const bool clean = raw.bytesAreValidUTF8 || platform::text::isValidUTF8(bytes);
    const auto decodeInto = [&](std::int64_t from, std::int64_t to, WhatsAppTextStore& into) -> std::string_view {
        if (to <= from) return {};
        const auto part = bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
        if (clean && (to >= size || (static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(to)]) & 0xC0) != 0x80) &&
            (static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(from)]) & 0xC0) != 0x80)
            return part;
        return into.keep(platform::text::repairUTF8(part));
    };
    const auto decode = [&](std::int64_t from, std::int64_t to) { return decodeInto(from, to, store); };
    const auto writtenTimeInto = [&](std::int64_t from, std::int64_t to, WhatsAppTextStore& into) -> std::string_view {
        // A header runs from a line start to a character boundary: in clean
        // text it is valid as it stands.
        if (const auto view = writtenHeaderView(bytes, from, to, clean)) return *view;
        return into.keep(writtenHeaderText(bytes, from, to));
    };
    const Placed& firstHeader = placed.front();
    bool preamble = false;
    platform::Date preambleDate;
    std::optional<WhatsAppParsedItem> preambleItem;  // the first item, put in once the list is free
    // (the room is reserved: the items stay where they are)
    if (!unread.empty() && unread.front().lineStart < firstHeader.lineStart) {
        const std::int64_t from = unread.front().lineStart;
        const std::int64_t to = std::max(from, std::min<std::int64_t>(firstHeader.prevLineEnd, size));
        WhatsAppParsedItem item;
        item.index = -1;
        item.line = unread.front().line;
        item.date = firstHeader.date + (-0.001);
        preambleDate = item.date;
        item.kind = WhatsAppLineKind::of(LK::system);
        item.text = edgeTrimmedView(withLineFeeds(decode(from, to), store));
        item.readerNote = WhatsAppStrings::embeddedHeaderNote;
        preambleItem = std::move(item);
        preamble = true;
    }
    const std::size_t first = preamble ? 1 : 0;  // the item of header 0
    // The few items that the passes below may still change, and the texts a
    // stretch of bodies made (kept in a store of its own, then in the chat's).
    struct Tentative {
        std::size_t item;
        std::string marker;
        std::optional<std::string_view> text;
    };
    // The senders of a stretch (or of the chat so far): each name with its
    // count and first item, in order of first appearance, and the names of
    // plain text items (no left-to-right mark to decide about).
    struct Names {
        std::vector<std::string_view> names;
        std::vector<std::int64_t> counts;
        std::vector<std::size_t> firstItems;
        std::vector<char> plain;  // the name is on a plain text item
        // Open addressing: each entry is a slot + 1 (0: empty).
        std::vector<std::uint32_t> table;
        // The name asked last: a chat has runs of lines by one sender.
        std::string_view lastName;
        std::size_t lastSlot = SIZE_MAX;

        // The entry of the name, or the empty entry where it would go.
        std::uint32_t& entry(std::string_view name) {
            const std::size_t mask = table.size() - 1;
            for (std::size_t at = nameHash(name) & mask;; at = (at + 1) & mask)
                if (table[at] == 0 || names[table[at] - 1] == name) return table[at];
        }
        std::optional<std::size_t> find(std::string_view name) const {
            if (table.empty()) return std::nullopt;
            const std::size_t mask = table.size() - 1;
            for (std::size_t at = nameHash(name) & mask;; at = (at + 1) & mask) {
                if (table[at] == 0) return std::nullopt;
                if (names[table[at] - 1] == name) return table[at] - 1;
            }
        }
        std::size_t slot(std::string_view name, std::size_t item) {
            if (lastSlot != SIZE_MAX && name == lastName) return lastSlot;
            if (table.size() < 2 * (names.size() + 1)) {
                // Twice the names at least: made again, larger.
                std::vector<std::uint32_t>(std::max<std::size_t>(64, table.size() * 2)).swap(table);
                for (std::size_t k = 0; k < names.size(); ++k) entry(names[k]) = static_cast<std::uint32_t>(k + 1);
            }
            std::uint32_t& e = entry(name);
            if (e == 0) {
                names.push_back(name);
                counts.push_back(0);
                firstItems.push_back(item);
                plain.push_back(0);
                e = static_cast<std::uint32_t>(names.size());
            }
            lastName = name;
            lastSlot = e - 1;
            return lastSlot;
        }
        void add(std::string_view name, std::int64_t count, std::size_t item, bool plainItem) {
            const std::size_t k = slot(name, item);
            counts[k] += count;
            plain[k] |= plainItem;
        }
        bool isPlain(std::string_view name) const {
            const auto k = find(name);
            return k && plain[*k];
        }
        void addLater(const Names& later) {
            for (std::size_t k = 0; k < later.names.size(); ++k)
                add(later.names[k], later.counts[k], later.firstItems[k], later.plain[k]);
        }
    };
    // Each on cache lines of its own: the threads write theirs item by item.
    struct alignas(64) Stretch {
        WhatsAppTextStore store;
        std::vector<Tentative> tentatives;
        std::vector<std::size_t> lrmItems;
        std::size_t unreadAt = SIZE_MAX;  // the walk through the unread headers
        // Items dated in the future, and items out of time order (suspects).
        std::vector<std::size_t> future, suspects;
        std::int64_t truncated = 0;
        Names names;
        bool noCR = false;  // the text of its bodies holds no CR (their line breaks are read as they are)
    };
    // The dates are known (the header pass made equal times a microsecond
    // apart): each item finds by its neighbours' dates whether it lies in the
    // future and whether it is out of time order. The notes are written once
    // the passes below have settled the senders.
    const platform::Date now = control.currentDate();
    const std::size_t itemCount = first + placed.size();
    const auto dateAt = [&](std::size_t i) { return preamble && i == 0 ? preambleDate : placed[i - first].date; };
    const auto dateFlags = [&](std::size_t i, std::vector<std::size_t>& future, std::vector<std::size_t>& suspects) {
        const platform::Date d = dateAt(i);
        if (d - now > 86400) future.push_back(i);
        // The item fell back from the one above it and is earlier than the
        // one above that (or has none); or the item below fell back and is
        // not earlier than this one's predecessor: this one jumped ahead.
        bool suspect = i >= 1 && !(d - dateAt(i - 1) >= -600) && !(i >= 2 && !(d < dateAt(i - 2)));
        if (!suspect && i >= 1 && i + 1 < itemCount) {
            const platform::Date below = dateAt(i + 1);
            suspect = !(below - d >= -600) && !(below < dateAt(i - 1));
        }
        if (suspect) suspects.push_back(i);
    };
    std::vector<std::size_t> futureItems, suspectItems;
    if (preamble) dateFlags(0, futureItems, suspectItems);
    const unsigned threads =
        placed.size() < 2 || bytes.size() < control.parallelFromBytes ? 1u : passThreads(control.threads);
    const bool inOrder = threads <= 1;
    WhatsAppParsedItem* const items = itemsRoom;
    // The item of header r, from its body alone.
    const auto bodyItem = [&](std::size_t r, Stretch& out) {
        WhatsAppTextStore& bodyStore = out.store;
        const Placed& c = placed[r];
        const std::int64_t lineStart = c.lineStart, bodyStart = c.bodyStart;
        std::int64_t end = r + 1 < placed.size() ? static_cast<std::int64_t>(placed[r + 1].prevLineEnd) : textEnd;
        end = std::max(std::min(end, size), bodyStart);
        bool cut = false;
        if (end - bodyStart > maxMessageBytes) {
            end = bodyStart + maxMessageBytes;
            while (end > bodyStart && (static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(end)]) & 0xC0) == 0x80)
                --end;
            cut = true;
            ++out.truncated;
        }
        std::string_view body = decodeInto(bodyStart, end, bodyStore);
        if (!out.noCR) body = withLineFeeds(body, bodyStore);
        while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
        ClassifiedBody classified =
            classifyBody(body, c.leadingMark, c.bracket, attachmentNames, colonNames, bodyStore, c.split);
        WhatsAppParsedItem& item = classified.item;
        item.index = static_cast<std::int64_t>(r);
        item.line = c.line;
        item.date = c.date;
        item.wasTruncated = cut;
        item.minuteOnly = c.minuteOnly;
        item.writtenTime = writtenTimeInto(lineStart, bodyStart, bodyStore);
        // An unread header line inside the body.
        // The first unread header at or after this header: found once per
        // stretch, then walked forward (the headers come in file order).
        if (out.unreadAt == SIZE_MAX) {
            out.unreadAt = static_cast<std::size_t>(
                std::lower_bound(unread.begin(), unread.end(), lineStart,
                                 [](const Candidate& u, std::int64_t at) { return u.lineStart < at; }) -
                unread.begin());
        }
        while (out.unreadAt < unread.size() && unread[out.unreadAt].lineStart < lineStart) ++out.unreadAt;
        if (out.unreadAt < unread.size() && unread[out.unreadAt].lineStart < end)
            item.readerNote = WhatsAppStrings::embeddedHeaderNote;
        if (r == 0 && item.sender && item.kind.kind == LK::text && isEncryptionNotice(item.text)) {
            item.text = bodyStore.keepJoined({*item.sender, ": ", item.text});
            item.sender.reset();
            item.kind = WhatsAppLineKind::of(LK::system);
        }
        dateFlags(first + r, out.future, out.suspects);
        if (classified.lrmCandidate) out.lrmItems.push_back(first + r);
        if (classified.tentativeMarker)
            out.tentatives.push_back({first + r, std::move(*classified.tentativeMarker), classified.tentativeText});
        if (item.sender) {
            out.names.add(*item.sender, 1, first + r, item.kind.kind == LK::text && !classified.lrmCandidate);
        }
        // On one thread the items come in order: each is made where it goes.
        if (inOrder) chat.items.push_back(std::move(item));
        else items[first + r] = std::move(item);
    };
    // Stretches of headers, a batch of them at a time on several threads for
    // a long chat: the header list lets each part go once it is past it, so
    // that the list and the items it becomes are not held whole together.
    const std::size_t headers = placed.size();
    const std::size_t stretchHeaders =
        threads <= 1 ? 16384 : std::clamp<std::size_t>(headers / (std::size_t{threads} * 8), 1, 16384);
    const std::size_t batchHeaders = stretchHeaders * (threads <= 1 ? 1 : std::size_t{threads} * 2);
    std::int64_t truncated = 0;
    std::unordered_map<std::string, std::int64_t> markerCounts;
    std::vector<Tentative> tentatives;
    std::vector<std::size_t> lrmItems;
    Names senderNames;
    // The pages of the items [from, to) made present in slices, for the
    // pieces below: the slices' count, and slice k.
    constexpr std::size_t pageSlice = std::size_t{4} << 20;
    const auto itemPages = [&](std::size_t from, std::size_t to) {
        return std::pair{reinterpret_cast<std::uintptr_t>(items + first + from),
                         reinterpret_cast<std::uintptr_t>(items + first + to)};
    };
    const auto slicesOf = [&](std::size_t from, std::size_t to) -> std::size_t {
        const auto [b, e] = itemPages(from, to);
        return e > b ? (e - b + pageSlice - 1) / pageSlice : 0;
    };
    const auto makeSlicePresent = [&](std::size_t from, std::size_t to, std::size_t k) {
        const auto [b, e] = itemPages(from, to);
        const std::uintptr_t at = b + k * pageSlice;
        makePresent(reinterpret_cast<const void*>(at), reinterpret_cast<const void*>(std::min(e, at + pageSlice)));
    };
    // In file order: the notes and the few items to decide later.
    const auto joinStretch = [&](Stretch& stretch) {
        truncated += stretch.truncated;
        for (auto& t : stretch.tentatives) {
            ++markerCounts[t.marker];
            tentatives.push_back(std::move(t));
        }
        lrmItems.insert(lrmItems.end(), stretch.lrmItems.begin(), stretch.lrmItems.end());
        futureItems.insert(futureItems.end(), stretch.future.begin(), stretch.future.end());
        suspectItems.insert(suspectItems.end(), stretch.suspects.begin(), stretch.suspects.end());
        senderNames.addLater(stretch.names);
        store.adopt(std::move(stretch.store));
    };
    // The bodies of the headers [from, to) into their stretch.
    const auto bodiesOf = [&](std::size_t from, std::size_t to, Stretch& stretch, const std::atomic<bool>& stopped) {
        if (from < to) {
            // One look for a CR over the stretch's bodies rather than one per body
            // (repair makes no CR and leaves every CR there is).
            const std::size_t b = placed[from].bodyStart;
            const std::size_t e = std::min<std::size_t>(
                bytes.size(),
                to < placed.size() ? std::size_t{placed[to].prevLineEnd} : static_cast<std::size_t>(textEnd));
            stretch.noCR = e > b && !std::memchr(bytes.data() + b, '\r', e - b);
        }
        for (std::size_t r = from; r < to && !stopped.load(std::memory_order_relaxed); ++r) bodyItem(r, stretch);
    };
    if (early.joinable()) early.join();
    phases.mark("bodies: early pages");
    if (inOrder) {
        // One thread: the items are put in one by one.
        chat.items.clear();
        if (preambleItem) chat.items.push_back(std::move(*preambleItem));
        for (std::size_t batch = 0; batch < headers; batch += batchHeaders) {
            // Freed blocks go back to the system rather than wait in the heap.
            // (the two headers above the batch stay: their dates are read)
            placed.releaseBefore(batch >= 2 ? batch - 2 : 0);
            const std::size_t batchEnd = std::min(headers, batch + batchHeaders);
            std::vector<Stretch> stretches((batchEnd - batch + stretchHeaders - 1) / stretchHeaders);
            runPiecesPooled(
                stretches.size(), threads,
                [&](std::size_t k, const std::atomic<bool>& stopped, bool) {
                    const std::size_t from = batch + k * stretchHeaders;
                    bodiesOf(from, std::min(batchEnd, from + stretchHeaders), stretches[k], stopped);
                },
                [&] { control.checkStop(); });
            for (auto& stretch : stretches) joinStretch(stretch);
        }
    } else {
        if (preambleItem) {
            if (chat.items.empty()) chat.items.push_back(std::move(*preambleItem));
            else chat.items.front() = std::move(*preambleItem);
        }
        // On several threads, in one run of them: the pieces are taken in
        // order, a batch of stretches at a time, each batch after a piece
        // that makes the next batch's items (the list grows on one thread
        // at a time, in order; the items are written through their address)
        // and pieces that make the pages of the batch after that present.
        // A stretch waits for its items to be made (they are, mostly, long
        // before it is taken). Each block of the header list goes back to
        // the system once the last stretch that reads it is done.
        const std::size_t batches = (headers + batchHeaders - 1) / batchHeaders;
        const auto batchEndOf = [&](std::size_t b) { return std::min(headers, (b + 1) * batchHeaders); };
        struct Piece {
            enum Kind : std::uint8_t { make, pages, bodies } kind;
            std::size_t a = 0, b = 0;  // make: the items wanted, and how many makes come before;
                                       // pages: the batch, and the slice; bodies: the stretch
        };
        std::vector<Piece> pieces;
        std::size_t makes = 0;
        const auto addMake = [&](std::size_t b) {
            if (b >= batches) return;
            pieces.push_back({Piece::make, first + batchEndOf(b), makes++});
        };
        const auto addPages = [&](std::size_t b) {
            if (b >= batches) return;
            const std::size_t from = b * batchHeaders, to = batchEndOf(b);
            for (std::size_t k = 0, n = slicesOf(from, to); k < n; ++k) pieces.push_back({Piece::pages, b, k});
        };
        const std::size_t stretchCount = (headers + stretchHeaders - 1) / stretchHeaders;
        std::vector<Stretch> stretches(stretchCount);
        addMake(0);
        addPages(0);
        addPages(1);
        for (std::size_t b = 0; b < batches; ++b) {
            addMake(b + 1);
            addPages(b + 2);
            for (std::size_t k = b * batchHeaders / stretchHeaders; k < stretchCount && k * stretchHeaders < batchEndOf(b);
                 ++k) {
                pieces.push_back({Piece::bodies, k, 0});
                const std::size_t from = k * stretchHeaders, to = std::min(headers, from + stretchHeaders);
                placed.countUse(from >= 2 ? from - 2 : 0, std::min(headers, to + 1));
            }
        }
        // How many items are made, and how many makes are done (each
        // waits for the one before it). A piece waits only for makes taken
        // before it, and a make is always done, stopped or not: every wait
        // ends. (waiting threads sleep: one that spun would hold up a make
        // on a busy machine)
        std::atomic<std::size_t> made{chat.items.size()}, madeBy{0};
        const auto waitFor = [](const std::atomic<std::size_t>& value, std::size_t atLeast) {
            for (std::size_t seen = value.load(std::memory_order_acquire); seen < atLeast;
                 seen = value.load(std::memory_order_acquire))
                value.wait(seen, std::memory_order_acquire);
        };
        phases.mark("bodies: before");
        // The stop check: before anything starts, then in each stretch the
        // calling thread takes (not between taking a piece and doing it: a
        // make taken is always done).
        bool started = false;
        runPiecesPooled(
            pieces.size(), threads,
            [&](std::size_t i, const std::atomic<bool>& stopped, bool onCallingThread) {
                const Piece& piece = pieces[i];
                switch (piece.kind) {
                    case Piece::make:
                        waitFor(madeBy, piece.b);
                        if (chat.items.size() < piece.a) chat.items.resize(piece.a);
                        made.store(chat.items.size(), std::memory_order_release);
                        made.notify_all();
                        madeBy.store(piece.b + 1, std::memory_order_release);
                        madeBy.notify_all();
                        return;
                    case Piece::pages: {
                        const std::size_t from = piece.a * batchHeaders;
                        makeSlicePresent(from, batchEndOf(piece.a), piece.b);
                        return;
                    }
                    case Piece::bodies: {
                        const std::size_t from = piece.a * stretchHeaders, to = std::min(headers, from + stretchHeaders);
                        if (onCallingThread) control.checkStop();
                        waitFor(made, first + to);
                        bodiesOf(from, to, stretches[piece.a], stopped);
                        placed.doneWith(from >= 2 ? from - 2 : 0, std::min(headers, to + 1));
                        return;
                    }
                }
            },
            [&] {
                if (!started) control.checkStop();
                started = true;
            });
        phases.mark("bodies: pieces");
        // (items made ahead for headers not read go)
        chat.items.resize(first + headers);
        for (auto& stretch : stretches) joinStretch(stretch);
        phases.mark("bodies: joined");
    }
    placed.releaseBefore(placed.size() + (std::size_t{2} << 20));
    phases.mark("bodies (rest)");

    // 8. Passes over all items.
    if (truncated > 0)
        notes.push_back(std::to_string(truncated) +
                        " message(s) were longer than 4 MB and were cut at that length. The rest of each one is not in "
                        "this exhibit.");
    for (auto& t : tentatives) {
        if (markerCounts[t.marker] > 1 || !t.text) continue;
        WhatsAppParsedItem& item = chat.items[t.item];
        item.kind = WhatsAppLineKind::of(LK::text);
        item.text = *t.text;
        item.attachmentName.reset();
        if (item.sender) senderNames.add(*item.sender, 0, t.item, true);
    }
    release(tentatives);
    // Marked lines read as system lines after all: their names are counted
    // one less below.
    std::vector<std::pair<std::size_t, std::string_view>> lost;
    std::vector<bool> lrmCandidate(chat.items.size());
    for (const std::size_t i : lrmItems) lrmCandidate[i] = true;
    {
        const auto keyOf = [](const WhatsAppParsedItem& item, std::string& trimmed) {
            trimmed = item.text.size() <= 600 ? trimmedOf(platform::text::lowercasedFast(item.text), ". <>")
                                              : std::string(item.text);
            return std::string(*item.sender) + '\x01' + trimmed;
        };
        std::unordered_map<std::string, std::int64_t> keys;
        std::string trimmed;
        for (const std::size_t i : lrmItems)
            if (chat.items[i].sender) ++keys[keyOf(chat.items[i], trimmed)];
        for (const std::size_t i : lrmItems) {
            auto& item = chat.items[i];
            if (!item.sender) continue;
            const std::string key = keyOf(item, trimmed);
            bool placeholder = false;
            if (senderNames.isPlain(*item.sender) || keys[key] >= 2) {
                std::size_t wordsCount = 0;
                for (std::size_t p = 0; p < trimmed.size();) {
                    const std::size_t q = std::min(trimmed.find(' ', p), trimmed.size());
                    wordsCount += q > p;
                    p = q + 1;
                }
                bool digit = false;
                for (std::size_t k = 0; k < trimmed.size() && !digit;)
                    digit = platform::text::decimalDigitValue(platform::text::scalarAt(trimmed, k)) >= 0;
                placeholder = trimmed.find('\n') == std::string::npos && wordsCount <= 3 &&
                              platform::text::graphemeCountAtMost(trimmed, 30) && !digit &&
                              platform::text::graphemeCountAtMost(item.text, 40);
            }
            if (placeholder) {
                item.kind = WhatsAppLineKind::mediaOmitted(store.keep(trimmed));
            } else {
                const std::string_view name = *item.sender;
                item.text = store.keepJoined({*item.sender, ": ", item.text});
                item.sender.reset();
                item.kind = WhatsAppLineKind::of(LK::system);
                lost.emplace_back(i, name);
            }
        }
    }
    release(lrmItems);
    release(lrmCandidate);
    phases.mark("tentatives and marked lines");
    std::optional<std::string> namesNote;
    {
        // Names counted once: a long name seen once is no name (its line is a
        // system line); the others give the participants in order of first
        // appearance and the names seen once.
        Names& n = senderNames;
        for (const auto& [index, name] : lost) {
            const std::size_t k = *n.find(name);
            if (--n.counts[k] == 0 || n.firstItems[k] != index) continue;
            // The name's first line is gone: its next one comes first.
            std::size_t j = index + 1;
            while (j < chat.items.size() && !(chat.items[j].sender && *chat.items[j].sender == name)) ++j;
            n.firstItems[k] = j;
        }
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < n.names.size(); ++k)
            if (n.counts[k] > 0) order.push_back(k);
        if (!lost.empty())
            std::sort(order.begin(), order.end(),
                      [&](std::size_t x, std::size_t y) { return n.firstItems[x] < n.firstItems[y]; });
        std::vector<std::size_t> kept;
        for (const std::size_t k : order) {
            if (n.counts[k] == 1 && !platform::text::graphemeCountAtMost(n.names[k], 45)) {
                WhatsAppParsedItem& item = chat.items[n.firstItems[k]];
                item.text = store.keepJoined({*item.sender, ": ", item.text});
                item.sender.reset();
                item.kind = WhatsAppLineKind::of(LK::system);
                continue;
            }
            kept.push_back(k);
        }
        std::vector<const WhatsAppParsedItem*> once;
        std::int64_t withSender = 0;
        for (const std::size_t k : kept) {
            withSender += n.counts[k];
            if (n.counts[k] == 1) once.push_back(&chat.items[n.firstItems[k]]);
            chat.participants.emplace_back(n.names[k]);
        }
        namesNote = namesSeenOnceNote(once, kept.size(), withSender);
    }

    phases.mark("names");
    // 9. Notes and warnings.
    if (mentionsLinesBeforeFirstMessage(analysis.notes))
        for (auto& n : linesBeforeFirstMessageNotes(analysis.notes)) notes.push_back(n);
    std::vector<std::string> warnings;
    if (!unread.empty())
        warnings.push_back(WhatsAppStrings::unreadLinesNote(static_cast<std::int64_t>(unread.size()), unread.front().line));
    // The reader notes on dates (as addDateReaderNotes writes them), from the
    // items the body pass found.
    for (const std::size_t i : futureItems) appendNote(chat.items[i].readerNote, WhatsAppStrings::futureDateNote, store);
    if (!futureItems.empty()) {
        const auto& firstFuture = chat.items[futureItems.front()];
        warnings.push_back(WhatsAppStrings::futureDatesNote(static_cast<std::int64_t>(futureItems.size()),
                                                            firstFuture.line, firstFuture.writtenTime,
                                                            formatEnGB(firstFuture.date, zone)));
    }
    for (const std::size_t i : suspectItems)
        if (chat.items[i].sender) appendNote(chat.items[i].readerNote, WhatsAppStrings::outOfOrderNote, store);
    if (!suspectItems.empty()) {
        const auto& firstSuspect = chat.items[suspectItems.front()];
        warnings.push_back(WhatsAppStrings::outOfOrderChatNote(static_cast<std::int64_t>(suspectItems.size()),
                                                               firstSuspect.line, firstSuspect.writtenTime));
    }
    if (namesNote) notes.push_back(*namesNote);
    chat.warnings = warnings;
    chat.notes = std::move(warnings);
    chat.notes.insert(chat.notes.end(), notes.begin(), notes.end());
    phases.mark("notes");
}

}  // namespace

WhatsAppParsedChat parse(const WhatsAppRawChat& raw, const WhatsAppParseOptions& options,
                         const std::unordered_set<std::string>& attachmentNames, const WhatsAppReadControl& control) {
    PhaseClock phases;
    const DayPeriodChoices choices = dayPeriodChoices(options);
    const Refusals refusals = checkRefusals(raw, options, choices);
    TimeCache cache(options.timeZone.identifier());
    WhatsAppParsedChat chat;
    chat.text = std::make_unique<const std::string>(raw.bytes);
    phases.mark("start");
    parseInto(chat, raw, nullptr, cache, refusals, choices, options, attachmentNames, control, phases);
    return chat;
}

WhatsAppParsedChat parse(WhatsAppRawChat&& raw, const WhatsAppParseOptions& options,
                         const std::unordered_set<std::string>& attachmentNames, const WhatsAppReadControl& control) {
    PhaseClock phases;
    const DayPeriodChoices choices = dayPeriodChoices(options);
    // Refused before anything is taken over: the raw chat is still whole for another try.
    const Refusals refusals = checkRefusals(raw, options, choices);
    TimeCache cache(options.timeZone.identifier());
    WhatsAppParsedChat chat;
    chat.text = std::make_unique<const std::string>(std::move(raw.bytes));
    phases.mark("start");
    parseInto(chat, raw, &raw, cache, refusals, choices, options, attachmentNames, control, phases);
    return chat;
}

}  // namespace courtleaf::WhatsAppExportParser
