#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppChoices.h"

// The fixed multilingual vocabulary of chat exports: day-period words with the
// hours they allow (24-bit hour masks, bit h for hour h; ffffff is a neutral
// word), connector and era words, Hijri month names, the phrase sets that
// recognise special message bodies, and the invisible and space-like
// characters the reader skips. Every table is built once, on first use.
namespace courtleaf {

using WordMasks = std::unordered_map<std::string, std::uint32_t>;

// Lines of "word mask" (mask in hexadecimal, at most 32 bits); other lines are
// skipped, a later line for the same word replaces the earlier one.
WordMasks parseDayPeriodLines(std::string_view packed);

const WordMasks& firstDayPeriodTable();
const WordMasks& secondDayPeriodTable();
const std::unordered_set<std::string>& timeConnectorWords();
const std::unordered_set<std::string>& eraWords();
const std::unordered_map<std::string, int>& hijriMonthNumbers();

// The key under which every word is looked up: lowercased, format characters,
// U+060C, U+0970, U+FF0E, U+FF1A, ",", ".", ":", U+202F, U+00A0 and white
// space dropped, then NFC. Empty means no word.
std::string normalizedTimeWord(std::string_view word);

// Remembers the normalised form of the few words a long scan meets again and
// again (one per caller: not shared between threads).
class TimeWordMemo {
public:
    const std::string& normalized(std::string_view word);

private:
    std::unordered_map<std::string, std::string> memo_;
};

int hourDistance(int hour, std::uint32_t mask);
// The hour a written hour and an hour mask give, or nothing.
std::optional<int> resolveHourAnyCase(std::int64_t hour, std::uint32_t mask);
// The same, with its common case answered inline: a 12-hour clock hour of
// which the mask allows exactly one reading.
inline std::optional<int> resolveHour(std::int64_t hour, std::uint32_t mask) {
    if (hour >= 0 && hour <= 12 && (mask & 0xffffff) != 0xffffff) {
        const int h0 = static_cast<int>(hour % 12);
        const bool b0 = mask & (1u << h0), b1 = mask & (1u << (h0 + 12));
        if (b0 != b1) return b0 ? h0 : h0 + 12;
    }
    return resolveHourAnyCase(hour, mask);
}

bool isFormatCharacter(char32_t c);
bool isSpaceLike(char32_t c);

}  // namespace courtleaf

namespace courtleaf::WhatsAppStrings {

// The 13 format characters, in the order they are listed.
const std::vector<char32_t>& formatCharacters();
// Membership tests of the phrase sets: the text is compared in NFC.
bool isDeletedPhrase(std::string_view lowered);
bool isMediaOmittedPhrase(std::string_view lowered);
bool isFileAttachedLabel(std::string_view lowered);
// The text holds a character that no deleted-message or media phrase holds
// and that lower case and NFC keep whatever stands around it (a digit, a CJK
// ideograph, most punctuation): lowered, it is in neither set, with or
// without ".", " ", "<" and ">" at its ends. A quick answer before the text
// is lowercased.
bool holdsNoPhraseCharacter(std::string_view text);
const std::unordered_set<std::string>& deletedPhrases();
const std::unordered_set<std::string>& mediaOmittedPhrases();
const std::unordered_set<std::string>& fileAttachedLabels();
const std::vector<std::string>& editedMarkers();
const std::vector<std::string>& encryptionNoticePrefixes();

}  // namespace courtleaf::WhatsAppStrings

namespace courtleaf::WhatsAppExportParser {

enum class CalendarKind : std::uint8_t { gregorian = 0, islamic = 1, persian = 2 };

struct ResolvedYear {
    std::int64_t year = 0;
    CalendarKind kind = CalendarKind::gregorian;
    friend bool operator==(const ResolvedYear&, const ResolvedYear&) = default;
};

// The year as written, its digit count, the user's calendar choice, the
// Japanese era letter before it (0 when none) and whether the chat's
// two-digit years are Buddhist.
ResolvedYear resolveYear(std::int64_t year, int digits, WhatsAppCalendarChoice calendar, std::uint8_t era,
                         bool twoDigitBuddhist);

const std::unordered_set<std::string>& attachmentExtensions();

}  // namespace courtleaf::WhatsAppExportParser
