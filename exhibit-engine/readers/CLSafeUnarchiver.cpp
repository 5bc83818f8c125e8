/*
 * Reads a typed-stream archive with one cursor and one failure flag; TypedStreamReader implements
 * the grammar below. Every read checks the bounds first, and any failure clears ok_ for good, so
 * rootText rejects the blob. Shared strings go in strings_ and objects and classes in objects_,
 * each numbered in first-met order. Back-references may only point at entries already in those
 * tables. Recursion is bounded by maxDepth and each table by maxObjects. Text is taken only from
 * the first value group of a string or attributed-string object, and the root must consume the
 * blob exactly.
 */
#include <algorithm>
#include <cstring>

#include "exhibit-engine/readers/AttributedBodyDecoder.h"
#include "platform/Text.h"

// A restricted reader of the typed-stream archive format:
//
//   stream   := header(0x04 0x0B "streamtyped") version(int) group
//   group    := typeString value...            (one value per type character)
//   int      := 0x81 int16 | 0x82 int32 | any other byte as a signed char
//   shared   := 0x84 int bytes (new, numbered from 0) | 0x85 (nil) | int (back-reference: n + 110)
//   object   := 0x84 class group... 0x86 (new) | 0x85 (nil) | int (back-reference)
//   class    := 0x84 shared(name) int(version) class(superclass) | 0x85 | int (back-reference)
//
// Shared strings and objects (instances and classes, in the order they are
// first met) are numbered in two separate tables.
namespace courtleaf {

namespace {

// Single-use: the cursor and both tables belong to one blob.
class TypedStreamReader {
public:
    explicit TypedStreamReader(Bytes blob) : b_(blob) {}

    // Expects, in order, the header, a version int, a root type string of exactly "@", and one
    // object. The bytes must then be fully consumed, and the root must carry text and be one of
    // the four string classes.
    std::optional<std::string> rootText() {
        const auto& header = AttributedBodyDecoder::streamHeader();
        if (b_.size() < header.size() || !std::equal(header.begin(), header.end(), b_.begin())) return std::nullopt;
        pos_ = header.size();
        if (!readInt()) return std::nullopt;  // system version
        const auto types = readShared();
        if (!ok_ || !types || *types != "@") return std::nullopt;
        const std::optional<Value> root = readObject(0);
        // Trailing bytes after the root object reject the blob.
        if (!ok_ || !root || pos_ != b_.size()) return std::nullopt;
        if (!root->text) return std::nullopt;
        const std::string& cls = root->className;
        if (cls != "NSAttributedString" && cls != "NSMutableAttributedString" && cls != "NSString" &&
            cls != "NSMutableString")
            return std::nullopt;
        return root->text;
    }

private:
    // Classes and instances share one numbering, so a back-reference must also be checked for the
    // right kind.
    struct Entry {
        bool isClass = false;
        std::string name;  // class name, or the class name of an instance
        std::optional<std::string> text;
    };
    struct Value {
        std::string className;
        std::optional<std::string> text;
    };

