#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace courtleaf {

// Pictures are outside input: the kind is sniffed from the magic bytes, only
// headers are probed for the size, and no decoder is allowed to produce more
// than `maxDecodedPixels` pixels (after its own downscaling).
namespace ImageDecoding {

inline constexpr std::uint64_t maxDecodedPixels = 100'000'000;
inline constexpr std::uint64_t maxFileBytes = 512ull << 20;

enum class Kind { jpeg, png, heif, webp, unknown };
Kind sniff(std::span<const std::uint8_t> head);

struct PixelSize {
    int width = 0, height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The EXIF orientation (1-8) of a JPEG's APP1 segment; none when absent or unreadable.
std::optional<int> jpegOrientation(std::span<const std::uint8_t> jpeg);
// The orientation tag of a TIFF structure (the body of an EXIF segment after "Exif\0\0").
std::optional<int> tiffOrientation(std::span<const std::uint8_t> tiff);

// The pixel size as shown (orientations 5-8 swap it); none when unreadable.
std::optional<PixelSize> pixelSize(const std::filesystem::path& path);
std::optional<PixelSize> pixelSize(std::span<const std::uint8_t> bytes);

// A surface for embedding, upright, flattened on white, no larger than
// `maxPixelSize` (raised to 16) on its longer side (never enlarged), with its
// JPEG re-encoding (quality 82) attached as the surface's JPEG data. Null when
// the picture cannot be decoded or would decode to too many pixels.
using Surface = std::shared_ptr<cairo_surface_t>;
Surface thumbnail(const std::filesystem::path& path, int maxPixelSize);
Surface thumbnail(std::span<const std::uint8_t> bytes, int maxPixelSize);

}  // namespace ImageDecoding

}  // namespace courtleaf
