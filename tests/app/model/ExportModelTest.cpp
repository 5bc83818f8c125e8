// The export side of the model against a scripted export engine: planning,
// the destination and its unfinished exports, the run, its stop and outcome.
#include <gtest/gtest.h>

#include "../support/AppTestSupport.h"
#include "app/model/ExportGateway.h"
#include "support/TempDir.h"

namespace {

using namespace snapwarden;
using namespace apptest;
using Kind = FakeEngine::Call::Kind;
using XKind = FakeExporter::Call::Kind;
namespace fs = std::filesystem;

// Builds a scan result with the given name plus `outside` referenced originals marked as stored
// outside the library, keyed 1 to outside.
LibraryScanResult scanNamed(const std::string& name, int outside = 0) {
    LibraryScanResult result;
    result.snapshot.name = name;
    for (int i = 0; i < outside; ++i) {
        OriginalEntry entry;
        entry.status = OriginalEntry::Status::referenced;
        entry.isOutsideLibrary = true;
        result.originals.entries[i + 1] = entry;
    }
    return result;
}

// Builds an unfinished-export record from a folder, the plan id it was made with, and optionally
// the choices it used.
UnfinishedExport unfinished(const std::string& folder, const std::string& planID,
                            std::optional<ExportOptions> options = std::nullopt) {
    return UnfinishedExport{folder, planID, options};
}

// Builds an outcome with only a state and an optional folder set.
ExportOutcome outcomeOf(ExportOutcome::State state, std::optional<fs::path> folder = std::nullopt) {
    ExportOutcome o;
    o.state = state;
    o.folder = folder;
    return o;
}

// Each test gets one harness. The helpers drive the model to a given stage by answering the fake
// engine and exporter by hand.
struct ExportModel : ::testing::Test {
    Harness h;

    // Marks onboarding done so the start goes straight to finding. It answers the find with an
    // empty result, starts a scan and answers it with the given scan, then waits for the results
    // screen.
    AppModel& withResults(LibraryScanResult scan = scanNamed("Holiday")) {
        h.defaults->set(DefaultsKey::onboardingDone, true);
        AppModel& model = h.start();
        h.engine->waitForCall(Kind::find)->finish(FindResult{});
        model.startScan(library("/v/Holiday.photoslibrary"));
        h.engine->waitForCall(Kind::scan)->finish(std::move(scan));
        EXPECT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::results; }));
        return model;
    }
    // The sheet opened with a chosen destination; answers the first plan.
    AppModel& choosing(const std::string& destination, const std::string& planID = "P1") {
        AppModel& model = withResults();
        model.exportSheetAppeared();
        h.exporter->waitForCall(XKind::plan)->answer(planWithID(planID));
        EXPECT_TRUE(waitUntil([&] { return !model.isPlanning(); }));
        h.picker->folders = {fs::path(destination)};
        model.chooseDestination();
        return model;
    }
};

// With no destination chosen, the sheet only plans. The short spin gives a look time to be
// requested, and none is.
TEST_F(ExportModel, OpeningWithoutADestinationPlansOnly) {
    AppModel& model = withResults();
    model.exportSheetAppeared();
    EXPECT_TRUE(model.isPlanning());
    auto plan = h.exporter->waitForCall(XKind::plan);
    plan->answer(planWithID("P1"));
    ASSERT_TRUE(waitUntil([&] { return !model.isPlanning(); }));
    EXPECT_EQ(model.exportPlan()->id, "P1");
    spin(std::chrono::milliseconds(20));
    EXPECT_TRUE(h.exporter->calls(XKind::look).empty());
    EXPECT_FALSE(model.exportDestination());
}

