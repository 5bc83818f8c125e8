/*
 * Reads a binary property list in place and never builds a value tree. `open` checks the header
 * and the 32-byte trailer, then walks every object reachable from the top object. The walk repeats
 * the decoder's checks on depth, object budget, markers, sizes, references and total text bytes.
 * After `open` has returned true, the accessors re-read each object's marker and length straight
 * from `bytes_` through `object`. They do no bounds checks of their own, so they may only be given
 * references reached from `top()` of a list that opened.
 */
#include "photo-engine/reading/JournalPayload.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace snapwarden::JournalReader {

// Lengths must match first. A UTF-8 key is compared byte for byte. A UTF-16 key matches only when
// every unit has a zero high byte and the ASCII character as its low byte, so "id" matches the
// units 00 69 00 64.
bool PayloadList::Key::is(std::string_view ascii) const {
    if (units != ascii.size()) return false;
    if (!utf16) return std::memcmp(bytes, ascii.data(), units) == 0;
    // A UTF-16 key reads as ASCII text only unit for unit.
    for (std::size_t i = 0; i < units; ++i)
        if (bytes[2 * i] != 0 || bytes[2 * i + 1] != static_cast<std::uint8_t>(ascii[i])) return false;
    return true;
}

// Reads `size` bytes big-endian, so 01 02 03 gives 0x010203. Callers keep `size` at 8 or less, and
// a 16-byte integer is read as two 8-byte halves.
std::uint64_t PayloadList::wideUintAt(std::size_t pos, std::size_t size) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | bytes_[pos + i];
    return v;
}

// A low nibble under 15 is the count itself, and `pos` is left alone. 0x0F means an integer object
// follows with marker 0x1s, where s is at most 3, giving 1, 2, 4 or 8 bytes: 5F 10 14 gives 20,
// with `pos` moved past those two bytes. Returns false when that integer is missing, has the wrong
// type or runs into the offset table.
bool PayloadList::countAt(std::uint8_t marker, std::size_t& pos, std::uint64_t& n) const {
    const unsigned low = marker & 0x0F;
    if (low != 0x0F) {
        n = low;
        return true;
    }
    if (!need(pos, 1)) return false;
    const std::uint8_t intMarker = bytes_[pos++];
    if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3) return false;
    const std::size_t size = std::size_t{1} << (intMarker & 0x0F);
    if (!need(pos, size)) return false;
    n = uintAt(pos, size);
    pos += size;
    return true;
}

// The n references must fit between `pos` and the offset table. With the table at 100, `pos` 90
// and `refSize_` 2, at most 5 fit, and `min` keeps a `pos` past the table from wrapping. The
// second test bounds n by the object budget left, since each reference is walked.
bool PayloadList::checkRefs(std::size_t pos, std::uint64_t n) const {
    if (n > (tableOffset_ - std::min(pos, tableOffset_)) / refSize_) return false;
    return n <= limits_.maxObjects - std::min(objects_, limits_.maxObjects);
}

// Rejecting a reference at or beyond `objectCount_` keeps `offsetOf` inside the offset table,
// which `open` sized to hold exactly that many entries.
bool PayloadList::refAt(std::size_t pos, std::uint64_t& ref) const {
    ref = uintAt(pos, refSize_);
    return ref < objectCount_;
}

