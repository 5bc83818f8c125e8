// The application model without a window: start-up, searches, scans,
// comparisons, the activity and announcements, against a scripted engine.
#include <gtest/gtest.h>

#include <QSettings>

#include "../support/AppTestSupport.h"

namespace {

using namespace snapwarden;
using namespace apptest;
using Kind = FakeEngine::Call::Kind;
using Screen = AppModel::Screen;

// Collects the listed library names in list order, so a comparison with a vector checks both which
// libraries are listed and their order.
std::vector<std::string> names(const AppModel& model) {
    std::vector<std::string> out;
    for (const auto& library : model.found().libraries) out.push_back(library.name);
    return out;
}

// A scan result with only the snapshot name set; later tests read that name back (for example "B"
// after two overlapping scans) to tell whose result the model applied.
LibraryScanResult scanResultNamed(const std::string& name) {
    LibraryScanResult result;
    result.snapshot.name = name;
    return result;
}

// Each test gets a fresh Harness; the helpers return a reference to the model the harness owns, so
// the reference is only good while h lives and h.model has not been reset.
struct ModelTest : ::testing::Test {
    Harness h;

    // A model on the library list whose first search has answered with these libraries.
    AppModel& listing(std::vector<FoundLibrary> libraries = {}) {
        // Without this flag the model opens on onboarding and makes no engine call, as the first
        // start-up test shows, so the wait for a find call below would fail.
        h.defaults->set(DefaultsKey::onboardingDone, true);
        AppModel& model = h.start();
        // The first find call. Later tests pass 2 or 3 to wait for a later one, because this
        // search already counts as the first.
        auto call = h.engine->waitForCall(Kind::find);
        FindResult result;
        result.libraries = std::move(libraries);
        call->finish(result);
        // EXPECT rather than ASSERT, because an ASSERT cannot return from a helper that returns a
        // reference; a timeout is still reported as a failure.
        EXPECT_TRUE(waitUntil([&] { return !model.isFinding(); }));
        return model;
    }

