/*
 * Converts contact records to and from JSON and holds the shared rules that name, key and date
 * contacts. The to_json/from_json pairs map each field by name, and the photo bytes travel as
 * Base64 text through the local encode and decode helpers. ContactRules strips marker-wrapped
 * labels, picks a display name through a fixed order of fallbacks, and derives a record key either
 * from an identifier or from a content hash. It also turns stored birthdays, given as seconds or
 * as date text, into "YYYY-MM-DD" strings, or "--MM-DD" for the years 1604 and 1.
 */
#include "recovery-engine/stores/ContactRecord.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <nlohmann/json.hpp>

#include "platform/Calendar.h"
#include "platform/Text.h"
#include "recovery-engine/sources/JSONSupport.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/StoreText.h"

namespace vantor {

using nlohmann::json;

// Only the five place parts are checked, so an address that has just a label counts as empty.
bool ContactRecord::Address::isEmpty() const {
    return street.empty() && city.empty() && state.empty() && zip.empty() && country.empty();
}

// Non-empty parts are joined in the order street, city, state, zip, country with single spaces, so
// skipped parts leave no doubled spaces; street "1 Main", empty city and state, zip "12345" gives
// "1 Main 12345".
std::string ContactRecord::Address::singleLine() const {
    std::vector<std::string> parts;
    for (const std::string* part : {&street, &city, &state, &zip, &country})
        if (!part->empty()) parts.push_back(*part);
    return platform::text::joined(parts, " ");
}

// --- JSON -------------------------------------------------------------------

namespace {

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard padded Base64: each full group of three bytes becomes four characters, one leftover
// byte becomes two characters plus "==", and two leftover bytes become three plus "="; four bytes
// therefore give eight characters.
std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes are promoted to int before shifting, so the shift by 16 cannot overflow the
        // byte type.
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += base64Alphabet[(n >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2) n |= bytes[i + 1] << 8;
        out += base64Alphabet[(n >> 18) & 63];
        out += base64Alphabet[(n >> 12) & 63];
        out += rest == 2 ? base64Alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Accepts only padded standard Base64 whose length is a multiple of four; '=' is allowed only in
// the last group at the third or fourth place, and once padding starts every later character must
// be '='. Anything else is reported through jsonform::fail under the given key, and empty text
// gives no bytes.
std::vector<std::uint8_t> base64Decode(const std::string& text, std::string_view key) {
    auto value = [&](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) jsonform::fail(key, "not Base64");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = value(c)) < 0) {
                jsonform::fail(key, "not Base64");
            }
        }
        // The four 6-bit values form 24 bits; one pad drops the last byte and two pads drop the
        // last two, so "QQ==" yields the single byte 0x41.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

// Reads the list under the key as label/value objects, and every element must carry both strings.
std::vector<ContactRecord::Value> values(const json& j, const char* key) {
    return jsonform::list<ContactRecord::Value>(j, key, [](const json& e) { return e.get<ContactRecord::Value>(); });
}

}  // namespace

void to_json(json& j, const ContactRecord::Value& v) { j = json{{"label", v.label}, {"value", v.value}}; }

void from_json(const json& j, ContactRecord::Value& v) {
    v.label = jsonform::required<std::string>(j, "label");
    v.value = jsonform::required<std::string>(j, "value");
}

void to_json(json& j, const ContactRecord::Address& v) {
    j = json{{"label", v.label}, {"street", v.street}, {"city", v.city},
             {"state", v.state}, {"zip", v.zip},       {"country", v.country}};
}

void from_json(const json& j, ContactRecord::Address& v) {
    v.label = jsonform::required<std::string>(j, "label");
    v.street = jsonform::required<std::string>(j, "street");
    v.city = jsonform::required<std::string>(j, "city");
    v.state = jsonform::required<std::string>(j, "state");
    v.zip = jsonform::required<std::string>(j, "zip");
    v.country = jsonform::required<std::string>(j, "country");
}

// key and displayName are always written and the lists are written even when empty, while optional
// fields appear only when set; the photo is written only when present, as Base64 text.
void to_json(json& j, const ContactRecord& v) {
    j = json::object();
    j["key"] = v.key;
    jsonform::putOptional(j, "uid", v.uid);
    jsonform::putOptional(j, "prefix", v.prefix);
    jsonform::putOptional(j, "first", v.first);
    jsonform::putOptional(j, "middle", v.middle);
    jsonform::putOptional(j, "last", v.last);
    jsonform::putOptional(j, "suffix", v.suffix);
    jsonform::putOptional(j, "nickname", v.nickname);
    jsonform::putOptional(j, "organization", v.organization);
    jsonform::putOptional(j, "department", v.department);
    jsonform::putOptional(j, "jobTitle", v.jobTitle);
    jsonform::putOptional(j, "birthday", v.birthday);
    jsonform::putOptional(j, "unreadableBirthday", v.unreadableBirthday);
    jsonform::putOptional(j, "note", v.note);
    j["phones"] = v.phones;
    j["emails"] = v.emails;
    j["urls"] = v.urls;
    j["related"] = v.related;
    j["addresses"] = v.addresses;
    j["unsupported"] = v.unsupported;
    if (v.photo) j["photo"] = base64Encode(*v.photo);
    jsonform::putOptional(j, "created", v.created);
    j["displayName"] = v.displayName;
}