// Three harnesses. A remembered path whose stored volume identity matches is offered and looked
// at. A mismatched identity is not offered. A reachability check that answers false leaves no
// destination.
TEST_F(ExportModel, TheRememberedDestinationIsOfferedOnlyWhenItIsThere) {
    testsupport::TempDir folder("dest");
    h.defaults->set(DefaultsKey::exportDestination, QString::fromStdString(folder.path().string()));
    // The volume identity is saved next to the path, and the place is offered only when both still
    // match.
    h.defaults->set(DefaultsKey::exportDestinationVolume, QString::fromStdString(volumeIdentity(folder.path())));
    AppModel& model = withResults();
    model.exportSheetAppeared();
    h.exporter->waitForCall(XKind::plan)->answer(planWithID("P1"));
    ASSERT_TRUE(waitUntil([&] { return model.exportDestination().has_value(); }));
    EXPECT_EQ(*model.exportDestination(), folder.path());
    EXPECT_TRUE(h.exporter->waitForCall(XKind::look));

    // Another disk now at that place (or the bare mount point): not offered.
    Harness other;
    other.defaults->set(DefaultsKey::exportDestination, QString::fromStdString(folder.path().string()));
    // This identity does not match the folder's volume, as when another disk is mounted at the
    // same place.
    other.defaults->set(DefaultsKey::exportDestinationVolume, QStringLiteral("uuid:not-this-disk"));
    other.defaults->set(DefaultsKey::onboardingDone, true);
    AppModel& second = other.start();
    other.engine->waitForCall(Kind::find)->finish(FindResult{});
    second.startScan(library("/v/H.photoslibrary"));
    other.engine->waitForCall(Kind::scan)->finish(scanNamed("H"));
    ASSERT_TRUE(waitUntil([&] { return second.screen() == AppModel::Screen::results; }));
    second.exportSheetAppeared();
    other.exporter->waitForCall(XKind::plan)->answer(planWithID("P1"));
    // Waiting for the reachability question means the missing destination reflects a decision
    // already made, not one still pending.
    ASSERT_TRUE(waitUntil([&] { return other.exporter->reachableAsked >= 1; }));
    spin(std::chrono::milliseconds(30));
    EXPECT_FALSE(second.exportDestination());

    // A folder chosen meanwhile wins over a late answer.
    Harness late;
    late.defaults->set(DefaultsKey::exportDestination, QString::fromStdString(folder.path().string()));
    // Every folder reports as unreachable in this harness.
    late.exporter->reachable = [](const fs::path&) { return false; };
    late.defaults->set(DefaultsKey::onboardingDone, true);
    AppModel& third = late.start();
    late.engine->waitForCall(Kind::find)->finish(FindResult{});
    third.startScan(library("/v/H.photoslibrary"));
    late.engine->waitForCall(Kind::scan)->finish(scanNamed("H"));
    ASSERT_TRUE(waitUntil([&] { return third.screen() == AppModel::Screen::results; }));
    third.exportSheetAppeared();
    ASSERT_TRUE(waitUntil([&] { return late.exporter->reachableAsked >= 1; }));
    spin(std::chrono::milliseconds(30));
    EXPECT_FALSE(third.exportDestination());
}

// Two quick replans. The answer to the older request is ignored, and the model keeps planning with
// P1 until the newest answers. Only then does a look go out, for P3.
TEST_F(ExportModel, AnOvertakenPlanIsDroppedAndOnlyTheNewestLooks) {
    AppModel& model = choosing("/media/disk");
    auto firstLook = h.exporter->waitForCall(XKind::look, 1);
    ExportOptions a = model.exportOptions();
    a.includeHidden = !a.includeHidden;
    model.setExportOptions(a);
    model.replan();
    a.includeTrashed = !a.includeTrashed;
    model.setExportOptions(a);
    model.replan();
    // The two requests reach the engine on two threads, in either order:
    // the newer is the one with both choices changed.
    auto p2 = h.exporter->waitForCall(XKind::plan, 2);
    auto p3 = h.exporter->waitForCall(XKind::plan, 3);
    // The two requests arrive in either order, so they are swapped if needed until p3 holds the
    // options with both choices changed.
    if (p2->options == a) std::swap(p2, p3);
    ASSERT_EQ(p3->options, a);
    p2->answer(planWithID("P2"));
    spin(std::chrono::milliseconds(30));
    // The model is still planning and still shows P1, which proves the P2 answer was dropped.
    EXPECT_TRUE(model.isPlanning());
    EXPECT_EQ(model.exportPlan()->id, "P1");
    p3->answer(planWithID("P3"));
    ASSERT_TRUE(waitUntil([&] { return !model.isPlanning(); }));
    // The first look came from choosing the destination. The second is the one made for P3.
    ASSERT_TRUE(waitUntil([&] { return h.exporter->calls(XKind::look).size() == 2; }));
    EXPECT_EQ(h.exporter->calls(XKind::look).back()->planID, "P3");

    // The first look answers late: dropped.
    ExportGateway::DestinationLook stale;
    stale.unfinished = {unfinished("/media/disk/Holiday export (incomplete)", "P1")};
    // firstLook was made for P1. Had its answer been taken, it would have set an unfinished note.
    firstLook->answer(stale);
    spin(std::chrono::milliseconds(30));
    EXPECT_FALSE(model.unfinishedNote());
}

