#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "exhibit-engine/bundle/ZipRecords.h"
#include "platform/Date.h"

namespace courtleaf {

// Streams a ZIP archive (classic format: no ZIP64, no data descriptors, no
// extra fields) into a file. Every entry is deflated as its bytes arrive; the
// CRC and sizes are patched into the entry's local header when it is finished,
// so no entry is ever held in memory. One thread at a time; after a failure the
// writer is dropped and the caller removes the file.
//
// Use: construct; for each entry beginEntry, write..., finishEntry; finish.
class ZipFileWriter {
public:
    // The deflate level of both ZIP writers (zlib's scale, 1 fastest).
    static constexpr int deflateLevel = 1;

    // Creates the file (replacing a regular file there with an empty one; a
    // link at the name is refused). Throws ExportError::fileNotWritten(path).
    ZipFileWriter(const std::filesystem::path& path, std::string timeZone, ZipLimits limits = {});
    ~ZipFileWriter();
    ZipFileWriter(const ZipFileWriter&) = delete;
    ZipFileWriter& operator=(const ZipFileWriter&) = delete;

    // Starts an entry. No entry may be open. Throws ExportError
    // (invalidEntryName, tooManyEntries, archiveTooLarge, fileNotWritten) or
    // std::system_error for a failed write.
    void beginEntry(const std::string& name, platform::Date date);
    // Adds bytes to the open entry (nothing happens without one).
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes) {
        write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // Closes the open entry (nothing happens without one).
    void finishEntry();
    // Finishes an open entry, writes the central directory and end record,
    // flushes the file to storage and closes it. A second call does nothing.
    void finish();

    std::uint64_t bytesWritten() const { return offset; }

private:
    void writeOut(const void* data, std::size_t size);
    void runStream(const std::uint8_t* data, std::size_t size, bool finishing);

    int fd = -1;
    std::filesystem::path path;
    std::string timeZone;
    ZipLimits limits;
    std::vector<zip_detail::EntryRecord> entries;
    std::unordered_set<std::string> names;
    std::uint64_t offset = 0;
    bool entryOpen = false;
    zip_detail::EntryRecord current;
    z_stream stream{};
    bool streamReady = false;  // deflateInit2 succeeded (the stream is reset between entries)
    bool streamOpen = false;   // the open entry's stream is running
    std::uint32_t crc = 0;
    std::uint64_t inputSize = 0, outputSize = 0;
    std::unique_ptr<std::uint8_t[]> outBuffer;
    bool finished = false;
};

}  // namespace courtleaf
