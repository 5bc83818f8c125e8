/*
 * Finds the two direction-override characters by their UTF-8 byte sequences and, when asked, swaps
 * each for visible text.
 */
#include "exhibit-engine/bundle/BidiOverrides.h"

namespace courtleaf {

namespace {
// U+202D and U+202E in UTF-8: E2 80 AD and E2 80 AE.
bool overrideAt(std::string_view text, std::size_t i) {
    // i + 2 < size keeps all three bytes inside the text, so a sequence cut off at the end is left
    // alone.
    return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
           (static_cast<unsigned char>(text[i + 2]) == 0xAD || static_cast<unsigned char>(text[i + 2]) == 0xAE);
}
}  // namespace

bool containsBidiOverride(std::string_view text) {
    for (std::size_t i = text.find('\xE2'); i != std::string_view::npos; i = text.find('\xE2', i + 1))
        if (overrideAt(text, i)) return true;
    return false;
}

std::string sanitizeBidiOverrides(std::string_view text) {
    if (!containsBidiOverride(text)) return std::string(text);
    std::string out;
    // Each replacement turns 3 bytes into 8; the extra 16 covers a few without reallocating.
    // Example: "a", U+202E, "b" becomes "a[U+202E]b".
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        if (overrideAt(text, i)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xAD ? "[U+202D]" : "[U+202E]";
            i += 3;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace courtleaf