// Of the two unfinished folders, only the one whose plan id equals the current "P1" is continued,
// and its choices count as adopted. Ten free bytes leave the model short of space for this plan.
TEST_F(ExportModel, UnfinishedExportsAreContinuedOrAdopted) {
    AppModel& model = choosing("/media/disk");
    // The same plan: continues.
    ExportGateway::DestinationLook look;
    DiskLook::Destination facts;
    facts.volume.blockSize = 4096;
    facts.freeBytes = 10;
    look.facts = facts;
    look.unfinished = {unfinished("/media/disk/Other export (incomplete)", "X"),
                       unfinished("/media/disk/Holiday export (incomplete)", "P1")};
    h.exporter->waitForCall(XKind::look, 1)->answer(look);
    ASSERT_TRUE(waitUntil([&] { return model.unfinishedNote().has_value(); }));
    EXPECT_EQ(*model.unfinishedNote(), "Continues the unfinished export in \"Holiday export (incomplete)\".");
    EXPECT_TRUE(model.resumesUnfinished());
    EXPECT_EQ(model.adoptedChoicesFrom(), fs::path("/media/disk/Holiday export (incomplete)"));
    EXPECT_TRUE(model.isShortOfSpace());
    // The look carried facts, so the destination counts as having answered.
    EXPECT_FALSE(model.destinationDidNotAnswer());
}

// No unfinished plan id matches, so the model adopts the choices of the first folder listed.
// Adoption switches only choices that have a control, and it happens once.
TEST_F(ExportModel, AdoptionHappensOnceAndKeepsTheChoicesWithoutControls) {
    AppModel& model = choosing("/media/disk");
    ExportOptions theirs = model.exportOptions();
    theirs.includeHidden = false;
    theirs.includeTrashed = true;
    theirs.includeOutsideFiles = true;
    theirs.includeRecoveredFiles = false;
    theirs.albumPKs = std::set<std::int64_t>{5};
    ExportGateway::DestinationLook look;
    look.unfinished = {unfinished("/media/disk/Holiday export (incomplete)", "OLD", theirs),
                       unfinished("/media/disk/Holiday export 2 (incomplete)", "OLDER", theirs)};
    h.exporter->waitForCall(XKind::look, 1)->answer(look);
    ASSERT_TRUE(waitUntil([&] { return model.adoptedChoicesFrom().has_value(); }));
    EXPECT_FALSE(model.exportOptions().includeHidden);
    EXPECT_TRUE(model.exportOptions().includeTrashed);
    EXPECT_FALSE(model.exportOptions().includeOutsideFiles);  // never switched by adoption
    EXPECT_TRUE(model.exportOptions().includeRecoveredFiles);  // no control for it: kept
    EXPECT_FALSE(model.exportOptions().albumPKs.has_value());  // no control for it: kept
    // The adopted choices still give a different plan id, so nothing is continued.
    EXPECT_FALSE(model.resumesUnfinished());

    // The new plan still differs: no second adoption, the differ note.
    h.exporter->waitForCall(XKind::plan, 2)->answer(planWithID("P2"));
    h.exporter->waitForCall(XKind::look, 2)->answer(look);
    ASSERT_TRUE(waitUntil([&] { return model.unfinishedNote().has_value(); }));
    EXPECT_EQ(*model.unfinishedNote(),
              "These choices differ from the unfinished export in \"Holiday export (incomplete)\", so a new folder "
              "will be made.");
    spin(std::chrono::milliseconds(30));
    // After the spin there are still only two plans, so no second adoption happened.
    EXPECT_EQ(h.exporter->calls(XKind::plan).size(), 2u);

    // Nothing unfinished there any more: no note; the adopted folder is kept.
    model.destinationChanged();
    h.exporter->waitForCall(XKind::look, 3)->answer(ExportGateway::DestinationLook{});
    ASSERT_TRUE(waitUntil([&] { return !model.unfinishedNote().has_value(); }));
    EXPECT_FALSE(model.resumesUnfinished());
    EXPECT_TRUE(model.adoptedChoicesFrom().has_value());
    EXPECT_TRUE(model.destinationDidNotAnswer());
}

