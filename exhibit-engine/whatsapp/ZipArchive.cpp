/*
 * Opens a ZIP file, reads its central directory and streams out single entries. The constructor
 * finds the end record in the file's tail, following the ZIP64 records when a field is full. It
 * checks every listed file and keeps it in `entries_`, or records it with a reason in `skipped_`.
 * It then drops entries whose data overlap and indexes the rest in `byName_` by NFC name. `read`
 * decodes one entry, stored or deflated, checking its size and CRC as it goes; `data` gathers that
 * output into memory, and `extract` writes it to a newly opened file.
 */
#include "exhibit-engine/whatsapp/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "platform/Text.h"

namespace courtleaf {

namespace {

// Each `pread` of compressed or stored data takes at most 64 KiB, and each inflate call fills at
// most 256 KiB of output.
constexpr std::size_t inputChunk = 65536;
constexpr std::size_t outputChunk = 262144;
// The largest tail that can hold the end records: the 22-byte end record, a comment of up to 65535
// bytes, the 20-byte ZIP64 locator and the 56-byte ZIP64 end record, 65633 bytes in all.
constexpr std::uint64_t tailMax = 22 + 65535 + 20 + 56;

[[noreturn]] void fail(std::string reason) { throw WhatsAppImportError::zipProblem(std::move(reason)); }

// ZIP stores every integer little-endian, so byte 0 is the lowest.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}
// Every ZIP record signature starts with the bytes 0x50 0x4B; the callers pass the two bytes that
// tell the records apart.
bool signature(const std::uint8_t* p, std::uint8_t a, std::uint8_t b) {
    return p[0] == 0x50 && p[1] == 0x4B && p[2] == a && p[3] == b;
}

// Well-formed UTF-8 is read as UTF-8, anything else as ISO 8859-1.
std::string decodeName(std::string_view bytes) {
    if (platform::text::isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Returns the first problem found, in the order checked, or null for an acceptable name. Only a
// whole segment equal to ".." is refused: "a/../b" fails, while "a..b" and "a//b" pass.
const char* nameProblem(const std::string& name) {
    if (name.empty()) return "empty name";
    if (name.find('\0') != std::string::npos) return "name with a NUL character";
    if (name.front() == '/' || name.front() == '\\') return "absolute path";
    if (name.find('\\') != std::string::npos) return "name with a backslash";
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        std::string_view part(name.data() + start, (slash == std::string::npos ? name.size() : slash) - start);
        if (part == "..") return "path that leaves the archive (..)";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (name.size() > WhatsAppZipArchive::maxNameBytes) return "name too long";
    return nullptr;
}

std::string key(const std::string& name) {
    // Names are valid UTF-8 here; NFC is the canonical-equivalence key.
    return platform::text::nfc(name);
}

std::string entryError(const std::string& name, const char* what) { return "entry " + name + " " + what; }

}  // namespace

// The part after the last "/", or the whole name when it has none.
std::string WhatsAppZipArchive::Entry::fileName() const {
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The name is compared by canonical equivalence and every other field exactly, so NFC and NFD
// spellings of one entry compare equal.
bool operator==(const WhatsAppZipArchive::Entry& a, const WhatsAppZipArchive::Entry& b) {
    return a.size == b.size && a.compressedSize == b.compressedSize && a.method == b.method && a.crc == b.crc &&
           a.headerOffset == b.headerOffset && a.nameLength == b.nameLength &&
           platform::text::canonicallyEqual(a.name, b.name);
}

// The handle is duplicated with close-on-exec so the archive owns a plain descriptor. If the
// constructor throws after that, the destructor will not run, so the catch must close it.
WhatsAppZipArchive::WhatsAppZipArchive(std::filesystem::path url) : url_(std::move(url)) {
    platform::UniqueFD handle;
    try {
        handle = SafeFile::openForReading(url_);
    } catch (const SafeFileError&) {
        fail("the file could not be opened");
    }
    int dup = fcntl(handle.get(), F_DUPFD_CLOEXEC, 0);
    handle.reset();
    if (dup < 0) fail("the file could not be opened");
    fd_ = dup;
    try {
        struct stat st {};
        if (fstat(fd_, &st) != 0) fail("the file could not be read");
        // A negative size becomes 0, which `readDirectory` then refuses as too short.
        fileSize_ = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
        readDirectory();
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

WhatsAppZipArchive::~WhatsAppZipArchive() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller's name is repaired and brought to NFC, so any canonically equal spelling finds the
// entry. The returned pointer points into `entries_`, which nothing shown changes after
// construction.
const WhatsAppZipArchive::Entry* WhatsAppZipArchive::entry(const std::string& name) const {
    auto it = byName_.find(key(platform::text::repairUTF8(name)));
    return it == byName_.end() ? nullptr : &entries_[it->second];
}

// The bound is checked by subtraction so that offset + count cannot wrap. Short reads are
// continued and EINTR is retried. A zero-byte read means the file ended before the range did.
void WhatsAppZipArchive::readInto(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
    if (offset > fileSize_ || fileSize_ - offset < count) fail("the archive is truncated");
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd_, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("the archive could not be read");
        }
        if (n == 0) fail("the archive is truncated");
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> WhatsAppZipArchive::readBytes(std::uint64_t offset, std::uint64_t count) const {
    if (offset > fileSize_ || fileSize_ - offset < count) fail("the archive is truncated");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
    if (count > 0) readInto(offset, out.data(), out.size());
    return out;
}

void WhatsAppZipArchive::readDirectory() {
    if (fileSize_ < 22) fail("this is not a .zip file");
    const std::uint64_t tailLength = std::min(fileSize_, tailMax);
    const auto tail = readBytes(fileSize_ - tailLength, tailLength);
    const std::uint64_t T = tailLength;

    // The search runs backwards from the last place a 22-byte end record fits, and stops at the
    // first signature whose comment length (offset 20) stays inside the tail. `q-- > 0` lets the
    // unsigned index reach 0 without wrapping.
    std::uint64_t p = T - 22;
    bool found = false;
    for (std::uint64_t q = T - 22 + 1; q-- > 0;) {
        const std::uint8_t* at = tail.data() + q;
        if (signature(at, 0x05, 0x06) && q + 22 + u16(at + 20) <= T) {
            p = q;
            found = true;
            break;
        }
    }
    if (!found) fail("this is not a .zip file (no end record)");

    // The end record gives the total entry count at offset 10, the directory size at 12 and the
    // directory offset at 16.
    std::uint64_t count = u16(tail.data() + p + 10);
    std::uint64_t directorySize = u32(tail.data() + p + 12);
    std::uint64_t directoryOffset = u32(tail.data() + p + 16);

    // A field at its maximum means the real value is in the ZIP64 end record. That record is found
    // through the locator 20 bytes before the end record, whose offset field lies at locator
    // offset 8.
    const bool wantsZip64 = directoryOffset == 0xFFFFFFFF || directorySize == 0xFFFFFFFF || count == 0xFFFF;
    if (wantsZip64 && p >= 20 && signature(tail.data() + p - 20, 0x06, 0x07)) {
        const std::uint64_t recordOffset = u64(tail.data() + p - 12);
        const auto record = readBytes(recordOffset, 56);
        if (!signature(record.data(), 0x06, 0x06)) fail("damaged ZIP64 end record");
        count = u64(record.data() + 32);
        directorySize = u64(record.data() + 40);
        directoryOffset = u64(record.data() + 48);
        if (count > maxEntries) fail("the archive lists too many files (" + std::to_string(count) + ")");
    }

    // All checks are written as subtractions so that a huge offset or size cannot wrap past
    // `fileSize_`.
    if (directorySize > maxDirectorySize || directoryOffset > fileSize_ || fileSize_ - directoryOffset < directorySize)
        fail("the archive directory is damaged");
    if (count == 0) return;
    const auto directory = readBytes(directoryOffset, directorySize);

    std::set<std::string> accepted;
    std::size_t position = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // A central header is 46 fixed bytes plus the name, extra and comment. Both checks run
        // before `position` advances, so it never passes the end of `directory`.
        if (directory.size() - position < 46) fail("the archive directory is damaged");
        const std::uint8_t* r = directory.data() + position;
        if (!signature(r, 0x01, 0x02)) fail("the archive directory is damaged");
        const std::size_t nameLength = u16(r + 28), extraLength = u16(r + 30), commentLength = u16(r + 32);
        if (directory.size() - position - 46 < nameLength + extraLength + commentLength)
            fail("the archive directory is damaged");
        // A host byte of 3 marks Unix attributes. The upper 16 bits of the external attributes
        // then hold the file mode, and type 0xA means a symbolic link.
        const std::uint8_t host = r[5];
        const std::uint16_t flags = u16(r + 8), method = u16(r + 10);
        const std::uint32_t crc = u32(r + 16), external = u32(r + 38);
        std::uint64_t compressedSize = u32(r + 20), size = u32(r + 24), headerOffset = u32(r + 42);
        std::string_view rawName(reinterpret_cast<const char*>(r + 46), nameLength);
        const std::uint8_t* extra = r + 46 + nameLength;
        position += 46 + nameLength + extraLength + commentLength;

        // ZIP64 extended information: only the values whose 4-byte field is full.
        for (std::size_t e = 0; e + 4 <= extraLength;) {
            const std::uint16_t id = u16(extra + e), length = u16(extra + e + 2);
            if (extraLength - e - 4 < length) break;
            if (id == 0x0001) {
                const std::uint8_t* d = extra + e + 4;
                std::size_t used = 0;
                for (std::uint64_t* value : {&size, &compressedSize, &headerOffset}) {
                    if (*value != 0xFFFFFFFF) continue;
                    if (length - used < 8) break;
                    *value = u64(d + used);
                    used += 8;
                }
            }
            e += 4 + length;
        }

        // A name with a NUL is reported, with its NULs removed, before it is decoded.
        if (rawName.find('\0') != std::string_view::npos) {
            std::string withoutNul;
            for (char c : rawName)
                if (c != '\0') withoutNul.push_back(c);
            skipped_.push_back({platform::text::repairUTF8(withoutNul), "name with a NUL character"});
            continue;
        }
        std::string name = decodeName(rawName);
        // Folders are dropped without a record in `skipped_`.
        if (!name.empty() && name.back() == '/') continue;  // a folder
        const char* reason = nullptr;
        // The first matching test gives the reason. Requiring a compressed size of at least 2 also
        // keeps the ratio division away from zero.
        if (flags & 0x0001) {
            reason = "encrypted entry";
        } else if (host == 3 && (external & 0xF0000000u) == 0xA0000000u) {
            reason = "symbolic link";
        } else if (const char* problem = nameProblem(name)) {
            reason = problem;
        } else if (method != 0 && method != 8) {
            reason = "unsupported compression";
        } else if (size > maxEntrySize) {
            reason = "larger than the limit";
        } else if (headerOffset >= fileSize_) {
            reason = "damaged entry";
        } else if (size > ratioCheckedAbove && (compressedSize < 2 || size / compressedSize > maxCompressionRatio)) {
            reason = "implausible compression ratio";
        } else if (accepted.count(key(name))) {
            reason = "duplicate name";
        }
        if (reason) {
            skipped_.push_back({std::move(name), reason});
            continue;
        }
        accepted.insert(key(name));
        entries_.push_back({std::move(name), size, compressedSize, method, crc, headerOffset,
                            static_cast<std::int64_t>(nameLength)});
    }

    // Overlapping data: one sort by offset and one sweep. An end past 2^64 - 1
    // counts as reaching the end of everything, never as a wrap.
    std::vector<std::size_t> order(entries_.size());
    // The end of an entry's data is taken as offset + 30 + central name length + compressed size.
    // For example, A at 0 with a 10-byte name and 100 compressed bytes ends at 140, so B at 120
    // overlaps and both are removed. The stable sort keeps directory order among equal offsets.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries_[a].headerOffset < entries_[b].headerOffset; });
    std::uint64_t furthest = 0;
    std::optional<std::size_t> setter;
    std::vector<bool> overlapping(entries_.size(), false);
    bool any = false;
    for (std::size_t index : order) {
        const Entry& e = entries_[index];
        // Only the entry that set the furthest end is marked with the newcomer. Any entry between
        // them either lies wholly before that end or set it itself.
        if (e.headerOffset < furthest && setter) {
            overlapping[index] = overlapping[*setter] = true;
            any = true;
        }
        std::uint64_t end = e.headerOffset;
        const std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
        for (std::uint64_t part : {std::uint64_t{30}, static_cast<std::uint64_t>(e.nameLength), e.compressedSize})
            end = (maxValue - end < part) ? maxValue : end + part;
        if (end > furthest) {
            furthest = end;
            setter = index;
        }
    }
    // Overlapping entries go to `skipped_` before the rest are kept. `byName_` is built only
    // afterwards, so its indices match the final `entries_`.
    if (any) {
        std::vector<Entry> kept;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (overlapping[i]) skipped_.push_back({entries_[i].name, "its data overlaps another entry"});
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (!overlapping[i]) kept.push_back(std::move(entries_[i]));
        entries_ = std::move(kept);
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) byName_.emplace(key(entries_[i].name), i);
}

// The limit is tested against the declared size before any byte is read. The size is clamped to
// the int64 range for the error.
void WhatsAppZipArchive::read(const Entry& entry, std::uint64_t limit, const StopCheck& isCancelled,
                              const Body& body) const {
    if (limit < entry.size) {
        const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        throw WhatsAppImportError::tooLarge(static_cast<std::int64_t>(std::min(entry.size, cap)));
    }
    const std::string& X = entry.name;
    std::uint8_t header[30];
    readInto(entry.headerOffset, header, sizeof header);
    if (!signature(header, 0x03, 0x04)) fail("damaged entry " + X);
    // The local name and extra lengths, at offsets 26 and 28, can differ from the central ones, so
    // the data starts after the local values. Sizes and CRC still come from the central directory.
    const std::uint64_t localLengths = std::uint64_t{30} + u16(header + 26) + u16(header + 28);
    if (entry.headerOffset > fileSize_ || fileSize_ - entry.headerOffset < localLengths)
        fail(entryError(X, "is truncated"));
    const std::uint64_t start = entry.headerOffset + localLengths;
    if (fileSize_ - start < entry.compressedSize) fail(entryError(X, "is truncated"));

    // Cancellation is checked once per chunk, before any more is read or inflated.
    auto stopCheck = [&] {
        if (isCancelled && isCancelled()) throw Cancelled();
    };
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t delivered = 0;

    if (entry.method == 0) {
        // The CRC-32 of no bytes is 0, so an empty stored entry must declare size 0 and CRC 0.
        if (entry.compressedSize == 0) {
            if (entry.size != 0) fail(entryError(X, "is shorter than it declares"));
            if (entry.crc != 0) fail(entryError(X, "failed its checksum"));
            return;
        }
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(entry.compressedSize, inputChunk)));
        std::uint64_t position = start, remaining = entry.compressedSize;
        while (remaining > 0) {
            stopCheck();
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, inputChunk));
            readInto(position, buffer.data(), n);
            position += n;
            remaining -= n;
            delivered += n;
            // The overrun check comes before `body`, so the callback never receives more bytes
            // than the entry declares.
            if (delivered > entry.size) fail(entryError(X, "is larger than it declares"));
            crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
            body(std::span<const std::uint8_t>(buffer.data(), n));
        }
    } else {
        z_stream stream{};
        // A window of -15 selects raw deflate with no zlib header. `StreamEnd` frees the stream on
        // every exit, including throws.
        if (inflateInit2(&stream, -15) != Z_OK) fail("the decompressor could not start");
        struct StreamEnd {
            z_stream* s;
            ~StreamEnd() { inflateEnd(s); }
        } streamEnd{&stream};
        std::vector<std::uint8_t> input(inputChunk), output(outputChunk);
        std::uint64_t position = start, remaining = entry.compressedSize;
        while (true) {
            stopCheck();
            // Input is refilled only once inflate has used up the previous chunk.
            if (remaining > 0 && stream.avail_in == 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, inputChunk));
                readInto(position, input.data(), n);
                position += n;
                remaining -= n;
                stream.next_in = input.data();
                stream.avail_in = static_cast<uInt>(n);
            }
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            // `Z_FINISH` is passed once the last compressed bytes are in the stream.
            const int status = inflate(&stream, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
            const std::size_t written = output.size() - stream.avail_out;
            if (written > 0) {
                delivered += written;
                if (delivered > entry.size) fail(entryError(X, "is larger than it declares"));
                crc = crc32(crc, output.data(), static_cast<uInt>(written));
                body(std::span<const std::uint8_t>(output.data(), written));
            }
            if (status == Z_STREAM_END) break;
            if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_STREAM_ERROR || status == Z_MEM_ERROR)
                fail(entryError(X, "is damaged"));
            // No input left, none pending and no output, without a stream end, means the deflate
            // data stopped early. This is also where `Z_BUF_ERROR` ends up.
            if (!(remaining > 0 || written > 0 || stream.avail_in > 0)) fail(entryError(X, "ends early"));
        }
    }
    // The total must match exactly, because output that stops short is not caught inside the loop.
    if (delivered != entry.size) fail(entryError(X, "is shorter than it declares"));
    if (static_cast<std::uint32_t>(crc) != entry.crc) fail(entryError(X, "failed its checksum"));
}

