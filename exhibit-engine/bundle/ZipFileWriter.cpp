/*
 * Writes a ZIP archive to one file in a single forward pass. beginEntry writes a local header.
 * write feeds bytes through one raw DEFLATE stream while keeping the CRC-32 and the input and
 * output sizes. finishEntry ends the stream and patches those three values into the header with
 * pwrite. finish then appends a central directory record for each finished entry and the end
 * record, syncs and closes. Each size and offset is checked against limits.maxSize.
 */
#include "exhibit-engine/bundle/ZipFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "exhibit-engine/bundle/ExportCRC32.h"
#include "exhibit-engine/bundle/ExportError.h"

namespace courtleaf {

namespace {

// The size of the compressed output buffer, and the amount of central directory text finish
// accumulates before writing it out.
constexpr std::size_t outBufferSize = 65536;

// Wraps the current errno, with the path in the message.
[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

// The output buffer is allocated once and reused by every entry.
ZipFileWriter::ZipFileWriter(const std::filesystem::path& path_, std::string timeZone_, ZipLimits limits_)
    : path(path_), timeZone(std::move(timeZone_)), limits(limits_), outBuffer(new std::uint8_t[outBufferSize]) {
    // Never through a link: a link planted at the name must not truncate its target.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A failed open is reported as ExportError, not std::system_error.
    if (fd < 0) throw ExportError::fileNotWritten(path.string());
}

// Ends the zlib state only if it was ever set up, and closes fd only if finish has not already
// done so.
ZipFileWriter::~ZipFileWriter() {
    if (streamReady) deflateEnd(&stream);
    if (fd >= 0) ::close(fd);
}

// Retries after EINTR and after partial writes. The maxSize check runs after the bytes are already
// in the file.
void ZipFileWriter::writeOut(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t left = size;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot write", path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    offset += size;
    if (offset > limits.maxSize) throw ExportError::archiveTooLarge();
}

void ZipFileWriter::beginEntry(const std::string& name, platform::Date date) {
    if (finished) throw ExportError::fileNotWritten(name);
    // An open entry is finished first, so entries never overlap.
    if (entryOpen) finishEntry();
    std::string key;
    // Checks the name against the names and the entry count so far; the key it fills is what names
    // records.
    zip_detail::checkEntryName(name, names, entries.size(), limits, key);
    names.insert(std::move(key));

    // The packed DOS word keeps the time in its low 16 bits and the date in its high 16 bits.
    std::uint32_t word = dosDateTime(date, timeZone);
    zip_detail::EntryRecord entry;
    entry.name = name;
    entry.method = 8;
    entry.dosTime = static_cast<std::uint16_t>(word & 0xFFFF);
    entry.dosDate = static_cast<std::uint16_t>(word >> 16);
    // offset is checked before it is narrowed to 32 bits for the header.
    if (offset > limits.maxSize) throw ExportError::archiveTooLarge();
    entry.offset = static_cast<std::uint32_t>(offset);

    std::string header;
    zip_detail::appendLocalHeader(header, entry);
    writeOut(header.data(), header.size());

    current = std::move(entry);
    entryOpen = true;
    crc = 0;
    inputSize = 0;
    outputSize = 0;

    // Raw DEFLATE (no zlib header or trailer). One stream serves every entry,
    // reset between them.
    int rc = streamReady ? deflateReset(&stream)
                         : deflateInit2(&stream, deflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // A failed initialisation or reset is reported with the entry's name. streamReady is set only
    // after success, so the destructor never ends a stream that was never initialised.
    if (rc != Z_OK) throw ExportError::fileNotWritten(name);
    streamReady = true;
    streamOpen = true;
}

void ZipFileWriter::runStream(const std::uint8_t* data, std::size_t size, bool finishing) {
    // Does nothing once finishEntry has closed the stream.
    if (!streamOpen) return;
    static std::uint8_t emptyInput[1] = {0};
    // zlib counts input in 32-bit units: feed very large buffers in pieces.
    const std::uint8_t* next = data ? data : emptyInput;
    std::size_t left = data ? size : 0;
    for (;;) {
        auto piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
        stream.next_in = const_cast<Bytef*>(next);
        stream.avail_in = piece;
        // Z_FINISH goes only with the final piece.
        bool last = piece == left;
        for (;;) {
            stream.next_out = outBuffer.get();
            stream.avail_out = outBufferSize;
            int rc = deflate(&stream, finishing && last ? Z_FINISH : Z_NO_FLUSH);
            std::size_t produced = outBufferSize - stream.avail_out;
            if (produced > 0) {
                writeOut(outBuffer.get(), produced);
                outputSize += produced;
            }
            if (rc == Z_STREAM_END) return;
            if (rc != Z_OK && rc != Z_BUF_ERROR) throw ExportError::fileNotWritten("deflate");
            // Z_BUF_ERROR with no output means deflate made no progress this call.
            if (rc == Z_BUF_ERROR && produced == 0) {
                // No progress was possible: fine when all input is taken and
                // nothing is being finished, a fault otherwise.
                if (stream.avail_in == 0 && !(finishing && last)) break;
                throw ExportError::fileNotWritten("deflate");
            }
            // While finishing, deflate is called again until it returns Z_STREAM_END.
            if (finishing && last) continue;
            if (stream.avail_in > 0) continue;
            // A partly filled buffer means deflate has no more output pending; a full buffer may
            // hide more, so the loop continues.
            if (produced < outBufferSize) break;
        }
        next += piece;
        left -= piece;
        if (left == 0) return;
    }
}

void ZipFileWriter::write(std::span<const std::uint8_t> bytes) {
    if (!entryOpen || bytes.empty()) return;
    // The CRC and inputSize cover the uncompressed bytes. Without an open entry, or with empty
    // bytes, the call does nothing.
    crc = ExportCRC32::update(bytes, crc);
    inputSize += bytes.size();
    if (inputSize > limits.maxSize) throw ExportError::archiveTooLarge();
    runStream(bytes.data(), bytes.size(), false);
}

void ZipFileWriter::finishEntry() {
    if (!entryOpen) return;
    runStream(nullptr, 0, true);
    streamOpen = false;
    // The compressed size is checked once the stream has been finished.
    if (outputSize > limits.maxSize) throw ExportError::archiveTooLarge();

    current.crc = crc;
    current.compressedSize = static_cast<std::uint32_t>(outputSize);
    current.size = static_cast<std::uint32_t>(inputSize);
    // Complete the local header in place; the file position stays at the end.
    std::string patch;
    zip_detail::put32(patch, current.crc);
    zip_detail::put32(patch, current.compressedSize);
    zip_detail::put32(patch, current.size);
    // The CRC-32 sits 14 bytes into a local header: a 4-byte signature followed by five 2-byte
    // fields.
    off_t at = static_cast<off_t>(current.offset) + 14;
    std::size_t done = 0;
    while (done < patch.size()) {
        // pwrite leaves the file position alone, so later writeOut calls keep appending at the
        // end.
        ssize_t n = ::pwrite(fd, patch.data() + done, patch.size() - done, at + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    // The completed record is kept for the central directory.
    entries.push_back(std::move(current));
    current = {};
    entryOpen = false;
}

void ZipFileWriter::finish() {
    if (finished) return;
    // Finishes any entry still open.
    finishEntry();
    std::uint64_t directoryOffset = offset;
    std::string directory;
    for (const auto& e : entries) {
        zip_detail::appendCentralHeader(directory, e);
        // Written in chunks, so memory stays bounded however many entries there are.
        if (directory.size() >= outBufferSize) {
            writeOut(directory.data(), directory.size());
            directory.clear();
        }
    }
    writeOut(directory.data(), directory.size());
    std::uint64_t directorySize = offset - directoryOffset;
    std::string end;
    zip_detail::appendEndRecord(end, entries.size(), static_cast<std::uint32_t>(directorySize),
                                static_cast<std::uint32_t>(directoryOffset));
    writeOut(end.data(), end.size());
    // Syncs before closing, so the data is on disk before the caller renames the file.
    if (::fsync(fd) != 0) throwErrno("cannot flush", path);
    int closing = fd;
    // fd is cleared before close, so the destructor never closes it a second time even if close
    // fails.
    fd = -1;
    if (::close(closing) != 0 && errno != EINTR) throwErrno("cannot close", path);
    finished = true;
}

}  // namespace courtleaf
