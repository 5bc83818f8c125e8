/*
 * Normalises contact handles into comparable strings and decides whether two handles name the same
 * phone number. normalize strips white space and one URI-style prefix. normalizeCleaned then
 * lowercases anything with an '@' or with non-number text, and reduces numbers to their digits
 * with an optional leading '+'. The number helpers split an international form into a calling code
 * (its length guessed from the leading digits) and national forms, and match local numbers against
 * those forms, needing at least six digits. IdTable is an open-addressing string interner, and
 * Canonicalizer maps each handle of a set to one key, preferring an international form found among
 * the other handles.
 */
#include "exhibit-engine/model/HandleIdentity.h"

#include <cstdlib>
#include <functional>
#include <set>

#include <unicode/locid.h>

#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text is not all digits, so isPhoneNumber rejects both "" and "+".
bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// "-().‐‑‒–—/"
bool isSeparator(std::string_view cluster) {
    static constexpr std::string_view single = "-().";
    // A one-byte cluster is a separator when it is '-', '(', ')', '.' or '/'. Longer clusters are
    // compared with the five dash characters, whole and not by prefix.
    if (cluster.size() == 1) return single.find(cluster[0]) != std::string_view::npos || cluster[0] == '/';
    return cluster == "\u2010" || cluster == "\u2011" || cluster == "\u2012" || cluster == "\u2013" ||
           cluster == "\u2014";
}

// A cluster counts as white space only if it has at least one scalar and every scalar is
// White_Space; an empty cluster does not count.
bool allWhiteSpace(std::string_view cluster) {
    bool any = false, all = true;
    platform::text::forEachScalar(cluster, [&](char32_t c, std::size_t, std::size_t) {
        any = true;
        if (!platform::text::isWhiteSpace(c)) all = false;
    });
    return any && all;
}

