/*
 * Tests the process-wide setup of temporary storage. ensureConfigured sets the shared
 * TemporaryStorage folder name once, even when called from several threads. prepareAtLaunch points
 * storage at the application's root and removes session folders whose lock file is no longer held,
 * keeping live ones. A session counts as live while some descriptor holds an exclusive flock on
 * its .session.lock file.
 */
#include "photo-engine/disk/SnapwardenTemporaryFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "platform/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace snapwarden;
namespace TemporaryStorage = courtleaf::TemporaryStorage;

namespace {

// A session folder as another process leaves it: its lock file, held (live)
// or not (dead).
platform::UniqueFD makeSession(const fs::path& folder, bool holdLock) {
    fs::create_directories(folder);
    platform::UniqueFD fd(::open((folder / ".session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // LOCK_NB so the call never waits; the lock lasts as long as the returned descriptor is open.
    if (holdLock && fd) ::flock(fd.get(), LOCK_EX | LOCK_NB);
    // Closing the descriptor leaves the lock file unheld, so the session looks dead.
    if (!holdLock) fd.reset();
    return fd;
}

TEST(SnapwardenTemporaryFiles, ConfiguresOnceAcrossThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { SnapwardenTemporaryFiles::ensureConfigured(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(TemporaryStorage::folderName(), SnapwardenTemporaryFiles::folderName);

    // Once done, it never sets the name again.
    TemporaryStorage::setFolderName("other.name");
    // Once configured, a later call does not overwrite the name; the next line restores the name
    // for other tests.
    SnapwardenTemporaryFiles::ensureConfigured();
    EXPECT_EQ(TemporaryStorage::folderName(), "other.name");
    TemporaryStorage::setFolderName(SnapwardenTemporaryFiles::folderName);
}

TEST(SnapwardenTemporaryFiles, PreparingAtLaunchRemovesTheSessionsOfDeadProcesses) {
    const fs::path root = TemporaryStorage::systemTemporaryDirectory() / SnapwardenTemporaryFiles::folderName;
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
    const fs::path dead = root / "999999-0000DEAD";
    const fs::path live = root / "999998-00001111";
    makeSession(dead, false);
    auto held = makeSession(live, true);
    // The dead session has content in a subfolder, so prepareAtLaunch must remove the folder as a
    // whole.
    testsupport::writeFile(dead / "photos-db-X" / "Photos.sqlite", "left behind");

    SnapwardenTemporaryFiles::prepareAtLaunch(SnapwardenTemporaryFiles::folderName);

    EXPECT_EQ(TemporaryStorage::rootDirectory(), root);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));

    // This run's working folders lie under the application's root.
    const fs::path working = TemporaryStorage::makeWorkingDirectory("photos-db");
    // Working folders sit two levels below the root: the root, then this run's session folder,
    // then the working folder.
    EXPECT_EQ(working.parent_path().parent_path(), root);
    SnapwardenTemporaryFiles::endSession();
    // endSession removes this run's whole session folder.
    EXPECT_FALSE(fs::exists(working.parent_path()));

    // Releases the live session's lock before removing it.
    held.reset();
    fs::remove_all(live);
}

}  // namespace