    // Returns false so that bool callers can write return fail().
    bool fail() {
        ok_ = false;
        return false;
    }
    std::optional<std::uint8_t> next() {
        if (pos_ >= b_.size()) {
            fail();
            return std::nullopt;
        }
        return b_[pos_++];
    }
    std::optional<std::uint8_t> peek() {
        if (pos_ >= b_.size()) {
            fail();
            return std::nullopt;
        }
        return b_[pos_];
    }
    bool need(std::size_t n) {
        // Written as n > size - pos_ so that pos_ + n cannot overflow.
        if (pos_ > b_.size() || n > b_.size() - pos_) return fail();
        return true;
    }
    // 0x81 and 0x82 take 2 or 4 following bytes. 0x83 is rejected here because only the float and
    // 64-bit cases accept it, and they handle it before calling. Any other byte is itself the
    // value, sign-extended. Example: 0x92 gives -110.
    std::optional<std::int64_t> intAfter(std::uint8_t first) {
        if (first == 0x81) {
            if (!need(2)) return std::nullopt;
            std::int16_t v;
            std::memcpy(&v, b_.data() + pos_, 2);
            pos_ += 2;
            return v;
        }
        if (first == 0x82) {
            if (!need(4)) return std::nullopt;
            std::int32_t v;
            std::memcpy(&v, b_.data() + pos_, 4);
            pos_ += 4;
            return v;
        }
        if (first == 0x83) {
            fail();
            return std::nullopt;
        }
        return static_cast<std::int8_t>(first);
    }
    std::optional<std::int64_t> readInt() {
        auto first = next();
        if (!first) return std::nullopt;
        return intAfter(*first);
    }
    // The table index is the value plus 110, checked against the table's current size. Example:
    // 0x92 gives -110 + 110 = 0, the first entry.
    std::optional<std::size_t> reference(std::uint8_t first, std::size_t tableSize) {
        auto v = intAfter(first);
        if (!v) return std::nullopt;
        const std::int64_t index = *v + 110;
        if (index < 0 || static_cast<std::size_t>(index) >= tableSize) {
            fail();
            return std::nullopt;
        }
        return static_cast<std::size_t>(index);
    }
    std::optional<std::string> bytesOf(std::int64_t length) {
        // A negative length, such as 0x81 FF FF giving -1, fails.
        if (length < 0 || !need(static_cast<std::size_t>(length))) {
            fail();
            return std::nullopt;
        }
        std::string out(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return out;
    }

    // A shared string; nil gives none with ok_ still set.
    std::optional<std::string> readShared() {
        auto first = next();
        if (!first) return std::nullopt;
        if (*first == 0x85) return std::nullopt;
        if (*first == 0x84) {
            auto length = readInt();
            if (!length) return std::nullopt;
            auto text = bytesOf(*length);
            if (!text) return std::nullopt;
            // The cap is checked before growing, so strings_ never exceeds maxObjects.
            if (strings_.size() >= CLSafeUnarchiver::maxObjects) {
                fail();
                return std::nullopt;
            }
            strings_.push_back(*text);
            return text;
        }
        auto index = reference(*first, strings_.size());
        if (!index) return std::nullopt;
        return strings_[*index];
    }

    bool allowed(const std::string& name) {
        const auto& names = AttributedBodyDecoder::allowedClasses();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    bool registerEntry(Entry e) {
        if (objects_.size() >= CLSafeUnarchiver::maxObjects) return fail();
        objects_.push_back(std::move(e));
        return true;
    }

    // A class; its name, or "" for nil. Fails on unknown classes.
    std::optional<std::string> readClass(int depth) {
        if (depth > CLSafeUnarchiver::maxDepth) {
            fail();
            return std::nullopt;
        }
        auto first = next();
        if (!first) return std::nullopt;
        if (*first == 0x85) return std::string();
        if (*first == 0x84) {
            auto name = readShared();
            // An unknown class name fails the whole archive at once.
            if (!ok_ || !name || !allowed(*name)) {
                fail();
                return std::nullopt;
            }
            if (!readInt()) return std::nullopt;
            if (!registerEntry({true, *name, std::nullopt})) return std::nullopt;
            if (!readClass(depth + 1)) return std::nullopt;
            return name;
        }
        auto index = reference(*first, objects_.size());
        if (!index) return std::nullopt;
        if (!objects_[*index].isClass) {
            fail();
            return std::nullopt;
        }
        return objects_[*index].name;
    }

    std::optional<Value> readObject(int depth) {
        if (depth > CLSafeUnarchiver::maxDepth) {
            fail();
            return std::nullopt;
        }
        auto first = next();
        if (!first) return std::nullopt;
        // A nil object gives an empty class name and no text.
        if (*first == 0x85) return Value{};
        if (*first != 0x84) {
            auto index = reference(*first, objects_.size());
            if (!index) return std::nullopt;
            const Entry& e = objects_[*index];
            if (e.isClass) {
                fail();
                return std::nullopt;
            }
            return Value{e.name, e.text};
        }
        // The object's slot is taken before its class and contents are read, so nested objects
        // number after it. Its name is filled in once the class is known.
        const std::size_t self = objects_.size();
        if (!registerEntry({false, {}, std::nullopt})) return std::nullopt;
        auto cls = readClass(depth + 1);
        // A failed or nil class fails the object.
        if (!cls || cls->empty()) {
            fail();
            return std::nullopt;
        }
        objects_[self].name = *cls;
        const bool isString = *cls == "NSString" || *cls == "NSMutableString";
        const bool isAttributed = *cls == "NSAttributedString" || *cls == "NSMutableAttributedString";
        bool firstGroup = true;
        std::optional<std::string> text;
        // Value groups follow until the 0x86 end byte.
        for (;;) {
            auto b = peek();
            if (!b) return std::nullopt;
            if (*b == 0x86) {
                ++pos_;
                break;
            }
            auto types = readShared();
            if (!ok_ || !types || types->empty()) {
                fail();
                return std::nullopt;
            }
            Captured captured;
            std::size_t ti = 0;
            // Each readTyped call consumes one type of the string and its value.
            while (ti < types->size())
                if (!readTyped(*types, ti, depth + 1, captured)) return std::nullopt;
            // Only the first group gives text: a byte run for a "+" group of NSString or
            // NSMutableString, or the text of a string object for an "@" group of an attributed
            // string. Later groups are still read in full.
            if (firstGroup) {
                if (isString && *types == "+") text = captured.bytes;
                if (isAttributed && *types == "@" && captured.object &&
                    (captured.object->className == "NSString" || captured.object->className == "NSMutableString"))
                    text = captured.object->text;
            }
            firstGroup = false;
        }
        // Invalid UTF-8 drops the text but keeps the object, so a root with such text is then
        // rejected by rootText.
        if (text && !platform::text::isValidUTF8(*text)) text.reset();
        objects_[self].text = text;
        return Value{*cls, text};
    }

    // Only the first of each is kept; later values do not overwrite it.
    struct Captured {
        std::optional<std::string> bytes;   // the first byte run
        std::optional<Value> object;        // the first object
    };

    // Moves ti past one type without reading a value.
    static bool skipType(const std::string& types, std::size_t& ti) {
        if (ti >= types.size()) return false;
        const char t = types[ti++];
        if (t == '[') {
            while (ti < types.size() && types[ti] >= '0' && types[ti] <= '9') ++ti;
            if (!skipType(types, ti) || ti >= types.size() || types[ti] != ']') return false;
            ++ti;
        } else if (t == '{') {
            int open = 1;
            while (ti < types.size() && open > 0) {
                if (types[ti] == '{') ++open;
                if (types[ti] == '}') --open;
                ++ti;
            }
            return open == 0;
        }
        return true;
    }

    static bool isIntegerType(char c) { return std::string_view("cCsSiIlLqQB").find(c) != std::string_view::npos; }

    // Each element takes at least one byte, so a count above the blob size can never be met and
    // fails early.
    std::optional<std::size_t> arrayCount(const std::string& types, std::size_t& ti) {
        std::size_t count = 0;
        bool any = false;
        while (ti < types.size() && types[ti] >= '0' && types[ti] <= '9') {
            count = count * 10 + static_cast<std::size_t>(types[ti] - '0');
            if (count > b_.size()) {
                fail();
                return std::nullopt;
            }
            ++ti, any = true;
        }
        if (!any) {
            fail();
            return std::nullopt;
        }
        return count;
    }

    // Reads one value of the type at types[ti], advancing ti past the type.
    bool readTyped(const std::string& types, std::size_t& ti, int depth, Captured& captured) {
        if (depth > CLSafeUnarchiver::maxDepth) return fail();
        const char t = types[ti++];
        switch (t) {
            case '@': {
                auto v = readObject(depth);
                if (!v) return false;
                if (!captured.object) captured.object = v;
                return true;
            }
            case '#': return readClass(depth).has_value();
            // A selector is one shared string, and nil is allowed.
            case ':': readShared(); return ok_;
            // Nil is one 0x85 byte. Otherwise an optional 0x84 byte is passed over and one shared
            // string is read.
            case '*': {
                auto b = peek();
                if (!b) return false;
                if (*b == 0x85) {
                    ++pos_;
                    return true;
                }
                if (*b == 0x84) ++pos_;
                readShared();
                return ok_;
            }
            // A byte run is a length int followed by that many raw bytes.
            case '+': {
                auto length = readInt();
                if (!length) return false;
                auto run = bytesOf(*length);
                if (!run) return false;
                if (!captured.bytes) captured.bytes = std::move(run);
                return true;
            }
            // 0x83 introduces 4 raw bytes for 'f' or 8 for 'd', skipped unread. Otherwise the
            // value uses the integer form.
            case 'f':
            case 'd': {
                auto b = next();
                if (!b) return false;
                if (*b == 0x83) {
                    const std::size_t n = t == 'f' ? 4 : 8;
                    if (!need(n)) return false;
                    pos_ += n;
                    return true;
                }
                return intAfter(*b).has_value();
            }
            case 'v': return true;
            // Arrays of 'c' or 'C' are read as count raw bytes. A zero count only skips the
            // element type. Otherwise ti is reset to the element type for each element. Example:
            // "[3i]" reads three integers.
            case '[': {
                auto count = arrayCount(types, ti);
                if (!count || ti >= types.size()) return fail();
                const std::size_t elementStart = ti;
                if (types[ti] == 'c' || types[ti] == 'C') {
                    ++ti;
                    if (!need(*count)) return false;
                    pos_ += *count;
                } else if (*count == 0) {
                    if (!skipType(types, ti)) return fail();
                } else {
                    for (std::size_t k = 0; k < *count; ++k) {
                        ti = elementStart;
                        const std::size_t before = pos_;
                        if (!readTyped(types, ti, depth + 1, captured)) return false;
                        // Every element takes at least one byte, so that a
                        // count cannot spin on elements of no size.
                        if (pos_ == before) return fail();
                    }
                }
                if (ti >= types.size() || types[ti] != ']') return fail();
                ++ti;
                return true;
            }
            // The struct name up to '=' is skipped, then fields are read up to '}'. Example:
            // "{P=ii}" reads two integers.
            case '{': {
                while (ti < types.size() && types[ti] != '=' && types[ti] != '}') ++ti;
                if (ti < types.size() && types[ti] == '=') ++ti;
                while (ti < types.size() && types[ti] != '}')
                    if (!readTyped(types, ti, depth + 1, captured)) return false;
                if (ti >= types.size()) return fail();
                ++ti;
                return true;
            }
            default:
                // After 0x83, the 64-bit types 'q', 'Q', 'l' and 'L' take 8 raw bytes, skipped
                // unread. The other integer types do not accept 0x83.
                if (isIntegerType(t)) {
                    auto b = next();
                    if (!b) return false;
                    if (*b == 0x83 && (t == 'q' || t == 'Q' || t == 'l' || t == 'L')) {
                        if (!need(8)) return false;
                        pos_ += 8;
                        return true;
                    }
                    return intAfter(*b).has_value();
                }
                return fail();
        }
    }

    Bytes b_;
    std::size_t pos_ = 0;
    bool ok_ = true;
    std::vector<std::string> strings_;
    std::vector<Entry> objects_;
};

}  // namespace

// Each call builds a fresh reader, so no table is shared between blobs. An exception from building
// a string or a table gives none.
std::optional<std::string> CLSafeUnarchiver::unarchiveObjectWithData(Bytes blob) {
    if (blob.empty()) return std::nullopt;
    try {
        return TypedStreamReader(blob).rootText();
    } catch (...) {  // allocation failures and the like: no text
        return std::nullopt;
    }
}

}  // namespace courtleaf
