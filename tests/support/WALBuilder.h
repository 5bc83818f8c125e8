#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

// Crafts SQLite write-ahead logs byte by byte: a header and frames whose
// checksums chain as SQLite writes them, frames left over from an earlier log,
// and frames with only one of the current salts. Damage is then applied to
// `bytes()` by the test itself (cut, flip a byte).
class WALBuilder {
public:
    struct Options {
        std::uint32_t pageSizeField = 4096;  // 1 stands for 65536; any raw value is written as given
        bool bigEndianChecksums = true;      // magic 0x377F0683 (else 0x377F0682)
        std::uint32_t salt1 = 0x1A2B3C4D;
        std::uint32_t salt2 = 0x5E6F7081;
    };

    WALBuilder() : WALBuilder(Options{}) {}
    explicit WALBuilder(Options options);

    // A frame of the current log with a correct chained checksum; its page is
    // filled with a pattern seeded by `seed`.
    WALBuilder& frame(std::uint32_t pageNumber, std::uint32_t commitSize = 0, std::uint8_t seed = 1);
    // A frame of an earlier log: both salts differ from the header's.
    WALBuilder& earlierFrame(std::uint32_t pageNumber, std::uint8_t seed = 7);
    // A whole frame carrying salt-1 of the current log but a different salt-2.
    WALBuilder& halfSaltFrame(std::uint32_t pageNumber, std::uint8_t seed = 9);

    std::size_t pageSize() const { return pageSize_; }
    std::size_t frameSize() const { return pageSize_ + 24; }
    std::size_t frameOffset(std::size_t index) const { return 32 + index * frameSize(); }
    // Where the page of frame `index` starts.
    std::size_t pageOffset(std::size_t index) const { return frameOffset(index) + 24; }

    std::string& bytes() { return bytes_; }
    const std::string& bytes() const { return bytes_; }
    void write(const std::filesystem::path& path) const;

    // SQLite's log checksum over `size` bytes (a multiple of 8), continuing
    // from (s0, s1).
    static void checksum(bool bigEndian, const unsigned char* data, std::size_t size, std::uint32_t& s0,
                         std::uint32_t& s1);

private:
    void appendFrame(std::uint32_t pageNumber, std::uint32_t commitSize, std::uint32_t salt1, std::uint32_t salt2,
                     std::uint8_t seed, bool chain);

    Options options_;
    std::size_t pageSize_;
    std::uint32_t s0_ = 0, s1_ = 0;  // running checksum of the last good frame
    std::string bytes_;
};

}  // namespace testsupport