bool isASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Unicode's White_Space within ASCII: tab, LF, VT, FF, CR and space.
bool isASCIIWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimASCIIWhiteSpace(std::string_view s) {
    while (!s.empty() && isASCIIWhiteSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isASCIIWhiteSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Only the text side is lowercased, so prefix must already be lowercase ASCII; "TEL:5" starts with
// "tel:".
bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Skips empty items and duplicates, keeping the order of first insertion.
void appendUnique(std::vector<std::string>& list, std::string item) {
    if (item.empty()) return;
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

// For each calling code, the prefixes nationalForms may strip from a local number. Built once, on
// first use, as a function-local static.
const std::map<std::string, std::vector<std::string>>& HandleIdentity::trunkPrefixes() {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"1", {"1"}}, {"7", {"8"}}, {"36", {"06"}}};
    return table;
}

// The codes callingCodeLength treats as two digits long. Any other leading pair not starting with
// 1 or 7 is taken as the start of a three-digit code.
const std::vector<int>& HandleIdentity::twoDigitCallingCodes() {
    static const std::vector<int> codes = {20, 27, 30, 31, 32, 33, 34, 36, 39, 40, 41, 43, 44, 45, 46,
                                           47, 48, 49, 51, 52, 53, 54, 55, 56, 57, 58, 60, 61, 62, 63,
                                           64, 65, 66, 81, 82, 84, 86, 90, 91, 92, 93, 94, 95, 98};
    return codes;
}

// Keys are upper-case region codes looked up by callingCodeForRegion; several regions share one
// code.
const std::map<std::string, std::string>& HandleIdentity::regionCallingCodes() {
    static const std::map<std::string, std::string> table = {
        {"US", "1"},   {"CA", "1"},   {"PR", "1"},   {"GB", "44"},  {"IE", "353"}, {"NO", "47"},
        {"SE", "46"},  {"DK", "45"},  {"FI", "358"}, {"IS", "354"}, {"DE", "49"},  {"AT", "43"},
        {"CH", "41"},  {"NL", "31"},  {"BE", "32"},  {"LU", "352"}, {"FR", "33"},  {"ES", "34"},
        {"PT", "351"}, {"IT", "39"},  {"GR", "30"},  {"PL", "48"},  {"CZ", "420"}, {"SK", "421"},
        {"HU", "36"},  {"RO", "40"},  {"BG", "359"}, {"HR", "385"}, {"SI", "386"}, {"RS", "381"},
        {"EE", "372"}, {"LV", "371"}, {"LT", "370"}, {"UA", "380"}, {"RU", "7"},   {"KZ", "7"},
        {"TR", "90"},  {"IL", "972"}, {"AE", "971"}, {"SA", "966"}, {"QA", "974"}, {"EG", "20"},
        {"ZA", "27"},  {"NG", "234"}, {"KE", "254"}, {"IN", "91"},  {"PK", "92"},  {"BD", "880"},
        {"LK", "94"},  {"CN", "86"},  {"HK", "852"}, {"TW", "886"}, {"JP", "81"},  {"KR", "82"},
        {"SG", "65"},  {"MY", "60"},  {"TH", "66"},  {"VN", "84"},  {"PH", "63"},  {"ID", "62"},
        {"AU", "61"},  {"NZ", "64"},  {"MX", "52"},  {"BR", "55"},  {"AR", "54"},  {"CL", "56"},
        {"CO", "57"},  {"PE", "51"}};
    return table;
}

std::string HandleIdentity::normalize(std::string_view handle) {
    // ASCII text (nearly every stored handle) has no format characters and
    // needs no UTF-8 repair: trim and strip it in place.
    if (isASCII(handle)) {
        std::string_view text = trimASCIIWhiteSpace(handle);
        // Only the first matching prefix is removed, so "tel:sms:5" keeps "sms:5", which the
        // letters then turn into a plain lowercased string.
        for (std::string_view prefix : {"tel:", "sms:", "mailto:", "imessage:", "e:", "p:"}) {
            if (startsWithIgnoringASCIICase(text, prefix)) {
                text.remove_prefix(prefix.size());
                break;
            }
        }
        // Trimmed again because white space can follow the prefix, as in "tel: 555".
        return normalizeCleaned(trimASCIIWhiteSpace(text));
    }
    // Non-ASCII path: Unicode-aware trimming, prefix removal, then removal of format characters
    // and a second trim.
    std::string text = platform::text::trimWhitespaceAndNewlines(handle);
    for (std::string_view prefix : {"tel:", "sms:", "mailto:", "imessage:", "e:", "p:"}) {
        if (startsWithIgnoringASCIICase(text, prefix)) {
            text.erase(0, prefix.size());
            break;
        }
    }
    return normalizeCleaned(platform::text::trimWhitespaceAndNewlines(platform::text::removingFormatCharacters(text)));
}

std::string HandleIdentity::normalizeCleaned(std::string_view cleaned) {
    // Any '@' makes the handle an address: it is only lowercased, and its punctuation is kept.
    if (cleaned.find('@') != std::string::npos) return platform::text::lowercasedFast(cleaned);

    std::string digits;
    bool ended = false;
    // visit collects digits, keeps '+' only before the first digit (a later '+' is ignored), skips
    // separators and white space, and stops at anything else.
    const auto visit = [&](std::string_view cluster) {
        if (cluster.size() == 1 && isDigit(cluster[0])) {
            digits.push_back(cluster[0]);
        } else if (cluster == "+") {
            if (digits.empty()) digits.push_back('+');
        } else if (isSeparator(cluster) ||
                   (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) < 0x80 ? isASCIIWhiteSpace(cluster[0])
                                                                                         : allWhiteSpace(cluster))) {
        } else {
            ended = true;
        }
    };
    if (isASCII(cleaned)) {
        // ASCII text is visited byte by byte, each byte being its own cluster. Other text goes by
        // grapheme cluster, so a digit carrying a combining mark forms one longer cluster and ends
        // the number.
        for (std::size_t i = 0; i < cleaned.size() && !ended; ++i) visit(std::string_view(cleaned).substr(i, 1));
    } else {
        for (std::string_view cluster : platform::text::graphemeClusters(cleaned)) {
            visit(cluster);
            if (ended) break;
        }
    }
    // Text containing a letter, no digits, or only a '+' is kept as a lowercased string rather
    // than read as a number.
    if (ended || digits.empty() || digits == "+") return platform::text::lowercasedFast(cleaned);
    // A leading 00 on five or more digits becomes '+': "0044 20" gives "+4420", while "0012" stays
    // "0012".
    if (digits.size() >= 5 && digits.starts_with("00")) return "+" + digits.substr(2);
    return digits;
}

// The leading '+' is optional; the rest must be one or more ASCII digits.
bool HandleIdentity::isPhoneNumber(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return allDigits(text);
}

bool HandleIdentity::isInternational(std::string_view text) { return text.starts_with('+') && isPhoneNumber(text); }

