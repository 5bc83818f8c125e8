// A real library exported through the model with the real engine: stopped
// half-way, the model torn down, a new model started on the same settings
// continues the same folder, and the result equals a clean export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "../support/AppTestSupport.h"
#include "photo-engine/export/Exporter.h"
#include "support/TempDir.h"

namespace {

using namespace snapwarden;
using namespace apptest;
namespace fs = std::filesystem;

// The live export, with a stop asked for after a number of items, as a user
// pressing Stop half-way would.
class StoppingExport final : public ExportGateway {
public:
    // stopAfter is the count of finished items after which the run is told to stop.
    explicit StoppingExport(int stopAfter) : stopAfter_(stopAfter) {}
    // plan, lookAt and isReachableFolder pass straight through to the live gateway, so only the
    // run itself differs from the live export.
    ExportPlan plan(const LibraryScanResult& scan, const ExportOptions& options) override {
        return ExportGateway::live()->plan(scan, options);
    }
    DestinationLook lookAt(const fs::path& d, const std::string& n, const std::string& id, double limit) override {
        return ExportGateway::live()->lookAt(d, n, id, limit);
    }
    bool isReachableFolder(const fs::path& folder, double limit) override {
        return ExportGateway::live()->isReachableFolder(folder, limit);
    }
    // A fresh Exporter is built here instead of calling the live run, so an afterItem hook can be
    // installed on it.
    ExportOutcome exportTo(const LibraryScanResult& scan, const ExportOptions& options, const fs::path& destination,
                           const std::shared_ptr<CancelToken>& cancel, const ExportProgressCallback& progress) override {
        Exporter exporter;
        exporter.scan = scan;
        exporter.options = options;
        const int stopAfter = stopAfter_;
        // The hook gets a zero-based item index. With stopAfter 3, indexes 0 and 1 pass, and after
        // index 2 (2+1>=3) the token is cancelled, so three items finish first. Every later index
        // cancels again.
        exporter.settings.hooks.afterItem = [cancel, stopAfter](int index) {
            if (index + 1 >= stopAfter) cancel->cancel();
        };
        return exporter.exportTo(destination, cancel, progress);
    }

private:
    int stopAfter_;
};

// Reads every regular file under root into a map from relative path to full bytes, so two export
// folders can be compared by content.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), root);
        // Entries under the top-level ".snapwarden" folder are left out of the comparison.
        // disable_recursion_pending stops the iterator from descending into that folder.
        if (relative.begin()->string() == ".snapwarden") {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[relative.string()] = bytes.str();
    }
    return files;
}