    // A model showing the results of a scan of `library`.
    AppModel& showingResults(const FoundLibrary& library) {
        // The library is listed first, so the scan below is the first scan call; comparisons in
        // later tests therefore wait for scan call 2 or later.
        AppModel& model = listing({library});
        model.startScan(library);
        // The result carries the library's name, so tests can check which snapshot reached the
        // results screen.
        h.engine->waitForCall(Kind::scan)->finish(scanResultNamed(library.name));
        EXPECT_TRUE(waitUntil([&] { return model.screen() == Screen::results; }));
        return model;
    }
};

// ---- Start-up

TEST_F(ModelTest, FirstLaunchShowsOnboardingAndFinishingStartsTheList) {
    // No onboarding flag is stored, so the model stays on onboarding and, as the checks below
    // expect, probes nothing and asks the engine for nothing.
    AppModel& model = h.start();
    EXPECT_EQ(model.screen(), Screen::onboarding);
    EXPECT_FALSE(model.hasFullDiskAccess());
    EXPECT_EQ(h.probe->accessProbes, 0);
    // Gives any asynchronous work 20 ms to reach the engine before the check that no call was
    // made.
    spin(std::chrono::milliseconds(20));
    EXPECT_TRUE(h.engine->calls().empty());

    // Finishing onboarding is expected to switch screens, report full disk access and start a
    // search at once, before any engine answer, since isFinding is already true.
    model.finishOnboarding();
    EXPECT_EQ(model.screen(), Screen::sources);
    EXPECT_TRUE(model.hasFullDiskAccess());
    EXPECT_TRUE(model.isFinding());
    EXPECT_TRUE(h.engine->waitForCall(Kind::find));
    // Stored at once: another handle on the same file sees it.
    EXPECT_TRUE(h.defaults->boolValue(DefaultsKey::onboardingDone));
}

// With onboarding already done, start-up alone is expected to probe access at least once and start
// a search, without any window being shown.
TEST_F(ModelTest, LaunchAfterOnboardingProbesAndSearchesBeforeAnyWindow) {
    h.defaults->set(DefaultsKey::onboardingDone, true);
    AppModel& model = h.start();
    EXPECT_EQ(model.screen(), Screen::sources);
    EXPECT_GE(h.probe->accessProbes, 1);
    EXPECT_TRUE(model.hasFullDiskAccess());
    EXPECT_TRUE(model.isFinding());
    auto call = h.engine->waitForCall(Kind::find);
    ASSERT_TRUE(call);
    // The search options are expected to name exactly the one volume root /fake/volume and nothing
    // more.
    EXPECT_EQ(call->options.volumeRoots, std::vector<std::filesystem::path>{"/fake/volume"});
}

// Each stored string is decoded at start-up. Both full records decode, the second without
// albumPKs, so albumPKs is optional; "{}" fails, so missing fields are rejected;
// "includeHidden":"yes" fails on the wrong type; "not JSON" fails to parse.
TEST_F(ModelTest, StoredExportChoices) {
    struct Case {
        const char* stored;
        bool decoded;
    };
    const Case cases[] = {
        {R"({"includeHidden":false,"includeTrashed":true,"includeSmallerCopies":false,"includeUnfiled":false,)"
         R"("includeRecoveredFiles":false,"peopleAsKeywords":false,"includeOutsideFiles":true,"albumPKs":[3,1]})",
         true},
        {R"({"includeHidden":false,"includeTrashed":true,"includeSmallerCopies":false,"includeUnfiled":false,)"
         R"("includeRecoveredFiles":false,"peopleAsKeywords":false,"includeOutsideFiles":true})",
         true},
        {"{}", false},
        {"not JSON", false},
        {R"({"includeHidden":"yes"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // A fresh harness per case keeps one case's stored bytes and model away from the next.
        Harness local;
        local.defaults->set(DefaultsKey::exportOptions, QByteArray(c.stored));
        AppModel& model = local.start();
        if (c.decoded) {
            EXPECT_FALSE(model.exportOptions().includeHidden);
            EXPECT_TRUE(model.exportOptions().includeOutsideFiles);
        } else {
            // Any decoding failure falls back to the defaults as a whole, not field by field.
            EXPECT_EQ(model.exportOptions(), AppModel::defaultExportOptions());
            // Left as it was stored.
            EXPECT_EQ(local.defaults->bytes(DefaultsKey::exportOptions), QByteArray(c.stored));
        }
    }
    Harness withAlbums;
    withAlbums.defaults->set(DefaultsKey::exportOptions, QByteArray(cases[0].stored));
    // The stored list [3,1] becomes the set {1,3}: order in the JSON does not matter and the set
    // keeps its own order.
    EXPECT_EQ(withAlbums.start().exportOptions().albumPKs, (std::set<std::int64_t>{1, 3}));
    Harness withoutAlbums;
    withoutAlbums.defaults->set(DefaultsKey::exportOptions, QByteArray(cases[1].stored));
    // Without the key, albumPKs stays empty as an optional (no value), which differs from an empty
    // set.
    EXPECT_FALSE(withoutAlbums.start().exportOptions().albumPKs.has_value());
}

TEST_F(ModelTest, DefaultExportChoices) {
    // The defaults a failed decode falls back to; includeTrashed and includeOutsideFiles are the
    // only options off, and no albums are chosen.
    const ExportOptions o = AppModel::defaultExportOptions();
    EXPECT_TRUE(o.includeHidden);
    EXPECT_FALSE(o.includeTrashed);
    EXPECT_TRUE(o.includeSmallerCopies);
    EXPECT_TRUE(o.includeUnfiled);
    EXPECT_TRUE(o.includeRecoveredFiles);
    EXPECT_TRUE(o.peopleAsKeywords);
    EXPECT_FALSE(o.includeOutsideFiles);
    EXPECT_FALSE(o.albumPKs.has_value());
}

// ---- Searches

TEST_F(ModelTest, StreamedLibrariesAreListedOnceAndTheFinalResultReplacesThem) {
    // A streamed library is appended as it arrives; the same path sent twice must appear once.
    h.defaults->set(DefaultsKey::onboardingDone, true);
    AppModel& model = h.start();
    auto call = h.engine->waitForCall(Kind::find);
    call->stream(library("/v/A.photoslibrary"));
    call->stream(library("/v/A.photoslibrary"));
    call->stream(library("/v/B.photoslibrary"));
    ASSERT_TRUE(waitUntil([&] { return model.found().libraries.size() == 2; }));
    // The size has reached 2; the short spin lets any late duplicate arrive, so the list could not
    // have passed through three entries.
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(names(model), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(model.isFinding());

    FindResult result;
    result.libraries = {library("/v/B.photoslibrary"), library("/v/C.photoslibrary")};
    result.issues = {FindIssue{FindIssue::Kind::volumeUnresponsive, "The disk did not answer."}};
    // The final result replaces the streamed list outright: A, only streamed, is dropped, C
    // appears, and the search's issues are kept.
    call->finish(result);
    ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }));
    EXPECT_EQ(names(model), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(model.found().issues.size(), 1u);
}

TEST_F(ModelTest, ANewerSearchDropsTheOlderOnesLaterAnswers) {
    // Old comes from the first search; the second search streams A, which is appended to Old
    // rather than replacing it.
    AppModel& model = listing({library("/v/Old.photoslibrary")});
    model.lookForLibraries();
    auto first = h.engine->waitForCall(Kind::find, 2);
    first->stream(library("/v/A.photoslibrary"));
    ASSERT_TRUE(waitUntil([&] { return model.found().libraries.size() == 2; }));

    // A third search cancels the second's token; the second's later stream and finish must then
    // change nothing.
    model.lookForLibraries();
    EXPECT_TRUE(first->token->isCancelled());
    auto second = h.engine->waitForCall(Kind::find, 3);
    first->stream(library("/v/Late.photoslibrary"));
    FindResult stale;
    stale.libraries = {library("/v/Stale.photoslibrary")};
    first->finish(stale);
    second->stream(library("/v/B.photoslibrary"));
    // Only B, from the newest search, joins the list, giving three entries: Old, A and B.
    ASSERT_TRUE(waitUntil([&] { return model.found().libraries.size() == 3; }));
    spin(std::chrono::milliseconds(20));
    // The libraries of before stay while the new search runs.
    EXPECT_EQ(names(model), (std::vector<std::string>{"Old", "A", "B"}));
    EXPECT_TRUE(model.isFinding());

    FindResult fresh;
    fresh.libraries = {library("/v/B.photoslibrary")};
    // The newest search's final result replaces everything, including libraries found by the older
    // searches.
    second->finish(fresh);
    ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }));
    EXPECT_EQ(names(model), (std::vector<std::string>{"B"}));
}