// Guesses the code length from the leading digits: 1 or 7 give one digit, a pair from
// twoDigitCallingCodes gives two, and any other pair gives three. "4420…" gives 2 and "35312…"
// gives 3.
std::optional<std::size_t> HandleIdentity::callingCodeLength(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    if (digits[0] == '1' || digits[0] == '7') return 1;
    if (digits.size() < 2 || !isDigit(digits[0]) || !isDigit(digits[1])) return std::nullopt;
    const int two = (digits[0] - '0') * 10 + (digits[1] - '0');
    const auto& codes = twoDigitCallingCodes();
    if (std::find(codes.begin(), codes.end(), two) != codes.end()) return 2;
    return 3;
}

std::optional<std::string> HandleIdentity::callingCode(std::string_view international) {
    if (!isInternational(international)) return std::nullopt;
    const std::string_view digits = international.substr(1);
    const auto length = callingCodeLength(digits);
    // The code must leave at least one national digit, so "+44" alone gives nullopt.
    if (!length || *length >= digits.size()) return std::nullopt;
    return std::string(digits.substr(0, *length));
}

std::vector<std::string> HandleIdentity::nationalNumbers(std::string_view normalized) {
    if (!isInternational(normalized)) return {};
    const std::string_view digits = normalized.substr(1);
    const auto length = callingCodeLength(digits);
    if (!length || *length >= digits.size()) return {};
    std::string national(digits.substr(*length));
    std::vector<std::string> out{national};
    // A leading 0 on the national part also yields the form without it: "+44020" gives "020" and
    // "20".
    if (national.size() >= 2 && national[0] == '0') out.push_back(national.substr(1));
    return out;
}

std::optional<std::string> HandleIdentity::localDigits(std::string_view normalized) {
    // Only numbers without '+' have local digits; one leading 0 is dropped when something remains
    // after it, so "0" stays "0".
    if (!isPhoneNumber(normalized) || normalized.starts_with('+')) return std::nullopt;
    if (normalized.size() >= 2 && normalized[0] == '0') return std::string(normalized.substr(1));
    return std::string(normalized);
}

// Lists the ways a local number may be written nationally: as given, without a leading 0, without
// a trunk prefix from trunkPrefixes for this code, and, when asked, without the calling code
// itself if more than five digits remain.
std::vector<std::string> HandleIdentity::nationalForms(std::string_view local, std::string_view code,
                                                       bool includingCodePrefix) {
    std::vector<std::string> out{std::string(local)};
    if (local.size() >= 2 && local[0] == '0') appendUnique(out, std::string(local.substr(1)));
    const auto& trunks = trunkPrefixes();
    if (auto it = trunks.find(std::string(code)); it != trunks.end()) {
        for (const std::string& prefix : it->second) {
            if (!local.starts_with(prefix) || local.size() <= prefix.size()) continue;
            // For code 1 the prefix is stripped only from 11-digit numbers: "12223334444" adds
            // "2223334444", while "1222" keeps its digit.
            if (code == "1" && local.size() != 11) continue;
            appendUnique(out, std::string(local.substr(prefix.size())));
        }
    }
    if (includingCodePrefix && !code.empty() && local.starts_with(code) && local.size() > code.size() + 5)
        appendUnique(out, std::string(local.substr(code.size())));
    return out;
}

std::vector<std::string> HandleIdentity::candidateKeys(std::string_view n) {
    std::vector<std::string> keys;
    if (isInternational(n)) {
        // nationalNumbers(n), without its list: the national number, and the
        // same without a leading 0.
        const std::string_view digits = n.substr(1);
        const auto length = callingCodeLength(digits);
        if (!length || *length >= digits.size()) return keys;
        const std::string_view national = digits.substr(*length);
        keys.reserve(2);
        keys.push_back("n:" + std::string(national));
        if (national.size() >= 2 && national[0] == '0') keys.push_back("n:" + std::string(national.substr(1)));
        return keys;
    }
    // Handles that are not numbers get no keys.
    if (!isPhoneNumber(n)) return keys;
    // A local number is keyed as itself and in several stripped forms (a leading 0, 06, or a
    // leading 1 or 8 on 11 digits), so that it can share a key with the national part of an
    // international number.
    appendUnique(keys, "n:" + std::string(n));
    if (n.size() >= 2 && n[0] == '0') appendUnique(keys, "n:" + std::string(n.substr(1)));
    if (n.size() >= 3 && n.starts_with("06")) appendUnique(keys, "n:" + std::string(n.substr(2)));
    if (n.size() == 11 && (n[0] == '1' || n[0] == '8')) appendUnique(keys, "n:" + std::string(n.substr(1)));
    // The number is also read as if it carried a '+', which adds its national parts: "4420123"
    // adds "n:20123".
    for (const std::string& national : nationalNumbers("+" + std::string(n))) appendUnique(keys, "n:" + national);
    return keys;
}

