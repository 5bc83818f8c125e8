/*
 * Recognizes the header that opens each message line of a chat export: a date, a time, optional
 * day-period words and the separator before the body, in several scripts, digit systems and
 * orders. The full grammar reads a window of Unicode scalars through HeaderScanner, whose date and
 * time readers put the position back when they fail. parseHeader tries a date-first layout and
 * then a time-first one, and parseLooseHeader collects five or six numbers under fewer rules.
 * readQuickHeader reads bytes instead, takes only ASCII dates, times and words, and returns false
 * on anything else. It keeps the date prefix and the tail of the last header it read in the
 * cache's shape, so a run of alike headers skips that work.
 */
#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"

#include <algorithm>
#include <cstring>

#include "platform/TextUnicode.h"

namespace courtleaf::WhatsAppExportParser {

namespace {

// Besides the ASCII dash, dot and slash, hyphen variants, full-width dot and slash, and the year
// and month signs count as separators. So "2025年12月31日" reads as 2025, 12 and 31, and isDaySign
// takes the final 日.
bool isDateSeparator(char32_t c) {
    switch (c) {
        case '-': case '.': case '/': case 0x2010: case 0x2011: case 0xFF0E: case 0xFF0F: case U'年': case U'月':
        case U'년': case U'월':
            return true;
        default:
            return false;
    }
}

bool isTimeSeparator(char32_t c) { return c == '.' || c == ':' || c == 0xFF1A; }

// A day sign may follow the last date number; readNumericDate consumes at most one.
bool isDaySign(char32_t c) { return c == '.' || c == 0x3002 || c == U'日' || c == 0xFF0E || c == U'일'; }

// Used only by parseLooseHeader, which skips any of these scalars between numbers and words.
bool isLooseSeparator(char32_t c) {
    static const std::u32string_view set = U"/.-:,()،，：年月日時分년월일";
    return set.find(c) != std::u32string_view::npos;
}

bool isDigit(char32_t c) { return digitValue(c) >= 0; }

// Gives the scalars a header word may hold. Dots make "a.m." one word; the listed quote,
// apostrophe, joiner and mark scalars also belong to a word.
bool wordScalar(char32_t c) {
    using namespace platform::text;
    if (c == '.' || c == 0xFF0E) return true;
    switch (c) {
        case 0x0022: case 0x05F4: case 0x070F: case 0x0970: case 0x0F0B: case 0x0F0C: case 0x200C: case 0x200D:
        case 0x2019:
            return true;
        default:
            break;
    }
    // In ASCII only letters belong, so digits, spaces and punctuation always end a word.
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return isAlphabetic(c) || isOtherLetter(c) || isNonspacingMark(c) || isSpacingMark(c);
}

std::string joinedWords(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

}  // namespace

int digitValue(char32_t c) { return platform::text::decimalDigitValue(c); }

// Answers ASCII and two-byte scalars without the table: below U+0800 only U+0660–0669, U+06F0–06F9
// and U+07C0–07C9 are digits. U+2000–206F, U+3000–9FFF and U+AC00–D7AF are treated as digit-free.
// digitNearStart and QuickReader skip bytes on the strength of these same ranges.
bool isDecimalDigit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    if (c < 0x800) return (c >= 0x660 && c <= 0x669) || (c >= 0x6F0 && c <= 0x6F9) || (c >= 0x7C0 && c <= 0x7C9);
    if ((c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF)) return false;
    return digitValue(c) >= 0;
}

// Looks for a digit of any script in at most 48 bytes from `from`, never past `to`. For example,
// from 10 and to 200 examines bytes 10 to 57, and from 10 and to 30 only bytes 10 to 29.
bool digitNearStart(std::string_view bytes, std::size_t from, std::size_t to) {
    to = std::min(to, bytes.size());
    const std::size_t end = std::min(to, from + 48);
    // Decoding is done on the bytes cut at `to`, so a sequence cut by `to` reads as it would at a
    // line's end rather than past it.
    const std::string_view line = bytes.substr(0, to);
    for (std::size_t i = from; i < end;) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            if (b >= '0' && b <= '9') return true;
            ++i;
            continue;
        }
        // Whole two-byte characters below U+0660 or of U+0700 to U+07BF, and
        // whole three-byte ones of U+3000 to U+9FFF, hold no digit (see
        // isDecimalDigit): passed over without decoding.
        const auto* u = reinterpret_cast<const std::uint8_t*>(bytes.data());
        // Leads C2–DE cover U+0080–U+07BF. D9 and DB, covering U+0640–067F and U+06C0–06FF, hold
        // digit ranges and are decoded instead. DF is outside the range because of U+07C0–07C9.
        // Leads E3–E9 cover U+3000–U+9FFF.
        if (b >= 0xC2 && b <= 0xDE && b != 0xD9 && b != 0xDB && i + 1 < to && (u[i + 1] & 0xC0) == 0x80) {
            i += 2;
            continue;
        }
        if (b >= 0xE3 && b <= 0xE9 && i + 2 < to && (u[i + 1] & 0xC0) == 0x80 && (u[i + 2] & 0xC0) == 0x80) {
            i += 3;
            continue;
        }
        // scalarAt moves i past the scalar it decodes, which keeps this loop advancing.
        if (isDecimalDigit(platform::text::scalarAt(line, i))) return true;
    }
    return false;
}

// Folds either case to the capital letter; 0 means no era letter and reads as false in
// readNumericDate.
std::uint8_t japaneseEraLetter(char32_t c) {
    switch (c) {
        case 'H': case 'h': return 'H';
        case 'M': case 'm': return 'M';
        case 'R': case 'r': return 'R';
        case 'S': case 's': return 'S';
        case 'T': case 't': return 'T';
        default: return 0;
    }
}

std::string HeaderScanner::normalized(std::string_view word) {
    return memo_ ? memo_->normalized(word) : normalizedTimeWord(word);
}

