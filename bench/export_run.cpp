// A whole export (verified, durable copies with sidecars, journal, report)
// against `cp -r` of the same originals followed by `sync`, in the same run.
// Two shapes: a few large files, and many small ones. Prints both times, their
// ratio and the flushes (fsync, fdatasync and syncfs calls) the export made per
// item.
//
// The large shape has two more baselines: the least the disk must do for a
// verified copy, with plain tools. `cp -r` + `sync`, then each copy's pages
// dropped from the cache and every copy read back from the disk, one file
// after another with plain 1 MiB reads. The export must do at least that much
// (it writes every copy and reads it back from the disk); on a disk whose
// reads and writes share one bandwidth no export can be much faster. The
// second one also drops the originals' pages, which `cp` leaves in the cache
// and the export never keeps: on some machines a cache full of them slows
// the read-back several times over.
//
//   SNAPWARDEN_BENCH_LARGE_COUNT  large files (default 5; 0 skips the shape)
//   SNAPWARDEN_BENCH_LARGE_MB     size of each, in MB of 1,000,000 bytes (default 400)
//   SNAPWARDEN_BENCH_SMALL_COUNT  small files (default 5000; 0 skips the shape)
//   SNAPWARDEN_BENCH_SMALL_KB     size of each, in kB of 1,000 bytes (default 200)
//   SNAPWARDEN_BENCH_ROUNDS       rounds of each, alternating which goes first; the best of each counts (default 3)
//   SNAPWARDEN_BENCH_DIR          folder to work in (default $TMPDIR, else /var/tmp)
//   SNAPWARDEN_BENCH_READBACK_THREADS  threads reading a flushed group back (default: the exporter's)
//   SNAPWARDEN_BENCH_READBACK_PART_MB  large copies are read back part by part, in parts of this
//                                 many MiB, while they are copied (default: the exporter's; 0: whole
//                                 copies, after their flush)
//   SNAPWARDEN_BENCH_FLOORS       0: the large shape leaves out its two read-back baselines (default 1)
//   SNAPWARDEN_BENCH_STEPS        1: also print, for the export's fastest round, the time the
//                                 run's own thread spent before each kind of step (the copy
//                                 before "copied", the group's flush before "flushed", the wait
//                                 for the read-back before the first "placed", ...)

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "photo-engine/export/Exporter.h"
#include "photo-engine/scan/OriginalsInspector.h"
#include "platform/ChildProcess.h"
#include "support/ScanFixtures.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace snapwarden;

// Counts the flushes of the whole process (the export's own and its helpers').
static std::atomic<long> flushes{0};

extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    ++flushes;
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    using Real = int (*)(int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdatasync"));
    ++flushes;
    return real(fd);
}

extern "C" int syncfs(int fd) {
    using Real = int (*)(int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syncfs"));
    ++flushes;
    return real(fd);
}

namespace {

std::int64_t envNumber(const char* name, std::int64_t fallback) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return (end && *end == '\0' && value > 0) ? value : fallback;
}

// A count that may be 0 (the shape is then skipped).
std::int64_t envCount(const char* name, std::int64_t fallback) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return (end && *end == '\0' && value >= 0) ? value : fallback;
}

void dropCaches() {
    ::sync();
    // Needs root; where it is refused the runs simply read from the cache.
    if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
        std::fputs("3", f);
        std::fclose(f);
    }
}

void writeRandom(const fs::path& path, std::int64_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string block(1 << 20, '\0');
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t done = 0; done < size;) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(block.data() + i, &v, 8);
        }
        const std::int64_t n = std::min<std::int64_t>(size - done, std::int64_t(block.size()));
        out.write(block.data(), n);
        done += n;
    }
}

// User and system time of the whole process (every thread of the export).
double processCPU() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads every regular file under `folder` from the disk, one after another:
// each file's pages dropped from the cache first (they are clean after a
// sync), then the whole file read in order in 1 MiB reads. False when
// something could not be read.
// Drops the pages of every regular file under `folder` from the cache.
void letGo(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

bool readBackFromDisk(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    constexpr std::size_t block = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[block]);
    bool ok = true;
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ok = false;
            continue;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.get(), block);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
        }
        ::close(fd);
    }
    return ok;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string listed(const std::vector<double>& values) {
    std::string text;
    char number[32];
    for (const double value : values) {
        std::snprintf(number, sizeof number, "%s%.2f", text.empty() ? "" : " ", value);
        text += number;
    }
    return text;
}

