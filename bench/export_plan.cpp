// Planning an export of a large library: 100,000 photos in 1,000 albums
// (50 folders of 20 albums), a tenth of them Live Photos, every twentieth
// photo also in a second album, file names that repeat across the library as
// camera names do, and 5,000 photos in no album. Target: under 2 seconds.
// Prints the time of each run, the ratio to the target and the peak memory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench/BenchSupport.h"
#include "photo-engine/export/ExportPlanner.h"
#include "support/ScanResultBuilder.h"

using namespace snapwarden;
using namespace benchsupport;

namespace {

LibraryScanResult largeLibrary(int photos, int albums) {
    testsupport::ScanResultBuilder b("Family archive");
    const int perAlbum = (photos - photos / 20) / albums;
    for (int i = 1; i <= photos; ++i) {
        const std::string name = fmt::format("IMG_{:04d}.{}", i % 9999 + 1, i % 3 == 0 ? "JPG" : "HEIC");
        const platform::Date date = testsupport::utcDate(2005 + i % 19, 1 + i % 12, 1 + i % 28, i % 24);
        if (i % 10 == 0)
            b.livePhoto(i, name, date);
        else
            b.photo(i, name, date, 2'000'000 + i);
        if (i % 97 == 0) b.asset(i).isHidden = true;
    }
    for (int f = 0; f < albums / 20; ++f) b.folder(1'000'000 + f, fmt::format("Year {}", 2000 + f));
    for (int a = 0; a < albums; ++a) {
        std::vector<std::int64_t> members;
        members.reserve(static_cast<std::size_t>(perAlbum) + 10);
        for (int k = 0; k < perAlbum; ++k) members.push_back(1 + a * perAlbum + k);
        // Every twentieth photo of the next album is in this one too.
        for (int k = 0; k < perAlbum; k += 20) members.push_back(1 + ((a + 1) % albums) * perAlbum + k);
        b.album(2'000'000 + a, fmt::format("Trip {}", a % 400), 1'000'000 + a / 20, std::move(members));
    }
    return b.build();
}

}  // namespace

int main(int argc, char** argv) {
    const int photos = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int albums = argc > 2 ? std::atoi(argv[2]) : 1'000;
    const double target = 2.0;

    const long before = peakKiB();
    LibraryScanResult scan = largeLibrary(photos, albums);
    const long afterBuild = peakKiB();
    fmt::print("library: {} photos, {} albums; building it took the peak from {} to {} MiB\n", photos, albums,
               before / 1024, afterBuild / 1024);

    double best = 1e9;
    std::string firstID;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        ExportPlan plan = ExportPlanner::plan(scan, ExportOptions{}, "UTC");
        const double seconds = secondsSince(start);
        best = std::min(best, seconds);
        if (run == 0) firstID = plan.id;
        fmt::print("run {}: {:.3f} s, {} items of {} photos, {} skipped, {} folders, {:.1f} GB, id {}\n", run + 1,
                   seconds, plan.items.size(), plan.assetCount(), plan.skipped.size(), plan.folders.size(),
                   static_cast<double>(plan.totalBytes()) / 1e9, plan.id == firstID ? "stable" : "CHANGED");
    }
    const long peak = peakKiB();
    fmt::print("best {:.3f} s against a target of {:.1f} s: ratio {:.2f} ({})\n", best, target, best / target,
               best < target ? "within target" : "OVER TARGET");
    fmt::print("peak memory (ru_maxrss): {} MiB, of which planning added {} MiB\n", peak / 1024,
               (peak - afterBuild) / 1024);
    return best < target ? 0 : 1;
}