void HeaderScanner::skipFormatCharacters() {
    while (!atEnd() && isFormatCharacter(s_[pos])) ++pos;
}

void HeaderScanner::skipSpaces() {
    while (!atEnd() && (isSpaceLike(s_[pos]) || isFormatCharacter(s_[pos]))) ++pos;
}

// Reads digits of any script and returns the value with the digit count, so "05" gives 5 with two
// digits. A run longer than maxDigits fails as a whole and restores pos: readNumber(4) on "20251"
// reads nothing.
std::optional<std::pair<std::int64_t, int>> HeaderScanner::readNumber(int maxDigits) {
    const std::size_t start = pos;
    std::int64_t value = 0;
    int count = 0;
    while (!atEnd()) {
        const int d = digitValue(s_[pos]);
        if (d < 0) break;
        // The check comes before adding, so a digit beyond the limit is found even when the limit
        // is already reached.
        if (count == maxDigits) {
            pos = start;
            return std::nullopt;
        }
        value = value * 10 + d;
        ++count;
        ++pos;
    }
    if (count == 0) return std::nullopt;
    return std::make_pair(value, count);
}

// Format characters may stand before the separator and spaces after it. On failure the format
// characters stay consumed; callers restore the position themselves.
bool HeaderScanner::skipDateSeparator() {
    skipFormatCharacters();
    if (atEnd() || !isDateSeparator(s_[pos])) return false;
    ++pos;
    skipSpaces();
    return true;
}

// Stops at any digit. A hyphen joins the word only when a letter follows it, so "-" before a space
// ends the word. A word longer than maxLength scalars fails whole, with pos restored.
std::optional<std::string> HeaderScanner::readWord(std::size_t maxLength) {
    const std::size_t start = pos;
    std::size_t length = 0;
    while (!atEnd()) {
        const char32_t c = s_[pos];
        if (isDigit(c)) break;
        bool belongs = wordScalar(c);
        if (!belongs && c == '-' && hasAhead(1) && platform::text::isAlphabetic(s_[pos + 1])) belongs = true;
        if (!belongs) break;
        if (++length > maxLength) {
            pos = start;
            return std::nullopt;
        }
        ++pos;
    }
    if (length == 0) return std::nullopt;
    return platform::text::fromScalars(s_.substr(start, pos - start));
}

// The three numbers are stored in reading order; which one is the day, month or year is not
// settled here. Every failure restores the start.
bool HeaderScanner::readNumericDate(Header& h) {
    const std::size_t start = pos;
    const auto fail = [&] {
        pos = start;
        return false;
    };
    const auto first = readNumber(4);
    if (!first) return fail();
    if (!skipDateSeparator()) return fail();
    const auto second = readNumber(4);
    // The middle number may have at most two digits.
    if (!second || second->second > 2) return fail();
    const std::size_t afterMonth = pos;
    if (!skipDateSeparator()) {
        // "31/12 2025": spaces or format characters, then exactly four digits.
        skipSpaces();
        // "31/12 2025": at least one space or format character is needed, and exactly four digits
        // must follow. Digits are counted up to five, so "31/12 20251" fails rather than taking
        // part of the run.
        bool ok = pos > afterMonth;
        if (ok) {
            int digits = 0;
            while (digits < 5 && hasAhead(static_cast<std::size_t>(digits)) && isDigit(peek(digits))) ++digits;
            ok = digits == 4;
        }
        if (!ok) return fail();
    }
    std::uint8_t era = 0;
    // An era letter counts only when a digit follows it directly; the letter itself is consumed.
    if (!atEnd() && japaneseEraLetter(s_[pos]) && hasAhead(1) && isDigit(s_[pos + 1])) {
        era = japaneseEraLetter(s_[pos]);
        ++pos;
    }
    const auto third = readNumber(4);
    if (!third) return fail();
    // The rules by digit count are as follows. With an era, both outer numbers have at most two
    // digits. Otherwise a first number of one or two digits needs a last of four or two, or of one
    // when the first has two: "12/31/2025" and "31.12.25" pass, "1/2/3" fails. A longer first
    // number must have four digits before a last of at most two: "2025-12-31" passes, "123/4/5"
    // fails.
    const int d1 = first->second, d3 = third->second;
    if (era) {
        if (d3 > 2 || d1 > 2) return fail();
    } else if (d1 <= 2) {
        if (!(d3 == 4 || d3 == 2 || (d3 == 1 && d1 == 2))) return fail();
    } else {
        if (d1 != 4 || d3 > 2) return fail();
    }
    if (!atEnd() && isDaySign(s_[pos])) ++pos;
    h.n1 = first->first, h.d1 = d1;
    h.n2 = second->first;
    h.n3 = third->first, h.d3 = d3;
    h.era = era;
    h.namedMonth = false;
    return true;
}

// A day of 1 to 30, a month name and a four-digit year, with the month's number from
// hijriMonthNumbers.
bool HeaderScanner::readHijriDate(Header& h) {
    const std::size_t start = pos;
    const auto fail = [&] {
        pos = start;
        return false;
    };
    const auto day = readNumber(2);
    if (!day || day->first < 1 || day->first > 30) return fail();
    skipSpaces();
    std::string joined;
    int month = 0;
    // A month name may span up to three words. After each word the words read so far are joined
    // without spaces and looked up, and the first match ends the loop.
    for (int i = 0; i < 3 && month == 0; ++i) {
        if (i > 0) skipSpaces();
        const auto word = readWord(12);
        if (!word) return fail();
        joined += *word;
        const auto& table = hijriMonthNumbers();
        const auto it = table.find(normalized(joined));
        if (it != table.end()) month = it->second;
    }
    if (month == 0) return fail();
    // Spaces, format characters, commas and the Arabic comma may stand between the month and the
    // year.
    while (!atEnd() && (isSpaceLike(s_[pos]) || isFormatCharacter(s_[pos]) || s_[pos] == ',' || s_[pos] == 0x060C))
        ++pos;
    const auto year = readNumber(4);
    if (!year || year->second != 4) return fail();
    h.n1 = day->first, h.d1 = day->second;
    h.n2 = month;
    h.n3 = year->first, h.d3 = 4;
    h.namedMonth = true;
    return true;
}

