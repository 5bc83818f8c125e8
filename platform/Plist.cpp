/*
 * Decodes property lists from bytes into Value trees, either from the binary form (recognised by
 * its "bplist00" header) or from XML through libxml2. Both readers hold a Budget that charges
 * every object, every byte of text or data and every nesting level against the caller's Limits,
 * and throws PlistError as soon as one is exceeded. The binary reader follows object references
 * through the offset table and refuses cycles; the XML reader walks libxml2's element tree.
 * parseFile reads a regular file into memory under the same byte limit and hands it to parse. The
 * Value accessors return none whenever the kind does not match.
 */
#include "platform/Plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/Files.h"
#include "platform/TextUnicode.h"
#include "platform/Text.h"

namespace platform::plist {

const Value* Value::find(std::string_view key) const {
    if (kind != Kind::dict) return nullptr;
    // Linear scan in stored order; with a duplicated key the first entry is the one found.
    for (const auto& [k, v] : dict)
        if (k == key) return &v;
    return nullptr;
}

std::optional<std::string> Value::asString() const {
    if (kind == Kind::string) return string;
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const {
    // An integer above INT64_MAX (integerIsUnsigned) is refused rather than returned as a negative
    // number.
    if (kind == Kind::integer && !integerIsUnsigned) return integer;
    return std::nullopt;
}

std::optional<double> Value::asReal() const {
    if (kind == Kind::real) return real;
    // Integers widen to double, using the unsigned reading when integerIsUnsigned is set, so
    // 2^64-1 does not become -1.
    if (kind == Kind::integer)
        return integerIsUnsigned ? static_cast<double>(static_cast<std::uint64_t>(integer))
                                 : static_cast<double>(integer);
    return std::nullopt;
}

std::optional<bool> Value::asBool() const {
    if (kind == Kind::boolean) return boolean;
    return std::nullopt;
}

std::optional<Date> Value::asDate() const {
    if (kind == Kind::date) return date;
    return std::nullopt;
}

namespace {

[[noreturn]] void fail(const std::string& what) { throw PlistError(what); }

// Keeps the whole decode inside the limits, whatever the file claims.
struct Budget {
    const Limits& limits;
    std::size_t objects = 0;
    std::size_t bytes = 0;

    void countObject() {
        if (++objects > limits.maxObjects)
            fail(fmt::format("property list has more than {} objects", limits.maxObjects));
    }
    void countBytes(std::size_t n) {
        // The first test keeps bytes + n from wrapping when a huge n comes from the file.
        if (n > limits.maxBytes || bytes + n > limits.maxBytes)
            fail(fmt::format("property list holds more than {} bytes of text and data", limits.maxBytes));
        bytes += n;
    }
    void checkDepth(std::size_t depth) const {
        if (depth > limits.maxDepth)
            fail(fmt::format("property list is nested deeper than {} levels", limits.maxDepth));
    }
};

// ---------------------------------------------------------------- binary

class BinaryReader {
public:
    BinaryReader(std::span<const std::uint8_t> bytes, const Limits& limits) : bytes_(bytes), budget_{limits} {}

    Value read() {
        // The 32-byte trailer ends the file, and at least one object byte must lie between it and
        // the 8-byte header, hence a minimum of 41 bytes.
        static constexpr std::size_t headerSize = 8, trailerSize = 32;
        if (bytes_.size() < headerSize + trailerSize + 1) fail("binary property list is truncated");
        const std::size_t trailer = bytes_.size() - trailerSize;
        // Byte 6 of the trailer is the offset width, byte 7 the reference width, then three
        // big-endian 64-bit fields: object count, top object and offset-table position.
        offsetSize_ = bytes_[trailer + 6];
        refSize_ = bytes_[trailer + 7];
        const std::uint64_t count = uintAt(trailer + 8, 8);
        const std::uint64_t top = uintAt(trailer + 16, 8);
        const std::uint64_t tableOffset = uintAt(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            fail("binary property list has invalid integer sizes in its trailer");
        if (count == 0) fail("binary property list has no objects");
        // The claimed count is checked against the limit before visiting_ is sized from it, so a
        // forged count cannot force a huge allocation.
        if (count > budget_.limits.maxObjects)
            fail(fmt::format("binary property list claims {} objects, more than the limit of {}", count,
                             budget_.limits.maxObjects));
        if (top >= count) fail("binary property list's top object is out of range");
        // The offset table must lie between header and trailer and hold count entries; dividing
        // instead of multiplying avoids overflow. Example: 3 objects with 2-byte offsets need 6
        // bytes before the trailer.
        if (tableOffset < headerSize || tableOffset > trailer ||
            count > (trailer - tableOffset) / offsetSize_)
            fail("binary property list's offset table is out of range");
        objectCount_ = count;
        tableOffset_ = static_cast<std::size_t>(tableOffset);
        visiting_.assign(static_cast<std::size_t>(count), false);
        return object(top, 0);
    }

private:
    std::uint64_t uintAt(std::size_t pos, std::size_t size) const {
        std::uint64_t v = 0;
        // Big-endian: bytes 0x01 0x02 give 0x0102 = 258.
        for (std::size_t i = 0; i < size; ++i) v = (v << 8) | bytes_[pos + i];
        return v;
    }

    // Object data lies between the header and the offset table.
    void need(std::size_t pos, std::uint64_t size) const {
        // pos is compared first so that tableOffset_ - pos cannot underflow; objects may not run
        // into the offset table.
        if (pos > tableOffset_ || size > tableOffset_ - pos) fail("binary property list object runs past its end");
    }

    std::size_t offsetOf(std::uint64_t index) const {
        const std::uint64_t off = uintAt(tableOffset_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_);
        // An offset inside the header or at or past the table cannot start an object.
        if (off < 8 || off >= tableOffset_) fail("binary property list has an object offset out of range");
        return static_cast<std::size_t>(off);
    }

    // The element count of a marker, with its extended form; advances `pos`.
    std::uint64_t countAt(std::uint8_t marker, std::size_t& pos) const {
        const unsigned low = marker & 0x0F;
        // A low nibble below 15 is the count itself; 15 means an integer object follows whose
        // width is 1, 2, 4 or 8 bytes. Example: 0x5F 0x10 0x28 is an ASCII string of 40
        // characters.
        if (low != 0x0F) return low;
        need(pos, 1);
        const std::uint8_t intMarker = bytes_[pos++];
        if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3)
            fail("binary property list has an invalid object length");
        const std::size_t size = std::size_t{1} << (intMarker & 0x0F);
        need(pos, size);
        const std::uint64_t n = uintAt(pos, size);
        pos += size;
        return n;
    }

    std::uint64_t refAt(std::size_t pos) const {
        const std::uint64_t ref = uintAt(pos, refSize_);
        // Each reference is checked against the object count, so offsetOf never reads beyond the
        // table.
        if (ref >= objectCount_) fail("binary property list has an object reference out of range");
        return ref;
    }

    Value object(std::uint64_t index, std::size_t depth) {
        // Depth and object count are charged before anything is read, and a shared object is
        // charged once per reference to it.
        budget_.checkDepth(depth);
        budget_.countObject();
        std::size_t pos = offsetOf(index);
        need(pos, 1);
        const std::uint8_t marker = bytes_[pos++];
        const unsigned low = marker & 0x0F;
        Value v;
        // The high nibble of the marker selects the type; the low nibble carries a width or count.
        switch (marker >> 4) {
        case 0x0:
            // Only 0x08 (false) and 0x09 (true) are accepted in this group; every other marker
            // here fails.
            if (marker == 0x08 || marker == 0x09) {
                v.kind = Value::Kind::boolean;
                v.boolean = marker == 0x09;
                return v;
            }
            fail(fmt::format("binary property list has an unsupported object (marker 0x{:02X})", marker));
        case 0x1:
            integer(v, pos, low);
            return v;
        case 0x2: {
            // Low nibble 2 means a 4-byte float, 3 an 8-byte double.
            if (low != 2 && low != 3) fail("binary property list has a real of invalid size");
            v.kind = Value::Kind::real;
            v.real = realAt(pos, std::size_t{1} << low);
            return v;
        }
        case 0x3:
            if (marker != 0x33) fail("binary property list has a date of invalid size");
            v.kind = Value::Kind::date;
            // A date is an 8-byte double of seconds on the same scale as parseISODate's result,
            // seconds since 2001-01-01.
            v.date = Date{realAt(pos, 8)};
            return v;
        case 0x4: {
            const std::uint64_t n = countAt(marker, pos);
            // need() runs before countBytes and the size_t cast, so n is known to fit inside the
            // buffer by then.
            need(pos, n);
            budget_.countBytes(static_cast<std::size_t>(n));
            v.kind = Value::Kind::data;
            v.data.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos),
                          bytes_.begin() + static_cast<std::ptrdiff_t>(pos + n));
            return v;
        }
        case 0x5: {
            const std::uint64_t n = countAt(marker, pos);
            need(pos, n);
            budget_.countBytes(static_cast<std::size_t>(n));
            v.kind = Value::Kind::string;
            v.string = text::repairUTF8(
                std::string_view(reinterpret_cast<const char*>(bytes_.data()) + pos, static_cast<std::size_t>(n)));
            return v;
        }
        case 0x6: {
            const std::uint64_t n = countAt(marker, pos);
            // n counts UTF-16 units of two bytes each; the check keeps n * 2 from overflowing.
            if (n > std::numeric_limits<std::uint64_t>::max() / 2) fail("binary property list string is too long");
            need(pos, n * 2);
            budget_.countBytes(static_cast<std::size_t>(n * 2));
            v.kind = Value::Kind::string;
            v.string = utf16(pos, static_cast<std::size_t>(n));
            return v;
        }
        case 0x8: {
            const std::size_t size = low + 1u;
            // The low nibble is the width minus one, so 0 to 15 means 1 to 16 bytes; more than 8
            // cannot fit the 64-bit field.
            if (size > 8) fail("binary property list has a UID wider than 64 bits");
            need(pos, size);
            v.kind = Value::Kind::uid;
            v.integer = static_cast<std::int64_t>(uintAt(pos, size));
            return v;
        }
        case 0xA:
        case 0xC: {  // arrays and sets (a set is read as an array)
            const std::uint64_t n = countAt(marker, pos);
            // Checked before reserving or recursing: all n references must lie inside the object
            // area and n must fit the remaining object budget.
            checkRefs(pos, n);
            v.kind = Value::Kind::array;
            // Only containers are marked, since only they can lead back to themselves.
            Enter enter(*this, index);
            // The reservation is capped at 1024 so a large claimed count costs memory only as
            // elements are actually decoded.
            v.array.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1024)));
            for (std::uint64_t i = 0; i < n; ++i)
                v.array.push_back(object(refAt(pos + static_cast<std::size_t>(i) * refSize_), depth + 1));
            return v;
        }
        case 0xD: {
            const std::uint64_t n = countAt(marker, pos);
            if (n > std::numeric_limits<std::uint64_t>::max() / 2) fail("binary property list dictionary is too long");
            // A dictionary of n pairs stores n key references followed by n value references, 2n
            // in all.
            checkRefs(pos, n * 2);
            v.kind = Value::Kind::dict;
            Enter enter(*this, index);
            v.dict.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1024)));
            const std::size_t values = pos + static_cast<std::size_t>(n) * refSize_;
            for (std::uint64_t i = 0; i < n; ++i) {
                Value key = object(refAt(pos + static_cast<std::size_t>(i) * refSize_), depth + 1);
                // Keys must decode to strings; an integer or data key fails rather than being
                // converted.
                if (key.kind != Value::Kind::string) fail("binary property list has a dictionary key that is not a string");
                Value value = object(refAt(values + static_cast<std::size_t>(i) * refSize_), depth + 1);
                v.dict.emplace_back(std::move(key.string), std::move(value));
            }
            return v;
        }
        default:
            fail(fmt::format("binary property list has an unsupported object (marker 0x{:02X})", marker));
        }
    }

    // Marks a container as being decoded, so that a reference back to it is
    // a cycle (an error) rather than endless recursion.
    struct Enter {
        BinaryReader& r;
        std::size_t index;
        Enter(BinaryReader& reader, std::uint64_t i) : r(reader), index(static_cast<std::size_t>(i)) {
            // The mark is cleared when decoding leaves the container, so the same container
            // reached from two siblings is allowed; only a container met inside its own decoding
            // fails.
            if (r.visiting_[index]) fail("binary property list has a reference cycle");
            r.visiting_[index] = true;
        }
        ~Enter() { r.visiting_[index] = false; }
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;
    };

    void checkRefs(std::size_t pos, std::uint64_t n) const {
        // The min() and the division keep this bound from wrapping. Example: 16 bytes left before
        // the table with 2-byte references allow at most 8 references.
        if (n > (tableOffset_ - std::min(pos, tableOffset_)) / refSize_)
            fail("binary property list container runs past its end");
        // Refuses a container whose element count alone exceeds the objects still allowed.
        if (n > budget_.limits.maxObjects - std::min(budget_.objects, budget_.limits.maxObjects))
            fail(fmt::format("property list has more than {} objects", budget_.limits.maxObjects));
    }

    void integer(Value& v, std::size_t pos, unsigned low) const {
        // The low nibble is log2 of the width: 0 to 4 give 1, 2, 4, 8 or 16 bytes.
        if (low > 4) fail("binary property list has an integer of invalid size");
        const std::size_t size = std::size_t{1} << low;
        need(pos, size);
        v.kind = Value::Kind::integer;
        if (size < 8) {  // 1, 2 and 4 bytes: unsigned
            v.integer = static_cast<std::int64_t>(uintAt(pos, size));
        } else if (size == 8) {  // 8 bytes: signed
            v.integer = static_cast<std::int64_t>(uintAt(pos, 8));
        } else {  // 16 bytes: a signed 128-bit value, kept when it fits in 64 bits
            const std::uint64_t high = uintAt(pos, 8), lowBits = uintAt(pos + 8, 8);
            // A 16-byte value fits when its high half is all zeros (0 to 2^64-1, flagged unsigned
            // above INT64_MAX) or all ones with the low half's top bit set (a negative number).
            // Example: -1 is sixteen 0xFF bytes.
            if (high == 0) {
                v.integer = static_cast<std::int64_t>(lowBits);
                v.integerIsUnsigned = lowBits > static_cast<std::uint64_t>(INT64_MAX);
            } else if (high == ~std::uint64_t{0} && lowBits > static_cast<std::uint64_t>(INT64_MAX)) {
                v.integer = static_cast<std::int64_t>(lowBits);
            } else {
                fail("binary property list has an integer wider than 64 bits");
            }
        }
    }

    double realAt(std::size_t pos, std::size_t size) const {
        need(pos, size);
        const std::uint64_t bits = uintAt(pos, size);
        // The bits are assembled big-endian by uintAt, then copied bit for bit into a float or
        // double.
        if (size == 4) {
            float f;
            const auto b32 = static_cast<std::uint32_t>(bits);
            std::memcpy(&f, &b32, 4);
            return f;
        }
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }

    std::string utf16(std::size_t pos, std::size_t units) const {
        std::string out;
        out.reserve(units);
        text::appendBigEndianUTF16(out, bytes_.data() + pos, units);
        return out;
    }


    std::span<const std::uint8_t> bytes_;
    Budget budget_;
    std::size_t offsetSize_ = 0, refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::size_t tableOffset_ = 0;
    std::vector<bool> visiting_;
};

