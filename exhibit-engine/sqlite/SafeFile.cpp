#include "exhibit-engine/sqlite/SafeFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Text.h"

namespace courtleaf {

namespace {

std::string errorText(int errorNumber) { return std::strerror(errorNumber); }

std::string describe(SafeFileError::Case c, const std::string& name, int errorNumber) {
    switch (c) {
    case SafeFileError::Case::notARegularFile: return name + " is not a regular file";
    case SafeFileError::Case::cannotCreate: return "cannot create " + name;
    case SafeFileError::Case::cannotOpen:
        return "cannot open " + name + " (" + errorText(errorNumber) + ")";
    case SafeFileError::Case::readFailed: return "read failed (" + errorText(errorNumber) + ")";
    case SafeFileError::Case::writeFailed:
        return "cannot write " + name + " (" + errorText(errorNumber) + ")";
    }
    return {};
}

// The last path component as text ("a/b/" names "b"), repaired to UTF-8.
std::string nameOf(const std::filesystem::path& path) {
    std::filesystem::path last = path.filename();
    if (last.empty()) last = path.parent_path().filename();
    return platform::text::repairUTF8(last.native());
}

// The guarded open: non-blocking so that a FIFO or device cannot hold the
// open, then refused unless it is a regular file, then made blocking again so
// that later reads behave normally. The source's access time is left alone.
platform::UniqueFD openRegular(const std::filesystem::path& path, bool noFollow) {
    const std::string name = nameOf(path);
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (noFollow) flags |= O_NOFOLLOW;
    platform::UniqueFD fd(platform::openNoAtime(path, flags));
    if (!fd) {
        // A refused open is told as such (the caller may ask for access);
        // otherwise a failed no-follow open means a link or no file at all.
        if (noFollow && errno != EACCES && errno != EPERM) throw SafeFileError::notARegularFile(name);
        throw SafeFileError::cannotOpen(name, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw SafeFileError::notARegularFile(name);
    int status = ::fcntl(fd.get(), F_GETFL);
    if (status != -1) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

void writeLoop(int fd, const std::uint8_t* data, std::size_t size, std::string_view name) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SafeFileError::writeFailed(std::string(name), errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

SafeFileError::SafeFileError(Case c, std::string name, int errorNumber)
    : case_(c), name_(std::move(name)), errorNumber_(errorNumber),
      message_(describe(c, name_, errorNumber)) {}

SafeFileError SafeFileError::notARegularFile(std::string name) {
    return SafeFileError(Case::notARegularFile, std::move(name), 0);
}
SafeFileError SafeFileError::cannotCreate(std::string name) {
    return SafeFileError(Case::cannotCreate, std::move(name), 0);
}
SafeFileError SafeFileError::cannotOpen(std::string name, int errorNumber) {
    return SafeFileError(Case::cannotOpen, std::move(name), errorNumber);
}
SafeFileError SafeFileError::readFailed(int errorNumber) {
    return SafeFileError(Case::readFailed, {}, errorNumber);
}
SafeFileError SafeFileError::writeFailed(std::string name, int errorNumber) {
    return SafeFileError(Case::writeFailed, std::move(name), errorNumber);
}

namespace SafeFile {

const char* toString(Kind kind) {
    switch (kind) {
    case Kind::missing: return "missing";
    case Kind::regularFile: return "regularFile";
    case Kind::directory: return "directory";
    case Kind::other: return "other";
    case Kind::permissionDenied: return "permissionDenied";
    }
    return "other";
}

Kind kind(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) return Kind::regularFile;
        if (S_ISDIR(st.st_mode)) return Kind::directory;
        return Kind::other;
    }
    switch (errno) {
    case EPERM:
    case EACCES: return Kind::permissionDenied;
    case ENOENT:
    case ENOTDIR:
        // Something is there after all when the name itself exists: a link
        // that leads nowhere.
        return ::lstat(path.c_str(), &st) == 0 ? Kind::other : Kind::missing;
    default: return Kind::other;
    }
}

bool isRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isRegularFile(const std::filesystem::path& path, const std::filesystem::path& inside) {
    if (!isRegularFile(path)) return false;
    auto resolve = [](const std::filesystem::path& p) -> std::optional<std::string> {
        std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p.c_str(), nullptr), &::free);
        if (!resolved) return std::nullopt;
        return std::string(resolved.get());
    };
    std::optional<std::string> folder = resolve(inside);
    if (!folder) return false;
    std::filesystem::path parentPath = path.parent_path();
    if (parentPath.empty()) parentPath = ".";
    std::optional<std::string> parent = resolve(parentPath);
    if (!parent) return false;
    if (*parent == *folder) return true;
    // The separator keeps a sibling such as "/a/bc" from counting as inside "/a/b".
    if (folder->empty() || folder->back() != '/') folder->push_back('/');
    return parent->compare(0, folder->size(), *folder) == 0;
}

platform::UniqueFD openForReading(const std::filesystem::path& path) { return openRegular(path, false); }

platform::UniqueFD openForReadingNoFollow(const std::filesystem::path& path) {
    return openRegular(path, true);
}

void writeAll(int fd, std::span<const std::uint8_t> bytes, std::string_view name) {
    if (bytes.empty()) return;
    writeLoop(fd, bytes.data(), bytes.size(), name);
}

void writeAll(int fd, std::string_view bytes, std::string_view name) {
    if (bytes.empty()) return;
    writeLoop(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), name);
}

void copy(const std::filesystem::path& from, const std::filesystem::path& to, std::size_t chunkSize) {
    platform::UniqueFD source = openForReadingNoFollow(from);
    const std::string destinationName = nameOf(to);

    // A new file replaces whatever was there. Created exclusively and without
    // following links, so that a link planted at the destination is replaced
    // rather than written through; the mode is set explicitly so that the
    // umask cannot widen or narrow it.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) throw SafeFileError::cannotCreate(destinationName);
    platform::UniqueFD destination(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!destination || ::fchmod(destination.get(), 0600) != 0)
        throw SafeFileError::cannotCreate(destinationName);

    std::vector<std::uint8_t> buffer(std::max<std::size_t>(chunkSize, 4096));
    for (;;) {
        ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SafeFileError::readFailed(errno);
        }
        if (n == 0) break;
        writeLoop(destination.get(), buffer.data(), static_cast<std::size_t>(n), destinationName);
    }
}

}  // namespace SafeFile

}  // namespace courtleaf
