// The originals check of a synthetic 100,000-photo library (three originals
// roots, smaller copies, 10,000 referenced files outside the library) against
// `find` listing the same folders with their sizes, in the same run.
// Target: within 2x of find.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "photo-engine/scan/OriginalsInspector.h"
#include "platform/ChildProcess.h"
#include "support/ScanFixtures.h"
#include "support/TempDir.h"

using namespace snapwarden;
namespace fs = std::filesystem;

namespace {

// Creates or truncates the file and fills it with size bytes of 'x'. If the open fails it returns
// silently; a failed write is reported but not retried.
void touch(const fs::path& path, int size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string bytes(static_cast<std::size_t>(size), 'x');
    if (::write(fd, bytes.data(), bytes.size()) < 0) std::perror("write");
    ::close(fd);
}

// Wall time of work on the steady clock, in seconds.
double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// find prints one size per file into /dev/null, so it stats every entry much as the check must.
// The time includes spawning find and waiting for it to exit; opening /dev/null stays outside the
// timing.
double findSeconds(const std::vector<std::string>& folders) {
    std::vector<std::string> argv{"find"};
    argv.insert(argv.end(), folders.begin(), folders.end());
    argv.insert(argv.end(), {"-printf", "%s\n"});
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const double took = seconds([&] {
        platform::SpawnOptions options;
        options.argv = argv;
        options.searchPath = true;
        options.outFD = devNull;
        platform::ChildProcess child(options);
        child.wait();
    });
    ::close(devNull);
    return took;
}

}  // namespace

int main() {
    const int photos = 100'000;
    const int referenced = 10'000;
    testsupport::TempDir dir("bench-originals");
    const fs::path lib = dir.path() / "Bench.photoslibrary";
    const fs::path outside = dir.path() / "Referenced";
    // The three originals roots each get folders 0–F. The derivatives folder below gets the same
    // sixteen.
    const char* roots[] = {"originals", "scopes/syndication/originals", "scopes/momentshared/originals"};
    const char hex[] = "0123456789ABCDEF";
    for (const char* root : roots)
        for (char h : std::string(hex)) fs::create_directories(lib / root / std::string(1, h));
    for (char h : std::string(hex)) fs::create_directories(lib / "resources/derivatives" / std::string(1, h));
    fs::create_directories(outside);

    LibrarySnapshot snapshot(lib, "Bench");
    snapshot.assets.reserve(photos);
    for (int i = 0; i < photos; ++i) {
        std::string uuid = testsupport::uuidFor(static_cast<std::uint64_t>(i));
        // The first character is forced to hex[i % 16] and used as the directory, so i = 26 lands
        // in folder "A".
        uuid[0] = hex[i % 16];
        Asset asset(i + 1, uuid, std::string(1, uuid[0]), uuid + ".jpeg");
        // The first 10,000 photos have their only file outside the library, 3 bytes each.
        if (i < referenced) {
            asset.isReferenced = true;
            asset.referencedPath = (outside / ("IMG_" + std::to_string(i) + ".jpg")).native();
            touch(*asset.referencedPath, 3);
        } else {
            // i % 10 == 0 goes to the momentshared root; otherwise i % 5 == 0 goes to syndication,
            // and the rest go to originals. So i = 20, 15 and 13 land in those three in turn.
            const char* root = i % 10 == 0 ? roots[2] : i % 5 == 0 ? roots[1] : roots[0];
            if (i % 50 != 4) touch(lib / root / asset.directory / asset.fileName, 3);  // 2% only as smaller copies
            // Every fourth photo gets a 2-byte derivative, and every third gets a 2-byte .mov in
            // the plain originals root, whatever its own root is.
            if (i % 4 == 0) touch(lib / "resources/derivatives" / asset.directory / (uuid + "_1_105_c.jpeg"), 2);
            if (i % 3 == 0) touch(lib / "originals" / asset.directory / (uuid + "_3.mov"), 2);
        }
        snapshot.assets.push_back(std::move(asset));
    }

    // "scopes" covers both scoped roots, so find walks every folder the files were written into.
    const std::vector<std::string> listed{(lib / "originals").native(), (lib / "scopes").native(),
                                          (lib / "resources/derivatives").native(), outside.native()};
    OriginalsInspector inspector;
    OriginalsReport report;
    // One untimed run of each side first, so no timed round starts with cold caches.
    inspector.inspect(snapshot);  // warm the caches for both sides
    findSeconds(listed);

    double check = 1e9, find = 1e9, findOriginals = 1e9;
    for (int run = 0; run < 3; ++run) {
        report = OriginalsReport();  // the previous report is freed outside the timing
        check = std::min(check, seconds([&] { report = inspector.inspect(snapshot); }));
        find = std::min(find, findSeconds(listed));
        // A second baseline: find over the plain originals root alone.
        findOriginals = std::min(findOriginals, findSeconds({(lib / "originals").native()}));
    }
    // The counts and state come from the last round's report.
    std::printf("originals check of %d photos (%d referenced): %.3f s; present=%d referenced=%d smaller=%d state=%s\n",
                photos, referenced, check, report.count(OriginalEntry::Status::present),
                report.count(OriginalEntry::Status::referenced), report.count(OriginalEntry::Status::derivativeOnly),
                report.state.isComplete() ? "complete" : report.state.text.c_str());
    std::printf("find over the same folders: %.3f s -> ratio %.2f (target <= 2)\n", find, check / find);
    std::printf("find originals alone: %.3f s -> ratio %.2f\n", findOriginals, check / findOriginals);
    // Exit status 1 when the check takes more than twice as long as find. For example, 0.9 s
    // against 0.4 s exceeds 0.8 s and fails.
    return check <= 2 * find ? 0 : 1;
}
