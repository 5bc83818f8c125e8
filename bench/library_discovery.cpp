// Discovery of a folder of iPhone backups (each with its Info.plist,
// Manifest.plist, Status.plist, Manifest.db and one stored sms.db), against
// `find <folder> -printf '%T@ %s\n'` over the same files in the same run.
// Prints both times and the ratio (discovery / find; the target is at most 2).
//
//   SNAPWARDEN_BENCH_BACKUPS  backups in the folder (default 300)
//   SNAPWARDEN_BENCH_ROUNDS   rounds of both (default 5; the best counts)
//   SNAPWARDEN_BENCH_DIR      folder to work in (default $TMPDIR, else /var/tmp)

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/BenchSupport.h"
#include "exhibit-engine/library/SourceDiscovery.h"
#include "support/BackupBuilder.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using namespace benchsupport;

int main() {
    const std::int64_t count = envNumber("SNAPWARDEN_BENCH_BACKUPS", 300);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 5));
    ScratchFolder scratch(benchBase(), "library-discovery-");
    if (!scratch) {
        std::perror("scratch folder");
        return 1;
    }
    const fs::path home = scratch / "home";
    const fs::path root = home / "Library/Application Support/MobileSync/Backup";
    fs::create_directories(root);
    {
        testsupport::BackupBuilder b;
        b.addFile("HomeDomain", "Library/SMS/sms.db", std::string_view("SQLite format 3"));
        b.write(root / "template");
    }
    for (std::int64_t i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%08lld-%016llx", static_cast<long long>(i),
                      static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ULL);
        fs::copy(root / "template", root / name, fs::copy_options::recursive);
    }
    fs::remove_all(root / "template");

    std::size_t found = 0;
    const double ours = bestOf(rounds, [&] {
        const auto result = SourceDiscovery::discoverSources({home, root, {}});
        found = result.sources.size();
    });
    double theirs = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto run = timeTool({"find", root.string(), "-printf", "%T@ %s\\n"}, ToolOutput::discard);
        if (!run.ok()) {
            std::fprintf(stderr, "find failed\n");
            return 1;
        }
        theirs = std::min(theirs, run.seconds);
    }
    std::printf("discovery of %lld backups (%zu sources listed)\n", static_cast<long long>(count), found);
    std::printf("%-34s ours %8.4f s   baseline %8.4f s   ratio %5.2f (target <= 2.00)\n", "discovery vs find -printf",
                ours, theirs, ours / theirs);
    return found == static_cast<std::size_t>(count) ? 0 : 1;
}