TEST(ExportEndToEnd, StoppedRestartedContinuedAndEqualToACleanExport) {
    // The sample library lives under the shared data folder. If it is missing, the test fails
    // under CI and is skipped elsewhere.
    const fs::path data = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries" / "Test-14.6.0.photoslibrary";
    if (!fs::is_directory(data)) {
        if (std::getenv("CI")) FAIL() << "sample library missing";
        GTEST_SKIP() << "no sample library";
    }
    testsupport::TempDir home("home");
    testsupport::TempDir destination("dest");
    testsupport::TempDir clean("clean");
    fs::create_directories(home / "Pictures");
    // The library is copied under home/Pictures, so the finder, pointed only at this temporary
    // home, finds exactly one library.
    testsupport::copyTree(data, home / "Pictures" / data.filename());

    // This environment's finder searches only the temporary home and always reports access
    // granted, so the run does not depend on the machine's own libraries or permissions.
    AppEnvironment env;
    const fs::path folder = home.path();
    env.finder = [folder] {
        FinderOptions options;
        options.homeFolders = {folder};
        return options;
    };
    env.fullDiskAccess = [] { return true; };

    Harness first;
    first.defaults->set(DefaultsKey::onboardingDone, true);
    // Builds a model on the harness with the live engine and the given exporter, which replaces
    // any earlier model. It waits up to 60 s for finding to end, scans the single library found,
    // and waits up to 120 s for the results screen.
    const auto startModel = [&](Harness& h, std::shared_ptr<ExportGateway> exporter) -> AppModel& {
        auto services = h.services();
        services.engine = EngineGateway::live();
        services.exporter = std::move(exporter);
        h.model = std::make_unique<AppModel>(env, services);
        AppModel& model = *h.model;
        EXPECT_TRUE(waitUntil([&] { return !model.isFinding(); }, std::chrono::seconds(60)));
        EXPECT_EQ(model.found().libraries.size(), 1u);
        model.startScan(model.found().libraries.at(0));
        EXPECT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::results; }, std::chrono::seconds(120)));
        return model;
    };

    // First run: choices changed, a folder chosen, stopped after a few items.
    {
        // The first run stops after three items.
        AppModel& model = startModel(first, std::make_shared<StoppingExport>(3));
        ExportOptions options = model.exportOptions();
        // includeTrashed is changed here so the second start can show that the saved choices came
        // back.
        options.includeTrashed = true;
        model.setExportOptions(options);
        model.exportSheetAppeared();
        ASSERT_TRUE(waitUntil([&] { return model.exportPlan().has_value() && !model.isPlanning(); }));
        first.picker->folders = {destination.path()};
        model.chooseDestination();
        ASSERT_TRUE(waitUntil([&] { return model.destinationFacts().has_value(); }, std::chrono::seconds(30)));
        // The destination is a fresh empty folder, so there is no unfinished export to note.
        EXPECT_FALSE(model.unfinishedNote());
        model.beginExport();
        ASSERT_TRUE(waitUntil([&] { return !model.isExporting(); }, std::chrono::seconds(120)));
        ASSERT_TRUE(model.exportOutcome());
        EXPECT_EQ(model.exportOutcome()->state.kind, ExportOutcome::State::Kind::cancelled)
            << model.exportOutcome()->summary();
        EXPECT_EQ(first.announcer->texts.last(), "Export not finished.");
        // Destroying the model ends the first program. Only the defaults object is carried over.
        first.model.reset();  // the program ends
    }

    // A new start on the same settings: the remembered place, the same
    // choices, and the sheet says it continues that folder.
    Harness second;
    // The second harness shares the first one's defaults, the same settings store a restart would
    // read.
    second.defaults = first.defaults;
    AppModel& model = startModel(second, ExportGateway::live());
    EXPECT_TRUE(model.exportOptions().includeTrashed);
    model.exportSheetAppeared();
    // The note appears once the look at the remembered destination finds the "(incomplete)" folder
    // left by the stopped run.
    ASSERT_TRUE(waitUntil([&] { return model.unfinishedNote().has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(*model.unfinishedNote(), "Continues the unfinished export in \"Test-14.6.0 export (incomplete)\".");
    EXPECT_TRUE(model.resumesUnfinished());
    EXPECT_EQ(model.exportDestination(), destination.path());
    model.beginExport();
    ASSERT_TRUE(waitUntil([&] { return !model.isExporting(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(model.exportOutcome());
    EXPECT_TRUE(model.exportOutcome()->isFinished()) << model.exportOutcome()->summary();
    EXPECT_TRUE(model.outcomeFolderIsThere());
    // At least one resumed item shows that work saved by the first run was reused rather than
    // redone.
    EXPECT_GE(model.exportProgress().resumedItems, 1);
    // The finished folder no longer carries the " (incomplete)" suffix.
    const fs::path finished = destination / "Test-14.6.0 export";
    ASSERT_TRUE(fs::is_directory(finished));

    // A clean export of the same choices.
    Exporter exporter;
    // The clean export uses the same scan and the same restored choices, written to its own
    // temporary folder.
    exporter.scan = *model.scan();
    exporter.options = model.exportOptions();
    const ExportOutcome cleanOutcome = exporter.exportTo(clean.path());
    ASSERT_TRUE(cleanOutcome.isFinished()) << cleanOutcome.summary();
    const auto resumed = contents(finished);
    const auto fresh = contents(clean / "Test-14.6.0 export");
    std::vector<std::string> names, freshNames;
    for (const auto& [name, bytes] : resumed) names.push_back(name);
    for (const auto& [name, bytes] : fresh) freshNames.push_back(name);
    // Both maps are ordered, so their key lists come out sorted, and equal lists mean the same set
    // of relative paths.
    EXPECT_EQ(names, freshNames);
    // The size is checked before the bytes so a mismatch reports a clearer message. Names present
    // only in the fresh export were already caught by the list comparison.
    for (const auto& [name, bytes] : fresh) {
        auto it = resumed.find(name);
        if (it == resumed.end()) continue;
        EXPECT_EQ(it->second.size(), bytes.size()) << name;
        EXPECT_TRUE(it->second == bytes) << name;
    }
}

}  // namespace
