// The program's menus, the quit sequence and the small texts around them,
// offscreen.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <csignal>
#include <set>

#include "../support/AppTestSupport.h"
#include "app/views/AppMenus.h"
#include "app/views/ExportSheet.h"
#include "app/views/LaunchHooks.h"
#include "app/views/MainWindow.h"
#include "app/views/QuitSequence.h"
#include "app/views/SingleInstance.h"
#include "app/views/TrayIcon.h"
#include "app/views/Updater.h"

#include <QLocalSocket>
#include "photo-engine/export/Exporter.h"

namespace {

using namespace snapwarden;
using namespace apptest;
using Kind = FakeEngine::Call::Kind;
using XKind = FakeExporter::Call::Kind;

// Fixture that builds a model, window, quit sequence and menus over the harness fakes. confirms
// counts quit confirmations, and answer is what each confirmation returns.
struct ShellTest : ::testing::Test {
    Harness h;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<QuitSequence> quit;
    std::unique_ptr<AppMenus> menus;
    int confirms = 0;
    bool answer = false;

    // Passing false for onboarded keeps the model on the onboarding screen. The quit hooks count
    // confirmations instead of showing a dialog. terminate does nothing, so the test process
    // survives a quit.
    AppModel& start(bool onboarded = true) {
        h.defaults->set(DefaultsKey::onboardingDone, onboarded);
        AppModel& model = h.start();
        setCurrentModel(&model);
        QuitSequence::Hooks hooks;
        hooks.confirm = [this] {
            ++confirms;
            return answer;
        };
        hooks.terminate = [] {};
        // A short force-quit delay, so the test of an export that ignores the stop sees the forced
        // end within its wait.
        hooks.forceQuitDelayMs = 150;
        quit = std::make_unique<QuitSequence>(hooks);
        window = std::make_unique<MainWindow>(&model);
        menus = std::make_unique<AppMenus>(window.get(), &model, quit.get());
        window->show();
        return model;
    }
    // Scans one library to the results screen.
    void toResults(AppModel& model, OriginalsReport::State state = OriginalsReport::State::complete(), std::size_t n = 1) {
        LibraryScanResult scan;
        scan.snapshot.name = "Holiday";
        scan.originals.state = state;
        // n picks which scan call to answer: a second trip to results must wait for the second
        // scan rather than answer the first one again.
        model.startScan(library("/v/Holiday.photoslibrary"));
        h.engine->waitForCall(Kind::scan, n)->finish(scan);
        ASSERT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::results; }));
    }
    // Opens the sheet and starts an export that the test holds.
    std::shared_ptr<FakeExporter::Call> exporting(AppModel& model) {
        // Ends the model's first search so the library list is idle before a scan starts.
        h.engine->waitForCall(Kind::find)->finish(FindResult{});
        toResults(model);
        menus->exportItem->trigger();
        EXPECT_TRUE(window->exportSheet());
        h.exporter->waitForCall(XKind::plan)->answer(planWithID("P"));
        EXPECT_TRUE(waitUntil([&] { return !model.isPlanning(); }));
        // Queues the folder that the picker returns when chooseDestination asks.
        h.picker->folders = {std::filesystem::path("/media/disk")};
        model.chooseDestination();
        ExportGateway::DestinationLook look;
        DiskLook::Destination d;
        // Destination facts with plenty of free room. The wait below treats destinationGeneration
        // reaching 1 as the sign that the model took in this look.
        d.volume.blockSize = 4096;
        d.freeBytes = 1'000'000'000;
        look.facts = d;
        h.exporter->waitForCall(XKind::look)->answer(look);
        EXPECT_TRUE(waitUntil([&] { return model.destinationGeneration() >= 1; }));
        window->exportSheet()->exportButton()->click();
        // The run call stays blocked until the test answers it, so the export stays in progress
        // for the caller.
        auto run = h.exporter->waitForCall(XKind::run);
        EXPECT_TRUE(model.isExporting());
        return run;
    }
    ~ShellTest() override {
        // The menus are destroyed before the window they were built on, and the current model is
        // cleared before the harness destroys the model.
        menus.reset();
        window.reset();
        setCurrentModel(nullptr);
    }
    std::string enabled() const {
        std::string out;
        // Encodes three actions as a string of 1s and 0s. For example, "101" means Choose a
        // Library and Look Again are enabled and Export is disabled.
        for (QAction* a : {menus->chooseLibrary, menus->exportItem, menus->lookAgain}) out += a->isEnabled() ? '1' : '0';
        return out;
    }
};

