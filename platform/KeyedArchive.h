#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/Plist.h"

// Keyed archives: property lists in the keyed-archiver layout
// ({"$archiver": "NSKeyedArchiver", "$top": {"root": UID}, "$objects": [...]}),
// binary or XML (where a UID is written as the dictionary {"CF$UID": n}).
//
// The archive is read from hostile bytes: every UID is checked against the
// object table, expansion is depth limited and a reference cycle is refused.
// Nothing is instantiated: callers look at the objects and their class names.
namespace platform::keyedarchive {

class KeyedArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Archive {
public:
    static constexpr std::size_t defaultMaxDepth = 64;

    // Parses the bytes (any property-list form) and checks the layout.
    // Throws plist::PlistError or KeyedArchiveError.
    static Archive parse(std::span<const std::uint8_t> bytes, const plist::Limits& limits = {});
    // Checks the layout of an already parsed list. Throws KeyedArchiveError.
    explicit Archive(plist::Value list);

    // The root object (resolved through its UID).
    const plist::Value& root() const;
    // The object a UID names. Throws KeyedArchiveError when out of range.
    const plist::Value& object(std::uint64_t uid) const;
    // A UID value (binary UID or XML {"CF$UID": n}) resolved to its object;
    // any other value is returned as it is.
    const plist::Value& resolve(const plist::Value& value) const;
    // The UID a value holds, if it is one.
    static std::optional<std::uint64_t> uidOf(const plist::Value& value);
    // Whether the value is (or names) the archive's null object "$null".
    bool isNull(const plist::Value& value) const;
    // The class name of an archived object: its "$class" resolved to a
    // dictionary holding a "$classname" text. None for plain values.
    std::optional<std::string> className(const plist::Value& object) const;
    // The value under `key` of an archived object, resolved; null when the
    // object is not a dictionary, lacks the key, or the key holds "$null".
    const plist::Value* member(const plist::Value& object, std::string_view key) const;

    // The object with every UID replaced by what it names ("$null" objects
    // stay the text "$null"). Throws KeyedArchiveError on a cycle, on a UID
    // out of range, beyond `maxDepth` levels or past a million objects.
    plist::Value expand(const plist::Value& value, std::size_t maxDepth = defaultMaxDepth) const;

private:
    plist::Value list_;
    const plist::Value* objects_ = nullptr;
    const plist::Value* root_ = nullptr;
};

}  // namespace platform::keyedarchive
