/*
 * Exercises JournalReader::privateCopy, which copies the wanted files of a library's
 * resources/journals folder into a new working folder and reports the outcome as a CopyResult.
 * Each test builds a library in a TempDir with makeLibrary and usually fullJournalFolder, then
 * calls copyOf. Some tests inject failed or hanging reads through ChunkCopy hooks, most simply
 * through FileFaults. Results are compared with values such as kind none or copied,
 * unreadable(...), stalled(), cancelled() and noSpace(...). Where no copy is expected,
 * journalFolders() is compared before and after so that no working folder may remain, and copied
 * results are deleted with removeCopy. The last two tests run the copy and scanRecords on sample
 * libraries under SNAPWARDEN_SHARED_DATA.
 */
#include "photo-engine/reading/JournalCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "photo-engine/disk/SnapwardenTemporaryFiles.h"
#include "photo-engine/reading/JournalFormat.h"
#include "support/SampleData.h"
#include "support/JournalWriter.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"
#include "support/TreeState.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using JournalReader::CopyResult;
using testsupport::TempDir;
using testsupport::writeFile;
namespace pl = testsupport::plist;
namespace jw = testsupport::journal;

namespace {

// Timing handed to every privateCopy call made through copyOf, in place of whatever the caller
// would normally pass.
const JournalReader::CopyTiming fast{{0.01, 0.2}, 0.05, 0.01, 1.0};

// No free-space question: the suite's temporary volume is not the point.
const JournalReader::CopyProbes roomy{[](const fs::path&) { return std::optional<std::int64_t>(); }};

// Exact reason text expected in an unreadable result when the journals folder is denied or is a
// link leading out of the library; whole CopyResult values are compared, so the wording must
// match.
const std::string refused = "macOS refused access to them, or they lead outside the library";
// Reason expected when both Asset journal files fail to read; losing only one of them still gives
// a copied result (see UnreadableFilesAreListed).
const std::string photoRecordsLost = "the file with the photo records could not be read";

// Wraps privateCopy with the suite defaults: no hooks, no cancel token, a 30-second stall limit
// and the roomy probes. The stall limit is lowered to 1.0 in AStallGivesUpTheRest.
CopyResult copyOf(const fs::path& library, const ChunkCopy::Hooks& hooks = {},
                  const std::shared_ptr<CancelToken>& cancel = nullptr, double stall = 30.0,
                  const JournalReader::CopyProbes& probes = roomy) {
    return JournalReader::privateCopy(library, stall, cancel, hooks, fast, probes);
}

// The working folders of journal copies that exist now.
std::vector<fs::path> journalFolders() {
    SnapwardenTemporaryFiles::ensureConfigured();
    std::vector<fs::path> found;
    // Only entries whose names start with photos-journals- count. Tests compare this list before
    // and after a copy that must not succeed, so any working folder left behind shows up as a
    // difference.
    for (const auto& entry : fs::directory_iterator(courtleaf::TemporaryStorage::sessionDirectory()))
        if (entry.path().filename().native().starts_with("photos-journals-")) found.push_back(entry.path());
    return found;
}

// A library whose journal folder holds the given files.
fs::path makeLibrary(const TempDir& dir, const std::map<std::string, std::string>& files) {
    // The journals live at resources/journals under the library, the path privateCopy reads;
    // create_directories makes both levels, and each map entry becomes one file holding exactly
    // those bytes.
    const fs::path library = dir / "Photos Library.photoslibrary";
    fs::create_directories(library / "resources" / "journals");
    for (const auto& [name, bytes] : files) writeFile(library / "resources" / "journals" / name, bytes);
    return library;
}

// Builds count records of kind 0, each with one title property. The UUID's last digit cycles
// through i % 10, so counts above ten repeat UUIDs. File size grows with count.
std::string someRecords(const std::string& title, int count = 1) {
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += jw::record(0, "11111111-2222-3333-4444-55555555555" + std::to_string(i % 10),
                            pl::dict({{"title", pl::str(title)}}));
    return bytes;
}

// All ten wanted files, each of a different size, plus files never copied.
std::map<std::string, std::string> fullJournalFolder() {
    std::map<std::string, std::string> files;
    int n = 1;
    // n starts at 1 and rises with each wanted name, so the i-th wanted file holds i records and
    // no two wanted files share a size. CopiesTheWantedFilesInNameOrder relies on this to identify
    // files by their first-chunk totals.
    for (const auto& name : JournalReader::wantedFileNames()) files[name] = someRecords(name, n++);
    // Asset.plist and Person-snapshot.plj are not wanted names: they must appear in present but
    // never in the copy folder.
    files["Asset.plist"] = "<plist/>";
    files["Person-snapshot.plj"] = someRecords("person");
    return files;
}

// Fails or blocks the reads of chosen files, counted in copy order (files
// here are small: a read at offset 0 starts the next file). Shared with the
// copy threads, which may outlive the test's wait.
struct FileFaults {
    std::mutex lock;
    // Index of the file now being read, in copy order; starting at -1 makes the first read at
    // offset 0 file 0.
    int file = -1;
    std::map<int, int> errors;         // file number -> error number
    std::map<int, double> blockFor;    // file number -> seconds a read hangs
    // One total per file index, taken after that file's first chunk, in copy order.
    std::vector<std::int64_t> firstChunks;

