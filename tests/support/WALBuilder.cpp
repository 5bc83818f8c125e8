/*
 * Builds SQLite write-ahead log bytes in memory. The constructor writes the 32-byte header and
 * seeds the running checksum from it. Each frame appends a 24-byte frame header and a page whose
 * checksum continues from the last chained frame. Only frame() advances that running checksum, so
 * earlier-log or half-salt frames leave the chain where the next good frame expects it.
 */
#include "support/WALBuilder.h"

#include "support/TempDir.h"

namespace testsupport {

namespace {

void putBE(std::string& out, std::size_t offset, std::uint32_t v) {
    out[offset] = static_cast<char>(v >> 24);
    out[offset + 1] = static_cast<char>(v >> 16);
    out[offset + 2] = static_cast<char>(v >> 8);
    out[offset + 3] = static_cast<char>(v);
}

// Reads four bytes as a number in the checksum's byte order; the stored fields themselves are
// always written big-endian.
std::uint32_t word(bool bigEndian, const unsigned char* p) {
    if (bigEndian)
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

}  // namespace

void WALBuilder::checksum(bool bigEndian, const unsigned char* data, std::size_t size, std::uint32_t& s0,
                          std::uint32_t& s1) {
    // Words are taken in pairs and sums wrap modulo 2^32. A tail shorter than 8 bytes is skipped.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        s0 += word(bigEndian, data + i) + s1;
        s1 += word(bigEndian, data + i + 4) + s0;
    }
}

WALBuilder::WALBuilder(Options options)
    : options_(options), pageSize_(options.pageSizeField == 1 ? 65536 : options.pageSizeField) {
    bytes_.assign(32, '\0');
    putBE(bytes_, 0, options.bigEndianChecksums ? 0x377F0683u : 0x377F0682u);
    putBE(bytes_, 4, 3007000);  // file format version
    putBE(bytes_, 8, options.pageSizeField);
    putBE(bytes_, 12, 0);  // checkpoint sequence
    putBE(bytes_, 16, options.salt1);
    putBE(bytes_, 20, options.salt2);
    // Checksums the first 24 header bytes starting from (0, 0). The result is stored in the header
    // and also becomes the chain start for the first frame.
    checksum(options.bigEndianChecksums, reinterpret_cast<const unsigned char*>(bytes_.data()), 24, s0_, s1_);
    putBE(bytes_, 24, s0_);
    putBE(bytes_, 28, s1_);
}

void WALBuilder::appendFrame(std::uint32_t pageNumber, std::uint32_t commitSize, std::uint32_t salt1,
                             std::uint32_t salt2, std::uint8_t seed, bool chain) {
    std::string frame(frameSize(), '\0');
    putBE(frame, 0, pageNumber);
    putBE(frame, 4, commitSize);
    putBE(frame, 8, salt1);
    putBE(frame, 12, salt2);
    for (std::size_t i = 0; i < pageSize_; ++i)
        frame[24 + i] = static_cast<char>(static_cast<std::uint8_t>(seed + i * 31 + (i >> 8)));
    std::uint32_t s0 = s0_, s1 = s1_;
    const auto* raw = reinterpret_cast<const unsigned char*>(frame.data());
    // Covers the page number and commit size, then the page, skipping the salts and the checksum
    // slots.
    checksum(options_.bigEndianChecksums, raw, 8, s0, s1);
    checksum(options_.bigEndianChecksums, raw + 24, pageSize_, s0, s1);
    putBE(frame, 16, s0);
    putBE(frame, 20, s1);
    if (chain) {
        s0_ = s0;
        s1_ = s1;
    }
    bytes_ += frame;
}

WALBuilder& WALBuilder::frame(std::uint32_t pageNumber, std::uint32_t commitSize, std::uint8_t seed) {
    appendFrame(pageNumber, commitSize, options_.salt1, options_.salt2, seed, true);
    return *this;
}

WALBuilder& WALBuilder::earlierFrame(std::uint32_t pageNumber, std::uint8_t seed) {
    appendFrame(pageNumber, 0, options_.salt1 ^ 0x01010101u, options_.salt2 ^ 0x10101010u, seed, false);
    return *this;
}

WALBuilder& WALBuilder::halfSaltFrame(std::uint32_t pageNumber, std::uint8_t seed) {
    appendFrame(pageNumber, 0, options_.salt1, options_.salt2 ^ 0x00FF00FFu, seed, false);
    return *this;
}

void WALBuilder::write(const std::filesystem::path& path) const { writeFile(path, bytes_); }

}  // namespace testsupport
