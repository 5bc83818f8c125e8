// The export sheet offscreen: its three states, the Export button's rule, the
// plan and disk lines, the skipped list and the outcome buttons.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include "../support/AppTestSupport.h"
#include "app/views/ExportSheet.h"
#include "app/views/MainWindow.h"
#include "app/views/ViewTexts.h"
#include "app/views/Widgets.h"
#include "photo-engine/disk/ByteText.h"
#include "photo-engine/export/Exporter.h"

namespace {

using namespace snapwarden;
using namespace apptest;
using Kind = FakeEngine::Call::Kind;
using XKind = FakeExporter::Call::Kind;
namespace fs = std::filesystem;

// Finds a T by object name anywhere below root; when none is found it records a non-fatal failure
// naming it and returns null, so the test goes on.
template <class T>
T* child(QWidget* root, const char* name) {
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
}
// Null-tolerant; QWidget::isVisible is true only when the widget and every ancestor up to its
// window are shown.
bool shown(QWidget* w) { return w && w->isVisible(); }

// h supplies the engine, exporter, picker and defaults the tests drive; window is built over the
// model h starts; sheet holds the pointer read once in open.
struct SheetTest : ::testing::Test {
    Harness h;
    std::unique_ptr<MainWindow> window;
    ExportSheet* sheet = nullptr;

    // Reaches the results screen with the export sheet open: onboarding is marked done before
    // start, the search is answered with nothing found, a scan of a fixed path is answered with
    // scan (named Holiday when its name is empty), and the sheet is asked for last.
    AppModel& open(LibraryScanResult scan = {}) {
        if (scan.snapshot.name.empty()) scan.snapshot.name = "Holiday";
        h.defaults->set(DefaultsKey::onboardingDone, true);
        AppModel& model = h.start();
        window = std::make_unique<MainWindow>(&model);
        window->show();
        h.engine->waitForCall(Kind::find)->finish(FindResult{});
        model.startScan(library("/v/Holiday.photoslibrary"));
        h.engine->waitForCall(Kind::scan)->finish(scan);
        EXPECT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::results; }));
        // The sheet exists only after this call; a null pointer is recorded as a failure without
        // stopping the test.
        model.setShowExport(true);
        sheet = window->exportSheet();
        EXPECT_TRUE(sheet);
        return model;
    }
    // Answers the plan and a destination look.
    void settle(AppModel& model, const ExportPlan& plan, std::optional<DiskLook::Destination> facts,
                std::vector<UnfinishedExport> unfinished = {}, std::size_t n = 1) {
        // n selects which plan and look request is answered, 1 for the first; planning must have
        // ended before the destination step runs.
        h.exporter->waitForCall(XKind::plan, n)->answer(plan);
        ASSERT_TRUE(waitUntil([&] { return !model.isPlanning(); }));
        // A folder is picked only when none is set yet; otherwise the look answered belongs to the
        // current one.
        if (!model.exportDestination()) {
            h.picker->folders = {fs::path("/media/disk")};
            model.chooseDestination();
        }
        ExportGateway::DestinationLook look;
        look.facts = facts;
        look.unfinished = std::move(unfinished);
        h.exporter->waitForCall(XKind::look, n)->answer(look);
        // The generation counts looks asked for; wait for this answer to arrive.
        const bool answered = facts.has_value();
        // answered picks the flag that proves the answer landed: facts for a disk that answered,
        // destinationDidNotAnswer otherwise.
        ASSERT_TRUE(waitUntil([&] {
            return model.destinationGeneration() >= static_cast<int>(n) &&
                   (answered ? model.destinationFacts().has_value() : model.destinationDidNotAnswer());
        }));
        // Lets the sheet's queued updates run before the caller inspects it.
        spin(std::chrono::milliseconds(20));
    }
    // 4096-byte blocks match the block size the tests pass to Exporter::spaceNeeded; a null free
    // leaves freeBytes empty.
    static DiskLook::Destination disk(std::optional<std::int64_t> free, VolumeInfo::FileSystem fs = VolumeInfo::FileSystem::apfs) {
        DiskLook::Destination d;
        d.volume.blockSize = 4096;
        d.volume.fileSystem = fs;
        d.freeBytes = free;
        return d;
    }
};

