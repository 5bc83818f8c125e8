#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppVocabulary.h"

// The grammar of one message header of a chat export ("[31/12/2025, 21:05:09]
// Name: text", "31/12/25, 9:05 pm - Name: text", "12 رمضان 1446 في 9:05 م - ...")
// read from a window of at most 160 bytes of one line, already split into
// scalars. It accepts any order of day, month and year, digits of any script,
// Latin, CJK and Korean date separators, Hijri month names, Japanese era
// letters and day-period words before or after the time; a loose grammar
// recognises header-shaped lines of an unknown style.
namespace courtleaf::WhatsAppExportParser {

enum class HeaderClass : std::uint8_t { bracket = 0, dash = 1, comma = 2, colon = 3 };

// The day-period reading of a header: a known word with its hour mask, words
// no table knows (as written, joined by one space), or no day period.
struct AMPM {
    enum class Kind : std::uint8_t { none, period, unknown };
    Kind kind = Kind::none;
    std::uint32_t mask = 0;
    std::string word;

    static AMPM none() { return {}; }
    static AMPM period(std::uint32_t mask) { return {Kind::period, mask, {}}; }
    static AMPM unknown(std::string word) { return {Kind::unknown, 0, std::move(word)}; }
    friend bool operator==(const AMPM&, const AMPM&) = default;
};

struct Header {
    std::int64_t n1 = 0, n2 = 0, n3 = 0;
    std::int64_t d1 = 0, d3 = 0;
    std::int64_t hour = 0, minute = 0;
    std::int64_t second = -1;
    std::uint8_t era = 0;  // 'H', 'M', 'R', 'S', 'T' or 0
    bool namedMonth = false;
    AMPM ampm;
    std::string markerWord;
    HeaderClass cls = HeaderClass::dash;
    std::int64_t bodyScalars = 0;
};

// The sender split of a header's first body line as the scan made it, as
// byte offsets from the body's start: the name's ends and the start of the
// text after the colon. Made only for a line that ends within 400 bytes of
// its body (the reach of the senders' pass), so that every later split of
// that line without confirmed "A: B" names reads the same.
struct PackedSplit {
    static constexpr std::uint16_t noSender = 0xFFFF;
    std::uint16_t nameBegin = 0, nameEnd = 0;
    std::uint16_t text = 0;  // 0: not made; noSender: the line names no sender

    bool known() const { return text != 0; }
    bool named() const { return text != 0 && text != noSender; }
};

// The compact record the scan keeps of one header line. Offsets are byte
// offsets into the decoded chat text. A word that no table knows is kept once
// per chat: `unknownWord` indexes the raw chat's list of such words.
struct Candidate {
    std::int64_t lineStart = 0;
    std::int64_t bodyStart = 0;
    std::int64_t prevLineEnd = 0;
    std::int64_t line = 0;
    std::int32_t n1 = 0, n2 = 0, n3 = 0;
    std::uint32_t mask = 0;         // the hour mask when ampmKind is period
    std::int32_t unknownWord = -1;  // index of the word when ampmKind is unknown
    std::int16_t hour = 0, minute = 0, second = -1;
    std::uint8_t d1 = 0, d3 = 0;
    AMPM::Kind ampmKind = AMPM::Kind::none;
    HeaderClass cls = HeaderClass::dash;
    std::uint8_t era = 0;
    bool leadingMark = false;
    bool namedMonth = false;
    PackedSplit split;  // in the room the fields above leave

