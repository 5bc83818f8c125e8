// The write-ahead log check of SQLiteReader: reads a -wal the way SQLite
// applies it (frames of the current log up to the first that fails) and says
// in one sentence when that leaves changes behind.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "platform/Text.h"

namespace courtleaf {

namespace {

constexpr std::uint32_t magicLittleEndian = 0x377F0682;
constexpr std::uint32_t magicBigEndian = 0x377F0683;
// The checksum of the log header covers its first 24 bytes and is stored in its last 8.
constexpr std::size_t headerSize = 32;
// A frame is this 24-byte header followed by one page. As read below, the header has a word at 0
// that must not be zero, the salts at 8 and 12, and the checksum at 16 and 20.
constexpr std::size_t frameHeaderSize = 24;

// Each note is appended to the file's shown name to make the single sentence that describeWAL or
// checkWAL returns.
constexpr const char* notRegular = " is not a regular file";
constexpr const char* notOpened = " could not be opened";
constexpr const char* notRead = " could not be read";
constexpr const char* damagedHeader = " has a damaged header";
constexpr const char* incompleteFrame = " is damaged: the last frame is incomplete";
constexpr const char* failedChecksum = " is damaged: a frame of the current log fails its checksum";
constexpr const char* unreachableFrames = " is damaged: some frames after a damaged one cannot be applied";

// These are the two running sums. Both wrap modulo 2^32.
struct Checksum {
    std::uint32_t s0 = 0, s1 = 0;
};

// SQLite's log checksum over whole pairs of 32-bit words in the log's chosen
// byte order (`bytes.size()` is a multiple of 8).
template <bool bigEndian>
void addChecksum(Checksum& sum, const std::uint8_t* bytes, std::size_t size) {
    // memcpy reads each word from any alignment. A tail shorter than 8 bytes is ignored.
    std::uint32_t s0 = sum.s0, s1 = sum.s1;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint32_t x0, x1;
        std::memcpy(&x0, bytes + i, 4);
        std::memcpy(&x1, bytes + i + 4, 4);
        if constexpr (bigEndian) {
            x0 = __builtin_bswap32(x0);
            x1 = __builtin_bswap32(x1);
        }
        // s1 adds the s0 that was just updated. Example: starting from {0,0} with words 1 and 2
        // gives s0=1 and s1=2+1=3.
        s0 += x0 + s1;
        s1 += x1 + s0;
    }
    sum = {s0, s1};
}

void addChecksum(bool bigEndian, Checksum& sum, const std::uint8_t* bytes, std::size_t size) {
    if (bigEndian)
        addChecksum<true>(sum, bytes, size);
    else
        addChecksum<false>(sum, bytes, size);
}

// Reads until `size` bytes are in or the file ends; EINTR is retried.
std::size_t readUpTo(int fd, std::uint8_t* buffer, std::size_t size) {
    // A short count means the file has ended. Any error other than EINTR throws readFailed.
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SafeFileError::readFailed(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

// Assembles the four bytes most significant first, whatever the host's byte order. The span's
// operator[] does no bounds check, so offset+4 must lie inside bytes.
std::uint32_t SQLiteReader::readBigEndianUInt32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

std::optional<std::string> SQLiteReader::describeWAL(const std::filesystem::path& path) {
    // Only the last path component, repaired to valid UTF-8, appears in any note.
    const std::string name = platform::text::repairUTF8(path.filename().string());
    // A missing log means nothing is pending, so there is no note. A folder, another kind of file
    // or a denied check all get notRegular.
    switch (SafeFile::kind(path)) {
        case SafeFile::Kind::missing: return std::nullopt;
        case SafeFile::Kind::regularFile: break;
        default: return name + notRegular;
    }
    platform::UniqueFD fd;
    try {
        fd = SafeFile::openForReading(path);
    } catch (const std::exception&) {
        return name + notOpened;
    }
    // Any exception from checkWAL, such as readFailed, becomes the "could not be read" note.
    try {
        return checkWAL(fd.get(), name);
    } catch (const std::exception&) {
        return name + notRead;
    }
}

std::optional<std::string> SQLiteReader::checkWAL(int fd, std::string_view name) {
    auto note = [&](const char* text) { return std::string(name) + text; };

    // The size is taken first to bound the frame loop. The seek back to 0 matters because readUpTo
    // reads from the current position.
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || ::lseek(fd, 0, SEEK_SET) < 0) throw SafeFileError::readFailed(errno);
    if (size == 0) return std::nullopt;
    if (static_cast<std::uint64_t>(size) < headerSize) return note(damagedHeader);

    std::uint8_t header[headerSize];
    if (readUpTo(fd, header, headerSize) != headerSize) return note(damagedHeader);
    std::span<const std::uint8_t> head(header, headerSize);

    const std::uint32_t magic = readBigEndianUInt32(head, 0);
    if (magic != magicLittleEndian && magic != magicBigEndian) return note(damagedHeader);
    // Only the low bit differs between the two accepted magic values, and it picks the checksum's
    // word order: set means big-endian words. The magic itself is always read big-endian.
    const bool bigEndian = (magic & 1) != 0;

    const std::uint32_t pageField = readBigEndianUInt32(head, 8);
    // The page size must be a power of two from 512 to 65536, and a field of 1 stands for 65536.
    if (pageField != 1 && (pageField < 512 || pageField > 65536 || (pageField & (pageField - 1)) != 0))
        return note(damagedHeader);
    const std::size_t pageSize = pageField == 1 ? 65536 : pageField;
    const std::uint32_t salt1 = readBigEndianUInt32(head, 16);
    const std::uint32_t salt2 = readBigEndianUInt32(head, 20);

    Checksum running;
    // The header checksum starts from zero and then seeds the chain for the first frame.
    addChecksum(bigEndian, running, header, 24);
    if (running.s0 != readBigEndianUInt32(head, 24) || running.s1 != readBigEndianUInt32(head, 28))
        return note(damagedHeader);

    const std::size_t frameSize = pageSize + frameHeaderSize;
    std::vector<std::uint8_t> buffer(frameSize);
    std::span<const std::uint8_t> frame(buffer);
    // This is set once a frame carries two foreign salts. After that, a frame of the current log
    // cannot be reached.
    bool afterEarlierLog = false;
    std::uint64_t position = headerSize;

    for (;;) {
        // Reaching the end with no failure means every frame of the current log applies.
        if (position >= static_cast<std::uint64_t>(size)) return std::nullopt;
        const std::size_t got = readUpTo(fd, buffer.data(), frameSize);
        if (got == 0) return std::nullopt;

        // A read shorter than 16 bytes holds no salts, so they count as 0.
        const std::uint32_t frameSalt1 = got >= 16 ? readBigEndianUInt32(frame, 8) : 0;
        const std::uint32_t frameSalt2 = got >= 16 ? readBigEndianUInt32(frame, 12) : 0;
        const bool match1 = frameSalt1 == salt1, match2 = frameSalt2 == salt2;

        // Both salts foreign means the frame is left over from an earlier log. One salt matching
        // means a damaged frame. Both matching means a frame of the current log, which is checked
        // in full.
        if (!match1 && !match2) {
            afterEarlierLog = true;  // left over from an earlier log
        } else if (match1 != match2) {
            // A frame with one matching salt that comes after an earlier-log frame is passed over
            // without a note.
            if (!afterEarlierLog) return note(got < frameSize ? incompleteFrame : failedChecksum);
        } else {
            if (afterEarlierLog) return note(unreachableFrames);
            if (got < frameSize) return note(incompleteFrame);
            if (readBigEndianUInt32(frame, 0) == 0) return note(failedChecksum);
            // Each frame's checksum chains from the previous accepted sums over the first 8 header
            // bytes and the page. Only a match advances running.
            Checksum sum = running;
            addChecksum(bigEndian, sum, buffer.data(), 8);
            addChecksum(bigEndian, sum, buffer.data() + frameHeaderSize, pageSize);
            if (sum.s0 != readBigEndianUInt32(frame, 16) || sum.s1 != readBigEndianUInt32(frame, 20))
                return note(failedChecksum);
            running = sum;
        }
        // After a short read, the next pass reaches the size check or a zero-byte read and ends
        // the loop.
        position += got;
    }
}

}  // namespace courtleaf
