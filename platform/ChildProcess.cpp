#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Milliseconds for poll(), rounded up so that a wait never ends early.
int pollMillis(Clock::duration d) {
    if (d <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::min<long long>(ms, 1'000'000));
}

// A pipe end must not sit on 0, 1 or 2 (possible when our own standard
// streams are closed): the child's stream set-up would overwrite it.
int aboveStdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

int openPidFD(pid_t pid) {
#ifdef SYS_pidfd_open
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

// Owns the file actions and attributes of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string nameOf(const std::vector<std::string>& argv) { return argv.empty() ? std::string() : argv[0]; }

// The environment: ours, with each "NAME=value" of `extra` replacing or adding NAME.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& entry : extra) {
        const auto eq = entry.find('=');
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
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            const struct timespec zero {};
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

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions& options) {
    if (options.argv.empty()) fail(EINVAL, "cannot start a program without arguments");
    const std::string name = nameOf(options.argv);

    // Pipes are close-on-exec on both ends; the child's end is dup2'ed onto
    // its standard stream (which clears the flag there only), so no other
    // child ever inherits one of our pipes.
    int childEnds[3] = {-1, -1, -1};
    int ourEnds[3] = {-1, -1, -1};
    const auto cleanup = [&] {
        for (int i = 0; i < 3; ++i) {
            closeFD(childEnds[i]);
            closeFD(ourEnds[i]);
        }
    };

    SpawnSetup setup;
    const Stdio modes[3] = {options.in, options.out, options.err};
    const int fixedFDs[3] = {options.inFD, options.outFD, -1};
    for (int stream = 0; stream < 3; ++stream) {
        int rc = 0;
        if (fixedFDs[stream] >= 0) {
            rc = posix_spawn_file_actions_adddup2(&setup.actions, fixedFDs[stream], stream);
        } else if (modes[stream] == Stdio::null) {
            rc = posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                                  stream == 0 ? O_RDONLY : O_WRONLY, 0);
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
            childEnds[stream] = stream == 0 ? fds[0] : fds[1];
            ourEnds[stream] = stream == 0 ? fds[1] : fds[0];
            rc = posix_spawn_file_actions_adddup2(&setup.actions, childEnds[stream], stream);
        }
        if (rc != 0) {
            cleanup();
            fail(rc, "cannot prepare the streams of " + name);
        }
    }
    if (options.workingDirectory) {
        const int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory->c_str());
        if (rc != 0) {
            cleanup();
            fail(rc, "cannot prepare the working directory of " + name);
        }
    }

    // Whatever we block or ignore is not the child's business.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char** env = environ;
    if (!options.extraEnvironment.empty()) {
        envStrings = environmentWith(options.extraEnvironment);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    const int rc = options.searchPath ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env)
                                      : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
    if (rc != 0) {
        cleanup();
        fail(rc, "cannot start " + name);
    }
    pid_ = pid;
    pidFD_ = openPidFD(pid);
    for (int i = 0; i < 3; ++i) closeFD(childEnds[i]);
    inFD_ = ourEnds[0];
    outFD_ = ourEnds[1];
    errFD_ = ourEnds[2];
}

ChildProcess::~ChildProcess() {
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
    if (r == 0) return false;
    finished_ = true;
    closeFD(pidFD_);
    if (r < 0) {
        // Someone else reaped it (ECHILD); nothing is left to wait for.
        exited_ = false;
        status_ = 0;
        return true;
    }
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
    auto step = std::chrono::milliseconds(1);
    while (!reap(false)) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        if (pidFD_ >= 0) {
            struct pollfd p {pidFD_, POLLIN, 0};
            ::poll(&p, 1, pollMillis(left));
        } else {
            std::this_thread::sleep_for(std::min<Clock::duration>(left, step));
            step = std::min(step * 2, std::chrono::milliseconds(20));
        }
    }
    return true;
}

void ChildProcess::wait() { reap(true); }

void ChildProcess::terminate(Clock::duration grace) {
    if (reap(false)) return;
    // The child is not reaped yet, so its pid cannot have been reused.
    ::kill(pid_, SIGTERM);
    if (waitFor(grace)) return;
    ::kill(pid_, SIGKILL);
    wait();
}

RunResult runProgram(const RunOptions& options) {
    RunResult result;
    SigpipeGuard sigpipe;

    SpawnOptions spawn;
    spawn.argv = options.argv;
    spawn.searchPath = options.searchPath;
    spawn.in = options.input ? Stdio::pipe : Stdio::null;
    spawn.out = Stdio::pipe;
    spawn.err = options.captureStderr ? Stdio::pipe : Stdio::null;

    std::optional<ChildProcess> child;
    try {
        child.emplace(spawn);
    } catch (const std::system_error& e) {
        result.error = fmt::format("cannot start {}: {}", nameOf(options.argv), std::strerror(e.code().value()));
        return result;
    }
    result.started = true;
    const auto deadline = Clock::now() + options.timeout;

    int in = child->stdinFD(), out = child->stdoutFD(), err = child->stderrFD();
    for (int fd : {in, out, err})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    const std::string input = options.input.value_or(std::string());
    std::size_t written = 0;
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
                const std::size_t room = options.maxOutput > into.size() ? options.maxOutput - into.size() : 0;
                const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
                into.append(buffer, keep);
                if (keep < static_cast<std::size_t>(n)) result.outputTruncated = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    };

    bool outOpen = out >= 0, errOpen = err >= 0;
    for (;;) {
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
        for (nfds_t i = 0; rc > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out) {
                outOpen = drain(out, result.out);
            } else if (fds[i].fd == err) {
                errOpen = drain(err, result.err);
            } else if (fds[i].fd == in) {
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
        child->waitFor(Clock::duration::zero());
    }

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
    const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        if (executable(dir + "/" + pathOrName)) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace platform