// Before any answer the working row shows, no folder is named and Export is off; one byte short of
// the need brings the space warning.
TEST_F(SheetTest, SetupStatePlanAndSpace) {
    AppModel& model = open();
    EXPECT_EQ(sheet->state(), "setup");
    EXPECT_EQ(sheet->width(), 560);
    EXPECT_TRUE(shown(child<QWidget>(sheet, "workingOut")));
    EXPECT_EQ(child<QLabel>(sheet, "destination")->text(), "No folder chosen");
    EXPECT_FALSE(sheet->exportButton()->isEnabled());
    EXPECT_EQ(sheet->exportButton()->text(), "Export");
    EXPECT_FALSE(shown(child<QCheckBox>(sheet, "includeOutsideFiles")));

    // Read by the plan sentence below as one item of 1000 bytes.
    const ExportPlan plan = planWithID("P", 1, 1000);
    // needed comes from the same function rather than a literal, so the test follows any change in
    // the reckoning.
    const std::int64_t needed = Exporter::spaceNeeded(plan, 4096, 0);
    settle(model, plan, disk(needed - 1));
    EXPECT_EQ(child<QLabel>(sheet, "planSentence")->text(),
              "1 photo or video, 1 copy in folders, " + QString::fromStdString(ByteText::string(1000)) +
                  ". A photo in two albums is copied twice.");
    EXPECT_TRUE(shown(child<WarningLine>(sheet, "spaceWarning")));
    EXPECT_EQ(child<WarningLine>(sheet, "spaceWarning")->text(),
              "This needs about " + QString::fromStdString(ByteText::string(needed)) + " and that disk has " +
                  QString::fromStdString(ByteText::string(needed - 1)) + " free. Choose another disk or include less.");
    EXPECT_FALSE(sheet->exportButton()->isEnabled());

    // Exactly enough counts as enough.
    model.destinationChanged();
    // Answered directly because settle would also wait for a second plan request; only the
    // destination changed.
    ExportGateway::DestinationLook look;
    look.facts = disk(needed);
    h.exporter->waitForCall(XKind::look, 2)->answer(look);
    ASSERT_TRUE(waitUntil([&] { return sheet->exportButton()->isEnabled(); }));
    EXPECT_TRUE(shown(child<QLabel>(sheet, "freeLine")));
    EXPECT_FALSE(shown(child<WarningLine>(sheet, "fatWarning")));

    // An empty plan needs the reserve alone.
    EXPECT_EQ(Exporter::spaceNeeded(ExportPlan{}, 4096, 0), 16'861'102);
}

