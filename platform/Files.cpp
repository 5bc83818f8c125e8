#include "platform/Files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/ReadOnlyView.h"

namespace platform {

void UniqueFD::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int openatNoAtime(int dirfd, const char* name, int flags, mode_t mode) {
    flags |= O_CLOEXEC;
    int fd;
    do {
        fd = ::openat(dirfd, name, flags | O_NOATIME, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EPERM) {
        // Not our file: read it through a read-only view, which keeps its
        // access time; a plain open where no view can be made.
        if (dirfd == AT_FDCWD && (flags & O_ACCMODE) == O_RDONLY && !(flags & O_CREAT) && name && *name) {
            std::string absolute = name;
            if (absolute.front() != '/') {
                char cwd[PATH_MAX];
                if (::getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + absolute;
            }
            if (absolute.front() == '/') {
                fd = ReadOnlyView::open(absolute.c_str(), flags);
                if (fd >= 0 || errno != ENOSYS) return fd;
            }
        }
        do {
            fd = ::openat(dirfd, name, flags, mode);
        } while (fd < 0 && errno == EINTR);
    }
    return fd;
}

int openNoAtime(const char* path, int flags, mode_t mode) {
    return openatNoAtime(AT_FDCWD, path, flags, mode);
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int refused = errno;
    if (refused != EINVAL && refused != ENOSYS && refused != ENOTSUP) return refused;
    // The file system does not know the flag: link() never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? EEXIST : refused;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace platform
