#include "exhibit-engine/sqlite/WholeFileCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/Files.h"
#include "platform/Text.h"

namespace courtleaf {

namespace {

std::string nameOf(const std::filesystem::path& path) {
    return platform::text::repairUTF8(path.filename().string());
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw WholeFileCopyError(fmt::format("cannot {} {} ({})", what, nameOf(path), std::strerror(error)), error);
}

void writeAll(int fd, const char* bytes, std::size_t size, const std::filesystem::path& to) {
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", to, errno);
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Plain read/write from the descriptors' current positions to the end. The
// buffer stays small enough to live in the processor's cache between the
// read and the write.
void copyByBuffer(int in, int out, const std::filesystem::path& from, const std::filesystem::path& to) {
    constexpr std::size_t bufferSize = 128 << 10;
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    for (;;) {
        ssize_t n = ::read(in, buffer.get(), bufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("read", from, errno);
        }
        if (n == 0) return;
        writeAll(out, buffer.get(), static_cast<std::size_t>(n), to);
    }
}

// Says which side of a failed in-kernel copy failed.
[[noreturn]] void failCopy(int error, const std::filesystem::path& from, const std::filesystem::path& to) {
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) fail("write", to, error);
    fail("read", from, error);
}

// sendfile from the descriptors' current positions to the end: the data
// still moves in the kernel between file systems that cannot copy_file_range
// to each other. Where sendfile cannot take these files at all, the buffer
// loop does the copy.
void copyBySendfile(int in, int out, const std::filesystem::path& from, const std::filesystem::path& to) {
    bool copiedAny = false;
    for (;;) {
        ssize_t n = ::sendfile(out, in, nullptr, std::size_t{1} << 30);
        if (n > 0) {
            copiedAny = true;
            continue;
        }
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (!copiedAny && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            copyByBuffer(in, out, from, to);
            return;
        }
        failCopy(errno, from, to);
    }
}

}  // namespace

void copyWholeFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    platform::UniqueFD in(platform::openNoAtime(from, O_RDONLY | O_NONBLOCK));
    if (!in) fail("open", from, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("read", from, errno);
    if (!S_ISREG(st.st_mode))
        throw WholeFileCopyError(nameOf(from) + " is not a regular file", 0);
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    platform::UniqueFD out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail("create", to, errno);
    ::fchmod(out.get(), 0600);  // whatever the umask left

    // A file system that shares blocks copy-on-write clones the file at once,
    // as cp does: the clone is a file of its own, and the original is only
    // read. Others answer at once that they cannot.
    if (::ioctl(out.get(), FICLONE, in.get()) == 0) return;

    // In-kernel copy next; file systems or kernels that cannot do it for
    // this pair answer at once, and sendfile (else the buffer loop) takes
    // over from the positions reached.
    bool copiedAny = false;
    for (;;) {
        ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            copiedAny = true;
            continue;
        }
        if (n == 0) {
            // Some file systems answer 0 for files they cannot copy this way;
            // a read tells a true end from that.
            if (!copiedAny && st.st_size > 0) copyByBuffer(in.get(), out.get(), from, to);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
            errno == EBADF || errno == EPERM || errno == ETXTBSY) {
            copyBySendfile(in.get(), out.get(), from, to);
            return;
        }
        // EIO and friends: say which side failed.
        failCopy(errno, from, to);
    }
}

}  // namespace courtleaf
