#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Plist.h"

// A record's payload read in place: a binary property list is checked whole,
// exactly as the property-list decoder checks it (the same limits, offsets,
// references, markers and sizes), but no value is built; the reader then
// takes only the values it keeps, straight from the mapped bytes. A payload
// that the decoder could refuse, or that is not binary, is not taken here:
// the caller hands it to the decoder, which has the last word. So a payload
// read here reads as the decoder would have read it, never otherwise.
namespace snapwarden::JournalReader {

class PayloadList {
public:
    // An object of the list, by its number in the offset table.
    using Ref = std::uint64_t;

    // What one object is, as the decoder would make it.
    enum class Kind : std::uint8_t { string, data, integer, unsignedInteger, real, boolean, date, array, dict, uid };

    // A dictionary key as written: bytes taken as UTF-8, or UTF-16 units
    // (big-endian).
    struct Key {
        const std::uint8_t* bytes = nullptr;
        std::size_t units = 0;
        bool utf16 = false;
        std::size_t length() const { return units; }
        // Whether the key reads as this ASCII text.
        bool is(std::string_view ascii) const;
    };

    // Checks `bytes` whole; false when it is not a binary property list that
    // the decoder (with `limits`) accepts in full, or when in doubt.
    bool open(std::span<const std::uint8_t> bytes, const platform::plist::Limits& limits = {});

    Ref top() const { return top_; }
    Kind kind(Ref ref) const;
    // Elements of an array (or set) and entries of a dictionary.
    std::size_t count(Ref ref) const;
    Ref item(Ref array, std::size_t i) const;
    Key key(Ref dict, std::size_t i) const;
    Ref value(Ref dict, std::size_t i) const;

    // A dictionary's entries, found once for a walk over them.
    struct Entries {
        std::size_t refs = 0;  // where its key references start
        std::size_t count = 0;
    };
    Entries entries(Ref dict) const;
    Key key(const Entries& dict, std::size_t i) const;
    Ref value(const Entries& dict, std::size_t i) const;
    // The value of the first entry whose key reads as `ascii`.
    std::optional<Ref> find(Ref dict, std::string_view ascii) const;

    // A scalar's bits as the compact records keep them: integers as their
    // 64 bits, reals and dates as the bits of their double, booleans 0 or 1;
    // 0 for anything else.
    std::uint64_t scalarBits(Ref ref) const;
    // A string's text, valid UTF-8 (repaired as the decoder repairs it).
    void text(Ref ref, std::string& out) const;
    // A data object's bytes.
    std::span<const std::uint8_t> data(Ref ref) const;

private:
    struct Object {
        std::size_t pos;  // just past the marker and its length
        std::uint64_t n;  // elements, bytes or UTF-16 units
        std::uint8_t marker;
    };

    // References and offsets are mostly one or two bytes wide.
    std::uint64_t uintAt(std::size_t pos, std::size_t size) const {
        if (size == 1) return bytes_[pos];
        if (size == 2) return std::uint64_t(bytes_[pos]) << 8 | bytes_[pos + 1];
        return wideUintAt(pos, size);
    }
    std::uint64_t wideUintAt(std::size_t pos, std::size_t size) const;
    bool need(std::size_t pos, std::uint64_t size) const { return pos <= tableOffset_ && size <= tableOffset_ - pos; }
    bool offsetOf(std::uint64_t index, std::size_t& pos) const {
        const std::uint64_t off = uintAt(tableOffset_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_);
        if (off < 8 || off >= tableOffset_) return false;
        pos = static_cast<std::size_t>(off);
        return true;
    }
    bool countAt(std::uint8_t marker, std::size_t& pos, std::uint64_t& n) const;
    bool checkRefs(std::size_t pos, std::uint64_t n) const;
    bool refAt(std::size_t pos, std::uint64_t& ref) const;
    bool walk(std::uint64_t index, std::size_t depth);
    bool walkRest(std::uint8_t marker, std::size_t pos, std::size_t depth);
    Object object(Ref ref) const;  // for an object `open` has checked

    std::span<const std::uint8_t> bytes_;
    platform::plist::Limits limits_;
    std::size_t offsetSize_ = 0, refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::size_t tableOffset_ = 0;
    std::size_t objects_ = 0;
    std::size_t textBytes_ = 0;
    Ref top_ = 0;
};

}  // namespace snapwarden::JournalReader
