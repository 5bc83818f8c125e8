// The live environment, the literal access probe, the settings handle and
// the volume watcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>

#include "../support/AppTestSupport.h"
#include "app/model/AppDefaults.h"
#include "app/model/AppEnvironment.h"
#include "app/model/VolumeChangeWatcher.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace {

using namespace snapwarden;
namespace fs = std::filesystem;

// Both paths are relative to the home folder handed to the probe, so each test builds them under a
// temporary home and never reads the real user's files.
const char* privacyDB = "Library/Application Support/com.apple.TCC/TCC.db";
const char* tabsDB = "Library/Safari/CloudTabs.db";

// Each case starts from an empty temporary home holding only the files it lists. The probe answers
// yes as soon as either file can be opened, so "only the tabs" creates just tabsDB and still
// expects true, while "neither file" expects false.
TEST(AccessProbe, AnswersByTheFileItCanOpen) {
    struct Case {
        const char* label;
        bool privacy;
        bool tabs;
        bool expected;
    };
    const Case cases[] = {
        {"neither file", false, false, false},
        {"privacy database", true, false, true},
        {"only the Safari tabs", false, true, true},
        {"both", true, true, true},
    };
    for (const auto& c : cases) {
        // All four cases run inside one test, so the trace label shows which case a failure came
        // from.
        SCOPED_TRACE(c.label);
        // A new TempDir on each pass keeps one case's files out of the next case.
        testsupport::TempDir home("home");
        if (c.privacy) testsupport::writeFile(home / privacyDB, "x");
        if (c.tabs) testsupport::writeFile(home / tabsDB, "x");
        EXPECT_EQ(probeFullDiskAccess(home.path()), c.expected);
    }
}

// Nothing ever opens the FIFO for writing, so an open that waited for a writer would never return.
// Reaching the check at all proves the probe does not block, and it counts the FIFO as openable.
TEST(AccessProbe, AFifoAtTheProbedPathDoesNotHang) {
    testsupport::TempDir home("home");
    // mkfifo creates no parent folders, so the folder chain above the privacy database is made
    // first.
    fs::create_directories((home / privacyDB).parent_path());
    ASSERT_EQ(::mkfifo((home / privacyDB).c_str(), 0600), 0);
    // Opened non-blocking: answers at once instead of waiting for a writer.
    EXPECT_TRUE(probeFullDiskAccess(home.path()));
}

// The privacy database exists but cannot be read, while the tabs database can. The expected answer
// is no, so a refused privacy database decides the result even when the other file would open.
TEST(AccessProbe, ARefusedPrivacyDatabaseIsNoAccessEvenWhenSafariWouldOpen) {
    testsupport::TempDir home("home");
    testsupport::writeFile(home / privacyDB, "x");
    testsupport::writeFile(home / tabsDB, "x");
    // Folders get 0755 and the tabs file 0644 so an unprivileged process can reach and read it.
    // Only the privacy file, at mode 0, is refused.
    for (const fs::path& folder : {home.path(), home / "Library", (home / privacyDB).parent_path(),
                                   (home / tabsDB).parent_path()})
        ::chmod(folder.c_str(), 0755);
    ::chmod((home / tabsDB).c_str(), 0644);
    ::chmod((home / privacyDB).c_str(), 0);
    // The probe runs in a child without privileges, because a privileged user could still open a
    // mode-0 file. Its bool comes back as exit code 1 for yes or 0 for no.
    const auto outcome = testsupport::runUnprivileged([&] { return probeFullDiskAccess(home.path()) ? 1 : 0; });
    // The support macro looks at the outcome before its exit code is compared.
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(outcome);
    EXPECT_EQ(outcome.exitCode, 0);
    // Readable again, the same probe answers yes.
    ::chmod((home / privacyDB).c_str(), 0644);
    // The second run changes only the file mode, which shows that the refusal, not the file
    // layout, caused the earlier no.
    const auto open = testsupport::runUnprivileged([&] { return probeFullDiskAccess(home.path()) ? 1 : 0; });
    EXPECT_EQ(open.exitCode, 1);

}

