// Libraries made by the real Photos app (../shared/data), read from a copy the
// way the read sequence reads them: a private copy of the database, opened in
// place, checked, its schema resolved and read strictly. The values pinned here
// were looked up by hand with the sqlite3 shell on copies of the databases
// (with their write-ahead logs applied).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "photo-engine/reading/DatabaseRead.h"
#include "photo-engine/reading/PrivateDatabaseCopy.h"
#include "photo-engine/reading/ResolvedSchema.h"
#include "support/SampleData.h"
#include "support/TempDir.h"
#include "support/TreeState.h"

using namespace snapwarden;
namespace fs = std::filesystem;

namespace {

// Returns the named sample library's folder under the shared test data. It returns an empty path
// when no data folder is available or when that entry is not a directory. Callers treat the empty
// path as "sample missing".
fs::path sampleLibrary(const std::string& name) {
    auto data = testsupport::sharedDataDir();
    if (data.empty()) return {};
    auto path = data / "photos-libraries" / name;
    return fs::is_directory(path) ? path : fs::path();
}

// Bundles what one read leaves behind, so a test can check all three parts. These are the filled
// snapshot, the context with its counts of dropped rows, rejected dates, losses and unreadable
// parts, and the resolved schema.
struct Read {
    LibrarySnapshot snapshot;
    std::shared_ptr<LibraryReaderContext> context;
    ResolvedSchema schema;
};

// Copies the sample library into the test's own folder, ages it, reads it and
// checks that nothing in it changed.
Read readSample(const std::string& name, testsupport::TempDir& dir) {
    Read out;
    fs::path library = dir / name;
    // The read always works on a copy inside the test's temporary folder, so the shared sample
    // data is not what gets read or checked.
    testsupport::copyTree(sampleLibrary(name), library);
    // The tree is recorded after the copy is made and before any reading starts. The final check
    // therefore compares the library folder against its state just before the read.
    const auto before = testsupport::recordTree(library);
    {
        // The inner scope ends before the tree is compared, so the PrivateDatabaseCopy and the
        // reader are already gone when the library folder is checked.
        PrivateDatabaseCopy copy(library, 30.0, nullptr, 3, {}, {});
        // The reader is opened on copy.database(), the private copy, not on the database file
        // inside the library folder.
        auto reader = courtleaf::SQLiteReader::inPlace(copy.database());
        // quickCheck is expected to pass on these undamaged samples. The read continues even if it
        // fails, so a failure is reported alongside the value checks below.
        EXPECT_TRUE(DatabaseRead::quickCheck(*reader));
        // The schema is resolved before the snapshot is filled. Its summary is then copied into
        // the snapshot, so the snapshot carries the same view of the schema the read uses.
        out.schema = ResolvedSchema::resolve(*reader, false);
        out.context = LibraryReaderContext::make(true, nullptr);
        // No mounted volumes are reported, so the result does not depend on the disks of the
        // machine running the test. A referenced photo's directory is still expected exactly as
        // stored.
        out.context->mountedVolumes = [] { return std::vector<MountedVolume>{}; };
        // The snapshot's name is the folder name without its last extension:
        // "Test-13.0.0.photoslibrary" becomes "Test-13.0.0".
        out.snapshot = LibrarySnapshot(library, fs::path(name).stem().string());
        out.snapshot.schema = out.schema.summary;
        DatabaseRead::readDatabase(*reader, out.schema, out.snapshot, *out.context);
        // The reader is closed explicitly while the private copy still exists, before both leave
        // the scope.
        reader->close();
    }
    testsupport::expectTreeUnchanged(library, before);
    return out;
}

// Matches by UUID prefix, so both the 8-character forms and a full UUID find an asset. rfind at
// position 0 tests only the start of the UUID. It returns the first match in snapshot order, or
// null.
const Asset* byUUID(const LibrarySnapshot& s, const std::string& prefix) {
    for (const auto& a : s.assets)
        if (a.uuid.rfind(prefix, 0) == 0) return &a;
    return nullptr;
}

// nth counts only albums with a matching title: the decrement runs only after the title compares
// equal. So nth 1 gives the second "Test Album" in snapshot order, and null comes back when there
// are fewer matches.
const Album* titled(const LibrarySnapshot& s, const std::string& title, std::size_t nth = 0) {
    for (const auto& a : s.albums)
        if (a.title == title && nth-- == 0) return &a;
    return nullptr;
}

// The UUIDs (first 8 characters) of an album's photos, in the album's order.
std::vector<std::string> members(const LibrarySnapshot& s, const Album* album) {
    std::vector<std::string> out;
    if (!album) return out;
    // Walks assetPKs in the album's own order and looks each one up among all assets. The result
    // keeps the album's order, and a PK with no matching asset is skipped without notice.
    for (auto pk : album->assetPKs)
        for (const auto& a : s.assets)
            if (a.pk == pk) out.push_back(a.uuid.substr(0, 8));
    return out;
}

std::vector<std::string> titles(const std::vector<Album>& albums) {
    std::vector<std::string> out;
    // Uses displayTitle rather than the stored title, so the expected lists are written in display
    // form.
    for (const auto& a : albums) out.push_back(a.displayTitle());
    return out;
}

using Strings = std::vector<std::string>;

}  // namespace