// ---------------------------------------------------------------- XML

std::string_view trimXMLSpace(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Counts in eras of 400 years (146097 days) so negative years divide correctly; March starts
    // each shifted year, which puts the leap day last. Example: 2001-01-01 gives 11323.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", converted exactly: the whole seconds are
// an integer and only the fraction is parsed as a decimal.
Date parseISODate(std::string_view s) {
    // bad() always throws; its Date return type only lets callers write return bad().
    const auto bad = [&]() -> Date { fail(fmt::format("property list has an invalid date \"{}\"", s)); };
    const auto number = [&](std::size_t at, std::size_t len, int& out) {
        if (at + len > s.size()) return false;
        // Digits are checked by hand because from_chars would also accept a leading minus sign.
        for (std::size_t i = at; i < at + len; ++i)
            if (s[i] < '0' || s[i] > '9') return false;
        return std::from_chars(s.data() + at, s.data() + at + len, out).ec == std::errc();
    };
    int year, month, day, hour, minute, second;
    // Reading four digits first already requires four characters; the size test then guarantees
    // s[19] exists.
    if (!number(0, 4, year) || s.size() < 20 || s[4] != '-' || !number(5, 2, month) || s[7] != '-' ||
        !number(8, 2, day) || s[10] != 'T' || !number(11, 2, hour) || s[13] != ':' || !number(14, 2, minute) ||
        s[16] != ':' || !number(17, 2, second))
        return bad();
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 ||
        day > monthDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0) || hour > 23 || minute > 59 || second > 59)
        return bad();
    std::size_t pos = 19;
    double fraction = 0;
    if (s[pos] == '.') {
        std::size_t end = pos + 1;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        if (end == pos + 1) return bad();
        // Example: ".25" becomes "0.25", parsed as 0.25; the digits were already checked, so the
        // result of from_chars is not inspected.
        const std::string decimal = "0" + std::string(s.substr(pos, end - pos));
        std::from_chars(decimal.data(), decimal.data() + decimal.size(), fraction);
        pos = end;
    }
    // Only "Z" may end the text: a time-zone offset is refused.
    if (pos + 1 != s.size() || s[pos] != 'Z') return bad();
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                              daysFromCivil(2001, 1, 1);
    // Example: "2001-01-02T00:00:01.5Z" gives days 1, whole 86401 and a Date of 86401.5 seconds
    // since 2001-01-01; earlier dates are negative.
    const std::int64_t whole = days * 86400 + hour * 3600 + minute * 60 + second;
    return Date{static_cast<double>(whole) + fraction};
}

