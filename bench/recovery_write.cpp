// Recovered files written through the recovery folder (unique name, exclusive
// creation, journal record before the bytes) against a plain open, write and
// close loop of the same files, in the same run. Prints both times, their
// ratio (target: at most 2) and how often the journal was flushed.
//
//   SNAPWARDEN_BENCH_FILES   number of files (default 10,000)
//   SNAPWARDEN_BENCH_BYTES   bytes per file (default 2,048)
//   SNAPWARDEN_BENCH_ROUNDS  rounds of both loops (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR     folder to work in (default $TMPDIR, else /var/tmp)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "recovery-engine/recovery/RecoveryFolder.h"
#include "recovery-engine/recovery/RecoveryJournal.h"

namespace fs = std::filesystem;
using namespace benchsupport;

int main() {
    const int files = int(envNumber("SNAPWARDEN_BENCH_FILES", 10000));
    const std::size_t bytes = std::size_t(envNumber("SNAPWARDEN_BENCH_BYTES", 2048));
    const int rounds = int(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const ScratchFolder scratch(benchBase(), "recovery-write-bench-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string content(bytes, 'r');

    double bestJournal = 1e300, bestPlain = 1e300;
    int flushesPerRun = 0;
    for (int round = 0; round < rounds; ++round) {
        const fs::path plainDir = scratch.path() / ("plain-" + std::to_string(round));
        fs::create_directories(plainDir);
        auto start = Clock::now();
        for (int i = 0; i < files; ++i) {
            const fs::path target = plainDir / ("Contact " + std::to_string(i) + ".vcf");
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
                std::perror("plain write");
                return 1;
            }
            ::close(fd);
        }
        bestPlain = std::min(bestPlain, secondsSince(start));

        const long flushesBefore = vantor::RecoveryJournal::flushCount();
        start = Clock::now();
        vantor::RecoveryJournal::begin(scratch.path() / "journal");
        const vantor::RecoveryFolder folder(scratch.path() / ("journal-" + std::to_string(round)), "/nonexistent-home");
        for (int i = 0; i < files; ++i) (void)folder.write(content, "Contact " + std::to_string(i) + ".vcf");
        vantor::RecoveryJournal::finish();
        bestJournal = std::min(bestJournal, secondsSince(start));
        flushesPerRun = int(vantor::RecoveryJournal::flushCount() - flushesBefore);
    }
    std::printf("%d files of %zu bytes: plain loop %.3f s, recovery folder with journal %.3f s\n", files, bytes,
                bestPlain, bestJournal);
    std::printf("ratio %.2f (target <= 2.00), journal flushes per run: %d\n", bestJournal / bestPlain, flushesPerRun);
    return 0;
}