// Each case is one library format. assetTable pins the table the schema resolver picked:
// ZGENERICASSET in the oldest sample and ZASSET in the two newer ones. userAlbums lists titles in
// snapshot order, with the duplicate "Test Album" kept.
TEST(RealLibraryRead, PhotosLibrariesReadAsPhotosShowsThem) {
    struct Case {
        const char* library;
        const char* assetTable;
        std::size_t assets;
        Strings userAlbums;
        Strings weddingKeywords;  // E9BC5C36
        std::size_t girlsAlbums;  // F12384F6, in albums of every kind
    } cases[] = {
        {"Test-10.15.7.photoslibrary", "ZGENERICASSET", 29,
         {"Pumpkin Farm", "Test Album", "Test Album", "AlbumInFolder", "Raw", "EmptyAlbum", "I have a deleted twin",
          "2018-10 - Sponsion, Museum, Frühstück, Römermuseum", "2019-10/11 Paris Clermont", "Multi Keyword",
          "Sorted Newest First", "Sorted Oldest First", "Sorted Title", "Sorted Manual", "Água"},
         {"wedding", "Maria"}, 6},
        {"Test-13.0.0.photoslibrary", "ZASSET", 16,
         {"Pumpkin Farm", "Test Album", "Test Album", "AlbumInFolder", "Raw", "EmptyAlbum", "I have a deleted twin",
          "2018-10 - Sponsion, Museum, Frühstück, Römermuseum", "2019-10/11 Paris Clermont"},
         {"wedding"}, 2},
        {"Test-14.6.0.photoslibrary", "ZASSET", 16,
         {"Pumpkin Farm", "Test Album", "Test Album", "AlbumInFolder", "Raw", "EmptyAlbum", "I have a deleted twin",
          "2018-10 - Sponsion, Museum, Frühstück, Römermuseum", "2019-10/11 Paris Clermont"},
         {"wedding"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        if (sampleLibrary(c.library).empty()) SAMPLE_DATA_MISSING() << "no sample data";
        testsupport::TempDir dir("real");
        auto r = readSample(c.library, dir);
        const auto& s = r.snapshot;
        const auto& ctx = *r.context;

        EXPECT_EQ(r.schema.assetTable, c.assetTable);
        EXPECT_TRUE(r.schema.summary.isTestedVersion);
        EXPECT_TRUE(r.schema.summary.unavailable.empty());
        // A clean read is expected: no dropped rows, no losses and no unreadable parts. The only
        // notice is the one rejected date checked next.
        EXPECT_EQ(ctx.dropped, 0);
        EXPECT_TRUE(ctx.losses.empty());
        EXPECT_TRUE(ctx.unreadable.empty());
        // One photo carries a capture date that cannot be right (year 3.9 million).
        EXPECT_EQ(ctx.rejectedDates, 1);
        // The note does not pluralise, so exactly one rejected date yields "1 items".
        EXPECT_EQ(s.notes, Strings{"1 items have a date in the library that cannot be right, so they are treated "
                                   "as having no date."});
        // 8846E3E6 is the photo with the impossible date. Its date is cleared and recorded as a
        // lost detail, while its other fields, such as the original file name, are still read.
        const Asset* tiff = byUUID(s, "8846E3E6");
        ASSERT_TRUE(tiff);
        EXPECT_FALSE(tiff->dateCreated.has_value());
        EXPECT_EQ(tiff->lostDetails, std::set<Asset::LostDetail>{Asset::LostDetail::dates});
        EXPECT_EQ(tiff->originalFileName, "IMG_1693.tif");
        EXPECT_EQ(s.assets.size(), c.assets);
        // Assets are expected in ascending pk order, the order albums' assetPKs are resolved
        // against.
        EXPECT_TRUE(std::is_sorted(s.assets.begin(), s.assets.end(),
                                   [](const Asset& a, const Asset& b) { return a.pk < b.pk; }));

        // Photos: titles, captions, keywords, People, flags.
        const Asset* girls = byUUID(s, "F12384F6-CD17-4151-ACBA-AE0E3688539E");
        ASSERT_TRUE(girls);
        EXPECT_EQ(girls->fileName, "F12384F6-CD17-4151-ACBA-AE0E3688539E.jpeg");
        // For this photo, which is stored inside the library, the directory is the UUID's first
        // character and the file name is the UUID with its extension.
        EXPECT_EQ(girls->directory, "F");
        EXPECT_EQ(girls->originalFileName, "Pumkins1.jpg");
        EXPECT_EQ(girls->title, "Can we carry this?");
        EXPECT_EQ(girls->caption, "Girls with pumpkins");
        EXPECT_EQ(girls->keywords, Strings{"Kids"});
        EXPECT_EQ(girls->people, (Strings{"Suzy", "Katie"}));
        EXPECT_TRUE(girls->dateCreated.has_value());

        const Asset* heads = byUUID(s, "A1DD1F98");
        ASSERT_TRUE(heads);
        EXPECT_TRUE(heads->isHidden);
        EXPECT_EQ(heads->title, "Pumpkin heads");
        EXPECT_TRUE(heads->isReferenced);  // its original stays on the Mac's other volume
        // For a referenced photo the directory is an absolute path outside the library, and the
        // file name is the original's own name.
        EXPECT_EQ(heads->directory, "/Volumes/MacBook Mojave/Users/Shared");
        EXPECT_EQ(heads->fileName, "Pumpkins4.jpg");

        const Asset* wedding = byUUID(s, "E9BC5C36");
        ASSERT_TRUE(wedding);
        EXPECT_TRUE(wedding->isFavorite);
        EXPECT_EQ(wedding->caption, "Bride Wedding day");
        EXPECT_EQ(wedding->keywords, c.weddingKeywords);
        EXPECT_EQ(wedding->people, Strings{"Maria"});

        const Asset* park = byUUID(s, "DC99FBDD");
        ASSERT_TRUE(park);
        EXPECT_EQ(park->title, "St. James's Park");
        EXPECT_FALSE(park->caption.has_value());
        EXPECT_EQ(park->keywords,
                  (Strings{"UK", "England", "London", "United Kingdom", "London 2018", "St. James's Park"}));

        const Asset* elder = byUUID(s, "3DD2C897");
        ASSERT_TRUE(elder);
        // The caption keeps the U+2068 and U+2069 isolate marks around each place name as stored;
        // they are not stripped.
        EXPECT_EQ(elder->caption, "\u2068Elder Park\u2069, \u2068Adelaide\u2069, \u2068Australia\u2069");

        // Trashed photos stay in the snapshot with isTrashed set, and they keep their People
        // names.
        for (const char* trashed : {"71E3E212", "6FD38366"}) {
            ASSERT_TRUE(byUUID(s, trashed)) << trashed;
            EXPECT_TRUE(byUUID(s, trashed)->isTrashed) << trashed;
        }
        EXPECT_FALSE(girls->isTrashed);
        EXPECT_EQ(byUUID(s, "6FD38366")->people, Strings{"Maria"});

        // Albums, their photos in the album's order, and their folders.
        EXPECT_EQ(titles(s.userAlbums()), c.userAlbums);
        // The folder list includes a folder titled "Pumpkin Farm" as well as the album of the same
        // name.
        EXPECT_EQ(titles(s.userFolders()), (Strings{"Folder1", "SubFolder1", "SubFolder2", "Folder2", "Pumpkin Farm"}));
        EXPECT_EQ(members(s, titled(s, "Pumpkin Farm")), (Strings{"1EB2B765", "F12384F6", "D79B8D77"}));
        // Two albums share the title "Test Album", and nth tells them apart by snapshot order. The
        // first holds D79B8D77 and the second holds F12384F6.
        EXPECT_EQ(members(s, titled(s, "Test Album", 0)), Strings{"D79B8D77"});
        EXPECT_EQ(members(s, titled(s, "Test Album", 1)), Strings{"F12384F6"});
        EXPECT_EQ(members(s, titled(s, "Raw")), (Strings{"D05A5FE3", "A92D9C26", "4D521201", "8E1D7BC9"}));
        EXPECT_TRUE(members(s, titled(s, "EmptyAlbum")).empty());
        const Album* inFolder = titled(s, "AlbumInFolder");
        ASSERT_TRUE(inFolder);
        EXPECT_EQ(members(s, inFolder), (Strings{"3DD2C897", "E9BC5C36"}));
        // albumPath runs from the top folder down to the album itself, with the album's own title
        // last.
        EXPECT_EQ(s.albumPath(*inFolder), (Strings{"Folder1", "SubFolder2", "AlbumInFolder"}));
        EXPECT_EQ(s.albumPath(*titled(s, "Raw")), (Strings{"Folder2", "Raw"}));
        // The expected count covers albums of every kind, not only user albums, and it differs
        // between the library formats.
        EXPECT_EQ(girls->albumPKs.size(), c.girlsAlbums);

        // The people list is sorted by name and holds each name once, even though Maria appears on
        // more than one photo.
        EXPECT_EQ(s.people, (Strings{"Katie", "Maria", "Suzy"}));
    }
}

TEST(RealLibraryRead, ManualOrderOfThePhotos5Library) {
    const char* name = "Test-10.15.7.photoslibrary";
    if (sampleLibrary(name).empty()) SAMPLE_DATA_MISSING() << "no sample data";
    testsupport::TempDir dir("real");
    auto r = readSample(name, dir);
    // Only the oldest sample has the sorted albums. "Sorted Manual" must come back in its album
    // order, which members reproduces through assetPKs.
    EXPECT_EQ(members(r.snapshot, titled(r.snapshot, "Sorted Manual")), (Strings{"7783E8E6", "3DD2C897", "F12384F6"}));
    const Asset* video = byUUID(r.snapshot, "35329C57");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->kind, Asset::Kind::video);
    EXPECT_EQ(video->title, "Jellyfish");
    EXPECT_EQ(video->caption, "Jellyfish Video");
    // Kept as stored: decomposed, the way macOS wrote it.
    EXPECT_EQ(byUUID(r.snapshot, "A8266C97")->originalFileName, "Fri\u0301test.jpg");
}

TEST(RealLibraryRead, EmptyLibraryReadsEmpty) {
    const char* name = "Test-Empty-Library-Ventura-13-5.photoslibrary";
    if (sampleLibrary(name).empty()) SAMPLE_DATA_MISSING() << "no sample data";
    testsupport::TempDir dir("real");
    auto r = readSample(name, dir);
    EXPECT_TRUE(r.snapshot.assets.empty());
    EXPECT_TRUE(r.snapshot.userAlbums().empty());
    EXPECT_TRUE(r.snapshot.people.empty());
    // Even an empty library holds 45 albums of Photos' own, and none of them counts as a user
    // album.
    EXPECT_EQ(r.snapshot.albums.size(), 45u);  // Photos' own collections, progress albums among them
    // An album kind the reader has no name for comes back as Kind::other holding a number, here
    // 3571.
    EXPECT_EQ(titled(r.snapshot, "progress-sync")->kind, Album::Kind::other(3571));
    EXPECT_TRUE(r.context->losses.empty());
    EXPECT_EQ(r.context->dropped, 0);
}
