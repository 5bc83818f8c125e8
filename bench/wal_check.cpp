// The write-ahead log check over a large sound log (every frame checked), in
// MB/s, warm and with the log dropped from the page cache, against `cat` of
// the same file to /dev/null (the plain read) in the same run.
//
//   SNAPWARDEN_BENCH_WAL_BYTES  size of the log (default 512 MiB)
//   SNAPWARDEN_BENCH_ROUNDS     rounds (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR        folder to work in (default $TMPDIR, else /var/tmp)

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/ChildProcess.h"
#include "platform/Files.h"
#include "support/WALBuilder.h"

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
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    const std::int64_t frames = std::max<std::int64_t>(1, (size - 32) / std::int64_t(frameSize));
    for (std::int64_t i = 0; i < frames; ++i) {
        putBE(f, static_cast<std::uint32_t>(i % 100000 + 1));
        putBE(f + 4, (i + 1) % 1000 == 0 ? 100000 : 0);
        putBE(f + 8, salt1);
        putBE(f + 12, salt2);
        for (std::size_t k = 0; k < pageSize; k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(f + 24 + k, &x, 8);
        }
        testsupport::WALBuilder::checksum(true, f, 8, s0, s1);
        testsupport::WALBuilder::checksum(true, f + 24, pageSize, s0, s1);
        putBE(f + 16, s0);
        putBE(f + 20, s1);
        if (::write(fd.get(), frame.data(), frameSize) != ssize_t(frameSize)) return false;
    }
    return ::fsync(fd.get()) == 0;
}

void dropFromCache(const fs::path& path) {
    platform::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double timeCat(const fs::path& log) {
    auto started = Clock::now();
    platform::SpawnOptions cat;
    cat.argv = {"cat", log.string()};
    cat.searchPath = true;
    cat.out = platform::Stdio::null;
    platform::ChildProcess child(cat);
    child.wait();
    return seconds(Clock::now() - started);
}

}  // namespace

int main() {
    const std::int64_t size = envNumber("SNAPWARDEN_BENCH_WAL_BYTES", std::int64_t{512} << 20);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const char* tmp = getenv("TMPDIR");
    fs::path base = getenv("SNAPWARDEN_BENCH_DIR") ? fs::path(getenv("SNAPWARDEN_BENCH_DIR"))
                    : (tmp && *tmp)                ? fs::path(tmp)
                                                   : fs::path("/var/tmp");
    const fs::path work = base / ("bench-wal-check-" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path log = work / "Big.sqlite-wal";
    std::printf("making a log of %.0f MiB...\n", double(size) / (1 << 20));
    if (!makeLog(log, size)) {
        std::fprintf(stderr, "could not make the log\n");
        fs::remove_all(work);
        return 1;
    }
    const double bytes = double(fs::file_size(log));

    double bestCold = 1e300, bestWarm = 1e300, bestCatCold = 1e300, bestCatWarm = 1e300;
    for (int round = 0; round < rounds; ++round) {
        dropFromCache(log);
        auto started = Clock::now();
        auto note = courtleaf::SQLiteReader::describeWAL(log);
        bestCold = std::min(bestCold, seconds(Clock::now() - started));
        if (note) {
            std::fprintf(stderr, "unexpected note: %s\n", note->c_str());
            fs::remove_all(work);
            return 1;
        }
        started = Clock::now();
        courtleaf::SQLiteReader::describeWAL(log);
        bestWarm = std::min(bestWarm, seconds(Clock::now() - started));

        dropFromCache(log);
        bestCatCold = std::min(bestCatCold, timeCat(log));
        bestCatWarm = std::min(bestCatWarm, timeCat(log));
    }
    std::printf("WAL check, cold: %.0f MB/s   cat: %.0f MB/s   ratio %.2f\n", bytes / bestCold / 1e6,
                bytes / bestCatCold / 1e6, bestCatCold / bestCold);
    std::printf("WAL check, warm: %.0f MB/s   cat: %.0f MB/s   ratio %.2f\n", bytes / bestWarm / 1e6,
                bytes / bestCatWarm / 1e6, bestCatWarm / bestWarm);
    fs::remove_all(work);
    return 0;
}
