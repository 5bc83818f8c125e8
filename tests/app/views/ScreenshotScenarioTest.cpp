// Scans each real sample library through the window and writes a PNG of
// every screen and tab into the build folder, for people to look at.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QMenu>
#include <QTabWidget>
#include <QTreeView>

#include <cstdlib>

#include "../support/AppTestSupport.h"
#include "app/views/AlbumsTab.h"
#include "app/views/ContentView.h"
#include "app/views/ExportSheet.h"
#include "app/views/MainWindow.h"
#include "app/views/ResultTabs.h"
#include "app/views/ResultsView.h"
#include "support/TempDir.h"

namespace {

using namespace snapwarden;
using namespace apptest;
namespace fs = std::filesystem;

// Without the sample folder the test skips, except where the CI variable is set, where it fails
// instead.
TEST(ScreenshotScenario, EveryScreenOfEachRealLibrary) {
    const fs::path data = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries";
    if (!fs::is_directory(data)) {
        if (std::getenv("CI")) FAIL() << "sample libraries missing";
        GTEST_SKIP() << "no sample libraries";
    }
    // The libraries are copied into a temporary home's Pictures folder, and the finder below
    // searches only that home, so the scans read the copies.
    testsupport::TempDir home("home");
    fs::create_directories(home / "Pictures");
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().extension() == ".photoslibrary")
            testsupport::copyTree(entry.path(), home / "Pictures" / entry.path().filename());

    // Screenshots go to the build folder's app-screenshots/offscreen directory, created if
    // missing.
    const QString shots = QString::fromUtf8(SNAPWARDEN_BUILD_DIR) + QStringLiteral("/app-screenshots/offscreen");
    QDir().mkpath(shots);
    // Pending events are processed first so the grab shows the window's latest state; a failed
    // write reports the shot's name.
    const auto save = [&](QWidget* window, const QString& name) {
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->grab().save(shots + QLatin1Char('/') + name + QStringLiteral(".png"))) << name.toStdString();
    };

    Harness h;
    h.defaults->set(DefaultsKey::onboardingDone, true);
    // Only the engine and exporter are live, so real libraries are read and planned; the other
    // services remain the harness's.
    auto services = h.services();
    services.engine = EngineGateway::live();
    services.exporter = ExportGateway::live();
    AppEnvironment env;
    const fs::path folder = home.path();
    env.finder = [folder] {
        FinderOptions options;
        options.homeFolders = {folder};
        return options;
    };
    // Full disk access is reported as granted.
    env.fullDiskAccess = [] { return true; };
    AppModel model(env, services);
    MainWindow window(&model);
    window.resize(1020, 680);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }, std::chrono::seconds(60)));
    save(&window, QStringLiteral("list"));

    const std::vector<FoundLibrary> libraries = model.found().libraries;
    // The sample set holds five libraries; legacy ones are skipped because they cannot be scanned,
    // and the final count expects four screenshotted.
    ASSERT_EQ(libraries.size(), 5u);
    int shown = 0;
    for (const auto& library : libraries) {
        if (library.format == LibraryFormat::legacy) continue;
        const QString name = QString::fromStdString(library.name);
        model.startScan(library);
        save(&window, name + QStringLiteral("-scanning"));
        // Up to 120 seconds per scan; any screen but results fails with the scan error.
        ASSERT_TRUE(waitUntil([&] { return model.screen() != AppModel::Screen::scanning; }, std::chrono::seconds(120)));
        ASSERT_EQ(model.screen(), AppModel::Screen::results) << model.scanError().value_or("");
        ResultsView* results = window.content()->results();
        QTabWidget* tabs = results->tabs();
        tabs->setCurrentIndex(0);
        save(&window, name + QStringLiteral("-overview"));
        // The export sheet is shot once, over the first library scanned, then closed before the
        // tabs are captured.
        if (shown == 0) {
            // The export sheet with its plan, over the results.
            model.setShowExport(true);
            ASSERT_TRUE(waitUntil([&] { return model.exportPlan().has_value() && !model.isPlanning(); }));
            ASSERT_TRUE(window.exportSheet());
            QCoreApplication::processEvents();
            EXPECT_TRUE(window.exportSheet()->grab().save(shots + QStringLiteral("/export-sheet.png")));
            model.setShowExport(false);
        }

        tabs->setCurrentIndex(1);
        auto* albums = qobject_cast<AlbumsTab*>(tabs->widget(1));
        albums->sidebar()->expandAll();
        albums->select(ViewTexts::allItemsID);
        ASSERT_TRUE(waitUntil([&] { return !albums->isLoading(); }));
        save(&window, name + QStringLiteral("-albums"));

        tabs->setCurrentIndex(2);
        auto* problems = qobject_cast<ProblemsTab*>(tabs->widget(2));
        ASSERT_TRUE(waitUntil([&] { return problems->state() != QLatin1String("loading"); }));
        save(&window, name + QStringLiteral("-missing-or-limited"));

        tabs->setCurrentIndex(3);
        auto* compare = qobject_cast<CompareTab*>(tabs->widget(3));
        const auto actions = compare->menu()->actions();
        ASSERT_FALSE(actions.isEmpty());
        // The first compare entry is run only when enabled; otherwise the tab is saved as it
        // stands.
        if (actions[0]->isEnabled()) {
            actions[0]->trigger();
            ASSERT_TRUE(waitUntil([&] { return !model.isComparing(); }, std::chrono::seconds(120)));
            EXPECT_TRUE(model.comparison()) << model.compareError().value_or("");
        }
        save(&window, name + QStringLiteral("-compare"));
        ++shown;
        // Going back to the list is followed by waiting for the search to end before the next
        // scan.
        model.backToLibraries();
        ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }, std::chrono::seconds(60)));
    }
    EXPECT_EQ(shown, 4);
}

}  // namespace