std::vector<std::uint8_t> decodeBase64(std::string_view s) {
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    bool padding = false;
    for (const char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') { padding = true; continue; }
        else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
        else fail("property list has invalid base64 in <data>");
        // Once any "=" is seen, only more "=" and white space may follow.
        if (padding) fail("property list has base64 data after its padding");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // acc keeps only the leftover bits (at most 4), so it stays small. Example: "TWE="
            // gives 18 bits, two bytes, and two leftover bits that are dropped.
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}

class XMLReader {
public:
    explicit XMLReader(const Limits& limits) : budget_{limits} {}

    Value read(std::span<const std::uint8_t> bytes) {
        // libxml2's global initialisation runs once per process, whichever thread parses first.
        static std::once_flag initialised;
        std::call_once(initialised, [] { xmlInitParser(); });
        // xmlReadMemory takes an int length.
        if (bytes.size() > static_cast<std::size_t>(INT_MAX)) fail("property list is too large");
        // No network, no entity substitution, no DTD loading: a hostile file
        // can make the parser neither fetch nor expand anything.
        const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
        xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                                      nullptr, nullptr, options);
        if (doc == nullptr) fail("data is not a property list (not binary, and not well-formed XML)");
        struct Free {
            xmlDocPtr d;
            ~Free() { xmlFreeDoc(d); }
        } freeDoc{doc};
        const xmlNode* root = xmlDocGetRootElement(doc);
        if (root == nullptr) fail("XML property list has no root element");
        // A <plist> root must hold exactly one value element; any other root element is read as
        // the value itself.
        if (is(root, "plist")) {
            const xmlNode* only = nullptr;
            for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
                if (!isContent(c)) continue;
                if (only != nullptr) fail("XML property list has more than one top-level value");
                only = c;
            }
            if (only == nullptr) fail("XML property list is empty");
            return value(only, 0);
        }
        return value(root, 0);
    }

