/*
 * Produces the text of an XMP sidecar for one exported asset. sidecarText() writes a fixed packet
 * and namespace header, then emits each property through simple, languageAlternative or bag, which
 * drop absent or empty values and pass values through escape(). Dates go through stamp() and
 * timestamp(), positions through gpsCoordinate(). Properties appear in the order sidecarText()
 * calls these helpers.
 */
#include "photo-engine/export/XMPWriter.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "platform/Text.h"

namespace snapwarden::XMPWriter {

namespace {

// An offset outside plus or minus this many seconds is treated as 0, giving "+00:00".
constexpr std::int64_t maxOffsetSeconds = 64'800;  // 18 hours; beyond it the offset is no offset

// The value is escaped; the element name is written as given.
void simple(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    fmt::format_to(std::back_inserter(out), "   <{0}>{1}</{0}>\n", name, escape(*value));
}

// Writes one x-default entry.
void languageAlternative(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    fmt::format_to(std::back_inserter(out),
                   "   <{0}><rdf:Alt><rdf:li xml:lang=\"x-default\">{1}</rdf:li></rdf:Alt></{0}>\n", name,
                   escape(*value));
}

void bag(std::string& out, std::string_view name, const std::vector<std::string>& values) {
    // An empty vector also counts as all empty, so no element is written; inside, empty entries
    // are skipped.
    if (std::all_of(values.begin(), values.end(), [](const std::string& v) { return v.empty(); })) return;
    fmt::format_to(std::back_inserter(out), "   <{}><rdf:Bag>\n", name);
    for (const auto& v : values)
        if (!v.empty()) fmt::format_to(std::back_inserter(out), "    <rdf:li>{}</rdf:li>\n", escape(v));
    fmt::format_to(std::back_inserter(out), "   </rdf:Bag></{}>\n", name);
}

// A missing date gives nullopt, which simple() then omits.
std::optional<std::string> stamp(const std::optional<platform::Date>& date, std::optional<std::int64_t> offset) {
    if (!date) return std::nullopt;
    return timestamp(*date, offset);
}

// Always yields a value, so Favorite and Hidden are always written.
std::optional<std::string> flag(bool value) { return std::string(value ? "True" : "False"); }

}  // namespace

// Example: 7 gives "07"; 12 gives "12"; values over 99 keep all their digits.
std::string twoDigits(std::int32_t value) {
    return value > 9 ? std::to_string(value) : "0" + std::to_string(value);
}

// A non-finite time or one at or beyond 1e11 seconds gives "", which simple() skips. The offset is
// added before gmtime_r, so the fields are local wall time followed by that offset. Example: t 0
// with offset 3600 gives "1970-01-01T01:00:00+01:00"; t -0.5 floors to -1 and gives
// "1969-12-31T23:59:59+00:00".
std::string timestamp(platform::Date date, std::optional<std::int64_t> offset) {
    double t = date.unixSeconds();
    if (!std::isfinite(t) || std::fabs(t) >= 1e11) return "";
    std::int64_t off = offset && *offset >= -maxOffsetSeconds && *offset <= maxOffsetSeconds ? *offset : 0;
    auto s = static_cast<time_t>(static_cast<std::int64_t>(std::floor(t)) + off);
    struct tm parts {};
    if (gmtime_r(&s, &parts) == nullptr) return "";

    long long year = static_cast<long long>(parts.tm_year) + 1900;
    // Years below 1000 are zero-padded to four digits; years below 1 are written as "0000".
    std::string yearText = year >= 1000 ? std::to_string(year) : fmt::format("{:04d}", year < 1 ? 0 : year);
    // Leftover seconds are dropped: an offset of -19800 gives "-05:30", and 3630 gives "+01:00".
    std::int64_t magnitude = off < 0 ? -off : off;
    return fmt::format("{}-{}-{}T{}:{}:{}{}{}:{}", yearText, twoDigits(parts.tm_mon + 1), twoDigits(parts.tm_mday),
                       twoDigits(parts.tm_hour), twoDigits(parts.tm_min), twoDigits(parts.tm_sec),
                       off < 0 ? "-" : "+", twoDigits(static_cast<std::int32_t>(magnitude / 3600)),
                       twoDigits(static_cast<std::int32_t>(magnitude % 3600 / 60)));
}

// Invalid UTF-8 is repaired first, so U8_NEXT never reports an error below.
std::string escape(std::string_view raw) {
    std::string text = platform::text::isValidUTF8(raw) ? std::string(raw) : platform::text::repairUTF8(raw);
    std::string out;
    out.reserve(text.size() + 16);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&apos;"; continue;
        // Tab, newline and carriage return are the only controls kept.
        case '\t': case '\n': case '\r': out.push_back(static_cast<char>(c)); continue;
        default: break;
        }
        // Other controls and U+FFFE and U+FFFF are dropped because XML 1.0 does not allow them;
        // anything else is copied as its original bytes.
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) continue;
        out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