TEST_F(ModelTest, StartingAScanEndsTheSearch) {
    AppModel& model = listing();
    model.lookForLibraries();
    auto search = h.engine->waitForCall(Kind::find, 2);
    search->stream(library("/v/A.photoslibrary"));
    ASSERT_TRUE(waitUntil([&] { return model.found().libraries.size() == 1; }));

    // Starting a scan is expected to end the search at once: no finding flag, no token, and the
    // search's token cancelled.
    model.startScan(model.found().libraries[0]);
    EXPECT_FALSE(model.isFinding());
    EXPECT_FALSE(model.findToken());
    EXPECT_TRUE(search->token->isCancelled());
    // Answers from the cancelled search must not reach the list, which stays at A.
    search->stream(library("/v/B.photoslibrary"));
    search->finish(FindResult{});
    spin(std::chrono::milliseconds(30));
    EXPECT_EQ(names(model), (std::vector<std::string>{"A"}));
}

TEST_F(ModelTest, PickedFoldersAreSearchedAgainAndChoosingFromResultsClearsThem) {
    AppModel& model = listing();
    // The fake picker answers the panel with this folder, which the model then searches as a
    // picked path.
    h.picker->answers = {std::filesystem::path("/chosen/One")};
    model.chooseLibrary();
    auto search = h.engine->waitForCall(Kind::find, 2);
    EXPECT_EQ(search->options.picked, std::vector<std::filesystem::path>{"/chosen/One"});
    FindResult result;
    result.libraries = {library("/chosen/One.photoslibrary", FoundLibrary::Origin::picked()),
                        library("/v/Volume.photoslibrary")};
    // A pick that could not be reached is kept by the model and searched again at the next pick,
    // as checked at the end.
    result.unreachablePicks = {"/gone/Two"};
    search->finish(result);
    ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }));

    // Index 1 is the volume library, so the results come from a library the user did not pick.
    model.startScan(model.found().libraries[1]);
    h.engine->waitForCall(Kind::scan)->finish(scanResultNamed("Volume"));
    ASSERT_TRUE(waitUntil([&] { return model.screen() == Screen::results; }));

    // A cancelled panel changes nothing.
    model.chooseLibrary();
    EXPECT_EQ(model.screen(), Screen::results);
    EXPECT_TRUE(model.scan());

    h.picker->answers = {std::filesystem::path("/chosen/Three")};
    // A pick from the results screen goes back to the list and drops the scan. The new search's
    // picks are the found picked library's own path (not the folder that was chosen), then the
    // unreachable pick, then the new folder.
    model.chooseLibrary();
    EXPECT_EQ(model.screen(), Screen::sources);
    EXPECT_FALSE(model.scan());
    auto again = h.engine->waitForCall(Kind::find, 3);
    EXPECT_EQ(again->options.picked,
              (std::vector<std::filesystem::path>{"/chosen/One.photoslibrary", "/gone/Two", "/chosen/Three"}));
}

TEST_F(ModelTest, AccessGrantedWhileTheListShowsStartsASearchOnlyThen) {
    // Access is denied from the start, so the first search runs without it; the expected checks
    // follow how the model reacts to each change of the probe's answer.
    h.probe->access = false;
    AppModel& model = listing();
    EXPECT_FALSE(model.hasFullDiskAccess());
    model.refreshFullDiskAccess();  // unchanged
    EXPECT_EQ(h.engine->calls(Kind::find).size(), 1u);
    h.probe->access = true;
    // Only the change from denied to granted starts a search; the unchanged refresh before it did
    // not.
    model.refreshFullDiskAccess();  // granted
    EXPECT_TRUE(model.hasFullDiskAccess());
    EXPECT_TRUE(h.engine->waitForCall(Kind::find, 2));
    h.engine->waitForCall(Kind::find, 2)->finish(FindResult{});
    ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }));
    h.probe->access = false;
    // Losing access starts no search, so the count of find calls stays at 2.
    model.refreshFullDiskAccess();  // revoked
    EXPECT_FALSE(model.hasFullDiskAccess());
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(h.engine->calls(Kind::find).size(), 2u);
}

