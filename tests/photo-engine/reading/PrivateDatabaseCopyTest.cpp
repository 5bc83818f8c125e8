/*
 * Tests PrivateDatabaseCopy, which copies a library's Photos.sqlite with its -wal and -shm files
 * into a photos-db- folder under the session temporary directory, copies again while the source
 * keeps changing or gives read errors, and throws ReadError when it refuses. The tests steer it
 * through ChunkCopy hooks (readFault returns an errno for a read, afterChunk runs after each
 * chunk), through short DatabaseCopyTiming values, and through DatabaseCopyProbes that answer the
 * free-space question. The Passes helper works out from the hook calls how many copy passes ran.
 * Many tests compare workingFolders before and after to show that a failed copy leaves no folder
 * behind, and the mount tests skip when no private mount namespace or tmpfs is available.
 */
#include "photo-engine/reading/PrivateDatabaseCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "photo-engine/disk/SnapwardenTemporaryFiles.h"
#include "photo-engine/reading/ReadError.h"
#include "support/SampleData.h"
#include "support/PrivateMountNamespace.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"
#include "support/TreeState.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using testsupport::TempDir;

namespace {

// Small waits, so a pause or a volume look costs milliseconds.
DatabaseCopyTiming fastTiming() {
    DatabaseCopyTiming timing;
    timing.patience = {0.01, 0.2};
    timing.pauseSlice = 0.005;
    timing.volumeLookSpan = 0.05;
    timing.volumeLookPause = 0.01;
    timing.volumeLookLimit = 1.0;
    return timing;
}

// Answers every free-space question with an empty optional; copyOf uses it by default so the tests
// do not depend on the real disk's free space.
const DatabaseCopyProbes noSpaceCheck{[](const fs::path&) { return std::optional<std::int64_t>(); }};

const std::string libraryName = "Photos Library.photoslibrary";

// The constructor does the whole copy, so a refusal throws from here; the defaults are three
// attempts, no cancel token, a 30-second stall limit, fast timing and no space check.
std::unique_ptr<PrivateDatabaseCopy> copyOf(const fs::path& library, ChunkCopy::Hooks hooks = {},
                                            int attempts = 3, std::shared_ptr<CancelToken> cancel = nullptr,
                                            double stall = 30.0, const DatabaseCopyTiming& timing = fastTiming(),
                                            const DatabaseCopyProbes& probes = noSpaceCheck) {
    return std::make_unique<PrivateDatabaseCopy>(library, stall, std::move(cancel), attempts, std::move(hooks),
                                                 nullptr, timing, probes);
}

// The error a copy throws; fails the test when it throws none.
ReadError errorOf(const std::function<void()>& make) {
    // Only a ReadError is caught; any other exception leaves the test as an error.
    try {
        make();
    } catch (const ReadError& error) {
        return error;
    }
    ADD_FAILURE() << "no ReadError thrown";
    // A value is needed after the failure is recorded; cancelled is returned only for that.
    return ReadError::cancelled();
}

// Lists the copy folders now in the session directory, so a test can compare the list before and
// after a refused copy.
std::vector<fs::path> workingFolders() {
    SnapwardenTemporaryFiles::ensureConfigured();
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(courtleaf::TemporaryStorage::sessionDirectory()))
        if (entry.path().filename().native().starts_with("photos-db-")) found.push_back(entry.path());
    return found;
}

fs::path databaseOf(const fs::path& library) { return library / "database" / "Photos.sqlite"; }
// Appends to the file name itself, e.g. Photos.sqlite with "-wal" gives Photos.sqlite-wal, not a
// new path component.
fs::path withSuffix(fs::path path, const char* suffix) { return path += suffix; }

// A library whose database is in write-ahead-log mode with rows in its -wal.
fs::path makeLibrary(const TempDir& dir, bool keepWal = true) {
    const fs::path library = dir / libraryName;
    fs::create_directories(library / "database");
    testsupport::SQLiteFixture db(databaseOf(library));
    db.walMode().exec("CREATE TABLE ZASSET(Z_PK INTEGER PRIMARY KEY, ZUUID TEXT);");
    db.exec("INSERT INTO ZASSET(ZUUID) VALUES ('A'), ('B'), ('C');");
    // With keepWal true the -wal and -shm files stay next to the database, as the first test
    // asserts; with false no -wal remains.
    db.close(keepWal);
    return library;
}

