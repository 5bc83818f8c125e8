// The group commit of an export: the copies and sidecars of a group are
// flushed together before any of them is placed or journaled, and the next
// group is copied while the one before it is read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "photo-engine/export/Exporter.h"
#include "support/ExporterFixtures.h"
#include "support/TempDir.h"

using namespace snapwarden;
using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(ExportGroupCommit, NothingIsPlacedOrJournaledBeforeItsGroupsFlush) {
    struct Case {
        bool verify;
        bool withFsync;  // the files flushed one by one, as where syncfs does not reach the medium
    };
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
        const bool verify = c.verify;
        SCOPED_TRACE(std::string(verify ? "verified" : "not verified") + (c.withFsync ? ", fsync" : ""));
        TempDir dir;
        testsupport::ExportLibrary lib(dir / "lib", 4);
        const auto scan = lib.scan();
        fs::create_directories(dir / "dest");
        Exporter exporter = testsupport::makeExporter(scan);
        exporter.settings.verifyCopies = verify;
        exporter.tuning.groupItems = 3;
        exporter.tuning.groupSeconds = 600;
        exporter.tuning.groupFlushWithFsync = c.withFsync;
        std::vector<std::string> steps;
        exporter.tuning.onStep = [&steps](std::string_view step) { steps.emplace_back(step); };
        const auto outcome = exporter.exportTo(dir / "dest");
        ASSERT_TRUE(outcome.isFinished()) << outcome.summary();

        int copiedItems = 0, flushedItems = 0, flushes = 0, journaled = 0, placed = 0;
        bool copiedBeforeJournal = false;  // the next group copied before the last one is done with
        for (const auto& step : steps) {
            if (step == "sidecar") ++copiedItems;
            if (step == "flushed") {
                ++flushes;
                flushedItems = copiedItems;
            }
            if (step == "placed") ++placed;
            if (step == "journal") {
                ++journaled;
                EXPECT_LE(journaled, flushedItems);
            }
            if (step == "sidecar" && copiedItems > flushedItems && journaled < flushedItems) copiedBeforeJournal = true;
            // Every file placed belongs to an item whose group was flushed: at
            // most the flushed items' files (a copy and a sidecar each, two
            // copies for a Live Photo).
            EXPECT_LE(placed, 3 * flushedItems);
        }
        EXPECT_EQ(journaled, outcome.exportedItems);
        EXPECT_GE(flushes, 3);
        EXPECT_TRUE(copiedBeforeJournal);
    }
}
