#include "platform/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
        do {
            fd = ::openat(dirfd, name, flags, mode);
        } while (fd < 0 && errno == EINTR);
    }
    return fd;
}

int openNoAtime(const char* path, int flags, mode_t mode) {
    return openatNoAtime(AT_FDCWD, path, flags, mode);
}

}  // namespace platform
