// libFuzzer target for the picture probe, the EXIF parser and the decoders:
// arbitrary bytes (with the magic of each kind tried in front) must give a
// size, a picture or nothing, never a crash, an abort or a giant allocation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exhibit-engine/document/ImageDecoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace courtleaf;
    std::span<const std::uint8_t> bytes(data, size);
    (void)ImageDecoding::tiffOrientation(bytes);
    (void)ImageDecoding::jpegOrientation(bytes);
    (void)ImageDecoding::pixelSize(bytes);
    if (size < 64 * 1024) (void)ImageDecoding::thumbnail(bytes, 64);
    // The same bytes behind each kind's magic.
    static const std::string magics[] = {std::string("\xFF\xD8\xFF", 3), std::string("\x89PNG\r\n\x1a\n", 8),
                                         std::string("RIFF\0\0\0\0WEBP", 12), std::string("\0\0\0\x18" "ftypheic", 12)};
    for (const auto& magic : magics) {
        std::vector<std::uint8_t> framed(magic.begin(), magic.end());
        framed.insert(framed.end(), data, data + size);
        (void)ImageDecoding::pixelSize(framed);
        if (size < 16 * 1024) (void)ImageDecoding::thumbnail(framed, 64);
    }
    return 0;
}