// A writer that adds one photo to the library's database, as Photos would
// while the copy runs.
void addPhoto(const fs::path& library) {
    testsupport::SQLiteFixture db(databaseOf(library));
    db.walMode().exec("INSERT INTO ZASSET(ZUUID) VALUES ('new');");
    // Closing with the log kept leaves the new row in the -wal, so the source's log changes during
    // the copy.
    db.close(true);
}

// Follows the copy passes through the hooks: a read of a whole chunk at
// offset 0 starts the next file (main, -wal, -shm, in that order). Shared
// with the copy threads.
struct Passes {
    std::mutex lock;
    // Counted only for a read of a whole chunk at offset 0, which marks the start of one file.
    int starts = 0;            // file starts seen
    int filesPerPass = 1;      // files copied in one pass
    // Returns an errno to fail that read, or nullopt to let it through.
    std::function<std::optional<int>(int pass, int file, std::int64_t offset, std::size_t length)> fault;
    std::function<void(int pass, int file)> afterChunk;

    // Both are derived from starts: with filesPerPass 3 and starts 5, pass is (5 - 1) / 3 = 1 and
    // file is 4 % 3 = 1, the -wal of the second pass.
    int pass() const { return (starts - 1) / filesPerPass; }
    int file() const { return (starts - 1) % filesPerPass; }

    static ChunkCopy::Hooks hooks(const std::shared_ptr<Passes>& passes) {
        ChunkCopy::Hooks hooks;
        hooks.readFault = [passes](std::int64_t offset, std::size_t length) -> std::optional<int> {
            std::unique_lock guard(passes->lock);
            if (offset == 0 && length == ChunkCopy::chunkSize) ++passes->starts;
            // The callback and position are copied under the lock, and the callback runs after
            // unlocking, so a slow fault or a writer does not hold the mutex against other hook
            // calls.
            auto fault = passes->fault;
            const int pass = passes->pass(), file = passes->file();
            guard.unlock();
            return fault ? fault(pass, file, offset, length) : std::nullopt;
        };
        hooks.afterChunk = [passes](std::int64_t) {
            std::unique_lock guard(passes->lock);
            auto after = passes->afterChunk;
            const int pass = passes->pass(), file = passes->file();
            guard.unlock();
            if (after) after(pass, file);
        };
        return hooks;
    }
    // Whole passes started, by integer division: with 3 files per pass and 7 starts this is 2.
    int count() {
        std::lock_guard guard(lock);
        return starts / filesPerPass;
    }
};

}  // namespace

TEST(PrivateDatabaseCopy, CopiesTheDatabaseWithItsLogs) {
    TempDir dir;
    const fs::path library = makeLibrary(dir);
    ASSERT_TRUE(fs::exists(withSuffix(databaseOf(library), "-wal")));
    ASSERT_TRUE(fs::exists(withSuffix(databaseOf(library), "-shm")));

    auto copy = copyOf(library);
    EXPECT_TRUE(copy->folder().filename().native().starts_with("photos-db-"));
    EXPECT_EQ(copy->folder().parent_path(), courtleaf::TemporaryStorage::sessionDirectory());
    EXPECT_EQ(copy->database(), copy->folder() / "Photos.sqlite");
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(testsupport::readFile(withSuffix(copy->database(), suffix)),
                  testsupport::readFile(withSuffix(databaseOf(library), suffix)))
            << suffix;
    EXPECT_TRUE(copy->notes().empty());
    EXPECT_EQ(copy->badBytes(), 0);
    EXPECT_FALSE(copy->walUnreadable());
    EXPECT_FALSE(copy->didNotSettle());
    EXPECT_EQ(testsupport::queryInt(copy->database(), "SELECT count(*) FROM ZASSET"), 3);

    const fs::path folder = copy->folder();
    // remove deletes the folder at once; the object stays usable for destruction.
    copy->remove();
    EXPECT_FALSE(fs::exists(folder));
    copy.reset();  // a second removal is harmless

    auto again = copyOf(library);
    const fs::path second = again->folder();
    // Destroying a copy without calling remove also deletes its folder.
    again.reset();
    EXPECT_FALSE(fs::exists(second));
}

