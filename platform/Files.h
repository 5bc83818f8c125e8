#pragma once

#include <sys/types.h>

#include <filesystem>
#include <utility>

namespace platform {

// An owned file descriptor, closed when released.
class UniqueFD {
public:
    UniqueFD() = default;
    explicit UniqueFD(int fd) : fd_(fd) {}
    ~UniqueFD() { reset(); }
    UniqueFD(UniqueFD&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFD& operator=(UniqueFD&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFD(const UniqueFD&) = delete;
    UniqueFD& operator=(const UniqueFD&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens a file or folder that is read from a source (a library, backup or
// store) without updating its access time: O_NOATIME, retried without it when
// the kernel refuses (EPERM: the file is not ours and we lack CAP_FOWNER).
// O_CLOEXEC is always added. Returns -1 with errno set on failure.
int openNoAtime(const char* path, int flags, mode_t mode = 0);
int openatNoAtime(int dirfd, const char* name, int flags, mode_t mode = 0);
inline int openNoAtime(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    return openNoAtime(path.c_str(), flags, mode);
}

// Moves a file to a new name that must not exist yet: an exclusive rename
// (renameat2 with RENAME_NOREPLACE), or, where the file system refuses that
// flag, a hard link followed by removing the old name. Never replaces what
// is at `to`. Answers 0, or the errno of the failure (EEXIST when `to` is taken).
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
