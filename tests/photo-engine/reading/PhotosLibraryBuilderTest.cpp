/*
 * Checks the test-support builder that writes fake photo libraries for the reading tests. The
 * first test adds people, photos, a folder and an album, builds a whole library folder, and reads
 * its SQLite rows back with queryInt to see where each added item lands. The second test turns the
 * builder's schema knobs, writes only the database file, and checks that removed columns and
 * tables are gone and that changes can be left in the write-ahead log.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/PhotosLibraryBuilder.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

using testsupport::PhotosLibraryBuilder;
using testsupport::queryInt;

// The fixture libraries the reading tests stand on: layout, files and rows.
TEST(PhotosLibraryBuilder, WritesTheLibraryLayoutRowsAndOriginals) {
    testsupport::TempDir dir("builder");
    PhotosLibraryBuilder b(16320);
    // addPerson gives back the person's row key: the merge check below compares ZMERGETARGETPERSON
    // with it.
    auto anna = b.addPerson("Anna");
    PhotosLibraryBuilder::Person merged;
    merged.fullName = "Anna B.";
    merged.mergeTarget = anna;
    auto annaB = b.addPerson(merged);
    PhotosLibraryBuilder::Photo p;
    p.caption = "Sunset";
    // The same keyword twice gives two link rows in Z_1KEYWORDS but only one ZKEYWORD row.
    p.keywords = {"Beach", "Beach"};
    // Two people on one photo give two ZDETECTEDFACE rows for asset 1.
    p.people = {anna, annaB};
    p.hidden = true;
    auto one = b.addPhoto(p);
    PhotosLibraryBuilder::Photo trashed;
    trashed.trashed = true;
    // No original file is written, so the existence check for this photo's .jpeg must fail.
    trashed.writeFile = false;
    auto two = b.addPhoto(trashed);
    auto folder = b.addFolder("Trips");
    // Listed as two, then one, so the first album link row by order holds two.
    b.addAlbum("Beach", {two, one}, folder);

    auto library = b.build(dir.path(), "Fixture");
    EXPECT_EQ(library.filename(), "Fixture.photoslibrary");
    auto db = library / "database" / "Photos.sqlite";
    ASSERT_TRUE(std::filesystem::is_regular_file(db));
    auto uuid = b.uuidOf(one);
    // Originals sit under originals/<first character of the UUID>/<UUID>.jpeg.
    EXPECT_TRUE(std::filesystem::is_regular_file(library / "originals" / uuid.substr(0, 1) / (uuid + ".jpeg")));
    EXPECT_FALSE(std::filesystem::exists(library / "originals" / b.uuidOf(two).substr(0, 1) / (b.uuidOf(two) + ".jpeg")));

    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM ZASSET"), 2);
    // Rows are keyed in the order the photos were added: one is Z_PK 1, the trashed photo Z_PK 2.
    EXPECT_EQ(queryInt(db, "SELECT ZHIDDEN FROM ZASSET WHERE Z_PK = 1"), 1);
    EXPECT_EQ(queryInt(db, "SELECT ZTRASHEDSTATE FROM ZASSET WHERE Z_PK = 2"), 1);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM Z_1KEYWORDS"), 2);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM ZKEYWORD"), 1);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM ZDETECTEDFACE WHERE ZASSET = 1"), 2);
    EXPECT_EQ(queryInt(db, "SELECT ZMERGETARGETPERSON FROM ZPERSON WHERE ZFULLNAME = 'Anna B.'"), anna);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM ZASSETDESCRIPTION d JOIN ZADDITIONALASSETATTRIBUTES a "
                           "ON d.ZASSETATTRIBUTES = a.Z_PK AND a.ZASSETDESCRIPTION = d.Z_PK WHERE a.ZASSET = 1"),
              1);
    // Album order: the link rows carry the album's own order.
    EXPECT_EQ(queryInt(db, "SELECT Z_3ASSETS FROM Z_28ASSETS ORDER BY Z_FOK_3ASSETS LIMIT 1"), two);
    EXPECT_EQ(queryInt(db, "SELECT ZPARENTFOLDER FROM ZGENERICALBUM WHERE ZTITLE = 'Beach'"), folder);
    // A folder added without a parent hangs under the builder's root folder.
    EXPECT_EQ(queryInt(db, "SELECT ZPARENTFOLDER FROM ZGENERICALBUM WHERE ZTITLE = 'Trips'"), b.rootFolderPK());
    EXPECT_EQ(queryInt(db, "SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = 'Asset'"), 2);
    // Only originals (subtype 1, version 0) and Photos' derived copies.
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM ZINTERNALRESOURCE WHERE ZDATASTORESUBTYPE IN (1, 3, 17) AND "
                           "ZVERSION = 0"),
              2);
}

TEST(PhotosLibraryBuilder, KnobsShapeTheSchema) {
    testsupport::TempDir dir("knobs");
    PhotosLibraryBuilder b(13703);
    EXPECT_EQ(b.assetTable(), "ZGENERICASSET");
    EXPECT_EQ(b.albumLinkTable(), "Z_26ASSETS");
    b.addPhotos(3);
    // Each knob returns the builder, so they chain; writeDatabase then writes only the SQLite file
    // at the given path.
    b.withoutColumn("ZGENERICASSET", "ZHIDDEN").withoutAlbumLinkOrder().withoutPrimaryKeyTable();
    auto db = dir / "db.sqlite";
    b.writeDatabase(db);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM pragma_table_info('ZGENERICASSET') WHERE name = 'ZHIDDEN'"), 0);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM pragma_table_info('Z_26ASSETS') WHERE name LIKE 'Z_FOK%'"), 0);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM sqlite_master WHERE name = 'Z_PRIMARYKEY'"), 0);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM ZGENERICASSET WHERE Z_ENT = 35"), 3);

    // Changes left in the write-ahead log.
    PhotosLibraryBuilder w(19000);
    w.keepChangesInWal().afterBuild("UPDATE ZASSET SET ZFAVORITE = 1");
    w.addPhoto();
    auto walDB = dir / "wal.sqlite";
    w.writeDatabase(walDB);
    EXPECT_GT(std::filesystem::file_size(walDB.string() + "-wal"), 0u);
}