std::optional<std::string> HandleIdentity::internationalOfNormalized(std::string_view n, std::string_view code) {
    if (isInternational(n)) return std::string(n);
    // Local numbers under six digits have no international form.
    if (isPhoneNumber(n) && n.size() >= 6) {
        const std::vector<std::string> forms = nationalForms(n, code, false);
        // Uses the last form nationalForms added: code "1" and "12223334444" give "+12223334444".
        return "+" + std::string(code) + forms.back();
    }
    return std::nullopt;
}

std::optional<std::string> HandleIdentity::international(std::string_view handle, std::string_view code) {
    return internationalOfNormalized(normalize(handle), code);
}

bool HandleIdentity::sameNumber(std::string_view intl, std::string_view local) {
    // The local side needs at least six characters, and intl must be a '+' form with a usable
    // calling code.
    if (local.size() < 6 || !isInternational(intl)) return false;
    const auto code = callingCode(intl);
    if (!code) return false;
    const std::vector<std::string> nationals = nationalNumbers(intl);
    // The numbers match when any national form of six or more digits equals a national part of
    // intl: "+442012345678" and "02012345678" meet at "2012345678".
    for (const std::string& form : nationalForms(local, *code, true))
        if (form.size() >= 6 && std::find(nationals.begin(), nationals.end(), form) != nationals.end()) return true;
    return false;
}

bool HandleIdentity::matchesNormalized(std::string_view a, std::string_view b,
                                       const std::optional<std::string>& code) {
    // Equal strings match unless both are empty.
    if (a == b) return !a.empty();
    if (!isPhoneNumber(a) || !isPhoneNumber(b)) return false;
    const bool ai = a.starts_with('+'), bi = b.starts_with('+');
    // Two international forms match only when they are equal, which the first test has already
    // checked.
    if (ai && bi) return false;
    if (ai) return sameNumber(a, b);
    if (bi) return sameNumber(b, a);
    // With a known calling code, two local numbers match when both convert and give the same
    // international form.
    if (code) {
        const auto ia = internationalOfNormalized(a, *code), ib = internationalOfNormalized(b, *code);
        if (ia && ib) return *ia == *ib;
    }
    // Otherwise the local digits, minus one leading 0, are compared and need six or more:
    // "0123456" and "123456" match.
    const auto la = localDigits(a), lb = localDigits(b);
    return la && lb && la->size() >= 6 && *la == *lb;
}

bool HandleIdentity::matches(std::string_view a, std::string_view b, const std::optional<std::string>& code) {
    return matchesNormalized(normalize(a), normalize(b), code);
}

