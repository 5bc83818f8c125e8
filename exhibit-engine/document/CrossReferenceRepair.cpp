/*
 * Rewrites in place the entries of a PDF's last classic cross-reference table that mark an object
 * as in use at byte offset 0, turning them into free entries with generation 1. It finds the table
 * through the startxref number in the last 1024 bytes and reads from the table's offset to the end
 * of the file. It edits the subsection entries in that block and writes the block back only if
 * something changed. It returns the number of entries changed, 0 for any layout it does not
 * recognise, and throws std::system_error when I/O fails.
 */
#include "exhibit-engine/document/CrossReferenceRepair.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/Files.h"

namespace courtleaf {

namespace {

// errno is read here, so fail must follow the failing call directly; the short-read path sets
// errno itself first.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

// Loops until the whole size is read, retrying on EINTR. End of file before then is reported as
// EIO.
void readExactly(int fd, std::string& into, std::size_t size, off_t at, const std::filesystem::path& path) {
    into.assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, into.data() + done, size - done, at + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", path);
        }
        if (n == 0) {
            errno = EIO;
            fail("cannot read (the file got shorter)", path);
        }
        done += static_cast<std::size_t>(n);
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int repairCrossReference(const std::filesystem::path& path) {
    // O_NOFOLLOW makes open fail on a symbolic link.
    platform::UniqueFD fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail("cannot open", path);
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) fail("cannot seek in", path);
    const auto size = static_cast<std::uint64_t>(end);

    // The last 1024 bytes, or the whole file when it is shorter.
    const std::uint64_t tailLength = std::min<std::uint64_t>(size, 1024);
    std::string tail;
    readExactly(fd.get(), tail, tailLength, static_cast<off_t>(size - tailLength), path);
    // The keyword and the number are ASCII; invalid UTF-8 around them does not
    // move them, so the bytes are searched as they are.
    std::size_t keyword = tail.rfind("startxref");
    // No startxref means no table to check.
    if (keyword == std::string::npos) return 0;
    // Skips the 9 letters of "startxref" and then any whitespace.
    std::size_t p = keyword + 9;
    while (p < tail.size() && (tail[p] == ' ' || tail[p] == '\t' || tail[p] == '\r' || tail[p] == '\n' ||
                               tail[p] == '\f' || tail[p] == '\v'))
        ++p;
    std::size_t digits = p;
    while (digits < tail.size() && isDigit(tail[digits])) ++digits;
    // Capping at 18 digits keeps the number below 10^18, within what stoull can return.
    if (digits == p || digits - p > 18) return 0;
    const std::uint64_t offset = std::stoull(tail.substr(p, digits - p));
    // An offset past the file cannot point to a table.
    if (offset >= size) return 0;

    std::string b;
    // Reads everything from the table to the end of the file, so edits keep their positions in the
    // block.
    readExactly(fd.get(), b, static_cast<std::size_t>(size - offset), static_cast<off_t>(offset), path);
    if (b.compare(0, 4, "xref") != 0) return 0;

    int changed = 0;
    std::size_t q = 4;
    // Parses digits at q and advances q. It fails when there is no digit, or on a 19th digit.
    auto readNumber = [&](std::uint64_t& value) {
        std::size_t start = q;
        value = 0;
        while (q < b.size() && isDigit(b[q])) {
            if (q - start >= 18) return false;  // more digits than a table can mean
            value = value * 10 + static_cast<std::uint64_t>(b[q] - '0');
            ++q;
        }
        return q > start;
    };
    // Each subsection is a "first count" line followed by count 20-byte entries. The loop ends at
    // the first non-digit, such as "trailer".
    for (;;) {
        while (q < b.size() && (b[q] == '\r' || b[q] == ' ' || b[q] == '\n')) ++q;
        if (q >= b.size() || !isDigit(b[q])) break;
        std::uint64_t first = 0, count = 0;
        if (!readNumber(first)) return 0;
        while (q < b.size() && b[q] == ' ') ++q;
        if (!readNumber(count)) return 0;
        while (q < b.size() && (b[q] == '\n' || b[q] == '\r' || b[q] == ' ')) ++q;
        // Rejects an impossible count before looping. With 100 bytes left, at most 6 entries are
        // accepted.
        if (count > (b.size() - q) / 20 + 1) return 0;  // promises more entries than the file holds
        for (std::uint64_t k = 0; k < count; ++k) {
            std::size_t e = q + 20 * static_cast<std::size_t>(k);
            // Each entry must lie completely inside the block.
            if (e + 20 > b.size()) return 0;
            // An entry whose offset is ten zeros and whose type byte (position 17) is 'n'
            // qualifies. Object 0 is skipped, since it heads the free list. The 18 replacement
            // bytes leave the entry's two line-end bytes untouched.
            if (b.compare(e, 11, "0000000000 ") == 0 && b[e + 17] == 'n' && first + k != 0) {
                b.replace(e, 18, "0000000000 00001 f");
                ++changed;
            }
        }
        // Moves past this subsection's entries to the next header.
        q += 20 * static_cast<std::size_t>(count);
    }
    // Only the block from the table's offset is rewritten, and only when an entry changed. Each
    // write is retried on EINTR until all of it is written.
    if (changed > 0) {
        std::size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::pwrite(fd.get(), b.data() + done, b.size() - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot write", path);
            }
            done += static_cast<std::size_t>(n);
        }
    }
    return changed;
}

}  // namespace courtleaf