TEST_F(ModelTest, VolumeChangesSearchAgainOnlyOnTheList) {
    const FoundLibrary lib = library("/v/A.photoslibrary");
    AppModel& model = listing({lib});
    // On the library list a volume change starts a search, the second find call.
    model.volumesChanged();
    EXPECT_TRUE(h.engine->waitForCall(Kind::find, 2));
    model.startScan(lib);
    // During a scan, and later on the results screen, a volume change starts no search; the count
    // stays at 2 both times.
    model.volumesChanged();
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(h.engine->calls(Kind::find).size(), 2u);
    h.engine->waitForCall(Kind::scan)->finish(scanResultNamed("A"));
    ASSERT_TRUE(waitUntil([&] { return model.screen() == Screen::results; }));
    model.volumesChanged();
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(h.engine->calls(Kind::find).size(), 2u);
}

// ---- Scans

TEST_F(ModelTest, AScanShowsProgressThenTheResultsAndAnnouncesOnce) {
    const FoundLibrary lib = library("/v/Vacation.photoslibrary");
    AppModel& model = listing({lib});
    ExportOptions options = model.exportOptions();
    // The scan screen, the starting progress (copying the database, 0 of 0, not waiting), the
    // title from the library name, the overview tab and one activity user with the scanning reason
    // are all expected before any engine answer.
    model.startScan(lib);
    EXPECT_EQ(model.screen(), Screen::scanning);
    ASSERT_TRUE(model.scanProgress());
    EXPECT_EQ(*model.scanProgress(), (ScanProgress{ScanStage::copyingDatabase, 0, 0, false}));
    EXPECT_EQ(model.scanTitle(), "Vacation");
    EXPECT_EQ(model.tab(), AppModel::ResultTab::overview);
    // A new scan starts with includeOutsideFiles off, matching the default.
    EXPECT_FALSE(model.exportOptions().includeOutsideFiles);
    EXPECT_EQ(model.activityUsers(), 1);
    EXPECT_EQ(h.inhibitor->begun, QStringList{ActivityReason::scanning});

    auto call = h.engine->waitForCall(Kind::scan);
    // The model passes a stall limit of 180 to the engine's scan call.
    EXPECT_EQ(call->stallLimit, 180.0);
    EXPECT_EQ(call->path, lib.url);
    // Progress reports reach the model asynchronously, so the test waits for the stage to change
    // before reading the waiting-for-disk flag.
    call->report(ScanProgress{ScanStage::checkingFiles, 120, 4000, true});
    ASSERT_TRUE(waitUntil([&] { return model.scanProgress()->stage == ScanStage::checkingFiles; }));
    EXPECT_TRUE(model.scanProgress()->waitingForDisk);

    // The finished scan shows its results, releases the activity and the inhibitor, and, after a
    // spin, has been announced exactly once.
    call->finish(scanResultNamed("Vacation"));
    ASSERT_TRUE(waitUntil([&] { return model.screen() == Screen::results; }));
    EXPECT_EQ(model.scan()->snapshot.name, "Vacation");
    EXPECT_EQ(model.activityUsers(), 0);
    EXPECT_FALSE(model.hasActivity());
    EXPECT_EQ(h.inhibitor->held(), 0);
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(h.announcer->texts, QStringList{QStringLiteral("Scan finished.")});
    (void)options;
}

// A failed scan returns to the list and starts a search on its own, as isFinding shows.
TEST_F(ModelTest, AFailedScanKeepsItsSentenceOnTheListUntilAnotherSearch) {
    const FoundLibrary lib = library("/v/Vacation.photoslibrary");
    AppModel& model = listing({lib});
    model.startScan(lib);
    const ReadError error = ReadError::volumeGone("Backup");
    h.engine->waitForCall(Kind::scan)->fail(error);
    ASSERT_TRUE(waitUntil([&] { return model.screen() == Screen::sources; }));
    // The error sentence is the library's name, a colon and space, then the error's message.
    EXPECT_EQ(model.scanError(), "Vacation: " + error.message());
    EXPECT_TRUE(model.isFinding());
    h.engine->waitForCall(Kind::find, 2)->finish(FindResult{});
    ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }));
    // The sentence survives the automatic search finishing; only the explicit search at the end
    // clears it.
    EXPECT_EQ(model.scanError(), "Vacation: " + error.message());
    EXPECT_EQ(model.activityUsers(), 0);
    EXPECT_TRUE(h.announcer->texts.isEmpty());

    model.lookForLibraries();
    EXPECT_FALSE(model.scanError());
}

