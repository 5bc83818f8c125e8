/*
 * Starts and supervises child programs on Linux. ChildProcess forks and execs one program, with
 * each standard stream inherited, piped, sent to /dev/null or taken from a given descriptor. It
 * can confine the child by a Landlock ruleset or, failing that, by read-only mounts in the child's
 * own user and mount namespaces. The parent prepares every path, argument vector, environment,
 * ruleset and id map before fork, and a close-on-exec error pipe returns the errno of any set-up
 * step that failed before exec, so the constructor can throw. After that, callers use reap,
 * waitFor and terminate, and the destructor ends a child that is still running; runProgram uses
 * all this to feed input and collect capped output under a deadline.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

void closeFD(int& fd) {
    // Resetting to -1 lets the cleanup paths call this again on the same variable without closing
    // a number twice.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Milliseconds for poll(), rounded up so that a wait never ends early.
int pollMillis(Clock::duration d) {
    if (d <= Clock::duration::zero()) return 0;
    // 1.2 ms becomes 2 ms, and a non-positive wait becomes 0 so poll only checks. The cap keeps
    // the value within int; callers recompute the time left on each pass.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::min<long long>(ms, 1'000'000));
}

// A pipe end must not sit on 0, 1 or 2 (possible when our own standard
// streams are closed): the child's stream set-up would overwrite it.
int aboveStdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    // The copy is the lowest free descriptor from 3 up and is close-on-exec. On failure the result
    // is -1, which the caller treats like a failed pipe.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

int openPidFD(pid_t pid) {
#ifdef SYS_pidfd_open
    // A pidfd lets waitFor sleep in poll until the child exits. The function gives -1 where the
    // kernel or headers lack pidfd_open, and waitFor then sleeps in steps instead.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// An empty argv gives an empty name, which only appears in messages.
std::string nameOf(const std::vector<std::string>& argv) { return argv.empty() ? std::string() : argv[0]; }

// The environment: ours, with each "NAME=value" of `extra` replacing or adding NAME.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& entry : extra) {
        const auto eq = entry.find('=');
        // For "NAME=value" the name keeps its '=', so only NAME's own entry matches: {"LANG=C"}
        // removes "LANG=en_US.UTF-8" and appends "LANG=C". An entry without '=' only removes and
        // appends nothing.
        const std::string name = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
        std::erase_if(env, [&](const std::string& e) {
            return e.compare(0, name.size(), name) == 0 && (eq != std::string::npos || e.size() > name.size());
        });
        if (eq != std::string::npos) env.push_back(entry);
    }
    return env;
}

// SIGPIPE would end our whole process when a child closes its input early;
// runProgram blocks it in the calling thread and swallows one that arrived.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // When SIGPIPE was already pending before the block, the destructor discards nothing, so a
        // signal that predates the guard is left in place.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            const struct timespec zero {};
            // A zero timeout makes sigtimedwait take the pending SIGPIPEs without waiting. This
            // must happen before the old mask returns, or an unblocked SIGPIPE would be delivered.
            while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool wasPending_ = false;
};



// ---- Landlock ----------------------------------------------------------

// Rights of newer Landlock versions that Debian 12's header does not name.
constexpr std::uint64_t landlockTruncate = 1ULL << 14;  // version 3
constexpr std::uint64_t landlockIoctlDev = 1ULL << 15;  // version 5

int landlockVersion() {
#ifdef SYS_landlock_create_ruleset
    // With a null attribute and this flag, the call returns the Landlock ABI version. A negative
    // result, as on a kernel without Landlock, counts as version 0.
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version < 0 ? 0 : static_cast<int>(version);
#else
    return 0;
#endif
}

std::uint64_t handledRights(int version) {
    std::uint64_t rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                           LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                           LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                           LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    // Only rights the running ABI knows are declared, because the kernel refuses a ruleset with
    // unknown bits. A declared right that no rule grants is denied to the child.
    if (version >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3) rights |= landlockTruncate;
    if (version >= 5) rights |= landlockIoctlDev;
    return rights;
}

// A ruleset for the confinement, made in the parent (close-on-exec); -1 when
// the kernel has none. Throws when a rule cannot be added.
int makeRuleset(const SpawnOptions::Confinement& confinement, const std::string& name) {
#ifdef SYS_landlock_create_ruleset
    const int version = landlockVersion();
    if (version < 1) return -1;
    const std::uint64_t handled = handledRights(version);
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (ruleset < 0) return -1;
    const int fd = static_cast<int>(ruleset);
    // Readable paths may be listed, read and executed; writable paths get every declared right,
    // including creating and removing entries beneath them.
    const std::uint64_t readRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE |
                                     LANDLOCK_ACCESS_FS_READ_DIR;
    auto add = [&](const std::string& path, std::uint64_t rights) {
        const int target = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (target < 0) return;  // what is not there needs no rule
        struct stat st {};
        std::uint64_t allowed = rights & handled;
        // Rules on a file take only the rights that apply to files.
        if (::fstat(target, &st) == 0 && !S_ISDIR(st.st_mode))
            allowed &= LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                       landlockTruncate | landlockIoctlDev;
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = allowed;
        beneath.parent_fd = target;
        const long rc = ::syscall(SYS_landlock_add_rule, fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
        // errno is saved before close can change it.
        const int e = errno;
        ::close(target);
        if (rc != 0) {
            ::close(fd);
            fail(e, "cannot confine " + name + " to " + path);
        }
    };
    for (const auto& path : confinement.readable) add(path, readRights);
    for (const auto& path : confinement.writable) add(path, handled);
    return fd;
#else
    (void)confinement;
    (void)name;
    return -1;
#endif
}

// ---- The child's set-up ------------------------------------------------

// Everything the child does between fork and exec, prepared by the parent:
// only async-signal-safe calls happen in the child.
struct ChildPlan {
    int sources[3] = {-1, -1, -1};  // descriptors that become 0, 1, 2; -1: /dev/null
    const char* workingDirectory = nullptr;
    const char* program = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    bool dieWithParent = false;
    pid_t parent = 0;
    // -1 means no Landlock step in the child.
    int ruleset = -1;
    // Without Landlock: a read-only view of every mount but these folders,
    // in user and mount namespaces of the child's own.
    bool namespaces = false;
    const char* const* writable = nullptr;  // null-terminated
    const char* uidMap = nullptr;           // "<uid> <uid> 1"
    const char* gidMap = nullptr;
    int errorFD = -1;  // close-on-exec: a failure before exec writes its errno here
};

struct MountSettings {
    // The field order follows the kernel's mount_attr struct passed to mount_setattr: bits to set,
    // bits to clear, propagation, and user namespace descriptor.
    std::uint64_t set;
    std::uint64_t clear;
    std::uint64_t propagation;
    std::uint64_t userNamespace;
};
constexpr std::uint64_t mountReadOnly = 0x00000001;
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif

bool writeSmall(const char* file, const char* text) {
    // The id map files under /proc take a map only in a single write, so a short write counts as
    // failure.
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::size_t length = std::strlen(text);
    const bool ok = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return ok;
}

// Every mount read-only but the writable folders. Best effort: where user
// namespaces cannot be made, the child stays as it is.
void readOnlyEverywhereBut(const ChildPlan& plan) {
#ifdef SYS_mount_setattr
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // its id maps must be writable after a change of user
    // In a new user namespace the child holds the privileges inside that the mount changes below
    // need. Each later failure returns early and leaves the remaining steps undone.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return;
    // As an unprivileged user, gid_map can only be written after setgroups is denied; the result
    // of this write is not checked.
    writeSmall("/proc/self/setgroups", "deny");
    if (!writeSmall("/proc/self/uid_map", plan.uidMap) || !writeSmall("/proc/self/gid_map", plan.gidMap)) return;
    // Making the mount tree private keeps the read-only changes from spreading back to the
    // parent's mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    MountSettings readOnly{mountReadOnly, 0, 0, 0};
    // AT_RECURSIVE makes every mount beneath / read-only, not just the root.
    if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) != 0) return;
    MountSettings writable{0, mountReadOnly, 0, 0};
    for (const char* const* folder = plan.writable; folder && *folder; ++folder) {
        // Binding a folder onto itself gives it a mount of its own, whose read-only flag can then
        // be cleared without touching the rest. A folder that cannot be bound stays read-only.
        if (::mount(*folder, *folder, nullptr, MS_BIND, nullptr) != 0) continue;
        ::syscall(SYS_mount_setattr, AT_FDCWD, *folder, 0, &writable, sizeof writable);
    }
#else
    (void)plan;
#endif
}

[[noreturn]] void childFails(int errorFD, int error) {
    // The parent reads exactly one int from this pipe; the write is retried only on EINTR.
    while (::write(errorFD, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    // This runs first, and its failures are silent, so the later steps run whether or not the
    // namespaces were made.
    if (plan.namespaces) readOnlyEverywhereBut(plan);

    // Default dispositions and an empty mask: what we block or ignore is not
    // the child's business.
    struct sigaction fresh {};
    fresh.sa_handler = SIG_DFL;
    // Ignored signals and the signal mask survive exec, so they are reset here. SIGKILL and
    // SIGSTOP cannot be changed and are skipped.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        ::sigaction(signal, &fresh, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.dieWithParent) {
        // A failing prctl is reported through the error pipe like any other set-up failure.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFails(plan.errorFD, errno);
        // The parent may have ended before the request took hold.
        if (::getppid() != plan.parent) ::_exit(127);
    }

    // Move every source above 2 first, so that setting one stream never
    // overwrites the source of another.
    int moved[3] = {-1, -1, -1};
    for (int stream = 0; stream < 3; ++stream) {
        if (plan.sources[stream] == stream) continue;  // inherited as it is
        if (plan.sources[stream] >= 0) {
            // For sources {1, 0, -1}, calling dup2(1, 0) first would destroy the descriptor meant
            // for stdout. Copying every source above 2 first keeps them all.
            moved[stream] = ::fcntl(plan.sources[stream], F_DUPFD_CLOEXEC, 3);
        } else {
            // stdin gets /dev/null for reading and the output streams get it for writing. If it
            // opens on 0, 1 or 2 because our own streams are closed, it is moved up.
            moved[stream] = ::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (moved[stream] >= 0 && moved[stream] < 3) {
                const int high = ::fcntl(moved[stream], F_DUPFD_CLOEXEC, 3);
                ::close(moved[stream]);
                moved[stream] = high;
            }
        }
        if (moved[stream] < 0) childFails(plan.errorFD, errno);
    }
    // dup2 clears close-on-exec on the target only, so the moved copies still close at exec.
    for (int stream = 0; stream < 3; ++stream)
        if (moved[stream] >= 0 && ::dup2(moved[stream], stream) < 0) childFails(plan.errorFD, errno);

    if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0) childFails(plan.errorFD, errno);

#ifdef SYS_landlock_restrict_self
    if (plan.ruleset >= 0) {
        // Landlock comes after chdir, so the earlier set-up still sees the whole file system.
        // Unprivileged restriction requires no_new_privs. The program then needs the execute right
        // through a readable path, or exec fails and its errno is reported.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFails(plan.errorFD, errno);
        if (::syscall(SYS_landlock_restrict_self, plan.ruleset, 0) != 0) childFails(plan.errorFD, errno);
    }
#endif

    ::execve(plan.program, plan.argv, plan.envp);
    // execve returns only on failure.
    childFails(plan.errorFD, errno);
}

// The program to run: argv[0] itself, or with `searchPath` and no "/" in it,
// the first executable of that name on PATH (looked up before fork).
std::string programPath(const SpawnOptions& options) {
    const std::string& name = options.argv[0];
    // Without searchPath, or with a slash in the name, the name is used as given.
    if (!options.searchPath || name.find('/') != std::string::npos) return name;
    const char* path = ::getenv("PATH");
    // The default list applies when PATH is unset or empty.
    std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        // An empty PATH entry, as in "::/bin", means the current directory.
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + name;
        struct stat st {};
        // The match must be a regular file that we may execute, so a directory of the same name is
        // skipped.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return name;  // exec then reports ENOENT
}

}  // namespace

bool confinementAvailable() { return landlockVersion() >= 1; }

ChildProcess::ChildProcess(const SpawnOptions& options) {
    // An empty argv fails with EINVAL before anything is opened.
    if (options.argv.empty()) fail(EINVAL, "cannot start a program without arguments");
    const std::string name = nameOf(options.argv);

    // Pipes are close-on-exec on both ends; the child's end is dup2'ed onto
    // its standard stream (which clears the flag there only), so no other
    // child ever inherits one of our pipes.
    int childEnds[3] = {-1, -1, -1};
    int ourEnds[3] = {-1, -1, -1};
    int ruleset = -1;
    int errorPipe[2] = {-1, -1};
    const auto cleanup = [&] {
        for (int i = 0; i < 3; ++i) {
            closeFD(childEnds[i]);
            closeFD(ourEnds[i]);
        }
        closeFD(ruleset);
        closeFD(errorPipe[0]);
        closeFD(errorPipe[1]);
    };

    ChildPlan plan;
    const Stdio modes[3] = {options.in, options.out, options.err};
    // A given descriptor overrides the mode for stdin and stdout; stderr has none. The constructor
    // never closes a given descriptor. Stdio::null leaves -1, which the child replaces with
    // /dev/null.
    const int fixedFDs[3] = {options.inFD, options.outFD, -1};
    for (int stream = 0; stream < 3; ++stream) {
        if (fixedFDs[stream] >= 0) {
            plan.sources[stream] = fixedFDs[stream];
        } else if (modes[stream] == Stdio::inherit) {
            plan.sources[stream] = stream;
        } else if (modes[stream] == Stdio::pipe) {
            int fds[2] = {-1, -1};
            if (::pipe2(fds, O_CLOEXEC) == 0) {
                fds[0] = aboveStdio(fds[0]);
                fds[1] = aboveStdio(fds[1]);
            }
            if (fds[0] < 0 || fds[1] < 0) {
                const int e = errno;
                closeFD(fds[0]);
                closeFD(fds[1]);
                cleanup();
                fail(e, "cannot make a pipe for " + name);
            }
            // The child reads stdin from the read end and writes its outputs into write ends; we
            // keep the opposite end of each pipe.
            childEnds[stream] = stream == 0 ? fds[0] : fds[1];
            ourEnds[stream] = stream == 0 ? fds[1] : fds[0];
            plan.sources[stream] = childEnds[stream];
        }
    }
    std::vector<const char*> writableFolders;
    std::string uidMap, gidMap;
    if (options.confinement) {
        try {
            // With withoutLandlock set, or when makeRuleset gives -1 because the kernel has no
            // Landlock, ruleset stays -1 and the namespace fallback below is used. A rule that
            // cannot be added throws after cleanup.
            if (!options.confinement->withoutLandlock) ruleset = makeRuleset(*options.confinement, name);
        } catch (...) {
            cleanup();
            throw;
        }
        if (ruleset < 0) {
            plan.namespaces = true;
            for (const auto& folder : options.confinement->writable) writableFolders.push_back(folder.c_str());
            writableFolders.push_back(nullptr);
            plan.writable = writableFolders.data();
            // The effective uid and gid map to themselves, so files inside keep their owners.
            // These strings must live until fork, because the plan only points into them.
            uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
            gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
            plan.uidMap = uidMap.c_str();
            plan.gidMap = gidMap.c_str();
        }
    }
    // The error pipe is close-on-exec, so a successful exec closes the child's write end and the
    // parent's read sees end of file.
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        const int e = errno;
        cleanup();
        fail(e, "cannot start " + name);
    }

    // The PATH lookup happens before fork, so the child only calls execve.
    const std::string program = programPath(options);
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char** env = environ;
    // Without extras the child gets our environ unchanged.
    if (!options.extraEnvironment.empty()) {
        envStrings = environmentWith(options.extraEnvironment);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }
    plan.workingDirectory = options.workingDirectory ? options.workingDirectory->c_str() : nullptr;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = env;
    plan.dieWithParent = options.dieWithParent;
    // The parent's pid is recorded before fork for the child's getppid check.
    plan.parent = ::getpid();
    plan.ruleset = ruleset;
    plan.errorFD = errorPipe[1];

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        cleanup();
        fail(e, "cannot start " + name);
    }
    // runChild never returns.
    if (pid == 0) runChild(plan);

    // The child's report: nothing (it ran its program) or the errno of the
    // step that failed before exec.
    closeFD(errorPipe[1]);
    // The parent's own write end was closed just before, or this read would never see end of file
    // even after a successful exec.
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(errorPipe[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    // Receiving a full int means a set-up step failed and the child exited with 127. It is reaped
    // so that no zombie is left, and then its errno is thrown. Zero bytes mean exec succeeded.
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        cleanup();
        fail(childError, "cannot start " + name);
    }
    closeFD(errorPipe[0]);
    closeFD(ruleset);
    pid_ = pid;
    // The pidfd is opened after fork. -1 only costs waitFor its sleeping fallback.
    pidFD_ = openPidFD(pid);
    // Closing our copies of the child's ends lets our output pipes report end of file once the
    // child and any descendants close theirs.
    for (int i = 0; i < 3; ++i) closeFD(childEnds[i]);
    inFD_ = ourEnds[0];
    outFD_ = ourEnds[1];
    errFD_ = ourEnds[2];
}

ChildProcess::~ChildProcess() {
    // A running child gets SIGTERM, then SIGKILL after 2 s.
    if (!finished_) terminate(std::chrono::seconds(2));
    closeFD(inFD_);
    closeFD(outFD_);
    closeFD(errFD_);
    closeFD(pidFD_);
}

void ChildProcess::closeStdin() { closeFD(inFD_); }

bool ChildProcess::reap(bool block) {
    if (finished_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, 0 means the child is still running.
    if (r == 0) return false;
    finished_ = true;
    closeFD(pidFD_);
    if (r < 0) {
        // Someone else reaped it (ECHILD); nothing is left to wait for.
        exited_ = false;
        status_ = 0;
        return true;
    }
    // status_ holds either the exit code or the signal number, and exited_ tells which: a child
    // killed by SIGKILL gives false and 9.
    if (WIFEXITED(status)) {
        exited_ = true;
        status_ = WEXITSTATUS(status);
    } else {
        exited_ = false;
        status_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return true;
}

bool ChildProcess::waitFor(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    // Without a pidfd the sleep doubles, 1, 2, 4, 8, 16 ms, and then stays at 20 ms.
    auto step = std::chrono::milliseconds(1);
    while (!reap(false)) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        if (pidFD_ >= 0) {
            // The pidfd becomes readable when the child exits. poll's result is not needed because
            // the loop calls reap again.
            struct pollfd p {pidFD_, POLLIN, 0};
            ::poll(&p, 1, pollMillis(left));
        } else {
            std::this_thread::sleep_for(std::min<Clock::duration>(left, step));
            step = std::min(step * 2, std::chrono::milliseconds(20));
        }
    }
    return true;
}

// Blocks until the child ends.
void ChildProcess::wait() { reap(true); }

void ChildProcess::terminate(Clock::duration grace) {
    // A child that has already ended is only reaped.
    if (reap(false)) return;
    // The child is not reaped yet, so its pid cannot have been reused.
    ::kill(pid_, SIGTERM);
    if (waitFor(grace)) return;
    ::kill(pid_, SIGKILL);
    wait();
}

RunResult runProgram(const RunOptions& options) {
    RunResult result;
    // The guard lasts the whole call, so writing to a child that closed its stdin fails with EPIPE
    // instead of raising the signal.
    SigpipeGuard sigpipe;

    SpawnOptions spawn;
    spawn.argv = options.argv;
    spawn.searchPath = options.searchPath;
    // Without input, stdin is /dev/null; stderr is captured only when asked for and otherwise
    // discarded.
    spawn.in = options.input ? Stdio::pipe : Stdio::null;
    spawn.out = Stdio::pipe;
    spawn.err = options.captureStderr ? Stdio::pipe : Stdio::null;

    std::optional<ChildProcess> child;
    try {
        // A start failure becomes result.error with started left false, not an exception.
        child.emplace(spawn);
    } catch (const std::system_error& e) {
        result.error = fmt::format("cannot start {}: {}", nameOf(options.argv), std::strerror(e.code().value()));
        return result;
    }
    result.started = true;
    const auto deadline = Clock::now() + options.timeout;

    int in = child->stdinFD(), out = child->stdoutFD(), err = child->stderrFD();
    // Non-blocking descriptors let the read and write loops stop at EAGAIN instead of blocking
    // past the deadline.
    for (int fd : {in, out, err})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    const std::string input = options.input.value_or(std::string());
    std::size_t written = 0;
    // Empty input closes stdin at once, so the child sees end of file.
    if (in >= 0 && input.empty()) {
        child->closeStdin();
        in = -1;
    }

    char buffer[65536];
    // Reads what is there now; false at end of stream (or a hard error).
    const auto drain = [&](int fd, std::string& into) {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                // With maxOutput 10, 8 bytes kept and 5 read, 2 are kept and truncation is
                // flagged. Reading goes on, so a child writing more does not block on a full pipe.
                const std::size_t room = options.maxOutput > into.size() ? options.maxOutput - into.size() : 0;
                const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
                into.append(buffer, keep);
                if (keep < static_cast<std::size_t>(n)) result.outputTruncated = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // true only for EAGAIN, meaning the stream is still open with nothing more for now;
            // end of file or another error gives false and stops polling that stream.
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    };

    bool outOpen = out >= 0, errOpen = err >= 0;
    for (;;) {
        // finished() is refreshed by the non-blocking waitFor at the end of each pass.
        if (child->finished()) {
            // Everything the child wrote is in the pipes now; a descendant that
            // inherited them is not waited for.
            if (outOpen) drain(out, result.out);
            if (errOpen) drain(err, result.err);
            break;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            result.timedOut = true;
            child->terminate(options.terminateGrace);
            break;
        }
        // With nothing left to poll, the loop just waits for the exit until the deadline.
        if (!outOpen && !errOpen && in < 0) {
            child->waitFor(left);
            continue;
        }
        struct pollfd fds[3];
        nfds_t count = 0;
        if (outOpen) fds[count++] = {out, POLLIN, 0};
        if (errOpen) fds[count++] = {err, POLLIN, 0};
        if (in >= 0) fds[count++] = {in, POLLOUT, 0};
        // Wake now and then to notice a child that ended while a descendant
        // still holds its output open.
        const int rc = ::poll(fds, count, std::min(pollMillis(left), 50));
        if (rc < 0 && errno != EINTR) {
            result.error = fmt::format("cannot wait for {}: {}", nameOf(options.argv), std::strerror(errno));
            child->terminate(options.terminateGrace);
            break;
        }
        // revents also reports POLLHUP and POLLERR, and the read in drain then sees the end of the
        // stream.
        for (nfds_t i = 0; rc > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out) {
                outOpen = drain(out, result.out);
            } else if (fds[i].fd == err) {
                errOpen = drain(err, result.err);
            } else if (fds[i].fd == in) {
                // As much is written as the pipe takes, and the rest waits for the next POLLOUT.
                while (written < input.size()) {
                    const ssize_t n = ::write(in, input.data() + written, input.size() - written);
                    if (n > 0) {
                        written += static_cast<std::size_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    written = input.size();  // EPIPE: the child stopped reading
                }
                if (written >= input.size()) {
                    child->closeStdin();
                    in = -1;
                }
            }
        }
        // A zero timeout makes this a single non-blocking reap.
        child->waitFor(Clock::duration::zero());
    }

    // After a timeout, terminate has reaped the child, so these describe the signal that ended it.
    result.exited = child->exited();
    result.exitStatus = child->exitStatus();
    return result;
}

bool programExists(const std::string& pathOrName) {
    if (pathOrName.empty()) return false;
    const auto executable = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (pathOrName.find('/') != std::string::npos) return executable(pathOrName);
    const char* env = std::getenv("PATH");
    // An unset PATH falls back to the default list; a PATH that is set but empty searches only
    // ".".
    const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the current directory.
        if (dir.empty()) dir = ".";
        if (executable(dir + "/" + pathOrName)) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace platform