TEST_F(ShellTest, MenuEnablingFollowsTheScreen) {
    // Order: Choose a Library…, Export…, Look for Libraries Again.
    AppModel& model = start(false);
    EXPECT_EQ(model.screen(), AppModel::Screen::onboarding);
    EXPECT_EQ(enabled(), "000");
    // The fixed application actions stay enabled even while onboarding blocks the library actions.
    for (QAction* a : {menus->quit, menus->help, menus->privacy, menus->support, menus->acknowledgements,
                       menus->checkForUpdates, menus->settings})
        EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
}

TEST_F(ShellTest, MenuEnablingThroughSearchScanAndResults) {
    AppModel& model = start();
    auto find = h.engine->waitForCall(Kind::find);
    ASSERT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::sources && model.isFinding(); }));
    EXPECT_EQ(enabled(), "100");  // a search runs
    find->finish(FindResult{});
    ASSERT_TRUE(waitUntil([&] { return !model.isFinding(); }));
    // With the search done, looking again is allowed; export still needs results.
    EXPECT_EQ(enabled(), "101");
    model.startScan(library("/v/Holiday.photoslibrary"));
    EXPECT_EQ(model.screen(), AppModel::Screen::scanning);
    EXPECT_EQ(enabled(), "000");
    LibraryScanResult scan;
    scan.originals.state = OriginalsReport::State::interrupted("stopped");
    h.engine->waitForCall(Kind::scan)->finish(scan);
    ASSERT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::results; }));
    EXPECT_EQ(enabled(), "100");  // an interrupted check cannot be exported
    menus->exportItem->trigger();
    // Triggering the disabled action directly still shows no sheet.
    EXPECT_FALSE(model.showExport());
    model.backToLibraries();
    // Waits for the second scan call, since the first is still recorded. A partly unreadable check
    // can still be exported.
    toResults(model, OriginalsReport::State::partlyUnreadable("some"), 2);
    EXPECT_EQ(enabled(), "110");
    EXPECT_EQ(menus->exportItem->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
    menus->exportItem->trigger();
    ExportSheet* sheet = window->exportSheet();
    ASSERT_TRUE(sheet);
    menus->exportItem->trigger();  // already shown: nothing changes
    EXPECT_EQ(window->exportSheet(), sheet);
}

