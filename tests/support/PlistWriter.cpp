/*
 * Builds plist Values through small factory functions and writes them either as binary property
 * lists or as XML. For binary output, Flat walks the tree depth-first and gives every value and
 * every dict key its own object index. encode then writes each object, with child references of
 * refSize bytes, and assembleBinaryPlist puts the objects after the "bplist00" header, followed by
 * the offset table and a 32-byte trailer. Nothing is shared or deduplicated, so an equal string is
 * written once per occurrence. XML output is a separate recursive walk that indents with one tab
 * per level.
 */
#include "support/PlistWriter.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace testsupport::plist {

using Kind = Value::Kind;

Value str(std::string_view text) {
    Value v;
    v.kind = Kind::string;
    v.string = std::string(text);
    return v;
}

Value integer(std::int64_t i) {
    Value v;
    v.kind = Kind::integer;
    v.integer = i;
    return v;
}

Value unsignedInteger(std::uint64_t u) {
    // Values above INT64_MAX wrap to negative in the int64 field; the flag tells encode and xml to
    // read the bits back as unsigned, and binary output then uses the 16-byte form.
    Value v = integer(static_cast<std::int64_t>(u));
    v.integerIsUnsigned = u > static_cast<std::uint64_t>(INT64_MAX);
    return v;
}

Value real(double d) {
    Value v;
    v.kind = Kind::real;
    v.real = d;
    return v;
}

Value boolean(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
}

Value date(platform::Date d) {
    Value v;
    v.kind = Kind::date;
    v.date = d;
    return v;
}

Value date(double secondsSince2001) { return date(platform::Date{secondsSince2001}); }

Value data(std::vector<std::uint8_t> bytes) {
    Value v;
    v.kind = Kind::data;
    v.data = std::move(bytes);
    return v;
}

Value data(std::string_view bytes) { return data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }
Value data(const std::string& bytes) { return data(std::string_view(bytes)); }
Value data(const char* bytes) { return data(std::string_view(bytes)); }

Value uid(std::uint64_t u) {
    Value v;
    v.kind = Kind::uid;
    // The UID is kept in the integer field; both writers cast it back to uint64 when writing.
    v.integer = static_cast<std::int64_t>(u);
    return v;
}

Value array(std::vector<Value> items) {
    Value v;
    v.kind = Kind::array;
    v.array = std::move(items);
    return v;
}

Value dict(std::vector<std::pair<std::string, Value>> entries) {
    Value v;
    v.kind = Kind::dict;
    v.dict = std::move(entries);
    return v;
}

