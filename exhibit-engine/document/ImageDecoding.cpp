/*
 * Reads image files from disk or memory, recognises JPEG, PNG, WebP and HEIF by their leading
 * bytes, and either reports the upright pixel size or builds a thumbnail. A thumbnail is made in
 * three steps: sniff picks a decoder, the decoder yields packed 8-bit RGBA (shrunk during decoding
 * where the codec allows), and finish turns it into an upright cairo surface. That surface fits
 * within the requested side, is flattened on white and carries a JPEG re-encoding as MIME data.
 * Only JPEG input takes its orientation from EXIF; any failure along the way yields an empty
 * result.
 */
#include "exhibit-engine/document/ImageDecoding.h"

#include <fcntl.h>
#include <libheif/heif.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/Files.h"

namespace courtleaf::ImageDecoding {

namespace {

// O_NOFOLLOW refuses a symlink as the last path component, and the size check against maxFileBytes
// runs before the buffer is allocated, so an oversized or non-regular file is never read.
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path) {
    platform::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > maxFileBytes)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // The read loop retries on EINTR and stops at end of file or on an error; the buffer is then
    // cut to the bytes actually read, so a file that shrank yields a shorter buffer rather than a
    // failure.
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// Decoded pixels: 8-bit RGBA, not premultiplied, rows packed.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// Zero in either dimension fails, and the product is taken in 64 bits so that two large 32-bit
// sides cannot wrap before the comparison.
bool withinLimit(std::uint64_t w, std::uint64_t h) { return w > 0 && h > 0 && w * h <= maxDecodedPixels; }

std::optional<Pixels> decodeJPEG(std::span<const std::uint8_t> bytes, int wanted) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return std::nullopt;
    struct Closer {
        tjhandle h;
        ~Closer() { tjDestroy(h); }
    } closer{tj};
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &subsampling, &colorspace) != 0)
        return std::nullopt;
    // The strongest reduction (1/8 ... 1/1) that still covers the wanted size.
    int count = 0;
    // Picks the factor with the smallest output area whose longer side still reaches the wanted
    // size; factors above 1/1 are skipped. Example: 4000x3000 with wanted 600 rejects 1/8
    // (500x375) and settles on 1/4 (1000x750), while wanted 500 accepts 1/8. If no factor reaches
    // the wanted size, the 1/1 start value stays.
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor best{1, 1};
    for (int i = 0; i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num > f.denom) continue;
        int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
        if (std::max(sw, sh) >= wanted && sw * 1.0 * sh < TJSCALED(w, best) * 1.0 * TJSCALED(h, best)) best = f;
    }
    // The limit is checked on the scaled size, because that is what gets allocated.
    const int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
    if (!withinLimit(static_cast<std::uint64_t>(sw), static_cast<std::uint64_t>(sh))) return std::nullopt;
    // The output buffer uses a pitch of sw*4 with no padding, which is the packed layout Pixels
    // promises.
    Pixels p{sw, sh, std::vector<std::uint8_t>(static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh) * 4)};
    if (tjDecompress2(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), p.rgba.data(), sw, 0, sh, TJPF_RGBA,
                      TJFLAG_FASTDCT) != 0 &&
        tjGetErrorCode(tj) != TJERR_WARNING)
        return std::nullopt;  // a warning (a cut-off file) still gives the part that is there
    return p;
}

