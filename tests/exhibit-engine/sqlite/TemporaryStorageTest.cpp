/*
 * Tests the process-wide TemporaryStorage: a folder name picks a root under the system temporary
 * directory, a per-process session folder holds an flock-locked .session.lock, and working folders
 * are made inside that session. removeStaleSessions sweeps sessions whose owner is gone. Planted
 * or foreign roots are left alone and a private root is used in their place. The helpers read
 * SessionState::shared() under its mutex, and isLocked probes a lock file from outside.
 * OtherSession forks a child that holds or drops a session lock. The fixture's TearDown ends the
 * session and restores the default name, because the state outlives each test.
 */
#include "exhibit-engine/sqlite/TemporaryStorage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
namespace TemporaryStorage = courtleaf::TemporaryStorage;
using TemporaryStorage::SessionState;
using testsupport::writeFile;

namespace {

// lstat keeps a link's own mode, and the mask drops the file-type bits.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Read under the state's mutex. -1 means no lock descriptor is held, as TearDown expects after
// endSession.
int currentLockFD() {
    SessionState& state = SessionState::shared();
    std::lock_guard guard(state.lock);
    return state.lockFD;
}

// A session counts as present while state.url has a value.
bool hasSession() {
    SessionState& state = SessionState::shared();
    std::lock_guard guard(state.lock);
    return state.url.has_value();
}

// Whether some open file description holds the lock of this lock file.
bool isLocked(const fs::path& lockFile) {
    // flock locks belong to open file descriptions, so this fresh open competes even with a lock
    // held by this same process. If the attempt succeeds, closing the descriptor drops the lock it
    // just took. A missing file reads as unlocked.
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

// A session folder of another process: the child takes the lock and either
// keeps it until killed (live) or exits at once (dead, lock dropped).
class OtherSession {
public:
    OtherSession(const fs::path& folder, bool stayAlive) {
        fs::create_directories(folder);
        writeFile(folder / ".session.lock", "");
        writeFile(folder / "sqlite-copy" / "Photos.sqlite", "data");
        // The parent waits on this pipe until the child has tried the lock, so the lock state is
        // settled before the constructor returns.
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_ = ::fork();
        // The child leaves only by _exit, so gtest and atexit handlers never run twice.
        if (pid_ == 0) {
            int fd = ::open((folder / ".session.lock").c_str(), O_RDWR | O_CLOEXEC);
            // The child reports whether it took the lock, and a failed open counts as not taken.
            char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (::write(ready[1], &ok, 1) != 1) _exit(1);
            if (stayAlive) ::pause();
            _exit(0);
        }
        ::close(ready[1]);
        char ok = 0;
        // The parent closed its write end, so a child that dies before writing makes this read
        // return 0 and the check fails.
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_TRUE(ok);
        ::close(ready[0]);
        // A dead session's child has exited, closing its descriptor and dropping the lock. Reaping
        // sets pid_ to -1, so the destructor has nothing to kill.
        if (!stayAlive) reap();
    }
    // A live child sits in pause until this SIGKILL. Its death releases the lock, and the reap
    // leaves no zombie.
    ~OtherSession() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }

private:
    // waitpid is retried while a signal interrupts it.
    void reap() {
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

// TemporaryStorage is process-wide: each test ends the session it made and
// goes back to the default name.
class TemporaryStorageTest : public ::testing::Test {
protected:
    // The umask is restored because some tests set 0277 or 0. Every root a test made is removed
    // from the system temporary directory by its "test." prefix.
    void TearDown() override {
        ::umask(022);
        TemporaryStorage::endSession();
        TemporaryStorage::setFolderName(TemporaryStorage::defaultFolderName);
        EXPECT_FALSE(hasSession());
        EXPECT_EQ(currentLockFD(), -1);
        // The roots the tests made under names of their own.
        for (const auto& entry : fs::directory_iterator(TemporaryStorage::systemTemporaryDirectory()))
            if (entry.path().filename().string().starts_with("test.")) fs::remove_all(entry.path());
    }
};

}  // namespace

// Leading and trailing whitespace is trimmed, and the root is $TMPDIR joined with the name.
TEST_F(TemporaryStorageTest, FolderNameIsTrimmedAndValidated) {
    EXPECT_EQ(TemporaryStorage::folderName(), TemporaryStorage::defaultFolderName);
    TemporaryStorage::setFolderName("  app.example.viewer \n");
    EXPECT_EQ(TemporaryStorage::folderName(), "app.example.viewer");
    EXPECT_EQ(TemporaryStorage::rootDirectory(), fs::path(::getenv("TMPDIR")) / "app.example.viewer");

    // Empty or blank names, names with a slash, "." or ".." and a name with an embedded NUL are
    // all ignored, keeping the previous name. The three-argument string constructor keeps the NUL,
    // and only the size is printed for it.
    for (std::string bad : {std::string(""), std::string("  \t\n"), std::string("a/b"), std::string("/"),
                            std::string("."), std::string(" .. "), std::string("a\0b", 3)}) {
        TemporaryStorage::setFolderName(bad);
        EXPECT_EQ(TemporaryStorage::folderName(), "app.example.viewer") << "name of size " << bad.size();
    }
}

// sessionDirectory is what creates the session and takes the lock.
TEST_F(TemporaryStorageTest, TheSameNameKeepsTheSessionAndAnotherReleasesIt) {
    TemporaryStorage::setFolderName("test.names");
    const fs::path session = TemporaryStorage::sessionDirectory();
    const int fd = currentLockFD();
    ASSERT_GE(fd, 0);

    // A name that trims to the current one changes nothing: same lock descriptor, same folder.
    TemporaryStorage::setFolderName(" test.names ");
    EXPECT_EQ(currentLockFD(), fd);
    EXPECT_EQ(TemporaryStorage::sessionDirectory(), session);

    // A different name ends the session in memory only. The folder stays on disk but unlocked, and
    // the next call starts a session under the new root.
    TemporaryStorage::setFolderName("test.names.other");
    EXPECT_FALSE(hasSession());
    EXPECT_EQ(currentLockFD(), -1);
    EXPECT_TRUE(fs::is_directory(session)) << "a released session stays on disk";
    EXPECT_FALSE(isLocked(session / ".session.lock"));
    const fs::path next = TemporaryStorage::sessionDirectory();
    EXPECT_EQ(next.parent_path(), fs::path(::getenv("TMPDIR")) / "test.names.other");
}

// A umask of 0277 would strip owner write and search from plain creates, so these exact modes show
// each mode is set explicitly.
TEST_F(TemporaryStorageTest, LayoutNamesAndModesAreExactWhateverTheUmask) {
    ::umask(0277);
    TemporaryStorage::setFolderName("test.layout");
    const fs::path session = TemporaryStorage::sessionDirectory();
    EXPECT_EQ(session.parent_path(), TemporaryStorage::rootDirectory());
    // Session folders are named as the pid, a dash and 8 uppercase hex digits.
    EXPECT_TRUE(std::regex_match(session.filename().string(),
                                 std::regex(std::to_string(::getpid()) + "-[0-9A-F]{8}")))
        << session;
    EXPECT_EQ(modeOf(TemporaryStorage::rootDirectory()), 0700u);
    EXPECT_EQ(modeOf(session), 0700u);
    EXPECT_EQ(modeOf(session / ".session.lock"), 0600u);
    EXPECT_TRUE(isLocked(session / ".session.lock"));
    EXPECT_EQ(TemporaryStorage::sessionDirectory(), session);

    // Working folders sit directly in the session. Each is named as the prefix and a dash followed
    // by 8-4-4-4-12 uppercase hex groups, is empty, and is distinct from every other one.
    const fs::path a = TemporaryStorage::makeWorkingDirectory("sqlite");
    const fs::path b = TemporaryStorage::makeWorkingDirectory("sqlite");
    const std::regex working("sqlite-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    for (const fs::path& folder : {a, b}) {
        EXPECT_EQ(folder.parent_path(), session);
        EXPECT_TRUE(std::regex_match(folder.filename().string(), working)) << folder;
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_TRUE(fs::is_empty(folder));
    }
    EXPECT_NE(a, b);
}

// A root we own but made 0755 is tightened to 0700 when the session starts.
TEST_F(TemporaryStorageTest, AnExistingRootOfOursIsTightened) {
    TemporaryStorage::setFolderName("test.tighten");
    fs::create_directory(TemporaryStorage::rootDirectory());
    fs::permissions(TemporaryStorage::rootDirectory(), fs::perms::owner_all | fs::perms::group_read |
                                                           fs::perms::group_exec | fs::perms::others_read |
                                                           fs::perms::others_exec);
    TemporaryStorage::sessionDirectory();
    EXPECT_EQ(modeOf(TemporaryStorage::rootDirectory()), 0700u);
}

// Eight threads ask for working folders at once. All folders are distinct and share one session,
// and the root holds one session folder, so no second session raced into being.
TEST_F(TemporaryStorageTest, ConcurrentWorkingFoldersShareOneSession) {
    TemporaryStorage::setFolderName("test.threads");
    std::vector<fs::path> folders(8);
    std::vector<std::thread> threads;
    for (auto& folder : folders)
        threads.emplace_back([&folder] { folder = TemporaryStorage::makeWorkingDirectory("photos-db"); });
    for (auto& t : threads) t.join();
    std::set<fs::path> distinct, sessions;
    for (const auto& folder : folders) {
        distinct.insert(folder);
        sessions.insert(folder.parent_path());
    }
    EXPECT_EQ(distinct.size(), folders.size());
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(TemporaryStorage::rootDirectory()), fs::directory_iterator()), 1);
}

