/*
 * Drives OriginalsInspector.inspect over temporary libraries built by ScanLibrary and over files
 * placed outside them, then checks the entries per pk, the groups of files of no photo, and the
 * report's state and text. inspect goes over the snapshot's assets first and then makes a second
 * pass over the originals folder for files of no photo. Hooks on the inspector (beforeListing,
 * beforeOutsideCheck and listHooks.statusFault) let a test hold a listing or a file check at a
 * Gate to play a stalled disk. stallTimeout and slowLookLimit are cut to fractions of a second so
 * these limits trip quickly, and GateGuard opens each gate at the end of its test so held hooks
 * can return.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "photo-engine/scan/OriginalsInspector.h"
#include "support/ScanFixtures.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

using namespace snapwarden;
using testsupport::ScanLibrary;
using testsupport::TempDir;
using testsupport::uuidFor;
using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

namespace {

// A door that blocked hooks wait at until the test opens it (or 20 s pass,
// so a failing test never hangs the suite).
struct Gate {
    // Guards open; the condition variable sleeps under it.
    std::mutex lock;
    std::condition_variable changed;
    // Once true it stays true, so any later wait returns at once.
    bool open = false;
    // Counts the hook calls that reached the gate, whether or not they had to wait; tests read it
    // to see how many checks were tried.
    std::atomic<int> waiting{0};

    // The count goes up before the lock is taken, so it is seen even while the caller blocks. The
    // 20 s bound lets a hook return if no one ever releases the gate.
    void wait() {
        ++waiting;
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return open; });
    }
    // Sets open under the lock before notifying, so a waiter cannot miss the change between
    // checking the flag and going to sleep.
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
};

// Opens the gate when the test ends, whatever happened.
struct GateGuard {
    // Held through a shared_ptr because hooks copy it into the inspector; a hook still blocked
    // after inspect returned keeps the gate alive.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Releasing on destruction lets any hook still held finish when the test scope ends, pass or
    // fail.
    ~GateGuard() { gate->release(); }
};

// Uses a short timing slice and "/" as the only mount point; tests that need separate volumes set
// their own mount points.
OriginalsInspector fastInspector() {
    OriginalsInspector inspector;
    inspector.timing.slice = 0.01;
    inspector.mountPoints = [] { return std::vector<std::string>{"/"}; };
    return inspector;
}

// Returns a static empty entry after recording a failure when the pk has no entry, so the caller
// can go on comparing with a valid reference.
const OriginalEntry& entryOf(const OriginalsReport& report, std::int64_t pk) {
    static const OriginalEntry none;
    auto it = report.entries.find(pk);
    if (it == report.entries.end()) {
        ADD_FAILURE() << "no entry for " << pk;
        return none;
    }
    return it->second;
}

// The absolute path of a file in the library, in the form the report writes paths.
std::string under(const ScanLibrary& lib, const std::string& relative) { return (lib.path() / relative).native(); }

}  // namespace

// With no assets, the first progress is 0 of 0 and no entries are made, but the second pass still
// finds the one file in originals as a file of no photo.
TEST(OriginalsInspectorTest, EmptySnapshotReportsZeroOfZeroAndRunsTheSecondPass) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    lib.file("originals/A/" + uuidFor(7) + ".jpeg", 4);
    std::vector<ScanProgress> seen;
    auto report = fastInspector().inspect(lib.snapshot, nullptr, [&](const ScanProgress& p) { seen.push_back(p); });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (ScanProgress{ScanStage::checkingFiles, 0, 0, false}));
    EXPECT_TRUE(report.entries.empty());
    EXPECT_EQ(report.unknownFiles.size(), 1u);
    EXPECT_TRUE(report.state.isComplete());
}

// Builds one library with one case per asset and runs a single inspect; each block of expectations
// below matches a block of setup here.
TEST(OriginalsInspectorTest, MatchesOriginalsCompanionsAndSmallerCopies) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    // Found under another letter case: the path uses the name on disk.
    Asset& cased = lib.photo(uuidFor(1), -1);
    // The snapshot names the file in lower case while the disk holds it in upper case. The lookup
    // still finds it, and the entry keeps the name as it is on disk.
    cased.fileName = "img_0001.jpg";
    lib.file("originals/0/IMG_0001.JPG", 20);
    // A Live Photo with its video, and one without.
    Asset& live = lib.photo(uuidFor(2), 30, "heic");
    live.isLivePhoto = true;
    lib.file("originals/0/" + uuidFor(2) + "_3.mov", 40);
    lib.file("originals/0/" + uuidFor(2) + "_4.mov", 0);  // empty: not a companion
    Asset& lonely = lib.photo(uuidFor(3), 30, "heic");
    lonely.isLivePhoto = true;
    // A size the database disagrees with.
    Asset& resized = lib.photo(uuidFor(4), 12);
    // The database says 13 bytes while the file holds 12, so the original is present but with a
    // differing size.
    resized.originalFileSize = 13;
    // Empty in "originals", whole in the shared-library root.
    Asset& second = lib.photo(uuidFor(5), 0);
    lib.file("scopes/syndication/originals/0/" + uuidFor(5) + ".jpeg", 50);
    // Only empty, no smaller copy.
    Asset& empty = lib.photo(uuidFor(6), 0);
    // No original; a thumbnail and a JPEG derivative: the JPEG is taken.
    Asset& derived = lib.photo(uuidFor(7), -1);
    derived.isOnlyInCloud = true;
    lib.file("resources/derivatives/0/" + uuidFor(7) + "_1_105_c.jpeg", 9);
    lib.file("resources/derivatives/0/" + uuidFor(7) + ".THM", 90);
    // A video with only a still; and one with a small video beside a big still.
    Asset& still = lib.photo(uuidFor(8), -1, "mov");
    lib.file("resources/renders/0/" + uuidFor(8) + ".jpeg", 100);
    // A 10-byte mov under derivatives/masters is taken over a 1000-byte jpeg, so this video is not
    // reported as a still.
    Asset& video = lib.photo(uuidFor(9), -1, "mov");
    lib.file("resources/derivatives/0/" + uuidFor(9) + ".jpeg", 1000);
    lib.file("resources/derivatives/masters/0/" + uuidFor(9) + ".mov", 10);
    Asset& gone = lib.photo(uuidFor(10), -1);
    Asset& sharedItem = lib.photo(uuidFor(11), -1);
    // A shared-album item without a file is reported missing with the sharedAlbumItem reason
    // instead of notFound.
    sharedItem.isSharedAlbumItem = true;

    auto report = fastInspector().inspect(lib.snapshot);
    EXPECT_TRUE(report.state.isComplete()) << report.state.text;

    const auto& c = entryOf(report, cased.pk);
    EXPECT_EQ(c.status, Status::present);
    EXPECT_EQ(c.file, (ResolvedFile{under(lib, "originals/0/IMG_0001.JPG"), 20}));

    const auto& l = entryOf(report, live.pk);
    EXPECT_EQ(l.status, Status::present);
    EXPECT_FALSE(l.partnerMissing);
    ASSERT_EQ(l.companions.size(), 1u);
    EXPECT_EQ(l.companions[0], (ResolvedFile{under(lib, "originals/0/" + uuidFor(2) + "_3.mov"), 40}));
    EXPECT_TRUE(entryOf(report, lonely.pk).partnerMissing);
    EXPECT_EQ(entryOf(report, lonely.pk).statusText(),
              "Original present, but its Live Photo video or paired file is not in this copy");

    EXPECT_EQ(entryOf(report, resized.pk).status, Status::presentSizeDiffers);
    // The original is taken from the shared-library root because its copy in originals is empty.
    EXPECT_EQ(entryOf(report, second.pk).file->path, under(lib, "scopes/syndication/originals/0/" + uuidFor(5) + ".jpeg"));
    EXPECT_EQ(entryOf(report, empty.pk), OriginalEntry::bare(Status::missing, Reason::emptyFile));

    // The derivative's reason is onlyInCloud, matching the isOnlyInCloud flag set on this asset
    // above.
    const auto& d = entryOf(report, derived.pk);
    EXPECT_EQ(d.status, Status::derivativeOnly);
    EXPECT_EQ(d.reason, Reason::onlyInCloud);
    EXPECT_EQ(d.file->path, under(lib, "resources/derivatives/0/" + uuidFor(7) + "_1_105_c.jpeg"));

    const auto& s = entryOf(report, still.pk);
    EXPECT_TRUE(s.isStillOfVideo);
    EXPECT_EQ(s.statusText(), "Only a still picture of this video here: the video is missing");
    const auto& v = entryOf(report, video.pk);
    EXPECT_FALSE(v.isStillOfVideo);
    EXPECT_EQ(v.file->size, 10);

    EXPECT_EQ(entryOf(report, gone.pk), OriginalEntry::bare(Status::missing, Reason::notFound));
    EXPECT_EQ(entryOf(report, sharedItem.pk), OriginalEntry::bare(Status::missing, Reason::sharedAlbumItem));
    // Neither the empty _4.mov nor the files under resources are listed as files of no photo.
    EXPECT_TRUE(report.unknownFiles.empty());
}

// In the second pass, files in originals whose UUID no asset has are grouped by the UUID as
// written, so the upper and lower spellings of one UUID make two groups. A known asset's UUID
// claims its file whatever the case.
TEST(OriginalsInspectorTest, FilesOfNoPhotoAreGroupedByUUIDAsWritten) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    Asset& known = lib.photo(uuidFor(1));
    (void)known;
    const std::string u2 = uuidFor(0xABC);
    std::string lower2 = u2;
    for (char& ch : lower2) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The known photo's file goes in the folder named by its UUID's first character, under the
    // UUID in lower case.
    lib.file("originals/" + uuidFor(1).substr(0, 1) + "/" + [] {
        std::string s = uuidFor(1);
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }() + "_2.jpeg", 5);                                                   // claimed in lower case
    lib.file("originals/B/" + u2 + "_2.jpg", 7);
    lib.file("originals/B/" + u2 + ".jpg", 8);
    lib.file("originals/B/" + lower2 + ".jpg", 9);                         // a second group
    lib.file("originals/C/" + uuidFor(0xC1) + ".heic", 0);                 // empty, dropped
    lib.file("originals/C/" + uuidFor(0xC1) + "_3.mov", 11);               // the main file
    lib.file("originals/C/" + uuidFor(0xC2) + ".heic", 0);                 // all empty
    // This name and the next two are not UUIDs (one character short, a letter in place of a dash,
    // a non-hex G), so they make no group.
    lib.file("originals/C/" + uuidFor(0xC3).substr(0, 35), 3);             // 35 characters
    lib.file("originals/C/" + std::string("00000000X0000-0000-0000-000000000000.jpg"), 3);
    lib.file("originals/C/" + std::string("00000000-0000-0000-0000-00000000000G.jpg"), 3);
    lib.file("scopes/syndication/originals/C/" + uuidFor(0xC4) + ".jpg", 3);  // not searched
    lib.file("resources/derivatives/C/" + uuidFor(0xC5) + ".jpg", 3);

    auto report = fastInspector().inspect(lib.snapshot);
    // The three groups come in this order: upper u2, lower u2, then C1. The all-empty C2 group
    // goes to emptyUnknownFiles instead.
    ASSERT_EQ(report.unknownFiles.size(), 3u);
    const auto& upper = report.unknownFiles[0];
    EXPECT_EQ(upper.uuid, u2);
    EXPECT_EQ(upper.directory, "B");
    // The file without a suffix is the main one and the _2 file is its companion. For C1, the
    // empty heic is dropped and the _3.mov becomes the main file.
    EXPECT_EQ(upper.main, (ResolvedFile{under(lib, "originals/B/" + u2 + ".jpg"), 8}));
    ASSERT_EQ(upper.companions.size(), 1u);
    EXPECT_EQ(upper.companions[0].size, 7);
    EXPECT_TRUE(upper.modified.has_value());
    EXPECT_EQ(report.unknownFiles[1].uuid, lower2);
    EXPECT_EQ(report.unknownFiles[2].main.path, under(lib, "originals/C/" + uuidFor(0xC1) + "_3.mov"));
    EXPECT_TRUE(report.unknownFiles[2].companions.empty());
    ASSERT_EQ(report.emptyUnknownFiles.size(), 1u);
    EXPECT_EQ(report.emptyUnknownFiles[0].main, (ResolvedFile{under(lib, "originals/C/" + uuidFor(0xC2) + ".heic"), 0}));
}

// Assets flagged as referenced point at files in a temporary media folder outside the library, and
// each path is checked and classified.
TEST(OriginalsInspectorTest, ReferencedOriginalsOutsideTheLibrary) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    const auto diskA = dir.path() / "media" / "disk A";
    const auto diskB = dir.path() / "media" / "disk B";
    testsupport::writeFile(diskA / "Photos" / "a.jpg", "1234");
    testsupport::writeFile(diskA / "Photos" / "a.mov", "12345");
    testsupport::writeFile(diskA / ".hidden" / "h.jpg", "1");
    testsupport::writeFile(diskA / "Photos" / "notes.txt", "1");
    testsupport::writeFile(diskB / "empty.jpg", "");

    auto referenced = [&](std::uint64_t n, std::string path) -> Asset& {
        Asset& asset = lib.photo(uuidFor(n), -1);
        asset.isReferenced = true;
        asset.referencedPath = std::move(path);
        return asset;
    };
    Asset& present = referenced(1, (diskA / "Photos" / "a.jpg").native());
    present.isLivePhoto = true;
    present.referencedPartners = {(diskA / "Photos" / "a.mov").native()};
    // No such path exists, so this asset is reported as referencedFileGone. The hidden folder and
    // the text file below are refused, with their paths kept, and the empty file also counts as
    // gone.
    Asset& unplugged = referenced(2, "/media/nobody-here/Gone Disk/IMG_1.JPG");
    Asset& hidden = referenced(3, (diskA / ".hidden" / "h.jpg").native());
    Asset& notPhoto = referenced(4, (diskA / "Photos" / "notes.txt").native());
    Asset& emptyFile = referenced(5, (diskB / "empty.jpg").native());
    // A photo whose directory is an absolute folder.
    Asset absolute(99, uuidFor(99), (diskA / "Photos").native(), "a.jpg");
    absolute.originalFileSize = 5;
    lib.snapshot.assets.push_back(absolute);

    auto report = fastInspector().inspect(lib.snapshot);
    const auto& p = entryOf(report, present.pk);
    EXPECT_EQ(p.status, Status::referenced);
    EXPECT_TRUE(p.isOutsideLibrary);
    EXPECT_FALSE(p.partnerMissing);
    ASSERT_EQ(p.companions.size(), 1u);
    EXPECT_EQ(p.companions[0].size, 5);
    EXPECT_EQ(entryOf(report, unplugged.pk), OriginalEntry::bare(Status::missing, Reason::referencedFileGone));
    auto refused = OriginalEntry::bare(Status::missing, Reason::refusedLocation);
    refused.refusedPath = hidden.referencedPath;
    EXPECT_EQ(entryOf(report, hidden.pk), refused);
    refused.refusedPath = notPhoto.referencedPath;
    EXPECT_EQ(entryOf(report, notPhoto.pk), refused);
    EXPECT_EQ(entryOf(report, emptyFile.pk), OriginalEntry::bare(Status::missing, Reason::referencedFileGone));
    const auto& abs = entryOf(report, 99);
    EXPECT_EQ(abs.status, Status::presentSizeDiffers);
    // The referenced photo and the absolute-folder one count as outside the library; the missing
    // and refused ones do not.
    EXPECT_EQ(report.outsideLibraryCount(), 2);
    EXPECT_TRUE(report.state.isComplete());
}

// A crafted library may point its originals at the system's own folders:
// /proc/self/cwd leads to the current folder, /etc holds the system's files.
// They are refused places, never read.
TEST(OriginalsInspectorTest, OriginalsInSystemFoldersAreRefusedPlaces) {
    // Makes the temporary folder the current folder, so /proc/self/cwd/here.jpg would lead to a
    // real file. Restore puts the old folder back when the test leaves, even on an exception.
    TempDir dir;
    ScanLibrary lib(dir.path());
    testsupport::writeFile(dir.path() / "here.jpg", "from the current folder");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    struct Restore {
        std::filesystem::path to;
        ~Restore() { std::filesystem::current_path(to); }
    } restore{cwd};

    const std::vector<std::string> paths = {"/proc/self/cwd/here.jpg", "/etc/hostname.jpg", "/etc/passwd.jpg",
                                            "/sys/kernel/x.jpg", "/var/log/x.jpg", "/root/x.jpg"};
    std::vector<std::int64_t> keys;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Asset& asset = lib.photo(uuidFor(300 + i), -1);
        asset.isReferenced = true;
        asset.referencedPath = paths[i];
        keys.push_back(asset.pk);
    }
    auto report = fastInspector().inspect(lib.snapshot);
    // Every path ends missing with no file recorded. Only the first is checked for the exact
    // refused entry.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& entry = entryOf(report, keys[i]);
        EXPECT_EQ(entry.status, Status::missing) << paths[i];
        EXPECT_FALSE(entry.file) << paths[i];
    }
    auto refused = OriginalEntry::bare(Status::missing, Reason::refusedLocation);
    refused.refusedPath = paths[0];
    EXPECT_EQ(entryOf(report, keys[0]), refused);
    EXPECT_EQ(report.outsideLibraryCount(), 0);
}

// Two referenced files sit on a drive whose checks block, and one sits on a healthy drive. One
// stalled check marks both files of the slow drive unchecked without trying the second, while the
// fine drive is still checked. The whole inspect ends well within the gate's 20 s.
TEST(OriginalsInspectorTest, AStalledDriveCostsOneLimitAndOnlyItsOwnFiles) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    const auto slow = dir.path() / "media" / "slow";
    const auto fine = dir.path() / "media" / "fine";
    testsupport::writeFile(slow / "1.jpg", "1");
    testsupport::writeFile(slow / "2.jpg", "2");
    testsupport::writeFile(fine / "3.jpg", "3");
    GateGuard gate;
    OriginalsInspector inspector = fastInspector();
    inspector.stallTimeout = 0.3;
    // These mount points make slow and fine separate volumes, so the stall is charged to one of
    // them.
    inspector.mountPoints = [=] { return std::vector<std::string>{"/", slow.native(), fine.native()}; };
    inspector.beforeOutsideCheck = [g = gate.gate, slow](const std::string& path) {
        if (path.starts_with(slow.native())) g->wait();
    };
    std::int64_t pk = 1;
    // These assets are not flagged referenced; a referencedPath alone leads to the check outside
    // the library.
    for (const auto& path : {slow / "1.jpg", slow / "2.jpg", fine / "3.jpg"}) {
        Asset asset(pk, uuidFor(static_cast<std::uint64_t>(pk)), "0", "x.jpg");
        ++pk;
        asset.referencedPath = path.native();
        lib.snapshot.assets.push_back(asset);
    }
    const auto start = std::chrono::steady_clock::now();
    auto report = inspector.inspect(lib.snapshot);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto unchecked = OriginalEntry::bare(Status::unchecked, Reason::folderUnreadable);
    EXPECT_EQ(entryOf(report, 1), unchecked);
    EXPECT_EQ(entryOf(report, 2), unchecked);
    EXPECT_EQ(entryOf(report, 3).status, Status::referenced);
    EXPECT_EQ(gate.gate->waiting.load(), 1);  // the second file of the slow drive was not tried
    EXPECT_LT(took, 5.0);
    ASSERT_TRUE(report.state.isPartlyUnreadable());
    EXPECT_EQ(report.state.text,
              "Some files outside this library could not be read. 2 items are in those places and could not be "
              "checked, so their originals are not saved. A later scan may reach more, if the disk answers better.");
}

// statusFault receives an entry's name during a listing. Blocking it on the placeholder stalls
// only the listing of originals/B, so that folder's asset is unchecked while the asset in the
// other folder is still found.
TEST(OriginalsInspectorTest, AStalledListingMarksItsFolderUnreadable) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    Asset& a = lib.photo(uuidFor(0xA0), 5);
    Asset& b = lib.photo(uuidFor(0xB0), -1);  // in a folder whose listing hangs
    b.directory = "B";
    lib.file("originals/B/placeholder", 1);
    GateGuard gate;
    OriginalsInspector inspector = fastInspector();
    inspector.stallTimeout = 0.3;
    inspector.listHooks.statusFault = [g = gate.gate](std::string_view name) {
        if (name == "placeholder") g->wait();
        return 0;
    };
    auto report = inspector.inspect(lib.snapshot);
    EXPECT_EQ(entryOf(report, a.pk).status, Status::present);
    EXPECT_EQ(entryOf(report, b.pk), OriginalEntry::bare(Status::unchecked, Reason::folderUnreadable));
    EXPECT_EQ(report.unreadableFolders, (std::vector<std::string>{"originals/B"}));
    ASSERT_TRUE(report.state.isPartlyUnreadable());
    EXPECT_EQ(report.state.text,
              "The folder originals/B could not be read in full. 1 item is in those places and could not be checked, "
              "so its original is not saved. A later scan may reach more, if the disk answers better.");
}

// Eight assets sit each in their own folder under every original and smaller-copy root, and every
// status lookup blocks. The inspector ends the whole check as interrupted, naming the library,
// with all eight unchecked and no folder marked unreadable.
TEST(OriginalsInspectorTest, SixSilentLooksInARowEndTheCheck) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    // Every root of every folder has an entry whose status never comes.
    for (int i = 0; i < 8; ++i) {
        Asset& asset = lib.photo(uuidFor(static_cast<std::uint64_t>(i)), -1);
        asset.directory = "D" + std::to_string(i);
        for (const auto root : OriginalsInspector::originalRoots())
            lib.file(std::string(root) + "/" + asset.directory + "/zz", 1);
        for (const auto root : OriginalsInspector::smallerCopyRoots())
            lib.file(std::string(root) + "/" + asset.directory + "/zz", 1);
    }
    GateGuard gate;
    OriginalsInspector inspector = fastInspector();
    // Both limits are cut to fractions of a second so that the run of silent looks ends well
    // within the 10 s bound checked below.
    inspector.stallTimeout = 0.2;
    inspector.slowLookLimit = 0.1;
    inspector.listHooks.statusFault = [g = gate.gate](std::string_view) {
        g->wait();
        return 0;
    };
    const auto start = std::chrono::steady_clock::now();
    auto report = inspector.inspect(lib.snapshot);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(report.state.isInterrupted());
    EXPECT_EQ(report.state.text, "\"Test\" stopped answering, so the check of its files did not finish.");
    EXPECT_EQ(report.count(Status::unchecked), 8);
    EXPECT_TRUE(report.unreadableFolders.empty());  // the second pass was not reached
    EXPECT_LT(took, 10.0);
}

// beforeListing cancels the token and then blocks the listing. inspect still returns an
// interrupted report, and the asset is unchecked with no reason.
TEST(OriginalsInspectorTest, ACancelDuringAListingStopsTheCheck) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    Asset& asset = lib.photo(uuidFor(1), 3);
    GateGuard gate;
    auto token = std::make_shared<CancelToken>();
    OriginalsInspector inspector = fastInspector();
    inspector.beforeListing = [g = gate.gate, token](const std::string&) {
        token->cancel();
        g->wait();
    };
    auto report = inspector.inspect(lib.snapshot, token);
    ASSERT_TRUE(report.state.isInterrupted());
    EXPECT_EQ(report.state.text, "The check of the files was stopped before it finished.");
    EXPECT_EQ(entryOf(report, asset.pk), OriginalEntry::bare(Status::unchecked));
}

TEST(OriginalsInspectorTest, AVolumeThatCannotBeRecordedCountsAsGone) {
    TempDir dir;
    // No library folder exists at this path, so the disk holding "Gone" is reported as
    // disconnected and the asset is left unchecked.
    LibrarySnapshot snapshot(dir.path() / "Gone.photoslibrary", "Gone");
    snapshot.assets.emplace_back(1, uuidFor(1), "0", "a.jpg");
    auto report = fastInspector().inspect(snapshot);
    ASSERT_TRUE(report.state.isInterrupted());
    EXPECT_EQ(report.state.text, "The disk with \"Gone\" was disconnected, so the check of its files did not finish.");
    EXPECT_EQ(entryOf(report, 1).status, Status::unchecked);
}

// originals/0 is a symbolic link to a folder outside the library. The asset in it is refused, and
// the derivative in resources/derivatives/0 is not used in its place.
TEST(OriginalsInspectorTest, FoldersThatLeadOutOfTheLibraryAreNotRead) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    const auto outside = dir.path() / "outside";
    testsupport::writeFile(outside / (uuidFor(1) + ".jpeg"), "abc");
    testsupport::writeFile(outside / (uuidFor(2) + ".jpeg"), "abc");
    std::filesystem::create_symlink(outside, lib.path() / "originals" / "0");
    Asset& asset = lib.photo(uuidFor(1), -1);
    lib.file("resources/derivatives/0/" + uuidFor(1) + ".jpeg", 5);  // not looked at
    auto report = fastInspector().inspect(lib.snapshot);
    EXPECT_EQ(entryOf(report, asset.pk), OriginalEntry::bare(Status::missing, Reason::refusedLocation));
    EXPECT_TRUE(report.unknownFiles.empty());  // the linked folder is passed over in the second pass
    EXPECT_TRUE(report.state.isComplete());

    // An "originals" folder that is itself a link out: no files of no photo.
    ScanLibrary linked(dir.path() / "second");
    // Replaces the fixture's originals folder with a link, so the second pass finds no originals
    // folder of the library's own to list.
    std::filesystem::remove(linked.path() / "originals");
    std::filesystem::create_directories(dir.path() / "elsewhere" / "0");
    testsupport::writeFile(dir.path() / "elsewhere" / "0" / (uuidFor(3) + ".jpeg"), "abc");
    std::filesystem::create_symlink(dir.path() / "elsewhere", linked.path() / "originals");
    auto second = fastInspector().inspect(linked.snapshot);
    EXPECT_TRUE(second.unknownFiles.empty());
    EXPECT_TRUE(second.unreadableFolders.empty());
}

// Runs inspect in an unprivileged child process, since root can read a folder regardless of its
// mode. The child returns a distinct code for each failed check, so a non-zero exit code names the
// check that failed.
TEST(OriginalsInspectorTest, ARefusedFolderIsNamedAndItsPhotosAreNotRead) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    Asset& open = lib.photo(uuidFor(0xA1), 4);
    Asset& locked = lib.photo(uuidFor(0xB1), 4);
    locked.directory = "B";
    lib.file("originals/B/" + locked.fileName, 4);
    // The temporary folder must be reachable by the unprivileged child, while originals/B can be
    // read only by its owner.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((lib.path() / "originals" / "B").c_str(), 0700), 0);
    const auto openPK = open.pk;
    const auto lockedPK = locked.pk;
    const LibrarySnapshot snapshot = lib.snapshot;
    auto child = testsupport::runUnprivileged([&] {
        auto report = fastInspector().inspect(snapshot);
        if (report.entries.at(openPK).status != Status::present) return 1;
        if (report.entries.at(lockedPK) != OriginalEntry::bare(Status::missing, Reason::accessDenied)) return 2;
        if (report.deniedFolders != std::vector<std::string>{"originals/B"}) return 3;
        if (!report.state.isPartlyUnreadable()) return 4;
        if (report.state.text !=
            "macOS refused access to the folder originals/B, which holds 1 item. This is about permissions, not "
            "damage. Check that Snapwarden has Full Disk Access in System Settings. On an external disk, turn on "
            "\"Ignore ownership on this volume\" in Finder's Get Info. Then scan again.")
            return 5;
        return 0;
    });
    ::chmod((lib.path() / "originals" / "B").c_str(), 0755);
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}

// The check of slow/2.jpg blocks after slow/1.jpg and fine/a.jpg were answered, so those two keep
// their referenced entries. slow/2.jpg and slow/3.jpg are unchecked, and slow/3.jpg is never
// tried.
TEST(OriginalsInspectorTest, ADriveThatStallsMidwayKeepsTheAnswersItGave) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    const auto slow = dir.path() / "media" / "slow";
    const auto fine = dir.path() / "media" / "fine";
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) testsupport::writeFile(slow / name, "12");
    testsupport::writeFile(fine / "a.jpg", "123");
    GateGuard gate;
    OriginalsInspector inspector = fastInspector();
    inspector.stallTimeout = 0.3;
    inspector.mountPoints = [=] { return std::vector<std::string>{"/", slow.native(), fine.native()}; };
    inspector.beforeOutsideCheck = [g = gate.gate, slow](const std::string& path) {
        if (path == (slow / "2.jpg").native()) g->wait();
    };
    std::int64_t pk = 1;
    for (const auto& path : {slow / "1.jpg", fine / "a.jpg", slow / "2.jpg", slow / "3.jpg"}) {
        Asset asset(pk, uuidFor(static_cast<std::uint64_t>(pk)), "0", "x.jpg");
        ++pk;
        asset.referencedPath = path.native();
        lib.snapshot.assets.push_back(asset);
    }
    auto report = inspector.inspect(lib.snapshot);
    const auto unchecked = OriginalEntry::bare(Status::unchecked, Reason::folderUnreadable);
    EXPECT_EQ(entryOf(report, 1).status, Status::referenced);
    EXPECT_EQ(entryOf(report, 1).file->size, 2);
    EXPECT_EQ(entryOf(report, 2).status, Status::referenced);
    EXPECT_EQ(entryOf(report, 3), unchecked);
    EXPECT_EQ(entryOf(report, 4), unchecked);
    EXPECT_EQ(gate.gate->waiting.load(), 1);  // the file after the stall was not tried
}

// Files of no photo in a folder that also holds a known photo come from the listing made for that
// photo. beforeListing counts listings of originals/0 to show that the second pass does not list
// the folder again.
TEST(OriginalsInspectorTest, FilesOfNoPhotoBesideKnownPhotosComeFromTheFirstListing) {
    TempDir dir;
    ScanLibrary lib(dir.path());
    lib.photo(uuidFor(1), 4);
    lib.file("originals/0/" + uuidFor(0x0D) + ".jpeg", 5);
    lib.file("originals/0/" + uuidFor(0x0D) + "_3.mov", 6);
    auto listings = std::make_shared<std::atomic<int>>(0);
    OriginalsInspector inspector = fastInspector();
    const std::string folder = under(lib, "originals/0");
    inspector.beforeListing = [listings, folder](const std::string& path) {
        if (path == folder) ++*listings;
    };
    auto report = inspector.inspect(lib.snapshot);
    EXPECT_EQ(entryOf(report, 1).status, Status::present);
    ASSERT_EQ(report.unknownFiles.size(), 1u);
    EXPECT_EQ(report.unknownFiles[0].uuid, uuidFor(0x0D));
    EXPECT_EQ(report.unknownFiles[0].directory, "0");
    EXPECT_EQ(report.unknownFiles[0].main, (ResolvedFile{under(lib, "originals/0/" + uuidFor(0x0D) + ".jpeg"), 5}));
    ASSERT_EQ(report.unknownFiles[0].companions.size(), 1u);
    EXPECT_EQ(listings->load(), 1);  // listed in full once, not again by the second pass
}
