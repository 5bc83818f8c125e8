/*
 * Tests the folder listing functions. FS::list returns either a complete, name-sorted vector of
 * entries or a ListFailure. FS::partialList returns a PartialList that counts bad and denied
 * entries and writes its progress into a shared ListBox, which a caller can snapshot while the
 * listing still runs. ListHooks inject a fault for a named entry's status or for a numbered
 * directory read, so single entries can be made to fail, vanish, stall or slow down. Permission
 * cases run in an unprivileged child process, and DiskPatience::run wraps listings with a time
 * limit fed by heartbeats.
 */
#include "photo-engine/disk/FS.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "photo-engine/disk/DiskPatience.h"
#include "platform/Thread.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
namespace FS = snapwarden::FS;
namespace DiskPatience = snapwarden::DiskPatience;
using snapwarden::Heartbeat;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Timing passed as the last argument to every DiskPatience::run call here; its small values keep
// the guarded runs short.
const snapwarden::PatienceTiming fast{0.01, 0.2};

// Reduces entries to their display names, so a whole listing can be compared in order with one
// expected vector.
std::vector<std::string> names(const std::vector<FS::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// The unprivileged child must be able to reach the test's folder.
void openToOthers(const TempDir& dir) { ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0); }

// Creates a named pipe; opening one for reading blocks until a writer appears, which is what the
// FIFO test guards against.
void makeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << strerror(errno); }

// A folder of five files, a to e.
void fillFive(const fs::path& folder) {
    // Each file's content is its own one-letter name.
    for (const char* n : {"a", "b", "c", "d", "e"}) writeFile(folder / n, n);
}

}  // namespace

TEST(Listing, EmptyFolderListsNothing) {
    TempDir dir;
    auto box = std::make_shared<FS::ListBox>();
    // An empty folder is a success with every count at zero and code 0, not a ListFailure.
    auto result = FS::partialList(dir.path(), nullptr, box);
    ASSERT_TRUE(std::holds_alternative<FS::PartialList>(result));
    const auto& list = std::get<FS::PartialList>(result);
    EXPECT_TRUE(list.entries.empty());
    EXPECT_EQ(list.badEntries, 0);
    EXPECT_EQ(list.deniedEntries, 0);
    EXPECT_FALSE(list.stoppedEarly);
    EXPECT_EQ(list.code, 0);
}

TEST(Listing, EntriesCarryKindSizeAndWholeSecondDates) {
    TempDir dir;
    writeFile(dir / "photo.jpg", "12345");
    fs::create_directory(dir / "sub");
    fs::create_symlink("sub", dir / "link");
    makeFifo(dir / "pipe");
    // Both times are one whole second plus 0.7 s; the listing must report 1000000000, so the
    // fraction is dropped rather than rounded up to 1000000001.
    const timespec times[2] = {{1000000000, 700000000}, {1000000000, 700000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "photo.jpg").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    auto result = FS::list(dir.path(), nullptr);
    ASSERT_TRUE(std::holds_alternative<std::vector<FS::Entry>>(result));
    const auto& entries = std::get<std::vector<FS::Entry>>(result);
    // The symlink "link" points at a folder yet is listed as special, so the listing does not
    // follow links; the FIFO is special too.
    ASSERT_EQ(names(entries), (std::vector<std::string>{"link", "photo.jpg", "pipe", "sub"}));
    EXPECT_EQ(entries[0].kind, FS::Kind::special);
    EXPECT_EQ(entries[1].kind, FS::Kind::regular);
    EXPECT_EQ(entries[1].size, 5);
    EXPECT_EQ(entries[1].modified, platform::Date::fromUnix(1000000000));
    EXPECT_EQ(entries[2].kind, FS::Kind::special);
    EXPECT_EQ(entries[3].kind, FS::Kind::directory);
    // rawName is the on-disk name relative to the folder, kept apart from the display name.
    EXPECT_EQ(entries[1].rawName, fs::path("photo.jpg"));
}

TEST(Listing, SortsByCodePointsOfCanonicalForms) {
    TempDir dir;
    for (const char* n : {"b", "a", "C"}) writeFile(dir / n, "");
    auto result = FS::list(dir.path(), nullptr);
    ASSERT_TRUE(std::holds_alternative<std::vector<FS::Entry>>(result));
    // "C" sorts before "a" because upper-case letters have lower code points and there is no case
    // folding.
    EXPECT_EQ(names(std::get<std::vector<FS::Entry>>(result)), (std::vector<std::string>{"C", "a", "b"}));

    // "é" decomposed sorts as the composed one would (after "f" by bytes it
    // would not); canonically equal names keep their order.
    const std::string decomposed = "e\xCC\x81" "b";
    const std::string composed = "\xC3\xA9" "a";
    std::vector<FS::Entry> entries(4);
    entries[0].name = decomposed;
    entries[1].name = "f";
    entries[2].name = composed;
    entries[3].name = "\xC3\xA9" "b";
    // Trace: "f" comes first because it is below every é form. The composed form followed by "a"
    // comes before the decomposed form followed by "b" because, once canonical, they differ only
    // in a versus b. The decomposed form and the last entry are canonically equal, so the stable
    // sort keeps the decomposed one first.
    FS::sortByName(entries);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"f", composed, decomposed, "\xC3\xA9" "b"}));
}