    // Both hooks capture the shared_ptr, so the FileFaults object stays alive for copy threads
    // that are still running after the test stops waiting.
    static ChunkCopy::Hooks hooks(const std::shared_ptr<FileFaults>& faults) {
        ChunkCopy::Hooks hooks;
        hooks.readFault = [faults](std::int64_t offset, std::size_t) -> std::optional<int> {
            double block = 0;
            std::optional<int> error;
            {
                std::lock_guard guard(faults->lock);
                // A read at offset 0 marks the start of the next file. This count is right only
                // while every file fits in one chunk, as the struct comment notes.
                if (offset == 0) ++faults->file;
                if (faults->blockFor.count(faults->file)) block = faults->blockFor[faults->file];
                if (faults->errors.count(faults->file)) error = faults->errors[faults->file];
            }
            // Sleeps after the lock is released, so other threads can still use the shared state
            // while this read hangs; the chosen error, if any, is returned after the wait.
            if (block > 0) std::this_thread::sleep_for(std::chrono::duration<double>(block));
            return error;
        };
        hooks.afterChunk = [faults](std::int64_t total) {
            std::lock_guard guard(faults->lock);
            // Pushes only when no entry exists yet for the current index, so later chunks of the
            // same file are ignored. With these small files the recorded total equals the file
            // size.
            if (faults->firstChunks.size() <= std::size_t(faults->file)) faults->firstChunks.push_back(total);
        };
        return hooks;
    }
};

void removeCopy(const CopyResult& result) {
    // Only a copied result has a working folder to delete; other kinds leave nothing behind.
    if (result.kind == CopyResult::Kind::copied) fs::remove_all(result.copied.folder);
}

}  // namespace

TEST(JournalCopy, NothingToCopy) {
    TempDir dir;
    const auto before = journalFolders();
    const fs::path bare = dir / "Bare.photoslibrary";
    fs::create_directories(bare / "database");
    EXPECT_EQ(copyOf(bare).kind, CopyResult::Kind::none);

    TempDir other;
    // Asset-change.plj is a wanted name but empty, and Asset-Snapshot.plj differs from a wanted
    // name only in case. So no file qualifies, and the result is still none.
    const fs::path plistOnly = makeLibrary(other, {{"Asset.plist", "<plist/>"},
                                                   {"Asset-change.plj", ""},
                                                   {"Asset-Snapshot.plj", someRecords("case differs")}});
    EXPECT_EQ(copyOf(plistOnly).kind, CopyResult::Kind::none);
    // Neither call may leave a working folder behind.
    EXPECT_EQ(journalFolders(), before);
}