// Reads an hour of one or two digits and a minute of exactly two. Seconds are set only when a
// separator and exactly two digits follow; otherwise second is -1.
bool HeaderScanner::readTime(Header& h) {
    const std::size_t start = pos;
    const auto fail = [&] {
        pos = start;
        return false;
    };
    const auto hour = readNumber(2);
    if (!hour) return fail();
    if (!atEnd() && isTimeSeparator(s_[pos])) {
        ++pos;
    } else {
        skipSpaces();
        if (atEnd() || (s_[pos] != 'h' && s_[pos] != 'H')) return fail();
        ++pos;
        skipSpaces();
        if (atEnd() || !isDigit(s_[pos])) return fail();
    }
    const auto minute = readNumber(2);
    if (!minute || minute->second != 2) return fail();
    h.hour = hour->first;
    h.minute = minute->first;
    h.second = -1;
    const std::size_t afterMinute = pos;
    // A failed seconds reading rewinds to just after the minute, so "10:30:5" yields 10:30 with
    // ":5" left in place.
    if (!atEnd() && isTimeSeparator(s_[pos])) {
        ++pos;
        const auto second = readNumber(2);
        if (second && second->second == 2) {
            h.second = second->first;
            return true;
        }
    }
    pos = afterMinute;
    return true;
}

// Takes the mark that ends the header and the spaces after it. bodyScalars becomes the body's
// scalar index in the window.
bool HeaderScanner::readBodySeparator(bool bracketed, Header& h) {
    skipSpaces();
    if (atEnd()) return false;
    const char32_t c = s_[pos];
    if (bracketed) {
        if (c != ']') return false;
        h.cls = HeaderClass::bracket;
        ++pos;
    } else {
        if (c == '-' || c == 0x2012 || c == 0x2013 || c == 0x2014) h.cls = HeaderClass::dash;
        else if (c == ',' || c == 0xFF0C) h.cls = HeaderClass::comma;
        else if (c == ':') h.cls = HeaderClass::colon;
        else return false;
        // An unbracketed dash, comma or colon counts only when a space-like scalar follows it, so
        // "12:30:45" never ends at its colon.
        if (!hasAhead(1) || !isSpaceLike(s_[pos + 1])) return false;
        ++pos;
    }
    skipSpaces();
    h.bodyScalars = static_cast<std::int64_t>(pos);
    return true;
}

// Reads an optional bracket and era word, a numeric or named-month date, up to four words before
// the time, the time, up to three words after it and the body separator. Day-period words found
// before the time take precedence over those after it.
std::optional<Header> parseDateFirstHeader(std::u32string_view window, TimeWordMemo* memo, std::size_t* reach) {
    HeaderScanner sc(window, memo, reach);
    Header h;
    sc.skipFormatCharacters();
    bool bracketed = false;
    if (sc.peek() == '[' && !sc.atEnd()) {
        bracketed = true;
        ++sc.pos;
        sc.skipSpaces();
    }
    if (sc.atEnd()) return std::nullopt;
    // Only an era word from eraWords may stand before a date that does not begin with a digit.
    if (!isDigit(sc.peek())) {
        const auto word = sc.readWord(12);
        if (!word || !eraWords().count(sc.normalized(*word))) return std::nullopt;
        sc.skipSpaces();
    }
    if (!sc.readNumericDate(h) && !sc.readHijriDate(h)) return std::nullopt;

    std::vector<std::string> words;
    while (true) {
        sc.skipSpaces();
        if (sc.atEnd()) return std::nullopt;
        const char32_t c = sc.peek();
        if (isDigit(c)) break;
        // Commas and an opening parenthesis are passed over; a parenthesis closing right after the
        // time is taken at its end.
        if (c == ',' || c == '(' || c == 0xFF0C || c == 0x060C) {
            ++sc.pos;
            continue;
        }
        // A spaced dash is allowed only before any word, and the time's digits must follow it
        // directly: "1/2/25 - 10:30".
        if (c == '-' && sc.hasAhead(1) && isSpaceLike(sc.peek(1))) {
            if (!words.empty()) return std::nullopt;
            ++sc.pos;
            sc.skipSpaces();
            if (sc.atEnd() || !isDigit(sc.peek())) return std::nullopt;
            continue;
        }
        const auto word = sc.readWord(24);
        if (!word) return std::nullopt;
        words.push_back(*word);
        // Words here are collected as possible day-period words; a fifth one fails the header.
        if (words.size() > 4) return std::nullopt;
    }
    if (!sc.readTime(h)) return std::nullopt;
    if (sc.peek() == ')' && !sc.atEnd()) ++sc.pos;
    const std::size_t afterTime = sc.pos;
    // The words before the time are resolved against the hour and kept, joined with spaces, as the
    // marker text.
    h.ampm = resolveMarkerWords(words, h.hour, memo);
    h.markerWord = joinedWords(words, " ");

    // Up to three words after the time, joined without spaces.
    sc.skipSpaces();
    std::string trailing;
    int trailingCount = 0;
    while (trailingCount < 3) {
        if (trailingCount > 0) {
            const std::size_t before = sc.pos;
            sc.skipSpaces();
            if (sc.pos == before || sc.atEnd()) {
                sc.pos = before;
                break;
            }
            const char32_t next = sc.peek();
            // The trailing words end at spaceless text or at a mark that can close the header, so
            // the separator stays for readBodySeparator.
            if (next == ',' || next == '-' || next == ']' || next == 0x2013 || next == 0x2014) {
                sc.pos = before;
                break;
            }
        }
        const auto word = sc.readWord(24);
        if (!word) break;
        trailing += *word;
        ++trailingCount;
    }
    if (trailingCount > 0) {
        // The second table is searched first for words after the time.
        const auto found = lookUpDayPeriod(trailing, false, memo);
        // A day period after the time replaces the one before only when no day period was found
        // before the time.
        if (found && found->kind == AMPM::Kind::period) {
            if (h.ampm.kind != AMPM::Kind::period) {
                h.ampm = *found;
                h.markerWord = trailing;
            }
        } else if (!found) {
            // The scalar after the words and the spaces that follow them.
            const std::size_t afterWords = sc.pos;
            sc.skipSpaces();
            const bool ended = sc.atEnd();
            const char32_t next = sc.peek();
            sc.pos = afterWords;
            const bool endsHeader = next == 0x2013 || next == 0x2014 || next == ',' || next == '-';
            // Unknown words in an unbracketed header that are followed by more text, not by a dash
            // or comma, are not part of the header. The reading goes back to just after the time,
            // so the separator check that follows starts at those words.
            if (!bracketed && !ended && !endsHeader) {
                sc.pos = afterTime;
            } else if (h.ampm.kind != AMPM::Kind::period) {
                // Otherwise the unknown words are kept as the marker, unless a day period was
                // already found before the time.
                h.ampm = AMPM::unknown(trailing);
            }
        }
    }
    if (!sc.readBodySeparator(bracketed, h)) return std::nullopt;
    return h;
}

