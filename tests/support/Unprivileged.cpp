/*
 * Runs a test body in a forked child that, when the test runs as root, first drops to the "nobody"
 * user. The child sends the parent one byte through a pipe saying whether the drop worked before
 * the body runs, so a failed drop is told apart from a body that returned non-zero. The uid and
 * gid helpers use the same lookup as the child.
 */
#include "support/Unprivileged.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Falls back to 65534 for both ids when the user is unknown, so it returns true in every case.
bool lookUp(uid_t& uid, gid_t& gid) {
    if (const passwd* pw = getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        return true;
    }
    uid = 65534;
    gid = 65534;
    return true;
}

}  // namespace

unsigned unprivilegedUid() {
    // Without root no drop happens, so the child keeps the current effective ids.
    if (geteuid() != 0) return geteuid();
    uid_t u; gid_t g; lookUp(u, g);
    return u;
}

unsigned unprivilegedGid() {
    if (geteuid() != 0) return getegid();
    uid_t u; gid_t g; lookUp(u, g);
    return g;
}

bool canDropPrivileges() {
    auto r = runUnprivileged([] { return 0; });
    return r.ran && r.exitCode == 0;
}

ChildResult runUnprivileged(const std::function<int()>& body) {
    ChildResult result;
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        result.why = "no pipe";
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        result.why = "fork failed";
        return result;
    }
    if (pid == 0) {
        close(pipefd[0]);
        char ok = 1;
        if (geteuid() == 0) {
            uid_t uid; gid_t gid;
            lookUp(uid, gid);
            // Groups and gid are dropped first, because once setuid leaves root the other two
            // calls would be refused.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) ok = 0;
        }
        if (write(pipefd[1], &ok, 1) != 1) _exit(127);
        close(pipefd[1]);
        if (!ok) _exit(126);
        int code = 255;
        try {
            code = body();
        } catch (...) {
            code = 254;
        }
        // _exit skips the parent's exit handlers inside the child. Codes 126 and 127 mark setup
        // failures, and 254 marks an exception.
        _exit(code & 0xff);
    }
    // Closing the parent's write end makes read return 0 if the child dies before writing.
    close(pipefd[1]);
    char ok = 0;
    ssize_t n = read(pipefd[0], &ok, 1);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (n != 1 || !ok) {
        result.why = "could not drop privileges";
        return result;
    }
    result.ran = true;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
    return result;
}

}  // namespace testsupport