// The root is removed from under the live session. The next working folder must notice, build a
// new locked session with exact modes, and close the old lock descriptor.
TEST_F(TemporaryStorageTest, AVanishedSessionIsReplaced) {
    TemporaryStorage::setFolderName("test.vanished");
    const fs::path old = TemporaryStorage::sessionDirectory();
    const int oldFD = currentLockFD();
    fs::remove_all(old.parent_path());  // the root with it
    ::umask(0);                         // no mode comes from the umask

    const fs::path working = TemporaryStorage::makeWorkingDirectory("backup");
    const fs::path fresh = working.parent_path();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(TemporaryStorage::sessionDirectory(), fresh);
    EXPECT_TRUE(isLocked(fresh / ".session.lock"));
    EXPECT_EQ(modeOf(fresh.parent_path()), 0700u);
    EXPECT_EQ(modeOf(fresh), 0700u);
    EXPECT_EQ(modeOf(working), 0700u);
    // The old descriptor is closed (its number may have been reused for the new lock).
    EXPECT_TRUE(::fcntl(oldFD, F_GETFD) == -1 || oldFD == currentLockFD());
}

// endSession deletes the session folder entirely and clears the state. A second call changes
// nothing, and the next sessionDirectory starts a new, different session.
TEST_F(TemporaryStorageTest, EndSessionRemovesTheFolderAndIsIdempotent) {
    TemporaryStorage::setFolderName("test.end");
    const fs::path session = TemporaryStorage::makeWorkingDirectory("sqlite").parent_path();
    TemporaryStorage::endSession();
    EXPECT_FALSE(fs::exists(fs::symlink_status(session)));
    EXPECT_FALSE(hasSession());
    EXPECT_EQ(currentLockFD(), -1);
    TemporaryStorage::endSession();
    EXPECT_FALSE(hasSession());

    const fs::path next = TemporaryStorage::sessionDirectory();
    EXPECT_NE(next, session);
    EXPECT_TRUE(fs::is_directory(next));
}