namespace {

// Writes the low `size` bytes of v, most significant first; e.g. v 0x012C with size 2 gives 0x01,
// 0x2C.
void appendBE(std::string& out, std::uint64_t v, unsigned size) {
    for (unsigned i = size; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Returns the smallest of 1, 2, 4 or 8 bytes that holds v, so widths of 3 or 5 to 7 bytes are
// never chosen.
unsigned bytesFor(std::uint64_t v) {
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFF) return 4;
    return 8;
}

// Maps a width to the exponent nibble of an integer marker: 1 gives 0, 2 gives 1, 4 gives 2, 8
// gives 3.
unsigned log2Size(unsigned size) { return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : 4; }

// The high nibble is the type. A count below 15 fits in the low nibble; a larger count sets the
// nibble to 0xF and follows it with an integer object, e.g. 20 data bytes give 0x4F, 0x10, 0x14.
void appendMarker(std::string& out, unsigned type, std::uint64_t count) {
    if (count < 15) {
        out += static_cast<char>(type << 4 | count);
    } else {
        out += static_cast<char>(type << 4 | 0xF);
        const unsigned size = bytesFor(count);
        out += static_cast<char>(0x10 | log2Size(size));
        appendBE(out, count, size);
    }
}

// Takes the sequence length from the lead byte, gathers six bits per continuation byte, and
// re-encodes code points at or above 0x10000 as a surrogate pair, e.g. U+1F600 leaves 0xF600 after
// the subtraction and becomes 0xD83D, 0xDE00.
std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::uint32_t c;
        std::size_t n;
        if (b < 0x80) c = b, n = 1;
        else if (b < 0xE0) c = b & 0x1F, n = 2;
        else if (b < 0xF0) c = b & 0x0F, n = 3;
        else c = b & 0x07, n = 4;
        // The bound on i + k stops a sequence cut short at the end of the text from reading past
        // it.
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Flattens the tree: each value and each key is one object; containers hold
// the indices of their children.
struct Flat {
    // Exactly one of value or key is set; children are indices into objects.
    struct Object {
        const Value* value = nullptr;
        const std::string* key = nullptr;
        std::vector<std::uint64_t> children;
    };
    std::vector<Object> objects;

    // Depth-first, so a parent always gets a lower index than its children and the root is object
    // 0, the top that toBinaryPlist passes.
    std::uint64_t add(const Value& v) {
        // The code keeps an index rather than a reference because the recursive calls push more
        // objects and may reallocate the vector; children are stored through objects[index] only
        // at the end.
        const std::uint64_t index = objects.size();
        objects.push_back({&v, nullptr, {}});
        std::vector<std::uint64_t> children;
        if (v.kind == Kind::array) {
            for (const auto& item : v.array) children.push_back(add(item));
        } else if (v.kind == Kind::dict) {
            std::vector<std::uint64_t> values;
            for (const auto& [k, item] : v.dict) {
                // All keys of a dict are pushed first, side by side, and only then each value
                // subtree. children therefore lists the key references and then the value
                // references, the order a binary dict needs, and encode halves the count.
                children.push_back(objects.size());
                objects.push_back({nullptr, &k, {}});
            }
            for (const auto& [k, item] : v.dict) values.push_back(add(item));
            children.insert(children.end(), values.begin(), values.end());
        }
        objects[index].children = std::move(children);
        return index;
    }
};

// Pure ASCII is written under marker 0x5 with one byte per character. Anything else goes under
// 0x6, counted in UTF-16 units with each unit big-endian.
void appendString(std::string& out, std::string_view s) {
    bool ascii = true;
    for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        appendMarker(out, 0x5, s.size());
        out += s;
        return;
    }
    const std::u16string units = toUTF16(s);
    appendMarker(out, 0x6, units.size());
    for (const char16_t u : units) appendBE(out, u, 2);
}

// Writes the IEEE bits big-endian, so the bytes do not depend on the host's byte order.
void appendDouble(std::string& out, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    appendBE(out, bits, 8);
}

// refSize must be the width used for every reference in the file, the same one later given to
// assembleBinaryPlist.
void encode(std::string& out, const Flat::Object& o, unsigned refSize) {
    if (o.key != nullptr) return appendString(out, *o.key);
    const Value& v = *o.value;
    switch (v.kind) {
    case Kind::string:
        return appendString(out, v.string);
    case Kind::integer: {
        // An unsigned value above INT64_MAX uses marker 0x14 and 16 bytes with the upper eight
        // zero. A negative value always takes 8 two's-complement bytes. Any other value takes the
        // smallest width, e.g. 300 gives 0x11, 0x01, 0x2C.
        const auto u = static_cast<std::uint64_t>(v.integer);
        if (v.integerIsUnsigned) {
            out += '\x14';
            appendBE(out, 0, 8);
            appendBE(out, u, 8);
        } else if (v.integer < 0) {
            out += '\x13';
            appendBE(out, u, 8);
        } else {
            const unsigned size = bytesFor(u);
            out += static_cast<char>(0x10 | log2Size(size));
            appendBE(out, u, size);
        }
        return;
    }
    case Kind::real:
        out += '\x23';
        return appendDouble(out, v.real);
    case Kind::boolean:
        out += v.boolean ? '\x09' : '\x08';
        return;
    case Kind::date:
        out += '\x33';
        return appendDouble(out, v.date.seconds);
    case Kind::data:
        appendMarker(out, 0x4, v.data.size());
        out.append(v.data.begin(), v.data.end());
        return;
    case Kind::uid: {
        // The low nibble of a UID marker is the size minus one: 0x80, 0x81, 0x83 or 0x87.
        const unsigned size = bytesFor(static_cast<std::uint64_t>(v.integer));
        out += static_cast<char>(0x80 | (size - 1));
        appendBE(out, static_cast<std::uint64_t>(v.integer), size);
        return;
    }
    case Kind::array:
    case Kind::dict:
        // A dict's count is its number of pairs, half of children, because both keys and values
        // are listed there.
        appendMarker(out, v.kind == Kind::array ? 0xA : 0xD,
                     v.kind == Kind::array ? o.children.size() : o.children.size() / 2);
        for (const auto child : o.children) appendBE(out, child, refSize);
        return;
    }
}

// ---- XML

std::string escape(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Standard base64 with '=' padding for a final group of one or two bytes. A line break follows
// every 17 groups (68 characters), only when more bytes follow, so the output never ends in a
// break.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= bytes[i + 2];
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
        if ((i / 3 + 1) % 17 == 0 && i + 3 < bytes.size()) out += "\n";  // wrapped like the system's writer
    }
    return out;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Counts years from March so that the leap day falls at the end of a year; an era is a
    // 400-year cycle of 146097 days. The negative branch makes the division round down for days
    // before the epoch's era.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted at the end of the March-based year, so they belong to the
    // next calendar year.
    y += m <= 2;
}

