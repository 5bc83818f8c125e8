// The export process dies (SIGKILL) at many points of a run: while copying,
// while a copy is read back part by part as it is copied, after a sidecar, at
// a group's flush and between it and the group's journal lines, between
// placing the files of an item, after a journal line, while finishing.
// Running the same export again to the same place must end with exactly what
// a clean export gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "photo-engine/export/Exporter.h"
#include "support/ExporterFixtures.h"
#include "support/TempDir.h"

using namespace snapwarden;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Names every event the run leaves on the disk: the steps, and each chunk copied.
// Groups of three items, by count only, so that every run has the same events
// and several groups: a kill can fall while one group is read back and the
// next one copied.
// The files that cross a chunk are read back part by part, a chunk at a time,
// on a thread of their own while they are copied: events come from several
// threads, one at a time.
void countEvents(Exporter& exporter, std::function<void(const std::string&)> onEvent) {
    exporter.tuning.groupItems = 3;
    exporter.tuning.groupSeconds = 600;
    exporter.tuning.readBackPartBytes = 1024 * 1024;
    auto lock = std::make_shared<std::mutex>();
    const auto event = [onEvent, lock](const std::string& name) {
        std::lock_guard<std::mutex> guard(*lock);
        onEvent(name);
    };
    exporter.tuning.onStep = [event](std::string_view step) { event(std::string(step)); };
    exporter.settings.hooks.afterChunk = [event](std::int64_t) { event("chunk"); };
}

// Runs the export in a child that kills itself at the `killAt`th event
// (counted from 1). True when the child died there.
bool exportAndDieAt(const LibraryScanResult& scan, const fs::path& destination, int killAt) {
    const pid_t child = ::fork();
    if (child == 0) {
        Exporter exporter = testsupport::makeExporter(scan);
        auto seen = std::make_shared<int>(0);
        countEvents(exporter, [seen, killAt](const std::string&) {
            if (++*seen == killAt) ::raise(SIGKILL);
        });
        exporter.exportTo(destination);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A folder for the many destinations: in memory where the machine has a
// tmpfs, so that the flushes of several dozen exports cost nothing.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/dev/shm/snapwarden-crash-XXXXXX";
        if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(pattern)) {
            path_ = pattern;
        } else {
            fallback_ = std::make_unique<TempDir>("crash");
            path_ = fallback_->path();
        }
    }
    ~ScratchDir() {
        if (!fallback_) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::unique_ptr<TempDir> fallback_;
};

}  // namespace

TEST(ExportCrashTest, EveryKillIsContinuedToTheCleanResult) {
    TempDir dir;
    testsupport::ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();

    // A clean export, counting its events.
    fs::create_directories(dir / "clean");
    std::vector<std::string> events;
    Exporter clean = testsupport::makeExporter(scan);
    countEvents(clean, [&events](const std::string& e) { events.push_back(e); });
    const auto cleanOutcome = clean.exportTo(dir / "clean");
    ASSERT_TRUE(cleanOutcome.isFinished()) << cleanOutcome.summary();
    const auto reference = testsupport::treeContents(dir / "clean" / "Holiday export");

    // Kill points: the first event of every kind, and points spread over the whole run.
    std::set<int> points;
    std::set<std::string> kinds;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (kinds.insert(events[i]).second) points.insert(int(i) + 1);
    const int spread = 24;
    for (int i = 0; i < spread; ++i) points.insert(1 + int((events.size() - 1) * i / (spread - 1)));
    // A group's flush and what follows it before its journal lines are all written.
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i] == "flushed")
            for (std::size_t k = i; k < events.size() && k <= i + 3; ++k) points.insert(int(k) + 1);
    // Every part read back while its file was still being copied, and the event after it.
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i] == "part read back")
            for (std::size_t k = i; k < events.size() && k <= i + 1; ++k) points.insert(int(k) + 1);
    ASSERT_GE(points.size(), 20u);
    for (const char* kind :
         {"state", "chunk", "part read back", "copied", "sidecar", "flushed", "placed", "journal", "report",
          "renamed"})
        EXPECT_TRUE(kinds.count(kind)) << kind;

    ScratchDir scratch;
    for (const int killAt : points) {
        SCOPED_TRACE("killed at event " + std::to_string(killAt) + " (" + events[killAt - 1] + ")");
        struct Dest {
            fs::path p;
            fs::path path() const { return p; }
            fs::path operator/(const fs::path& q) const { return p / q; }
        } dest{scratch.path() / std::to_string(killAt)};
        fs::create_directories(dest.path());
        ASSERT_TRUE(exportAndDieAt(scan, dest.path(), killAt));

        const fs::path unfinished = dest / "Holiday export (incomplete)";
        const bool finishedBefore = fs::exists(dest / "Holiday export");
        const bool stateComplete = Exporter::readState(unfinished).has_value();

        const auto outcome = testsupport::makeExporter(scan).exportTo(dest.path());
        ASSERT_TRUE(outcome.isFinished()) << outcome.summary();
        EXPECT_EQ(outcome.exportedItems, cleanOutcome.exportedItems);
        EXPECT_EQ(outcome.skipped.size(), cleanOutcome.skipped.size());
        if (stateComplete) {
            EXPECT_EQ(outcome.folder, dest / "Holiday export");  // continued
            EXPECT_FALSE(fs::exists(unfinished));
        } else {
            // A folder without a complete state file is passed over, or the
            // killed run had already finished.
            EXPECT_EQ(outcome.folder, dest / "Holiday export 2");
            EXPECT_TRUE(finishedBefore || fs::is_directory(unfinished));
        }
        // Same files, same bytes: no duplicates, no "(not used)" files and no
        // temporaries outside the hidden folder; the same report and READ ME.
        EXPECT_EQ(testsupport::treeContents(*outcome.folder), reference);
        if (finishedBefore) {
            EXPECT_EQ(testsupport::treeContents(dest / "Holiday export"), reference);
        }
    }
}
