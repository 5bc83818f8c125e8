// Extraction of one encrypted file of 64 MiB and of a large one (2 GiB by
// default) against `openssl enc -d -aes-256-cbc` over the same stored bytes,
// in the same run, each extraction in a child process of its own so that its
// peak memory growth can be told. Prints throughputs, the ratio (ours /
// openssl; target at least 0.7) and the memory growth of both sizes (target:
// equal within 4 MiB).
//
//   SNAPWARDEN_BENCH_BACKUP_BYTES  size of the large file (default 2 GiB)
//   SNAPWARDEN_BENCH_DIR           folder to work in (default $TMPDIR, else /var/tmp)

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "exhibit-engine/backup/IPhoneBackup.h"
#include "support/BackupBuilder.h"

namespace fs = std::filesystem;
using namespace benchsupport;

namespace {

struct Outcome {
    double seconds = 0;
    long growthKiB = 0;
    bool ok = false;
};

// Opens the backup and extracts one file in a child; the child reports its
// time and its peak memory growth through a pipe.
Outcome extractInChild(const fs::path& folder, const fs::path& work, const std::string& password, const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Outcome o;
        try {
            auto backup = courtleaf::IPhoneBackup::open(folder, password, work);
            const auto row = *backup->entry("HomeDomain", path);
            const long before = peakKiB();
            const auto start = Clock::now();
            const fs::path copy = backup->extract(row);
            flushFile(copy);
            o.seconds = secondsSince(start);
            o.growthKiB = peakKiB() - before;
            o.ok = true;
            backup->close();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "extraction failed: %s\n", e.what());
        }
        (void)!::write(fds[1], &o, sizeof o);
        ::_exit(0);
    }
    ::close(fds[1]);
    Outcome o;
    if (::read(fds[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o = {};
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return o;
}

}  // namespace

int main() {
    const std::int64_t large = envNumber("SNAPWARDEN_BENCH_BACKUP_BYTES", std::int64_t{2} << 30);
    ScratchFolder scratch(benchBase(), "backup-extract-");
    if (!scratch) return 1;
    const std::int64_t sizes[] = {std::int64_t{64} << 20, large};

    testsupport::BackupBuilder b;
    b.options.encrypted = true;
    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path source = scratch / ("plain-" + std::to_string(i));
        if (!writeNoiseFile(source, sizes[i])) return 1;
        b.addFileFrom("HomeDomain", "Library/Bench/file" + std::to_string(i), source);
    }
    const fs::path folder = b.write(scratch / "backup");
    for (std::size_t i = 0; i < 2; ++i) fs::remove(scratch / ("plain-" + std::to_string(i)));

    Outcome ours[2];
    double theirs[2] = {0, 0};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string path = "Library/Bench/file" + std::to_string(i);
        const std::string id = testsupport::BackupBuilder::fileIDOf("HomeDomain", path);
        const fs::path stored = folder / id.substr(0, 2) / id;
        flushFile(stored);
        dropFromCache(stored);
        ours[i] = extractInChild(folder, scratch / "work", b.options.password, path);
        dropFromCache(stored);
        const std::string key = testsupport::toHex(b.fileKeys().at("HomeDomain/" + path));
        const fs::path out = scratch / "openssl-out";
        const auto run = timeTool({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0'), "-in",
                                   stored.string(), "-out", out.string()},
                                  ToolOutput::discard);
        flushFile(out);
        theirs[i] = run.seconds;
        fs::remove(out);
        if (!ours[i].ok || !run.ok()) {
            std::fprintf(stderr, "a run failed (ours %d, openssl %d)\n", ours[i].ok, run.ok());
            return 1;
        }
        const double mib = static_cast<double>(sizes[i]) / (1 << 20);
        std::printf("%8.0f MiB: ours %.1f MiB/s, openssl %.1f MiB/s, ratio %.2f (target >= 0.7), peak growth %ld KiB\n",
                    mib, mib / ours[i].seconds, mib / theirs[i], theirs[i] / ours[i].seconds, ours[i].growthKiB);
    }
    std::printf("peak growth difference: %ld KiB (target <= 4096)\n", std::labs(ours[1].growthKiB - ours[0].growthKiB));
    return 0;
}
