// libFuzzer target for the edit history of a message: arbitrary bytes as
// message_summary_info. A crash, a sanitizer report or a version text that is
// not valid UTF-8 is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "exhibit-engine/readers/MessagesDatabase.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const auto& version : courtleaf::MessagesDatabase::editHistory({data, size}, "current"))
        if (!platform::text::isValidUTF8(version.text)) std::abort();
    return 0;
}