std::optional<Pixels> decodePNG(std::span<const std::uint8_t> bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // Only the header is read here; the dimensions are checked before any pixel memory is
    // allocated.
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    if (!withinLimit(image.width, image.height)) {
        png_image_free(&image);
        return std::nullopt;
    }
    // The format must be set before PNG_IMAGE_SIZE, because that macro derives bytes per pixel
    // from it.
    image.format = PNG_FORMAT_RGBA;
    Pixels p{static_cast<int>(image.width), static_cast<int>(image.height),
             std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    // A row stride of 0 tells libpng that rows are packed, which matches the Pixels layout.
    if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return p;
}

std::optional<Pixels> decodeHEIF(std::span<const std::uint8_t> bytes, int wanted) {
    heif_context* ctx = heif_context_alloc();
    if (!ctx) return std::nullopt;
    // The destructor releases in reverse order of acquisition, so every early return below frees
    // whatever was obtained so far.
    struct Cleanup {
        heif_context* ctx;
        heif_image_handle* handle = nullptr;
        heif_image* image = nullptr;
        heif_image* scaled = nullptr;
        ~Cleanup() {
            if (scaled) heif_image_release(scaled);
            if (image) heif_image_release(image);
            if (handle) heif_image_handle_release(handle);
            heif_context_free(ctx);
        }
    } c{ctx};
    // The no-copy read makes libheif refer to the caller's bytes; this is sound only because the
    // context is freed before the function returns.
    if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code != heif_error_Ok)
        return std::nullopt;
    if (heif_context_get_primary_image_handle(ctx, &c.handle).code != heif_error_Ok) return std::nullopt;
    const int w = heif_image_handle_get_width(c.handle), h = heif_image_handle_get_height(c.handle);
    if (!withinLimit(static_cast<std::uint64_t>(std::max(w, 0)), static_cast<std::uint64_t>(std::max(h, 0))))
        return std::nullopt;
    // libheif applies the container's rotation and mirroring (irot, imir) itself.
    if (heif_decode_image(c.handle, &c.image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    heif_image* use = c.image;
    int iw = heif_image_get_width(c.image, heif_channel_interleaved);
    int ih = heif_image_get_height(c.image, heif_channel_interleaved);
    // Decoding happens at full size, so a rescale is only worth doing when the image is more than
    // twice the wanted size. Example: 4032x3024 with wanted 1000 gives f≈0.248 and 1000x750. If
    // scaling fails, the full-size image is used.
    if (std::max(iw, ih) > wanted * 2 && wanted > 0) {
        double f = double(wanted) / std::max(iw, ih);
        int tw = std::max(1, int(iw * f)), th = std::max(1, int(ih * f));
        if (heif_image_scale_image(c.image, &c.scaled, tw, th, nullptr).code == heif_error_Ok) use = c.scaled;
    }
    int stride = 0;
    const std::uint8_t* data = heif_image_get_plane_readonly(use, heif_channel_interleaved, &stride);
    if (!data) return std::nullopt;
    Pixels p;
    p.width = heif_image_get_width(use, heif_channel_interleaved);
    p.height = heif_image_get_height(use, heif_channel_interleaved);
    p.rgba.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
    // Rows are copied one at a time because the plane's stride may exceed width*4, while Pixels is
    // packed.
    for (int y = 0; y < p.height; ++y)
        std::memcpy(p.rgba.data() + static_cast<std::size_t>(y) * p.width * 4, data + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(p.width) * 4);
    return p;
}

std::optional<Pixels> decodeWebP(std::span<const std::uint8_t> bytes, int wanted) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return std::nullopt;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK) return std::nullopt;
    int w = config.input.width, h = config.input.height;
    // libwebp scales during decoding, with rounded sides. Example: 3000x2000 with wanted 1000
    // gives 1000x667.
    if (std::max(w, h) > wanted && wanted > 0) {
        double f = double(wanted) / std::max(w, h);
        config.options.use_scaling = 1;
        config.options.scaled_width = std::max(1, int(std::lround(w * f)));
        config.options.scaled_height = std::max(1, int(std::lround(h * f)));
        w = config.options.scaled_width;
        h = config.options.scaled_height;
    }
    if (!withinLimit(static_cast<std::uint64_t>(std::max(w, 0)), static_cast<std::uint64_t>(std::max(h, 0))))
        return std::nullopt;
    Pixels p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)};
    config.output.colorspace = MODE_RGBA;
    // With external memory the decoder writes straight into p.rgba, so the free call below
    // releases only the decoder's own bookkeeping, not the pixels.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = p.rgba.data();
    config.output.u.RGBA.stride = w * 4;
    config.output.u.RGBA.size = p.rgba.size();
    VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return std::nullopt;
    return p;
}

