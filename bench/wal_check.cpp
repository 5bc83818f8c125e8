// The write-ahead log check over a large sound log (every frame checked), in
// MB/s, warm and with the log dropped from the page cache, against `cat` of
// the same file to /dev/null (the plain read) in the same run.
//
//   SNAPWARDEN_BENCH_WAL_BYTES  size of the log (default 512 MiB)
//   SNAPWARDEN_BENCH_ROUNDS     rounds (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR        folder to work in (default $TMPDIR, else /var/tmp)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/BenchSupport.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/Files.h"
#include "support/WALBuilder.h"

namespace fs = std::filesystem;
using namespace benchsupport;

namespace {

void putBE(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A sound log of about `size` bytes with 4096-byte pages, written frame by frame.
bool makeLog(const fs::path& path, std::int64_t size) {
    testsupport::WALBuilder header;  // the header with its checksum
    platform::UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return false;
    const std::string& head = header.bytes();
    if (::write(fd.get(), head.data(), head.size()) != ssize_t(head.size())) return false;
    auto word = [&](std::size_t offset) {
        auto* p = reinterpret_cast<const unsigned char*>(head.data()) + offset;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    };
    std::uint32_t s0 = word(24), s1 = word(28);
    const std::uint32_t salt1 = word(16), salt2 = word(20);
    const std::size_t pageSize = 4096, frameSize = pageSize + 24;
    std::string frame(frameSize, '\0');
    auto* f = reinterpret_cast<unsigned char*>(frame.data());
    NoiseBytes noise;
    const std::int64_t frames = std::max<std::int64_t>(1, (size - 32) / std::int64_t(frameSize));
    for (std::int64_t i = 0; i < frames; ++i) {
        putBE(f, static_cast<std::uint32_t>(i % 100000 + 1));
        putBE(f + 4, (i + 1) % 1000 == 0 ? 100000 : 0);
        putBE(f + 8, salt1);
        putBE(f + 12, salt2);
        noise.fill(f + 24, pageSize);
        testsupport::WALBuilder::checksum(true, f, 8, s0, s1);
        testsupport::WALBuilder::checksum(true, f + 24, pageSize, s0, s1);
        putBE(f + 16, s0);
        putBE(f + 20, s1);
        if (::write(fd.get(), frame.data(), frameSize) != ssize_t(frameSize)) return false;
    }
    return ::fsync(fd.get()) == 0;
}

double timeCat(const fs::path& log) { return timeTool({"cat", log.string()}, ToolOutput::discard).seconds; }

}  // namespace

int main() {
    const std::int64_t size = envNumber("SNAPWARDEN_BENCH_WAL_BYTES", std::int64_t{512} << 20);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const ScratchFolder work(benchBase(), "bench-wal-check-");
    if (!work) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path log = work / "Big.sqlite-wal";
    std::printf("making a log of %.0f MiB...\n", double(size) / (1 << 20));
    if (!makeLog(log, size)) {
        std::fprintf(stderr, "could not make the log\n");
        return 1;
    }
    const double bytes = double(fs::file_size(log));

    double bestCold = 1e300, bestWarm = 1e300, bestCatCold = 1e300, bestCatWarm = 1e300;
    for (int round = 0; round < rounds; ++round) {
        dropFromCache(log);
        auto started = Clock::now();
        auto note = courtleaf::SQLiteReader::describeWAL(log);
        bestCold = std::min(bestCold, secondsSince(started));
        if (note) {
            std::fprintf(stderr, "unexpected note: %s\n", note->c_str());
            return 1;
        }
        started = Clock::now();
        courtleaf::SQLiteReader::describeWAL(log);
        bestWarm = std::min(bestWarm, secondsSince(started));

        dropFromCache(log);
        bestCatCold = std::min(bestCatCold, timeCat(log));
        bestCatWarm = std::min(bestCatWarm, timeCat(log));
    }
    std::printf("WAL check, cold: %.0f MB/s   cat: %.0f MB/s   ratio %.2f\n", bytes / bestCold / 1e6,
                bytes / bestCatCold / 1e6, bestCatCold / bestCold);
    std::printf("WAL check, warm: %.0f MB/s   cat: %.0f MB/s   ratio %.2f\n", bytes / bestWarm / 1e6,
                bytes / bestCatWarm / 1e6, bestCatWarm / bestWarm);
    return 0;
}