std::vector<std::uint8_t> WhatsAppZipArchive::data(const Entry& entry, std::uint64_t limit,
                                                   const StopCheck& isCancelled) const {
    std::vector<std::uint8_t> out;
    // Space is reserved only when the entry is within the limit; otherwise `read` throws before
    // delivering anything.
    if (limit >= entry.size) out.reserve(static_cast<std::size_t>(std::min(limit, entry.size)));
    read(entry, limit, isCancelled,
         [&](std::span<const std::uint8_t> chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); });
    return out;
}

void WhatsAppZipArchive::extract(const Entry& entry, const std::filesystem::path& destination, std::uint64_t limit,
                                 const StopCheck& isCancelled) const {
    // Refuse an oversized entry before anything is created.
    if (limit < entry.size) read(entry, limit, isCancelled, [](std::span<const std::uint8_t>) {});
    // The file name alone is used in error messages.
    const std::string name = destination.filename().string();
    // One open that never follows a link; a planted link or folder is refused.
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) throw SafeFileError::cannotCreate(name);
    struct stat st {};
    // `O_TRUNC` keeps an existing file's mode, so the mode is forced to 0600 after checking that
    // the target is a regular file.
    if (fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(out, 0600) != 0) {
        ::close(out);
        throw SafeFileError::cannotCreate(name);
    }
    try {
        // A failure or cancellation while writing closes the file and removes the partial output
        // before the error is rethrown.
        read(entry, limit, isCancelled,
             [&](std::span<const std::uint8_t> chunk) { SafeFile::writeAll(out, chunk, name); });
    } catch (...) {
        ::close(out);
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        throw;
    }
    // A write error can first be reported at close, so a failed close also removes the file.
    if (::close(out) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        throw SafeFileError::writeFailed(name, error);
    }
}

}  // namespace courtleaf
