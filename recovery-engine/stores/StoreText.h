#pragma once

#include <string>
#include <string_view>

#include "platform/Text.h"

namespace vantor {

// Lower case in the root locale, without ICU for ASCII text.
inline std::string lowercasedKey(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return platform::text::lowercased(text);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace vantor