private:
    static bool is(const xmlNode* n, const char* name) {
        return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
    }

    // Elements count; comments, processing instructions and white space do
    // not; any other text or an entity reference is an error.
    static bool isContent(const xmlNode* n) {
        switch (n->type) {
        case XML_ELEMENT_NODE:
            return true;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            // White-space text between elements is ignored; any other text fails.
            if (!trimXMLSpace(reinterpret_cast<const char*>(n->content ? n->content : BAD_CAST "")).empty())
                fail("XML property list has text outside a value");
            return false;
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return false;
        default:
            fail("XML property list has an unsupported node (entity references are not expanded)");
        }
    }

    std::string textOf(const xmlNode* n) {
        std::string out;
        for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
            if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
                // Text pieces are joined, so text split by a comment reads as one string.
                if (c->content != nullptr) out += reinterpret_cast<const char*>(c->content);
            } else if (c->type != XML_COMMENT_NODE && c->type != XML_PI_NODE) {
                fail(fmt::format("XML property list has markup inside <{}>", reinterpret_cast<const char*>(n->name)));
            }
        }
        // The whole text is charged, including white space later trimmed.
        budget_.countBytes(out.size());
        return out;
    }

    Value value(const xmlNode* n, std::size_t depth) {
        budget_.checkDepth(depth);
        budget_.countObject();
        const std::string name = reinterpret_cast<const char*>(n->name);
        Value v;
        if (name == "string") {
            v.kind = Value::Kind::string;
            v.string = text::repairUTF8(textOf(n));
        } else if (name == "integer") {
            v.kind = Value::Kind::integer;
            // Numbers and dates are trimmed; <string> and <data> text is not, and decodeBase64
            // skips white space itself.
            parseInteger(trimXMLSpace(textOf(n)), v);
        } else if (name == "real") {
            v.kind = Value::Kind::real;
            v.real = parseReal(trimXMLSpace(textOf(n)));
        } else if (name == "true" || name == "false") {
            v.kind = Value::Kind::boolean;
            v.boolean = name == "true";
        } else if (name == "date") {
            v.kind = Value::Kind::date;
            v.date = parseISODate(trimXMLSpace(textOf(n)));
        } else if (name == "data") {
            v.kind = Value::Kind::data;
            v.data = decodeBase64(textOf(n));
        } else if (name == "array") {
            v.kind = Value::Kind::array;
            for (const xmlNode* c = n->children; c != nullptr; c = c->next)
                if (isContent(c)) v.array.push_back(value(c, depth + 1));
        } else if (name == "dict") {
            v.kind = Value::Kind::dict;
            std::optional<std::string> key;
            for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
                if (!isContent(c)) continue;
                if (!key) {
                    if (!is(c, "key")) fail("XML property list has a dictionary value without a <key>");
                    // A key is charged as an object too, as in the binary form where keys are
                    // separate objects.
                    budget_.countObject();
                    key = text::repairUTF8(textOf(c));
                } else {
                    if (is(c, "key")) fail("XML property list has a <key> without a value");
                    // Duplicate keys are kept in order; find() returns the first.
                    v.dict.emplace_back(std::move(*key), value(c, depth + 1));
                    key.reset();
                }
            }
            if (key) fail("XML property list has a <key> without a value");
        } else {
            fail(fmt::format("XML property list has an unknown element <{}>", name));
        }
        return v;
    }

    static void parseInteger(std::string_view s, Value& v) {
        const auto bad = [&] { fail(fmt::format("XML property list has an invalid integer \"{}\"", s)); };
        bool negative = false;
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
            negative = s.front() == '-';
            s.remove_prefix(1);
        }
        int base = 10;
        // The 0x prefix is taken only when something follows it, so "0x" alone fails as decimal.
        // Example: "-0x10" gives -16.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        // from_chars into an unsigned type refuses any sign, so "--5" fails.
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size()) bad();
        if (negative) {
            if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) bad();
            // Negative magnitudes up to 2^63 are allowed; two's complement negation turns 2^63
            // into INT64_MIN.
            v.integer = static_cast<std::int64_t>(~magnitude + 1);
        } else {
            v.integer = static_cast<std::int64_t>(magnitude);
            // Positive values above INT64_MAX keep their bits in the signed field and are flagged,
            // as in the binary reader.
            v.integerIsUnsigned = magnitude > static_cast<std::uint64_t>(INT64_MAX);
        }
    }

    static double parseReal(std::string_view s) {
        std::string_view digits = s;
        bool negative = false;
        // from_chars does not accept a leading plus, so the sign is handled here and a second
        // minus is refused below. Example: "+2.5" gives 2.5, "+-1" fails.
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        double d = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        if (digits.empty() || digits.front() == '-' || ec != std::errc() || end != digits.data() + digits.size())
            fail(fmt::format("XML property list has an invalid real \"{}\"", s));
        return negative ? -d : d;
    }

    Budget budget_;
};

}  // namespace

