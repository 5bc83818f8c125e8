#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A byte-level builder of .zip archives for reader tests, written apart from
// the engine's own ZIP writer so that hostile and odd archives can be made:
// any name bytes, lying sizes and checksums, shared local headers, ZIP64
// records with any counts, comments that run past the end.
namespace testsupport {

// Raw DEFLATE (no zlib header) of the bytes.
std::string rawDeflate(std::string_view data, int level = 6);
std::uint32_t crc32Of(std::string_view data);

struct ZipFixtureEntry {
    std::string name;   // raw name bytes, as stored
    std::string data;   // the bytes written after the local header (compressed already for method 8)
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint8_t host = 3;  // Unix
    std::uint32_t externalAttributes = 0100644u << 16;
    // Declared values; by default the true ones.
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> compressedSize;
    // Points the directory record at the local header of an earlier entry
    // (index) instead of writing one of its own.
    std::optional<std::size_t> sharesHeaderOf;
    bool zip64 = false;  // sizes and offset in a ZIP64 extra field
    std::string localExtra;

    static ZipFixtureEntry stored(std::string name, std::string content);
    static ZipFixtureEntry deflated(std::string name, std::string_view content);
};

struct ZipFixtureOptions {
    std::string comment;
    std::optional<std::uint16_t> commentLengthOverride;  // a length that may run past the end
    std::string trailing;                                // bytes after the end record
    bool zip64End = false;                               // ZIP64 end record and locator
    std::optional<std::uint64_t> zip64Count;             // count declared in the ZIP64 record
    std::optional<std::uint16_t> endCount;               // count declared in the end record
    std::uint64_t directoryPadding = 0;                  // bytes counted in the directory after its records
    std::optional<std::uint64_t> directorySizeOverride;
};

std::string buildZip(const std::vector<ZipFixtureEntry>& entries, const ZipFixtureOptions& options = {});

}  // namespace testsupport
