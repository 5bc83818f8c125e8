/*
 * Opens files on behalf of the process through a forked helper that lives in its own user and
 * mount namespaces, where the folder holding each requested file is first bind-mounted onto itself
 * read-only. `available` and `open` share one lazily made `Helper`, guarded by its mutex; the
 * first call runs `start`, which forks `runHelper` and waits for a one-byte 'Y' or 'N'. Each
 * `open` then sends a `Request` (flags and NUL-ended path) over a sequenced-packet socket and
 * receives a `Reply` holding an errno plus, on success, the descriptor passed with SCM_RIGHTS. Any
 * transport failure stops the helper for good, and later calls fail with ENOSYS; a forked child
 * resets the state and makes its own helper.
 */
#include "platform/ReadOnlyView.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace platform::ReadOnlyView {

namespace {

// ---- The helper (in the child: system calls and fixed buffers only) ----

constexpr int maxViews = 256;
// One byte more than PATH_MAX for the terminating NUL, so `open` accepts paths of up to PATH_MAX
// characters.
constexpr std::size_t pathBytes = PATH_MAX + 1;

// Only the flags and the used part of `path`, up to its NUL, are sent, so the helper receives
// messages shorter than this struct.
struct Request {
    int flags;
    char path[pathBytes];
};

struct Reply {
    int error;  // 0 with a descriptor attached
};

// Copies at most `capacity` - 1 bytes and ends the copy with a NUL.
void copyText(char* to, const char* from, std::size_t capacity) {
    // `strnlen` stops at `capacity` - 1, so a source without a NUL in range is never read past it.
    const std::size_t length = ::strnlen(from, capacity - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

bool writeText(const char* file, const char* text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::size_t length = std::strlen(text);
    // A short write counts as failure: an id map line has to arrive in one write.
    const bool ok = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return ok;
}

// "<id> <id> 1\n" into `out`.
void idMap(char* out, unsigned id) {
    // A 32-bit id has at most 10 digits, so the line is at most 25 bytes; for id 1000 the result
    // is "1000 1000 1\n", mapping that one id to itself.
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id != 0);
    char* p = out;
    for (int round = 0; round < 2; ++round) {
        for (int i = n - 1; i >= 0; --i) *p++ = digits[i];
        *p++ = ' ';
    }
    *p++ = '1';
    *p++ = '\n';
    *p = '\0';
}

// The helper's own field of mount settings, as the kernel takes it.
struct MountAttributes {
    // Same layout as the kernel's mount_attr, whose size is passed alongside it.
    std::uint64_t set;
    std::uint64_t clear;
    std::uint64_t propagation;
    std::uint64_t userNamespace;
};
constexpr std::uint64_t mountAttributeReadOnly = 0x00000001;

bool makeReadOnly(const char* folder) {
#ifdef SYS_mount_setattr
    MountAttributes attributes{mountAttributeReadOnly, 0, 0, 0};
    // With flags 0 only this one mount changes; if the call fails, the remount below is tried.
    if (::syscall(SYS_mount_setattr, AT_FDCWD, folder, 0, &attributes, sizeof attributes) == 0) return true;
#endif
    // Older kernels: a remount that keeps the flags the mount has.
    struct statvfs status {};
    if (::statvfs(folder, &status) != 0) return false;
    // Flags the mount already carries are repeated, since a remount that would drop them can be
    // refused.
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (status.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (status.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (status.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (status.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (status.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (status.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return ::mount(nullptr, folder, nullptr, flags, nullptr) == 0;
}

bool isUnder(const char* path, const char* folder) {
    const std::size_t n = std::strlen(folder);
    if (std::strncmp(path, folder, n) != 0) return false;
    // Matches on a path-component boundary: folder "/a/b" covers "/a/b" and "/a/b/c" but not
    // "/a/bc", and "/" covers every absolute path.
    return path[n] == '\0' || path[n] == '/' || (n == 1 && folder[0] == '/');
}

// Bind-mounts `folder` onto itself, read-only, unless a folder above it
// already is. Answers false when that cannot be done.
bool viewFolder(const char* folder, char (*views)[pathBytes], int& count) {
    for (int i = 0; i < count; ++i)
        if (isUnder(folder, views[i])) return true;
    if (::mount(folder, folder, nullptr, MS_BIND, nullptr) != 0) return false;
    if (!makeReadOnly(folder)) {
        ::umount2(folder, MNT_DETACH);
        return false;
    }
    // Past `maxViews` the folder is still mounted but not remembered, so a later request under it
    // mounts it again.
    if (count < maxViews) {
        copyText(views[count], folder, pathBytes);
        ++count;
    }
    return true;
}

void reply(int socket, int error, int fd) {
    Reply answer{error};
    iovec part{&answer, sizeof answer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    // Retried only on EINTR; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    while (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void runHelper(int socket, uid_t uid, gid_t gid) {
    // Only the socket stays open: the helper must hold no one's pipe.
    if (socket != 3) {
        ::dup2(socket, 3);
        socket = 3;
    }
    ::syscall(SYS_close_range, 4U, ~0U, 0U);

    // Stays 'N' unless every setup step below succeeds.
    char ready = 'N';
    // A process that changed its user (a service dropping root) is not
    // dumpable, and its /proc files then belong to root: its own id maps
    // could not be written.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // The new user namespace gives the capability to mount inside the new mount namespace.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        char map[64];
        // Has to come before `gid_map` can be written by an unprivileged process; its result shows
        // up through `mappedGroup`.
        writeText("/proc/self/setgroups", "deny");
        idMap(map, uid);
        const bool mappedUser = writeText("/proc/self/uid_map", map);
        idMap(map, gid);
        const bool mappedGroup = writeText("/proc/self/gid_map", map);
        // Making every mount private keeps the binds below from propagating out of this namespace.
        if (mappedUser && mappedGroup && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            ready = 'Y';
    }
    while (::send(socket, &ready, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    if (ready != 'Y') ::_exit(0);

    // Static, so this table of about a megabyte is not on the stack.
    static char views[maxViews][pathBytes];
    int count = 0;
    static Request request;
    for (;;) {
        const ssize_t got = ::recv(socket, &request, sizeof request, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) ::_exit(0);  // the process went away
        // The smallest valid request is the flags plus one path byte and its NUL.
        if (got < static_cast<ssize_t>(sizeof(int) + 2)) {
            reply(socket, EINVAL, -1);
            continue;
        }
        // Ends the path even when the message filled the whole buffer.
        request.path[pathBytes - 1] = '\0';
        // Access mode, creation, truncation, append and O_NOATIME bits are removed, and read-only
        // access is forced.
        const int flags = (request.flags & ~(O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_NOATIME)) | O_RDONLY |
                          O_CLOEXEC;
        // The folder to view: the path itself for a folder, else its parent.
        static char folder[pathBytes];
        copyText(folder, request.path, pathBytes);
        // "/var/log/a.plist" gives "/var/log"; "/a.plist" gives "/", since the root slash is kept.
        if (!(flags & O_DIRECTORY)) {
            char* slash = std::strrchr(folder, '/');
            if (slash == folder) {
                slash[1] = '\0';
            } else if (slash) {
                *slash = '\0';
            }
        }
        // ENOSYS here makes the caller see the same error as when no helper runs.
        if (folder[0] != '/' || !viewFolder(folder, views, count)) {
            reply(socket, ENOSYS, -1);
            continue;
        }
        int fd;
        do {
            fd = ::open(request.path, flags);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            reply(socket, errno, -1);
        } else {
            // The received descriptor is the caller's own copy, so the helper's can be closed.
            reply(socket, 0, fd);
            ::close(fd);
        }
    }
}

// ---- The process's side -----------------------------------------------

struct Helper {
    std::mutex lock;
    // `unavailable` is final within a process; only `forgetAfterFork` moves it back to `untried`.
    enum class State { untried, running, unavailable } state = State::untried;
    int socket = -1;
    pid_t pid = -1;
};

Helper* sharedHelper = nullptr;

// A forked child has a helper of its own to make: the parent's serves the
// parent's user and mounts, and one socket cannot serve two processes.
void forgetAfterFork() {
    if (!sharedHelper) return;
    // Re-creates the mutex in the child, where only the forking thread survives.
    new (&sharedHelper->lock) std::mutex;  // a lock some other thread held at the fork stays held otherwise
    // The child drops the parent's socket and does not reap the parent's helper, whose pid is
    // cleared.
    if (sharedHelper->socket >= 0) ::close(sharedHelper->socket);
    sharedHelper->socket = -1;
    sharedHelper->pid = -1;
    sharedHelper->state = Helper::State::untried;
}

Helper& helper() {
    static Helper* shared = [] {
        // Made once, which also registers the fork handler only once.
        sharedHelper = new Helper;  // never destroyed: other threads may open at exit
        ::pthread_atfork(nullptr, nullptr, forgetAfterFork);
        return sharedHelper;
    }();
    return *shared;
}

// Closing the socket makes the helper's `recv` return 0 so it exits, and `waitpid` then reaps it.
void stop(Helper& h) {
    if (h.socket >= 0) ::close(h.socket);
    h.socket = -1;
    if (h.pid > 0) {
        int status = 0;
        while (::waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    h.pid = -1;
    h.state = Helper::State::unavailable;
}

// Starts the helper; the caller holds the lock.
void start(Helper& h) {
    // Set first so that every early return leaves the helper unavailable.
    h.state = Helper::State::unavailable;
    int sockets[2];
    // SOCK_SEQPACKET keeps message boundaries, so each `recv` in the helper takes exactly one
    // request.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return;
    // The effective ids are read here, before the fork, so the helper maps the caller's ids.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sockets[0]);
        ::close(sockets[1]);
        return;
    }
    if (pid == 0) runHelper(sockets[1], uid, gid);
    ::close(sockets[1]);
    h.socket = sockets[0];
    h.pid = pid;
    char ready = 0;
    ssize_t got;
    do {
        got = ::recv(h.socket, &ready, 1, 0);
    } while (got < 0 && errno == EINTR);
    // Anything other than a single 'Y', including EOF when the helper exits, stops it.
    if (got == 1 && ready == 'Y') {
        h.state = Helper::State::running;
        return;
    }
    stop(h);
}

}  // namespace

bool available() {
    Helper& h = helper();
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.state == Helper::State::untried) start(h);
    return h.state == Helper::State::running;
}

int open(const char* absolutePath, int flags) {
    // ENAMETOOLONG is given only for an absolute path that is too long; a null or relative path
    // gets EINVAL.
    if (!absolutePath || absolutePath[0] != '/' || std::strlen(absolutePath) >= pathBytes) {
        errno = absolutePath && absolutePath[0] == '/' ? ENAMETOOLONG : EINVAL;
        return -1;
    }
    Helper& h = helper();
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.state == Helper::State::untried) start(h);
    if (h.state != Helper::State::running) {
        errno = ENOSYS;
        return -1;
    }
    Request request{};
    request.flags = flags;
    copyText(request.path, absolutePath, pathBytes);
    const std::size_t size = sizeof(int) + std::strlen(request.path) + 1;
    ssize_t sent;
    do {
        sent = ::send(h.socket, &request, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A failed or short send leaves the helper unusable, so it is stopped and stays unavailable.
    if (sent != static_cast<ssize_t>(size)) {
        stop(h);
        errno = ENOSYS;
        return -1;
    }
    Reply answer{};
    iovec part{&answer, sizeof answer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec as it arrives.
        got = ::recvmsg(h.socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof answer)) {
        stop(h);
        errno = ENOSYS;
        return -1;
    }
    int fd = -1;
    // When several SCM_RIGHTS headers are present, the last one's descriptor is kept.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    if (answer.error != 0 || fd < 0) {
        if (fd >= 0) ::close(fd);
        // A success reply with no descriptor attached is reported as EIO.
        errno = answer.error != 0 ? answer.error : EIO;
        return -1;
    }
    return fd;
}

}  // namespace platform::ReadOnlyView