// State is reset before any check, so the counters start at zero on every call, including one that
// fails.
bool PayloadList::open(std::span<const std::uint8_t> bytes, const platform::plist::Limits& limits) {
    bytes_ = bytes;
    limits_ = limits;
    objects_ = 0;
    textBytes_ = 0;
    if (bytes.size() > limits.maxBytes) return false;
    static constexpr std::size_t headerSize = 8, trailerSize = 32;
    // Besides the 8-byte header and 32-byte trailer, at least one byte must be left for an object.
    if (bytes.size() < headerSize + trailerSize + 1 || std::memcmp(bytes.data(), "bplist00", 8) != 0) return false;
    const std::size_t trailer = bytes.size() - trailerSize;
    // The trailer holds the offset width at byte 6 and the reference width at byte 7, then three
    // big-endian 8-byte fields: object count, top object and offset-table start.
    offsetSize_ = bytes[trailer + 6];
    refSize_ = bytes[trailer + 7];
    const std::uint64_t count = uintAt(trailer + 8, 8);
    const std::uint64_t top = uintAt(trailer + 16, 8);
    const std::uint64_t tableOffset = uintAt(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count == 0 || count > limits.maxObjects || top >= count) return false;
    // The table must start after the header, end before the trailer and hold `count` entries.
    // Dividing rather than multiplying keeps the test from overflowing.
    if (tableOffset < headerSize || tableOffset > trailer || count > (trailer - tableOffset) / offsetSize_) return false;
    objectCount_ = count;
    tableOffset_ = static_cast<std::size_t>(tableOffset);
    top_ = top;
    // Only objects reachable from the top one are checked, and only those may later be passed to
    // the accessors.
    return walk(top, 0);
}

// Every check of the decoder, in its order, on every object it would decode.
// No object is marked while it is walked: a reference cycle walks on until it
// is nested too deep, and is refused then (the decoder refuses it too).
// Booleans, numbers, dates and short strings and data are checked here; the
// rest in `walkRest`.
bool PayloadList::walk(std::uint64_t index, std::size_t depth) {
    // Every visit counts against `maxObjects`, so an object referenced twice is counted twice.
    if (depth > limits_.maxDepth || ++objects_ > limits_.maxObjects) return false;
    std::size_t pos;
    if (!offsetOf(index, pos)) return false;  // so at least its marker is there
    const std::uint8_t marker = bytes_[pos++];
    const unsigned low = marker & 0x0F;
    switch (marker >> 4) {
        // Of type 0 only 0x08 and 0x09 are accepted, and `scalarBits` reads 0x09 as 1.
        case 0x0: return marker == 0x08 || marker == 0x09;
        case 0x1:
            // Integers of 1, 2, 4 or 8 bytes end here. A 16-byte one, with low 4, goes on to
            // `walkRest`.
            if (low < 4) return need(pos, std::size_t{1} << low);
            break;
        case 0x2: return (low == 2 || low == 3) && need(pos, std::size_t{1} << low);
        case 0x3: return marker == 0x33 && need(pos, 8);
        case 0x4:
        case 0x5:
            // Short data and ASCII strings take their length from the marker. Every such byte is
            // added to `textBytes_`, which must stay within `maxBytes`.
            if (low != 0x0F) {
                if (!need(pos, low) || textBytes_ + low > limits_.maxBytes) return false;
                textBytes_ += low;
                return true;
            }
            break;
        default: break;
    }
    return walkRest(marker, pos, depth);
}