TEST_F(ModelTest, AnUnexpectedFailureIsStillASentence) {
    const FoundLibrary lib = library("/v/Vacation.photoslibrary");
    AppModel& model = listing({lib});
    model.startScan(lib);
    // A failure that is not a ReadError keeps the same "name: message" form, with its own text as
    // the message.
    h.engine->waitForCall(Kind::scan)->failOther("out of memory");
    ASSERT_TRUE(waitUntil([&] { return model.screen() == Screen::sources; }));
    EXPECT_EQ(model.scanError(), std::string("Vacation: out of memory"));
}

TEST_F(ModelTest, AStopAnsweredQuicklyShowsTheListWithoutASentenceOrSlowMark) {
    const FoundLibrary lib = library("/v/A.photoslibrary");
    AppModel& model = listing({lib});
    model.startScan(lib);
    auto call = h.engine->waitForCall(Kind::scan);
    // One stop request: the second call must not change the outcome below.
    model.stopScan();
    model.stopScan();  // asked once
    EXPECT_TRUE(model.isStoppingScan());
    EXPECT_TRUE(call->token->isCancelled());
    // A cancellation answer counts as a stop, not a failure, so no sentence is shown.
    call->fail(ReadError::cancelled());
    ASSERT_TRUE(waitUntil([&] { return model.screen() == Screen::sources; }));
    EXPECT_FALSE(model.scanError());
    EXPECT_FALSE(model.isStoppingScan());
    // Waits past both the slow mark and the give-up delay, with a 60 ms margin, to prove that
    // neither timer fires once the stop was answered.
    spin(h.timings.stopSlowAfter + h.timings.giveUpAfter + std::chrono::milliseconds(60));
    EXPECT_FALSE(model.stopIsSlow());
    // Two find calls: the one made by listing and the one after the stop.
    EXPECT_EQ(h.engine->calls(Kind::find).size(), 2u);  // only the one search after the stop
    EXPECT_EQ(model.activityUsers(), 0);
}

TEST_F(ModelTest, AStopNeverAnsweredIsMarkedSlowThenGivenUpAndItsLateAnswerIgnored) {
    const FoundLibrary lib = library("/v/A.photoslibrary");
    AppModel& model = listing({lib});
    model.startScan(lib);
    auto call = h.engine->waitForCall(Kind::scan);
    model.stopScan();
    // Without an answer, the slow mark comes first while the scan screen still shows; the give-up
    // then returns to the list.
    ASSERT_TRUE(waitUntil([&] { return model.stopIsSlow(); }));
    EXPECT_EQ(model.screen(), Screen::scanning);
    ASSERT_TRUE(waitUntil([&] { return model.screen() == Screen::sources; }));
    EXPECT_FALSE(model.scanToken());
    EXPECT_FALSE(model.isStoppingScan());
    // Giving up drops the scan token and starts a search, but keeps the slow mark.
    EXPECT_TRUE(model.stopIsSlow());
    EXPECT_TRUE(model.isFinding());
    // The abandoned worker still holds its share of the activity.
    EXPECT_EQ(model.activityUsers(), 1);

    // The abandoned scan's late progress and result are ignored, but its finish still releases its
    // share of the activity, so the count reaches 0, with no announcement and no inhibitor held.
    call->report(ScanProgress{ScanStage::checkingFiles, 1, 2, false});
    call->finish(scanResultNamed("A"));
    ASSERT_TRUE(waitUntil([&] { return model.activityUsers() == 0; }));
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(model.screen(), Screen::sources);
    EXPECT_FALSE(model.scan());
    EXPECT_TRUE(h.announcer->texts.isEmpty());
    EXPECT_EQ(h.inhibitor->held(), 0);
}

TEST_F(ModelTest, ALateResultAfterAStopStillShowsAndIsNotGivenUp) {
    const FoundLibrary lib = library("/v/A.photoslibrary");
    AppModel& model = listing({lib});
    model.startScan(lib);
    auto call = h.engine->waitForCall(Kind::scan);
    model.stopScan();
    // A result that arrives after a stop request is still shown, and the stop's timers must not
    // mark it slow or give it up later.
    call->finish(scanResultNamed("A"));
    ASSERT_TRUE(waitUntil([&] { return model.screen() == Screen::results; }));
    spin(h.timings.stopSlowAfter + h.timings.giveUpAfter + std::chrono::milliseconds(60));
    EXPECT_EQ(model.screen(), Screen::results);
    EXPECT_FALSE(model.stopIsSlow());
}

