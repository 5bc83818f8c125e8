/*
 * Tests JPEG orientation reading, size probing, kind sniffing and thumbnail decoding for JPEG,
 * PNG, WebP and HEIC. They also test limits on tiny, huge, cut-off and unreadable input. Fixture
 * encoders build each picture from quarterPicture. The checks read surface pixels back and test
 * only coarse colour classes at chosen points, so lossy decoding still passes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "PictureFixtures.h"
#include "exhibit-engine/document/ImageDecoding.h"
#include "support/TempDir.h"

using namespace courtleaf;
using namespace picturetest;
namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Views the string's bytes without copying, so the string must outlive the span; each use here
// reads the span while its string still exists.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The colour of a surface pixel (RGB24 or ARGB32).
RGB pixel(cairo_surface_t* s, int x, int y) {
    // The flush makes pending drawing reach the buffer before it is read directly. The row address
    // is data plus y times stride, and both formats keep 32 bits per pixel with red in bits 16–23,
    // green in 8–15 and blue in 0–7.
    cairo_surface_flush(s);
    auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
    std::uint32_t v = row[x];
    return {std::uint8_t((v >> 16) & 0xFF), std::uint8_t((v >> 8) & 0xFF), std::uint8_t(v & 0xFF)};
}

// These are loose thresholds, because lossy coding and scaling shift colours, so only the dominant
// channel is checked.
bool reddish(RGB c) { return c.r > 150 && c.b < 100; }
bool bluish(RGB c) { return c.b > 150 && c.r < 100; }

}  // namespace

TEST(ImageDecoding, JPEGInEveryOrientationComesOutUpright) {
    const int W = 64, H = 32;
    const auto shown = quarterPicture(W, H);
    // The loop covers all eight orientation values in both TIFF byte orders. storedFor returns the
    // stored layout with its size in sw and sh, and withOrientation tags it, yet size and
    // thumbnail must still come out as the upright W by H.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        for (bool bigEndian : {false, true}) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + (bigEndian ? " MM" : " II"));
            int sw = 0, sh = 0;
            auto stored = storedFor(shown, W, H, orientation, sw, sh);
            std::string file = withOrientation(jpeg(stored, sw, sh), orientation, bigEndian);
            EXPECT_EQ(ImageDecoding::jpegOrientation(bytesOf(file)), orientation);
            auto size = ImageDecoding::pixelSize(bytesOf(file));
            ASSERT_TRUE(size);
            EXPECT_EQ(*size, (ImageDecoding::PixelSize{W, H}));
            auto surface = ImageDecoding::thumbnail(bytesOf(file), 64);
            ASSERT_TRUE(surface);
            unsigned long length = 0;
            const unsigned char* data = nullptr;
            // A MIME length over 100 bytes shows that the surface carries JPEG data for embedding,
            // not only raw pixels.
            cairo_surface_get_mime_data(surface.get(), CAIRO_MIME_TYPE_JPEG, &data, &length);
            EXPECT_GT(length, 100u);  // embedded as JPEG
            EXPECT_EQ(cairo_image_surface_get_width(surface.get()), W);
            EXPECT_EQ(cairo_image_surface_get_height(surface.get()), H);
            // The corner colours check that the pixels were turned upright, not just that the size
            // matches: red at top-left, blue at top-right and bottom-left.
            EXPECT_TRUE(reddish(pixel(surface.get(), 5, 5)));
            EXPECT_TRUE(bluish(pixel(surface.get(), W - 5, 5)));
            EXPECT_TRUE(bluish(pixel(surface.get(), 5, H - 5)));
        }
    }
}

TEST(ImageDecoding, OtherKindsAndLimits) {
    TempDir dir;
    // A transparent PNG is flattened on white.
    std::vector<std::uint8_t> clear(32 * 32 * 4, 0);
    // An all-zero RGBA buffer is fully transparent, so flattening on white must give exactly 255
    // in every channel.
    auto flat = ImageDecoding::thumbnail(bytesOf(png(clear, 32, 32)), 100);
    ASSERT_TRUE(flat);
    RGB white = pixel(flat.get(), 10, 10);
    EXPECT_TRUE(white.r == 255 && white.g == 255 && white.b == 255);
    // An 8 x 8 PNG is never enlarged; a requested size below 16 is raised to 16.
    auto tiny = ImageDecoding::thumbnail(bytesOf(png(quarterPicture(8, 8, 4), 8, 8)), 4);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(cairo_image_surface_get_width(tiny.get()), 8);
    // The request of 4 is raised to 16, so 100 by 50 scales to 16 wide and keeps its 2:1 ratio at
    // 8 high.
    auto big = ImageDecoding::thumbnail(bytesOf(png(quarterPicture(100, 50, 4), 100, 50)), 4);
    ASSERT_TRUE(big);
    EXPECT_EQ(cairo_image_surface_get_width(big.get()), 16);
    EXPECT_EQ(cairo_image_surface_get_height(big.get()), 8);
    // WebP, decoded at reduced scale.
    std::string w = webp(quarterPicture(200, 100), 200, 100);
    EXPECT_EQ(ImageDecoding::sniff(bytesOf(w)), ImageDecoding::Kind::webp);
    EXPECT_EQ(*ImageDecoding::pixelSize(bytesOf(w)), (ImageDecoding::PixelSize{200, 100}));
    // The 200 by 100 picture asked at 50 comes out 50 wide, and its top-left stays red.
    auto webpSurface = ImageDecoding::thumbnail(bytesOf(w), 50);
    ASSERT_TRUE(webpSurface);
    EXPECT_EQ(cairo_image_surface_get_width(webpSurface.get()), 50);
    EXPECT_TRUE(reddish(pixel(webpSurface.get(), 5, 5)));
    // HEIC made by heif-enc.
    std::string h = heic(dir.path(), quarterPicture(128, 64), 128, 64);
    // An empty result means heif-enc could not encode here. That skips these checks locally, but
    // the test fails when the CI variable is set.
    if (h.empty()) {
        if (getenv("CI")) FAIL() << "heif-enc could not make a HEIC";
    } else {
        EXPECT_EQ(ImageDecoding::sniff(bytesOf(h)), ImageDecoding::Kind::heif);
        EXPECT_EQ(*ImageDecoding::pixelSize(bytesOf(h)), (ImageDecoding::PixelSize{128, 64}));
        auto heifSurface = ImageDecoding::thumbnail(bytesOf(h), 128);
        ASSERT_TRUE(heifSurface);
        EXPECT_TRUE(reddish(pixel(heifSurface.get(), 5, 5)));
        EXPECT_TRUE(bluish(pixel(heifSurface.get(), 120, 60)));
    }
    // A cut-off JPEG gives what is there or nothing, never a crash.
    std::string whole = jpeg(quarterPicture(256, 256), 256, 256);
    // The cuts fall in the header, just past it, mid-data and just before the end marker. Results
    // are discarded, because each call only has to return.
    for (std::size_t cut : {std::size_t(2), std::size_t(20), whole.size() / 2, whole.size() - 2})
        (void)ImageDecoding::thumbnail(bytesOf(whole.substr(0, cut)), 64);
    // A PNG claiming 60,000 x 60,000 is refused at once (no 14 GB allocation).
    std::string claim = pngClaiming(60000, 60000);
    // The header alone yields the claimed size, but thumbnail returns nothing rather than
    // allocating for it.
    EXPECT_EQ(*ImageDecoding::pixelSize(bytesOf(claim)), (ImageDecoding::PixelSize{60000, 60000}));
    EXPECT_FALSE(ImageDecoding::thumbnail(bytesOf(claim), 200));
    // What cannot be decoded here: nothing (the grey box).
    EXPECT_FALSE(ImageDecoding::thumbnail(bytesOf(std::string("II*\0garbage tiff", 16)), 100));
    EXPECT_FALSE(ImageDecoding::pixelSize(bytesOf(std::string("not a picture"))));
    // The path overload also returns nothing when the file does not exist.
    EXPECT_FALSE(ImageDecoding::thumbnail(dir / "missing.jpg", 100));
}

TEST(ImageDecoding, TwoHundredMegapixelPhotoStillEmbeds) {
    // 16,384 x 12,208 grey pixels: decoded at 1/8 scale, far below the limit.
    const int w = 16384, h = 12208;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h, 128);
    std::string file = jpeg(grey, w, h, 50, TJPF_GRAY, TJSAMP_GRAY);
    // Drops the raw grey buffer before decoding, so only the encoded file stays alive during the
    // call.
    grey = {};
    // At 1/8 scale, 16,384 becomes 2,048 wide, which is then reduced to the requested 400.
    auto surface = ImageDecoding::thumbnail(bytesOf(file), 400);
    ASSERT_TRUE(surface);
    EXPECT_EQ(cairo_image_surface_get_width(surface.get()), 400);
}

TEST(ImageDecoding, ExifParserBounds) {
    // Every cut of a valid segment is read safely.
    std::string file = withOrientation(jpeg(quarterPicture(16, 16), 16, 16), 6, false);
    // Prefixes from 0 to 79 bytes end inside or before the orientation data. Each call must return
    // without reading past the span.
    for (std::size_t cut = 0; cut < 80; ++cut) (void)ImageDecoding::jpegOrientation(bytesOf(file.substr(0, cut)));
    // These two 8-byte headers must both give no orientation.
    EXPECT_FALSE(ImageDecoding::tiffOrientation(bytesOf(std::string("II\x2A\0\xFF\xFF\xFF\x7F", 8))));
    EXPECT_FALSE(ImageDecoding::tiffOrientation(bytesOf(std::string("XX\x2A\0\x08\0\0\0", 8))));
}