// The root now holds five entries: our locked session, a live session locked by a child, a dead
// session whose lock was dropped, a session folder with no lock file, and a plain file named like
// a session.
TEST_F(TemporaryStorageTest, RemoveStaleSessionsKeepsLiveOnes) {
    TemporaryStorage::setFolderName("test.stale");
    const fs::path current = TemporaryStorage::makeWorkingDirectory("sqlite").parent_path();
    const fs::path root = TemporaryStorage::rootDirectory();

    OtherSession live(root / "999990-AAAAAAAA", true);
    OtherSession dead(root / "999991-BBBBBBBB", false);
    fs::create_directories(root / "999992-CCCCCCCC" / "sqlite-x");
    writeFile(root / "999993-DDDDDDDD", "plain file");

    // The dead session, the lockless folder and the plain file are swept, making three. Our
    // session and the live one stay, and ours keeps its lock.
    EXPECT_EQ(TemporaryStorage::removeStaleSessions(), 3);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{current.filename().string(), "999990-AAAAAAAA"}));
    EXPECT_TRUE(isLocked(current / ".session.lock"));

    // A link in place of the lock file is no lock.
    fs::create_directory(root / "999994-EEEEEEEE");
    OtherSession elsewhere(root / "elsewhere", true);
    // A symlink at the lock path points at a file another process holds, yet it does not count as
    // a lock. The folder is swept, and "elsewhere" is not.
    fs::create_symlink(root / "elsewhere" / ".session.lock", root / "999994-EEEEEEEE" / ".session.lock");
    EXPECT_EQ(TemporaryStorage::removeStaleSessions(), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "999994-EEEEEEEE")));
}