// Fields are read into a local record that is moved into v only at the end, so v changes only
// after every field has been read.
void from_json(const json& j, ContactRecord& v) {
    ContactRecord r;
    r.key = jsonform::required<std::string>(j, "key");
    r.uid = jsonform::optional<std::string>(j, "uid");
    r.prefix = jsonform::optional<std::string>(j, "prefix");
    r.first = jsonform::optional<std::string>(j, "first");
    r.middle = jsonform::optional<std::string>(j, "middle");
    r.last = jsonform::optional<std::string>(j, "last");
    r.suffix = jsonform::optional<std::string>(j, "suffix");
    r.nickname = jsonform::optional<std::string>(j, "nickname");
    r.organization = jsonform::optional<std::string>(j, "organization");
    r.department = jsonform::optional<std::string>(j, "department");
    r.jobTitle = jsonform::optional<std::string>(j, "jobTitle");
    r.birthday = jsonform::optional<std::string>(j, "birthday");
    r.unreadableBirthday = jsonform::optional<std::string>(j, "unreadableBirthday");
    r.note = jsonform::optional<std::string>(j, "note");
    r.phones = values(j, "phones");
    r.emails = values(j, "emails");
    r.urls = values(j, "urls");
    r.related = values(j, "related");
    r.addresses = jsonform::list<ContactRecord::Address>(
        j, "addresses", [](const json& e) { return e.get<ContactRecord::Address>(); });
    r.unsupported = values(j, "unsupported");
    // The key "photo" is passed so that a bad photo value is reported under that name.
    if (auto photo = jsonform::optional<std::string>(j, "photo")) r.photo = base64Decode(*photo, "photo");
    r.created = jsonform::optional<platform::Date>(j, "created");
    r.displayName = jsonform::required<std::string>(j, "displayName");
    v = std::move(r);
}

// --- Shared rules -------------------------------------------------------------