TEST_F(ModelTest, ANewScanOvertakesAStoppedOneWhoseTimerThenDoesNothing) {
    const FoundLibrary a = library("/v/A.photoslibrary");
    const FoundLibrary b = library("/v/B.photoslibrary");
    AppModel& model = listing({a, b});
    model.startScan(a);
    auto first = h.engine->waitForCall(Kind::scan, 1);
    model.stopScan();
    // A new scan clears the stopping state. Both workers hold the activity (two users), but the
    // inhibitor was begun only once, when the count went from 0 to 1.
    model.startScan(b);
    EXPECT_FALSE(model.isStoppingScan());
    auto second = h.engine->waitForCall(Kind::scan, 2);
    EXPECT_EQ(model.activityUsers(), 2);
    EXPECT_EQ(h.inhibitor->begun.size(), 1);

    // The stopped scan's progress is ignored: the progress stays at the new scan's starting stage,
    // and the stopped scan's timers do nothing.
    first->report(ScanProgress{ScanStage::salvaging, 5, 9, false});
    spin(h.timings.stopSlowAfter + h.timings.giveUpAfter + std::chrono::milliseconds(60));
    EXPECT_EQ(model.screen(), Screen::scanning);
    EXPECT_FALSE(model.stopIsSlow());
    EXPECT_EQ(model.scanProgress()->stage, ScanStage::copyingDatabase);

    // The stopped scan's result is ignored, but its finish releases one activity user; the screen
    // keeps showing the scan of B.
    first->finish(scanResultNamed("A"));
    ASSERT_TRUE(waitUntil([&] { return model.activityUsers() == 1; }));
    EXPECT_EQ(model.screen(), Screen::scanning);
    second->finish(scanResultNamed("B"));
    ASSERT_TRUE(waitUntil([&] { return model.screen() == Screen::results; }));
    EXPECT_EQ(model.scan()->snapshot.name, "B");
    EXPECT_EQ(model.activityUsers(), 0);
    EXPECT_EQ(h.inhibitor->held(), 0);
}

// ---- Comparisons

TEST_F(ModelTest, CompareWithoutAScanDoesNothing) {
    AppModel& model = listing();
    // A comparison needs a current scan; from the list it starts no run and takes no activity.
    model.compare(library("/v/B.photoslibrary"));
    EXPECT_FALSE(model.compareToken());
    EXPECT_FALSE(model.isComparing());
    EXPECT_EQ(model.activityUsers(), 0);
}

TEST_F(ModelTest, AComparisonShowsItsResultAndAnnouncesOnce) {
    AppModel& model = showingResults(library("/v/A.photoslibrary"));
    // The fake engine's canned answer; 7 is checked below to show that this answer reached the
    // model.
    h.engine->comparisonAnswer.sameAssetCount = 7;
    const FoundLibrary other = library("/v/B.photoslibrary");
    // A comparison runs as a scan of the other library, the second scan call. comparedWith is set
    // at once, and the activity is held with the comparing reason.
    model.compare(other);
    EXPECT_TRUE(model.isComparing());
    EXPECT_EQ(model.comparedWith()->url, other.url);
    EXPECT_EQ(model.activityUsers(), 1);
    EXPECT_EQ(model.activityReason(), ActivityReason::comparing);
    h.engine->waitForCall(Kind::scan, 2)->finish(scanResultNamed("B"));
    ASSERT_TRUE(waitUntil([&] { return !model.isComparing(); }));
    ASSERT_TRUE(model.comparison());
    EXPECT_EQ(model.comparison()->sameAssetCount, 7);
    EXPECT_FALSE(model.compareError());
    EXPECT_EQ(model.activityUsers(), 0);
    // The comparison has its own announcement, after the scan's.
    EXPECT_EQ(h.announcer->texts, (QStringList{QStringLiteral("Scan finished."), QStringLiteral("Comparison finished.")}));
}

TEST_F(ModelTest, TwoComparisonsInARowApplyOnlyTheSecond) {
    AppModel& model = showingResults(library("/v/A.photoslibrary"));
    model.compare(library("/v/B.photoslibrary"));
    auto first = h.engine->waitForCall(Kind::scan, 2);
    // The second comparison cancels the first, whose worker still holds an activity user, so the
    // count is 2.
    model.compare(library("/v/C.photoslibrary"));
    auto second = h.engine->waitForCall(Kind::scan, 3);
    EXPECT_TRUE(first->token->isCancelled());
    EXPECT_EQ(model.activityUsers(), 2);
    h.engine->comparisonAnswer.sameAssetCount = 1;
    // The cancelled comparison's answer, 1, must not be applied; its finish only releases its
    // activity user, and the comparison stays running.
    first->finish(scanResultNamed("B"));
    ASSERT_TRUE(waitUntil([&] { return model.activityUsers() == 1; }));
    EXPECT_TRUE(model.isComparing());
    EXPECT_FALSE(model.comparison());
    EXPECT_TRUE(model.hasActivity());
    // The answer 2 is read when the second run finishes and is the one expected in the result.
    h.engine->comparisonAnswer.sameAssetCount = 2;
    second->finish(scanResultNamed("C"));
    ASSERT_TRUE(waitUntil([&] { return !model.isComparing(); }));
    EXPECT_EQ(model.comparison()->sameAssetCount, 2);
    EXPECT_EQ(model.comparedWith()->name, "C");
    EXPECT_FALSE(model.hasActivity());
}