// A session holds no lock while its process sets it up or after the process
// released it (a new folder name), yet its working folders may be in use:
// only a session whose owner is gone is swept.
TEST_F(TemporaryStorageTest, SessionsOfRunningProcessesStayWithoutALock) {
    // The session folder is named with a live child's pid and has no lock file at all. It is kept
    // while that process runs.
    TemporaryStorage::setFolderName("test.owner");
    TemporaryStorage::sessionDirectory();
    const fs::path root = TemporaryStorage::rootDirectory();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const fs::path theirs = root / (std::to_string(child) + "-0000ABCD");
    fs::create_directories(theirs / "backup-1");
    EXPECT_EQ(TemporaryStorage::removeStaleSessions(), 0);
    EXPECT_TRUE(fs::exists(theirs / "backup-1"));

    ::kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before the sweep, so its pid no longer names a process and the folder is
    // removed.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    EXPECT_EQ(TemporaryStorage::removeStaleSessions(), 1);
    EXPECT_FALSE(fs::exists(theirs));
}

TEST_F(TemporaryStorageTest, LegacyLeftoversGoOnlyUnderTheDefaultName) {
    const fs::path tmp = TemporaryStorage::systemTemporaryDirectory();
    // Clears whatever earlier tests left under the default name, so the counts below are exact.
    TemporaryStorage::removeStaleSessions();  // whatever earlier tests of this run left
    testsupport::TempDir unrelated("courtleaf-other");
    writeFile(tmp / "courtleaf-sqlite-1234" / "db.sqlite", "x");
    writeFile(tmp / "Courtleaf-Backup-5678", "x");

    // Under another folder name the legacy-looking entries are not touched.
    TemporaryStorage::setFolderName("test.legacy");
    EXPECT_EQ(TemporaryStorage::removeStaleSessions(), 0);
    EXPECT_TRUE(fs::exists(tmp / "courtleaf-sqlite-1234"));
    EXPECT_TRUE(fs::exists(tmp / "Courtleaf-Backup-5678"));

    // Only under the default name are the two legacy entries removed. The unrelated TempDir and
    // the live session stay.
    TemporaryStorage::setFolderName(TemporaryStorage::defaultFolderName);
    const fs::path session = TemporaryStorage::sessionDirectory();
    EXPECT_EQ(TemporaryStorage::removeStaleSessions(), 2);
    EXPECT_FALSE(fs::exists(tmp / "courtleaf-sqlite-1234"));
    EXPECT_FALSE(fs::exists(tmp / "Courtleaf-Backup-5678"));
    EXPECT_TRUE(fs::exists(unrelated.path()));
    EXPECT_TRUE(fs::exists(session));
}