TEST(JournalCopy, JournalFolderLeadingOutsideIsRefused) {
    TempDir dir;
    TempDir outside;
    fs::create_directories(outside / "journals");
    writeFile(outside / "journals" / "Asset-snapshot.plj", someRecords("elsewhere"));
    const fs::path library = dir / "Linked.photoslibrary";
    fs::create_directories(library / "resources");
    // The journals folder is a directory symlink to a folder outside the library. Even though it
    // holds a valid Asset-snapshot.plj, the copy is refused with the same reason as a denied
    // folder.
    fs::create_directory_symlink(outside / "journals", library / "resources" / "journals");
    EXPECT_EQ(copyOf(library), CopyResult::unreadable(refused));
}

TEST(JournalCopy, RefusedFolderIsUnreadable) {
    TempDir dir;
    const fs::path library = makeLibrary(dir, {{"Asset-snapshot.plj", someRecords("x")}});
    // owner_all only: the test's own user can still read the folder, so only the unprivileged
    // child is denied.
    fs::permissions(library / "resources" / "journals", fs::perms::owner_all, fs::perm_options::replace);
    // The child exits with 0 on the expected result, otherwise with 1 plus the numeric kind, so a
    // failure shows which kind came back.
    const auto child = testsupport::runUnprivileged([&] {
        const auto result = copyOf(library);
        return result == CopyResult::unreadable(refused) ? 0 : 1 + int(result.kind);
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}

TEST(JournalCopy, CopiesTheWantedFilesInNameOrder) {
    TempDir dir;
    const auto files = fullJournalFolder();
    const fs::path library = makeLibrary(dir, files);
    auto faults = std::make_shared<FileFaults>();
    const auto result = copyOf(library, FileFaults::hooks(faults));
    ASSERT_EQ(result.kind, CopyResult::Kind::copied);
    EXPECT_TRUE(result.copied.unread.empty());
    EXPECT_EQ(result.copied.badBytes, 0);
    // present lists every file in the journals folder, copied or not, so it matches the whole map,
    // Asset.plist included.
    EXPECT_EQ(result.copied.present.size(), files.size());
    EXPECT_TRUE(result.copied.present.count("Asset.plist"));

    std::vector<std::string> wanted(JournalReader::wantedFileNames().begin(), JournalReader::wantedFileNames().end());
    // wantedFileNames has its own order, with Asset first, but the copy runs in sorted name order.
    // Sorting gives that order, and because every size is distinct, the sequence of first-chunk
    // totals proves it.
    std::sort(wanted.begin(), wanted.end());
    std::vector<std::int64_t> sizes;
    for (const auto& name : wanted) {
        sizes.push_back(std::int64_t(files.at(name).size()));
        EXPECT_EQ(testsupport::readFile(result.copied.folder / name), files.at(name)) << name;
    }
    EXPECT_EQ(faults->firstChunks, sizes);
    // Files outside the wanted list are counted in present but are not copied.
    EXPECT_FALSE(fs::exists(result.copied.folder / "Person-snapshot.plj"));
    EXPECT_FALSE(fs::exists(result.copied.folder / "Asset.plist"));
    removeCopy(result);
}

TEST(JournalCopy, UnreadableFilesAreListed) {
    // Copy order: 0 Album-change, 1 Album-snapshot, 2 Asset-change, 3 Asset-snapshot, ...
    TempDir dir;
    const fs::path library = makeLibrary(dir, fullJournalFolder());

    auto oneAsset = std::make_shared<FileFaults>();
    // File 3 in copy order is Asset-snapshot.plj. One failed read leaves it out and lists it in
    // unread, and the result is still a copy.
    oneAsset->errors[3] = EACCES;
    const auto partly = copyOf(library, FileFaults::hooks(oneAsset));
    ASSERT_EQ(partly.kind, CopyResult::Kind::copied);
    EXPECT_EQ(partly.copied.unread, std::vector<std::string>{"Asset-snapshot.plj"});
    EXPECT_FALSE(fs::exists(partly.copied.folder / "Asset-snapshot.plj"));
    EXPECT_TRUE(fs::exists(partly.copied.folder / "Asset-change.plj"));
    removeCopy(partly);

    const auto before = journalFolders();
    auto bothAssets = std::make_shared<FileFaults>();
    // Failing both Asset files, numbers 2 and 3, loses the photo records entirely. The whole copy
    // becomes unreadable, and no working folder remains.
    bothAssets->errors[2] = EACCES;
    bothAssets->errors[3] = EPERM;
    EXPECT_EQ(copyOf(library, FileFaults::hooks(bothAssets)), CopyResult::unreadable(photoRecordsLost));
    EXPECT_EQ(journalFolders(), before);
}

TEST(JournalCopy, UnreadablePartsBecomeZeros) {
    TempDir dir;
    const fs::path library = makeLibrary(dir, {{"Asset-snapshot.plj", std::string(10000, 'a')}});
    ChunkCopy::Hooks hooks;
    // The atomic flag makes exactly the first read fail, whatever its offset; exchange returns
    // true once and false afterwards, across threads too.
    hooks.readFault = [first = std::make_shared<std::atomic<bool>>(true)](std::int64_t offset,
                                                                           std::size_t length) -> std::optional<int> {
        // The whole-chunk read fails, then only the second 4096-byte piece.
        if (first->exchange(false)) return EIO;
        if (offset == 4096 && length == 4096) return EIO;
        return std::nullopt;
    };
    const auto result = copyOf(library, hooks);
    ASSERT_EQ(result.kind, CopyResult::Kind::copied);
    EXPECT_EQ(result.copied.badBytes, 4096);
    const std::string copied = testsupport::readFile(result.copied.folder / "Asset-snapshot.plj");
    // The 10000 bytes split into 4096 read, 4096 failed and zero-filled, and 10000 − 8192 = 1808
    // read. The file keeps its full length, and only the failed piece counts in badBytes.
    EXPECT_EQ(copied, std::string(4096, 'a') + std::string(4096, '\0') + std::string(1808, 'a'));
    removeCopy(result);
}

TEST(JournalCopy, AStallGivesUpTheRest) {
    TempDir dir;
    const fs::path library = makeLibrary(dir, fullJournalFolder());
    const auto before = journalFolders();

    auto first = std::make_shared<FileFaults>();
    // The first file's read hangs for 4 s against a 1 s stall limit. Nothing has been copied yet,
    // so the result is stalled and no working folder remains.
    first->blockFor[0] = 4.0;
    EXPECT_EQ(copyOf(library, FileFaults::hooks(first), nullptr, 1.0), CopyResult::stalled());
    EXPECT_EQ(journalFolders(), before);

    auto keyword = std::make_shared<FileFaults>();
    // File 8 in sorted order is Keyword-change.plj. A hang there keeps files 0–7 and gives up the
    // rest, so both Keyword files are listed as unread.
    keyword->blockFor[8] = 4.0;
    const auto result = copyOf(library, FileFaults::hooks(keyword), nullptr, 1.0);
    ASSERT_EQ(result.kind, CopyResult::Kind::copied);
    EXPECT_EQ(result.copied.unread, (std::vector<std::string>{"Keyword-change.plj", "Keyword-snapshot.plj"}));
    removeCopy(result);
}

TEST(JournalCopy, Cancelled) {
    TempDir dir;
    const fs::path library = makeLibrary(dir, fullJournalFolder());
    const auto before = journalFolders();
    auto cancel = std::make_shared<CancelToken>();
    // The token is cancelled before the call, so privateCopy returns cancelled and leaves no
    // working folder.
    cancel->cancel();
    EXPECT_EQ(copyOf(library, {}, cancel), CopyResult::cancelled());
    EXPECT_EQ(journalFolders(), before);
}

TEST(JournalCopy, NeedsRoomForTheFilesAndHeadroom) {
    TempDir dir;
    const auto files = fullJournalFolder();
    const fs::path library = makeLibrary(dir, files);
    std::int64_t needed = JournalReader::copyHeadroom;
    // The space needed is copyHeadroom plus the sizes of the ten wanted files only; Asset.plist
    // and Person-snapshot.plj are not counted.
    for (const auto& name : JournalReader::wantedFileNames()) needed += std::int64_t(files.at(name).size());

    const auto before = journalFolders();
    // A probe reporting exactly the needed bytes is enough: the check passes when free space
    // equals the need.
    const JournalReader::CopyProbes exact{[needed](const fs::path&) { return std::optional(needed); }};
    const auto enough = copyOf(library, {}, nullptr, 30.0, exact);
    EXPECT_EQ(enough.kind, CopyResult::Kind::copied);
    removeCopy(enough);

    // One byte short refuses the copy; noSpace carries the needed count first and the available
    // count second.
    const JournalReader::CopyProbes short1{[needed](const fs::path&) { return std::optional(needed - 1); }};
    EXPECT_EQ(copyOf(library, {}, nullptr, 30.0, short1), CopyResult::noSpace(needed, needed - 1));
    EXPECT_EQ(journalFolders(), before);
}

// The real libraries' journals: copied whole, their records found as an
// independent reading of the format counted them, nothing touched.
TEST(JournalCopy, RealLibraries) {
    const fs::path data = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries";
    if (!fs::is_directory(data)) SAMPLE_DATA_MISSING() << "no sample data at " << data;

    struct Pinned {
        const char* file;
        std::size_t records;
        std::int64_t bad;
    };
    // Record counts and damaged-byte counts for each journal file of each sample library. Only the
    // listed files are expected in the copy, so copiedFiles must equal the length of each list.
    const std::map<std::string, std::vector<Pinned>> pinned{
        {"Test-10.15.7.photoslibrary",
         {{"Album-change.plj", 6, 0}, {"Album-snapshot.plj", 15, 0}, {"Asset-change.plj", 35, 0},
          {"Asset-snapshot.plj", 21, 0}, {"Folder-change.plj", 2, 0}, {"Folder-snapshot.plj", 7, 0},
          {"Keyword-change.plj", 17, 0}, {"Keyword-snapshot.plj", 30, 0}}},
        {"Test-13.0.0.photoslibrary",
         {{"Album-change.plj", 1, 0}, {"Album-snapshot.plj", 10, 0}, {"Asset-change.plj", 9, 0},
          {"Asset-snapshot.plj", 16, 0}, {"Folder-change.plj", 3, 0}, {"Folder-snapshot.plj", 7, 0},
          {"Keyword-change.plj", 1, 0}, {"Keyword-snapshot.plj", 30, 0}}},
        {"Test-14.6.0.photoslibrary",
         {{"Album-change.plj", 1, 0}, {"Album-snapshot.plj", 10, 0}, {"Asset-change.plj", 9, 0},
          {"Asset-snapshot.plj", 16, 0}, {"Folder-change.plj", 8, 0}, {"Folder-snapshot.plj", 7, 0},
          {"Keyword-change.plj", 1, 0}, {"Keyword-snapshot.plj", 30, 0}}},
        {"Test-Empty-Library-Ventura-13-5.photoslibrary", {{"Folder-change.plj", 5, 0}}},
    };

    for (const auto& [name, files] : pinned) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path library = dir / name;
        fs::create_directories(library / "resources");
        // The journals are copied into a TempDir library, so the copy runs on a private tree; the
        // later comparison reads the originals from data.
        testsupport::copyTree(data / name / "resources" / "journals", library / "resources" / "journals");
        const fs::path journals = library / "resources" / "journals";

        // Access times in the past, to see that reading leaves them alone.
        const auto before = testsupport::recordTree(journals);

        const auto result = copyOf(library);
        ASSERT_EQ(result.kind, CopyResult::Kind::copied);
        EXPECT_TRUE(result.copied.unread.empty());
        EXPECT_EQ(result.copied.badBytes, 0);
        // Counted from the record: listing the folder now would move its access time.
        EXPECT_EQ(result.copied.present.size(), before.entries.size() - 1);
        std::size_t copiedFiles = 0;
        // Lists the copy folder, not the library's journals folder, so the recorded access times
        // of the source stay valid.
        for (const auto& entry : fs::directory_iterator(result.copied.folder)) {
            (void)entry;
            ++copiedFiles;
        }
        EXPECT_EQ(copiedFiles, files.size());

        for (const auto& file : files) {
            const std::string bytes = testsupport::readFile(result.copied.folder / file.file);
            EXPECT_EQ(bytes, testsupport::readFile(data / name / "resources" / "journals" / file.file)) << file.file;
            // The entity is the file name up to the first hyphen: Album-change.plj gives Album.
            // That picks the key set, and "-change" in the name picks the file kind for
            // scanRecords.
            const std::string entity(std::string_view(file.file).substr(0, std::string_view(file.file).find('-')));
            std::size_t records = 0;
            // scanRecords returns the damaged byte count while the callback counts accepted
            // records; no cancel token is passed.
            const std::int64_t bad = JournalReader::scanRecords(
                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), nullptr,
                &JournalReader::entityKeys().at(entity),
                [&](std::uint64_t, const std::string&, JournalReader::Properties&&) { ++records; },
                std::string_view(file.file).find("-change") != std::string_view::npos
                    ? JournalReader::FileKind::change
                    : JournalReader::FileKind::snapshot);
            EXPECT_EQ(records, file.records) << file.file;
            EXPECT_EQ(bad, file.bad) << file.file;
        }
        removeCopy(result);

        // Reading must leave the source journals exactly as recorded before the copy, access times
        // included.
        testsupport::expectTreeUnchanged(journals, before);
    }
}

