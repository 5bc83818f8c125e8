// Scans of libraries that have lost their database, end to end with the real
// library reader: without journals the originals still come back as photos of
// the result; with journals the albums come from them. Nothing in the library
// changes, not even an access time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "photo-engine/reading/LibraryReader.h"
#include "photo-engine/reading/ReadError.h"
#include "photo-engine/scan/LibraryScanner.h"
#include "support/SampleData.h"
#include "support/ICULocale.h"
#include "support/DamageTools.h"
#include "support/PhotosLibraryBuilder.h"
#include "support/TempDir.h"
#include "support/TreeState.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;
using Severity = DamageReport::Severity;

namespace {

// An access time far in the past. On a file system that records access times, a read replaces it.
constexpr time_t longAgo = 1'000'000'000;  // 2001-09-09

// Sets only the access time and leaves the modification time untouched through UTIME_OMIT, without
// following a symlink. A failing call fails the test and returns early.
void age(const fs::path& path) {
    const timespec times[2] = {{longAgo, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Reads the access time in whole seconds with lstat, so a symlink gives its own time. Returns -1
// when the path cannot be read.
time_t accessTime(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return st.st_atim.tv_sec;
}

// Whether this file system records reads in access times at all (it does not
// when mounted noatime); without that the access-time check proves nothing.
bool readsMoveAccessTimes(const fs::path& folder) {
    const fs::path canary = folder / "canary";
    testsupport::writeFile(canary, "read me");
    age(canary);
    (void)testsupport::readFile(canary);
    return accessTime(canary) != longAgo;
}

// Adds owner write to the root and to everything under it, so the copy's database and journals can
// be removed.
void makeWritable(const fs::path& root) {
    fs::permissions(root, fs::perms::owner_write, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
}

// Copies the named shared sample into the test's temporary directory and makes it writable.
// Callers first check that sample data exists.
fs::path copySample(const testsupport::TempDir& dir, const std::string& name) {
    const fs::path library = dir / name;
    testsupport::copyTree(testsupport::sharedDataDir() / "photos-libraries" / name, library);
    makeWritable(library);
    return library;
}

// The real reader with a short pause before its files-only fallback.
LibraryScanner scannerWithShortPauses() {
    LibraryScanner scanner(30);
    // A fresh LibraryReader is built for each call. The scanner's stall timeout is passed through,
    // and the cancel token is moved into read.
    scanner.readStep = [](const fs::path& library, std::shared_ptr<CancelToken> cancel,
                          const LibraryScanner::Progress& progress, double stallTimeout) {
        LibraryReader reader;
        reader.stallTimeout = stallTimeout;
        // Only the fallback pause is shortened, to 0.05 seconds. The reader's other timing values
        // stay as they are.
        reader.timing.fallbackPause = 0.05;
        return reader.read(library, std::move(cancel), progress);
    };
    return scanner;
}

// A ReadError becomes a non-fatal failure and an empty result. The caller still gets a value, and
// its later checks report what is off.
LibraryScanResult scanOrFail(const LibraryScanner& scanner, const fs::path& library) {
    try {
        return scanner.scan(library);
    } catch (const ReadError& error) {
        ADD_FAILURE() << "the scan failed: " << error.message();
        return {};
    }
}

// The loss text expected for n recovered files, with n in plain decimal: lossLine(12) starts "12
// files in the originals folder".
std::string lossLine(std::size_t n) {
    return std::to_string(n) +
           " files in the originals folder have lost their database record: the files are saved, without their "
           "album, name, caption or date.";
}

// The fixed lines that every summary tested here expects right after the file-count lines.
const std::vector<std::string> filesOnlyClosingLines = {
    "Snapwarden does not write anything into Photos, so albums and People do not go back there through it. You get "
    "folders named after your albums, your original files and sidecar files with captions, keywords, favourites "
    "and dates.",
    "People names are not read from this source, so sidecar files and the report do not have them.",
    "Edits made in Photos are not exported: you get the original file as it was imported.",
    "Photos in an album are saved as files in its folder, without the album's order.",
};

// Uppercases byte by byte, so UUIDs from different snapshots and from file names compare
// regardless of case.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each test gets a fresh temporary directory and an en_US ICU locale for its whole run, so the
// expected texts do not depend on the machine's locale.
class FilesOnlyScanTest : public ::testing::Test {
protected:
    // Only prints a note when reads leave access times alone. The tests still run, but then the
    // unchanged-tree checks cannot show that no file was read.
    void SetUp() override {
        if (!readsMoveAccessTimes(dir.path()))
            std::cout << "[ NOTE     ] this file system keeps no access times; their check proves nothing\n";
    }
    // Sample data is optional. The tests that need it skip through SAMPLE_DATA_MISSING when the
    // shared directory is empty.
    bool haveSamples() const { return !testsupport::sharedDataDir().empty(); }

    testsupport::TempDir dir{"files-only-scan"};
    testsupport::ScopedICULocale locale{"en_US"};
};

}  // namespace

// A real library with its database and journals gone: every file of its
// originals folder comes back as a recovered photo, present, in the order of
// the folders and names.
TEST_F(FilesOnlyScanTest, RealLibraryWithoutDatabaseOrJournalsListsEveryOriginal) {
    if (!haveSamples()) SAMPLE_DATA_MISSING() << "no sample data";
    const fs::path library = copySample(dir, "Test-14.6.0.photoslibrary");
    // The database and the journals are both removed, so no source of records is left.
    fs::remove_all(library / "database");
    fs::remove_all(library / "resources" / "journals");

    std::vector<fs::path> files;  // every file of the originals, by path
    for (const auto& entry : fs::recursive_directory_iterator(library / "originals"))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Sorted by full path, which is the order the recovered assets are expected in: by folder,
    // then by name.
    std::sort(files.begin(), files.end());
    // The sample's originals hold 12 files, and the counts in the loss line and the summary below
    // rely on this.
    ASSERT_EQ(files.size(), 12u);

    // The tree is recorded before the scan and compared after it, so a write or a read inside the
    // library fails the test.
    const auto before = testsupport::recordTree(library);
    const LibraryScanResult result = scanOrFail(scannerWithShortPauses(), library);
    testsupport::expectTreeUnchanged(library, before);

    const LibrarySnapshot& snapshot = result.snapshot;
    EXPECT_EQ(snapshot.damage.severity, Severity::databaseLost);
    EXPECT_EQ(snapshot.damage.method, std::string(LibraryReader::nothingToReadMethod));
    // With no database, the schema is the unknown summary, which lists every feature as
    // unavailable.
    EXPECT_EQ(snapshot.schema, SchemaSummary::unknown());
    EXPECT_TRUE(snapshot.albums.empty());
    // The only loss is the recovered-files line, and it counts all 12 files.
    ASSERT_EQ(snapshot.damage.losses.size(), 1u);
    EXPECT_EQ(snapshot.damage.losses[0].kind, DamageReport::Loss::Kind::photosWithoutDetails);
    EXPECT_EQ(snapshot.damage.losses[0].count, 12);
    EXPECT_EQ(snapshot.damage.losses[0].message, lossLine(12));

    EXPECT_TRUE(result.originals.state.isComplete()) << result.originals.state.text;
    EXPECT_EQ(result.originals.entries.size(), snapshot.assets.size());
    ASSERT_EQ(snapshot.assets.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Asset& asset = snapshot.assets[i];
        SCOPED_TRACE(files[i].native());
        // The i-th sorted file becomes key -(i+1): -1 for the first file and -12 for the last.
        EXPECT_EQ(asset.pk, -static_cast<std::int64_t>(i) - 1);
        EXPECT_TRUE(asset.isRecoveredFile);
        // The UUID is the first 36 characters of the file name. The directory is the name of the
        // folder holding the file.
        EXPECT_EQ(asset.uuid, files[i].filename().native().substr(0, 36));
        EXPECT_EQ(asset.directory, files[i].parent_path().filename().native());
        EXPECT_EQ(asset.fileName, files[i].filename().native());
        EXPECT_EQ(asset.kind, Asset::Kind::photo);  // JPEG and HEIC stills only
        // Every present recovered file carries a modification date, and it has lost every kind of
        // detail a record would give.
        EXPECT_TRUE(asset.dateModified.has_value());
        EXPECT_EQ(asset.lostDetails.size(), Asset::allLostDetails().size());
        const OriginalEntry* entry = result.originals.entry(asset.pk);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->status, Status::present);
        EXPECT_FALSE(entry->reason.has_value());
        ASSERT_TRUE(entry->file.has_value());
        EXPECT_EQ(entry->file->path, files[i].native());
        EXPECT_EQ(entry->file->size, static_cast<std::int64_t>(fs::file_size(files[i])));
        EXPECT_TRUE(entry->companions.empty());
    }

    // The summary order is the file count, then the fixed closing lines, then the reading method,
    // then the loss line.
    std::vector<std::string> expected = {
        "12 of 12 items have their original file in this copy. Only those can be saved at full quality."};
    expected.insert(expected.end(), filesOnlyClosingLines.begin(), filesOnlyClosingLines.end());
    // How it was read, then what was lost.
    expected.push_back(std::string(LibraryReader::nothingToReadMethod));
    expected.push_back(lossLine(12));
    EXPECT_EQ(result.summaryLines(), expected);
}

// A synthetic library without database or journals, with a video, a Live
// Photo's pair of files, an empty original and a file not named by a UUID.
TEST_F(FilesOnlyScanTest, SyntheticLibraryKindsCompanionsAndEmptyFiles) {
    // Each UUID starts with a different character, and the asserts below expect each photo's
    // directory to be that character.
    const std::string still = "1A000000-0000-4000-8000-000000000001";
    const std::string video = "2B000000-0000-4000-8000-000000000002";
    const std::string live = "3C000000-0000-4000-8000-000000000003";
    const std::string empty = "4D000000-0000-4000-8000-000000000004";
    testsupport::PhotosLibraryBuilder builder;
    testsupport::PhotosLibraryBuilder::Photo p;
    p.uuid = still;
    builder.addPhoto(p);
    // p is reset before each photo, so only the fields set for that photo differ from the
    // builder's defaults.
    p = {};
    p.uuid = video;
    p.kind = 1;
    p.extension = "mov";
    builder.addPhoto(p);
    p = {};
    p.uuid = live;
    p.extension = "heic";
    p.kindSubtype = 2;
    builder.addPhoto(p);
    p = {};
    p.uuid = empty;
    // Empty contents give an original of size zero. The scan is expected to list it as missing
    // with the emptyFile reason.
    p.fileContents = "";
    builder.addPhoto(p);
    const fs::path library = builder.build(dir.path(), "Lost");
    fs::remove_all(library / "database");
    // The builder wrote no journals, so removing the database leaves no source of records.
    ASSERT_FALSE(fs::exists(library / "resources" / "journals"));
    // The Live Photo's pair, named <uuid>_3.mov, sits beside the still. It is expected as the
    // still's companion, not as a photo of its own.
    const fs::path livePair = library / "originals" / "3" / (live + "_3.mov");
    testsupport::writeFile(livePair, "the Live Photo's video");
    // A file without the UUID shape must be ignored rather than recovered, so it adds no fifth
    // asset.
    testsupport::writeFile(library / "originals" / "1" / "IMG_0001.JPG", "not named by a UUID");

    const auto before = testsupport::recordTree(library);
    const LibraryScanResult result = scanOrFail(scannerWithShortPauses(), library);
    testsupport::expectTreeUnchanged(library, before);

    const LibrarySnapshot& snapshot = result.snapshot;
    EXPECT_EQ(snapshot.damage.severity, Severity::databaseLost);
    EXPECT_EQ(snapshot.damage.method, std::string(LibraryReader::nothingToReadMethod));
    ASSERT_EQ(snapshot.damage.losses.size(), 1u);
    // The loss line counts 3 even though 4 assets come back: the empty original is listed but not
    // counted.
    EXPECT_EQ(snapshot.damage.losses[0].message, lossLine(3));

    // The empty file first, then the others by folder and name; the file not
    // named by a UUID is no photo.
    struct Want {
        std::string uuid;
        std::string fileName;
        Asset::Kind kind;
        Status status;
    };
    const std::vector<Want> want = {
        {empty, empty + ".jpeg", Asset::Kind::photo, Status::missing},
        {still, still + ".jpeg", Asset::Kind::photo, Status::present},
        {video, video + ".mov", Asset::Kind::video, Status::present},
        {live, live + ".heic", Asset::Kind::photo, Status::present},
    };
    ASSERT_EQ(snapshot.assets.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Asset& asset = snapshot.assets[i];
        SCOPED_TRACE(want[i].uuid);
        EXPECT_EQ(asset.pk, -static_cast<std::int64_t>(i) - 1);
        EXPECT_EQ(asset.uuid, want[i].uuid);
        EXPECT_EQ(asset.directory, want[i].uuid.substr(0, 1));
        EXPECT_EQ(asset.fileName, want[i].fileName);
        EXPECT_EQ(asset.kind, want[i].kind);
        EXPECT_TRUE(asset.isRecoveredFile);
        // Only a present file has a modification date; the empty original has none.
        EXPECT_EQ(asset.dateModified.has_value(), want[i].status == Status::present);
        const OriginalEntry* entry = result.originals.entry(asset.pk);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->status, want[i].status);
        if (want[i].status == Status::missing) {
            // The whole entry must equal the bare missing entry with reason emptyFile. The file
            // and companion checks below are skipped for it.
            EXPECT_EQ(*entry, OriginalEntry::bare(Status::missing, Reason::emptyFile));
            continue;
        }
        const fs::path file = library / "originals" / asset.directory / asset.fileName;
        ASSERT_TRUE(entry->file.has_value());
        EXPECT_EQ(entry->file->path, file.native());
        EXPECT_EQ(entry->file->size, static_cast<std::int64_t>(fs::file_size(file)));
        // Only the Live Photo has a companion: its _3.mov pair, with the pair's path and size.
        if (want[i].uuid == live) {
            EXPECT_EQ(entry->companions,
                      (std::vector<ResolvedFile>{{livePair.native(), static_cast<std::int64_t>(fs::file_size(livePair))}}));
        } else {
            EXPECT_TRUE(entry->companions.empty());
        }
    }

    // "3 of 4" counts the present files. The singular second line covers the one empty original.
    std::vector<std::string> expected = {
        "3 of 4 items have their original file in this copy. Only those can be saved at full quality.",
        "1 item has no file here at all and cannot be saved. It is listed in the report so you know what is gone.",
    };
    expected.insert(expected.end(), filesOnlyClosingLines.begin(), filesOnlyClosingLines.end());
    expected.push_back(std::string(LibraryReader::nothingToReadMethod));
    expected.push_back(lossLine(3));
    EXPECT_EQ(result.summaryLines(), expected);
}

// A real library with only its change journals left: the scan reads the
// photos, albums and folders from them and checks every original as it does
// with the database.
TEST_F(FilesOnlyScanTest, RealLibraryWithOnlyJournalsTakesItsAlbumsFromThem) {
    if (!haveSamples()) SAMPLE_DATA_MISSING() << "no sample data";
    const std::string name = "Test-14.6.0.photoslibrary";
    // An intact copy is scanned first, in its own directory. It serves as the reference that the
    // journals-only scan must match.
    testsupport::TempDir intactDir("journals-scan-intact");
    const LibraryScanResult intact = scanOrFail(LibraryScanner(30), copySample(intactDir, name));
    // The test stops at once if the intact copy reads with any damage, since it could then be no
    // reference.
    ASSERT_EQ(intact.snapshot.damage.severity, Severity::none);

    const fs::path library = copySample(dir, name);
    // Only the database goes. The journals stay, so the scan is expected to read its records from
    // them.
    fs::remove_all(library / "database");
    const auto before = testsupport::recordTree(library);
    const LibraryScanResult result = scanOrFail(LibraryScanner(30), library);  // the application's reader
    testsupport::expectTreeUnchanged(library, before);

    const LibrarySnapshot& snapshot = result.snapshot;
    // A journals-only read is at severity fromJournals and reports no losses. Its method text
    // starts with the no-database note followed by a space.
    EXPECT_EQ(snapshot.damage.severity, Severity::fromJournals);
    ASSERT_TRUE(snapshot.damage.method.has_value());
    EXPECT_TRUE(snapshot.damage.method->starts_with(std::string(LibraryReader::noDatabaseNote) + " "))
        << *snapshot.damage.method;
    EXPECT_TRUE(snapshot.damage.losses.empty());

    // The same albums and folders as the database holds: titles, kinds, places
    // and photos, compared by UUID.
    struct Collection {
        std::string title;
        bool folder;
        std::string parent;
        std::multiset<std::string> photos;
        bool operator==(const Collection&) const = default;
    };
    // Builds a map from upper-cased album UUID to title, folder flag, parent UUID and photo UUIDs.
    // This lets two snapshots be compared even when their keys differ. A root parent, or a parent
    // without a UUID, leaves the parent empty.
    const auto collections = [](const LibrarySnapshot& s) {
        std::map<std::int64_t, std::string> uuidOfAsset;
        // Asset keys can differ between the two reads, so photos are named by UUID through this
        // map.
        for (const Asset& asset : s.assets) uuidOfAsset[asset.pk] = upper(asset.uuid);
        std::map<std::string, Collection> byUUID;
        auto add = [&](const Album& album) {
            Collection c{album.displayTitle(), album.kind.is(Album::Kind::Case::folder), "", {}};
            if (album.parentPK) {
                auto parent = s.album(*album.parentPK);
                if (parent && !parent->kind.is(Album::Kind::Case::root) && parent->uuid) c.parent = upper(*parent->uuid);
            }
            // A multiset keeps repeats, so a photo listed twice in an album must be listed twice
            // in both snapshots.
            for (auto pk : album.assetPKs) c.photos.insert(uuidOfAsset[pk]);
            // An album without a UUID is filed under the empty key, and a later such album
            // replaces it in the map.
            byUUID[upper(album.uuid.value_or(""))] = std::move(c);
        };
        for (const Album& album : s.userAlbums()) add(album);
        for (const Album& album : s.userFolders()) add(album);
        return byUUID;
    };
    EXPECT_EQ(result.albumCount(), intact.albumCount());
    EXPECT_EQ(result.folderCount(), intact.folderCount());
    // The fixed numbers, 9 user albums and 5 user folders, stop two empty reads from passing just
    // because they match each other.
    EXPECT_EQ(result.albumCount(), 9);
    EXPECT_EQ(result.folderCount(), 5);
    EXPECT_TRUE(collections(snapshot) == collections(intact.snapshot));

    // Every photo the database knows, with the same outcome of the check.
    std::map<std::string, Status> statusByUUID, intactStatusByUUID;
    for (const Asset& asset : snapshot.assets) {
        // Every asset here comes from a journal record, so none of them is a recovered file.
        EXPECT_FALSE(asset.isRecoveredFile) << asset.uuid;
        statusByUUID[upper(asset.uuid)] = result.originals.entry(asset.pk)->status;
    }
    for (const Asset& asset : intact.snapshot.assets)
        intactStatusByUUID[upper(asset.uuid)] = intact.originals.entry(asset.pk)->status;
    // Statuses are compared by UUID, the same way as the collections.
    EXPECT_EQ(statusByUUID, intactStatusByUUID);
    EXPECT_TRUE(result.originals.unknownFiles.empty());
    // 12 present plus 4 missing make the 16 items of the first summary line. Of these, 2 have lost
    // their partner file.
    EXPECT_EQ(result.originals.count(Status::present), 12);
    EXPECT_EQ(result.originals.count(Status::missing), 4);
    EXPECT_EQ(result.originals.partnerMissingCount(), 2);


    // No line per unreadable part for a library read from its journals; the
    // reading text and the journal reader's notes close the list.
    std::vector<std::string> expected = {
        "12 of 16 items have their original file in this copy. Only those can be saved at full quality.",
        "4 items have no file here at all and cannot be saved. They are listed in the report so you know what is "
        "gone.",
        "2 items have lost a Live Photo video or a paired file: the photo is here, its partner is not.",
    };
    expected.insert(expected.end(), filesOnlyClosingLines.begin(), filesOnlyClosingLines.end());
    // The no-database note plus the journal reading text, then two fixed notes, close the list. No
    // loss line follows because the losses are empty.
    expected.push_back(std::string(LibraryReader::noDatabaseNote) +
                       " Albums, folders, captions, keywords, favourites and dates were read from the change journals "
                       "Photos keeps beside it.");
    expected.push_back(
        "People names are not read from journals. Photos only writes them there for people you named, and that has "
        "not been tested yet.");
    expected.push_back(
        "Reading journals was tested on libraries from macOS 26 and 27. On a library from an older macOS, compare a "
        "few photos with what you expect.");
    EXPECT_EQ(result.summaryLines(), expected);
}
