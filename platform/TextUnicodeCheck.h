#pragma once

#include <string_view>

// A fast check of long texts: well-formed UTF-8 (as platform::text::isValidUTF8
// defines it) that holds no NUL byte. Blocks of 32 bytes are checked at once
// where the processor allows it; the answer is the same everywhere.
namespace platform::text {

bool isValidUTF8WithoutNUL(std::string_view bytes);

}  // namespace platform::text
