// The exporter's copy (ChunkCopy, durable, with a reader thread) against `cp`
// followed by `sync` of the copy, on the same file in the same run, with the
// source dropped from the page cache before each copy. Prints both
// throughputs and their ratio (target: ChunkCopy at least 0.9 of cp).
//
//   SNAPWARDEN_BENCH_COPY_BYTES   size of the source (default 2 GiB)
//   SNAPWARDEN_BENCH_ROUNDS       rounds of both copies (default 6, alternating which goes first; the best counts)
//   SNAPWARDEN_BENCH_DIR          folder to work in (default $TMPDIR, else /var/tmp)

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "bench/BenchSupport.h"
#include "photo-engine/disk/ChunkCopy.h"

namespace fs = std::filesystem;
using namespace benchsupport;

namespace {

// Removes a copy and lets the file system finish freeing (and discarding) its
// blocks before the next copy is timed.
void settle(const fs::path& copy) {
    ::unlink(copy.c_str());
    ::sync();
}

}  // namespace

int main() {
    const std::int64_t size = envNumber("SNAPWARDEN_BENCH_COPY_BYTES", std::int64_t(2) << 30);
    const int rounds = int(envNumber("SNAPWARDEN_BENCH_ROUNDS", 6));
    const ScratchFolder scratch(benchBase(), "chunk-copy-bench-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path& dir = scratch.path();

    const fs::path source = dir / "source";
    std::printf("making a source of %lld bytes in %s\n", (long long)size, dir.c_str());
    if (!writeNoiseFile(source, size)) {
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
        const double took = secondsSince(start);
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
        const ToolRun cp = timeTool({"cp", source.string(), b.string()}, ToolOutput::discard);
        const ToolRun sync = cp.ok() ? timeTool({"sync", b.string()}, ToolOutput::discard) : ToolRun{};
        if (!cp.ok() || !sync.ok()) {
            std::fprintf(stderr, "cp or sync failed\n");
            return -1;
        }
        settle(b);
        return cp.seconds + sync.seconds;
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
