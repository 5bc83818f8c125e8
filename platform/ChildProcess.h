#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Child processes: fork and exec with an argument vector (never a shell), a
// small async-signal-safe set-up in the child before exec, close-on-exec
// pipes, a time limit, termination, and always reaped.
namespace platform {

// How one standard stream of the child is connected.
enum class Stdio {
    null,     // /dev/null
    pipe,     // a pipe to us (for stdin: we write; for stdout/stderr: we read)
    inherit,  // our own stream
};

struct SpawnOptions {
    std::vector<std::string> argv{};       // argv[0] is the program's path (no PATH search unless `searchPath`)
    bool searchPath = false;
    Stdio in = Stdio::null;
    Stdio out = Stdio::pipe;
    Stdio err = Stdio::null;
    int inFD = -1;                       // when >= 0, used as the child's stdin (overrides `in`)
    int outFD = -1;                      // when >= 0, used as the child's stdout (overrides `out`)
    std::optional<std::string> workingDirectory{};
    std::vector<std::string> extraEnvironment{};  // "NAME=value", added to ours
    // The child is killed when the thread that started it ends (the kernel's
    // parent-death signal follows the spawning thread, so start such children
    // from a thread that lives as long as the program); a child whose parent
    // is already gone ends at once.
    bool dieWithParent = false;
    // Confines the child's file system access before exec. With Landlock it
    // may read and run files below `readable` and read and write below
    // `writable`, and nothing else. Where the kernel has no Landlock, the child
    // enters user and mount namespaces of its own in which every mount is
    // read-only but `writable`; where neither can be had, it runs
    // unconfined. `confinementAvailable()` tells whether Landlock is there.
    struct Confinement {
        std::vector<std::string> readable;
        std::vector<std::string> writable;
        bool withoutLandlock = false;  // the namespace way even where Landlock is there (tests)
    };
    std::optional<Confinement> confinement{};
};

// Whether this kernel can confine children (Landlock).
bool confinementAvailable();

// One running child. The destructor terminates (SIGTERM, then SIGKILL after a
// short grace) and reaps a child that is still running: no zombies.
class ChildProcess {
public:
    // Throws std::system_error when the program cannot be started (a
    // missing program gives ENOENT). The child gets default signal
    // dispositions and an empty signal mask.
    explicit ChildProcess(const SpawnOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Our ends of the pipes (-1 when not a pipe). Ownership stays here;
    // closeStdin() closes ours so the child sees end of input. Writing to a
    // child that has ended raises SIGPIPE: block it around such writes (as
    // runProgram does) unless the process ignores it.
    int stdinFD() const { return inFD_; }
    int stdoutFD() const { return outFD_; }
    int stderrFD() const { return errFD_; }
    void closeStdin();

    // Waits until the child ends or the time runs out; true when it ended.
    bool waitFor(std::chrono::steady_clock::duration timeout);
    void wait();
    // SIGTERM; after `grace`, SIGKILL; then reaped.
    void terminate(std::chrono::steady_clock::duration grace = std::chrono::seconds(3));

    bool finished() const { return finished_; }
    bool exited() const { return exited_; }      // ended by exit (not a signal)
    int exitStatus() const { return status_; }   // exit status, or the signal number when !exited()

private:
    bool reap(bool block);
    pid_t pid_ = -1;
    int pidFD_ = -1;  // readable when the child ends (-1 where the kernel has no pidfd)
    int inFD_ = -1, outFD_ = -1, errFD_ = -1;
    bool finished_ = false, exited_ = false;
    int status_ = 0;
};

struct RunResult {
    bool started = false;       // false: the program could not be started (`error` says why)
    bool timedOut = false;      // the limit ran out; the child was terminated and reaped
    bool exited = false;
    int exitStatus = -1;        // exit status, or signal number when !exited
    std::string out{};          // what it wrote to stdout (up to `maxOutput` bytes)
    std::string err{};          // what it wrote to stderr when captured
    std::string error{};
    bool outputTruncated = false;  // more than `maxOutput` bytes came; the rest was read and dropped
};

struct RunOptions {
    std::vector<std::string> argv{};
    bool searchPath = false;
    std::optional<std::string> input{};                 // written to stdin, then closed
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
    bool captureStderr = false;                       // otherwise /dev/null (never an unread pipe)
    std::size_t maxOutput = 64u * 1024u * 1024u;      // per stream; beyond it output is drained, not kept
    std::chrono::steady_clock::duration terminateGrace = std::chrono::seconds(3);  // SIGTERM -> SIGKILL
};

// Runs a program to its end or its time limit, reading its output (and writing
// its input) as it comes, so a chatty child never blocks. On time-out the
// child is terminated and reaped. Never throws for a child's failure.
RunResult runProgram(const RunOptions& options);

// Whether an executable file exists at `path` (or, for a bare name, on PATH).
bool programExists(const std::string& pathOrName);

}  // namespace platform