void runShape(const fs::path& work, const char* label, std::int64_t count, std::int64_t size,
              bool withVerifiedFloor) {
    if (count <= 0) return;
    const fs::path base = work / label;
    fs::remove_all(base);
    fs::create_directories(base);
    testsupport::ScanLibrary lib(base / "lib", "Bench");
    const std::int64_t perFolderLimit = testsupport::ScanLibrary::maxPhotos;
    if (count > perFolderLimit) {
        // ScanLibrary keeps room for a bounded number of photos; build the rest by hand.
        lib.snapshot.assets.reserve(static_cast<std::size_t>(count));
    }
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string uuid = testsupport::uuidFor(static_cast<std::uint64_t>(i + 1));
        Asset asset(i + 1, uuid, uuid.substr(uuid.size() - 1), uuid + ".jpeg");
        asset.originalFileName = "IMG_" + std::to_string(i + 1) + ".JPG";
        asset.dateCreated = platform::Date{600'000'000.0 + double(i)};
        const fs::path file = lib.path() / "originals" / asset.directory / asset.fileName;
        fs::create_directories(file.parent_path());
        writeRandom(file, size, static_cast<std::uint64_t>(i));
        lib.snapshot.assets.push_back(std::move(asset));
    }
    LibraryScanResult scan;
    scan.snapshot = lib.snapshot;
    scan.originals = OriginalsInspector().inspect(lib.snapshot);

    // cp -r and sync, then the export, in alternating order; the best of each counts.
    const std::int64_t rounds = envNumber("SNAPWARDEN_BENCH_ROUNDS", 3);
    double cpSeconds = 1e300, exportSeconds = 1e300, floorSeconds = 1e300, bareFloorSeconds = 1e300;
    std::vector<double> cpRounds, exportRounds, floorRounds, bareFloorRounds;
    long exportFlushes = 0;
    ExportOutcome outcome;
    double exportCPU = 0;
    const bool steps = envNumber("SNAPWARDEN_BENCH_STEPS", 0) == 1;
    std::map<std::string, std::pair<double, long>> bestSteps;
    // `cp -r` + `sync`, then (readBack) every copy read back from the disk,
    // or (bareReadBack) the same after the originals' pages were dropped too.
    enum class Then { nothing, readBack, bareReadBack };
    auto copyOnce = [&](Then then) {
        const bool readBack = then != Then::nothing;
        dropCaches();
        const fs::path copyDest = base / "cp";
        const auto start = Clock::now();
        platform::RunOptions cp;
        cp.argv = {"/bin/cp", "-r", (lib.path() / "originals").string(), copyDest.string()};
        cp.timeout = std::chrono::hours(2);
        const auto cpResult = platform::runProgram(cp);
        platform::RunOptions syncTool;
        syncTool.argv = {"/bin/sync"};
        syncTool.timeout = std::chrono::hours(1);
        platform::runProgram(syncTool);
        if (then == Then::bareReadBack) letGo(lib.path() / "originals");
        if (readBack && !readBackFromDisk(copyDest)) std::printf("read-back of the copies failed\n");
        const double took = seconds(start);
        if (then == Then::bareReadBack) {
            bareFloorSeconds = std::min(bareFloorSeconds, took);
            bareFloorRounds.push_back(took);
        } else if (readBack) {
            floorSeconds = std::min(floorSeconds, took);
            floorRounds.push_back(took);
        } else {
            cpSeconds = std::min(cpSeconds, took);
            cpRounds.push_back(took);
        }
        if (!cpResult.exited || cpResult.exitStatus != 0) std::printf("cp failed: %s\n", cpResult.err.c_str());
        fs::remove_all(copyDest);
    };
    auto exportOnce = [&] {
        dropCaches();
        fs::remove_all(base / "export");
        fs::create_directories(base / "export");
        Exporter exporter;
        exporter.scan = scan;
        exporter.tuning.readBackThreads = static_cast<std::size_t>(
            envNumber("SNAPWARDEN_BENCH_READBACK_THREADS", std::int64_t(exporter.tuning.readBackThreads)));
        exporter.tuning.readBackPartBytes =
            envCount("SNAPWARDEN_BENCH_READBACK_PART_MB", exporter.tuning.readBackPartBytes / (1024 * 1024)) * 1024 *
            1024;
        std::map<std::string, std::pair<double, long>> stepTimes;
        Clock::time_point last{};
        if (steps)
            exporter.tuning.onStep = [&](std::string_view name) {
                // Only the run's own thread's steps: the parts of a copy read
                // back while it goes are told by a thread of their own.
                if (name == "part read back") return;
                const auto now = Clock::now();
                auto& slot = stepTimes[std::string(name)];
                slot.first += std::chrono::duration<double>(now - last).count();
                ++slot.second;
                last = now;
            };
        const long flushesBefore = flushes.load();
        const double cpuBefore = processCPU();
        const auto start = Clock::now();
        last = start;
        outcome = exporter.exportTo(base / "export");
        const double took = seconds(start);
        if (took < exportSeconds) {
            bestSteps = stepTimes;
            exportCPU = processCPU() - cpuBefore;
        }
        exportSeconds = std::min(exportSeconds, took);
        exportRounds.push_back(took);
        exportFlushes = flushes.load() - flushesBefore;
        fs::remove_all(base / "export");
    };
    for (std::int64_t round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            copyOnce(Then::nothing);
            if (withVerifiedFloor) copyOnce(Then::readBack);
            if (withVerifiedFloor) copyOnce(Then::bareReadBack);
            exportOnce();
        } else {
            exportOnce();
            if (withVerifiedFloor) copyOnce(Then::bareReadBack);
            if (withVerifiedFloor) copyOnce(Then::readBack);
            copyOnce(Then::nothing);
        }
    }

    std::printf("%s: %lld files of %lld bytes\n", label, static_cast<long long>(count), static_cast<long long>(size));
    std::printf("  export: %.2f s (%s, %d items; %.2f s of processor time)\n", exportSeconds,
                std::string(toString(outcome.state.kind)).c_str(), outcome.exportedItems, exportCPU);
    std::printf("  cp -r + sync: %.2f s\n", cpSeconds);
    std::printf("  ratio export / (cp + sync): %.2f\n", cpSeconds > 0 ? exportSeconds / cpSeconds : 0.0);
    if (withVerifiedFloor) {
        std::printf("  cp -r + sync + read-back of every copy from the disk: %.2f s\n", floorSeconds);
        std::printf("  ratio export / (cp + sync + read-back): %.2f\n",
                    floorSeconds > 0 ? exportSeconds / floorSeconds : 0.0);
        std::printf("  the disk's floor for a verified copy, (cp + sync + read-back) / (cp + sync): %.2f\n",
                    cpSeconds > 0 ? floorSeconds / cpSeconds : 0.0);
        std::printf("  cp -r + sync + read-back, the originals' pages dropped too: %.2f s\n", bareFloorSeconds);
        std::printf("  ratio export / (cp + sync + read-back, originals dropped): %.2f\n",
                    bareFloorSeconds > 0 ? exportSeconds / bareFloorSeconds : 0.0);
        std::printf("  the disk's floor, originals dropped too, / (cp + sync): %.2f\n",
                    cpSeconds > 0 ? bareFloorSeconds / cpSeconds : 0.0);
    }
    std::printf("  every round (s), median: export %s, %.2f; cp + sync %s, %.2f", listed(exportRounds).c_str(),
                median(exportRounds), listed(cpRounds).c_str(), median(cpRounds));
    if (withVerifiedFloor)
        std::printf("; cp + sync + read-back %s, %.2f; originals dropped too %s, %.2f", listed(floorRounds).c_str(),
                    median(floorRounds), listed(bareFloorRounds).c_str(), median(bareFloorRounds));
    std::printf("\n");
    std::printf("  flushes per item (fsync, fdatasync, syncfs): %.2f (%ld in all)\n",
                outcome.exportedItems > 0 ? double(exportFlushes) / outcome.exportedItems : 0.0, exportFlushes);
    for (const auto& [name, time] : bestSteps)
        std::printf("  before \"%s\": %.3f s over %ld steps\n", name.c_str(), time.first, time.second);
    std::fflush(stdout);
    fs::remove_all(base);
}

}  // namespace

int main() {
    fs::path work;
    if (const char* dir = getenv("SNAPWARDEN_BENCH_DIR"); dir && *dir)
        work = dir;
    else if (const char* tmp = getenv("TMPDIR"); tmp && *tmp)
        work = tmp;
    else
        work = "/var/tmp";
    work /= "snapwarden-bench-export";
    fs::create_directories(work);

    runShape(work, "large", envCount("SNAPWARDEN_BENCH_LARGE_COUNT", 5),
             envNumber("SNAPWARDEN_BENCH_LARGE_MB", 400) * 1'000'000, envCount("SNAPWARDEN_BENCH_FLOORS", 1) != 0);
    runShape(work, "small", envCount("SNAPWARDEN_BENCH_SMALL_COUNT", 5000),
             envNumber("SNAPWARDEN_BENCH_SMALL_KB", 200) * 1'000, false);
    fs::remove_all(work);
    return 0;
}