// The time-first layout. It reads up to about 40 scalars of day-period words before the time, the
// time, one optional day-period word, separators, a numeric date and the body separator.
// Named-month dates are not read here.
std::optional<Header> parseTimeFirstHeader(std::u32string_view window, TimeWordMemo* memo, std::size_t* reach) {
    HeaderScanner sc(window, memo, reach);
    Header h;
    sc.skipFormatCharacters();
    bool bracketed = false;
    if (sc.peek() == '[' && !sc.atEnd()) {
        bracketed = true;
        ++sc.pos;
        sc.skipSpaces();
    }
    std::string before;
    std::size_t beforeLength = 0;
    // The length check runs before each word, so the last word may carry the total a little past
    // 39.
    while (!sc.atEnd() && !isDigit(sc.peek()) && beforeLength <= 39) {
        const std::size_t start = sc.pos;
        const auto word = sc.readWord(24);
        if (!word) return std::nullopt;
        beforeLength += sc.pos - start;
        before += *word;
        sc.skipSpaces();
    }
    if (!before.empty()) {
        // Words before the time must be a known day-period word, looked up in the first table
        // first; anything else rejects the header.
        const auto found = lookUpDayPeriod(before, true, memo);
        if (!found) return std::nullopt;
        h.ampm = *found;
        h.markerWord = before;
    }
    if (!sc.readTime(h)) return std::nullopt;
    sc.skipSpaces();
    {
        const std::size_t start = sc.pos;
        if (const auto word = sc.readWord(24)) {
            // A day-period word after the time replaces one before it; any other word is unread
            // again.
            if (const auto found = lookUpDayPeriod(*word, false, memo)) {
                h.ampm = *found;
                h.markerWord = *word;
            } else {
                sc.pos = start;
            }
        }
    }
    const std::size_t beforeSeparators = sc.pos;
    while (!sc.atEnd()) {
        const char32_t c = sc.peek();
        if (isSpaceLike(c) || isFormatCharacter(c) || c == ',' || c == 0xFF0C || c == 0x060C) ++sc.pos;
        else break;
    }
    // At least one space, format character or comma must separate the time from the date.
    if (sc.pos == beforeSeparators) return std::nullopt;
    if (!sc.readNumericDate(h)) return std::nullopt;
    if (!sc.readBodySeparator(bracketed, h)) return std::nullopt;
    return h;
}

// Tries the date-first layout, then the time-first one. A day period that resolveHour does not
// accept for the hour rejects the header when the hour is 13 or more; otherwise the period is
// demoted to an unknown marker with the same text.
std::optional<Header> parseHeader(std::u32string_view window, TimeWordMemo* memo, std::size_t* reach) {
    auto h = parseDateFirstHeader(window, memo, reach);
    if (!h) h = parseTimeFirstHeader(window, memo, reach);
    if (!h) return std::nullopt;
    if (h->ampm.kind == AMPM::Kind::period && !resolveHour(h->hour, h->ampm.mask)) {
        if (h->hour >= 13) return std::nullopt;
        h->ampm = AMPM::unknown(h->markerWord);
    }
    return h;
}

