#pragma once

// What the benchmark programs share: sizes from the environment, the folder
// to work in, incompressible source files, dropping a file from the page
// cache, timing, running a baseline tool timed, and peak memory.

#include <fcntl.h>
#include <time.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/Files.h"

namespace benchsupport {

using Clock = std::chrono::steady_clock;

// The positive whole number in environment variable `name`, else `fallback`
// (also when the text is not a positive number).
inline std::int64_t envNumber(const char* name, std::int64_t fallback) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return (end && *end == '\0' && value > 0) ? value : fallback;
}

// $TMPDIR, else `fallback`.
inline std::filesystem::path tempBase(const char* fallback) {
    const char* tmp = getenv("TMPDIR");
    return (tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::path(fallback);
}

// Where a benchmark works: $SNAPWARDEN_BENCH_DIR, else $TMPDIR, else /var/tmp
// (a disk rather than a memory file system on most machines).
inline std::filesystem::path benchBase() {
    const char* dir = getenv("SNAPWARDEN_BENCH_DIR");
    return (dir && *dir) ? std::filesystem::path(dir) : tempBase("/var/tmp");
}

// A fresh folder `<base>/<prefix>XXXXXX`, removed with everything in it when
// this goes. False when it could not be made (errno says why).
class ScratchFolder {
public:
    ScratchFolder(const std::filesystem::path& base, const std::string& prefix) {
        std::string pattern = (base / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    explicit operator bool() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Bytes that do not compress (xorshift64), the same sequence in every run.
class NoiseBytes {
public:
    void fill(void* data, std::size_t size) {
        auto* out = static_cast<unsigned char*>(data);
        for (std::size_t done = 0; done < size; done += sizeof state_) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            std::memcpy(out + done, &state_, std::min(sizeof state_, size - done));
        }
    }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Flushes a file to disk. Clean pages only, so that dropping them from the
// cache really drops them.
inline bool flushFile(const std::filesystem::path& path) {
    platform::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

// A new file of `size` incompressible bytes, flushed to disk.
inline bool writeNoiseFile(const std::filesystem::path& path, std::int64_t size) {
    platform::UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return false;
    constexpr std::int64_t blockSize = 1 << 20;
    std::vector<unsigned char> block(blockSize);
    NoiseBytes noise;
    for (std::int64_t written = 0; written < size;) {
        noise.fill(block.data(), block.size());
        const auto length = static_cast<std::size_t>(std::min(size - written, blockSize));
        if (::write(fd.get(), block.data(), length) != static_cast<ssize_t>(length)) return false;
        written += static_cast<std::int64_t>(length);
    }
    return ::fsync(fd.get()) == 0;
}

// Drops a (clean) file from the page cache, so that the next read comes from disk.
inline void dropFromCache(const std::filesystem::path& path) {
    platform::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

// Runs build() in a child process (its memory stays out of the bench's own
// peak); true when it ended well. A failure is printed.
template <typename Build>
bool buildInChild(Build&& build) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        try {
            build();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "building failed: %s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this process, all its threads: on a busy machine it moves less than wall time.
inline double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The fastest of `rounds` runs of `work`, in seconds.
template <class Work>
double bestOf(int rounds, Work&& work) {
    double fastest = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work();
        fastest = std::min(fastest, secondsSince(start));
    }
    return fastest;
}

// This process's peak resident memory so far (getrusage ru_maxrss), in KiB.
inline long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What a baseline tool prints: to /dev/null (nothing for us to read, so only
// the tool's own work is timed), or read into the result (stdout and stderr).
enum class ToolOutput { discard, keep };

struct ToolRun {
    platform::RunResult result;
    double seconds = 0;  // from before the start until the tool was reaped
    bool ok() const { return result.started && result.exited && result.exitStatus == 0; }
};

// Runs a program found on PATH to its end (or until `timeout`, when it is
// terminated) and times it.
inline ToolRun timeTool(const std::vector<std::string>& argv, ToolOutput output,
                        Clock::duration timeout = std::chrono::minutes(30)) {
    ToolRun run;
    const auto start = Clock::now();
    if (output == ToolOutput::keep) {
        platform::RunOptions options;
        options.argv = argv;
        options.searchPath = true;
        options.timeout = timeout;
        options.captureStderr = true;
        run.result = platform::runProgram(options);
    } else {
        platform::SpawnOptions options;
        options.argv = argv;
        options.searchPath = true;
        options.out = platform::Stdio::null;
        options.err = platform::Stdio::null;
        try {
            platform::ChildProcess child(options);
            run.result.started = true;
            if (!child.waitFor(timeout)) {
                run.result.timedOut = true;
                child.terminate();
            }
            run.result.exited = child.exited();
            run.result.exitStatus = child.exitStatus();
        } catch (const std::system_error& e) {
            run.result.error = e.what();
        }
    }
    run.seconds = secondsSince(start);
    return run;
}

}  // namespace benchsupport
