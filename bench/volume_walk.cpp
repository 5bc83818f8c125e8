// The library finder's walk of one volume over a synthetic tree of plain
// folders (100,000 by default, ten in each, so five levels deep) with Photos
// libraries scattered through it, against
//   find <root> -maxdepth 7 -type d -name '*.photoslibrary'
// on the same tree in the same run. Both run warm (the tree was just made and
// is listed once before timing). Target: the walk within 2x of find.
//
// Usage: bench_volume_walk [folders] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "photo-engine/disk/LibraryFinder.h"
#include "support/LibraryTreeBuilder.h"

namespace fs = std::filesystem;
using namespace benchsupport;

namespace {

struct FindRun {
    double seconds = 0;
    std::size_t found = 0;
    bool ok = false;
};

FindRun runFind(const fs::path& root) {
    const ToolRun find = timeTool({"find", root.native(), "-maxdepth", "7", "-type", "d", "-name", "*.photoslibrary"},
                                  ToolOutput::keep, std::chrono::minutes(5));
    FindRun run;
    run.seconds = find.seconds;
    run.ok = find.ok();
    run.found = static_cast<std::size_t>(std::count(find.result.out.begin(), find.result.out.end(), '\n'));
    return run;
}

struct WalkRun {
    double seconds = 0;
    std::size_t found = 0;
    std::size_t issues = 0;
};

WalkRun runWalk(const fs::path& root) {
    snapwarden::FinderOptions options;
    options.volumeRoots = {root};
    options.volumeBudget = 3600.0;  // measure the walk, not its budget
    const auto start = Clock::now();
    const auto result = snapwarden::LibraryFinder(options).find();
    WalkRun run;
    run.seconds = secondsSince(start);
    run.found = result.libraries.size();
    run.issues = result.issues.size();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t folders = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    const ScratchFolder scratch(tempBase("/tmp"), "bench-volume-walk-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path root = scratch / "Volume";

    const auto buildStart = Clock::now();
    const auto deepest = testsupport::LibraryTreeBuilder::plainTree(root, folders, 10);
    // One library in every 1000th folder of the deepest level, and a few
    // higher up, each a real-looking library the walk must inspect.
    testsupport::LibraryTreeBuilder libraries(root);
    std::size_t placed = 0;
    for (std::size_t i = 0; i < deepest.size(); i += 1000, ++placed) {
        libraries.modern(fs::relative(deepest[i], root) / ("L" + std::to_string(i) + ".photoslibrary"));
    }
    for (const char* shallow : {"Top.photoslibrary", "f1/Second.photoslibrary", "f2/f3/Third.photoslibrary"}) {
        libraries.modern(shallow);
        ++placed;
    }
    std::printf("tree: %zu folders, %zu libraries, made in %.2f s\n", folders, placed,
                secondsSince(buildStart));

    // Warm both: the first listing of a fresh tree pays for the cache.
    runFind(root);
    runWalk(root);

    double bestFind = 1e9, bestWalk = 1e9;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        const auto find = runFind(root);
        const auto walk = runWalk(root);
        if (!find.ok || find.found != placed || walk.found != placed || walk.issues != 0) {
            std::printf("round %d: find %s found %zu, walk found %zu with %zu issues (expected %zu)\n", round,
                        find.ok ? "ok" : "FAILED", find.found, walk.found, walk.issues, placed);
            ok = false;
        }
        std::printf("round %d: find %.3f s, walk %.3f s\n", round, find.seconds, walk.seconds);
        bestFind = std::min(bestFind, find.seconds);
        bestWalk = std::min(bestWalk, walk.seconds);
    }

    const double ratio = bestFind > 0 ? bestWalk / bestFind : 0;
    std::printf("best: find %.3f s, walk %.3f s; ratio walk/find %.2f; target within 2x: %s\n", bestFind, bestWalk,
                ratio, ratio <= 2.0 ? "met" : "MISSED");
    return ok && ratio <= 2.0 ? 0 : 1;
}
