#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Plist.h"

// Property-list fixtures: builds values and writes them as binary ("bplist00")
// or XML property lists, the way the system's own tools write them.
namespace testsupport::plist {

using platform::plist::Value;

Value str(std::string_view text);
Value integer(std::int64_t v);
Value unsignedInteger(std::uint64_t v);  // above INT64_MAX: written as a 16-byte integer
Value real(double v);
Value boolean(bool v);
Value date(platform::Date d);
Value date(double secondsSince2001);
Value data(std::string_view bytes);
Value data(const std::string& bytes);  // beats std::data, which argument lookup also finds
Value data(const char* bytes);
Value data(std::vector<std::uint8_t> bytes);
Value uid(std::uint64_t v);
Value array(std::vector<Value> items);
Value dict(std::vector<std::pair<std::string, Value>> entries);

// One object per value (nothing shared), minimal reference and offset sizes.
std::string toBinaryPlist(const Value& value);
// With the usual XML declaration and DOCTYPE; a UID becomes {"CF$UID": n}.
std::string toXMLPlist(const Value& value);

// Low level, for hand-made (also damaged) binary lists: `objects` are the
// encoded objects in order (references inside them already encoded with
// `refSize` bytes); adds the header, an offset table of `offsetSize`-byte
// entries and the trailer. `objectCount` defaults to objects.size().
std::string assembleBinaryPlist(const std::vector<std::string>& objects, std::uint64_t top = 0,
                                unsigned refSize = 1, unsigned offsetSize = 1,
                                std::uint64_t objectCount = UINT64_MAX);

}  // namespace testsupport::plist