TEST_F(ShellTest, ShortcutsHaveOneOwnerEach) {
    start();
    std::set<QString> keys;
    // Every action in the window's tree that has a shortcut must hold a distinct one. insert's
    // second member is false on a duplicate.
    for (QAction* a : window->findChildren<QAction*>()) {
        if (a->shortcut().isEmpty()) continue;
        EXPECT_TRUE(keys.insert(a->shortcut().toString()).second) << a->shortcut().toString().toStdString();
    }
    EXPECT_EQ(menus->quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST_F(ShellTest, QuitWithoutExportTerminatesAtOnce) {
    AppModel& model = start();
    h.engine->waitForCall(Kind::find)->finish(FindResult{});
    (void)model;
    // With no export running, quitting asks nothing and terminates once, synchronously.
    menus->quit->trigger();
    EXPECT_EQ(quit->terminations(), 1);
    EXPECT_EQ(confirms, 0);
}

TEST_F(ShellTest, QuitWithTheSheetOpenClosesItFirst) {
    AppModel& model = start();
    h.engine->waitForCall(Kind::find)->finish(FindResult{});
    toResults(model);
    menus->exportItem->trigger();
    ASSERT_TRUE(window->exportSheet());
    menus->quit->trigger();
    // Quitting first dismisses the export sheet. The termination can come only after the event
    // loop runs, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return quit->terminations() == 1; }));
    EXPECT_FALSE(model.showExport());
    EXPECT_EQ(QuitSequence::openSheets(), 0);
    EXPECT_EQ(confirms, 0);
}

TEST_F(ShellTest, SigtermGoesThroughTheQuitRequest) {
    AppModel& model = start();
    LaunchHooks hooks(false);
    // Routes the signal-driven quit request to the quit sequence, as the program does.
    QObject::connect(&hooks, &LaunchHooks::quitRequested, quit.get(), &QuitSequence::handleQuitRequest);
    auto run = exporting(model);
    answer = false;  // during an export: asks, and "Keep Running" keeps it going
    ASSERT_EQ(std::raise(SIGTERM), 0);
    // The confirmation runs from the event loop after the signal arrives, so the test waits for it
    // instead of checking at once.
    ASSERT_TRUE(waitUntil([&] { return confirms == 1; }));
    EXPECT_EQ(quit->terminations(), 0);
    // Choosing to keep running must leave the export's cancel token untouched.
    EXPECT_FALSE(run->token->isCancelled());
    run->answer(ExportOutcome{});
    ASSERT_TRUE(waitUntil([&] { return !model.isExporting(); }));
    // With the export finished, the same signal now ends the program without asking again, so
    // confirms stays at 1.
    ASSERT_EQ(std::raise(SIGTERM), 0);  // no export: ends at once
    ASSERT_TRUE(waitUntil([&] { return quit->terminations() == 1; }));
    EXPECT_EQ(confirms, 1);
}

TEST_F(ShellTest, ClosingTheWindowKeepsTheProgramAndTheExportGoing) {
    AppModel& model = start();
    auto run = exporting(model);
    ASSERT_TRUE(window->close());
    // Waits past the 150 ms force-quit delay to show that closing the window starts no quit.
    spin(std::chrono::milliseconds(250));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(quit->terminations(), 0);
    EXPECT_EQ(confirms, 0);
    EXPECT_TRUE(model.isExporting());
    EXPECT_FALSE(run->token->isCancelled());
    window->reopen();  // a second launch or the tray icon's "Show Snapwarden"
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(window->exportSheet());
    run->answer(ExportOutcome{});
    ASSERT_TRUE(waitUntil([&] { return !model.isExporting(); }));
}

TEST_F(ShellTest, EachQuitSignalGoesThroughTheQuitRequest) {
    AppModel& model = start();
    h.engine->waitForCall(Kind::find)->finish(FindResult{});
    (void)model;
    LaunchHooks hooks(false);
    QObject::connect(&hooks, &LaunchHooks::quitRequested, quit.get(), &QuitSequence::handleQuitRequest);
    int expected = 0;
    // Each of the three signals must reach the quit request on its own. expected counts the
    // terminations so far: 1, 2, then 3.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ASSERT_EQ(std::raise(sig), 0);  // the process survives: the handler only writes to the pipe
        ++expected;
        ASSERT_TRUE(waitUntil([&] { return quit->terminations() == expected; })) << "signal " << sig;
    }
    EXPECT_EQ(confirms, 0);
}

TEST_F(ShellTest, QuitDuringAnExportKeepRunning) {
    AppModel& model = start();
    auto run = exporting(model);
    answer = false;
    menus->quit->trigger();
    // The confirmation happens synchronously inside trigger.
    EXPECT_EQ(confirms, 1);
    EXPECT_FALSE(run->token->isCancelled());
    // Waits past the force-quit delay to show that keeping the export also keeps the program
    // running.
    spin(std::chrono::milliseconds(250));
    EXPECT_EQ(quit->terminations(), 0);
    ExportOutcome done;
    run->answer(done);
    ASSERT_TRUE(waitUntil([&] { return !model.isExporting(); }));
}

TEST_F(ShellTest, QuitDuringAnExportStopsAndQuitsWhenTheRunEnds) {
    AppModel& model = start();
    auto run = exporting(model);
    answer = true;
    menus->quit->trigger();
    // Confirming stops the export through its token, but the program waits for the run to end
    // before it terminates.
    EXPECT_TRUE(run->token->isCancelled());
    EXPECT_EQ(quit->terminations(), 0);
    ExportOutcome stopped;
    stopped.state = ExportOutcome::State::of(ExportOutcome::State::Kind::cancelled);
    run->answer(stopped);
    ASSERT_TRUE(waitUntil([&] { return quit->terminations() >= 1; }));
    // The run ended in time, so no forced quit was needed, and the sheet is gone.
    EXPECT_FALSE(quit->forceQuit());
    EXPECT_FALSE(window->exportSheet());
}

TEST_F(ShellTest, AnExportThatIgnoresTheStopIsEndedAnyway) {
    AppModel& model = start();
    auto run = exporting(model);
    answer = true;
    EXPECT_FALSE(quit->shouldTerminate());  // a termination from outside asks first
    EXPECT_EQ(confirms, 1);
    // The run is never answered, so after forceQuitDelayMs the sequence terminates on its own and
    // marks the quit as forced.
    ASSERT_TRUE(waitUntil([&] { return quit->terminations() == 1; }));
    EXPECT_TRUE(quit->forceQuit());
    // Once a quit is forced, later termination requests go through without asking.
    EXPECT_TRUE(quit->shouldTerminate());
    // Unblocks the worker so the fixture can tear down.
    run->answer(ExportOutcome{});
    ASSERT_TRUE(waitUntil([&] { return !model.isExporting(); }));
}

TEST_F(ShellTest, SettingsAndAcknowledgementsWindows) {
    start();
    h.engine->waitForCall(Kind::find)->finish(FindResult{});
    // Screenshots are written under the build folder; the save calls' results are not checked.
    const QString shots = QStringLiteral(SNAPWARDEN_BUILD_DIR "/app-screenshots/offscreen");
    QDir().mkpath(shots);
    menus->acknowledgements->trigger();
    menus->acknowledgements->trigger();  // one window only
    auto acks = QApplication::topLevelWidgets();
    QWidget* ack = nullptr;
    QWidget* settings = nullptr;
    // After two triggers exactly one visible acknowledgements window must exist, so a second match
    // fails the test.
    for (QWidget* w : acks)
        if (w->objectName() == QStringLiteral("acknowledgements") && w->isVisible()) {
            EXPECT_FALSE(ack);
            ack = w;
        }
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->size(), QSize(680, 620));
    EXPECT_EQ(ack->windowTitle(), QStringLiteral("Acknowledgements"));
    ack->grab().save(shots + QStringLiteral("/acknowledgements.png"));
    menus->settings->trigger();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("settings") && w->isVisible()) settings = w;
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->width(), 440);
    // The switch writes the updater's automatic-checks setting each time.
    auto* box = settings->findChild<QCheckBox*>(QStringLiteral("automaticallyChecks"));
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isChecked());
    std::vector<bool> written;
    // Records each value the updater emits, in order, to compare with the two clicks.
    QObject::connect(menus->updater, &Updater::automaticallyChecksChanged, [&](bool on) { written.push_back(on); });
    box->click();
    EXPECT_FALSE(menus->updater->automaticallyChecks());
    box->click();
    EXPECT_TRUE(menus->updater->automaticallyChecks());
    EXPECT_EQ(written, (std::vector<bool>{false, true}));
    EXPECT_EQ(Updater::checkNote(), QStringLiteral("Snapwarden is updated through your system's package manager."));
    settings->grab().save(shots + QStringLiteral("/settings.png"));
    window->grab().save(shots + QStringLiteral("/main-with-menus.png"));
    ack->close();
    settings->close();
}