// A looser reading with no word memo: five or six numbers of up to four digits each, taken as
// three date numbers, hour, minute and optional second. Any words among them become an unknown
// marker.
std::optional<Header> parseLooseHeader(std::u32string_view window, std::size_t* reach) {
    HeaderScanner sc(window, nullptr, reach);
    Header h;
    sc.skipFormatCharacters();
    bool bracketed = false;
    if (sc.peek() == '[' && !sc.atEnd()) {
        bracketed = true;
        ++sc.pos;
    }
    sc.skipSpaces();
    if (sc.atEnd() || !isDigit(sc.peek())) return std::nullopt;
    std::vector<std::pair<std::int64_t, int>> numbers;
    std::vector<std::string> words;
    bool ended = false;
    // The numbers must be found within the first 90 scalars. Reaching that limit without an end
    // mark still yields a header, classed as dash.
    while (sc.pos < 90) {
        sc.skipSpaces();
        if (sc.atEnd()) return std::nullopt;
        const char32_t c = sc.peek();
        if (isDigit(c)) {
            // A digit run longer than four digits fails the whole header.
            const auto n = sc.readNumber(4);
            if (!n) return std::nullopt;
            numbers.push_back(*n);
            if (numbers.size() > 6) return std::nullopt;
            continue;
        }
        // The end checks come before the separator skip. So a dash or colon with a space after it
        // ends the header only after five numbers. "2025-01-02 10:30:45 - body" reads 2025, 1, 2,
        // 10, 30 and 45: the colon before 45 has no space after it and is skipped, and the spaced
        // dash then ends the header.
        if (numbers.size() >= 5) {
            if (bracketed && c == ']') {
                h.cls = HeaderClass::bracket;
                ++sc.pos;
                ended = true;
                break;
            }
            if (!bracketed && sc.hasAhead(1) && isSpaceLike(sc.peek(1))) {
                if (c == '-' || c == 0x2013 || c == 0x2014) {
                    h.cls = HeaderClass::dash;
                    ++sc.pos;
                    ended = true;
                    break;
                }
                if (c == ':') {
                    h.cls = HeaderClass::colon;
                    ++sc.pos;
                    ended = true;
                    break;
                }
            }
        }
        if (isLooseSeparator(c)) {
            ++sc.pos;
            continue;
        }
        const auto word = sc.readWord(24);
        if (!word) return std::nullopt;
        words.push_back(*word);
        if (words.size() > 6) return std::nullopt;
    }
    // Only the hour, minute and the middle number's width are checked; the date values are left to
    // later stages.
    if (numbers.size() < 5 || numbers.size() > 6) return std::nullopt;
    if (numbers[3].first > 23 || numbers[4].first > 59 || numbers[1].second > 2 || numbers[0].second > 4)
        return std::nullopt;
    if (!ended) h.cls = HeaderClass::dash;
    sc.skipSpaces();
    h.bodyScalars = static_cast<std::int64_t>(sc.pos);
    h.n1 = numbers[0].first, h.d1 = numbers[0].second;
    h.n2 = numbers[1].first;
    h.n3 = numbers[2].first, h.d3 = numbers[2].second;
    h.hour = numbers[3].first;
    h.minute = numbers[4].first;
    h.second = numbers.size() == 6 ? numbers[5].first : -1;
    h.ampm = words.empty() ? AMPM::none() : AMPM::unknown(joinedWords(words, " "));
    return h;
}

// Returns whether the word is a known day-period word, with its kind and mask. Only words of at
// most 24 bytes are cached; longer ones are looked up each time. A hit or a new entry becomes
// last_.
bool QuickWordCache::findNew(std::string_view word, AMPM::Kind& kind, std::uint32_t& mask) {
    if (word.size() > 24) {
        const std::optional<AMPM> found = lookUpDayPeriod(word, false, memo_);
        kind = found ? found->kind : AMPM::Kind::none;
        mask = found ? found->mask : 0;
        return found.has_value();
    }
    for (std::size_t k = 0; k < used_; ++k) {
        const Entry& e = entries_[k];
        if (e.length == word.size() && std::equal(word.begin(), word.end(), e.word.begin())) {
            last_ = k;
            kind = e.kind;
            mask = e.mask;
            return e.found;
        }
    }
    const std::optional<AMPM> found = lookUpDayPeriod(word, false, memo_);
    // Free slots are filled first; once full, entries are overwritten in turn through next_ modulo
    // the table's size.
    const std::size_t k = used_ < entries_.size() ? used_++ : next_++ % entries_.size();
    Entry& e = entries_[k];
    std::memcpy(e.word.data(), word.data(), word.size());
    e.length = static_cast<std::uint8_t>(word.size());
    e.found = found.has_value();
    e.kind = found ? found->kind : AMPM::Kind::none;
    e.mask = found ? found->mask : 0;
    last_ = k;
    kind = e.kind;
    mask = e.mask;
    return e.found;
}

// Sets bit h of lastHours_ for each hour 0–23 that resolveHour accepts under the mask, and
// remembers that mask.
void QuickWordCache::learnHours(std::uint32_t mask) {
    lastHours_ = 0;
    for (int h = 0; h < 24; ++h)
        if (resolveHour(h, mask)) lastHours_ |= 1u << h;
    lastMask_ = mask;
    haveLast_ = true;
}