// Something planted at the root is neither followed, swept nor changed; the
// session goes into a fresh private folder beside it, and reads keep working.
TEST_F(TemporaryStorageTest, APlantedRootIsLeftAloneAndAPrivateOneTakesItsPlace) {
    // One case plants a symlink to another folder as the root, and the other plants a regular
    // file.
    const fs::path tmp = TemporaryStorage::systemTemporaryDirectory();
    testsupport::TempDir target("hijack-target");
    writeFile(target / "victim", "keep");
    fs::create_symlink(target.path(), tmp / "test.hijack.link");
    writeFile(tmp / "test.hijack.file", "x");

    for (const char* name : {"test.hijack.link", "test.hijack.file"}) {
        SCOPED_TRACE(name);
        // stderr is captured, and the message must name the refused root.
        TemporaryStorage::setFolderName(name);
        testing::internal::CaptureStderr();
        const fs::path working = TemporaryStorage::makeWorkingDirectory("sqlite");
        const std::string said = testing::internal::GetCapturedStderr();
        // Two steps up from a working folder, past its session, reach the root actually in use. It
        // is a fresh 0700 folder in the temporary directory, named as the planted name followed by
        // a dash.
        const fs::path root = working.parent_path().parent_path();
        EXPECT_EQ(root.parent_path(), tmp);
        EXPECT_TRUE(root.filename().string().starts_with(std::string(name) + "-")) << root;
        EXPECT_EQ(modeOf(root), 0700u);
        EXPECT_TRUE(isLocked(working.parent_path() / ".session.lock"));
        EXPECT_NE(said.find(name), std::string::npos) << said;
        // The same fallback serves the whole session.
        EXPECT_EQ(TemporaryStorage::makeWorkingDirectory("sqlite").parent_path(), working.parent_path());
        // The sweep does not follow the link either.
        EXPECT_EQ(TemporaryStorage::removeStaleSessions(), 0);
        // The session is ended before its fallback root is deleted, so the next name starts clean.
        TemporaryStorage::endSession();
        fs::remove_all(root);
    }
    EXPECT_TRUE(fs::is_symlink(tmp / "test.hijack.link"));
    EXPECT_EQ(testsupport::readFile(tmp / "test.hijack.file"), "x");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(target / "victim"));
}

// chown to another user needs root, so the test skips otherwise.
TEST_F(TemporaryStorageTest, ARootOwnedByAnotherUserIsNeverChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    TemporaryStorage::setFolderName("test.hijack.foreign");
    const fs::path root = TemporaryStorage::rootDirectory();
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(::chown(root.c_str(), testsupport::unprivilegedUid(), testsupport::unprivilegedGid()), 0);

    testing::internal::CaptureStderr();
    const fs::path session = TemporaryStorage::sessionDirectory();
    testing::internal::GetCapturedStderr();
    // The session goes elsewhere, and the foreign root stays at 0755 with nothing created in it.
    // The stderr capture only keeps the warning out of the test output.
    EXPECT_NE(session.parent_path(), root);
    EXPECT_EQ(modeOf(root), 0755u);  // not tightened: not ours
    EXPECT_TRUE(fs::is_empty(root));
    // Nor is another user's root swept.
    fs::create_directory(root / "999992-CCCCCCCC");
    EXPECT_EQ(TemporaryStorage::removeStaleSessions(), 0);
    EXPECT_TRUE(fs::exists(root / "999992-CCCCCCCC"));
    TemporaryStorage::endSession();
    fs::remove_all(session.parent_path());
}