// Formats seconds since 2001 as UTC; e.g. 0.25 gives whole 0, total 978307200, days 11323, rest 0,
// which is "2001-01-01T00:00:00.25Z".
std::string isoDate(double seconds) {
    const double whole = std::floor(seconds);
    const double fraction = seconds - whole;  // exact
    const auto total = static_cast<std::int64_t>(whole) + 978307200;  // Unix seconds
    // Division truncates toward zero, so a negative total needs its remainder moved into [0,
    // 86400): total -1 gives days 0 and rest -1, adjusted to days -1 and rest 86399, which is
    // 1969-12-31T23:59:59.
    std::int64_t days = total / 86400, rest = total % 86400;
    if (rest < 0) rest += 86400, days -= 1;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
    if (fraction != 0) text += fmt::format("{}", fraction).substr(1);  // "0.25" -> ".25"
    return text + "Z";
}

// Writes one tab per depth before each opening tag. Closing tags, dict keys and a data element's
// base64 line use the same indent as their element.
void xml(std::string& out, const Value& v, int depth) {
    const std::string indent(static_cast<std::size_t>(depth), '\t');
    out += indent;
    switch (v.kind) {
    case Kind::string: out += "<string>" + escape(v.string) + "</string>\n"; return;
    case Kind::integer:
        out += v.integerIsUnsigned ? fmt::format("<integer>{}</integer>\n", static_cast<std::uint64_t>(v.integer))
                                   : fmt::format("<integer>{}</integer>\n", v.integer);
        return;
    case Kind::real:
        // Non-finite reals are spelled nan, +infinity and -infinity instead of the formatter's own
        // output.
        if (std::isnan(v.real)) out += "<real>nan</real>\n";
        else if (std::isinf(v.real)) out += v.real > 0 ? "<real>+infinity</real>\n" : "<real>-infinity</real>\n";
        else out += fmt::format("<real>{}</real>\n", v.real);
        return;
    case Kind::boolean: out += v.boolean ? "<true/>\n" : "<false/>\n"; return;
    case Kind::date: out += "<date>" + isoDate(v.date.seconds) + "</date>\n"; return;
    case Kind::data: out += "<data>\n" + indent + base64(v.data) + "\n" + indent + "</data>\n"; return;
    case Kind::uid:
        out += fmt::format("<dict>\n{0}\t<key>CF$UID</key>\n{0}\t<integer>{1}</integer>\n{0}</dict>\n", indent,
                           static_cast<std::uint64_t>(v.integer));
        return;
    case Kind::array:
        if (v.array.empty()) {
            out += "<array/>\n";
            return;
        }
        out += "<array>\n";
        for (const auto& item : v.array) xml(out, item, depth + 1);
        out += indent + "</array>\n";
        return;
    case Kind::dict:
        if (v.dict.empty()) {
            out += "<dict/>\n";
            return;
        }
        out += "<dict>\n";
        for (const auto& [k, item] : v.dict) {
            out += indent + "\t<key>" + escape(k) + "</key>\n";
            xml(out, item, depth + 1);
        }
        out += indent + "</dict>\n";
        return;
    }
}

}  // namespace

// Records each object's offset while appending it. The trailer then holds six zero bytes, the
// offset width, the reference width, and three 8-byte big-endian fields: the object count, the top
// index and the table position. appendBE keeps only the low offsetSize bytes, so the caller must
// choose a width that holds the largest offset.
std::string assembleBinaryPlist(const std::vector<std::string>& objects, std::uint64_t top, unsigned refSize,
                                unsigned offsetSize, std::uint64_t objectCount) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    const std::uint64_t tableOffset = out.size();
    for (const auto off : offsets) appendBE(out, off, offsetSize);
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    // UINT64_MAX stands for objects.size(); any other count is written as given, even when it
    // disagrees with the objects.
    appendBE(out, objectCount == UINT64_MAX ? objects.size() : objectCount, 8);
    appendBE(out, top, 8);
    appendBE(out, tableOffset, 8);
    return out;
}

std::string toBinaryPlist(const Value& value) {
    Flat flat;
    flat.add(value);
    // The widest reference is the last index; e.g. 256 objects give index 255 and 1 byte, while
    // 257 objects need 2 bytes.
    const unsigned refSize = bytesFor(flat.objects.size() - 1);
    std::vector<std::string> objects;
    // Starts at the 8-byte header and ends where the offset table begins. Every object offset lies
    // below that point, so bytesFor(end) is wide enough for all of them.
    std::size_t end = 8;
    for (const auto& o : flat.objects) {
        std::string bytes;
        encode(bytes, o, refSize);
        end += bytes.size();
        objects.push_back(std::move(bytes));
    }
    return assembleBinaryPlist(objects, 0, refSize, bytesFor(end));
}

std::string toXMLPlist(const Value& value) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    xml(out, value, 0);
    return out + "</plist>\n";
}

}  // namespace testsupport::plist