namespace ContactRules {

namespace {

// These markers wrap a label on both sides, and cleanLabel removes them.
constexpr std::string_view openMarker = "_$!<";
constexpr std::string_view closeMarker = ">!$_";

// A text counts as present only when it has a value and that value is not empty.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Erases every occurrence, case-sensitively; the search resumes at the same index because the
// erased text shifts the rest left, so "a:abpersonb" becomes "ab".
void replaceAll(std::string& text, std::string_view what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

// The characters of the text that are numbers (any Unicode numeric type).
std::string numericCharacters(const std::string& text) {
    // U8_NEXT moves i past one code point and gives a negative c for ill-formed bytes, which are
    // skipped; kept characters are copied as their original bytes, so "+1 (555) 0100" gives
    // "15550100".
    std::string out;
    int32_t i = 0;
    const int32_t length = static_cast<int32_t>(text.size());
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE)
            out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

// A single C locale is created on the first call and reused, so number parsing does not depend on
// the process locale.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The inner text is returned only when the label starts and ends with the markers and is long
// enough that they do not overlap, so "_$!<Home>!$_" gives "Home"; any other label is returned
// unchanged, and a missing or empty one gives "".
std::string cleanLabel(const std::optional<std::string>& label) {
    if (!label || label->empty()) return {};
    const std::string& text = *label;
    if (text.size() >= openMarker.size() + closeMarker.size() && text.starts_with(openMarker) &&
        text.ends_with(closeMarker))
        return text.substr(openMarker.size(), text.size() - openMarker.size() - closeMarker.size());
    return text;
}

// Present name parts are joined with spaces; if none is present, the fallbacks are organization,
// then nickname, then first phone, then first email. The phone and email are taken whenever they
// have a value, even an empty one, and "" is returned when nothing applies.
std::string displayName(const std::optional<std::string>& prefix, const std::optional<std::string>& first,
                        const std::optional<std::string>& middle, const std::optional<std::string>& last,
                        const std::optional<std::string>& suffix, const std::optional<std::string>& organization,
                        const std::optional<std::string>& nickname, const std::optional<std::string>& firstPhone,
                        const std::optional<std::string>& firstEmail) {
    std::string name;
    for (const auto* part : {&prefix, &first, &middle, &last, &suffix}) {
        if (!present(*part)) continue;
        if (!name.empty()) name += ' ';
        name += **part;
    }
    if (!name.empty()) return name;
    if (present(organization)) return *organization;
    if (present(nickname)) return *nickname;
    if (firstPhone) return *firstPhone;
    if (firstEmail) return *firstEmail;
    return {};
}

// With an identifier, the key is "uid:" plus the lowercasedKey form with ":abperson" removed, and
// uid is the identifier with ":ABPerson" removed, so "X:ABPerson" gives uid "X". Without one, the
// key is "fp:" plus a hash of the lowercased display name, the phone's numeric characters and the
// lowercased email, and there is no uid.
KeyAndUID recordKey(const std::optional<std::string>& identifier, const std::string& displayName,
                    const std::optional<std::string>& firstPhone, const std::optional<std::string>& firstEmail) {
    if (present(identifier)) {
        std::string key = lowercasedKey(*identifier);
        replaceAll(key, ":abperson");
        std::string uid = *identifier;
        replaceAll(uid, ":ABPerson");
        return {"uid:" + key, uid};
    }
    const std::string phoneDigits = firstPhone ? numericCharacters(*firstPhone) : std::string();
    const std::string email = firstEmail ? platform::text::lowercased(*firstEmail) : std::string();
    return {"fp:" + VantorHash::contentHash({platform::text::lowercased(displayName), phoneDigits, email}),
            std::nullopt};
}

// Non-finite values and those of magnitude 1e11 or more give none, as does any time the platform
// calendar cannot split into GMT date fields.
std::optional<std::string> birthdayFromSeconds(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 1e11) return std::nullopt;
    const auto fields = platform::calendar::civil(platform::Date{seconds}, "GMT");
    if (!fields) return std::nullopt;
    // The year as the platform's calendar counts it: within its era.
    const int year = fields->year >= 1 ? fields->year : 1 - fields->year;
    char text[32];
    // The years 1604 and 1 are written without a year; 5 March 1604 gives "--03-05".
    if (year == 1604 || year == 1) {
        std::snprintf(text, sizeof text, "--%02d-%02d", fields->month, fields->day);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, fields->month, fields->day);
    }
    return std::string(text);
}

// Only spaces and tabs are trimmed, and blank text gives none; the number form is tried before the
// date form.
std::optional<std::string> parseBirthdayText(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::size_t begin = text->find_first_not_of(" \t");
    if (begin == std::string::npos) return std::nullopt;
    const std::size_t end = text->find_last_not_of(" \t");
    const std::string trimmed = text->substr(begin, end - begin + 1);

    // Seconds since 2001, read as the C library reads numbers in the C locale.
    if (trimmed.find('\0') == std::string::npos) {
        char* stop = nullptr;
        const double seconds = strtod_l(trimmed.c_str(), &stop, cLocale());
        // The whole trimmed text must be used up, so "1990-05-17" stops at its first dash and
        // falls through to the date form, while "1e3" is read as seconds.
        if (stop == trimmed.c_str() + trimmed.size() && std::isfinite(seconds) && std::fabs(seconds) < 1e11)
            return birthdayFromSeconds(seconds);
    }

    // Exactly NNNN-NN-NN at the start (ASCII digits, dashes at the 5th and 8th place).
    if (trimmed.size() < 10) return std::nullopt;
    // Only the first ten characters are used, so "1990-05-17T00:00" gives "1990-05-17".
    const std::string head = trimmed.substr(0, 10);
    for (std::size_t i = 0; i < head.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? head[i] != '-' : !isDigit(head[i])) return std::nullopt;
    }
    const int year = std::stoi(head.substr(0, 4));
    const int month = std::stoi(head.substr(5, 2));
    const int day = std::stoi(head.substr(8, 2));
    // Day and month are checked only against 1 to 31 and 1 to 12, so "1990-02-31" is accepted.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // The same rule as birthdayFromSeconds: the years 1604 and 1 give "--MM-DD".
    if (year == 1604 || year == 1) return "--" + head.substr(5, 2) + "-" + head.substr(8, 2);
    return head;
}

// A count of exactly 1 takes the singular wording; every other count, including 0, takes the
// plural with the number in front.
std::string unreadableBirthdayWarning(std::int64_t count) {
    const std::string end =
        " stored in a form Quillkeep could not read. The result of a recovery names those cards, and the stored "
        "value is kept in the report.";
    if (count == 1) return "1 contact has a birthday" + end;
    return std::to_string(count) + " contacts have birthdays" + end;
}

}  // namespace ContactRules
}  // namespace vantor