TEST_F(ModelTest, ComparisonStopsAndFailures) {
    AppModel& model = showingResults(library("/v/A.photoslibrary"));
    // The tab's Stop: the cancelled scan is applied as a stop, not an error.
    model.compare(library("/v/B.photoslibrary"));
    auto call = h.engine->waitForCall(Kind::scan, 2);
    // The comparison is stopped: the run is cancelled, no error is shown, and comparedWith still
    // names B.
    model.cancelCompare();
    EXPECT_TRUE(call->token->isCancelled());
    call->fail(ReadError::cancelled());
    ASSERT_TRUE(waitUntil([&] { return !model.isComparing(); }));
    EXPECT_FALSE(model.compareError());
    EXPECT_FALSE(model.comparison());
    EXPECT_EQ(model.comparedWith()->name, "B");

    // A failed scan of the other library: its own sentence, no announcement.
    model.compare(library("/v/C.photoslibrary"));
    const ReadError error = ReadError::legacyLibrary();
    h.engine->waitForCall(Kind::scan, 3)->fail(error);
    ASSERT_TRUE(waitUntil([&] { return !model.isComparing(); }));
    // The comparison error is the message alone, without the "name: " prefix that scan errors
    // carry.
    EXPECT_EQ(model.compareError(), error.message());
    EXPECT_FALSE(model.comparison());
    EXPECT_EQ(h.announcer->texts.count(QStringLiteral("Comparison finished.")), 0);

    // Leaving the results clears everything and drops a running comparison.
    model.compare(library("/v/D.photoslibrary"));
    auto running = h.engine->waitForCall(Kind::scan, 4);
    // Leaving the results clears comparedWith and the token and cancels the run. The run's late
    // finish still releases the activity but sets no comparison.
    model.backToLibraries();
    EXPECT_FALSE(model.comparedWith());
    EXPECT_FALSE(model.compareToken());
    EXPECT_FALSE(model.isComparing());
    EXPECT_TRUE(running->token->isCancelled());
    running->finish(scanResultNamed("D"));
    ASSERT_TRUE(waitUntil([&] { return model.activityUsers() == 0; }));
    spin(std::chrono::milliseconds(20));
    EXPECT_FALSE(model.comparison());
}

TEST_F(ModelTest, ComparisonAndScanShareOneActivity) {
    AppModel& model = showingResults(library("/v/A.photoslibrary"));
    // Scanning the same library again clears the results, so the activity is held by hand to see
    // two holders counted.
    model.startScan(library("/v/A.photoslibrary"));  // Scan Again
    auto rescan = h.engine->waitForCall(Kind::scan, 2);
    // The results are gone during the scan, so a comparison cannot start;
    // hold the activity as a comparison would to see the count.
    model.beginActivity(ActivityReason::comparing);
    EXPECT_EQ(model.activityUsers(), 2);
    // The reason stays with the first holder, the scan; only the change from 0 to 1 users begins
    // the inhibitor, which is why only two begins are counted.
    EXPECT_EQ(model.activityReason(), ActivityReason::scanning);
    EXPECT_EQ(h.inhibitor->begun.size(), 2);  // the first scan's, and this one
    rescan->finish(scanResultNamed("A"));
    ASSERT_TRUE(waitUntil([&] { return model.activityUsers() == 1; }));
    EXPECT_TRUE(model.hasActivity());
    model.endActivity();
    EXPECT_FALSE(model.hasActivity());
    model.endActivity();  // unbalanced: stays at zero
    EXPECT_EQ(model.activityUsers(), 0);
    EXPECT_EQ(h.inhibitor->held(), 0);
}

