#pragma once

#include <string>
#include <string_view>

namespace courtleaf {

// Direction overrides (U+202D, U+202E) can make a text read differently from
// what it holds; they never reach an exhibit document. Each is replaced by the
// visible text "[U+202D]" or "[U+202E]"; a text without them is returned as it is.
std::string sanitizeBidiOverrides(std::string_view text);

// Whether the text holds U+202D or U+202E.
bool containsBidiOverride(std::string_view text);

}  // namespace courtleaf