TEST(Listing, NamesThatAreNotUTF8AreRepairedButReachable) {
    TempDir dir;
    const std::string raw = "bad\xFFname.jpg";
    // The name holds a byte that is not valid UTF-8, and it is written to disk as raw bytes.
    writeFile(dir.path() / fs::path(raw), "x");
    auto result = FS::list(dir.path(), nullptr);
    ASSERT_TRUE(std::holds_alternative<std::vector<FS::Entry>>(result));
    const auto& entries = std::get<std::vector<FS::Entry>>(result);
    ASSERT_EQ(entries.size(), 1u);
    // The display name is repaired into valid UTF-8, while the rest of the name is kept as it was.
    EXPECT_EQ(entries[0].name, "bad\xEF\xBF\xBDname.jpg");
    // Joining rawName to the folder still reaches the real file, so a repaired display name does
    // not lose access to the file.
    EXPECT_EQ(FS::kind(dir.path() / entries[0].rawName, false), FS::Kind::regular);
}

TEST(Listing, FolderThatCannotBeOpened) {
    TempDir dir;
    writeFile(dir / "file", "x");
    makeFifo(dir / "pipe");
    // Every path that is not an openable folder maps to missing, including a regular file and a
    // FIFO.
    struct Case {
        fs::path path;
        FS::ListFailure failure;
    } cases[] = {
        {dir / "absent", FS::ListFailure::missing()},
        {dir / "file", FS::ListFailure::missing()},  // ENOTDIR
        {dir / "pipe", FS::ListFailure::missing()},  // refused before it is opened
        {dir / "absent" / "deeper", FS::ListFailure::missing()},
    };
    for (const auto& c : cases) {
        auto box = std::make_shared<FS::ListBox>();
        auto result = FS::partialList(c.path, nullptr, box);
        ASSERT_TRUE(std::holds_alternative<FS::ListFailure>(result)) << c.path;
        EXPECT_EQ(std::get<FS::ListFailure>(result), c.failure) << c.path;
        // Even on failure the box gains no entries.
        EXPECT_TRUE(box->snapshot().entries.empty());
    }
}

TEST(Listing, FolderRefusedForPermissionIsDenied) {
    TempDir dir;
    openToOthers(dir);
    fs::create_directory(dir / "locked");
    writeFile(dir / "locked" / "a", "x");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0700), 0);
    const fs::path locked = dir / "locked";
    // The child reports through its exit code: 0 only when the listing fails with exactly denied.
    auto child = testsupport::runUnprivileged([locked] {
        auto result = FS::list(locked, nullptr);
        auto* failure = std::get_if<FS::ListFailure>(&result);
        return failure && *failure == FS::ListFailure::denied() ? 0 : 1;
    });
    // Skips the test when an unprivileged child cannot be started.
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}