TEST_F(ModelTest, ChosenFoldersForComparison) {
    AppModel& model = showingResults(library("/v/A.photoslibrary"));

    // Not a library: the folder's own name in straight quotes.
    h.picker->answers = {std::filesystem::path("/disk/Old Photos")};
    // Picking a folder asks the engine to inspect it; an empty answer means it is not a library,
    // and the sentence quotes the folder's last path part.
    model.compareWithChosenFolder();
    h.engine->waitForCall(Kind::inspect, 1)->finish(std::optional<FoundLibrary>{});
    ASSERT_TRUE(waitUntil([&] { return model.compareError().has_value(); }));
    EXPECT_EQ(*model.compareError(),
              "\"Old Photos\" is not a Photos library: it has no database and no originals folder.");

    // A cancelled panel keeps the sentence.
    model.compareWithChosenFolder();
    EXPECT_TRUE(model.compareError());

    // Refused access: that sentence; no run, no activity.
    FoundLibrary refused = library("/disk/Refused.photoslibrary", FoundLibrary::Origin::picked());
    refused.accessProblem = "The system refused access.";
    h.picker->answers = {refused.url};
    model.compareWithChosenFolder();
    // A new pick clears the old sentence before the inspection answers.
    EXPECT_FALSE(model.compareError());
    h.engine->waitForCall(Kind::inspect, 2)->finish(std::optional<FoundLibrary>(refused));
    ASSERT_TRUE(waitUntil([&] { return model.compareError().has_value(); }));
    // A library with an access problem shows that problem as the sentence and starts no comparison
    // run.
    EXPECT_EQ(*model.compareError(), "The system refused access.");
    EXPECT_FALSE(model.compareToken());

    // A legacy library: the engine's own sentence.
    FoundLibrary legacy = library("/disk/Old.photoslibrary", FoundLibrary::Origin::picked());
    legacy.format = LibraryFormat::legacy;
    h.picker->answers = {legacy.url};
    model.compareWithChosenFolder();
    h.engine->waitForCall(Kind::inspect, 3)->finish(std::optional<FoundLibrary>(legacy));
    ASSERT_TRUE(waitUntil([&] { return model.compareError().has_value(); }));
    // A legacy library is refused with the same message ReadError::legacyLibrary() gives.
    EXPECT_EQ(*model.compareError(), ReadError::legacyLibrary().message());

    // A library already listed is not listed twice, and the comparison starts.
    const std::size_t listed = model.found().libraries.size();
    FoundLibrary same = library("/v/A.photoslibrary", FoundLibrary::Origin::picked());
    h.picker->answers = {same.url};
    // A pick whose path is already listed is not appended again, but the comparison still starts.
    model.compareWithChosenFolder();
    h.engine->waitForCall(Kind::inspect, 4)->finish(std::optional<FoundLibrary>(same));
    ASSERT_TRUE(waitUntil([&] { return model.isComparing(); }));
    EXPECT_EQ(model.found().libraries.size(), listed);

    // A new one is appended.
    FoundLibrary fresh = library("/disk/New.photoslibrary", FoundLibrary::Origin::picked());
    h.picker->answers = {fresh.url};
    model.compareWithChosenFolder();
    h.engine->waitForCall(Kind::inspect, 5)->finish(std::optional<FoundLibrary>(fresh));
    // A new library is appended to the list, and the comparison runs against it.
    ASSERT_TRUE(waitUntil([&] { return model.found().libraries.size() == listed + 1; }));
    EXPECT_EQ(model.comparedWith()->name, "New");
}

TEST_F(ModelTest, AnswersAfterTheModelIsGoneAreDropped) {
    const FoundLibrary lib = library("/v/A.photoslibrary");
    AppModel& model = listing({lib});
    model.startScan(lib);
    auto call = h.engine->waitForCall(Kind::scan);
    // Destroys the model while a scan is running; the later progress and finish must be dropped
    // without effect, with no announcement.
    h.model.reset();
    call->report(ScanProgress{});
    call->finish(scanResultNamed("A"));
    spin(std::chrono::milliseconds(30));
    EXPECT_TRUE(h.announcer->texts.isEmpty());
    EXPECT_EQ(currentModel(), nullptr);
}

TEST_F(ModelTest, CurrentModelIsAWeakReference) {
    {
        AppModel& model = h.start();
        // Registers the model as current; destroying it must be enough for currentModel() to
        // return null, with no explicit clearing.
        setCurrentModel(&model);
        EXPECT_EQ(currentModel(), &model);
        h.model.reset();
    }
    EXPECT_EQ(currentModel(), nullptr);
}

// One test in real time, where the time is the point: the slow mark of a
// stop comes no earlier than three seconds after it.
TEST(ModelRealTime, TheSlowMarkOfAStopComesAfterThreeSeconds) {
    Harness h;
    // Default timings instead of the harness's own, so the real slow-mark delay applies.
    h.timings = AppTimings{};
    h.defaults->set(DefaultsKey::onboardingDone, true);
    AppModel& model = h.start();
    h.engine->waitForCall(Kind::find)->finish(FindResult{});
    model.startScan(library("/v/A.photoslibrary"));
    auto call = h.engine->waitForCall(Kind::scan);
    model.stopScan();
    // At 2.5 seconds the stop must not yet be marked slow; the wait that follows allows up to 10
    // seconds for the mark to appear.
    spin(std::chrono::milliseconds(2500));
    EXPECT_FALSE(model.stopIsSlow());
    EXPECT_TRUE(waitUntil([&] { return model.stopIsSlow(); }, std::chrono::seconds(10)));
    // The late cancellation still returns to the list, and the slow mark stays.
    call->fail(ReadError::cancelled());
    ASSERT_TRUE(waitUntil([&] { return model.screen() == Screen::sources; }));
    EXPECT_TRUE(model.stopIsSlow());
}

}  // namespace
