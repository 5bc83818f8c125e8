// The exporter's copy (ChunkCopy, durable, with a reader thread) against `cp`
// followed by `sync` of the copy, on the same file in the same run, with the
// source dropped from the page cache before each copy. Prints both
// throughputs and their ratio (target: ChunkCopy at least 0.9 of cp).
//
//   SNAPWARDEN_BENCH_COPY_BYTES   size of the source (default 2 GiB)
//   SNAPWARDEN_BENCH_ROUNDS       rounds of both copies (default 6, alternating which goes first; the best counts)
//   SNAPWARDEN_BENCH_DIR          folder to work in (default $TMPDIR, else /var/tmp)

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "photo-engine/disk/ChunkCopy.h"
#include "platform/ChildProcess.h"
#include "platform/Files.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t envNumber(const char* name, std::int64_t fallback) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return (end && *end == '\0' && value > 0) ? value : fallback;
}

bool makeSource(const fs::path& path, std::int64_t size) {
    platform::UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return false;
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB of bytes that do not compress
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::int64_t written = 0; written < size;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const std::size_t length = std::size_t(std::min<std::int64_t>(size - written, 1 << 20));
        if (::write(fd.get(), block.data(), length) != ssize_t(length)) return false;
        written += std::int64_t(length);
    }
    // Clean pages only, so that dropping them from the cache really drops them.
    return ::fsync(fd.get()) == 0;
}

void dropFromCache(const fs::path& path) {
    platform::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Removes a copy and lets the file system finish freeing (and discarding) its
// blocks before the next copy is timed.
void settle(const fs::path& copy) {
    ::unlink(copy.c_str());
    ::sync();
}

bool run(const std::vector<std::string>& argv) {
    platform::RunOptions options;
    options.argv = argv;
    options.searchPath = true;
    options.timeout = std::chrono::minutes(30);
    const auto result = platform::runProgram(options);
    return result.started && result.exited && result.exitStatus == 0;
}

}  // namespace

int main() {
    const std::int64_t size = envNumber("SNAPWARDEN_BENCH_COPY_BYTES", std::int64_t(2) << 30);
    const int rounds = int(envNumber("SNAPWARDEN_BENCH_ROUNDS", 6));
    const char* base = getenv("SNAPWARDEN_BENCH_DIR");
    if (!base || !*base) base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/chunk-copy-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{dir};

    const fs::path source = dir / "source";
    std::printf("making a source of %lld bytes in %s\n", (long long)size, dir.c_str());
    if (!makeSource(source, size)) {
        std::perror("source");
        return 1;
    }

    const fs::path a = dir / "chunk-copy", b = dir / "cp-copy";
    // Each answers the seconds it took, or a negative number when it failed.
    auto timeChunkCopy = [&]() -> double {
        dropFromCache(source);
        const auto start = Clock::now();
        const auto result = snapwarden::ChunkCopy::copy(source, a, std::make_shared<snapwarden::Heartbeat>(),
                                                        nullptr, {}, true, nullptr, 60.0);
        const double took = seconds(start);
        if (!result.succeeded() || result.bytes() != size) {
            std::fprintf(stderr, "ChunkCopy failed: %s\n",
                         result.succeeded() ? "short copy" : toString(result.failure()).c_str());
            return -1;
        }
        settle(a);
        return took;
    };
    auto timeCp = [&]() -> double {
        dropFromCache(source);
        const auto start = Clock::now();
        if (!run({"cp", source.string(), b.string()}) || !run({"sync", b.string()})) {
            std::fprintf(stderr, "cp or sync failed\n");
            return -1;
        }
        const double took = seconds(start);
        settle(b);
        return took;
    };

    // The order alternates from round to round: on a shared or virtual disk
    // whichever copy runs second tends to pay for the first one's write-back.
    double bestChunk = 1e300, bestCp = 1e300;
    for (int round = 1; round <= rounds; ++round) {
        double chunkTime, cpTime;
        if (round % 2 == 1) {
            chunkTime = timeChunkCopy();
            cpTime = chunkTime < 0 ? -1 : timeCp();
        } else {
            cpTime = timeCp();
            chunkTime = cpTime < 0 ? -1 : timeChunkCopy();
        }
        if (chunkTime < 0 || cpTime < 0) return 1;
        const double mb = double(size) / 1e6;
        std::printf("round %d: ChunkCopy %.2f s (%.0f MB/s), cp + sync %.2f s (%.0f MB/s)\n", round,
                    chunkTime, mb / chunkTime, cpTime, mb / cpTime);
        bestChunk = std::min(bestChunk, chunkTime);
        bestCp = std::min(bestCp, cpTime);
    }
    const double ratio = bestCp / bestChunk;
    std::printf("best: ChunkCopy %.0f MB/s, cp + sync %.0f MB/s\n", double(size) / 1e6 / bestChunk,
                double(size) / 1e6 / bestCp);
    std::printf("ratio (ChunkCopy throughput / cp throughput): %.2f (target >= 0.90) %s\n", ratio,
                ratio >= 0.9 ? "ok" : "BELOW TARGET");
    return 0;
}