// Callers must make sure the 2 or 4 bytes at p are in range; no bounds are checked here.
std::uint16_t read16(const std::uint8_t* p, bool little) { return little ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1]; }
std::uint32_t read32(const std::uint8_t* p, bool little) {
    return little ? std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24)
                  : (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// A plain function, so that it can serve as the deleter of the Surface handle.
void destroySurface(cairo_surface_t* s) { cairo_surface_destroy(s); }

// Upright, scaled to fit, flattened on white, with its JPEG attached.
Surface finish(const Pixels& pixels, int orientation, int maxSide) {
    // Premultiplied ARGB for cairo.
    cairo_surface_t* source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels.width, pixels.height);
    // A surface in an error state is still destroyed before returning.
    if (cairo_surface_status(source) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(source);
        return nullptr;
    }
    // Flush before writing raw pixels and mark dirty afterwards, so that cairo neither overwrites
    // nor ignores the direct edits.
    cairo_surface_flush(source);
    unsigned char* dst = cairo_image_surface_get_data(source);
    const int stride = cairo_image_surface_get_stride(source);
    for (int y = 0; y < pixels.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * stride);
        const std::uint8_t* in = pixels.rgba.data() + static_cast<std::size_t>(y) * pixels.width * 4;
        for (int x = 0; x < pixels.width; ++x) {
            std::uint32_t a = in[4 * x + 3];
            // Premultiplies with truncation. Example: r=200, a=128 gives 200*128/255 = 100. Fully
            // transparent pixels become all zeros.
            std::uint32_t r = in[4 * x] * a / 255, g = in[4 * x + 1] * a / 255, b = in[4 * x + 2] * a / 255;
            row[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(source);

    // Orientations 5 to 8 turn the picture a quarter turn, so the shown width is the stored
    // height.
    const bool swaps = orientation >= 5 && orientation <= 8;
    const int shownW = swaps ? pixels.height : pixels.width, shownH = swaps ? pixels.width : pixels.height;
    // The scale is capped at 1, so small images are never enlarged. Example: 4000x3000 stored with
    // orientation 6 and maxSide 1000 is shown as 3000x4000, giving scale 0.25 and a 750x1000
    // output.
    const double scale = std::min(1.0, double(maxSide) / std::max(shownW, shownH));
    const int outW = std::max(1, int(std::lround(shownW * scale))), outH = std::max(1, int(std::lround(shownH * scale)));
    // RGB24 has no alpha; painting white first means transparent areas come out white.
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, outW, outH);
    cairo_t* cr = cairo_create(out);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Scaling is applied before the orientation matrix, so the matrix maps stored pixels into
    // shown-size coordinates, which then shrink to fit the output.
    cairo_scale(cr, double(outW) / shownW, double(outH) / shownH);
    // The EXIF orientations, as transforms from the stored picture to the shown one.
    const double w = pixels.width, h = pixels.height;
    cairo_matrix_t m;
    switch (orientation) {
        case 2: cairo_matrix_init(&m, -1, 0, 0, 1, w, 0); break;
        case 3: cairo_matrix_init(&m, -1, 0, 0, -1, w, h); break;
        case 4: cairo_matrix_init(&m, 1, 0, 0, -1, 0, h); break;
        case 5: cairo_matrix_init(&m, 0, 1, 1, 0, 0, 0); break;
        // Orientation 6 sends stored (x, y) to (h - y, x), a clockwise quarter turn; stored
        // top-left lands at shown top-right.
        case 6: cairo_matrix_init(&m, 0, 1, -1, 0, h, 0); break;
        case 7: cairo_matrix_init(&m, 0, -1, -1, 0, h, w); break;
        case 8: cairo_matrix_init(&m, 0, -1, 1, 0, 0, w); break;
        default: cairo_matrix_init_identity(&m);
    }
    cairo_transform(cr, &m);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(source);
    cairo_surface_flush(out);

    // Re-encode at quality 82 and let the PDF embed those bytes.
    tjhandle tj = tjInitCompress();
    if (tj) {
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        // TJPF_BGRX is the byte order turbojpeg is told to read from cairo's RGB24 rows, and the
        // unused fourth byte is skipped.
        if (tjCompress2(tj, cairo_image_surface_get_data(out), outW, cairo_image_surface_get_stride(out), outH, TJPF_BGRX,
                        &jpeg, &size, TJSAMP_420, 82, 0) == 0) {
            // The bytes are copied into malloc memory because cairo later frees the MIME data with
            // std::free, whereas turbojpeg's buffer must go through tjFree.
            auto* copy = static_cast<unsigned char*>(std::malloc(size));
            if (copy) {
                std::memcpy(copy, jpeg, size);
                cairo_surface_set_mime_data(out, CAIRO_MIME_TYPE_JPEG, copy, size, std::free, copy);
            }
        }
        if (jpeg) tjFree(jpeg);
        tjDestroy(tj);
    }
    // If compression or the copy fails, the surface is still returned, just without attached JPEG
    // data.
    return Surface(out, destroySurface);
}

}  // namespace