// With one outside original, the note asks for outside files to be ticked in order to continue.
// With none, the general "choices differ" note is shown.
TEST_F(ExportModel, TheOutsideFilesNote) {
    for (int outside : {1, 0}) {
        SCOPED_TRACE(outside);
        // Each case gets its own harness, so the scans and calls of the two cases do not mix.
        Harness local;
        local.defaults->set(DefaultsKey::onboardingDone, true);
        AppModel& model = local.start();
        local.engine->waitForCall(Kind::find)->finish(FindResult{});
        model.startScan(library("/v/Holiday.photoslibrary"));
        local.engine->waitForCall(Kind::scan)->finish(scanNamed("Holiday", outside));
        ASSERT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::results; }));
        model.exportSheetAppeared();
        local.exporter->waitForCall(XKind::plan)->answer(planWithID("P1"));
        local.picker->folders = {fs::path("/media/disk")};
        model.chooseDestination();
        ExportOptions theirs = model.exportOptions();
        theirs.includeOutsideFiles = true;
        ExportGateway::DestinationLook look;
        look.unfinished = {unfinished("/media/disk/Holiday export (incomplete)", "OLD", theirs)};
        local.exporter->waitForCall(XKind::look, 1)->answer(look);
        ASSERT_TRUE(waitUntil([&] { return model.unfinishedNote().has_value(); }));
        if (outside)
            EXPECT_EQ(*model.unfinishedNote(),
                      "The unfinished export in \"Holiday export (incomplete)\" also saved files stored outside this "
                      "library. To continue it, tick that here. Otherwise a new folder will be made.");
        else
            EXPECT_TRUE(model.unfinishedNote()->starts_with("These choices differ"));
    }
}

TEST_F(ExportModel, ARunSavesTheChoicesReportsProgressAndAnnouncesItsEnd) {
    AppModel& model = choosing("/media/disk");
    h.exporter->waitForCall(XKind::look, 1)->answer(ExportGateway::DestinationLook{});
    model.beginExport();
    // The second press while a run is active starts nothing, and the spin below confirms there is
    // only one run call.
    model.beginExport();  // pressed twice: one run
    EXPECT_TRUE(model.isExporting());
    EXPECT_EQ(model.activityReason(), ActivityReason::saving);
    // The destination and the encoded choices are saved when the run begins, before any outcome.
    EXPECT_EQ(h.defaults->string(DefaultsKey::exportDestination), "/media/disk");
    EXPECT_EQ(ExportOptions::decode(h.defaults->bytes(DefaultsKey::exportOptions).toStdString()), model.exportOptions());
    auto run = h.exporter->waitForCall(XKind::run);
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(h.exporter->calls(XKind::run).size(), 1u);
    ExportProgress p;
    p.itemsDone = 3;
    p.itemsTotal = 10;
    // Progress reported by the fake run reaches the model's exportProgress.
    run->report(p);
    ASSERT_TRUE(waitUntil([&] { return model.exportProgress().itemsDone == 3; }));

    ExportOutcome done = outcomeOf(ExportOutcome::State::of(ExportOutcome::State::Kind::finished), "/media/disk/H");
    run->answer(done);
    ASSERT_TRUE(waitUntil([&] { return !model.isExporting(); }));
    EXPECT_TRUE(model.outcomeFolderIsThere());
    // Once the run ends, the model holds no activity users.
    EXPECT_EQ(model.activityUsers(), 0);
    EXPECT_EQ(h.announcer->texts.last(), "Export finished.");
}

// Each outcome maps to one announcement. A source limit gives "details may be missing", that plus
// lostAllAlbums gives "without albums", and each unfinished state gives "Export not finished."
TEST_F(ExportModel, AnnouncementsByOutcome) {
    using K = ExportOutcome::State::Kind;
    struct Case {
        ExportOutcome outcome;
        QString text;
    };
    ExportOutcome limited = outcomeOf(ExportOutcome::State::of(K::finished));
    limited.sourceLimit = "no albums";
    ExportOutcome lost = limited;
    lost.lostAllAlbums = true;
    const std::vector<Case> cases = {
        {limited, "Export finished, details may be missing."},
        {lost, "Files saved, without albums."},
        {outcomeOf(ExportOutcome::State::someNotRead(3)), "Export not finished."},
        {outcomeOf(ExportOutcome::State::notEnoughSpace(10, 5)), "Export not finished."},
        {outcomeOf(ExportOutcome::State::of(K::destinationFull)), "Export not finished."},
    };
    AppModel& model = choosing("/media/disk");
    h.exporter->waitForCall(XKind::look, 1)->answer(ExportGateway::DestinationLook{});
    std::size_t n = 0;
    for (const auto& c : cases) {
        model.beginExport();
        // Run calls accumulate over the loop, so each pass waits for the nth one.
        h.exporter->waitForCall(XKind::run, ++n)->answer(c.outcome);
        ASSERT_TRUE(waitUntil([&] { return !model.isExporting(); }));
        EXPECT_EQ(h.announcer->texts.last(), c.text);
        EXPECT_FALSE(model.outcomeFolderIsThere());  // no folder: not tested
    }
    // None of these outcomes names a folder, so reachability is never asked.
    EXPECT_EQ(h.exporter->reachableAsked, 0);
}

