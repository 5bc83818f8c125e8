/*
 * Writes typed-stream bytes of archived attributed strings for tests, following the layout in the
 * header. attributedString appends records in order while it counts shared strings and objects,
 * because later records point back to earlier ones by index instead of repeating them. plainString
 * and scanOnly build shorter blobs without that bookkeeping, and length gives the variable-width
 * lengths that all three use.
 */
#include "support/TypedStreamBuilder.h"

namespace testsupport::typedstream {

namespace {

// A new shared string: the 0x84 marker, its length, then its bytes. Each call takes the next index
// in the string table.
std::string newString(std::string_view s) { return "\x84" + length(s.size()) + std::string(s); }

const std::string header = std::string("\x04\x0B", 2) + "streamtyped" + "\x81\xE8\x03";

}  // namespace

// Example: 5 gives the single byte 05, 200 gives 81 C8 00 (low byte first), and 70000 gives 82 70
// 11 01 00.
std::string length(std::size_t n) {
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    if (n <= 0xFFFF) return std::string{'\x81', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
    std::string out = "\x82";
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out;
}

std::string attributedString(std::string_view text, const Options& o) {
    // Shared strings: 0 "@", 1 root class, 2 NSAttributedString (mutable root only), ...
    // Objects: 0 root, 1 root class, [2 NSAttributedString], NSObject, string object, ...
    std::string s = header + newString("@");
    int strings = 1, objects = 1;  // "@", root instance
    // A back-reference is one byte, 0x92 plus the index. Strings and objects are counted
    // separately, so the same byte can name either kind depending on where it appears.
    const auto ref = [](int index) { return std::string(1, static_cast<char>(0x92 + index)); };
    s += "\x84\x84";
    s += newString(o.mutableRoot ? "NSMutableAttributedString" : "NSAttributedString") + std::string(1, '\0');
    ++strings, ++objects;
    if (o.mutableRoot) {
        s += "\x84" + newString("NSAttributedString") + std::string(1, '\0');
        ++strings, ++objects;
    }
    // With the defaults this is 3, giving 0x95 as in the layout; without mutableRoot it is 2.
    const int nsObjectClass = objects;
    s += "\x84" + newString("NSObject") + std::string(1, '\0') + "\x85";
    ++strings, ++objects;
    // The string object.
    s += ref(0) + "\x84";
    ++objects;
    int nsStringClass;
    if (o.mutableString) {
        s += "\x84" + newString("NSMutableString") + "\x01";
        ++strings, ++objects;
        // With the defaults the string's class is object 6 and "+" becomes string 6, so the key
        // below starts with 98 98, as in the layout.
        nsStringClass = objects;
        s += "\x84" + newString("NSString") + "\x01" + ref(nsObjectClass);
        ++strings, ++objects;
    } else {
        nsStringClass = objects;
        s += "\x84" + newString("NSString") + "\x01" + ref(nsObjectClass);
        ++strings, ++objects;
    }
    const int plus = strings;
    s += newString("+") + length(text.size()) + std::string(text) + "\x86";
    ++strings;
    if (o.attributes) {
        s += newString("iI") + "\x01" + length(text.size());
        ++strings;
        s += ref(0) + "\x84\x84" + newString("NSDictionary") + std::string(1, '\0') + ref(nsObjectClass);
        // The dictionary instance and its class take two object indexes, and its name takes one
        // string index.
        ++objects, ++objects, ++strings;
        // With the defaults "i" is string 9, which is why the value's type reads 9B 9B.
        const int intType = strings;
        s += newString("i") + "\x01";
        ++strings;
        // Key: an NSString object (its class and its "+" type are back-references).
        s += ref(0) + "\x84" + ref(nsStringClass) + ref(plus) + length(29) + "__kIMMessagePartAttributeName" + "\x86";
        ++objects;
        // Value: an NSNumber (or a further class).
        const std::string valueClass = o.extraClass.empty() ? "NSNumber" : o.extraClass;
        s += ref(0) + "\x84\x84" + newString(valueClass) + std::string(1, '\0') + "\x84" + newString("NSValue") +
             std::string(1, '\0') + ref(nsObjectClass);
        // The value object, its class and NSValue take three objects; the two class names take two
        // strings.
        objects += 3, strings += 2;
        s += newString("*") + "\x84" + ref(intType) + ref(intType) + std::string(1, '\0') + "\x86";
        ++strings;
        s += "\x86";  // end of dictionary
    }
    // Leaving this out gives an archive that stops before the root's end marker.
    if (o.trailingEnd) s += "\x86";  // end of root
    return s;
}

// The root class here is NSString directly under NSObject. No later record needs back-references,
// so nothing is counted.
std::string plainString(std::string_view text) {
    std::string s = header + newString("@");
    s += "\x84\x84" + newString("NSString") + "\x01" + "\x84" + newString("NSObject") + std::string(1, '\0') + "\x85";
    s += newString("+") + length(text.size()) + std::string(text) + "\x86";
    return s;
}

// Not an archive: there is no header and no class records, only the byte run placed `gap` bytes
// after "NSString".
std::string scanOnly(std::string_view text, std::size_t gap) {
    return std::string("NSString") + std::string(gap, 'x') + "\x01\x2B" + length(text.size()) + std::string(text);
}

}  // namespace testsupport::typedstream