bool PayloadList::walkRest(std::uint8_t marker, std::size_t pos, std::size_t depth) {
    const unsigned low = marker & 0x0F;
    std::uint64_t n = 0;
    switch (marker >> 4) {
        case 0x1: {
            if (low > 4) return false;
            const std::size_t size = std::size_t{1} << low;
            if (!need(pos, size)) return false;
            // A 16-byte integer passes only when it fits 64 bits. Either the high half is 0, or it
            // is all ones and the low half has its top bit set, which makes a negative value.
            if (size == 16) {
                const std::uint64_t high = uintAt(pos, 8), lowBits = uintAt(pos + 8, 8);
                return high == 0 || (high == ~std::uint64_t{0} && lowBits > static_cast<std::uint64_t>(INT64_MAX));
            }
            return true;
        }
        case 0x4:
        case 0x5:
            if (!countAt(marker, pos, n) || !need(pos, n)) return false;
            // Testing n against `maxBytes` first keeps `textBytes_ + n` from overflowing.
            if (n > limits_.maxBytes || textBytes_ + n > limits_.maxBytes) return false;
            textBytes_ += static_cast<std::size_t>(n);
            return true;
        case 0x6:
            // UTF-16 lengths count 2-byte units. n is bounded before doubling so that `n * 2`
            // cannot wrap.
            if (!countAt(marker, pos, n) || n > std::numeric_limits<std::uint64_t>::max() / 2 || !need(pos, n * 2))
                return false;
            if (n * 2 > limits_.maxBytes || textBytes_ + n * 2 > limits_.maxBytes) return false;
            textBytes_ += static_cast<std::size_t>(n * 2);
            return true;
        // A UID is low + 1 bytes, from 1 to 8.
        case 0x8: return low + 1u <= 8 && need(pos, low + 1u);
        case 0xA:
        case 0xC: {
            // Types 0xA and 0xC both hold n references, and each referenced object is walked one
            // level deeper.
            if (!countAt(marker, pos, n) || !checkRefs(pos, n)) return false;
            for (std::uint64_t i = 0; i < n; ++i) {
                std::uint64_t ref;
                if (!refAt(pos + static_cast<std::size_t>(i) * refSize_, ref) || !walk(ref, depth + 1)) return false;
            }
            return true;
        }
        case 0xD: {
            // A dictionary holds n key references followed by n value references, so 2n are
            // checked.
            if (!countAt(marker, pos, n) || n > std::numeric_limits<std::uint64_t>::max() / 2 ||
                !checkRefs(pos, n * 2))
                return false;
            const std::size_t values = pos + static_cast<std::size_t>(n) * refSize_;
            for (std::uint64_t i = 0; i < n; ++i) {
                std::uint64_t keyRef, valueRef;
                if (!refAt(pos + static_cast<std::size_t>(i) * refSize_, keyRef) || !walk(keyRef, depth + 1)) return false;
                std::size_t keyPos = 0;
                // Cannot fail here, because the key's walk has just succeeded.
                offsetOf(keyRef, keyPos);  // checked by the walk
                const unsigned keyType = bytes_[keyPos] >> 4;
                // Data (type 4) is refused as a key, so `key` may take any key that is not type 6
                // as UTF-8 bytes.
                if (keyType != 0x5 && keyType != 0x6) return false;  // keys are strings
                if (!refAt(values + static_cast<std::size_t>(i) * refSize_, valueRef) || !walk(valueRef, depth + 1))
                    return false;
            }
            return true;
        }
        default: return false;
    }
}

// Re-reads the marker and, for counted types, the count. Results are ignored because `open`
// checked them. For any other type `n` stays 0 and `pos` ends just past the marker.
PayloadList::Object PayloadList::object(Ref ref) const {
    std::size_t pos = 0;
    offsetOf(ref, pos);
    Object o{0, 0, bytes_[pos++]};
    switch (o.marker >> 4) {
        case 0x4:
        case 0x5:
        case 0x6:
        case 0xA:
        case 0xC:
        case 0xD: countAt(o.marker, pos, o.n); break;
        default: break;
    }
    o.pos = pos;
    return o;
}

PayloadList::Kind PayloadList::kind(Ref ref) const {
    const Object o = object(ref);
    switch (o.marker >> 4) {
        case 0x0: return Kind::boolean;
        case 0x1:
            // A 16-byte integer with a zero high half and a low half above INT64_MAX fits only as
            // unsigned.
            if ((o.marker & 0x0F) == 4 && uintAt(o.pos, 8) == 0 && uintAt(o.pos + 8, 8) > std::uint64_t(INT64_MAX))
                return Kind::unsignedInteger;
            return Kind::integer;
        case 0x2: return Kind::real;
        case 0x3: return Kind::date;
        case 0x4: return Kind::data;
        case 0x5:
        case 0x6: return Kind::string;
        case 0x8: return Kind::uid;
        case 0xA:
        case 0xC: return Kind::array;
        // After a successful walk, 0xD is the only marker left to reach this branch.
        default: return Kind::dict;
    }
}

std::size_t PayloadList::count(Ref ref) const { return static_cast<std::size_t>(object(ref).n); }

PayloadList::Ref PayloadList::item(Ref array, std::size_t i) const {
    // No bounds check is made: callers keep i below `count(array)`.
    return uintAt(object(array).pos + i * refSize_, refSize_);
}

PayloadList::Ref PayloadList::value(Ref dict, std::size_t i) const {
    const Object o = object(dict);
    // Value references follow all n key references. With 3 entries and `refSize_` 2, value 0 lies
    // at `pos + 6`.
    return uintAt(o.pos + static_cast<std::size_t>(o.n + i) * refSize_, refSize_);
}