TEST_F(SheetTest, ExportEnablingCases) {
    AppModel& model = open();
    const ExportPlan plan = planWithID("P", 2, 1000);
    const std::int64_t needed = Exporter::spaceNeeded(plan, 4096, 0);
    // Short of space but continuing an unfinished export: enabled, free line only.
    settle(model, plan, disk(needed - 1), {UnfinishedExport{"/media/disk/Holiday export (incomplete)", "P", std::nullopt}});
    // The unfinished export carries the plan's ID "P", so the model resumes it; resuming keeps
    // Export on although the disk is one byte short, and the resume note replaces the space
    // warning.
    EXPECT_TRUE(model.resumesUnfinished());
    EXPECT_TRUE(model.isShortOfSpace());
    EXPECT_TRUE(sheet->exportButton()->isEnabled());
    EXPECT_TRUE(shown(child<QLabel>(sheet, "resumeNote")));
    EXPECT_TRUE(shown(child<QLabel>(sheet, "freeLine")));
    EXPECT_FALSE(shown(child<WarningLine>(sheet, "spaceWarning")));
    EXPECT_EQ(child<QLabel>(sheet, "planSentence")->text().left(30), "2 photos and videos, 2 copies ");

    // A disk that did not answer: warning, no disk lines, still enabled.
    model.destinationChanged();
    // An empty look, without facts, is how a disk that did not answer arrives.
    h.exporter->waitForCall(XKind::look, 2)->answer(ExportGateway::DestinationLook{});
    ASSERT_TRUE(waitUntil([&] { return model.destinationDidNotAnswer(); }));
    spin(std::chrono::milliseconds(10));
    EXPECT_TRUE(shown(child<WarningLine>(sheet, "didNotAnswer")));
    EXPECT_FALSE(shown(child<QLabel>(sheet, "freeLine")));
    EXPECT_TRUE(sheet->exportButton()->isEnabled());

    // A FAT disk with known space: both lines, FAT second.
    model.destinationChanged();
    ExportGateway::DestinationLook fat;
    fat.facts = disk(1'000'000'000, VolumeInfo::FileSystem::fat);
    h.exporter->waitForCall(XKind::look, 3)->answer(fat);
    // The wait ends when the did-not-answer state clears with the FAT facts.
    ASSERT_TRUE(waitUntil([&] { return !model.destinationDidNotAnswer(); }));
    spin(std::chrono::milliseconds(10));
    EXPECT_TRUE(shown(child<WarningLine>(sheet, "fatWarning")));

    // Ticking an option plans again: the working row, Export disabled.
    child<QCheckBox>(sheet, "includeTrashed")->click();
    EXPECT_TRUE(model.exportOptions().includeTrashed);
    // No plan answer follows, so the sheet stays mid-planning.
    ASSERT_TRUE(waitUntil([&] { return model.isPlanning(); }));
    EXPECT_TRUE(shown(child<QWidget>(sheet, "workingOut")));
    EXPECT_FALSE(sheet->exportButton()->isEnabled());
}

TEST_F(SheetTest, RunningAndOutcomeStates) {
    AppModel& model = open();
    settle(model, planWithID("P"), disk(1'000'000'000));
    sheet->exportButton()->click();
    EXPECT_EQ(sheet->state(), "running");
    auto run = h.exporter->waitForCall(XKind::run);
    ExportProgress p;
    p.itemsDone = 0;
    p.itemsTotal = 1;
    // Byte counts past the int range, so the bar can only show them on a scaled range.
    p.bytesDone = 3'000'000'000LL;
    p.bytesTotal = 6'000'000'000LL;
    p.resumedItems = 1;
    p.skipped = 2;
    p.waitingForDisk = true;
    p.currentName = "IMG_1.JPG";
    run->report(p);
    ASSERT_TRUE(waitUntil([&] { return model.exportProgress().itemsTotal == 1; }));
    auto* bar = child<QProgressBar>(sheet, "exportProgress");
    EXPECT_EQ(bar->accessibleName(), "Export progress");
    // Half the bytes must land on exactly half the scaled maximum.
    EXPECT_EQ(bar->value() * 2, bar->maximum());
    EXPECT_TRUE(child<QLabel>(sheet, "exportCount")->text().startsWith("0 of 1 item, "));
    EXPECT_EQ(child<QLabel>(sheet, "resumedLine")->text(), "1 item was already saved in an earlier run.");
    EXPECT_EQ(child<QLabel>(sheet, "skippedSoFar")->text(),
              "2 could not be saved so far. The report will name each one.");
    EXPECT_TRUE(shown(child<QLabel>(sheet, "exportWaiting")));
    // Escape stops; closing is refused while files are written.
    sheet->reject();
    // The sheet stays open and the stop button shows a disabled Stopping… label until the run
    // answers.
    EXPECT_TRUE(model.isStoppingExport());
    EXPECT_TRUE(model.showExport());
    EXPECT_EQ(sheet->stopButton()->text(), "Stopping\u2026");
    EXPECT_FALSE(sheet->stopButton()->isEnabled());

    ExportOutcome outcome;
    outcome.state = ExportOutcome::State::someNotRead(2500);
    outcome.folder = "/media/disk/Holiday export (incomplete)";
    // 501 skipped items, one more than the list shows.
    for (int i = 0; i < 501; ++i) outcome.skipped.push_back(SkippedItem{i, "IMG_" + std::to_string(i), {}, "Missing."});
    run->answer(outcome);
    ASSERT_TRUE(waitUntil([&] { return sheet->state() == "outcome"; }));
    // The heading counts from the state's 2500, grouped, not from the 501 skipped entries.
    EXPECT_EQ(child<QLabel>(sheet, "outcomeHeading")->text(), "2,500 items are not saved yet");
    EXPECT_TRUE(shown(child<WarningLine>(sheet, "outcomeWarning")));
    EXPECT_FALSE(shown(child<QLabel>(sheet, "ejectAdvice")));
    // At most 500 rows at a fixed 160-pixel height; skippedMore names the rest and points to the
    // report.
    EXPECT_EQ(sheet->skippedList()->count(), 500);
    EXPECT_EQ(sheet->skippedList()->height(), 160);
    EXPECT_EQ(child<QLabel>(sheet, "skippedMore")->text(), "And 1 more. The report lists them all.");
    EXPECT_TRUE(shown(child<QPushButton>(sheet, "showInFiles")));  // the fake answers every folder
    EXPECT_TRUE(shown(child<QPushButton>(sheet, "tryAgain")));
    EXPECT_FALSE(shown(child<QPushButton>(sheet, "chooseAnother")));
    EXPECT_TRUE(shown(child<QPushButton>(sheet, "done")));

    // Try Again runs again into the same place.
    child<QPushButton>(sheet, "tryAgain")->click();
    EXPECT_EQ(sheet->state(), "running");
    // A run refused for space leaves no folder, so Show in Files hides and Choose Another replaces
    // Try Again.
    ExportOutcome refused;
    refused.state = ExportOutcome::State::notEnoughSpace(10, 5);
    h.exporter->waitForCall(XKind::run, 2)->answer(refused);
    ASSERT_TRUE(waitUntil([&] { return sheet->state() == "outcome"; }));
    EXPECT_EQ(child<QLabel>(sheet, "outcomeHeading")->text(), "Export not started");
    EXPECT_FALSE(shown(child<QPushButton>(sheet, "tryAgain")));
    EXPECT_TRUE(shown(child<QPushButton>(sheet, "chooseAnother")));
    EXPECT_FALSE(shown(child<QPushButton>(sheet, "showInFiles")));  // no folder
    // Back to setup with the outcome cleared and a new plan under way.
    child<QPushButton>(sheet, "chooseAnother")->click();
    EXPECT_EQ(sheet->state(), "setup");
    EXPECT_FALSE(model.exportOutcome());
    EXPECT_TRUE(model.isPlanning());

    // The button plans, and so may the setup state's appearance: the newest counts.
    ASSERT_TRUE(waitUntil([&] {
        // Every pending plan request is answered on each poll, since how many were asked can vary.
        for (const auto& call : h.exporter->calls(XKind::plan))
            if (!call->answered()) call->answer(planWithID("P"));
        return !model.isPlanning();
    }));
    sheet->exportButton()->click();
    ExportOutcome fine;
    fine.state = ExportOutcome::State::of(ExportOutcome::State::Kind::finished);
    h.exporter->waitForCall(XKind::run, 3)->answer(fine);
    ASSERT_TRUE(waitUntil([&] { return sheet->state() == "outcome"; }));
    // A finished run shows the summary and eject advice and hides the skipped list and Try Again.
    EXPECT_EQ(child<QLabel>(sheet, "outcomeHeading")->text(), "Export finished");
    EXPECT_TRUE(shown(child<QLabel>(sheet, "outcomeSummary")));
    EXPECT_TRUE(shown(child<QLabel>(sheet, "ejectAdvice")));
    EXPECT_FALSE(shown(sheet->skippedList()));
    EXPECT_FALSE(shown(child<QPushButton>(sheet, "tryAgain")));
    // Done clears the outcome and hides the sheet; the window then returns null for it.
    child<QPushButton>(sheet, "done")->click();
    EXPECT_FALSE(model.exportOutcome());
    EXPECT_FALSE(model.showExport());
    EXPECT_FALSE(window->exportSheet());
}

// Quitting mid-run cancels at once but keeps the sheet until the run answers; only then does the
// callback run, exactly once.
TEST_F(SheetTest, QuitDuringAnExportClosesTheSheetOnceTheRunEnded) {
    AppModel& model = open();
    settle(model, planWithID("P"), disk(1'000'000'000));
    sheet->exportButton()->click();
    auto run = h.exporter->waitForCall(XKind::run);
    int quits = 0;
    // What the quit sequence asks: stop, and when the run has ended close the sheets and quit.
    model.setQuitAfterExport([&] {
        ++quits;
        model.setShowExport(false);
    });
    // Setting the callback alone cancels the running token; no stop is clicked.
    EXPECT_TRUE(run->token->isCancelled());
    EXPECT_TRUE(window->exportSheet());
    ExportOutcome stopped;
    stopped.state = ExportOutcome::State::of(ExportOutcome::State::Kind::cancelled);
    run->answer(stopped);
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    // The extra spin leaves time for a second callback before the count is checked.
    spin(std::chrono::milliseconds(20));
    EXPECT_FALSE(window->exportSheet());
    EXPECT_EQ(quits, 1);
}

// Outcome heading precedence, count grouping and the bar's scaling, checked without a window.
TEST(ExportTexts, HeadingsCountsAndScaling) {
    using K = ExportOutcome::State::Kind;
    ExportOutcome o;
    o.state = ExportOutcome::State::someNotRead(1);
    EXPECT_EQ(ViewTexts::outcomeHeading(o), "1 item is not saved yet");
    o.state = ExportOutcome::State::of(K::finished);
    o.sourceLimit = "x";
    EXPECT_EQ(ViewTexts::outcomeHeading(o), "Export finished, details may be missing");
    o.lostAllAlbums = true;
    // Losing all albums wins over the still-set source limit; the next case, stalled, wins over
    // both.
    EXPECT_EQ(ViewTexts::outcomeHeading(o), "Files saved, without albums");
    o.state = ExportOutcome::State::of(K::stalled);
    EXPECT_EQ(ViewTexts::outcomeHeading(o), "Export not finished");
    EXPECT_EQ(ViewTexts::countText(1234, "copy", "copies"), "1,234 copies");
    EXPECT_EQ(ViewTexts::countText(0, "file", "files"), "0 files");
    EXPECT_EQ(ViewTexts::hiddenPhotosLabel(nullptr),
              "Hidden photos: saved in their albums or in a Hidden folder, no longer hidden");
    EXPECT_EQ(ViewTexts::planSentence(ExportPlan{}).left(30), "0 photos and videos, 0 copies ");
    // A zero total gives the full 0 to 1,000,000 range; negative progress clamps to 0, and 5e9 of
    // 1e10 maps to 500,000.
    EXPECT_EQ(ViewTexts::progressBarRange(0, 0), (std::pair<int, int>{0, 1'000'000}));
    EXPECT_EQ(ViewTexts::progressBarRange(-5, 10).first, 0);
    EXPECT_EQ(ViewTexts::progressBarRange(5'000'000'000LL, 10'000'000'000LL).first, 500'000);
    int last = -1;
    // Eleven steps of just under 4e9 up to 40e9, far past int; the scaled value must never go
    // down.
    for (std::int64_t done = 0; done <= 40'000'000'000LL; done += 3'999'999'999LL) {
        const int value = ViewTexts::progressBarRange(done, 40'000'000'000LL).first;
        EXPECT_GE(value, last);
        last = value;
    }
}

}  // namespace
