/*
 * Tests runProgram and ChildProcess in platform. runProgram takes RunOptions, starts argv without
 * a shell, writes the input, collects stdout (and stderr only when captureStderr is set), applies
 * timeout, terminateGrace and maxOutput, and reports started, exited, exitStatus, timedOut and the
 * captured text. exitStatus holds the exit code when the child exited and the signal number when
 * it was killed. ChildProcess is the lower-level handle with pid, waits, terminate and pipe
 * descriptors, and it throws std::system_error where runProgram only reports the failure.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "platform/ChildProcess.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::RunOptions;
using platform::runProgram;

namespace {

// True when `pid` is gone entirely: not running and not a zombie waiting for us.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Reads until read returns 0 at end of file; EINTR is retried with nothing appended, and any other
// error stops the loop with what was read so far.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

RunOptions shell(std::string script) {
    RunOptions o;
    // The whole script is one argument to sh -c, so only here does a shell interpret the text.
    o.argv = {"/bin/sh", "-c", std::move(script)};
    return o;
}

}  // namespace

TEST(ChildProcess, ReportsExitStatusSignalsAndOutput) {
    struct Case {
        std::string script;
        bool exited;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"printf 'hello\\n'", true, 0, "hello\n"},
        {"echo partial; exit 3", true, 3, "partial\n"},
        {"kill -9 $$", false, SIGKILL, ""},
    };
    for (const auto& c : cases) {
        const auto r = runProgram(shell(c.script));
        EXPECT_TRUE(r.started) << c.script;
        EXPECT_FALSE(r.timedOut) << c.script;
        EXPECT_EQ(r.exited, c.exited) << c.script;
        EXPECT_EQ(r.exitStatus, c.status) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
    }
}

TEST(ChildProcess, ArgumentsAreNeverInterpretedByAShell) {
    RunOptions o;
    // Each element reaches echo as it is, so the substitution, the semicolon and the glob are
    // printed back literally.
    o.argv = {"/bin/echo", "$(touch pwned)", "; rm -rf x", "*"};
    const auto r = runProgram(o);
    EXPECT_EQ(r.out, "$(touch pwned) ; rm -rf x *\n");
}

TEST(ChildProcess, StderrIsCapturedOnlyWhenAsked) {
    auto o = shell("echo out; echo err >&2");
    auto r = runProgram(o);
    EXPECT_EQ(r.out, "out\n");
    // The child wrote to stderr, but err stays empty unless captureStderr is set.
    EXPECT_EQ(r.err, "");
    o.captureStderr = true;
    r = runProgram(o);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(ChildProcess, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
    // 3,000,000 stderr bytes, then 5,000,000 stdout bytes, then 1,000 more on stderr. A parent
    // that drained only one pipe at a time would leave the child blocked on the other, full pipe.
    auto o = shell("head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; head -c 1000 /dev/zero >&2");
    o.captureStderr = true;
    o.timeout = 60s;
    auto r = runProgram(o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out.size(), 5000000u);
    EXPECT_EQ(r.err.size(), 3001000u);

    // cat answers while we still write: both directions must flow at once.
    std::string input(4 << 20, '\0');
    // Bytes cycle through i * 7 so a dropped or reordered chunk changes the comparison.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
    RunOptions c;
    c.argv = {"/bin/cat"};
    c.input = input;
    c.timeout = 60s;
    r = runProgram(c);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(r.out == input);
}

TEST(ChildProcess, InputThatTheChildDoesNotReadIsDropped) {
    auto o = shell("exit 0");
    // The shell exits without reading 1 MiB of input, so later writes go to a pipe with no reader.
    o.input = std::string(1 << 20, 'x');
    const auto r = runProgram(o);  // must not die of SIGPIPE
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 0);
}

TEST(ChildProcess, OutputBeyondTheLimitIsDrainedNotKept) {
    auto o = shell("head -c 1000000 /dev/zero");
    o.maxOutput = 1000;
    const auto r = runProgram(o);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 0);
    // The child still exits 0, so output past maxOutput was read and thrown away instead of
    // leaving the child blocked; out keeps the first 1000 bytes.
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_TRUE(r.outputTruncated);
}

TEST(ChildProcess, TimeOutTerminatesAndReaps) {
    // exec makes sleep keep the shell's pid, so the echoed pid is the process that receives
    // SIGTERM.
    auto o = shell("echo $$; exec sleep 30");
    o.timeout = 1s;
    const auto r = runProgram(o);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.exitStatus, SIGTERM);
    const pid_t pid = std::stoi(r.out);
    EXPECT_TRUE(reaped(pid));
}

TEST(ChildProcess, AChildIgnoringSigtermIsKilled) {
    // An ignored signal stays ignored across exec, so the sleeping process ignores SIGTERM and
    // only SIGKILL after terminateGrace can end it.
    auto o = shell("trap '' TERM; echo $$; exec sleep 30");
    o.timeout = 1s;
    o.terminateGrace = 200ms;
    const auto start = std::chrono::steady_clock::now();
    const auto r = runProgram(o);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.exitStatus, SIGKILL);
    EXPECT_TRUE(reaped(std::stoi(r.out)));
    // 20 s is well under the 30 s sleep, so the run ended by the kill and not by the sleep ending.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ChildProcess, ChildEndingBeforeItsDescendantDoesNotWaitForTheDescendant) {
    // The background sleep keeps stdout open; the run ends with the shell.
    auto o = shell("sleep 5 & echo done");
    o.timeout = 30s;
    const auto start = std::chrono::steady_clock::now();
    const auto r = runProgram(o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "done\n");
    // Ending under 4 s shows the run did not wait for the end of file that sleep 5 holds back.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ChildProcess, MissingProgramIsReported) {
    RunOptions o;
    o.argv = {"/nonexistent/snapwarden-no-such-tool"};
    auto r = runProgram(o);
    EXPECT_FALSE(r.started);
    // For a missing absolute path, the error text contains the system message for ENOENT.
    EXPECT_NE(r.error.find(std::strerror(ENOENT)), std::string::npos) << r.error;

    o.argv = {"snapwarden-no-such-tool"};
    o.searchPath = true;
    r = runProgram(o);
    EXPECT_FALSE(r.started);

    o.argv = {};
    EXPECT_FALSE(runProgram(o).started);

    // The constructor throws where runProgram only sets started to false.
    EXPECT_THROW(ChildProcess({.argv = {"/nonexistent/tool"}}), std::system_error);
    EXPECT_TRUE(platform::programExists("/bin/sh"));
    EXPECT_TRUE(platform::programExists("sh"));
    EXPECT_FALSE(platform::programExists("snapwarden-no-such-tool"));
    // programExists searches PATH for a bare name and rejects a directory.
    EXPECT_FALSE(platform::programExists("/bin"));
}

TEST(ChildProcess, TerminateAndDestructorReap) {
    pid_t pid;
    {
        ChildProcess child({.argv = {"/bin/sleep", "30"}, .out = platform::Stdio::null});
        pid = child.pid();
        // waitFor returns false when the child is still running at the end of the wait.
        EXPECT_FALSE(child.waitFor(20ms));
        // terminate sends SIGTERM and reaps within the grace, so the status is known and the pid
        // is gone right after.
        child.terminate(1s);
        EXPECT_TRUE(child.finished());
        EXPECT_FALSE(child.exited());
        EXPECT_EQ(child.exitStatus(), SIGTERM);
        EXPECT_TRUE(reaped(pid));
    }
    {
        ChildProcess child({.argv = {"/bin/sleep", "30"}, .out = platform::Stdio::null});
        pid = child.pid();
    }
    // The second child is never waited on; leaving its scope is enough to reap it.
    EXPECT_TRUE(reaped(pid));
}

TEST(ChildProcess, EnvironmentWorkingDirectoryAndNoLeakedPipes) {
    testsupport::TempDir dir;
    // Another child's pipes stay open in our process meanwhile; they must not leak.
    ChildProcess other({.argv = {"/bin/cat"}, .in = platform::Stdio::pipe, .err = platform::Stdio::pipe});
    // The script prints its working directory, the two variables and the descriptors open in the
    // child.
    ChildProcess child({.argv = {"/bin/sh", "-c", "pwd; echo \"$SNAP_A|$SNAP_B\"; ls /proc/self/fd"},
                        .workingDirectory = dir.path().string(),
                        .extraEnvironment = {"SNAP_A=one", "SNAP_B=two=2"}});
    // Read to end of file before wait so the child never blocks on a full pipe.
    const std::string out = readAll(child.stdoutFD());
    child.wait();
    EXPECT_TRUE(child.exited());
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    // canonical resolves symlinks in the temporary path, which pwd may print resolved.
    EXPECT_EQ(std::filesystem::path(line), std::filesystem::canonical(dir.path()));
    std::getline(lines, line);
    EXPECT_EQ(line, "one|two=2");
    std::set<int> fds;
    while (std::getline(lines, line)) fds.insert(std::stoi(line));
    // None of the other child's pipe descriptors may be open in the new child.
    for (int fd : {other.stdinFD(), other.stdoutFD(), other.stderrFD()}) EXPECT_EQ(fds.count(fd), 0u) << fd;
    // Closing stdin gives cat end of file, so it exits and wait returns.
    other.closeStdin();
    other.wait();
    EXPECT_TRUE(other.exited());
}

TEST(ChildProcess, WorksWhenOurOwnStandardStreamsAreClosed) {
    // Run in a forked copy of this process so the test binary keeps its streams.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        auto o = shell("cat; echo done");
        o.input = "in\n";
        const auto r = runProgram(o);
        // A pipe made now lands on 0 and 1; the child's stdout set-up must not hit it.
        ChildProcess child({.argv = {"/bin/sh", "-c", "echo e >&2"}, .out = platform::Stdio::null,
                            .err = platform::Stdio::pipe});
        const std::string err = readAll(child.stderrFD());
        child.wait();
        ::_exit(r.exited && r.exitStatus == 0 && r.out == "in\ndone\n" && err == "e\n" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The parent passes only if the forked copy exited with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