Kind sniff(std::span<const std::uint8_t> b) {
    // JPEG needs the start-of-image marker plus the first byte of the next marker; PNG needs its
    // full 8-byte signature.
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Kind::jpeg;
    if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Kind::png;
    if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) return Kind::webp;
    // ISO media files are accepted only when the major brand at offset 8 is in this list; brands
    // that appear only later in the ftyp box are not examined.
    if (b.size() >= 12 && std::memcmp(b.data() + 4, "ftyp", 4) == 0) {
        const char* brand = reinterpret_cast<const char*>(b.data() + 8);
        for (const char* known : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif"})
            if (std::memcmp(brand, known, 4) == 0) return Kind::heif;
    }
    return Kind::unknown;
}

std::optional<int> tiffOrientation(std::span<const std::uint8_t> t) {
    if (t.size() < 8) return std::nullopt;
    bool little;
    if (t[0] == 'I' && t[1] == 'I') little = true;
    else if (t[0] == 'M' && t[1] == 'M') little = false;
    else return std::nullopt;
    // 42 is the TIFF magic number that follows the byte-order mark.
    if (read16(t.data() + 2, little) != 42) return std::nullopt;
    std::uint32_t ifd = read32(t.data() + 4, little);
    // The first IFD must start after the 8-byte header and leave room for its 2-byte entry count.
    if (ifd > t.size() - 2 || ifd < 8) return std::nullopt;
    std::uint16_t count = read16(t.data() + ifd, little);
    for (std::uint32_t k = 0; k < count; ++k) {
        // Each IFD entry is 12 bytes (tag, type, count, value). A truncated table ends the search
        // with no result rather than skipping the entry.
        std::uint64_t e = std::uint64_t(ifd) + 2 + 12ull * k;
        if (e + 12 > t.size()) return std::nullopt;
        if (read16(t.data() + e, little) != 0x0112) continue;
        std::uint16_t type = read16(t.data() + e + 2, little);
        if (type != 3) return std::nullopt;  // SHORT
        // For a SHORT value the number sits inline at entry offset 8. Values outside 1 to 8 are
        // treated as absent.
        int value = read16(t.data() + e + 8, little);
        if (value < 1 || value > 8) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<int> jpegOrientation(std::span<const std::uint8_t> j) {
    if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return std::nullopt;
    std::size_t p = 2;
    while (p + 4 <= j.size()) {
        if (j[p] != 0xFF) return std::nullopt;
        std::uint8_t marker = j[p + 1];
        // Repeated 0xFF bytes are fill bytes before a marker and are skipped one at a time.
        if (marker == 0xFF) {
            ++p;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data: no more headers
        // The segment length counts its own two bytes but not the marker.
        std::size_t length = (std::size_t(j[p + 2]) << 8) | j[p + 3];
        if (length < 2 || p + 2 + length > j.size()) return std::nullopt;
        if (marker == 0xE1 && length >= 8 && std::memcmp(j.data() + p + 4, "Exif\0\0", 6) == 0)
            return tiffOrientation(j.subspan(p + 10, length - 8));
        p += 2 + length;
    }
    return std::nullopt;
}

std::optional<PixelSize> pixelSize(std::span<const std::uint8_t> bytes) {
    switch (sniff(bytes)) {
        case Kind::jpeg: {
            tjhandle tj = tjInitDecompress();
            if (!tj) return std::nullopt;
            int w = 0, h = 0, s = 0, c = 0;
            int rc = tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &s, &c);
            tjDestroy(tj);
            if (rc != 0 || w <= 0 || h <= 0) return std::nullopt;
            int o = jpegOrientation(bytes).value_or(1);
            // For orientations 5 to 8 the width and height are swapped, so the size matches what
            // thumbnail shows.
            return o > 4 ? PixelSize{h, w} : PixelSize{w, h};
        }
        case Kind::png: {
            png_image image;
            std::memset(&image, 0, sizeof image);
            image.version = PNG_IMAGE_VERSION;
            if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
            PixelSize size{static_cast<int>(image.width), static_cast<int>(image.height)};
            png_image_free(&image);
            if (size.width <= 0 || size.height <= 0) return std::nullopt;
            return size;
        }
        case Kind::webp: {
            int w = 0, h = 0;
            if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w <= 0 || h <= 0) return std::nullopt;
            return PixelSize{w, h};
        }
        case Kind::heif: {
            heif_context* ctx = heif_context_alloc();
            std::optional<PixelSize> size;
            heif_image_handle* handle = nullptr;
            if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code == heif_error_Ok &&
                heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
                int w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
                // No orientation is applied here because, as with decodeHEIF, the handle's size is
                // taken as already rotated.
                if (w > 0 && h > 0) size = PixelSize{w, h};  // already turned as the container says
                heif_image_handle_release(handle);
            }
            heif_context_free(ctx);
            return size;
        }
        case Kind::unknown: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<PixelSize> pixelSize(const std::filesystem::path& path) {
    // The whole file is read just to get the size, subject to the same cap as readFile.
    auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    return pixelSize(*bytes);
}

Surface thumbnail(std::span<const std::uint8_t> bytes, int maxPixelSize) {
    // Requests below 16 pixels are raised to 16, and this bound is both the decode hint and the
    // final fitting size.
    const int maxSide = std::max(maxPixelSize, 16);
    std::optional<Pixels> pixels;
    int orientation = 1;
    switch (sniff(bytes)) {
        case Kind::jpeg:
            pixels = decodeJPEG(bytes, maxSide);
            // Only JPEG carries an EXIF orientation here; HEIF comes out already upright, and PNG
            // and WebP are taken as orientation 1.
            orientation = jpegOrientation(bytes).value_or(1);
            break;
        case Kind::png: pixels = decodePNG(bytes); break;
        case Kind::heif: pixels = decodeHEIF(bytes, maxSide); break;
        case Kind::webp: pixels = decodeWebP(bytes, maxSide); break;
        case Kind::unknown: return nullptr;  // RAW, TIFF and the rest: the grey box
    }
    if (!pixels) return nullptr;
    return finish(*pixels, orientation, maxSide);
}

Surface thumbnail(const std::filesystem::path& path, int maxPixelSize) {
    // A file that cannot be opened, is not regular, or exceeds the size cap gives a null surface,
    // just as undecodable bytes do.
    auto bytes = readFile(path);
    if (!bytes) return nullptr;
    return thumbnail(*bytes, maxPixelSize);
}

}  // namespace courtleaf::ImageDecoding