    // The first number is a year.
    bool yearFirst() const { return d1 > 3 || n1 > 31; }
};

// The allocator of the scan's header lists. Growing such a list with
// resize() leaves the new places unwritten: the scan's threads write every
// place they keep, each in its own stretch of the list, and a first pass of
// default headers over the whole room would only write fresh memory twice
// (on one thread, before the others may start). Anything else is made as by
// the standard allocator. A Candidate is trivially copyable and destructible:
// a place holds a header once it is written.
template <typename T>
struct UnfilledRoomAllocator : std::allocator<T> {
    using value_type = T;
    UnfilledRoomAllocator() = default;
    template <typename U>
    UnfilledRoomAllocator(const UnfilledRoomAllocator<U>&) noexcept {}
    template <typename U>
    struct rebind {
        using other = UnfilledRoomAllocator<U>;
    };
    template <typename U>
    void construct(U*) noexcept {
        static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
    }
    template <typename U, typename First, typename... Rest>
    void construct(U* p, First&& first, Rest&&... rest) {
        std::construct_at(p, std::forward<First>(first), std::forward<Rest>(rest)...);
    }
};

// A list of headers as the scan keeps them. resize() to grow it leaves the
// new places unwritten (see UnfilledRoomAllocator): write each before reading it.
using CandidateVector = std::vector<Candidate, UnfilledRoomAllocator<Candidate>>;

// Headers read in order, held in a list of their own or picked out of a
// longer one by address (no copy of the headers themselves).
class CandidateList {
public:
    template <typename Allocator>
    CandidateList(const std::vector<Candidate, Allocator>& headers) : direct_(headers.data()), size_(headers.size()) {}
    CandidateList(const std::vector<const Candidate*>& headers) : picked_(headers.data()), size_(headers.size()) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Candidate& operator[](std::size_t i) const { return direct_ ? direct_[i] : *picked_[i]; }
    const Candidate& front() const { return (*this)[0]; }
    const Candidate& back() const { return (*this)[size_ - 1]; }

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Candidate;
        using difference_type = std::ptrdiff_t;
        using pointer = const Candidate*;
        using reference = const Candidate&;
        iterator() = default;
        iterator(const CandidateList* list, std::size_t i) : list_(list), i_(i) {}
        reference operator*() const { return (*list_)[i_]; }
        pointer operator->() const { return &(*list_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++i_;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

    private:
        const CandidateList* list_ = nullptr;
        std::size_t i_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }

private:
    const Candidate* direct_ = nullptr;
    const Candidate* const* picked_ = nullptr;
    std::size_t size_ = 0;
};

struct FormatKey {
    HeaderClass cls = HeaderClass::dash;
    bool yearFirst = false;
    friend bool operator==(const FormatKey&, const FormatKey&) = default;
};

inline FormatKey formatKey(const Candidate& c) { return {c.cls, c.yearFirst()}; }

// A read position over the scalars of one window.
class HeaderScanner {
public:
    // `reach`, when given, grows to one past the furthest scalar asked about.
    explicit HeaderScanner(std::u32string_view scalars, TimeWordMemo* memo = nullptr, std::size_t* reach = nullptr)
        : s_(scalars), memo_(memo), reach_(reach) {}

    std::size_t pos = 0;

    bool atEnd() const {
        asked(pos);
        return pos >= s_.size();
    }
    char32_t peek(std::size_t ahead = 0) const {
        asked(pos + ahead);
        return pos + ahead < s_.size() ? s_[pos + ahead] : 0;
    }
    bool hasAhead(std::size_t ahead) const {
        asked(pos + ahead);
        return pos + ahead < s_.size();
    }

    void skipFormatCharacters();
    void skipSpaces();
    // Consecutive digits (any script) and their count; fails on no digit or
    // on more than maxDigits digits (the position is restored).
    std::optional<std::pair<std::int64_t, int>> readNumber(int maxDigits);
    bool skipDateSeparator();
    std::optional<std::string> readWord(std::size_t maxLength);
    bool readNumericDate(Header& header);
    bool readHijriDate(Header& header);
    bool readTime(Header& header);
    bool readBodySeparator(bool bracketed, Header& header);

    std::string normalized(std::string_view word);

private:
    void asked(std::size_t i) const {
        if (reach_ && i + 1 > *reach_) *reach_ = i + 1;
    }
    std::u32string_view s_;
    TimeWordMemo* memo_;
    std::size_t* reach_ = nullptr;
};

// `reach`, when given, grows to one past the furthest scalar of the window the
// reading asked about: a longer window that begins with the same scalars up
// to there reads the same.
std::optional<Header> parseHeader(std::u32string_view window, TimeWordMemo* memo = nullptr,
                                  std::size_t* reach = nullptr);
std::optional<Header> parseDateFirstHeader(std::u32string_view window, TimeWordMemo* memo = nullptr,
                                           std::size_t* reach = nullptr);
std::optional<Header> parseTimeFirstHeader(std::u32string_view window, TimeWordMemo* memo = nullptr,
                                           std::size_t* reach = nullptr);
std::optional<Header> parseLooseHeader(std::u32string_view window, std::size_t* reach = nullptr);

// The common header shapes written in ASCII digits ("[31/12/2025, 21:05:09] ",
// "[1/1/19, 9:05:17\u202FPM] ", "31/12/25, 21:05 - "), read straight from the
// bytes of a window: what parseHeader reads from the same window, for a header
// whose hour is at most 23, minute at most 59 and second at most 60, with
// no day-period word or one that a table knows. Any other line (another shape,
// a word no table knows, a time out of bounds) is left to parseHeader.
struct QuickHeader {
    std::int32_t n1 = 0, n2 = 0, n3 = 0;
    std::uint8_t d1 = 0, d3 = 0;
    std::int16_t hour = 0, minute = 0, second = -1;
    AMPM::Kind ampmKind = AMPM::Kind::none;
    std::uint32_t mask = 0;
    HeaderClass cls = HeaderClass::dash;
    std::size_t bodyByte = 0;  // the body's byte offset in the window
};

// The day-period words a quick reading met last, with their readings: a
// chat repeats the same two or three words on every line. One per caller.
// It also keeps the shape of the header read last: the bytes before its hour
// and those from its time's end to its body, with what they settled (a chat
// writes the same date on many headers in a row, and the same day period and
// separator on most): a header whose bytes there are the same is read from
// what they settled, without reading them again.
class QuickWordCache {
public:
    explicit QuickWordCache(TimeWordMemo* memo = nullptr) : memo_(memo) {}