std::optional<std::string> HandleIdentity::callingCodeForRegion(std::string_view region) {
    // Only ASCII letters are uppercased, so "gb" finds "GB"; an unknown region gives nullopt.
    std::string upper(region);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto& table = regionCallingCodes();
    if (auto it = table.find(upper); it != table.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> HandleIdentity::callingCode(const std::optional<std::string>& ownerHandle,
                                                       std::string_view locale) {
    // The owner's own international number takes precedence over the locale.
    if (ownerHandle) {
        const std::string n = normalize(*ownerHandle);
        if (isInternational(n))
            if (auto code = callingCode(n)) return code;
    }
    if (locale.empty()) return std::nullopt;
    // The region is the locale's country part: "en_GB" gives "GB", and a locale without one gives
    // nullopt.
    const icu::Locale parsed(std::string(locale).c_str());
    const std::string region = parsed.getCountry();
    if (region.empty()) return std::nullopt;
    return callingCodeForRegion(region);
}

std::string HandleIdentity::currentLocale() {
    // Checked in POSIX precedence order (LC_ALL, then LC_MESSAGES, then LANG); the first non-empty
    // variable decides.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string text(value);
        // Drops the codeset and modifier, so "en_US.UTF-8" becomes "en_US".
        if (auto dot = text.find_first_of(".@"); dot != std::string::npos) text.erase(dot);
        // C and POSIX carry no region, so they give an empty locale.
        if (text == "C" || text == "POSIX") return {};
        return text;
    }
    return {};
}

// Folds the high 32 bits into the low ones so that the 32-bit result still depends on the whole
// std::hash value.
std::uint32_t HandleIdentity::IdTable::hash(std::string_view text) {
    const std::size_t full = std::hash<std::string_view>{}(text);
    return static_cast<std::uint32_t>(full ^ (static_cast<std::uint64_t>(full) >> 32));
}

// Linear probing from the hash's home slot. An empty slot ends the search, and one always exists
// because intern keeps the table at most half full.
std::uint32_t HandleIdentity::IdTable::find(std::string_view text, const std::vector<std::string>& strings) const {
    if (slots_.empty()) return none;
    const std::uint32_t h = hash(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = slots_[at];
        if (slot == 0) return none;
        // Each slot holds the 32-bit hash above id + 1, so 0 marks an empty slot and a stored hash
        // that differs skips the string comparison.
        if (static_cast<std::uint32_t>(slot >> 32) != h) continue;
        const auto id = static_cast<std::uint32_t>(slot) - 1;
        if (strings[id] == text) return id;
    }
}

std::pair<std::uint32_t, bool> HandleIdentity::IdTable::intern(std::string&& text, std::uint32_t h,
                                                               std::vector<std::string>& strings) {
    // At most half the slots are used, so that probes stay short.
    if ((used_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = h & mask;
    for (;; at = (at + 1) & mask) {
        const std::uint64_t slot = slots_[at];
        if (slot == 0) break;
        if (static_cast<std::uint32_t>(slot >> 32) != h) continue;
        const auto id = static_cast<std::uint32_t>(slot) - 1;
        if (strings[id] == text) return {id, false};
    }
    // A new string's id is its index in strings, so the caller's vector must keep its order for
    // the stored ids to stay valid.
    const auto id = static_cast<std::uint32_t>(strings.size());
    strings.push_back(std::move(text));
    // Id 0 with hash 5 is stored as 5 << 32 | 1.
    slots_[at] = (static_cast<std::uint64_t>(h) << 32) | (static_cast<std::uint64_t>(id) + 1);
    ++used_;
    return {id, true};
}

void HandleIdentity::IdTable::reserve(std::size_t count) {
    // The smallest power of two from 16 that keeps count entries at half load: count 20 gives 64.
    // The table only grows, never shrinks.
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
}

// capacity must be a power of two for the mask to work. Slots are reinserted from their stored
// hashes, so no string is hashed again.
void HandleIdentity::IdTable::rehash(std::size_t capacity) {
    std::vector<std::uint64_t> slots(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (const std::uint64_t slot : slots_) {
        if (slot == 0) continue;
        std::size_t at = static_cast<std::uint32_t>(slot >> 32) & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = slot;
    }
    slots_ = std::move(slots);
}

// The first pass puts each international handle into an Index under its own normalised form, so
// that the second pass can resolve local handles against numbers seen elsewhere in the same set.
HandleIdentity::Canonicalizer::Canonicalizer(const std::vector<std::string>& handles, std::optional<std::string> code)
    : callingCode(std::move(code)) {
    Index<std::string> index(callingCode);
    for (const std::string& h : handles) {
        const std::string n = normalize(h);
        if (isInternational(n)) index.insert(n, n);
    }
    for (const std::string& h : handles) {
        const std::string n = normalize(h);
        // A handle that is already mapped keeps its first result.
        if (map.count(n)) continue;
        // International numbers and handles that are not numbers map to themselves.
        if (isInternational(n) || !isPhoneNumber(n)) {
            map[n] = n;
            continue;
        }
        const std::vector<std::string> found = index.values(n);
        // Exactly one international match is used. None or several fall back to the calling code's
        // international form, then to local digits longer than five, then to the handle itself.
        if (found.size() == 1) {
            map[n] = found.front();
        } else if (auto form = callingCode ? internationalOfNormalized(n, *callingCode) : std::nullopt) {
            map[n] = *form;
        } else if (auto local = localDigits(n); local && local->size() > 5) {
            map[n] = *local;
        } else {
            map[n] = n;
        }
    }
}

// Handles outside the constructor's set take the same fallbacks, without the index of
// international handles.
std::string HandleIdentity::Canonicalizer::key(std::string_view handle) const {
    const std::string n = normalize(handle);
    if (auto it = map.find(n); it != map.end()) return it->second;
    if (!isPhoneNumber(n) || isInternational(n)) return n;
    if (callingCode)
        if (auto form = internationalOfNormalized(n, *callingCode)) return *form;
    if (auto local = localDigits(n); local && local->size() >= 6) return *local;
    return n;
}

}  // namespace courtleaf