// Readable but not searchable: the names can be read, their status is refused.
TEST(Listing, EntriesRefusedForPermissionAreCountedNotListed) {
    TempDir dir;
    openToOthers(dir);
    const fs::path folder = dir / "names-only";
    fs::create_directory(folder);
    fillFive(folder);
    // 0744 gives others read but not search, so names can be read while every entry's status is
    // refused with EACCES.
    ASSERT_EQ(::chmod(folder.c_str(), 0744), 0);
    auto child = testsupport::runUnprivileged([folder] {
        auto box = std::make_shared<FS::ListBox>();
        auto partial = FS::partialList(folder, nullptr, box);
        auto* list = std::get_if<FS::PartialList>(&partial);
        if (!list) return 1;
        // All five names are counted as denied and none as bad, and the recorded code is EACCES.
        if (list->deniedEntries != 5 || list->badEntries != 0 || list->code != EACCES) return 2;
        if (!list->entries.empty() || list->stoppedEarly) return 3;
        // The complete listing of the same folder succeeds with no entries, so denied entries do
        // not fail it, unlike the bad entry in the next test.
        auto complete = FS::list(folder, nullptr);
        auto* entries = std::get_if<std::vector<FS::Entry>>(&complete);
        return entries && entries->empty() ? 0 : 4;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}

TEST(Listing, OneBadEntryFailsTheCompleteListingButNotThePartialOne) {
    TempDir dir;
    fillFive(dir.path());
    FS::ListHooks hooks;
    // The hook returns the errno to inject for a named entry, with 0 meaning no fault; only "c"
    // fails, with EIO.
    hooks.statusFault = [](std::string_view name) { return name == "c" ? EIO : 0; };

    auto box = std::make_shared<FS::ListBox>();
    auto partial = FS::partialList(dir.path(), nullptr, box, hooks);
    ASSERT_TRUE(std::holds_alternative<FS::PartialList>(partial));
    const auto& list = std::get<FS::PartialList>(partial);
    // The partial listing leaves "c" out, counts it as bad and keeps EIO as its code.
    EXPECT_EQ(names(list.entries), (std::vector<std::string>{"a", "b", "d", "e"}));
    EXPECT_EQ(list.badEntries, 1);
    EXPECT_EQ(list.code, EIO);
    EXPECT_FALSE(list.stoppedEarly);

    // In the complete listing, one bad entry turns the whole result into unavailable(EIO).
    auto complete = FS::list(dir.path(), nullptr, hooks);
    ASSERT_TRUE(std::holds_alternative<FS::ListFailure>(complete));
    EXPECT_EQ(std::get<FS::ListFailure>(complete), FS::ListFailure::unavailable(EIO));
}

TEST(Listing, EntryThatVanishesIsLeftOutAndCountedNowhere) {
    TempDir dir;
    fillFive(dir.path());
    const fs::path folder = dir.path();
    FS::ListHooks hooks;
    // The hook deletes "b" just before its status is looked up, so the lookup finds nothing, as if
    // the file vanished between read and status.
    hooks.statusFault = [folder](std::string_view name) {
        if (name == "b") fs::remove(folder / "b");
        return 0;
    };
    auto box = std::make_shared<FS::ListBox>();
    auto partial = FS::partialList(folder, nullptr, box, hooks);
    ASSERT_TRUE(std::holds_alternative<FS::PartialList>(partial));
    const auto& list = std::get<FS::PartialList>(partial);
    EXPECT_EQ(names(list.entries), (std::vector<std::string>{"a", "c", "d", "e"}));
    // A vanished entry is neither bad nor denied, and the code stays 0.
    EXPECT_EQ(list.badEntries + list.deniedEntries, 0);
    EXPECT_EQ(list.code, 0);
}

TEST(Listing, ReadingThatFailsMidwayKeepsWhatWasFound) {
    TempDir dir;
    fillFive(dir.path());
    FS::ListHooks hooks;
    // ".", ".." and three names, then the disk fails.
    hooks.readFault = [](std::size_t index) { return index == 5 ? EIO : 0; };

    auto box = std::make_shared<FS::ListBox>();
    auto partial = FS::partialList(dir.path(), nullptr, box, hooks);
    ASSERT_TRUE(std::holds_alternative<FS::PartialList>(partial));
    const auto& list = std::get<FS::PartialList>(partial);
    EXPECT_TRUE(list.stoppedEarly);
    EXPECT_EQ(list.code, EIO);
    EXPECT_GE(list.entries.size(), 3u);  // "." and ".." may come anywhere
    EXPECT_LT(list.entries.size(), 5u);
    // The partial result is still sorted by name even though reading stopped early.
    EXPECT_TRUE(std::is_sorted(list.entries.begin(), list.entries.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));

    // In the complete listing, the read fault becomes unavailable(EIO).
    auto complete = FS::list(dir.path(), nullptr, hooks);
    ASSERT_TRUE(std::holds_alternative<FS::ListFailure>(complete));
    EXPECT_EQ(std::get<FS::ListFailure>(complete), FS::ListFailure::unavailable(EIO));
}

// A listing whose disk hangs on the third entry: the guarded run stalls and the
// box holds the first two, in the order the folder gave them.
TEST(Listing, StalledListingLeavesWhatItFoundInTheBox) {
    TempDir dir;
    fillFive(dir.path());
    // Shared between the hook, which runs on the listing thread, and the test; the shared_ptr
    // keeps it alive if the abandoned listing outlives the test body.
    struct Shared {
        platform::Signal release;
        std::mutex lock;
        std::vector<std::string> seen;
    };
    auto shared = std::make_shared<Shared>();
    auto box = std::make_shared<FS::ListBox>();
    const fs::path folder = dir.path();
    FS::ListHooks hooks;
    hooks.statusFault = [shared](std::string_view name) {
        std::unique_lock<std::mutex> guard(shared->lock);
        // The third status lookup blocks on release without recording its name, so seen holds
        // exactly the first two names, in read order.
        if (shared->seen.size() == 2) {
            guard.unlock();
            shared->release.wait();
            return 0;
        }
        shared->seen.emplace_back(name);
        return 0;
    };
    // With the hook blocked and no beats arriving, the run gives up after the 0.3 s limit and
    // reports a stall.
    auto result = DiskPatience::run(
        0.3, {}, {},
        [folder, box, hooks](const std::shared_ptr<Heartbeat>& beat) {
            return FS::partialList(folder, beat, box, hooks);
        },
        fast);
    EXPECT_TRUE(result.isStalled());
    // The snapshot is taken while the listing thread is still blocked, so it shows unsorted
    // entries in read order, matching seen.
    const auto sofar = box->snapshot();
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        EXPECT_EQ(names(sofar.entries), shared->seen);
    }
    // Releasing the signal lets the abandoned listing thread return.
    shared->release.set();
}

// FIFOs and devices are examined by status only: a listing of a folder full of
// them returns at once rather than blocking on an open.
TEST(Listing, FifosAndDevicesAreNeverOpened) {
    TempDir dir;
    makeFifo(dir / "pipe");
    // Creating a character device usually needs privilege; if it fails, the test goes on with only
    // the FIFO.
    const bool haveDevice = ::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const fs::path folder = dir.path();
    // If the listing opened the FIFO it would block with no writer, and the run would not finish
    // within 5 s.
    auto result = DiskPatience::run(
        5.0, {}, {}, [folder](const std::shared_ptr<Heartbeat>& beat) { return FS::list(folder, beat); },
        fast);
    ASSERT_TRUE(result.isFinished()) << "the listing blocked";
    const auto& listed = result.value();
    ASSERT_TRUE(std::holds_alternative<std::vector<FS::Entry>>(listed));
    for (const auto& entry : std::get<std::vector<FS::Entry>>(listed)) EXPECT_EQ(entry.kind, FS::Kind::special);
    EXPECT_EQ(std::get<std::vector<FS::Entry>>(listed).size(), haveDevice ? 2u : 1u);
    // Even when links are followed, a FIFO is special, and regularFileSize gives nothing for
    // anything not regular.
    EXPECT_EQ(FS::kind(dir / "pipe", true), FS::Kind::special);
    EXPECT_EQ(FS::regularFileSize(dir / "pipe"), std::nullopt);
    if (haveDevice) {
        EXPECT_EQ(FS::kind(dir / "null", true), FS::Kind::special);
    }
}

TEST(Listing, EveryEntryBeats) {
    TempDir dir;
    for (int i = 0; i < 20; ++i) writeFile(dir / ("f" + std::to_string(i)), "");
    const fs::path folder = dir.path();
    FS::ListHooks hooks;
    hooks.statusFault = [](std::string_view) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return 0;
    };
    // 20 entries of 40 ms each take twice the limit, but each beats.
    auto result = DiskPatience::run(
        0.4, {}, {},
        [folder, hooks](const std::shared_ptr<Heartbeat>& beat) { return FS::list(folder, beat, hooks); },
        fast);
    // Finishing rather than stalling shows the limit applies to the gap between beats, not to the
    // whole run.
    ASSERT_TRUE(result.isFinished());
    ASSERT_TRUE(std::holds_alternative<std::vector<FS::Entry>>(result.value()));
    EXPECT_EQ(std::get<std::vector<FS::Entry>>(result.value()).size(), 20u);
}