// Reads the dictionary header once, so a loop over keys and values does not repeat it for every
// entry.
PayloadList::Entries PayloadList::entries(Ref dict) const {
    const Object o = object(dict);
    return Entries{o.pos, static_cast<std::size_t>(o.n)};
}

PayloadList::Key PayloadList::key(const Entries& dict, std::size_t i) const {
    const Object k = object(uintAt(dict.refs + i * refSize_, refSize_));
    // `units` is a byte count for a UTF-8 key and a unit count for a UTF-16 key.
    return Key{bytes_.data() + k.pos, static_cast<std::size_t>(k.n), (k.marker >> 4) == 0x6};
}

PayloadList::Ref PayloadList::value(const Entries& dict, std::size_t i) const {
    return uintAt(dict.refs + (dict.count + i) * refSize_, refSize_);
}

PayloadList::Key PayloadList::key(Ref dict, std::size_t i) const {
    const Object k = object(uintAt(object(dict).pos + i * refSize_, refSize_));
    return Key{bytes_.data() + k.pos, static_cast<std::size_t>(k.n), (k.marker >> 4) == 0x6};
}

// Scans linearly and returns the value of the first matching entry. A duplicate key after it is
// never seen.
std::optional<PayloadList::Ref> PayloadList::find(Ref dict, std::string_view ascii) const {
    const Entries e = entries(dict);
    for (std::size_t i = 0; i < e.count; ++i)
        if (key(e, i).is(ascii)) return value(e, i);
    return std::nullopt;
}

std::uint64_t PayloadList::scalarBits(Ref ref) const {
    const Object o = object(ref);
    const unsigned low = o.marker & 0x0F;
    switch (o.marker >> 4) {
        case 0x0: return o.marker == 0x09 ? 1 : 0;
        // A 16-byte integer returns its low 8 bytes. Shorter ones are read big-endian and
        // zero-extended, so a 1-byte FF gives 255.
        case 0x1: return low == 4 ? uintAt(o.pos + 8, 8) : uintAt(o.pos, std::size_t{1} << low);
        case 0x2:
            // A 4-byte float is widened to double, and the double's bits are returned, so both
            // widths give bits of the same form.
            if (low == 2) {
                float f;
                const auto b32 = static_cast<std::uint32_t>(uintAt(o.pos, 4));
                std::memcpy(&f, &b32, 4);
                const double d = f;
                std::uint64_t bits;
                std::memcpy(&bits, &d, 8);
                return bits;
            }
            return uintAt(o.pos, 8);
        case 0x3: return uintAt(o.pos, 8);
        default: return 0;
    }
}

void PayloadList::text(Ref ref, std::string& out) const {
    const Object o = object(ref);
    const auto* at = bytes_.data() + o.pos;
    // Type 5 replaces `out` whole, either with the bytes copied as they are or with their repaired
    // form.
    if ((o.marker >> 4) == 0x5) {
        const std::string_view raw(reinterpret_cast<const char*>(at), static_cast<std::size_t>(o.n));
        // Text is nearly always valid already: checked, then copied as it is.
        if (platform::text::isValidUTF8Bulk(raw))
            out.assign(raw);
        else
            out = platform::text::repairUTF8(raw);
        return;
    }
    // Any kind other than type 5 or 6 leaves `out` empty. Type 6 is converted from big-endian
    // UTF-16 and appended after the clear.
    out.clear();
    if ((o.marker >> 4) != 0x6) return;
    const std::size_t units = static_cast<std::size_t>(o.n);
    // Reserves one byte per unit as a first guess, since every UTF-16 unit gives at least one
    // UTF-8 byte.
    out.reserve(units);
    platform::text::appendBigEndianUTF16(out, at, units);
}

std::span<const std::uint8_t> PayloadList::data(Ref ref) const {
    const Object o = object(ref);
    // Returns an empty span for anything that is not data.
    if ((o.marker >> 4) != 0x4) return {};
    return bytes_.subspan(o.pos, static_cast<std::size_t>(o.n));
}

}  // namespace snapwarden::JournalReader