    struct Shape {
        // The bytes from the window's start to the hour's first digit (0: none kept).
        std::array<char, 16> date{};
        std::uint8_t dateLength = 0;
        bool bracketed = false;
        std::uint8_t d1 = 0, d3 = 0;
        std::int32_t n1 = 0, n2 = 0, n3 = 0;
        // The bytes from the time's end to the body (0: none kept) after a
        // header opened with a bracket or not, and the day period and class
        // they settled.
        std::array<char, 32> tail{};
        std::uint8_t tailLength = 0;
        bool tailBracketed = false;
        AMPM::Kind kind = AMPM::Kind::none;
        std::uint32_t mask = 0;
        HeaderClass cls = HeaderClass::dash;
    };
    Shape shape;

    // What lookUpDayPeriod(word, false) answers, without making an AMPM:
    // false when no table knows the word, else its kind (period or none) and
    // its mask.
    bool find(std::string_view word, AMPM::Kind& kind, std::uint32_t& mask) {
        // The word met last first: a chat repeats it line after line.
        const Entry& e = entries_[last_];
        if (e.length == word.size() && e.length != 0 && std::memcmp(e.word.data(), word.data(), word.size()) == 0) {
            kind = e.kind;
            mask = e.mask;
            return e.found;
        }
        return findNew(word, kind, mask);
    }
    // resolveHour(hour, mask).has_value() for an hour of 0 to 23.
    bool resolves(int hour, std::uint32_t mask) {
        if (!haveLast_ || lastMask_ != mask) learnHours(mask);
        return hour >= 0 && hour < 24 && (lastHours_ >> hour & 1u);
    }

private:
    bool findNew(std::string_view word, AMPM::Kind& kind, std::uint32_t& mask);
    void learnHours(std::uint32_t mask);
    std::uint32_t lastMask_ = 0, lastHours_ = 0;
    bool haveLast_ = false;
    struct Entry {
        std::array<char, 24> word{};
        std::uint8_t length = 0;
        bool found = false;
        AMPM::Kind kind = AMPM::Kind::none;
        std::uint32_t mask = 0;
    };
    std::array<Entry, 8> entries_{};
    std::size_t used_ = 0, next_ = 0, last_ = 0;
    TimeWordMemo* memo_;
};

// True with `out` filled when the window (the first bytes of a line, from its
// first character that is not a leading space or mark) holds such a header.
bool readQuickHeader(std::string_view window, QuickWordCache& words, QuickHeader& out);

// The value 0-9 of a digit of any script, or -1.
int digitValue(char32_t c);
// digitValue(c) >= 0, answered without a look-up for the scalars of the
// blocks that hold no digit or only the ones listed here (Latin, Greek,
// Cyrillic, Hebrew, Arabic, punctuation, CJK, kana, Hangul).
bool isDecimalDigit(char32_t c);
// A decimal digit of any script in the first 48 bytes from `from` (not past
// `to`): hasDigitNearStart's answer, quicker on text in the scripts above.
bool digitNearStart(std::string_view bytes, std::size_t from, std::size_t to);
// 'H', 'M', 'R', 'S' or 'T' for an era letter in either case, else 0.
std::uint8_t japaneseEraLetter(char32_t c);

}  // namespace courtleaf::WhatsAppExportParser

namespace courtleaf {

// A day-period word looked up in both tables (the preferred one first):
// `period`, `none` for a neutral word, nothing when neither table knows it.
std::optional<WhatsAppExportParser::AMPM> lookUpDayPeriod(std::string_view word, bool firstTableFirst,
                                                          TimeWordMemo* memo = nullptr);
// The words written between date and time, and the written hour.
WhatsAppExportParser::AMPM resolveMarkerWords(const std::vector<std::string>& words, std::int64_t hour,
                                              TimeWordMemo* memo = nullptr);

}  // namespace courtleaf