TEST(FileKind, OfPaths) {
    TempDir dir;
    writeFile(dir / "file", "abc");
    fs::create_directory(dir / "folder");
    fs::create_symlink("folder", dir / "to-folder");
    fs::create_symlink("file", dir / "to-file");
    fs::create_symlink("nowhere", dir / "dangling");
    // plain is the kind with links not followed; followed is the kind with links followed.
    struct Case {
        const char* name;
        FS::Kind plain;
        FS::Kind followed;
    } cases[] = {
        {"file", FS::Kind::regular, FS::Kind::regular},
        {"folder", FS::Kind::directory, FS::Kind::directory},
        {"to-folder", FS::Kind::special, FS::Kind::directory},
        {"to-file", FS::Kind::special, FS::Kind::regular},
        {"dangling", FS::Kind::special, FS::Kind::missing},
        {"absent", FS::Kind::missing, FS::Kind::missing},
        {"file/below", FS::Kind::missing, FS::Kind::missing},  // ENOTDIR
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FS::kind(dir / c.name, false), c.plain) << c.name;
        EXPECT_EQ(FS::kind(dir / c.name, true), c.followed) << c.name;
    }
    // A 5000-character name fails with ENAMETOOLONG, which maps to unavailable rather than
    // missing.
    EXPECT_EQ(FS::kind(std::string(5000, 'x'), false), FS::Kind::unavailable);  // ENAMETOOLONG

    EXPECT_EQ(FS::regularFileSize(dir / "file"), 3);
    EXPECT_EQ(FS::regularFileSize(dir / "folder"), std::nullopt);
    // regularFileSize does not follow links, so a link to a regular file has no size.
    EXPECT_EQ(FS::regularFileSize(dir / "to-file"), std::nullopt);
    EXPECT_EQ(FS::regularFileSize(dir / "absent"), std::nullopt);
}

TEST(FileKind, InsideAFolderRefusedForPermissionIsDenied) {
    TempDir dir;
    openToOthers(dir);
    fs::create_directory(dir / "locked");
    writeFile(dir / "locked" / "a", "x");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0700), 0);
    const fs::path inside = dir / "locked" / "a";
    auto child = testsupport::runUnprivileged([inside] {
        // Inside a folder the child cannot search, kind reports denied and the size is empty.
        return FS::kind(inside, false) == FS::Kind::denied && !FS::regularFileSize(inside) ? 0 : 1;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}