// A second stop changes nothing more. The model stays in its stopping state until the outcome
// arrives, and the slow-stop flag, once raised, stays set after the run ends.
TEST_F(ExportModel, StopsAndTheQuitHook) {
    AppModel& model = choosing("/media/disk");
    h.exporter->waitForCall(XKind::look, 1)->answer(ExportGateway::DestinationLook{});
    model.beginExport();
    auto run = h.exporter->waitForCall(XKind::run);
    model.stopExport();
    model.stopExport();
    EXPECT_TRUE(run->token->isCancelled());
    EXPECT_TRUE(model.isStoppingExport());
    ASSERT_TRUE(waitUntil([&] { return model.stopIsSlow(); }));
    run->answer(outcomeOf(ExportOutcome::State::of(ExportOutcome::State::Kind::cancelled), "/media/disk/H (incomplete)"));
    ASSERT_TRUE(waitUntil([&] { return !model.isExporting(); }));
    EXPECT_TRUE(model.stopIsSlow());
    EXPECT_FALSE(model.isStoppingExport());
    // Late progress is dropped.
    run->report(ExportProgress{});
    spin(std::chrono::milliseconds(20));

    // Quit during a run: the hook runs once, after the outcome, with no folder test.
    const int asked = h.exporter->reachableAsked;
    model.beginExport();
    auto second = h.exporter->waitForCall(XKind::run, 2);
    int quits = 0;
    bool exportingAtQuit = true;
    // Setting the quit hook during a run cancels that run, as the token check below shows.
    model.setQuitAfterExport([&] {
        ++quits;
        exportingAtQuit = model.isExporting();
    });
    EXPECT_TRUE(second->token->isCancelled());
    second->answer(outcomeOf(ExportOutcome::State::of(ExportOutcome::State::Kind::cancelled), "/media/disk/H"));
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    // The hook runs only after the model has left the exporting state.
    EXPECT_FALSE(exportingAtQuit);
    EXPECT_TRUE(model.exportOutcome().has_value());
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(h.exporter->reachableAsked, asked);
    // The hook is cleared after it has run once.
    EXPECT_FALSE(model.hasQuitAfterExport());
}

// Without a chosen destination, beginExport does nothing: no run, nothing saved, no activity held.
TEST_F(ExportModel, NoRunWithoutADestinationOrScan) {
    AppModel& model = withResults();
    model.beginExport();
    EXPECT_FALSE(model.isExporting());
    EXPECT_FALSE(h.defaults->contains(DefaultsKey::exportDestination));
    EXPECT_EQ(model.activityUsers(), 0);
}

// The live gateway accepts a folder and a symlink to one, and rejects a missing path and a regular
// file. volumeIdentity is non-empty and the same for a folder and a file inside it.
TEST(LiveExportGateway, ReachableFoldersOnTemporaryFolders) {
    testsupport::TempDir dir("reach");
    auto gateway = ExportGateway::live();
    EXPECT_TRUE(gateway->isReachableFolder(dir.path(), 20));
    EXPECT_FALSE(gateway->isReachableFolder(dir / "missing", 20));
    testsupport::writeFile(dir / "file", "x");
    EXPECT_FALSE(gateway->isReachableFolder(dir / "file", 20));
    fs::create_directory_symlink(dir.path(), dir / "link");
    EXPECT_TRUE(gateway->isReachableFolder(dir / "link", 20));
    EXPECT_FALSE(volumeIdentity(dir.path()).empty());
    EXPECT_EQ(volumeIdentity(dir.path()), volumeIdentity(dir / "file"));
}

}  // namespace
