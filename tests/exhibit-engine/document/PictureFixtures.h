#pragma once

// Pictures made by the tests: JPEGs with an EXIF orientation, PNGs (also with
// transparency), WebP, HEIC through heif-enc, and damaged files.

#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "support/TempDir.h"

namespace picturetest {

struct RGB {
    std::uint8_t r, g, b;
};

// A w x h picture: red in the top-left quarter, blue elsewhere (so that every
// rotation and mirror is told apart).
inline std::vector<std::uint8_t> quarterPicture(int w, int h, int channels = 3) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * channels;
            bool red = x < w / 2 && y < h / 2;
            p[0] = red ? 230 : 20;
            p[1] = 20;
            p[2] = red ? 20 : 230;
            if (channels == 4) p[3] = 255;
        }
    return px;
}

// The stored picture whose display, under the EXIF orientation, is `shown` (W x H).
inline std::vector<std::uint8_t> storedFor(const std::vector<std::uint8_t>& shown, int W, int H, int orientation,
                                           int& sw, int& sh) {
    bool swaps = orientation >= 5;
    sw = swaps ? H : W;
    sh = swaps ? W : H;
    std::vector<std::uint8_t> stored(shown.size());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
                case 2: sx = W - 1 - x; break;
                case 3: sx = W - 1 - x; sy = H - 1 - y; break;
                case 4: sy = H - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = W - 1 - x; break;
                case 7: sx = H - 1 - y; sy = W - 1 - x; break;
                case 8: sx = H - 1 - y; sy = x; break;
                default: break;
            }
            std::memcpy(stored.data() + (static_cast<std::size_t>(sy) * sw + sx) * 3,
                        shown.data() + (static_cast<std::size_t>(y) * W + x) * 3, 3);
        }
    return stored;
}

inline std::string jpeg(const std::vector<std::uint8_t>& rgb, int w, int h, int quality = 90, int pixelFormat = TJPF_RGB,
                        int subsampling = TJSAMP_444) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, 0, h, pixelFormat, &out, &size, subsampling, quality, 0);
    std::string bytes(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

// Inserts an APP1 EXIF segment with the orientation after the SOI marker.
inline std::string withOrientation(const std::string& jpegBytes, int orientation, bool bigEndian) {
    std::string tiff = bigEndian ? std::string("MM\0\x2A\0\0\0\x08", 8) : std::string("II\x2A\0\x08\0\0\0", 8);
    auto p16 = [&](int v) {
        if (bigEndian) {
            tiff += char(v >> 8);
            tiff += char(v & 0xFF);
        } else {
            tiff += char(v & 0xFF);
            tiff += char(v >> 8);
        }
    };
    auto p32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) tiff += char(bigEndian ? (v >> (24 - 8 * i)) & 0xFF : (v >> (8 * i)) & 0xFF);
    };
    p16(1);       // one entry
    p16(0x0112);  // orientation
    p16(3);       // SHORT
    p32(1);
    p16(orientation);
    p16(0);
    p32(0);  // no next IFD
    std::string body = std::string("Exif\0\0", 6) + tiff;
    std::string segment = "\xFF\xE1";
    segment += char((body.size() + 2) >> 8);
    segment += char((body.size() + 2) & 0xFF);
    segment += body;
    return jpegBytes.substr(0, 2) + segment + jpegBytes.substr(2);
}

inline std::string png(const std::vector<std::uint8_t>& rgba, int w, int h) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
    out.resize(size);
    return out;
}

// A PNG whose header claims w x h and which holds no picture data.
inline std::string pngClaiming(std::uint32_t w, std::uint32_t h) {
    std::string ihdr = "IHDR";
    for (std::uint32_t v : {w, h})
        for (int i = 3; i >= 0; --i) ihdr += char((v >> (8 * i)) & 0xFF);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size())));
    std::string out = "\x89PNG\r\n\x1a\n";
    out += std::string("\0\0\0\x0D", 4) + ihdr;
    for (int i = 3; i >= 0; --i) out += char((crc >> (8 * i)) & 0xFF);
    // A short picture-data chunk, so that readers get past the header.
    std::string idat = std::string("IDAT") + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    std::uint32_t idatCRC =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uInt>(idat.size())));
    out += std::string("\0\0\0\x08", 4) + idat;
    for (int i = 3; i >= 0; --i) out += char((idatCRC >> (8 * i)) & 0xFF);
    out += std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    return out;
}

inline std::string webp(const std::vector<std::uint8_t>& rgb, int w, int h) {
    std::uint8_t* out = nullptr;
    std::size_t size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 90, &out);
    std::string bytes(reinterpret_cast<char*>(out), size);
    WebPFree(out);
    return bytes;
}

// A HEIC made by heif-enc from a JPEG; empty when the tool is missing or fails.
inline std::string heic(const std::filesystem::path& folder, const std::vector<std::uint8_t>& rgb, int w, int h) {
    testsupport::writeFile(folder / "heic-source.jpg", jpeg(rgb, w, h, 95));
    platform::RunOptions options;
    options.argv = {"heif-enc", "-q", "90", "-o", (folder / "made.heic").string(), (folder / "heic-source.jpg").string()};
    options.searchPath = true;
    options.timeout = std::chrono::seconds(60);
    auto r = platform::runProgram(options);
    if (!r.exited || r.exitStatus != 0) return {};
    return testsupport::readFile(folder / "made.heic");
}

}  // namespace picturetest