// On this platform the live environment reports access as granted and exposes no gate.
TEST(LiveEnvironment, LinuxHasNoAccessGate) {
    const AppEnvironment& live = AppEnvironment::live();
    EXPECT_TRUE(live.fullDiskAccess());
    // The live finder searches exactly one home folder, the user's own, and uses the same list for
    // Time Machine roots as for volume roots.
    const FinderOptions options = live.finder();
    ASSERT_EQ(options.homeFolders.size(), 1u);
    EXPECT_EQ(options.homeFolders[0], userHomeFolder());
    EXPECT_EQ(options.timeMachineRoots, options.volumeRoots);
    // Comparing addresses shows that live() hands back one shared instance on every call.
    EXPECT_EQ(&AppEnvironment::live(), &live);
    EXPECT_FALSE(platformHasFullDiskAccessGate);
    openFullDiskAccessSettings();  // does nothing, fails nothing
}

// The three values go to the INI file with no explicit sync, yet a second QSettings opened right
// after must read them all. This shows each set reaches the disk before it returns.
TEST(Defaults, EveryWriteIsOnDiskAtOnce) {
    testsupport::TempDir dir("settings");
    const QString file = QString::fromStdString((dir / "s.ini").string());
    auto defaults = AppDefaults::inFile(file);
    // A byte array holding JSON, a path with a space and a bool cover three value kinds in the
    // file.
    defaults->set(DefaultsKey::exportOptions, QByteArray(R"({"a":1})"));
    defaults->set(DefaultsKey::exportDestination, QStringLiteral("/media/disk/Ex port"));
    defaults->set(DefaultsKey::onboardingDone, true);
    // Another reader of the file, as after a crash.
    QSettings other(file, QSettings::IniFormat);
    EXPECT_EQ(other.value(DefaultsKey::exportOptions).toByteArray(), QByteArray(R"({"a":1})"));
    EXPECT_EQ(other.value(DefaultsKey::exportDestination).toString(), QStringLiteral("/media/disk/Ex port"));
    EXPECT_TRUE(other.value(DefaultsKey::onboardingDone).toBool());
    // seenWelcome was never written, so reading it gives false.
    EXPECT_FALSE(defaults->boolValue(DefaultsKey::seenWelcome));
}

// The list function stands in for the real volume list. Its flag stays false for the whole test,
// so every call returns the same empty list, and volumesChanged must never fire even though the
// list is consulted.
TEST(VolumeWatcher, SignalsOnlyWhenTheVolumeListChanges) {
    // The test skips on systems where the mount table cannot be watched.
    if (!platform::MountTableWatcher().valid()) GTEST_SKIP() << "mount table not watchable";
    // Without a real mount, the list function decides; a table change that
    // leaves the list alone is not a change.
    std::atomic<int> looks{0};
    // The flag is held through a shared_ptr so the lambda can share it by value. looks counts
    // calls to the list function.
    auto list = std::make_shared<std::atomic<bool>>(false);
    VolumeChangeWatcher watcher(nullptr, std::chrono::milliseconds(10), [&looks, list] {
        ++looks;
        return *list ? std::vector<fs::path>{"/media/disk"} : std::vector<fs::path>{};
    });
    ASSERT_TRUE(watcher.isWatching());
    int changes = 0;
    QObject::connect(&watcher, &VolumeChangeWatcher::volumesChanged, [&] { ++changes; });
    // Spinning the event loop for 100 ms gives any queued volumesChanged signal time to be
    // delivered.
    apptest::spin(std::chrono::milliseconds(100));
    EXPECT_EQ(changes, 0);
    // At least one look shows the list function was really called, so zero changes is not just an
    // idle watcher.
    EXPECT_GE(looks.load(), 1);
}

}  // namespace
