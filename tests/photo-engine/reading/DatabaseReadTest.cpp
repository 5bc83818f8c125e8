/*
 * Exercises DatabaseRead, which reads a photo library's SQLite database into a LibrarySnapshot.
 * Tests build a database of one model generation with PhotosLibraryBuilder, often patched with raw
 * SQL. Opened writes it to a temporary directory, opens it in place and resolves its schema, and
 * read() then runs readDatabase with a fresh LibraryReaderContext. That context collects row
 * counts, dropped rows, unreadable tables, rejected dates and losses. Strict reads stop on an
 * unreadable table and record no losses; tolerant ones, with a salvaged schema, list losses in
 * phase order and mark lost details per photo. Helpers and the exact SQL are tested directly too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "exhibit-engine/sqlite/SQLiteReaderError.h"
#include "photo-engine/reading/DatabaseRead.h"
#include "photo-engine/reading/DatabaseReadState.h"
#include "photo-engine/reading/ResolvedSchema.h"
#include "support/PhotosLibraryBuilder.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

using namespace snapwarden;
using testsupport::PhotosLibraryBuilder;
using Photo = PhotosLibraryBuilder::Photo;
using AlbumSpec = PhotosLibraryBuilder::AlbumSpec;
using Lost = Asset::LostDetail;
using LossKind = DamageReport::Loss::Kind;
using Null = PhotosLibraryBuilder::Null;

namespace {

// A built database opened the way the read sequence opens its private copy,
// with its schema resolved.
class Opened {
public:
    // The database is written before the reader opens it, so the reader sees a finished file.
    // salvaged goes to schema resolution, and the tests pass true exactly when they read
    // tolerantly.
    explicit Opened(const PhotosLibraryBuilder& b, bool salvaged = false) : dir_("dbread") {
        b.writeDatabase(dir_ / "Photos.sqlite");
        reader = courtleaf::SQLiteReader::inPlace(dir_ / "Photos.sqlite");
        schema = ResolvedSchema::resolve(*reader, salvaged);
    }

    // One database read into a fresh snapshot.
    LibrarySnapshot read(bool strict = true, std::shared_ptr<LibraryReaderContext> ctx = nullptr) {
        // A context passed in is used as is, so a test can preset mountedVolumes or a cancel
        // token; otherwise a new one without a token is made. Each call replaces context, so
        // db.context describes the latest read.
        context = ctx ? ctx : LibraryReaderContext::make(strict, nullptr);
        // The volume list is empty unless the test set one, so the read never looks at the volumes
        // of the machine running the tests.
        if (!context->mountedVolumes) context->mountedVolumes = [] { return std::vector<MountedVolume>{}; };
        // The snapshot is rooted at a library path inside the temporary directory and named
        // "Test".
        LibrarySnapshot snapshot(dir_.path() / "Test.photoslibrary", "Test");
        // readDatabase fills the snapshot and writes counts, drops and losses into the context;
        // any error it throws reaches the test.
        DatabaseRead::readDatabase(*reader, schema, snapshot, *context);
        return snapshot;
    }

    // The schema is public so a test can change it between construction and read, for instance to
    // point one query at a table that does not exist.
    std::shared_ptr<courtleaf::SQLiteReader> reader;
    ResolvedSchema schema;
    std::shared_ptr<LibraryReaderContext> context;

private:
    testsupport::TempDir dir_;
};

// Linear search by key. A miss records a non-fatal failure and returns a shared empty Asset, so
// the expectation that follows runs against default values instead of a dangling reference.
const Asset& assetOf(const LibrarySnapshot& s, std::int64_t pk) {
    for (const auto& a : s.assets)
        if (a.pk == pk) return a;
    static const Asset none;
    ADD_FAILURE() << "no asset " << pk;
    return none;
}

bool hasAsset(const LibrarySnapshot& s, std::int64_t pk) {
    for (const auto& a : s.assets)
        if (a.pk == pk) return true;
    return false;
}

// Gives the loss kinds in the order the read recorded them, so tests can compare phase order.
std::vector<LossKind> lossKinds(const LibraryReaderContext& c) {
    std::vector<LossKind> kinds;
    for (const auto& l : c.losses) kinds.push_back(l.kind);
    return kinds;
}

// Gives a braced list the type vector<int64_t>, so EXPECT_EQ can compare it with albumPKs and
// assetPKs.
std::vector<std::int64_t> keys(const std::vector<std::int64_t>& v) { return v; }

}  // namespace

// --- The whole read, per model generation ------------------------------------------

TEST(DatabaseRead, ReadsEachModelGenerationStrictly) {
    // Each generation stores the same content in its own tables; SCOPED_TRACE labels any failure
    // with the generation.
    for (std::int64_t model : {13703, 16320, 19100}) {
        SCOPED_TRACE(model);
        PhotosLibraryBuilder b(model);
        auto anna = b.addPerson("Anna");
        PhotosLibraryBuilder::Person ghost;
        ghost.fullName = "Anna Old";
        ghost.mergeTarget = anna;
        auto merged = b.addPerson(ghost);
        auto zoe = b.addPerson("Zoe");

        Photo first;
        first.pk = 7;
        first.title = "Harbour";
        first.caption = "Boats at dawn";
        first.keywords = {"Sea", "Boats"};
        first.people = {anna, merged, zoe};  // the merged person shows the target's name, once
        first.favorite = true;
        first.latitude = 43.5;
        first.longitude = 16.4;
        first.timeZoneOffset = 7200;
        first.fingerprint = "fp-1";
        first.originalFileName = "IMG_0007.JPG";
        first.dateModified = 600'000'100.0;
        auto p1 = b.addPhoto(first);
        Photo second;
        second.pk = 3;  // read before the first: photos come in key order
        second.kind = 1;
        second.kindSubtype = 2;
        second.hidden = true;
        auto p2 = b.addPhoto(second);
        Photo trashed;
        trashed.trashed = true;
        // This row's key is assigned by the builder; the order checks below expect it to come
        // after 7.
        auto p3 = b.addPhoto(trashed);

        auto folder = b.addFolder("2023");
        auto trip = b.addAlbum("Trip", {p1, p2}, folder);
        AlbumSpec shared;
        shared.title = "Family";
        // The test expects kind 1505 to be read as a shared album.
        shared.kind = 1505;
        shared.photos = {p3};
        auto family = b.addAlbum(shared);

        Opened db(b);
        auto s = db.read();
        const auto& c = *db.context;

        ASSERT_EQ(s.assets.size(), 3u);
        // Assets come out sorted by key: 3, then 7, then the trashed photo.
        EXPECT_EQ(s.assets[0].pk, p2);
        EXPECT_EQ(s.assets[1].pk, p1);
        EXPECT_EQ(s.assets[2].pk, p3);

        const Asset& a = assetOf(s, p1);
        EXPECT_EQ(a.uuid, b.uuidOf(p1));
        // The builder files each photo under the first character of its UUID with a .jpeg name,
        // and the read keeps both as stored.
        EXPECT_EQ(a.directory, b.uuidOf(p1).substr(0, 1));
        EXPECT_EQ(a.fileName, b.uuidOf(p1) + ".jpeg");
        EXPECT_EQ(a.originalFileName, "IMG_0007.JPG");
        EXPECT_EQ(a.title, "Harbour");
        EXPECT_EQ(a.caption, "Boats at dawn");
        EXPECT_EQ(a.keywords, (std::vector<std::string>{"Sea", "Boats"}));
        // Three people give two names: the merged record takes its target's name, and a name is
        // listed once per photo.
        EXPECT_EQ(a.people, (std::vector<std::string>{"Anna", "Zoe"}));
        EXPECT_TRUE(a.isFavorite);
        EXPECT_FALSE(a.isHidden);
        EXPECT_EQ(a.kind, Asset::Kind::photo);
        // The creation and added dates were not set above, so these are the builder's values; only
        // the modification date was set.
        EXPECT_EQ(a.dateCreated, platform::Date{600'000'000.0});
        EXPECT_EQ(a.dateModified, platform::Date{600'000'100.0});
        EXPECT_EQ(a.dateAdded, platform::Date{600'000'000.0});
        EXPECT_EQ(a.latitude, 43.5);
        EXPECT_EQ(a.longitude, 16.4);
        EXPECT_EQ(a.timeZoneOffset, 7200);
        EXPECT_EQ(a.fingerprint, "fp-1");
        EXPECT_TRUE(a.lostDetails.empty());
        EXPECT_EQ(a.albumPKs, keys({trip}));

        const Asset& v = assetOf(s, p2);
        // Kind 1 with subtype 2 is read as a video that is also a live photo.
        EXPECT_EQ(v.kind, Asset::Kind::video);
        EXPECT_TRUE(v.isLivePhoto);
        EXPECT_TRUE(v.isHidden);
        EXPECT_FALSE(v.latitude.has_value());  // Photos' -180 means "no location"
        EXPECT_TRUE(assetOf(s, p3).isTrashed);

        EXPECT_EQ(s.people, (std::vector<std::string>{"Anna", "Zoe"}));

        auto tripAlbum = s.album(trip);
        ASSERT_TRUE(tripAlbum);
        EXPECT_EQ(tripAlbum->kind, Album::Kind::album());
        EXPECT_EQ(tripAlbum->parentPK, folder);
        // Album entries follow the order the photos were linked.
        EXPECT_EQ(tripAlbum->assetPKs, keys({p1, p2}));
        EXPECT_EQ(s.album(folder)->kind, Album::Kind::folder());
        // A folder's parent is the library's root folder, which is read with a kind of its own.
        EXPECT_EQ(s.album(folder)->parentPK, b.rootFolderPK());
        EXPECT_EQ(s.album(b.rootFolderPK())->kind, Album::Kind::root());
        EXPECT_EQ(s.album(family)->kind, Album::Kind::shared());
        // albumPath lists titles from the top folder down to the album, without the root.
        EXPECT_EQ(s.albumPath(*tripAlbum), (std::vector<std::string>{"2023", "Trip"}));

        EXPECT_EQ(c.dropped, 0);
        // Counts are per table: three photo rows, and three album links (two in the trip album,
        // one in the shared one). userAlbumRows counts only the trip album.
        EXPECT_EQ(c.counts.at(b.assetTable()), 3);
        EXPECT_EQ(c.counts.at(b.albumLinkTable()), 3);
        EXPECT_EQ(c.userAlbumRows, 1);
        EXPECT_TRUE(c.losses.empty());
        EXPECT_TRUE(c.unreadable.empty());
        EXPECT_TRUE(s.notes.empty());
    }
}

// --- Photo rows --------------------------------------------------------------------

TEST(DatabaseRead, LeavesOutPhotoRowsWithUnusableIdOrLocation) {
    // A uuid, directory or fileName left as nullopt keeps the builder's sound value, so each case
    // changes one field. A UUID needs its dashes in the 8-4-4-4-12 places, lower-case hex is
    // accepted, and the file name must be a safe relative path.
    struct Case {
        const char* label;
        std::optional<std::string> uuid;
        std::optional<std::string> directory;
        std::optional<std::string> fileName;
        bool kept;
    } cases[] = {
        {"dash missing", "0123456789AB-CDEF-0123-456789ABCDEF0", "A", "a.jpg", false},
        {"no dashes", "0123456789ABCDEF0123456789ABCDEF", "A", "a.jpg", false},
        {"lower case", "0123abcd-89ab-cdef-0123-456789abcdef", "A", "a.jpg", true},
        {"file name climbs", std::nullopt, "A", "../a.jpg", false},
        {"file name absolute", std::nullopt, "A", "/etc/passwd", false},
        {"file name with NUL", std::nullopt, "A", std::string("a\0b.jpg", 7), false},
        {"file name empty", std::nullopt, "A", "", false},
        {"directory climbs", std::nullopt, "A/../../x", "a.jpg", false},
        {"directory absolute", std::nullopt, "/Volumes/Disk/Pictures", "a.jpg", true},
        {"directory empty piece", std::nullopt, "A//B", "a.jpg", true},
        {"directory empty", std::nullopt, "", "a.jpg", true},
    };
    PhotosLibraryBuilder b(16320);
    b.addPhotos(100);  // enough sound rows for the schema's plausibility probe
    std::vector<std::int64_t> pks;
    for (const auto& c : cases) {
        Photo p;
        p.uuid = c.uuid;
        p.directory = c.directory;
        p.fileName = c.fileName;
        pks.push_back(b.addPhoto(p));
    }
    Photo noUUID;
    // A NULL ZUUID or ZFILENAME also drops the row.
    noUUID.overrides["ZUUID"] = Null{};
    b.addPhoto(noUUID);
    Photo noName;
    noName.overrides["ZFILENAME"] = Null{};
    b.addPhoto(noName);

    Opened db(b);
    auto s = db.read();
    // Starts at 2 for the two NULL rows above; each case marked not kept adds one.
    int dropped = 2;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        EXPECT_EQ(hasAsset(s, pks[i]), cases[i].kept);
        if (!cases[i].kept) ++dropped;
    }
    // An absolute or empty directory is kept as stored, unlike one that climbs out with "..".
    EXPECT_EQ(assetOf(s, pks[8]).directory, "/Volumes/Disk/Pictures");
    EXPECT_EQ(assetOf(s, pks[10]).directory, "");
    EXPECT_EQ(db.context->dropped, dropped);
    // Only kept rows are counted for the photo table, so the dropped rows are not in this count.
    EXPECT_EQ(db.context->counts.at("ZASSET"), static_cast<std::int64_t>(s.assets.size()));
    EXPECT_TRUE(db.context->losses.empty());  // a strict read leaves the loss to the read sequence
}

TEST(DatabaseRead, PhotoRowWithoutKeyIsSkippedUncounted) {
    PhotosLibraryBuilder b(16320);
    auto p = b.addPhoto();
    // A rebuilt table without its key constraint can hold a row without a key.
    b.afterBuild("CREATE TABLE ZLOOSE AS SELECT * FROM ZASSET; "
                 "INSERT INTO ZLOOSE (Z_PK, ZUUID, ZDIRECTORY, ZFILENAME) "
                 "VALUES (NULL, '0123ABCD-89AB-CDEF-0123-456789ABCDEF', 'A', 'a.jpg')");
    Opened db(b);
    // Points the photo query at the copy, whose extra row has a NULL key.
    db.schema.assetTable = "ZLOOSE";
    auto s = db.read();
    ASSERT_EQ(s.assets.size(), 1u);
    EXPECT_EQ(s.assets[0].pk, p);
    // The keyless row is neither dropped nor counted: dropped stays 0, and the count of 1 is the
    // keyed row alone.
    EXPECT_EQ(db.context->dropped, 0);
    EXPECT_EQ(db.context->counts.at("ZLOOSE"), 1);
}

TEST(DatabaseRead, KeepsOnlyPlausibleDatesAndNotesTheRest) {
    const double inf = std::numeric_limits<double>::infinity();
    // 6,300,000,000 and -31,500,000,000 seconds are kept, and one second beyond either is refused,
    // as are both infinities. A missing date is neither kept nor counted as refused.
    struct Case {
        std::optional<double> created;
        bool kept;
        bool counted;
    } cases[] = {
        {6'300'000'000.0, true, false},  {6'300'000'001.0, false, true}, {-31'500'000'000.0, true, false},
        {-31'500'000'001.0, false, true}, {inf, false, true},            {-inf, false, true},
        {std::nullopt, false, false},
    };
    PhotosLibraryBuilder b(19100);
    std::vector<std::int64_t> pks;
    for (const auto& c : cases) {
        Photo p;
        p.dateCreated = c.created;
        p.dateAdded = 1.0;
        p.dateModified = inf;  // refused quietly: only the capture date counts
        pks.push_back(b.addPhoto(p));
    }
    // Both modes use the same builder. Opened writes a new database each time, and the tolerant
    // pass resolves the schema as salvaged.
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict);
        Opened db(b, !strict);
        auto s = db.read(strict);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Asset& a = assetOf(s, pks[i]);
            EXPECT_EQ(a.dateCreated.has_value(), cases[i].kept) << i;
            EXPECT_FALSE(a.dateModified.has_value());
            EXPECT_EQ(a.dateAdded, platform::Date{1.0});
            // A tolerant read marks every missing capture date; a strict one only the refused ones.
            bool marked = cases[i].counted || (!strict && !cases[i].kept);
            EXPECT_EQ(a.lostDetails.count(Lost::dates), marked ? 1u : 0u) << i;
        }
        // Four refusals: one past each bound plus the two infinities. The note quotes that count
        // and appears once per read.
        EXPECT_EQ(db.context->rejectedDates, 4);
        EXPECT_EQ(s.notes, (std::vector<std::string>{
                               "4 items have a date in the library that cannot be right, so they are treated as "
                               "having no date."}));
    }
}

TEST(DatabaseRead, ReadsKindLocationSharingAndEdits) {
    PhotosLibraryBuilder b(16320);
    // Adds a default photo once the tweak has set the fields under test; in the lambdas below, the
    // comma operator sets two fields in one statement.
    auto plain = [&](auto&& tweak) {
        Photo p;
        tweak(p);
        return b.addPhoto(p);
    };
    auto origin = plain([](Photo& p) { p.latitude = 0.0, p.longitude = 0.0; });
    auto meridian = plain([](Photo& p) { p.latitude = 0.0, p.longitude = 1.0; });
    auto beyond = plain([](Photo& p) { p.latitude = 90.5, p.longitude = 1.0; });
    auto other = plain([](Photo& p) { p.kind = 2; });
    auto sharedByType = plain([](Photo& p) { p.savedAssetType = 4; });
    auto sharedByDate = plain([](Photo& p) { p.cloudBatchPublishDate = 650'000'000.0; });
    auto editedByState = plain([](Photo& p) { p.overrides["ZADJUSTMENTSSTATE"] = std::int64_t{3}; });
    auto editedByFlag = plain([](Photo& p) { p.hasAdjustments = true; });

    Opened db(b);
    auto s = db.read();
    // A position of exactly 0,0 reads as no location, while a latitude of 0 with another longitude
    // is kept.
    EXPECT_FALSE(assetOf(s, origin).latitude.has_value());
    EXPECT_EQ(assetOf(s, meridian).latitude, 0.0);
    EXPECT_EQ(assetOf(s, meridian).longitude, 1.0);
    // A latitude beyond 90 leaves the longitude unset as well.
    EXPECT_FALSE(assetOf(s, beyond).longitude.has_value());
    EXPECT_EQ(assetOf(s, other).kind, Asset::Kind::other);
    // Either saved asset type 4 or a publish date marks a shared-album item, and either an
    // adjustments state of 3 or the adjustments flag marks the photo as edited.
    EXPECT_TRUE(assetOf(s, sharedByType).isSharedAlbumItem);
    EXPECT_TRUE(assetOf(s, sharedByDate).isSharedAlbumItem);
    EXPECT_FALSE(assetOf(s, origin).isSharedAlbumItem);
    EXPECT_TRUE(assetOf(s, editedByState).hasEdits);
    EXPECT_TRUE(assetOf(s, editedByFlag).hasEdits);
    EXPECT_FALSE(assetOf(s, origin).hasEdits);
}

TEST(DatabaseRead, SelectsNullForColumnsTheSchemaLacks) {
    PhotosLibraryBuilder b(13703);
    // Removes six columns from the built schema; the read must select NULL in their place instead
    // of failing.
    b.withoutColumn("ZGENERICASSET", "ZCLOUDBATCHPUBLISHDATE")
        .withoutColumn("ZGENERICASSET", "ZFAVORITE")
        .withoutColumn("ZGENERICASSET", "ZMASTER")
        .withoutColumn("ZADDITIONALASSETATTRIBUTES", "ZTITLE")
        .withoutColumn("ZGENERICALBUM", "ZPARENTFOLDER")
        .withoutColumn("ZPERSON", "ZMERGETARGETPERSON");
    Photo shared;
    shared.savedAssetType = 4;
    shared.favorite = true;
    shared.title = "gone with its column";
    auto p1 = b.addPhoto(shared);
    Photo published;
    published.cloudBatchPublishDate = 650'000'000.0;
    auto p2 = b.addPhoto(published);
    b.addAlbum("Top", {p1});

    Opened db(b);
    auto s = db.read();
    EXPECT_TRUE(assetOf(s, p1).isSharedAlbumItem);           // through saved asset type 4
    EXPECT_FALSE(assetOf(s, p2).isSharedAlbumItem);          // its publish date has no column
    // With its column gone, the favorite flag reads false and the title stays unset, even though
    // the builder was given both.
    EXPECT_FALSE(assetOf(s, p1).isFavorite);
    EXPECT_FALSE(assetOf(s, p1).title.has_value());
    // With no parent-folder column, no album has a parent.
    for (const auto& album : s.albums) EXPECT_FALSE(album.parentPK.has_value());
    EXPECT_EQ(s.userAlbums().size(), 1u);

    // selectList keeps the requested spelling and quotes the table. Names are matched against the
    // existing list without regard to case, so ZCloudBatchPublishDate finds
    // zcloudbatchpublishdate, while ZFAVORITE, which is not in the list, becomes NULL AS
    // ZFAVORITE.
    EXPECT_EQ(DatabaseRead::selectList({"Z_PK", "ZFAVORITE", "ZCloudBatchPublishDate"}, "ZGENERICASSET",
                                       {"z_pk", "zcloudbatchpublishdate"}),
              (std::vector<std::string>{"\"ZGENERICASSET\".Z_PK AS Z_PK", "NULL AS ZFAVORITE",
                                        "\"ZGENERICASSET\".ZCloudBatchPublishDate AS ZCloudBatchPublishDate"}));
}

TEST(DatabaseRead, QuotesTableNamesFromTheLibrary) {
    PhotosLibraryBuilder b(16320);
    auto p = b.addPhoto();
    // The new table's name contains a double quote, written doubled inside the quoted identifier.
    b.afterBuild("CREATE TABLE \"Z\"\"ODD ONE\" AS SELECT * FROM ZASSET");
    Opened db(b);
    // The schema holds the raw name, so the read must quote it and double the inner quote to reach
    // the table.
    db.schema.assetTable = "Z\"ODD ONE";
    auto s = db.read();
    ASSERT_EQ(s.assets.size(), 1u);
    EXPECT_EQ(s.assets[0].pk, p);

    // A name that would be SQL if pasted in is only ever a (missing) table's name.
    db.schema.assetTable = "ZASSET WHERE 0 UNION SELECT 1";
    // Quoted as a whole, this text names a table that does not exist, so the read fails with a
    // reader error instead of running a union.
    EXPECT_THROW(db.read(), courtleaf::SQLiteReaderError);
}

// --- Details, captions, resources --------------------------------------------------

TEST(DatabaseRead, LaterDetailRowsReplaceEarlierOnes) {
    PhotosLibraryBuilder b(16320);
    Photo p;
    p.title = "first";
    p.timeZoneOffset = 3600;
    auto pk = b.addPhoto(p);
    // A second details row for the same photo, with a higher key and only an original file name.
    b.afterBuild("INSERT INTO ZADDITIONALASSETATTRIBUTES (Z_PK, ZASSET, ZORIGINALFILENAME) VALUES (900, " +
                 std::to_string(pk) + ", 'SECOND.JPG')");
    Opened db(b);
    auto s = db.read();
    const Asset& a = assetOf(s, pk);
    // The later row replaces the earlier one entirely: its file name is used, and the first row's
    // title and offset are gone rather than merged in.
    EXPECT_EQ(a.originalFileName, "SECOND.JPG");
    EXPECT_FALSE(a.title.has_value());
    EXPECT_FALSE(a.timeZoneOffset.has_value());
    // Both details rows are counted, though only one is used.
    EXPECT_EQ(db.context->counts.at("ZADDITIONALASSETATTRIBUTES"), 2);
}

TEST(DatabaseRead, ReadsCaptionsFromEitherSideOfTheirLink) {
    PhotosLibraryBuilder b(16320);
    Photo withCaption;
    withCaption.caption = "  kept as stored ";
    auto p1 = b.addPhoto(withCaption);
    Photo emptyCaption;
    emptyCaption.caption = "";
    auto p2 = b.addPhoto(emptyCaption);
    Photo byDetails;
    byDetails.caption = "found through the details row";
    auto p3 = b.addPhoto(byDetails);
    // The caption record of p3 no longer names its details row.
    b.afterBuild("UPDATE ZASSETDESCRIPTION SET ZASSETATTRIBUTES = NULL WHERE ZLONGDESCRIPTION LIKE 'found%'");
    Opened db(b);
    auto s = db.read();
    // Leading and trailing spaces are kept, and an empty caption reads as none.
    EXPECT_EQ(assetOf(s, p1).caption, "  kept as stored ");
    EXPECT_FALSE(assetOf(s, p2).caption.has_value());
    // The caption is still found from the details row's side of the link after the caption
    // record's own link is cleared.
    EXPECT_EQ(assetOf(s, p3).caption, "found through the details row");
}

// Shaped like a real iCloud library: every master row says 3, for originals on
// this disk, for originals only in iCloud and for originals that are simply
// missing (their resource row says "stored on this Mac").
TEST(DatabaseRead, OnlyTheResourceRowSaysAnOriginalIsInICloud) {
    PhotosLibraryBuilder b(16320);
    auto photo = [&](std::int64_t local, std::optional<std::int64_t> remote, bool file) {
        Photo p;
        p.cloudMasterState = 3;
        p.localAvailability = local;
        p.remoteAvailability = remote;
        p.writeFile = file;
        return b.addPhoto(p);
    };
    // The arguments are local availability, remote availability, and whether the builder writes
    // the original file. Only a local availability of -1 makes the photo cloud-only; the master
    // state of 3, shared by all four, and the file's presence decide nothing.
    auto here = photo(1, 1, true);
    auto missing = photo(1, 1, false);
    auto inCloud = photo(-1, 1, false);
    auto inCloudNoRemote = photo(-1, std::nullopt, false);
    Opened db(b);
    auto s = db.read();
    EXPECT_FALSE(assetOf(s, here).isOnlyInCloud);
    EXPECT_FALSE(assetOf(s, missing).isOnlyInCloud);
    EXPECT_TRUE(assetOf(s, inCloud).isOnlyInCloud);
    EXPECT_TRUE(assetOf(s, inCloudNoRemote).isOnlyInCloud);
}

TEST(DatabaseRead, ReadsResourcesCloudStateAndReferencedFiles) {
    PhotosLibraryBuilder b(16320);
    b.withBookmarkVolumeColumn();
    auto plain = [&](auto&& tweak) {
        Photo p;
        tweak(p);
        return b.addPhoto(p);
    };
    auto local = plain([](Photo&) {});
    auto cloudOnly = plain([](Photo& p) { p.localAvailability = -1; });
    // A local availability of -1 makes a photo cloud-only with or without a remote value, but not
    // when the remote value is 0, as for notAnywhere.
    auto cloudNoRemote = plain([](Photo& p) { p.localAvailability = -1, p.remoteAvailability = std::nullopt; });
    auto notAnywhere = plain([](Photo& p) { p.localAvailability = -1, p.remoteAvailability = 0; });
    // The test expects partner subtype 3 to make the photo expect a partner file; the photo still
    // gets no referenced path.
    auto live = plain([](Photo& p) { p.partnerSubtype = 3; });
    auto mounted = plain([](Photo& p) { p.referencedVolume = "Photo Disk", p.referencedPath = "Pictures/a.jpg"; });
    auto unmounted = plain([](Photo& p) { p.referencedVolume = "Old Disk", p.referencedPath = "b.jpg"; });
    auto absolute = plain([](Photo& p) { p.referencedPath = "/home/anna/Pictures/c.jpg"; });
    auto relative = plain([](Photo& p) { p.referencedPath = "Pictures/d.jpg"; });
    auto notReferenced = plain([](Photo& p) {
        p.referencedPath = "/home/anna/e.jpg";
        p.savedAssetType = 3;  // a bookmark, but not a referenced photo
    });
    b.afterBuild("UPDATE ZASSET SET ZSAVEDASSETTYPE = 3 WHERE Z_PK = " + std::to_string(notReferenced));
    // Resources the read passes by: another version of the original, and another kind of data store.
    b.afterBuild("INSERT INTO ZINTERNALRESOURCE (ZASSET, ZDATASTORESUBTYPE, ZLOCALAVAILABILITY, "
                 "ZREMOTEAVAILABILITY, ZVERSION) VALUES (" + std::to_string(local) + ", 1, -1, 1, 2), (" +
                 std::to_string(local) + ", 5, -1, 1, 0), (" + std::to_string(local) + ", 17, 1, 1, 1)");

    Opened db(b);
    // A context with its own volume lister, which counts its calls and reports two mounts.
    auto ctx = LibraryReaderContext::make(true, nullptr);
    int lookups = 0;
    ctx->mountedVolumes = [&] {
        ++lookups;
        return std::vector<MountedVolume>{{"Other", "/media/anna/Other"}, {"Photo Disk", "/media/anna/Photo Disk"}};
    };
    auto s = db.read(true, ctx);

    EXPECT_FALSE(assetOf(s, local).isOnlyInCloud);
    EXPECT_TRUE(assetOf(s, cloudOnly).isOnlyInCloud);
    EXPECT_TRUE(assetOf(s, cloudNoRemote).isOnlyInCloud);
    EXPECT_FALSE(assetOf(s, notAnywhere).isOnlyInCloud);
    EXPECT_TRUE(assetOf(s, live).expectsPartner);
    EXPECT_FALSE(assetOf(s, live).referencedPath.has_value());
    EXPECT_FALSE(assetOf(s, local).expectsPartner);

    EXPECT_TRUE(assetOf(s, mounted).isReferenced);
    // A referenced file on a mounted volume resolves under that volume's mount point; on an
    // unmounted volume it falls back to /Volumes plus the volume name.
    EXPECT_EQ(assetOf(s, mounted).referencedPath, "/media/anna/Photo Disk/Pictures/a.jpg");
    EXPECT_EQ(assetOf(s, unmounted).referencedPath, "/Volumes/Old Disk/b.jpg");
    // Without a volume, an absolute bookmark path is used as stored, while a relative one gives no
    // path.
    EXPECT_EQ(assetOf(s, absolute).referencedPath, "/home/anna/Pictures/c.jpg");
    EXPECT_FALSE(assetOf(s, relative).referencedPath.has_value());
    // With saved asset type 3 the photo is not referenced, even though it has a bookmark.
    EXPECT_FALSE(assetOf(s, notReferenced).isReferenced);
    EXPECT_FALSE(assetOf(s, notReferenced).referencedPath.has_value());
    // The volume list is fetched once for the whole read, not once per photo.
    EXPECT_EQ(lookups, 1);
}

TEST(DatabaseRead, PartnerBookmarksOfAReferencedPhoto) {
    PhotosLibraryBuilder b(19100);
    Photo p;
    p.referencedPath = "/home/anna/IMG_1.HEIC";
    auto onlyPartners = b.addPhoto(p);
    p.referencedPath = "/home/anna/IMG_2.HEIC";
    auto both = b.addPhoto(p);
    // Companion files (subtype 17) with bookmarks of their own; the first photo's
    // original lost its bookmark.
    const std::string a1 = std::to_string(onlyPartners), a2 = std::to_string(both);
    b.afterBuild(
        "INSERT INTO ZFILESYSTEMBOOKMARK (Z_PK, ZPATHRELATIVETOVOLUME) VALUES (501, '/home/anna/IMG_1.MOV'), "
        "(502, '/home/anna/IMG_1.AAE'), (503, '/home/anna/IMG_2.MOV');"
        "INSERT INTO ZINTERNALRESOURCE (ZASSET, ZDATASTORESUBTYPE, ZLOCALAVAILABILITY, ZVERSION, "
        "ZFILESYSTEMBOOKMARK) VALUES (" + a1 + ", 17, 1, 0, 501), (" + a1 + ", 3, 1, 0, 502), (" + a2 +
        ", 17, 1, 0, 503);"
        "UPDATE ZINTERNALRESOURCE SET ZFILESYSTEMBOOKMARK = NULL WHERE ZASSET = " + a1 +
        " AND ZDATASTORESUBTYPE = 1");
    Opened db(b);
    auto s = db.read();
    // With the original's bookmark gone, the subtype 17 bookmark takes its place, and the
    // remaining bookmark becomes the only partner.
    EXPECT_EQ(assetOf(s, onlyPartners).referencedPath, "/home/anna/IMG_1.MOV");
    EXPECT_EQ(assetOf(s, onlyPartners).referencedPartners, (std::vector<std::string>{"/home/anna/IMG_1.AAE"}));
    // With the original's bookmark present, the subtype 17 file is listed as a partner instead.
    EXPECT_EQ(assetOf(s, both).referencedPath, "/home/anna/IMG_2.HEIC");
    EXPECT_EQ(assetOf(s, both).referencedPartners, (std::vector<std::string>{"/home/anna/IMG_2.MOV"}));
}

TEST(DatabaseRead, VolumePathPrefersAMountedVolumeOfThatName) {
    const std::string nfd = "Cafe\xCC\x81";  // "Café" decomposed, as a Mac names it
    const std::string nfc = "Caf\xC3\xA9";
    std::vector<MountedVolume> mounted = {{"Disk", "/mnt"},
                                          {"Disk", "/media/anna/Disk"},
                                          {nfc, "/run/media/anna/" + nfc},
                                          {"Bad", std::string("/media/\xff")},
                                          {"Root", "/"}};
    // Two mounts share this name, and the first one in the list wins.
    EXPECT_EQ(DatabaseRead::volumePath("Disk", "a/b.jpg", mounted), "/mnt/a/b.jpg");
    // The decomposed name finds the mount with the composed name, so names are compared after
    // Unicode normalisation.
    EXPECT_EQ(DatabaseRead::volumePath(nfd, "x.jpg", mounted), "/run/media/anna/" + nfc + "/x.jpg");
    // A mount point that is not valid UTF-8 is passed over, and the /Volumes fallback is used, as
    // for an unknown volume.
    EXPECT_EQ(DatabaseRead::volumePath("Bad", "x.jpg", mounted), "/Volumes/Bad/x.jpg");
    // The root mount is joined without a doubled slash.
    EXPECT_EQ(DatabaseRead::volumePath("Root", "x.jpg", mounted), "/x.jpg");
    EXPECT_EQ(DatabaseRead::volumePath("Gone", "x.jpg", mounted), "/Volumes/Gone/x.jpg");
    EXPECT_EQ(DatabaseRead::volumePath("Gone", "x.jpg", {}), "/Volumes/Gone/x.jpg");
    // This machine's own list comes back in time, whatever it holds.
    for (const auto& v : DatabaseRead::mountedVolumesOfThisMachine(10.0)) EXPECT_FALSE(v.mountPoint.empty());
}

// --- Keywords, People -------------------------------------------------------------------

TEST(DatabaseRead, KeywordLinksAndTheirLosses) {
    PhotosLibraryBuilder b(13703);
    Photo p;
    p.keywords = {"Beach", "Sun"};
    auto pk = b.addPhoto(p);
    auto details = *b.detailsKey(pk);
    b.addKeywordLink(details, b.addKeyword("Beach"));  // twice: shown twice
    b.addKeywordLink(details, 999);                     // a keyword that is gone
    b.addKeywordLink(details, b.addKeyword(""));        // an empty title counts as gone
    // Both modes read the same keywords. Only the tolerant one reports the two broken links, the
    // missing keyword and the one with an empty title, as a single loss.
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict);
        Opened db(b, !strict);
        auto s = db.read(strict);
        // The details' keywords come first, in their order, and the extra link adds a second
        // Beach; links that lead nowhere add nothing.
        EXPECT_EQ(assetOf(s, pk).keywords, (std::vector<std::string>{"Beach", "Sun", "Beach"}));
        if (strict) {
            EXPECT_TRUE(db.context->losses.empty());
        } else {
            ASSERT_EQ(db.context->losses.size(), 1u);
            EXPECT_EQ(db.context->losses[0].kind, LossKind::keywordLinksWithoutKeyword);
            EXPECT_EQ(db.context->losses[0].count, 2);
            EXPECT_EQ(db.context->losses[0].message,
                      "2 keyword links point at a keyword that is lost, so those photos lost that keyword.");
        }
    }
}

TEST(DatabaseRead, PeopleNamesMergesAndFaces) {
    PhotosLibraryBuilder b(19100);
    auto person = [&](std::optional<std::string> full, std::optional<std::string> display,
                      std::optional<std::int64_t> target = std::nullopt) {
        PhotosLibraryBuilder::Person p;
        p.fullName = std::move(full);
        p.displayName = std::move(display);
        p.mergeTarget = target;
        return b.addPerson(p);
    };
    // A blank full name falls back to the display name, trimmed.
    auto byDisplay = person(" \n ", "  Bea ");
    // This name is left out of every list.
    auto unknown = person("_UNKNOWN_", std::nullopt);
    auto target = person("Carl", std::nullopt);
    // A merged person reads as its target when the target has a name; merged into a nameless
    // person, it keeps its own name.
    auto mergedIntoNamed = person("Carl (old)", std::nullopt, target);
    auto nameless = person(std::nullopt, std::nullopt);
    auto mergedIntoNameless = person("Dora", std::nullopt, nameless);
    auto lower = person("anna", std::nullopt);
    // A cycle: e1 -> e2 -> e1 ...; 16 hops from e1 end at e1, whose name is used.
    auto e1 = person("Eve", std::nullopt, 1000);
    auto e2 = person("Eva", std::nullopt, e1);
    // Closes the cycle once both keys exist; e1 first pointed at a key that does not exist.
    b.afterBuild("UPDATE ZPERSON SET ZMERGETARGETPERSON = " + std::to_string(e2) + " WHERE Z_PK = " +
                 std::to_string(e1));

    Photo p;
    p.people = {byDisplay, unknown, mergedIntoNamed, target, mergedIntoNameless, lower, e1};
    auto pk = b.addPhoto(p);
    auto other = b.addPhoto();
    // Of these face rows, one shows a person, and the missing person and the missing photo each
    // become a loss in a tolerant read; the trashed face and the face without a person are
    // ignored.
    b.addFace(other, e2);
    b.addFace(other, 4242);            // a person row that is gone
    b.addFace(other, target, true);    // in the trash: not shown
    b.addFace(9999, target);           // a photo that is gone
    b.addFace(other, std::nullopt);    // no person: ignored

    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict);
        Opened db(b, !strict);
        auto s = db.read(strict);
        // A name appears once per photo, in link order, whichever person record leads to it.
        EXPECT_EQ(assetOf(s, pk).people, (std::vector<std::string>{"Bea", "Carl", "Dora", "anna", "Eve"}));
        EXPECT_EQ(assetOf(s, other).people, (std::vector<std::string>{"Eva"}));
        // The library list holds each name once, sorted bytewise, so lower-case names come after
        // all capitalised ones.
        EXPECT_EQ(s.people, (std::vector<std::string>{"Bea", "Carl", "Dora", "Eva", "Eve", "anna"}));
        if (strict) {
            EXPECT_TRUE(db.context->losses.empty());
            continue;
        }
        // Two losses, one for each broken face; the ignored faces add none.
        ASSERT_EQ(lossKinds(*db.context), (std::vector<LossKind>{LossKind::facesWithoutPerson, LossKind::facesWithoutPhoto}));
        EXPECT_EQ(db.context->losses[0].message,
                  "1 faces belong to a person whose name record is lost, so those photos may have lost a name.");
        EXPECT_EQ(db.context->losses[1].message, "1 faces belong to a photo whose record is lost.");
    }
}

TEST(DatabaseRead, PersonNameFollowsAtMostSixteenMerges) {
    std::unordered_map<std::int64_t, std::int64_t> chain;
    std::unordered_map<std::int64_t, std::string> names = {{1, "start"}, {17, "sixteen hops"}, {18, "too far"}};
    // Builds a chain 1 → 2 → … → 18, in which only keys 1, 17 and 18 have names.
    for (std::int64_t k = 1; k <= 17; ++k) chain[k] = k + 1;
    // From 1, sixteen hops land on 17, so that name wins; from 2, they land on 18.
    EXPECT_EQ(DatabaseRead::personName(1, chain, names), "sixteen hops");
    EXPECT_EQ(DatabaseRead::personName(2, chain, names), "too far");
    names.erase(17);
    // When the person reached has no name, the starting person's own name is used.
    EXPECT_EQ(DatabaseRead::personName(1, chain, names), "start");
    EXPECT_EQ(DatabaseRead::personName(3, chain, names), "too far");  // the chain ends before 16 hops
    // A key with no name and no merge gives no name at all.
    EXPECT_EQ(DatabaseRead::personName(100, chain, names), std::nullopt);
}

// --- Keys far apart ---------------------------------------------------------------------

TEST(DatabaseRead, KeyMapFindsTheLaterEntryOfAKeyCloseOrFarApart) {
    using Entries = std::vector<detail::KeyMap::Entry>;
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        Entries entries;
        std::vector<std::int64_t> absent;
    };
    // The cases mix close keys, negative keys, keys a trillion apart and both ends of the int64
    // range, each with keys that must be absent.
    const std::vector<Case> cases = {
        {"empty", {}, {0, 1, lowest, highest}},
        {"close", {{3, 30}, {1, 10}, {2, 20}, {1, 11}}, {0, 4, -1, lowest, highest}},
        {"negative and close", {{-2, 1}, {0, 2}, {2, 3}}, {-3, -1, 1, 3}},
        {"far apart", {{1, 10}, {1'000'000'000'000, 20}, {-7, 30}, {1, 12}}, {0, 2, 999'999'999'999, lowest}},
        {"the whole range", {{lowest, 1}, {highest, 2}, {0, 3}}, {lowest + 1, highest - 1, 1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        detail::KeyMap map;
        // The first assign puts key 5 in, and the second must replace it, so 5 is present
        // afterwards only if the case supplies it.
        map.assign({{5, 5}});  // assigning replaces what was there
        map.assign(c.entries);
        std::map<std::int64_t, std::int64_t> expected;
        // A std::map where the later entry wins gives the reference values; in "close", key 1
        // expects 11, not 10.
        for (const auto& [key, value] : c.entries) expected[key] = value;  // the later one counts
        for (const auto& [key, value] : expected) EXPECT_EQ(map.find(key), value) << key;
        for (auto key : c.absent) EXPECT_FALSE(map.contains(key)) << key;
        // No case contains 5, so this checks that assign cleared the first entry.
        if (!expected.count(5)) {
            EXPECT_FALSE(map.contains(5));
        }
    }
}

TEST(DatabaseRead, PhotoKeysFarApartKeepTheirDetailsAndLinks) {
    PhotosLibraryBuilder b(19100);
    auto person = b.addPerson("Ann");
    std::vector<std::int64_t> photos;
    // Keys from 2 up to a trillion, added out of order, must each still meet their details,
    // caption, keywords, people and album links.
    for (std::int64_t key : {std::int64_t{1'000'000'000'000}, std::int64_t{2}, std::int64_t{40'000'000}}) {
        Photo p;
        p.pk = key;
        p.title = "T" + std::to_string(key);
        p.caption = "C" + std::to_string(key);
        p.keywords = {"K" + std::to_string(key)};
        p.people = {person};
        photos.push_back(b.addPhoto(p));
    }
    auto album = b.addAlbum("A", {photos[0], photos[2]});
    Opened db(b);
    auto s = db.read();
    ASSERT_EQ(s.assets.size(), 3u);
    for (auto key : photos) {
        SCOPED_TRACE(key);
        const Asset& a = assetOf(s, key);
        EXPECT_EQ(a.title, "T" + std::to_string(key));
        EXPECT_EQ(a.caption, "C" + std::to_string(key));
        EXPECT_EQ(a.keywords, std::vector<std::string>{"K" + std::to_string(key)});
        EXPECT_EQ(a.people, std::vector<std::string>{"Ann"});
        // The middle key was left out of the album, so it has no album link.
        EXPECT_EQ(a.albumPKs, key == photos[1] ? keys({}) : keys({album}));
    }
    EXPECT_EQ(s.album(album)->assetPKs, keys({photos[0], photos[2]}));
}

// --- Albums ---------------------------------------------------------------------------

TEST(DatabaseRead, AlbumKindsTitlesAndContents) {
    PhotosLibraryBuilder b(16320);
    auto p1 = b.addPhoto();
    auto p2 = b.addPhoto();
    auto p3 = b.addPhoto();
    // Builds an album of the given kind, with optional photos and one order value per photo.
    auto album = [&](std::optional<std::string> title, std::int64_t kind, std::vector<std::int64_t> photos = {},
                     std::vector<std::int64_t> order = {}) {
        AlbumSpec a;
        a.title = std::move(title);
        a.kind = kind;
        a.photos = std::move(photos);
        a.order = std::move(order);
        return b.addAlbum(a);
    };
    // Order values 300, 100 and 200 sort the entries as p2, p3, p1, whatever order they were
    // linked in.
    auto ordered = album("Ordered", 2, {p1, p2, p3}, {300, 100, 200});
    // With kind 2, this title is read as other(2) and not counted as a user album; one character
    // shorter, the title gives an ordinary album.
    auto progress = album("progress-1a2b", 2);
    auto notProgress = album("progress-1a2", 2);
    // Kind 1507 is read as smart, and kind 1506 stays other(1506).
    auto smart = album("Smart", 1507);
    auto import = album("Import", 1506);
    auto untitledEmpty = album(std::nullopt, 2);
    auto emptyTitle = album("", 2);
    auto untitledWithPhoto = album(std::nullopt, 2, {p1});
    auto lost = album("Lost entry", 2, {p2});
    b.addAlbumLink(lost, 777, 0);   // a photo that is gone
    b.addAlbumLink(4444, p1, 0);    // an album that is gone
    AlbumSpec trashed;
    trashed.title = "Old";
    trashed.trashed = true;
    trashed.parent = 5555;          // a folder that is gone: kept as stored in a strict read
    auto trashedAlbum = b.addAlbum(trashed);

    Opened db(b);
    auto s = db.read();
    EXPECT_EQ(s.album(ordered)->assetPKs, keys({p2, p3, p1}));
    EXPECT_EQ(s.album(progress)->kind, Album::Kind::other(2));
    EXPECT_EQ(s.album(notProgress)->kind, Album::Kind::album());
    EXPECT_EQ(s.album(smart)->kind, Album::Kind::smart());
    EXPECT_EQ(s.album(import)->kind, Album::Kind::other(1506));
    // An untitled album with no photos is left out, while an empty title or a single photo keeps
    // an album in.
    EXPECT_FALSE(s.album(untitledEmpty).has_value());
    ASSERT_TRUE(s.album(emptyTitle).has_value());
    EXPECT_EQ(s.album(emptyTitle)->title, "");
    EXPECT_TRUE(s.album(untitledWithPhoto).has_value());
    EXPECT_EQ(s.album(lost)->assetPKs, keys({p2}));
    // The link to a missing photo is counted in lostEntries, while the link from a missing album
    // is skipped, even in a strict read.
    EXPECT_EQ(s.album(lost)->lostEntries, 1);
    EXPECT_TRUE(s.album(trashedAlbum)->isTrashed);
    EXPECT_EQ(s.album(trashedAlbum)->parentPK, 5555);
    EXPECT_EQ(assetOf(s, p1).albumPKs, keys({ordered, untitledWithPhoto}));
    EXPECT_EQ(db.context->userAlbumRows, 7);  // the progress album is none
    EXPECT_TRUE(db.context->losses.empty());
    EXPECT_TRUE(s.album(b.rootFolderPK()).has_value());
    // Albums keep the order their rows came in, less the one that went.
    ASSERT_GE(s.albums.size(), 2u);
    EXPECT_EQ(s.albums[1].pk, b.rootFolderPK());
}

TEST(DatabaseRead, AlbumLinkWithoutOrderColumnOrdersByPhotoKey) {
    PhotosLibraryBuilder b(19100);
    b.withoutAlbumLinkOrder();
    auto p1 = b.addPhoto();
    auto p2 = b.addPhoto();
    auto a = b.addAlbum("A", {p2, p1});
    Opened db(b);
    // The resolved schema must show an album join without an order column before the read is
    // checked.
    ASSERT_TRUE(db.schema.albumJoin);
    EXPECT_FALSE(db.schema.albumJoin->order.has_value());
    auto s = db.read();
    // The entries then follow the photo keys, p1 before p2, not the order they were linked in.
    EXPECT_EQ(s.album(a)->assetPKs, keys({p1, p2}));
}

// --- Tolerant reads -----------------------------------------------------------------------

TEST(DatabaseRead, OrphanAlbumsMoveToTheTopLevel) {
    PhotosLibraryBuilder b(16320);
    b.withoutRootFolder();
    auto photo = b.addPhoto();  // album links were read: none is lost
    std::vector<std::int64_t> orphans;
    for (int i = 0; i < 5; ++i) {
        AlbumSpec a;
        a.title = "Under the lost top " + std::to_string(i);
        a.parent = 500;
        a.photos = {photo};
        orphans.push_back(b.addAlbum(a));
    }
    AlbumSpec stray;
    stray.title = "Lost its folder";
    stray.parent = 600;
    // This album's missing parent is its own, while the five above share one.
    auto strayPK = b.addAlbum(stray);
    auto folder = b.addFolder("Kept");
    AlbumSpec child;
    child.title = "Child";
    child.parent = folder;
    auto childPK = b.addAlbum(child);
    b.afterBuild("DELETE FROM ZGENERICALBUM WHERE ZKIND = 3999");

    Opened strictDB(b);
    auto strict = strictDB.read();
    // A strict read keeps the stored parent even though that folder is missing.
    EXPECT_EQ(strict.album(strayPK)->parentPK, 600);
    EXPECT_TRUE(strictDB.context->losses.empty());

    Opened db(b, true);
    auto s = db.read(false);
    // The tolerant read moves every orphan to the top level, yet it counts a single loss: the
    // stray album, not the five that share the missing parent 500.
    for (auto pk : orphans) EXPECT_FALSE(s.album(pk)->parentPK.has_value());
    EXPECT_FALSE(s.album(strayPK)->parentPK.has_value());
    // A parent that exists is kept.
    EXPECT_EQ(s.album(childPK)->parentPK, folder);
    ASSERT_EQ(db.context->losses.size(), 1u);
    EXPECT_EQ(db.context->losses[0].kind, LossKind::albumsWithoutParent);
    EXPECT_EQ(db.context->losses[0].count, 1);
    EXPECT_EQ(db.context->losses[0].message,
              "1 albums or folders lost the folder they were in and are shown at the top level.");
}

TEST(DatabaseRead, OrphansCountInFullWhenTheRootIsThere) {
    PhotosLibraryBuilder b(16320);
    AlbumSpec a;
    a.title = "Orphan";
    a.parent = 500;
    a.photos = {b.addPhoto()};
    auto orphan = b.addAlbum(a);
    Opened db(b, true);
    auto s = db.read(false);
    EXPECT_FALSE(s.album(orphan)->parentPK.has_value());
    // With the root present, the single orphan is counted, and the root itself has no parent.
    EXPECT_EQ(lossKinds(*db.context), std::vector<LossKind>{LossKind::albumsWithoutParent});
    EXPECT_FALSE(s.album(b.rootFolderPK())->parentPK.has_value());
}

TEST(DatabaseRead, TolerantReadRecordsLossesInPhaseOrder) {
    PhotosLibraryBuilder b(16320);
    b.highestID("AdditionalAssetAttributes", 1000);
    auto anna = b.addPerson("Anna");
    Photo p;
    p.keywords = {"Sea"};
    p.people = {anna};
    p.caption = "here";
    auto pk = b.addPhoto(p);
    Photo bare;
    // A photo with neither a details row nor a capture date.
    bare.withDetails = false;
    bare.dateCreated = std::nullopt;
    auto barePK = b.addPhoto(bare);
    Photo broken;
    // An unusable UUID drops this row and gives the invalidPaths loss.
    broken.uuid = "not a uuid";
    b.addPhoto(broken);
    b.addKeywordLink(*b.detailsKey(pk), 999);
    b.addFace(pk, 4242);
    b.addFace(9999, anna);
    auto album = b.addAlbum("A", {pk});
    // A link from the album to a photo that does not exist.
    b.addAlbumLink(album, 8888, 5);
    AlbumSpec orphan;
    orphan.title = "Orphan";
    orphan.parent = 700;
    b.addAlbum(orphan);
    AlbumSpec noKind;
    noKind.title = "No kind";
    // An album whose kind is NULL.
    noKind.overrides["ZKIND"] = Null{};
    b.addAlbum(noKind);
    // A details row that names a caption record that is gone.
    b.afterBuild("UPDATE ZADDITIONALASSETATTRIBUTES SET ZASSETDESCRIPTION = 77 WHERE ZASSET = " + std::to_string(pk) +
                 "; DELETE FROM ZASSETDESCRIPTION");

    Opened db(b, true);
    auto s = db.read(false);
    // Losses come out in the order the read's phases run, not the order the problems were built
    // here.
    EXPECT_EQ(lossKinds(*db.context),
              (std::vector<LossKind>{LossKind::keywordLinksWithoutKeyword, LossKind::facesWithoutPerson,
                                     LossKind::facesWithoutPhoto, LossKind::albumEntriesWithoutPhoto,
                                     LossKind::albumsWithoutParent, LossKind::captionsLost,
                                     LossKind::photosWithoutDetails, LossKind::albumsWithoutKind,
                                     LossKind::invalidPaths}));
    const auto& losses = db.context->losses;
    EXPECT_EQ(losses[3].message,
              "1 album entries point at a photo whose record is lost. The albums concerned are marked.");
    EXPECT_EQ(losses[5].message, "1 photos had a caption that is lost.");
    EXPECT_EQ(losses[6].message,
              "1 photos lost their detail record: original file name, caption and keywords are gone for them. The "
              "photos themselves are not affected.");
    EXPECT_EQ(losses[7].message, "1 album rows were too damaged to tell what they are and were left out.");
    EXPECT_EQ(losses[8].message, "1 damaged photo rows had no usable id or file location and were left out.");
    // Losing the caption record marks only the caption. The missing details row marks the original
    // name, caption and keywords, and the missing date marks dates.
    EXPECT_EQ(assetOf(s, pk).lostDetails, (std::set<Lost>{Lost::caption}));
    EXPECT_EQ(assetOf(s, barePK).lostDetails,
              (std::set<Lost>{Lost::originalName, Lost::caption, Lost::keywords, Lost::dates}));
    EXPECT_EQ(db.context->albumsWithoutKind, 1);

    // The same database read strictly records nothing.
    Opened strictDB(b);
    auto strict = strictDB.read();
    EXPECT_TRUE(strictDB.context->losses.empty());
    EXPECT_TRUE(assetOf(strict, barePK).lostDetails.empty());
}

TEST(DatabaseRead, LinkTablesThatGaveNothing) {
    PhotosLibraryBuilder b(19100);
    auto anna = b.addPerson("Anna");
    Photo p;
    p.keywords = {"Sea"};
    p.people = {anna};
    auto p1 = b.addPhoto(p);
    auto p2 = b.addPhoto();
    b.addAlbum("A", {p1});
    // Empties all three link tables after the build, while the photos, keywords, people and albums
    // remain.
    b.afterBuild("DELETE FROM " + b.keywordLinkTable() + "; DELETE FROM " + b.albumLinkTable() +
                 "; DELETE FROM ZDETECTEDFACE");
    Opened db(b, true);
    auto s = db.read(false);
    std::vector<std::string> messages;
    for (const auto& l : db.context->losses) {
        EXPECT_EQ(l.kind, LossKind::linksLost);
        // Each loss counts both photos, since a lost link table affects every photo.
        EXPECT_EQ(l.count, 2);
        messages.push_back(l.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "The links between photos and keywords are lost, so no photo shows its keywords.",
                            "The links between albums and photos are lost, so the albums show as empty.",
                            "The links between photos and People are lost, so no photo shows a name."}));
    // Every photo is marked for all three, even p2, which had nothing to lose.
    for (auto pk : {p1, p2})
        EXPECT_EQ(assetOf(s, pk).lostDetails, (std::set<Lost>{Lost::keywords, Lost::albums, Lost::people}));
}

TEST(DatabaseRead, EmptyLibraryStillCountsLostLinksWithZero) {
    PhotosLibraryBuilder b(16320);
    // A keyword row with no links: the keyword links count as lost, with a count of 0 since there
    // are no photos.
    b.addKeyword("Orphaned keyword");
    Opened db(b, true);
    auto s = db.read(false);
    EXPECT_TRUE(s.assets.empty());
    // Only the keyword links are reported.
    ASSERT_EQ(db.context->losses.size(), 1u);
    EXPECT_EQ(db.context->losses[0].kind, LossKind::linksLost);
    EXPECT_EQ(db.context->losses[0].count, 0);
}

TEST(DatabaseRead, UnreadableTableEndsAStrictReadAndIsCountedInATolerantOne) {
    PhotosLibraryBuilder b(16320);
    auto anna = b.addPerson("Anna");
    Photo p;
    p.caption = "kept";
    p.keywords = {"Sea"};
    p.people = {anna};
    auto p1 = b.addPhoto(p);
    auto p2 = b.addPhoto();
    auto a = b.addAlbum("A", {p1, p2});
    // A table without any of the columns an album join needs.
    b.afterBuild("CREATE TABLE ZBROKEN (Z_PK INTEGER)");

    {
        // A strict read of a missing details table throws.
        Opened db(b);
        db.schema.attributesTable = "ZGONE";
        EXPECT_THROW(db.read(), courtleaf::SQLiteReaderError);
    }
    Opened db(b, true);
    db.schema.attributesTable = "ZGONE";           // the details table is damaged
    db.schema.albumJoin->table = "ZBROKEN";       // and so is the album link (no such columns)
    db.schema.faceTable = "ZGONE_FACES";
    auto s = db.read(false);
    // The tolerant read records each failed table by name and carries on.
    EXPECT_EQ(db.context->unreadable, (std::set<std::string>{"ZBROKEN", "ZGONE", "ZGONE_FACES"}));
    for (auto pk : {p1, p2}) {
        const auto& lost = assetOf(s, pk).lostDetails;
        // Every photo loses what comes through the broken tables: original name, caption and
        // keywords through the details table, albums through the join, and people through the
        // faces.
        for (auto d : {Lost::originalName, Lost::caption, Lost::keywords, Lost::albums, Lost::people})
            EXPECT_EQ(lost.count(d), 1u) << static_cast<int>(d);
    }
    // The album stays in the snapshot, but with no entries.
    EXPECT_TRUE(s.album(a)->assetPKs.empty());
    EXPECT_FALSE(assetOf(s, p1).caption.has_value());  // captions reach photos through the details
    int withoutDetails = 0;
    for (const auto& l : db.context->losses)
        if (l.kind == LossKind::photosWithoutDetails) {
            ++withoutDetails;
            // A single photosWithoutDetails loss for the unreadable table, counting both photos.
            EXPECT_EQ(l.count, 2);
        }
    EXPECT_EQ(withoutDetails, 1);
}

// --- Steps, cancellation, checks -------------------------------------------------------------

TEST(DatabaseRead, StepsHonourTheTokenAndTheMode) {
    auto token = std::make_shared<CancelToken>();
    LibraryReaderContext strict(true, token);
    LibraryReaderContext tolerant(false, token);
    bool ran = false;
    auto failing = [] { throw courtleaf::SQLiteReaderError::stepFailed("disk image is malformed"); };

    // A strict context rethrows a step's reader error.
    EXPECT_THROW(DatabaseRead::readStep(strict, "T", failing), courtleaf::SQLiteReaderError);
    // A tolerant context swallows the reader error and records the step's table name.
    EXPECT_NO_THROW(DatabaseRead::readStep(tolerant, "T", failing));
    EXPECT_EQ(tolerant.unreadable, std::set<std::string>{"T"});
    // Cancellation passes through in either mode and is not recorded as an unreadable table.
    EXPECT_THROW(DatabaseRead::readStep(tolerant, "U", [] { throw courtleaf::Cancelled(); }), courtleaf::Cancelled);
    EXPECT_EQ(tolerant.unreadable.count("U"), 0u);

    token->cancel();
    // A cancelled token stops the step before its body runs.
    EXPECT_THROW(DatabaseRead::readStep(tolerant, "V", [&] { ran = true; }), courtleaf::Cancelled);
    EXPECT_FALSE(ran);
}

TEST(DatabaseRead, CancellationStopsTheReadAndStoresNothing) {
    PhotosLibraryBuilder b(16320);
    b.addPhotos(3000);
    Opened db(b);
    auto token = std::make_shared<CancelToken>();
    // Cancelled before the read starts: readDatabase throws and leaves the snapshot empty.
    token->cancel();
    LibrarySnapshot snapshot;
    auto ctx = LibraryReaderContext::make(false, token);
    EXPECT_THROW(DatabaseRead::readDatabase(*db.reader, db.schema, snapshot, *ctx), courtleaf::Cancelled);
    EXPECT_TRUE(snapshot.assets.empty());

    // A query stopped by the reader's stop check: the same error, in either mode.
    auto live = std::make_shared<CancelToken>();
    // The reader's stop check cancels a query, and even a tolerant read treats that as
    // cancellation, not as an unreadable table.
    db.reader->setStopCheck([] { return true; });
    auto tolerant = LibraryReaderContext::make(false, live);
    EXPECT_THROW(DatabaseRead::readDatabase(*db.reader, db.schema, snapshot, *tolerant), courtleaf::Cancelled);
    EXPECT_TRUE(snapshot.assets.empty());
    EXPECT_TRUE(tolerant->unreadable.empty());
}

TEST(DatabaseRead, QuickCheck) {
    PhotosLibraryBuilder b(16320);
    b.addPhotos(4000);
    testsupport::TempDir dir("quick");
    auto path = dir / "Photos.sqlite";
    b.writeDatabase(path);
    {
        auto reader = courtleaf::SQLiteReader::inPlace(path);
        EXPECT_TRUE(DatabaseRead::quickCheck(*reader));
        reader->setQueryTimeout(1e-9);  // runs out of time at once: counts as passed
        EXPECT_THROW(reader->query("PRAGMA quick_check(1)", {}, [](const courtleaf::SQLiteRow&) {}),
                     courtleaf::SQLiteReaderError);
        EXPECT_TRUE(DatabaseRead::quickCheck(*reader));
        reader->setQueryTimeout(60);
        // With a stop check set on the reader, quickCheck throws Cancelled instead of returning a
        // result.
        reader->setStopCheck([] { return true; });
        EXPECT_THROW(DatabaseRead::quickCheck(*reader), courtleaf::Cancelled);
    }
    // Scribble over the middle of the file: the check finds it.
    auto size = std::filesystem::file_size(path);
    {
        FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::vector<char> junk(16384, '\x5a');
        // The offset is the middle of the file rounded down to a multiple of 4096: a
        // 1,000,000-byte file gives 500,000 / 4096 = 122, so 122 × 4096 = 499,712. 16384 bytes of
        // filler are written there.
        std::fseek(f, static_cast<long>(size / 2 / 4096 * 4096), SEEK_SET);
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    // A fresh reader on the damaged file must see the check fail.
    auto reader = courtleaf::SQLiteReader::inPlace(path);
    EXPECT_FALSE(DatabaseRead::quickCheck(*reader));
}

TEST(DatabaseRead, SafeRelativePaths) {
    struct Case {
        std::string path;
        bool safe;
    } cases[] = {{"", true},          {"a/b.jpg", true},        {"a//b", true},      {"./a", true},
                 {"..a/b", true},     {"a/..b", true},          {"/a", false},       {"..", false},
                 {"a/../b", false},   {"a/..", false},          {"../", false},      {std::string("a\0b", 3), false}};
    // Accepted are an empty path, "./a", doubled slashes, and names that merely start or end with
    // ".."; refused are a leading slash, any ".." component and a NUL byte.
    for (const auto& c : cases) EXPECT_EQ(DatabaseRead::isSafeRelativePath(c.path), c.safe) << c.path;
}

TEST(DatabaseRead, LinksLost) {
    LibraryReaderContext c(false, nullptr);
    c.unreadable = {"BROKEN"};
    c.counts = {{"FULL", 3}, {"EMPTY", 0}};
    // When the schema has no link table, nothing counts as lost.
    EXPECT_FALSE(DatabaseRead::linksLost(std::nullopt, 5, c));
    // An unreadable table counts as lost whatever the other side holds.
    EXPECT_TRUE(DatabaseRead::linksLost("BROKEN", 0, c));
    EXPECT_FALSE(DatabaseRead::linksLost("FULL", 5, c));
    // An empty table counts as lost only when the other side has rows, and a table missing from
    // the counts is treated as empty.
    EXPECT_TRUE(DatabaseRead::linksLost("EMPTY", 1, c));
    EXPECT_FALSE(DatabaseRead::linksLost("EMPTY", 0, c));
    EXPECT_TRUE(DatabaseRead::linksLost("NEVER", 1, c));
}

// The SQL as sent, seen through the error of a table that is not there.
TEST(DatabaseRead, QueriesAreSentAsWritten) {
    PhotosLibraryBuilder b(19100);
    b.addPhoto();
    // Opens a fresh database, breaks one name in its schema, and returns the SQL of the first
    // query that fails, or "no failure".
    auto sqlOf = [&](auto&& breakSchema) {
        Opened db(b);
        breakSchema(db.schema);
        try {
            db.read();
        } catch (const courtleaf::SQLiteReaderError& e) {
            return e.sql();
        }
        return std::string("no failure");
    };
    // The photo query quotes the table, qualifies every column and gives it an alias of its own
    // name, selects NULL for ZADJUSTMENTSSTATE, which this generation's table lacks, and sorts by
    // key.
    EXPECT_EQ(sqlOf([](ResolvedSchema& s) { s.assetTable = "ZX"; }),
              "SELECT \"ZX\".Z_PK AS Z_PK,\"ZX\".ZUUID AS ZUUID,\"ZX\".ZDIRECTORY AS ZDIRECTORY,\"ZX\".ZFILENAME AS "
              "ZFILENAME,\"ZX\".ZDATECREATED AS ZDATECREATED,\"ZX\".ZMODIFICATIONDATE AS ZMODIFICATIONDATE,\"ZX\"."
              "ZADDEDDATE AS ZADDEDDATE,\"ZX\".ZFAVORITE AS ZFAVORITE,\"ZX\".ZHIDDEN AS ZHIDDEN,\"ZX\".ZTRASHEDSTATE AS "
              "ZTRASHEDSTATE,\"ZX\".ZKIND AS ZKIND,\"ZX\".ZKINDSUBTYPE AS ZKINDSUBTYPE,\"ZX\".ZLATITUDE AS ZLATITUDE,"
              "\"ZX\".ZLONGITUDE AS ZLONGITUDE,\"ZX\".ZSAVEDASSETTYPE AS ZSAVEDASSETTYPE,\"ZX\".ZCLOUDBATCHPUBLISHDATE "
              "AS ZCLOUDBATCHPUBLISHDATE,\"ZX\".ZHASADJUSTMENTS AS ZHASADJUSTMENTS,NULL AS ZADJUSTMENTSSTATE,\"ZX\"."
              "ZMASTER AS ZMASTER,\"ZX\".ZCLOUDLOCALSTATE AS ZCLOUDLOCALSTATE FROM \"ZX\" ORDER BY Z_PK");
    EXPECT_EQ(sqlOf([](ResolvedSchema& s) { s.descriptionTable = "ZX"; }),
              "SELECT Z_PK, ZASSETATTRIBUTES AS ATTR, ZLONGDESCRIPTION FROM \"ZX\"");
    // The join's column names come from the resolved schema, quoted in the lower case they were
    // resolved in.
    EXPECT_EQ(sqlOf([](ResolvedSchema& s) { s.keywordJoin->table = "ZX"; }),
              "SELECT \"ZX\".\"z_1assetattributes\" AS A, \"ZX\".\"z_41keywords\" AS K FROM \"ZX\"");
    EXPECT_EQ(sqlOf([](ResolvedSchema& s) { s.personTable = "ZX"; }),
              "SELECT Z_PK, \"ZX\".ZFULLNAME AS ZFULLNAME,\"ZX\".ZDISPLAYNAME AS ZDISPLAYNAME,\"ZX\".ZMERGETARGETPERSON "
              "AS ZMERGETARGETPERSON FROM \"ZX\"");
    // Faces in the trash are filtered out in SQL, with a NULL flag counted as not trashed.
    EXPECT_EQ(sqlOf([](ResolvedSchema& s) { s.faceAssetColumn = "zgone"; }),
              "SELECT \"ZDETECTEDFACE\".\"zgone\" AS A, \"ZDETECTEDFACE\".\"zpersonforface\" AS P FROM "
              "\"ZDETECTEDFACE\" WHERE coalesce(ZISINTRASH, 0) = 0");
    EXPECT_EQ(sqlOf([](ResolvedSchema& s) { s.albumTable = "ZX"; }),
              "SELECT Z_PK, \"ZX\".ZUUID AS ZUUID,\"ZX\".ZTITLE AS ZTITLE,\"ZX\".ZKIND AS ZKIND,\"ZX\".ZPARENTFOLDER AS "
              "ZPARENTFOLDER,\"ZX\".ZTRASHEDSTATE AS ZTRASHEDSTATE FROM \"ZX\"");
    EXPECT_EQ(sqlOf([](ResolvedSchema& s) { s.albumJoin->table = "ZX"; }),
              "SELECT \"ZX\".\"z_29albums\" AS L, \"ZX\".\"z_3assets\" AS R, \"ZX\".\"z_fok_3assets\" AS O FROM \"ZX\"");
    // Without an order column, the join query still returns an O column, as NULL.
    EXPECT_EQ(sqlOf([](ResolvedSchema& s) { s.albumJoin->table = "ZX", s.albumJoin->order.reset(); }),
              "SELECT \"ZX\".\"z_29albums\" AS L, \"ZX\".\"z_3assets\" AS R, NULL AS O FROM \"ZX\"");
}