// A few values of the real journals, read by hand from the files: the
// deleted album of 13.0.0 and an asset's kept properties.
TEST(JournalCopy, RealRecordsCarryTheirValues) {
    const fs::path data = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries" / "Test-13.0.0.photoslibrary";
    if (!fs::is_directory(data)) SAMPLE_DATA_MISSING() << "no sample data at " << data;
    TempDir dir;
    testsupport::copyTree(data / "resources" / "journals", dir / "journals");

    // Scans one copied file with the entity's key set and returns its records in file order as
    // kind, UUID and kept properties.
    const auto scanFile = [&](const char* file, const char* entity) {
        const std::string bytes = testsupport::readFile(dir / "journals" / file);
        std::vector<std::pair<std::uint64_t, std::pair<std::string, JournalReader::Properties>>> records;
        JournalReader::scanRecords(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                   nullptr, &JournalReader::entityKeys().at(entity),
                                   [&](std::uint64_t kind, const std::string& uuid, JournalReader::Properties&& p) {
                                       records.push_back({kind, {uuid, std::move(p)}});
                                   },
                                   std::string_view(file).find("-change") != std::string_view::npos
                                       ? JournalReader::FileKind::change
                                       : JournalReader::FileKind::snapshot);
        return records;
    };

    const auto deletions = scanFile("Album-change.plj", "Album");
    ASSERT_EQ(deletions.size(), 1u);
    // The only record in this library's Album-change.plj is a deletion.
    EXPECT_EQ(deletions[0].first, JournalReader::deletedRecord);
    EXPECT_EQ(deletions[0].second.first, "088FDA17-E054-47C7-8436-0386CF41EF68");

    const auto albums = scanFile("Album-snapshot.plj", "Album");
    ASSERT_EQ(albums.size(), 10u);
    EXPECT_EQ(albums[0].second.first, "0C514A98-7B77-4E4F-801B-364B7B65EAFA");
    EXPECT_EQ(albums[0].second.second.at("title").string, "Pumpkin Farm");
    bool twinDeleted = false;
    // The deleted UUID also appears among the snapshot albums, under the title that marks it as
    // the twin.
    for (const auto& album : albums)
        if (album.second.first == deletions[0].second.first)
            twinDeleted = album.second.second.at("title").string == "I have a deleted twin";
    EXPECT_TRUE(twinDeleted);

    for (const auto& asset : scanFile("Asset-snapshot.plj", "Asset")) {
        // Every kept key must belong to the Asset key set, and filename must be present in every
        // asset.
        for (const auto& [key, value] : asset.second.second) EXPECT_TRUE(JournalReader::entityKeys().at("Asset").count(key));
        EXPECT_TRUE(asset.second.second.count("filename")) << asset.second.first;
    }
}
