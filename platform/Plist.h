#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/Date.h"

// Property lists, read: binary ("bplist00") and XML. The decoder reads hostile
// files from damaged disks, so it bounds depth, object count and bytes, treats
// a reference cycle as an error, checks every offset and reference against
// the file, and keeps 64-bit dates exact.
//
// Binary sets are read as arrays; a binary null is an error; dictionary keys
// must be strings. XML is read without network access, DTD loading or entity
// expansion (a user-defined entity reference is an error); an XML UID is the
// dictionary {"CF$UID": n} it is written as.
namespace platform::plist {

struct Value {
    enum class Kind { string, integer, real, boolean, date, data, array, dict, uid };

    Kind kind = Kind::string;
    std::string string;               // string (valid UTF-8)
    std::int64_t integer = 0;         // integer (two's complement of unsigned 64-bit values too), uid
    bool integerIsUnsigned = false;   // an integer above INT64_MAX, kept in `integer`'s bits
    double real = 0;                  // real
    bool boolean = false;             // boolean
    Date date;                        // date
    std::vector<std::uint8_t> data;   // data
    std::vector<Value> array;         // array
    std::vector<std::pair<std::string, Value>> dict;  // dict, in file order

    // Dictionary lookup (first match); null when not a dictionary or absent.
    const Value* find(std::string_view key) const;

    bool isString() const { return kind == Kind::string; }
    bool isInteger() const { return kind == Kind::integer; }
    bool isDict() const { return kind == Kind::dict; }
    bool isArray() const { return kind == Kind::array; }

    std::optional<std::string> asString() const;
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;  // integer or real
    std::optional<bool> asBool() const;
    std::optional<Date> asDate() const;

    // Every field compared (reals and dates exactly; NaN never equal).
    bool operator==(const Value&) const = default;
};

struct Limits {
    std::size_t maxDepth = 512;
    std::size_t maxObjects = 1'000'000;
    std::size_t maxBytes = 256u * 1024u * 1024u;
};

class PlistError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file itself could not be opened or read (as opposed to bytes that are
// not a property list): carries the errno of the failed call.
class PlistFileError : public PlistError {
public:
    PlistFileError(const std::string& what, int errorNumber) : PlistError(what), errorNumber_(errorNumber) {}
    int errorNumber() const { return errorNumber_; }

private:
    int errorNumber_;
};

// Decodes a binary or XML property list. Throws PlistError.
Value parse(std::span<const std::uint8_t> bytes, const Limits& limits = {});
inline Value parse(std::string_view bytes, const Limits& limits = {}) {
    return parse(std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 limits);
}

// Reads and decodes a file (opened without updating its access time).
// Throws PlistError; PlistFileError when the file cannot be opened or read.
Value parseFile(const std::filesystem::path& path, const Limits& limits = {});

}  // namespace platform::plist
