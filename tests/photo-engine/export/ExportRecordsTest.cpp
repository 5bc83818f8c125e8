/*
 * Checks the per-run bookkeeping of an export: the default settings, the shared RunBox that counts
 * copies, distinct photos and bytes under its mutex, the waiting and throttled progress reports
 * sent through callbacks, and the process-wide set of folders held by running exports. Tests that
 * read box fields directly take box.lock first, the same mutex that record guards them with.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "photo-engine/export/ExportRunRecords.h"

using namespace snapwarden;

TEST(ExportRunRecords, DefaultsAreTheApplicationsValues) {
    ExportSettings settings;
    EXPECT_TRUE(settings.verifyCopies);
    EXPECT_EQ(settings.stallTimeout, 180.0);
    EXPECT_TRUE(settings.checkFreeSpace);
    EXPECT_FALSE(settings.hooks.afterChunk);
    EXPECT_FALSE(settings.hooks.afterItem);
    EXPECT_FALSE(settings.hooks.readFault);
    EXPECT_FALSE(settings.hooks.rewritePlan);

    ExportRunRecords::RunBox box;
    // A fresh box's snapshot equals a default ExportProgress, so an untouched run reports nothing
    // done and is not waiting for disk.
    EXPECT_EQ(box.snapshot(), ExportProgress{});
    EXPECT_EQ(box.snapshot().currentName, "");
    EXPECT_FALSE(box.snapshot().waitingForDisk);
    EXPECT_EQ(box.exported, 0);
    EXPECT_FALSE(box.folder);
}

TEST(ExportRunRecords, RecordCountsCopiesAndPhotosApart) {
    ExportRunRecords::RunBox box;
    // exported counts every call, assets keeps distinct keys and bytes sums the sizes, so 100 +
    // 100 + 5 = 205 bytes across two distinct photos.
    box.record(7, 100);
    box.record(7, 100);  // the same photo in a second album
    box.record(8, 5);
    // The fields are read under box.lock, the mutex that record uses.
    std::lock_guard<std::mutex> guard(box.lock);
    EXPECT_EQ(box.exported, 3);
    EXPECT_EQ(box.assets.size(), 2u);
    EXPECT_EQ(box.bytes, 205);
}

TEST(ExportRunRecords, RecordIsSafeFromSeveralThreads) {
    // The box is shared by pointer so every thread's lambda holds it. The keys t*1000+i never
    // collide across the four threads, so all 4000 must be kept and no count may be lost to a
    // race.
    auto box = std::make_shared<ExportRunRecords::RunBox>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([box, t] {
            for (int i = 0; i < 1000; ++i) box->record(t * 1000 + i, 1);
        });
    for (auto& thread : threads) thread.join();
    std::lock_guard<std::mutex> guard(box->lock);
    EXPECT_EQ(box->exported, 4000);
    EXPECT_EQ(box->assets.size(), 4000u);
    EXPECT_EQ(box->bytes, 4000);
}

TEST(ExportRunRecords, ReportWaitingSetsTheFlagAndReportsAtOnce) {
    ExportRunRecords::RunBox box;
    {
        std::lock_guard<std::mutex> guard(box.lock);
        // itemsDone is set under the lock so the later reports can be seen to carry the rest of
        // the progress unchanged.
        box.progress.itemsDone = 3;
    }
    // Without a callback nothing changes.
    ExportRunRecords::reportWaiting(true, nullptr, box);
    // With no callback even the flag stays false.
    EXPECT_FALSE(box.snapshot().waitingForDisk);

    std::vector<ExportProgress> seen;
    ExportProgressCallback callback = [&](const ExportProgress& p) {
        // Called without the box's lock held: taking it here must not deadlock.
        std::lock_guard<std::mutex> guard(box.lock);
        seen.push_back(p);
    };
    ExportRunRecords::reportWaiting(true, callback, box);
    ExportRunRecords::reportWaiting(false, callback, box);  // not throttled
    // Both calls reach the callback back to back, unlike reportProgress, and each carries a copy
    // of the progress taken at that moment.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].waitingForDisk);
    EXPECT_EQ(seen[0].itemsDone, 3);
    EXPECT_FALSE(seen[1].waitingForDisk);
}

TEST(ExportRunRecords, ReportProgressIsThrottled) {
    ExportRunRecords::RunContext context;
    int calls = 0;
    context.progress = [&](const ExportProgress&) { ++calls; };
    // Starting last at distantPast makes the first report due at once; reportProgress moves last
    // forward whenever it reports.
    auto last = ExportRunRecords::distantPast;
    ExportProgress p;
    ExportRunRecords::reportProgress(p, last, context);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(last, ExportRunRecords::distantPast);
    ExportRunRecords::reportProgress(p, last, context);
    EXPECT_EQ(calls, 1);
    // After 120 ms the throttle has passed, so the third call reports, while the immediate second
    // call did not.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ExportRunRecords::reportProgress(p, last, context);
    EXPECT_EQ(calls, 2);

    // No callback: the time still moves on, nothing is called.
    ExportRunRecords::RunContext silent;
    last = ExportRunRecords::distantPast;
    ExportRunRecords::reportProgress(p, last, silent);
    EXPECT_NE(last, ExportRunRecords::distantPast);
}

TEST(ExportRunRecords, FoldersInUseKeepSecondRunsOut) {
    const std::string path = "/tmp/planner-test/Holiday export (incomplete)";
    // holdFolder returns true only for the first claim of a path; a second run asking for the same
    // folder gets false until releaseFolder.
    EXPECT_TRUE(ExportRunRecords::holdFolder(path));
    EXPECT_FALSE(ExportRunRecords::holdFolder(path));
    {
        // The shared set has its own lock, which is taken before inspecting it.
        std::lock_guard<std::mutex> guard(ExportRunRecords::foldersInUseLock());
        EXPECT_EQ(ExportRunRecords::foldersInUse().count(path), 1u);
    }
    ExportRunRecords::releaseFolder(path);
    EXPECT_TRUE(ExportRunRecords::holdFolder(path));
    // Released again so the process-wide set keeps nothing from this test.
    ExportRunRecords::releaseFolder(path);
}

TEST(ExportRunRecords, ItemKeyIsTheSidecarPath) {
    PlannedItem item;
    item.sidecarRelativePath = "Albums/Trip/IMG_1.xmp";
    EXPECT_EQ(item.key(), "Albums/Trip/IMG_1.xmp");
}