// Degrees and decimal minutes with a hemisphere letter. Example: -33.8688 with 'N' and 'S' gives
// "33,52.128000S".
std::string gpsCoordinate(double degrees, char positive, char negative) {
    if (!std::isfinite(degrees)) return "";
    double a = std::fabs(degrees);
    double d = std::trunc(a);
    double m = (a - d) * 60.0;
    return fmt::format("{:.0f},{:.6f}{}", d, m, degrees >= 0 ? positive : negative);
}

std::string sidecarText(const Input& input) {
    const Asset& a = input.asset;
    std::string out;
    out.reserve(2048);
    out += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
    out += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
    out += "  <rdf:Description rdf:about=\"\"\n";
    out += "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n";
    out += "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n";
    out += "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n";
    out += "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n";
    out += "    xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"\n";
    out += fmt::format("    xmlns:snapwarden=\"{}\">\n", namespaceURI);

    languageAlternative(out, "dc:title", a.title);
    languageAlternative(out, "dc:description", a.caption);

    // With peopleAsKeywords, people missing from the keywords are appended after them;
    // PersonInImage lists people either way.
    std::vector<std::string> subjects = a.keywords;
    if (input.peopleAsKeywords)
        for (const auto& person : a.people)
            if (std::find(subjects.begin(), subjects.end(), person) == subjects.end()) subjects.push_back(person);
    bag(out, "dc:subject", subjects);
    bag(out, "Iptc4xmpExt:PersonInImage", a.people);

    // One stamp feeds three properties; every stamp uses the asset's timeZoneOffset.
    auto created = stamp(a.dateCreated, a.timeZoneOffset);
    simple(out, "photoshop:DateCreated", created);
    simple(out, "xmp:CreateDate", created);
    simple(out, "exif:DateTimeOriginal", created);
    simple(out, "xmp:ModifyDate", stamp(a.dateModified, a.timeZoneOffset));
    // Rating is written only for favorites, always as 5.
    if (a.isFavorite) simple(out, "xmp:Rating", std::string("5"));
    // A position needs both coordinates, and both must be numbers.
    if (a.latitude && a.longitude && std::isfinite(*a.latitude) && std::isfinite(*a.longitude)) {
        simple(out, "exif:GPSLatitude", gpsCoordinate(*a.latitude, 'N', 'S'));
        simple(out, "exif:GPSLongitude", gpsCoordinate(*a.longitude, 'E', 'W'));
    }
    simple(out, "snapwarden:AssetUUID", a.uuid);
    simple(out, "snapwarden:OriginalFileName", a.originalFileName);
    simple(out, "snapwarden:Favorite", flag(a.isFavorite));
    simple(out, "snapwarden:Hidden", flag(a.isHidden));
    // SmallerCopy is written only when true, unlike Favorite and Hidden.
    if (input.isSmallerCopy) simple(out, "snapwarden:SmallerCopy", std::string("True"));
    simple(out, "snapwarden:DateAdded", stamp(a.dateAdded, a.timeZoneOffset));
    bag(out, "snapwarden:Albums", input.albums);

    std::vector<std::string> lost;
    for (auto detail : a.lostDetails) lost.emplace_back(toString(detail));
    // Sorting makes the same details give the same text whatever order lostDetails holds them in.
    std::sort(lost.begin(), lost.end());  // ASCII names: byte order is code-point order
    bag(out, "snapwarden:LostDetails", lost);

    out += "  </rdf:Description>\n";
    out += " </rdf:RDF>\n";
    out += "</x:xmpmeta>\n";
    out += "<?xpacket end=\"w\"?>\n";
    return out;
}

}  // namespace snapwarden::XMPWriter
