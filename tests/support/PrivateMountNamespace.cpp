/*
 * Forks a child that unshares its mount namespace, makes every mount under / private, runs the
 * body and writes the body's text to a pipe. The parent reads the pipe until end of file, reaps
 * the child and turns its exit status into a NamespaceResult: skipStatus means the setup failed, 0
 * means the text is the body's answer, and anything else is reported as an abnormal end.
 */
#include "support/PrivateMountNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace testsupport {

namespace {

// The parent takes this exit status to mean "no namespace" and reports ran false, with the child's
// text as why.
constexpr int skipStatus = 77;

// Retries after EINTR; on any other error or a zero-byte write it gives up silently, and the
// parent sees a shorter text.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

NamespaceResult runInPrivateMountNamespace(const std::function<std::string()>& body) {
    NamespaceResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.why = std::strerror(errno);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.why = std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Only the child changes namespace, so the test process keeps its own mounts.
        if (::unshare(CLONE_NEWNS) != 0) {
            writeAll(fds[1], std::string("unshare: ") + std::strerror(errno));
            ::_exit(skipStatus);
        }
        // Without this, mounts that are shared with the parent's namespace would pass the body's
        // mounts and unmounts back out. MS_REC applies the change to every mount below / as well.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            writeAll(fds[1], std::string("making / private: ") + std::strerror(errno));
            ::_exit(skipStatus);
        }
        std::string answer;
        try {
            answer = body();
        } catch (const std::exception& e) {
            answer = std::string("exception: ") + e.what();
        }
        writeAll(fds[1], answer);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // End of file comes only when every write end is closed. The parent has already closed its own
    // copy, so the loop ends once the child exits.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Any status other than skipStatus counts as a run; an empty text with exit 0 leaves failure
    // empty, meaning success.
    if (WIFEXITED(status) && WEXITSTATUS(status) == skipStatus) {
        result.why = text;
        return result;
    }
    result.ran = true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.failure = text;
    } else {
        result.failure = "the child ended abnormally (status " + std::to_string(status) + ")" +
                         (text.empty() ? "" : ": " + text);
    }
    return result;
}

}  // namespace testsupport