TEST_F(ShellTest, TrayIconOnlyWhereTheDesktopHasATray) {
    start();
    TrayIcon tray(window.get(), quit.get());
    // The tray icon appears exactly when Qt reports a system tray, whatever the offscreen platform
    // answers.
    EXPECT_EQ(tray.isShown(), QSystemTrayIcon::isSystemTrayAvailable());
    // The program's icon is there without the icon theme or an SVG reader.
    const QIcon icon = appIcon();
    ASSERT_FALSE(icon.isNull());
    // The centre pixel must not be fully transparent, which shows the icon has drawn content at 32
    // by 32.
    EXPECT_FALSE(icon.pixmap(32, 32).toImage().pixelColor(16, 16).alpha() == 0);
}

TEST(ShellSingleInstance, ReopenMessageAndForeignMessages) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.socket"));
    EXPECT_FALSE(SingleInstance::tellRunningInstance(path));  // nobody runs
    SingleInstance first;
    ASSERT_TRUE(first.listen(path));
    int reopens = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopens; });
    // Each message here is something other than the exact reopen line: an unknown word, a doubled
    // line or upper case. None may raise a reopen.
    for (const QByteArray& foreign : {QByteArray("hello\n"), QByteArray("reopen\nreopen\n"), QByteArray("REOPEN\n")}) {
        QLocalSocket socket;
        socket.connectToServer(path);
        ASSERT_TRUE(socket.waitForConnected(1000));
        socket.write(foreign);
        socket.waitForBytesWritten(1000);
        // Gives the server time to read and drop each message before the next socket connects.
        spin(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(reopens, 0);
    // The helper sends the real message, which raises exactly one reopen once the event loop runs.
    EXPECT_TRUE(SingleInstance::tellRunningInstance(path));
    ASSERT_TRUE(waitUntil([&] { return reopens == 1; }));
}

TEST(ShellTexts, SupportMailOsReleaseAndAcknowledgements) {
    // The empty second argument shows up as ? in the body.
    const QUrl mail = supportMailUrl(QStringLiteral("1.2"), QString(), QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    EXPECT_EQ(mail.scheme(), QStringLiteral("mailto"));
    const QString query = QUrl::fromPercentEncoding(mail.query(QUrl::FullyEncoded).toUtf8());
    EXPECT_EQ(query, QStringLiteral("subject=Snapwarden support&body=\n\n---\nSnapwarden 1.2 (?), Debian GNU/Linux 12 (bookworm)"));

    QTemporaryDir dir;
    // Writes a file into the temporary folder and returns its path for the readers under test.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    struct Case { QByteArray text; QString expected; };
    // PRETTY_NAME wins over NAME. Without it, NAME and VERSION_ID are joined with a space. With
    // neither, or with no file at all, the name is ?.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n", QStringLiteral("Debian GNU/Linux 12 (bookworm)")},
        {"NAME=Fedora\nVERSION_ID=40\n", QStringLiteral("Fedora 40")},
        {"ID=x\n", QStringLiteral("?")},
    };
    for (const Case& c : cases) EXPECT_EQ(osReleaseName(write("os-release", c.text)), c.expected);
    EXPECT_EQ(osReleaseName(dir.filePath(QStringLiteral("absent"))), QStringLiteral("?"));

    const QString missing = QStringLiteral("The acknowledgements file is missing from this copy of Snapwarden.");
    // Valid UTF-8 is decoded as is. An invalid byte, a missing file or an empty path all give the
    // same missing-file text.
    EXPECT_EQ(acknowledgementsText(write("ok.txt", "Qt \xE2\x80\x94 thanks\n")), QStringLiteral("Qt \u2014 thanks\n"));
    EXPECT_EQ(acknowledgementsText(write("bad.txt", "Qt \xFF thanks")), missing);
    EXPECT_EQ(acknowledgementsText(dir.filePath(QStringLiteral("none.txt"))), missing);
    EXPECT_EQ(acknowledgementsText(QString()), missing);
}

}  // namespace