namespace {

bool isASCIIDigit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool isASCIILetter(std::uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// The reading position of a quick header reading: bytes of the window, with
// the scalar at a position decoded only where a byte of 0x80 or more stands.
struct QuickReader {
    std::string_view w;
    std::size_t i = 0;

    bool more() const { return i < w.size(); }
    std::uint8_t byte() const { return static_cast<std::uint8_t>(w[i]); }
    // The scalar at i and its end (a sequence cut by the window's end reads
    // as U+FFFD, as the grammar's decoding of the window has it).
    [[gnu::always_inline]] char32_t scalar(std::size_t& after) const {
        // Two- and three-byte sequences read here; anything else as scalarAt reads it.
        const auto* u = reinterpret_cast<const std::uint8_t*>(w.data());
        const std::uint8_t lead = u[i];
        const std::size_t left = w.size() - i;
        const auto cont = [](std::uint8_t x) { return (x & 0xC0) == 0x80; };
        // Decodes well-formed two-byte sequences with leads C2–DF and three-byte ones with leads
        // E1–EF other than ED directly. E0 and ED leads, whose second bytes have narrower valid
        // ranges, and longer or broken sequences go to scalarAt.
        if (lead >= 0xC2 && lead <= 0xDF && left >= 2 && cont(u[i + 1])) {
            after = i + 2;
            return static_cast<char32_t>(lead & 0x1F) << 6 | (u[i + 1] & 0x3F);
        }
        if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && left >= 3 && cont(u[i + 1]) && cont(u[i + 2])) {
            after = i + 3;
            return static_cast<char32_t>(lead & 0x0F) << 12 | static_cast<char32_t>(u[i + 1] & 0x3F) << 6 |
                   (u[i + 2] & 0x3F);
        }
        // scalarAt takes the start in after and moves it to the end of the scalar.
        after = i;
        return platform::text::scalarAt(w, after);
    }
    // A run of ASCII digits: its value and length (0 when none).
    [[gnu::always_inline]] int digits(std::int32_t& value) {
        // At most eight digits are read, so the value fits in 32 bits. A longer run leaves a digit
        // next, which the callers' digit-count checks then reject.
        int n = 0;
        value = 0;
        while (more() && isASCIIDigit(byte()) && n < 8) {
            value = value * 10 + (byte() - '0');
            ++i, ++n;
        }
        return n;
    }
    // Nothing at i that continues a number: the end of the window or a
    // scalar that is no digit of any script.
    [[gnu::always_inline]] bool noDigitHere() const {
        // Digits of any script count, so "10:3０" cannot pass as a two-digit minute followed by
        // text.
        if (!more()) return true;
        if (byte() < 0x80) return !isASCIIDigit(byte());
        // U+2000 to U+203F (or a broken sequence after E2 80, U+FFFD).
        if (byte() == 0xE2 && w.size() - i >= 2 && static_cast<std::uint8_t>(w[i + 1]) == 0x80) return true;
        std::size_t after;
        const char32_t c = scalar(after);
        // General punctuation (U+2000 to U+206F) holds no digit.
        if (c >= 0x2000 && c <= 0x206F) return true;
        return isSpaceLike(c) || isFormatCharacter(c) || !isDecimalDigit(c);
    }
    // Passes over spaces and format characters, as the grammar's skipSpaces.
    [[gnu::always_inline]] void skipSpaces() {
        // ASCII spaces here are only space and tab; any other ASCII byte ends the run.
        while (more()) {
            if (byte() < 0x80) {
                if (byte() != ' ' && byte() != '\t') return;
                ++i;
                continue;
            }
            // Every space and mark beyond ASCII starts with one of these
            // bytes (U+00A0, U+061C, U+2000-U+2FFF, U+3000, U+FEFF); anything
            // else, a broken sequence too (U+FFFD), ends them.
            const std::uint8_t lead = byte();
            if (lead != 0xE2 && lead != 0xC2 && lead != 0xD8 && lead != 0xE3 && lead != 0xEF) return;
            // The narrow no-break space and the direction marks of most
            // headers first, then every space and mark.
            if (lead == 0xE2 && w.size() - i >= 3 && static_cast<std::uint8_t>(w[i + 1]) == 0x80) {
                const auto last = static_cast<std::uint8_t>(w[i + 2]);
                if (last == 0xAF || last == 0x8E || last == 0x8F) {
                    i += 3;
                    continue;
                }
            }
            std::size_t after;
            // Other sequences with these leads are decoded and kept only when they are space-like
            // or format characters.
            const char32_t c = scalar(after);
            if (!isSpaceLike(c) && !isFormatCharacter(c)) return;
            i = after;
        }
    }
};

// n bytes (at most 32) alike: eight at a time, the last eight overlapping.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, std::size_t n) {
    // Both pointers must have n readable bytes. For n = 13, bytes 0–7 and then 5–12 are compared;
    // for n = 8 one load covers all bytes.
    const auto load8 = [](const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    if (n >= 8) {
        for (std::size_t k = 0; k + 8 < n; k += 8)
            if (load8(a + k) != load8(b + k)) return false;
        return load8(a + n - 8) == load8(b + n - 8);
    }
    // From four to seven bytes, two four-byte loads that may overlap cover all n bytes.
    if (n >= 4) {
        std::uint32_t x, y, z, w;
        std::memcpy(&x, a, 4), std::memcpy(&y, b, 4);
        std::memcpy(&z, a + n - 4, 4), std::memcpy(&w, b + n - 4, 4);
        return x == y && z == w;
    }
    for (std::size_t k = 0; k < n; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

bool readQuickTail(QuickReader& r, std::string_view window, bool bracketed, std::int32_t hour, QuickWordCache& words,
                   QuickHeader& out);

}  // namespace

// Reads a header in ASCII form only: a date of /, . or - separated digits, an hour and minute,
// optional seconds, optional ASCII day-period words, and a ']' or spaced-dash separator. The
// body's byte offset goes to bodyByte. Any other form returns false, and out may then be partly
// written.
bool readQuickHeader(std::string_view window, QuickWordCache& words, QuickHeader& out) {
    QuickReader r{window};
    if (!r.more()) return false;
    QuickWordCache::Shape& shape = words.shape;
    bool bracketed;
    std::int32_t n1, n2, n3;
    int d1, d3;
    // The date part reads only the bytes before the hour and the hour's
    // first digit: the same bytes as the header before, the same reading.
    if (shape.dateLength != 0 && window.size() > shape.dateLength &&
        isASCIIDigit(static_cast<std::uint8_t>(window[shape.dateLength])) &&
        sameBytes(window.data(), shape.date.data(), shape.dateLength)) {
        // The byte after the cached prefix must be a digit, because the first reading stopped only
        // at the hour's first digit. With the same bytes and that digit, every number and flag
        // would be read the same.
        bracketed = shape.bracketed;
        n1 = shape.n1, n2 = shape.n2, n3 = shape.n3;
        d1 = shape.d1, d3 = shape.d3;
        r.i = shape.dateLength;
    } else {
        bracketed = r.byte() == '[';
        if (bracketed) ++r.i;
        // Day, month and year (in some order) in ASCII digits, each followed by
        // a date separator or, for the last one, by an ASCII character.
        d1 = r.digits(n1);
        // The first number has one to four digits, the middle one or two, the last one to four.
        // Each number but the last must be followed by one of /, . or -.
        if (d1 == 0 || d1 > 4 || !r.more()) return false;
        if (r.byte() != '/' && r.byte() != '.' && r.byte() != '-') return false;
        ++r.i;
        const int d2 = r.digits(n2);
        if (d2 == 0 || d2 > 2 || !r.more()) return false;
        if (r.byte() != '/' && r.byte() != '.' && r.byte() != '-') return false;
        ++r.i;
        d3 = r.digits(n3);
        // The last date number must be followed by an ASCII byte; a non-ASCII byte there fails
        // this reading.
        if (d3 == 0 || d3 > 4 || !r.more() || r.byte() >= 0x80) return false;
        // These are the digit-count rules of readNumericDate without an era: "1/2/2025" passes,
        // "1/2/3" fails.
        if (d1 <= 2) {
            if (!(d3 == 4 || d3 == 2 || (d3 == 1 && d1 == 2))) return false;
        } else if (d1 != 4 || d3 > 2) {
            return false;
        }
        if (r.byte() == '.') ++r.i;  // a day sign
        // Commas and spaces up to the time.
        while (true) {
            if (!r.more()) return false;
            const std::uint8_t c = r.byte();
            if (isASCIIDigit(c)) break;
            if (c != ',' && c != ' ' && c != '\t') return false;
            ++r.i;
        }
        // The prefix is kept only when it fits the shape's buffer; otherwise the date cache stays
        // empty.
        shape.dateLength = 0;
        if (r.i <= shape.date.size()) {
            std::memcpy(shape.date.data(), window.data(), r.i);
            shape.dateLength = static_cast<std::uint8_t>(r.i);
            shape.bracketed = bracketed;
            shape.n1 = n1, shape.n2 = n2, shape.n3 = n3;
            shape.d1 = static_cast<std::uint8_t>(d1), shape.d3 = static_cast<std::uint8_t>(d3);
        }
    }
    std::int32_t hour, minute, second = -1;
    const int hourDigits = r.digits(hour);
    // A third hour digit, or a separator other than ':' or '.', fails the header.
    if (hourDigits > 2 || !r.more() || (r.byte() != ':' && r.byte() != '.')) return false;
    ++r.i;
    if (r.digits(minute) != 2 || !r.noDigitHere() || !r.more()) return false;
    if (r.byte() == ':' || r.byte() == '.') {
        ++r.i;
        if (r.digits(second) != 2 || !r.noDigitHere() || !r.more()) return false;
    } else if (r.byte() >= 0x80) {
        std::size_t after;
        if (r.scalar(after) == 0xFF1A) return false;  // a full-width colon: seconds may follow
    }
    // A ')' after the time fails this reading, since the full grammar takes it as part of the
    // header.
    if (r.byte() == ')') return false;
    // From here to the body the reading asks only about these bytes, the
    // hour and whether the header opened with a bracket: all three as in the
    // header before, the same reading.
    const std::size_t tailStart = r.i;
    const bool sameTail = shape.tailLength != 0 && shape.tailBracketed == bracketed &&
                          window.size() - r.i >= shape.tailLength &&
                          sameBytes(window.data() + r.i, shape.tail.data(), shape.tailLength);
    if (sameTail) {
        // A cached tail is reused only for an hour its day period accepts. The same bytes after a
        // different hour may not resolve.
        if (shape.kind == AMPM::Kind::period && (hour > 23 || !words.resolves(hour, shape.mask))) return false;
        out.ampmKind = shape.kind;
        out.mask = shape.mask;
        out.cls = shape.cls;
        r.i += shape.tailLength;
    } else if (!readQuickTail(r, window, bracketed, hour, words, out)) {
        return false;
    }
    // The spaces and marks before the body (those the bytes above held were passed already).
    r.skipSpaces();
    if (!r.more()) return false;
    // Seconds of 60 pass; a missing second is -1 and passes too.
    if (hour > 23 || minute > 59 || second > 60) return false;
    // The tail is cached only after the header has passed every check, and it includes the spaces
    // before the body.
    if (!sameTail) {
        // Kept for the next header (the same bytes read the same way).
        shape.tailLength = 0;
        if (r.i - tailStart <= shape.tail.size()) {
            std::memcpy(shape.tail.data(), window.data() + tailStart, r.i - tailStart);
            shape.tailLength = static_cast<std::uint8_t>(r.i - tailStart);
            shape.kind = out.ampmKind;
            shape.mask = out.mask;
            shape.cls = out.cls;
            shape.tailBracketed = bracketed;
        }
    }
    out.n1 = n1, out.n2 = n2, out.n3 = n3;
    out.d1 = static_cast<std::uint8_t>(d1), out.d3 = static_cast<std::uint8_t>(d3);
    out.hour = static_cast<std::int16_t>(hour);
    out.minute = static_cast<std::int16_t>(minute);
    out.second = static_cast<std::int16_t>(second);
    // This is a byte offset into the window, unlike the grammar's bodyScalars, which counts
    // scalars.
    out.bodyByte = r.i;
    return true;
}

namespace {

// After a quick reading's time: up to three day-period words in ASCII
// letters, the separator before the body, up to the body's spaces.
bool readQuickTail(QuickReader& r, std::string_view window, bool bracketed, std::int32_t hour, QuickWordCache& words,
                   QuickHeader& out) {
    // Up to three day-period words after the time in ASCII letters ("PM",
    // "a. m."), read as one word without the spaces between them.
    r.skipSpaces();
    // The words are read only when the bytes after the time are ASCII.
    if (!r.more()) return false;
    out.ampmKind = AMPM::Kind::none;
    out.mask = 0;
    const std::uint8_t first = r.byte();
    // A quote or any non-ASCII byte here fails this reading.
    if (first >= 0x80 || first == '"') return false;
    // A dash joined to a letter or to a non-ASCII byte is no spaced separator, so the reading
    // fails.
    if (first == '-' && r.i + 1 < window.size()) {
        const auto next = static_cast<std::uint8_t>(window[r.i + 1]);
        if (next >= 0x80 || isASCIILetter(next)) return false;
    }
    // Three words of at most 24 bytes each fill at most the 72 bytes here.
    std::array<char, 3 * 24> joined;  // written as far as joinedLength
    std::size_t joinedLength = 0;
    for (int count = 0; count < 3; ++count) {
        if (count > 0) {
            // Spaces, then another word, unless the time words end here.
            const std::size_t before = r.i;
            r.skipSpaces();
            if (r.i == before || !r.more()) {
                r.i = before;
                break;
            }
            const std::uint8_t next = r.byte();
            // A comma, dash or bracket ends the words without consuming the spaces before it.
            if (next == ',' || next == '-' || next == ']') {
                r.i = before;
                break;
            }
            if (next >= 0x80 || next == '"') return false;
        }
        // A scalar that is neither a letter nor a dot ends the words, with nothing consumed.
        if (!isASCIILetter(r.byte()) && r.byte() != '.') break;
        // A word of more than 24 letters is no day-period word this reading takes.
        const std::size_t start = r.i;
        while (r.more() && (isASCIILetter(r.byte()) || r.byte() == '.')) {
            if (r.i - start == 24) return false;
            joined[joinedLength++] = static_cast<char>(r.byte());
            ++r.i;
        }
        if (!r.more()) return false;
        const std::uint8_t stop = r.byte();
        // A word ending at a non-ASCII byte, a quote, a dash or a digit fails the reading.
        if (stop >= 0x80 || stop == '"' || stop == '-' || isASCIIDigit(stop)) return false;
    }
    if (joinedLength > 0) {
        AMPM::Kind kind;
        std::uint32_t mask;
        // The words are looked up joined without spaces, so "a. m." is looked up as "a.m.".
        if (!words.find(std::string_view(joined.data(), joinedLength), kind, mask)) return false;  // a word no table knows
        if (kind == AMPM::Kind::period) {
            // A day period must accept the hour; a known word with no period leaves ampmKind none.
            if (hour > 23 || !words.resolves(hour, mask)) return false;
            out.ampmKind = AMPM::Kind::period;
            out.mask = mask;
        }
    }
    // The separator before the body, and the spaces and marks after it.
    r.skipSpaces();
    if (!r.more()) return false;
    if (bracketed) {
        if (r.byte() != ']') return false;
        out.cls = HeaderClass::bracket;
        ++r.i;
    } else {
        // Unbracketed headers pass here only with a dash followed by a space or tab; comma and
        // colon separators fail.
        if (r.byte() != '-' || r.i + 1 >= window.size()) return false;
        const auto next = static_cast<std::uint8_t>(window[r.i + 1]);
        if (next != ' ' && next != '\t') return false;
        out.cls = HeaderClass::dash;
        ++r.i;
    }
    return true;
}

}  // namespace

}  // namespace courtleaf::WhatsAppExportParser

namespace courtleaf {

using WhatsAppExportParser::AMPM;

// The normalized word is looked up in the preferred table, then in the other one; the first table
// holding it decides. An empty key is never found.
std::optional<AMPM> lookUpDayPeriod(std::string_view word, bool firstTableFirst, TimeWordMemo* memo) {
    const std::string key = memo ? memo->normalized(word) : normalizedTimeWord(word);
    if (key.empty()) return std::nullopt;
    const WordMasks& a = firstTableFirst ? firstDayPeriodTable() : secondDayPeriodTable();
    const WordMasks& b = firstTableFirst ? secondDayPeriodTable() : firstDayPeriodTable();
    auto it = a.find(key);
    if (it == a.end()) {
        it = b.find(key);
        if (it == b.end()) return std::nullopt;
    }
    // A mask of 0xffffff marks a known word that sets no day period.
    if (it->second == 0xffffff) return AMPM::none();
    return AMPM::period(it->second);
}

// Resolves the words before a time into a day period, no marker, or an unknown marker.
AMPM resolveMarkerWords(const std::vector<std::string>& words, std::int64_t hour, TimeWordMemo* memo) {
    if (words.empty()) return AMPM::none();
    std::optional<std::uint32_t> mask;
    std::string joined;
    for (const auto& w : words) joined += w;
    // The words joined without spaces are tried first. A known non-period phrase yields no marker.
    if (const auto found = lookUpDayPeriod(joined, true, memo)) {
        if (found->kind != AMPM::Kind::period) return AMPM::none();
        mask = found->mask;
    } else {
        // Failing that, each word is tried on its own, and the last day-period word sets the mask.
        for (const auto& w : words) {
            const auto found = lookUpDayPeriod(w, true, memo);
            if (found && found->kind == AMPM::Kind::period) mask = found->mask;
        }
    }
    // Without a mask, words that are connectors or known day-period words are dropped. Any
    // remaining words, joined with spaces, become the unknown marker.
    if (!mask) {
        std::string unknown;
        for (const auto& w : words) {
            const std::string key = memo ? memo->normalized(w) : normalizedTimeWord(w);
            if (timeConnectorWords().count(key) || lookUpDayPeriod(w, true, memo)) continue;
            if (!unknown.empty()) unknown += ' ';
            unknown += w;
        }
        if (unknown.empty()) return AMPM::none();
        return AMPM::unknown(unknown);
    }
    // An hour of 13 or more whose bit is not in the mask drops the marker: with a mask lacking
    // hour 15, "pm 15:00" reads as no marker. The hour > 31 guard keeps the shift within 32 bits.
    if (hour >= 13 && (hour > 31 || !(*mask & (1u << hour)))) return AMPM::none();
    return AMPM::period(*mask);
}

}  // namespace courtleaf
