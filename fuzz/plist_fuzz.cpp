// libFuzzer target for the property-list decoder (binary and XML). Not part of
// the default build; build it with clang, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -I/usr/include/libxml2 \
//     fuzz/plist_fuzz.cpp platform/Plist.cpp platform/Text.cpp platform/Files.cpp platform/Date.cpp \
//     -lxml2 -licuuc -licudata -lfmt -o plist_fuzz
// Any outcome but a value or a PlistError (a crash, a leak, a sanitizer report,
// a hang) is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/Plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::plist::Limits limits;
    limits.maxDepth = 128;
    limits.maxObjects = 100'000;
    limits.maxBytes = 4u << 20;
    try {
        (void)platform::plist::parse(std::span<const std::uint8_t>(data, size), limits);
    } catch (const platform::plist::PlistError&) {
    }
    return 0;
}