TEST(PrivateDatabaseCopy, OnlyTheMainFile) {
    TempDir dir;
    const fs::path library = makeLibrary(dir, false);
    ASSERT_FALSE(fs::exists(withSuffix(databaseOf(library), "-wal")));
    auto copy = copyOf(library);
    EXPECT_TRUE(fs::exists(copy->database()));
    EXPECT_FALSE(fs::exists(withSuffix(copy->database(), "-wal")));
    EXPECT_TRUE(copy->notes().empty());
    EXPECT_FALSE(copy->walUnreadable());
}

// Each case builds a broken library, expects one exact ReadError, and the final folder comparison
// shows no refusal left a working folder.
TEST(PrivateDatabaseCopy, Refusals) {
    const auto before = workingFolders();
    const struct {
        const char* what;
        std::function<void(const fs::path& library, const TempDir& outside)> arrange;
        std::function<ReadError(const fs::path& library)> expected;
    } cases[] = {
        {"no database",
         [](const fs::path& library, const TempDir&) { fs::create_directories(library / "database"); },
         [](const fs::path& library) { return ReadError::notFound(databaseOf(library).string()); }},
        {"a folder in its place",
         [](const fs::path& library, const TempDir&) { fs::create_directories(databaseOf(library)); },
         [](const fs::path& library) { return ReadError::notFound(databaseOf(library).string()); }},
        {"a link to a database",
         [](const fs::path& library, const TempDir& outside) {
             fs::create_directories(library / "database");
             testsupport::makeDatabase(outside / "real.sqlite", "CREATE TABLE t(x);");
             fs::create_symlink(outside / "real.sqlite", databaseOf(library));
         },
         [](const fs::path&) {
             return ReadError::databaseUnreadable("its database is a link, not a file, so it is not read");
         }},
        {"a database folder leading outside",
         [](const fs::path& library, const TempDir& outside) {
             fs::create_directories(library);
             testsupport::makeDatabase(outside / "Photos.sqlite", "CREATE TABLE t(x);");
             fs::create_directory_symlink(outside.path(), library / "database");
         },
         [](const fs::path&) {
             return ReadError::databaseUnreadable(
                 "its database folder leads outside the library, so it is not read");
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        TempDir outside;
        const fs::path library = dir / libraryName;
        c.arrange(library, outside);
        const ReadError error = errorOf([&] { copyOf(library); });
        EXPECT_EQ(error, c.expected(library)) << c.what << ": " << error.message();
    }
    EXPECT_EQ(workingFolders(), before);
    // databaseUnreadable wraps its reason in a fixed lead-in and ends it with a period.
    EXPECT_EQ(ReadError::databaseUnreadable("its database folder leads outside the library, so it is not read")
                  .message(),
              "The disk could not give the library's database: its database folder leads outside the library, so "
              "it is not read.");
}

TEST(PrivateDatabaseCopy, RefusedDatabase) {
    TempDir dir;
    const fs::path library = makeLibrary(dir);
    // Only the owner may enter the database folder, so the child running as another user gets its
    // access refused.
    fs::permissions(library / "database", fs::perms::owner_all, fs::perm_options::replace);
    // Exit codes: 0 passes, 1 means nothing was thrown, 2 a wrong error kind, 3 a wrong message.
    const auto child = testsupport::runUnprivileged([&] {
        try {
            copyOf(library);
        } catch (const ReadError& error) {
            if (error.kind() != ReadError::Case::accessDenied) return 2;
            return error.message().starts_with(
                       "macOS refused access to this library. Turn on Full Disk Access for Snapwarden.")
                       ? 0
                       : 3;
        }
        return 1;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}

TEST(PrivateDatabaseCopy, UnreadableLogFiles) {
    {
        SCOPED_TRACE("-wal is a folder: noted, copied again after one pause, noted again");
        TempDir dir;
        const fs::path library = makeLibrary(dir, false);
        // A folder where the -wal should be cannot be read as a file.
        fs::create_directory(withSuffix(databaseOf(library), "-wal"));
        auto passes = std::make_shared<Passes>();
        auto copy = copyOf(library, Passes::hooks(passes));
        EXPECT_TRUE(copy->walUnreadable());
        // Only one walNote although the file failed in both passes, so a repeated note is not
        // added twice.
        EXPECT_EQ(copy->notes(), std::vector<std::string>{std::string(PrivateDatabaseCopy::walNote)});
        // Two starts of the main file: one pause, then one more pass, and no more.
        EXPECT_EQ(passes->count(), 2);
    }
    {
        SCOPED_TRACE("-shm is a link: skipped without a note");
        TempDir dir;
        const fs::path library = makeLibrary(dir, false);
        fs::create_symlink(databaseOf(library), withSuffix(databaseOf(library), "-shm"));
        auto copy = copyOf(library);
        EXPECT_TRUE(copy->notes().empty());
        // The linked -shm is neither copied nor reported.
        EXPECT_FALSE(fs::exists(withSuffix(copy->database(), "-shm")));
    }
    {
        SCOPED_TRACE("-shm gives an input/output error: noted, no pause");
        TempDir dir;
        const fs::path library = makeLibrary(dir);
        auto passes = std::make_shared<Passes>();
        passes->filesPerPass = 3;
        passes->fault = [](int, int file, std::int64_t, std::size_t) -> std::optional<int> {
            // File index 2 of each pass is the -shm, read after the main file and the -wal.
            return file == 2 ? std::optional(EIO) : std::nullopt;
        };
        auto copy = copyOf(library, Passes::hooks(passes));
        EXPECT_EQ(copy->notes(), std::vector<std::string>{"The library's -shm file could not be read (" +
                                                          std::string(std::strerror(EIO)) +
                                                          "), so the newest changes are missing."});
        EXPECT_FALSE(copy->walUnreadable());
        // One pass only: an unreadable -shm does not ask for the pause and copy again.
        EXPECT_EQ(passes->count(), 1);
        EXPECT_FALSE(fs::exists(withSuffix(copy->database(), "-shm")));
    }
}

TEST(PrivateDatabaseCopy, UnreadableStretchOfTheDatabase) {
    TempDir dir;
    const fs::path library = makeLibrary(dir, false);
    const std::int64_t size = std::int64_t(fs::file_size(databaseOf(library)));
    // The database must reach past 4096 bytes so a stretch at offset 4096 lies inside it.
    ASSERT_GT(size, 4096);

    // Unreadable in the first pass only: one pause, a second copy, nothing lost.
    auto once = std::make_shared<Passes>();
    once->fault = [](int pass, int, std::int64_t offset, std::size_t length) -> std::optional<int> {
        // Every whole-chunk read fails in the first pass; since only the read at offset 4096 keeps
        // failing, the copy must read a failed chunk again in smaller pieces to save the rest.
        if (pass == 0 && (length == ChunkCopy::chunkSize || offset == 4096)) return EIO;
        return std::nullopt;
    };
    auto copy = copyOf(library, Passes::hooks(once));
    // The second pass reads everything, so its copy is kept whole.
    EXPECT_EQ(once->count(), 2);
    EXPECT_EQ(copy->badBytes(), 0);
    EXPECT_TRUE(copy->notes().empty());
    EXPECT_EQ(testsupport::readFile(copy->database()), testsupport::readFile(databaseOf(library)));

    // Unreadable in every pass: kept as zeros and counted.
    auto always = std::make_shared<Passes>();
    always->fault = [](int, int, std::int64_t offset, std::size_t length) -> std::optional<int> {
        if (length == ChunkCopy::chunkSize || offset == 4096) return EIO;
        return std::nullopt;
    };
    auto damaged = copyOf(library, Passes::hooks(always));
    // Still only two passes: a stretch that stays unreadable gets one copy again, not the full
    // attempts.
    EXPECT_EQ(always->count(), 2);
    // The failing 4096 bytes at offset 4096 are filled with zeros and counted as bad bytes.
    EXPECT_EQ(damaged->badBytes(), 4096);
    const std::string bytes = testsupport::readFile(damaged->database());
    EXPECT_EQ(bytes.substr(4096, 4096), std::string(4096, '\0'));

    // Nothing readable, twice: refused, and no working folder remains.
    const auto before = workingFolders();
    auto nothing = std::make_shared<Passes>();
    // Every read fails, so nothing of the database could be copied.
    nothing->fault = [](int, int, std::int64_t, std::size_t) -> std::optional<int> { return EIO; };
    EXPECT_EQ(errorOf([&] { copyOf(library, Passes::hooks(nothing)); }),
              ReadError::databaseUnreadable("the disk gave errors for all of it"));
    EXPECT_EQ(workingFolders(), before);
}

TEST(PrivateDatabaseCopy, ReadErrorsOfTheDatabase) {
    TempDir dir;
    const fs::path library = makeLibrary(dir, false);
    const auto before = workingFolders();
    // Each errno fails every read, to show how the copy maps it to an error.
    const auto failing = [](int code) {
        auto passes = std::make_shared<Passes>();
        passes->fault = [code](int, int, std::int64_t, std::size_t) -> std::optional<int> { return code; };
        return Passes::hooks(passes);
    };
    const ReadError refused = errorOf([&] { copyOf(library, failing(EACCES)); });
    EXPECT_EQ(refused.kind(), ReadError::Case::accessDenied);
    EXPECT_TRUE(refused.message().starts_with("macOS refused access to this library."));
    // ENOENT from a read gives no zero-filled stretch but a refusal naming the error text.
    EXPECT_EQ(errorOf([&] { copyOf(library, failing(ENOENT)); }),
              ReadError::databaseUnreadable(std::string(std::strerror(ENOENT)) + " while reading it"));
    EXPECT_EQ(workingFolders(), before);
}

TEST(PrivateDatabaseCopy, DatabaseThatKeepsChanging) {
    const auto changing = [](const fs::path& library, int changedPasses) {
        auto passes = std::make_shared<Passes>();
        passes->filesPerPass = 3;
        // Adds a photo after each chunk of the main file in every pass below changedPasses; 100
        // means every pass here.
        passes->afterChunk = [library, changedPasses](int pass, int file) {
            if (file == 0 && pass < changedPasses) addPhoto(library);
        };
        return passes;
    };
    {
        SCOPED_TRACE("changed during every copy: the last copy is kept");
        TempDir dir;
        const fs::path library = makeLibrary(dir);
        auto passes = changing(library, 100);
        auto copy = copyOf(library, Passes::hooks(passes), 3);
        // All three attempts are used; the last copy is kept and marked as not settled.
        EXPECT_EQ(passes->count(), 3);
        EXPECT_TRUE(copy->didNotSettle());
        ASSERT_FALSE(copy->notes().empty());
        EXPECT_EQ(copy->notes().back(), PrivateDatabaseCopy::changingNote);
        EXPECT_EQ(PrivateDatabaseCopy::changingNote,
                  "Photos kept changing this library while it was read, so the newest changes may be missing. "
                  "Quit Photos and scan again for an exact result.");
    }
    {
        SCOPED_TRACE("changed during the first copy only: copied again, settled");
        TempDir dir;
        const fs::path library = makeLibrary(dir);
        auto passes = changing(library, 1);
        auto copy = copyOf(library, Passes::hooks(passes), 3);
        // The second pass sees no change, so it settles and stops at two passes.
        EXPECT_EQ(passes->count(), 2);
        EXPECT_FALSE(copy->didNotSettle());
        EXPECT_TRUE(copy->notes().empty());
        for (const char* suffix : {"", "-wal"})
            EXPECT_EQ(testsupport::readFile(withSuffix(copy->database(), suffix)),
                      testsupport::readFile(withSuffix(databaseOf(library), suffix)));
        // Three rows from makeLibrary plus the one photo added during the first pass.
        EXPECT_EQ(testsupport::queryInt(copy->database(), "SELECT count(*) FROM ZASSET"), 4);
    }
    // Attempts of 0 and of 1 both give exactly one pass.
    for (int attempts : {0, 1}) {
        SCOPED_TRACE("attempts " + std::to_string(attempts) + ": one copy");
        TempDir dir;
        const fs::path library = makeLibrary(dir);
        auto passes = changing(library, 100);
        auto copy = copyOf(library, Passes::hooks(passes), attempts);
        EXPECT_EQ(passes->count(), 1);
        EXPECT_TRUE(copy->didNotSettle());
    }
}

TEST(PrivateDatabaseCopy, FreeSpaceOfTheWorkingFolder) {
    TempDir dir;
    const fs::path library = makeLibrary(dir);
    std::int64_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) total += std::int64_t(fs::file_size(withSuffix(databaseOf(library), suffix)));
    // The needed space is all three files plus the fixed headroom.
    const std::int64_t needed = total + PrivateDatabaseCopy::headroom;

    auto askedAt = std::make_shared<fs::path>();
    const auto free = [askedAt](std::int64_t bytes) {
        return DatabaseCopyProbes{[askedAt, bytes](const fs::path& path) {
            *askedAt = path;
            return std::optional(bytes);
        }};
    };
    auto copy = copyOf(library, {}, 3, nullptr, 30.0, fastTiming(), free(needed));
    // The space question is asked about the copy's own folder, so it measures the volume the copy
    // is written to.
    EXPECT_EQ(*askedAt, copy->folder());  // where the copy goes, which exists by then

    const auto before = workingFolders();
    // One byte short is refused with both figures, which shows that free space equal to the need
    // is enough.
    EXPECT_EQ(errorOf([&] { copyOf(library, {}, 3, nullptr, 30.0, fastTiming(), free(needed - 1)); }),
              ReadError::notEnoughTemporarySpace(needed, needed - 1));
    EXPECT_EQ(workingFolders(), before);
}

// A real small temporary volume: the session folder becomes a 16 MiB tmpfs in
// a private mount namespace, and the standard free-space question sees it.
TEST(PrivateDatabaseCopy, TooLittleSpaceOnASmallVolume) {
    TempDir dir;
    const fs::path library = makeLibrary(dir);
    std::int64_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) total += std::int64_t(fs::file_size(withSuffix(databaseOf(library), suffix)));
    SnapwardenTemporaryFiles::ensureConfigured();
    const fs::path session = courtleaf::TemporaryStorage::sessionDirectory();

    // Runs in a private mount namespace, so the tmpfs mount hides the session folder only inside
    // it; an empty string means the check passed.
    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", session.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
            return std::string("mount: ") + std::strerror(errno);
        try {
            // No probes are passed, so this uses the copy's standard free-space question against
            // the 16 MiB volume; the test expects the refusal, so the need must exceed what the
            // volume reports.
            PrivateDatabaseCopy copy(library, 30.0, nullptr, 3, {}, nullptr, fastTiming());
            return "copied without a space check";
        } catch (const ReadError& error) {
            if (error.kind() != ReadError::Case::notEnoughTemporarySpace) return "wrong error: " + error.message();
            if (error.needed() != total + PrivateDatabaseCopy::headroom) return "needed " + std::to_string(error.needed());
            if (error.available() <= 0 || error.available() > 16 * 1024 * 1024)
                return "available " + std::to_string(error.available());
            // After the refusal the session folder must be empty: the copy removed its own working
            // folder.
            if (!fs::is_empty(session)) return "a working folder was left behind";
        }
        return {};
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    if (result.failure.starts_with("mount: ")) GTEST_SKIP() << "tmpfs: " << result.failure;
    EXPECT_EQ(result.failure, "");
}

// The library's volume vanishes while its database is read.
TEST(PrivateDatabaseCopy, VolumeGoneWhileReading) {
    TempDir dir;
    const fs::path point = dir / "Volume";
    fs::create_directories(point);
    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=8m") != 0)
            return std::string("mount: ") + std::strerror(errno);
        const fs::path library = point / libraryName;
        fs::create_directories(library / "database");
        testsupport::makeDatabase(databaseOf(library), "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
        ChunkCopy::Hooks hooks;
        // The first read detaches the library's volume and fails with EIO, as a disk being pulled
        // out would.
        hooks.readFault = [point](std::int64_t, std::size_t) -> std::optional<int> {
            ::umount2(point.c_str(), MNT_DETACH);
            return EIO;
        };
        try {
            PrivateDatabaseCopy copy(library, 30.0, nullptr, 3, hooks, nullptr, fastTiming(), noSpaceCheck);
            return "copied";
        } catch (const ReadError& error) {
            // The error carries the library's name, not its full path.
            if (!(error == ReadError::volumeGone(libraryName))) return "wrong error: " + error.message();
        }
        return {};
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    if (result.failure.starts_with("mount: ")) GTEST_SKIP() << "tmpfs: " << result.failure;
    EXPECT_EQ(result.failure, "");
}

TEST(PrivateDatabaseCopy, StalledDisk) {
    TempDir dir;
    const fs::path library = makeLibrary(dir, false);
    const auto before = workingFolders();
    ChunkCopy::Hooks hooks;
    // Each read hangs 1.5 seconds, well past the 0.3-second stall limit given below.
    hooks.readFault = [](std::int64_t, std::size_t) -> std::optional<int> {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::nullopt;
    };
    EXPECT_EQ(errorOf([&] { copyOf(library, hooks, 3, nullptr, 0.3); }), ReadError::stalled(libraryName));
    EXPECT_EQ(workingFolders(), before);
}

TEST(PrivateDatabaseCopy, CancelledDuringThePause) {
    TempDir dir;
    const fs::path library = makeLibrary(dir, false);
    // The -wal folder leads to a pause before a second pass, as in the unreadable log test.
    fs::create_directory(withSuffix(databaseOf(library), "-wal"));  // asks for the pause
    auto timing = fastTiming();
    timing.pauseSlice = 0.1;  // the real pause: 2 seconds
    auto cancel = std::make_shared<CancelToken>();
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->cancel();
    });
    const auto before = workingFolders();
    const auto started = std::chrono::steady_clock::now();
    // The copy must notice the cancel, made after 300 ms, inside the pause and throw cancelled.
    const ReadError error = errorOf([&] { copyOf(library, {}, 3, cancel, 30.0, timing); });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_EQ(error, ReadError::cancelled());
    // Well under the 2-second pause, so the copy checks the token between pause slices and does
    // not wait out the whole pause.
    EXPECT_LT(took.count(), 1.8);
    EXPECT_EQ(workingFolders(), before);
}

// Copies of the real libraries: the database with its -wal, byte for byte;
// the library's files unchanged, access times included.
TEST(PrivateDatabaseCopy, RealLibraries) {
    const fs::path data = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries";
    if (!fs::is_directory(data)) SAMPLE_DATA_MISSING() << "no sample data at " << data;
    for (const char* name : {"Test-10.15.7.photoslibrary", "Test-13.0.0.photoslibrary", "Test-14.6.0.photoslibrary",
                             "Test-Empty-Library-Ventura-13-5.photoslibrary", "Test-10.14.6.photoslibrary"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path library = dir / name;
        fs::create_directories(library);
        // Only the database folder is copied, so the sample data itself is never touched.
        testsupport::copyTree(data / name / "database", library / "database");

        std::map<fs::path, std::string> contents;
        // Contents are taken before the copy, as the bytes each copied file must match.
        for (const auto& entry : fs::recursive_directory_iterator(library / "database"))
            if (entry.is_regular_file()) contents[entry.path()] = testsupport::readFile(entry.path());
        // Access times in the past (after this test's own reading), to see
        // that the copy leaves them alone.
        const auto before = testsupport::recordTree(library);

        if (!fs::exists(databaseOf(library))) {
            // A sample library without a database must be refused as not found.
            EXPECT_EQ(errorOf([&] { copyOf(library); }), ReadError::notFound(databaseOf(library).string()));
        } else {
            // Uses the standard free-space question against the real disk.
            auto copy = copyOf(library, {}, 3, nullptr, 30.0, fastTiming(), DatabaseCopyProbes::standard());
            EXPECT_TRUE(copy->notes().empty());
            EXPECT_EQ(copy->badBytes(), 0);
            for (const char* suffix : {"", "-wal", "-shm"})
                EXPECT_EQ(testsupport::readFile(withSuffix(copy->database(), suffix)),
                          contents.at(withSuffix(databaseOf(library), suffix)))
                    << suffix;
            // The copy must not leave a lock file next to its database.
            EXPECT_FALSE(fs::exists(copy->folder() / "Photos.sqlite.lock"));
        }

        testsupport::expectTreeUnchanged(library, before);
    }
}