Value parse(std::span<const std::uint8_t> bytes, const Limits& limits) {
    if (bytes.size() > limits.maxBytes)
        fail(fmt::format("property list is larger than the limit of {} bytes", limits.maxBytes));
    static constexpr std::string_view magic = "bplist";
    // Data beginning "bplist" is never tried as XML: any version other than "00" fails.
    if (bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0) {
        if (bytes.size() < 8 || std::memcmp(bytes.data() + 6, "00", 2) != 0)
            fail("binary property list has an unsupported version");
        return BinaryReader(bytes, limits).read();
    }
    return XMLReader(limits).read(bytes);
}

Value parseFile(const std::filesystem::path& path, const Limits& limits) {
    // Failures to open, stat or read throw PlistFileError carrying errno; a wrong file kind or
    // size throws the plain PlistError from fail().
    UniqueFD fd(openNoAtime(path, O_RDONLY));
    if (!fd) {
        const int code = errno;
        throw PlistFileError(fmt::format("cannot open {}: {}", path.string(), std::strerror(code)), code);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        const int code = errno;
        throw PlistFileError(fmt::format("cannot read {}: {}", path.string(), std::strerror(code)), code);
    }
    // Only regular files are read, so a FIFO or device in the file's place is refused.
    if (!S_ISREG(st.st_mode)) fail(fmt::format("cannot read {}: not a regular file", path.string()));
    // The size is checked before reserving, so the reservation is bounded by the limit.
    if (static_cast<std::uint64_t>(st.st_size) > limits.maxBytes)
        fail(fmt::format("property list is larger than the limit of {} bytes", limits.maxBytes));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            throw PlistFileError(fmt::format("cannot read {}: {}", path.string(), std::strerror(code)), code);
        }
        if (n == 0) break;
        // The file may grow while it is read; the limit still holds.
        if (bytes.size() + static_cast<std::size_t>(n) > limits.maxBytes)
            fail(fmt::format("property list is larger than the limit of {} bytes", limits.maxBytes));
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return parse(std::span<const std::uint8_t>(bytes), limits);
}

}  // namespace platform::plist
