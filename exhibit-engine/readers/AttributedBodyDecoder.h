#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The plain text of a message body stored as an archived attributed string
// (the typed-stream format of the Messages app's `attributedBody` column).
//
// Two roads: a restricted typed-stream reader (CLSafeUnarchiver), reached only
// after a strict check of the blob's header, last byte and every class name in
// it; and a byte scan for the characters that follow the first "NSString".
// Whatever text is found is then cleaned of object replacement characters.
// Every length read from the blob is checked against its size before use.
namespace courtleaf {

using Bytes = std::span<const std::uint8_t>;

// A restricted typed-stream reader: knows the 16 allowed classes, shared
// strings and classes with back-references, nested objects, byte runs,
// numbers, arrays and structs; depth, object count and lengths are capped.
// Gives the root's plain string when the root is a (mutable) attributed
// string or a (mutable) string, and nothing for anything it does not fully
// understand. Never throws.
class CLSafeUnarchiver {
public:
    static constexpr int maxDepth = 32;
    static constexpr std::size_t maxObjects = 100000;

    static std::optional<std::string> unarchiveObjectWithData(Bytes blob);
};

namespace AttributedBodyDecoder {

// 0x04 0x0B "streamtyped"
const std::vector<std::uint8_t>& streamHeader();
const std::vector<std::string>& allowedClasses();  // the 16 names, in declared order
inline constexpr std::string_view objectReplacement = "\xEF\xBF\xBC";

// The unarchiver road: replaceable, so that tests can see which blobs the
// guards let through. The default is CLSafeUnarchiver.
using Unarchiver = std::function<std::optional<std::string>(Bytes)>;
void setUnarchiver(Unarchiver unarchiver);  // an empty function restores the default
void resetUnarchiver();

std::optional<std::string> decode(Bytes blob);
std::optional<std::string> unarchivedText(Bytes blob);
std::optional<std::string> scannedText(Bytes blob);
std::string cleaned(std::string_view text);

bool hasStreamHeader(Bytes blob);
// The class names after each class marker; none when a marker is followed by
// something that is neither a type encoding nor a class name.
std::optional<std::set<std::string>> classNames(Bytes blob);
std::optional<std::size_t> firstIndex(Bytes needle, Bytes haystack, std::size_t from);

inline Bytes bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline Bytes bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

}  // namespace AttributedBodyDecoder

}  // namespace courtleaf
