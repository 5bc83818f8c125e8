/*
 * Checks how ResolvedSchema::resolve maps a Photos database onto the tables, columns and link
 * tables the reader queries, and checks the helper steps it is built from. Most tests build a
 * synthetic database with PhotosLibraryBuilder at a chosen model version, alter it, open it in
 * place and resolve it. The salvaged flag separates two modes: strict resolution throws an
 * unknownSchema ReadError whose payload names the reason. A salvaged resolve goes on, leaving the
 * affected joins empty and listing features as unavailable, each with a note. The last test
 * repeats the checks on copies of real sample libraries.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "photo-engine/reading/ReadError.h"
#include "photo-engine/reading/ResolvedSchema.h"
#include "support/SampleData.h"
#include "support/PhotosLibraryBuilder.h"
#include "support/PlistWriter.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

using namespace snapwarden;
using testsupport::PhotosLibraryBuilder;
using Feature = SchemaSummary::Feature;

namespace {

// Builds the database, opens it the way the library reader opens its private copy, resolves.
ResolvedSchema resolveBuilt(const PhotosLibraryBuilder& b, bool salvaged = false) {
    testsupport::TempDir dir("schema");
    auto path = dir / "Photos.sqlite";
    b.writeDatabase(path);
    auto reader = courtleaf::SQLiteReader::inPlace(path);
    // The temporary directory and its database are removed when this function returns; only the
    // resolved result is kept.
    return ResolvedSchema::resolve(*reader, salvaged);
}

// The reason of the unknown-schema failure, or "" when resolution succeeded.
std::string refusal(const PhotosLibraryBuilder& b, bool salvaged = false) {
    // Returns "" when resolve succeeds. A ReadError of any other kind still yields its payload but
    // also records a failed EXPECT. An exception that is not a ReadError propagates to the test.
    try {
        resolveBuilt(b, salvaged);
        return "";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.kind(), ReadError::Case::unknownSchema) << e.message();
        return e.payload();
    }
}

void addPhotos(PhotosLibraryBuilder& b, int count) {
    for (int i = 0; i < count; ++i) b.addPhoto();
}

}  // namespace

// Each case is one model generation. The entity numbers in the link-table and column names change
// between them, and from 19100 the face columns take the forface names.
TEST(ResolvedSchema, ResolvesEachModelGeneration) {
    struct Case {
        std::int64_t model;
        const char* assetTable;
        const char* albumLink;
        const char* albumLeft;
        const char* albumRight;
        const char* keywordRight;
        const char* faceAsset;
        const char* facePerson;
        const char* versionText;
        const char* assetEntity;
    } cases[] = {
        {13703, "ZGENERICASSET", "Z_26ASSETS", "z_26albums", "z_34assets", "z_37keywords", "zasset", "zperson",
         "Photos 5 (macOS 10.15)", "GenericAsset"},
        {16320, "ZASSET", "Z_28ASSETS", "z_28albums", "z_3assets", "z_40keywords", "zasset", "zperson",
         "Photos 8 (macOS 13)", "Asset"},
        {19100, "ZASSET", "Z_29ASSETS", "z_29albums", "z_3assets", "z_41keywords", "zassetforface",
         "zpersonforface", "Photos 11 (macOS 26)", "Asset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        PhotosLibraryBuilder b(c.model);
        auto anna = b.addPerson("Anna");
        PhotosLibraryBuilder::Photo p;
        p.caption = "A caption";
        p.keywords = {"Beach", "Sun"};
        p.people = {anna};
        auto photo = b.addPhoto(p);
        auto folder = b.addFolder("2023");
        b.addAlbum("Trip", {photo}, folder);

        auto s = resolveBuilt(b);
        EXPECT_EQ(s.assetTable, c.assetTable);
        EXPECT_TRUE(s.assetColumns.count("zuuid") && s.assetColumns.count("zfavorite"));
        EXPECT_EQ(s.attributesTable, "ZADDITIONALASSETATTRIBUTES");
        EXPECT_EQ(s.descriptionTable, "ZASSETDESCRIPTION");
        EXPECT_EQ(s.albumTable, "ZGENERICALBUM");
        ASSERT_TRUE(s.albumJoin);
        // The album join's order column is "z_fok_" plus the right column without its "z_", e.g.
        // z_34assets becomes z_fok_34assets.
        EXPECT_EQ(*s.albumJoin, (ResolvedSchema::Join{c.albumLink, c.albumLeft, c.albumRight,
                                                      "z_fok_" + std::string(c.albumRight).substr(2)}));
        EXPECT_EQ(s.keywordTable, "ZKEYWORD");
        ASSERT_TRUE(s.keywordJoin);
        // The keyword join has no order column, so its fourth field is nullopt.
        EXPECT_EQ(*s.keywordJoin, (ResolvedSchema::Join{"Z_1KEYWORDS", "z_1assetattributes", c.keywordRight,
                                                        std::nullopt}));
        EXPECT_EQ(s.personTable, "ZPERSON");
        EXPECT_EQ(s.faceTable, "ZDETECTEDFACE");
        EXPECT_EQ(s.faceAssetColumn, c.faceAsset);
        EXPECT_EQ(s.facePersonColumn, c.facePerson);
        EXPECT_EQ(s.resourceTable, "ZINTERNALRESOURCE");
        EXPECT_EQ(s.cloudMasterTable, "ZCLOUDMASTER");
        EXPECT_EQ(s.bookmarkTable, "ZFILESYSTEMBOOKMARK");
        EXPECT_EQ(s.volumeTable, "ZFILESYSTEMVOLUME");
        EXPECT_EQ(s.summary.modelVersion, c.model);
        EXPECT_EQ(s.summary.photosVersionText, c.versionText);
        EXPECT_TRUE(s.summary.isTestedVersion);
        EXPECT_EQ(s.summary.assetTable, c.assetTable);
        EXPECT_TRUE(s.summary.unavailable.empty());
        EXPECT_TRUE(s.notes.empty());
        EXPECT_EQ(s.highestIDs.at(c.assetEntity), 1);
        EXPECT_EQ(s.highestIDs.at("GenericAlbum"), 4);  // trash, root, folder, album
        EXPECT_EQ(s.highestIDs.at("Album"), 0);
    }
}

// Without Z_PRIMARYKEY there are no entity numbers, so strict mode refuses. Salvaged mode uses the
// fixed table names and leaves highestIDs empty, since those keys are read from that table.
TEST(ResolvedSchema, WithoutPrimaryKeyTable) {
    PhotosLibraryBuilder b(16320);
    addPhotos(b, 2);
    b.withoutPrimaryKeyTable();
    EXPECT_EQ(refusal(b), "no Core Data table Z_PRIMARYKEY");

    // A rebuilt database goes on with the fixed names.
    auto s = resolveBuilt(b, true);
    EXPECT_EQ(s.assetTable, "ZASSET");
    EXPECT_EQ(s.attributesTable, "ZADDITIONALASSETATTRIBUTES");
    EXPECT_EQ(s.albumTable, "ZGENERICALBUM");
    ASSERT_TRUE(s.albumJoin);  // exactly one table qualifies without entity numbers
    EXPECT_EQ(s.albumJoin->table, "Z_28ASSETS");
    EXPECT_EQ(s.personTable, "ZPERSON");
    EXPECT_TRUE(s.highestIDs.empty());
    EXPECT_TRUE(s.summary.unavailable.empty());

    // With two album link tables none qualifies alone.
    PhotosLibraryBuilder two(16320);
    // A second table of the same shape gives two album-link candidates with nothing to choose
    // between them, so the album join is dropped and albums are reported unavailable with one
    // note.
    two.withoutPrimaryKeyTable().afterBuild("CREATE TABLE Z_30ASSETS (Z_30ALBUMS INTEGER, Z_3ASSETS INTEGER)");
    auto s2 = resolveBuilt(two, true);
    EXPECT_FALSE(s2.albumJoin);
    EXPECT_EQ(s2.summary.unavailable, std::vector<Feature>{Feature::albums});
    EXPECT_EQ(s2.notes, std::vector<std::string>{"Albums could not be read from this library."});
}

// The legacy limit lies between 12999, refused, and 13000, accepted. 20000 resolves but is marked
// untested and gets the note asking the user to compare photos.
TEST(ResolvedSchema, ModelVersionsAndTheLegacyRefusal) {
    {
        PhotosLibraryBuilder b(12999);
        try {
            resolveBuilt(b);
            FAIL() << "a legacy library resolved";
        } catch (const ReadError& e) {
            EXPECT_EQ(e, ReadError::legacyLibrary());
        }
    }
    {
        PhotosLibraryBuilder b(13000);
        auto s = resolveBuilt(b);
        EXPECT_EQ(s.summary.modelVersion, 13000);
        EXPECT_TRUE(s.notes.empty());
    }
    {
        PhotosLibraryBuilder b(20000);
        auto s = resolveBuilt(b);
        EXPECT_FALSE(s.summary.isTestedVersion);
        EXPECT_EQ(s.notes, std::vector<std::string>{
                               "This library was written by a newer version of Photos (model 20000), which Snapwarden "
                               "has not been tested with yet. Its layout passed every check, but compare a few photos "
                               "with what you expect."});
    }
    {
        PhotosLibraryBuilder b(270000100);
        auto s = resolveBuilt(b);
        EXPECT_EQ(s.summary.photosVersionText, "Photos 12 (macOS 27)");
        EXPECT_TRUE(s.notes.empty());
    }
    {
        // No metadata: unknown version, no note, no legacy test.
        PhotosLibraryBuilder b(12000);
        b.withoutMetadata();
        auto s = resolveBuilt(b);
        EXPECT_FALSE(s.summary.modelVersion);
        EXPECT_EQ(s.summary.photosVersionText, "unknown");
        EXPECT_TRUE(s.notes.empty());
    }
    {
        PhotosLibraryBuilder b(15001);
        // The version stored as text is still parsed as the number 15001.
        b.modelVersionAsText();
        EXPECT_EQ(resolveBuilt(b).summary.modelVersion, 15001);
    }
    {
        // Any plist format: an XML list works as well.
        namespace pl = testsupport::plist;
        PhotosLibraryBuilder b(16000);
        b.metadataPlist(pl::toXMLPlist(pl::dict({{"PLModelVersion", pl::integer(17001)}})));
        EXPECT_EQ(resolveBuilt(b).summary.modelVersion, 17001);
    }
    struct Junk {
        std::string bytes;
    } junk[] = {{"not a plist"},
                {testsupport::plist::toBinaryPlist(testsupport::plist::dict({{"PLModelVersion", testsupport::plist::str("15a")}}))},
                {testsupport::plist::toBinaryPlist(testsupport::plist::dict({{"PLModelVersion", testsupport::plist::str("")}}))},
                {testsupport::plist::toBinaryPlist(testsupport::plist::dict({{"PLModelVersion", testsupport::plist::real(15000)}}))},
                {testsupport::plist::toBinaryPlist(testsupport::plist::array({testsupport::plist::integer(15000)}))}};
    // Each junk metadata leaves the version unknown: text that is no plist, the strings "15a" and
    // "", a real number, and an array at the root. Because the builder model is 12000, resolving
    // without an error shows the junk did not fall back to that legacy number.
    for (const auto& j : junk) {
        PhotosLibraryBuilder b(12000);  // would be refused if the version were read
        b.metadataPlist(j.bytes);
        EXPECT_FALSE(resolveBuilt(b).summary.modelVersion);
    }
}

// Strict mode refuses both a missing album link and a missing or changed album table. In salvaged
// mode the missing link drops only albums; the missing album table also drops folders, giving two
// notes.
TEST(ResolvedSchema, AlbumLinkAndAlbumTableStrictAndSalvaged) {
    PhotosLibraryBuilder noLink(19000);
    addPhotos(noLink, 1);
    noLink.withoutAlbumLink();
    EXPECT_EQ(refusal(noLink), "no table links albums to photos");
    auto s = resolveBuilt(noLink, true);
    EXPECT_EQ(s.albumTable, "ZGENERICALBUM");
    EXPECT_FALSE(s.albumJoin);
    EXPECT_EQ(s.summary.unavailable, std::vector<Feature>{Feature::albums});
    EXPECT_EQ(s.notes, std::vector<std::string>{"Albums could not be read from this library."});

    PhotosLibraryBuilder noAlbums(16320);
    noAlbums.withoutTable("ZGENERICALBUM");
    EXPECT_EQ(refusal(noAlbums), "the album table is not as expected");
    auto s2 = resolveBuilt(noAlbums, true);
    EXPECT_FALSE(s2.albumTable);
    EXPECT_FALSE(s2.albumJoin);
    EXPECT_EQ(s2.summary.unavailable, (std::vector<Feature>{Feature::albums, Feature::folders}));
    EXPECT_EQ(s2.notes, (std::vector<std::string>{
                            "Albums could not be read from this library.",
                            "Album folders could not be read from this library, so albums are shown without their "
                            "folders."}));

    PhotosLibraryBuilder noKind(16320);
    noKind.withoutColumn("ZGENERICALBUM", "ZKIND");
    EXPECT_EQ(refusal(noKind), "the album table is not as expected");

    // Entities without GenericAlbum: no link table can qualify.
    PhotosLibraryBuilder renamed(16320);
    // Renaming the GenericAlbum entity leaves no entity number that a link column can match, so no
    // link table qualifies even though the tables exist.
    renamed.afterBuild("UPDATE Z_PRIMARYKEY SET Z_NAME = 'OtherAlbum' WHERE Z_NAME = 'GenericAlbum'");
    EXPECT_EQ(refusal(renamed), "no table links albums to photos");

    // A link table without its order column still links.
    PhotosLibraryBuilder noOrder(16320);
    noOrder.withoutAlbumLinkOrder();
    auto s3 = resolveBuilt(noOrder);
    ASSERT_TRUE(s3.albumJoin);
    EXPECT_FALSE(s3.albumJoin->order);
}

// The probe counts rows whose values do not fit their columns. Two null UUIDs in five are refused,
// and so is a null filename or a blob date in three of twenty. One malformed UUID in five passes.
// Date text in 10 of 100 rows passes while 11 of 100 is refused, so the limit lies between those
// counts. Dates that are all null, and an empty table, pass.
TEST(ResolvedSchema, PhotoTableColumnsAndProbe) {
    PhotosLibraryBuilder missing(16320);
    missing.withoutColumn("ZASSET", "ZUUID").withoutColumn("ZASSET", "ZDIRECTORY");
    EXPECT_EQ(refusal(missing), "the photo table has no zuuid, zdirectory column");

    PhotosLibraryBuilder noTable(16320);
    noTable.withoutTable("ZASSET");
    EXPECT_EQ(refusal(noTable), "no photo table");

    const std::string promise = "the photo table does not hold the values its columns promise";
    auto withBad = [&](int rows, int bad, const char* column, PhotosLibraryBuilder::Value value) {
        PhotosLibraryBuilder b(16320);
        for (int i = 0; i < rows; ++i) {
            PhotosLibraryBuilder::Photo p;
            if (i < bad) p.overrides[column] = value;
            b.addPhoto(p);
        }
        return refusal(b);
    };
    using Null = PhotosLibraryBuilder::Null;
    EXPECT_EQ(withBad(5, 2, "ZUUID", Null{}), promise);
    EXPECT_EQ(withBad(5, 1, "ZUUID", std::string("{not-a-uuid}")), "");
    EXPECT_EQ(withBad(100, 10, "ZDATECREATED", std::string("2020-01-01")), "");
    EXPECT_EQ(withBad(100, 11, "ZDATECREATED", std::string("2020-01-01")), promise);
    EXPECT_EQ(withBad(20, 3, "ZDATECREATED", std::vector<std::uint8_t>{1, 2}), promise);
    EXPECT_EQ(withBad(20, 3, "ZFILENAME", Null{}), promise);
    EXPECT_EQ(withBad(20, 20, "ZDATECREATED", Null{}), "");  // absent dates are fine
    EXPECT_EQ(withBad(0, 0, "ZUUID", Null{}), "");
}

// The unavailable list follows the order of the resolution steps, not the order of the
// withoutColumn calls. People go only because both ZFULLNAME and ZDISPLAYNAME are removed. Each
// lost feature adds one note, six in all, and the matching table fields are left empty.
TEST(ResolvedSchema, OptionalFeaturesBecomeUnavailableInStepOrder) {
    PhotosLibraryBuilder b(16320);
    b.withoutColumn("ZASSET", "ZFAVORITE")
        .withoutColumn("ZASSET", "ZHIDDEN")
        .withoutColumn("ZGENERICALBUM", "ZPARENTFOLDER")
        .withoutTable("ZASSETDESCRIPTION")
        .withoutTable("ZKEYWORD")
        .withoutColumn("ZPERSON", "ZFULLNAME")
        .withoutColumn("ZPERSON", "ZDISPLAYNAME");
    auto s = resolveBuilt(b);
    EXPECT_EQ(s.summary.unavailable, (std::vector<Feature>{Feature::captions, Feature::folders, Feature::keywords,
                                                           Feature::people, Feature::favourites, Feature::hidden}));
    ASSERT_EQ(s.notes.size(), 6u);
    EXPECT_EQ(s.notes[0], "Captions could not be read from this library.");
    EXPECT_EQ(s.notes[5], "Hidden state could not be read from this library.");
    EXPECT_FALSE(s.descriptionTable || s.keywordTable || s.keywordJoin || s.personTable || s.faceTable);

    // Without the details table there are neither keywords nor captions.
    PhotosLibraryBuilder noDetails(19000);
    // Without the ZASSET column, the attributes table cannot be tied to photos. It is dropped
    // along with its columns, and both captions and keywords, which hang off it, become
    // unavailable.
    noDetails.withoutColumn("ZADDITIONALASSETATTRIBUTES", "ZASSET");
    auto s2 = resolveBuilt(noDetails);
    EXPECT_FALSE(s2.attributesTable);
    EXPECT_TRUE(s2.attributesColumns.empty());
    EXPECT_EQ(s2.summary.unavailable, (std::vector<Feature>{Feature::captions, Feature::keywords}));
}

TEST(ResolvedSchema, LinkTablesFacesAndHighestKeys) {
    // Two qualifying keyword link tables: keywords unavailable.
    PhotosLibraryBuilder twoKeywordLinks(16320);
    // A second keyword link table of the right shape makes the choice ambiguous, so only keywords
    // become unavailable.
    twoKeywordLinks.afterBuild("CREATE TABLE Z_9KEYWORDS (Z_1ASSETATTRIBUTES INTEGER, Z_40KEYWORDS INTEGER)");
    EXPECT_EQ(resolveBuilt(twoKeywordLinks).summary.unavailable, std::vector<Feature>{Feature::keywords});

    // A face table with both photo columns takes zassetforface.
    PhotosLibraryBuilder faces(19000);
    // When the face table has both the old and the forface photo columns, the forface pair is
    // chosen.
    faces.afterBuild("ALTER TABLE ZDETECTEDFACE ADD COLUMN ZASSET INTEGER; "
                     "ALTER TABLE ZDETECTEDFACE ADD COLUMN ZPERSON INTEGER");
    auto f = resolveBuilt(faces);
    EXPECT_EQ(f.faceAssetColumn, "zassetforface");
    EXPECT_EQ(f.facePersonColumn, "zpersonforface");

    // Duplicate entity names keep the larger key; a negative key counts as 0.
    PhotosLibraryBuilder keys(16320);
    // Rows 901 and 902 share a name, so the larger key, 70, is kept. Key -5 is stored as 0. The
    // row whose name is NULL is skipped, so 900 appears under no name.
    keys.afterBuild("INSERT INTO Z_PRIMARYKEY VALUES (901, 'Dup', 0, 40), (902, 'Dup', 0, 70), (903, 'Neg', 0, -5), "
                    "(904, NULL, 0, 900)");
    auto k = resolveBuilt(keys);
    EXPECT_EQ(k.highestIDs.at("Dup"), 70);
    EXPECT_EQ(k.highestIDs.at("Neg"), 0);
    for (const auto& [name, maxID] : k.highestIDs) EXPECT_NE(maxID, 900) << name;  // a row without a name is skipped

    // An entity whose parent is GenericAsset stores its rows in ZGENERICASSET, not ZASSET.
    PhotosLibraryBuilder generic(13800);
    // A ZASSET table exists at model 13800, but the photo entity's parent chain leads to
    // GenericAsset, so the rows are looked for in ZGENERICASSET.
    generic.afterBuild("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZUUID VARCHAR, ZFILENAME VARCHAR, "
                       "ZDIRECTORY VARCHAR, ZDATECREATED TIMESTAMP)");
    EXPECT_EQ(resolveBuilt(generic).assetTable, "ZGENERICASSET");
}

TEST(ResolvedSchema, StepsOnTheirOwn) {
    // Ancestry ends a loop of parents after 33 entries.
    ResolvedSchema::EntityIndex byEnt{{1, {1, "A", 2, 0}}, {2, {2, "B", 1, 0}}};
    EXPECT_EQ(ResolvedSchema::ancestry(byEnt.at(1), byEnt).size(), 33u);
    EXPECT_EQ(ResolvedSchema::ancestry({3, "C", 99, 0}, byEnt).size(), 1u);

    // linkColumn takes only "z_" followed by a number and then the suffix. It skips z_fok_3assets,
    // z_albums (no number) and z_x2albums (a letter first), returns the column and its number, and
    // accepts a negative number.
    std::set<std::string> columns{"z_fok_3assets", "z_3assets", "z_28albums", "z_albums", "z_x2albums"};
    EXPECT_EQ(ResolvedSchema::linkColumn("ASSETS", columns), std::make_pair(std::string("z_3assets"), std::int64_t{3}));
    EXPECT_EQ(ResolvedSchema::linkColumn("ALBUMS", columns), std::make_pair(std::string("z_28albums"), std::int64_t{28}));
    EXPECT_FALSE(ResolvedSchema::linkColumn("ASSETS", {"z_fok_3assets"}));
    EXPECT_EQ(ResolvedSchema::linkColumn("ASSETS", {"z_-3assets"})->second, -3);

    // Candidate link tables and the preferred album entity.
    testsupport::TempDir dir("links");
    auto path = dir / "links.sqlite";
    testsupport::makeDatabase(path,
                              "CREATE TABLE Z_26ASSETS (Z_26ALBUMS INTEGER, Z_3ASSETS INTEGER, Z_FOK_3ASSETS INTEGER);"
                              "CREATE TABLE Z_27ASSETS (Z_27ALBUMS INTEGER, Z_3ASSETS INTEGER);"
                              "CREATE TABLE Z_ASSETS (Z_5ALBUMS INTEGER, Z_3ASSETS INTEGER);"
                              "CREATE TABLE Z_2XASSETS (Z_6ALBUMS INTEGER, Z_3ASSETS INTEGER);");
    auto reader = courtleaf::SQLiteReader::inPlace(path);
    std::set<std::string> tables{"Z_26ASSETS", "Z_27ASSETS", "Z_ASSETS", "Z_2XASSETS"};
    // Z_ASSETS and Z_2XASSETS have no number before ASSETS, so only Z_26ASSETS and Z_27ASSETS are
    // candidates. With no entity sets and no preference, two candidates give no result.
    auto none = ResolvedSchema::linkTable(*reader, tables, "ASSETS", "ALBUMS", "ASSETS", std::nullopt, std::nullopt,
                                          std::nullopt);
    EXPECT_FALSE(none);
    // The preference 27 picks Z_27ASSETS from the two, which has no order column.
    auto preferred = ResolvedSchema::linkTable(*reader, tables, "ASSETS", "ALBUMS", "ASSETS", std::nullopt,
                                               std::nullopt, 27);
    ASSERT_TRUE(preferred);
    EXPECT_EQ(*preferred, (ResolvedSchema::Join{"Z_27ASSETS", "z_27albums", "z_3assets", std::nullopt}));
    // With the sets {26} and {3}, only Z_26ASSETS fits, so the preference 99 matching nothing does
    // not matter. Its z_fok_3assets is found as the order column.
    auto onlyKnown = ResolvedSchema::linkTable(*reader, tables, "ASSETS", "ALBUMS", "ASSETS",
                                               std::set<std::int64_t>{26}, std::set<std::int64_t>{3}, 99);
    ASSERT_TRUE(onlyKnown);
    EXPECT_EQ(*onlyKnown, (ResolvedSchema::Join{"Z_26ASSETS", "z_26albums", "z_3assets", "z_fok_3assets"}));
}

// Only the bare 8-4-4-4-12 form of 36 hex characters with hyphens passes, in either letter case.
// Braces, missing hyphens, an extra character, a letter past F and a wrong separator all fail.
TEST(ResolvedSchema, CanonicalUUIDs) {
    EXPECT_TRUE(ResolvedSchema::isCanonicalUUID("A1DD1F98-2ECD-431F-9AC9-5AFEFE2D3A5C"));
    EXPECT_TRUE(ResolvedSchema::isCanonicalUUID("a1dd1f98-2ecd-431f-9ac9-5afefe2d3a5c"));
    EXPECT_FALSE(ResolvedSchema::isCanonicalUUID("{A1DD1F98-2ECD-431F-9AC9-5AFEFE2D3A5C}"));
    EXPECT_FALSE(ResolvedSchema::isCanonicalUUID("A1DD1F982ECD431F9AC95AFEFE2D3A5C"));
    EXPECT_FALSE(ResolvedSchema::isCanonicalUUID("A1DD1F98-2ECD-431F-9AC9-5AFEFE2D3A5C0"));
    EXPECT_FALSE(ResolvedSchema::isCanonicalUUID("A1DD1F98-2ECD-431F-9AC9x5AFEFE2D3A5C"));
    EXPECT_FALSE(ResolvedSchema::isCanonicalUUID("G1DD1F98-2ECD-431F-9AC9-5AFEFE2D3A5C"));
    // 36 bytes, but a non-ASCII digit in it.
    EXPECT_FALSE(ResolvedSchema::isCanonicalUUID("A1DD1F98-2ECD-431F-9AC9-5AFEFE2D3\xEF\xBC\x91"));
    EXPECT_FALSE(ResolvedSchema::isCanonicalUUID(""));
}

// Table names come from the library's own file; they go into SQL quoted, so a
// crafted name is read as the name it is and changes nothing else.
TEST(ResolvedSchema, CraftedTableNamesStayNames) {
    struct Case {
        const char* entity;     // the photo entity's parent, as the crafted file names it
        const char* tableName;  // "Z" and its upper-case name
    } cases[] = {
        {"Asset\"x", "ZASSET\"X"},
        {"junk limit 0 --", "ZJUNK LIMIT 0 --"},
        {"a\" where 0 --", "ZA\" WHERE 0 --"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tableName);
        // The name is wrapped in double quotes and then unwrapped, with each inner double quote
        // doubled so it can stand inside a quoted SQL identifier.
        std::string quotedName = "\"" + std::string(c.tableName) + "\"";
        std::string doubled;
        for (char ch : quotedName.substr(1, quotedName.size() - 2)) {
            if (ch == '"') doubled += '"';
            doubled += ch;
        }
        // Each single quote in the entity name is doubled for the string literal in the INSERT.
        std::string entity;
        for (char ch : std::string(c.entity)) {
            if (ch == '\'') entity += '\'';
            entity += ch;
        }
        // Entity 900 gets the crafted name and becomes the parent of Asset, and ZASSET is renamed
        // to Z plus its upper-case form. ZJUNK and ZA also exist, so a name cut short at a space
        // or quote would land on a real table and give a different result.
        std::string sql = "INSERT INTO Z_PRIMARYKEY VALUES (900, '" + entity + "', 0, 0); "
                          "UPDATE Z_PRIMARYKEY SET Z_SUPER = 900 WHERE Z_NAME = 'Asset'; "
                          "ALTER TABLE ZASSET RENAME TO \"" + doubled + "\"; "
                          "CREATE TABLE ZJUNK (Z_PK INTEGER PRIMARY KEY, ZUUID VARCHAR, ZFILENAME VARCHAR, "
                          "ZDIRECTORY VARCHAR, ZDATECREATED TIMESTAMP); CREATE TABLE ZA (ZUUID VARCHAR)";
        // Good rows: the crafted table is the photo table, with its columns.
        PhotosLibraryBuilder good(16320);
        addPhotos(good, 3);
        good.afterBuild(sql);
        auto s = resolveBuilt(good);
        EXPECT_EQ(s.assetTable, c.tableName);
        EXPECT_TRUE(s.assetColumns.count("zuuid") && s.assetColumns.count("zfavorite"));

        // Bad rows in it are found: the probe read that very table, not another.
        PhotosLibraryBuilder bad(16320);
        for (int i = 0; i < 4; ++i) {
            PhotosLibraryBuilder::Photo p;
            if (i < 2) p.overrides["ZUUID"] = PhotosLibraryBuilder::Null{};
            bad.addPhoto(p);
        }
        bad.afterBuild(sql);
        // If the probe had read ZJUNK or ZA, which hold no rows, resolution would pass. A refusal
        // shows the renamed table with its two null UUIDs was read.
        EXPECT_EQ(refusal(bad), "the photo table does not hold the values its columns promise");
    }
}

// The real libraries made by Photos (copied first; never touched where they lie).
TEST(ResolvedSchema, RealPhotosLibraries) {
    auto data = testsupport::sharedDataDir();
    if (data.empty()) SAMPLE_DATA_MISSING() << "no shared sample data";
    struct Case {
        const char* library;
        const char* assetTable;
        std::int64_t model;
        const char* version;
        ResolvedSchema::Join albumJoin;
        ResolvedSchema::Join keywordJoin;
        const char* faceAsset;
        const char* facePerson;
        std::int64_t highestAsset;
        std::int64_t highestAlbum;
    } cases[] = {
        {"Test-10.15.7.photoslibrary", "ZGENERICASSET", 13703, "Photos 5 (macOS 10.15)",
         {"Z_26ASSETS", "z_26albums", "z_34assets", "z_fok_34assets"},
         {"Z_1KEYWORDS", "z_1assetattributes", "z_37keywords", std::nullopt}, "zasset", "zperson", 30, 82},
        {"Test-13.0.0.photoslibrary", "ZASSET", 16320, "Photos 8 (macOS 13)",
         {"Z_28ASSETS", "z_28albums", "z_3assets", "z_fok_3assets"},
         {"Z_1KEYWORDS", "z_1assetattributes", "z_40keywords", std::nullopt}, "zasset", "zperson", 16, 73},
        {"Test-14.6.0.photoslibrary", "ZASSET", 17600, "Photos 9 (macOS 14)",
         {"Z_29ASSETS", "z_29albums", "z_3assets", "z_fok_3assets"},
         {"Z_1KEYWORDS", "z_1assetattributes", "z_41keywords", std::nullopt}, "zassetforface", "zpersonforface", 16,
         75},
        {"Test-Empty-Library-Ventura-13-5.photoslibrary", "ZASSET", 16502, "Photos 8 (macOS 13)",
         {"Z_28ASSETS", "z_28albums", "z_3assets", "z_fok_3assets"},
         {"Z_1KEYWORDS", "z_1assetattributes", "z_40keywords", std::nullopt}, "zasset", "zperson", 0, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        testsupport::TempDir dir("real");
        auto copy = dir / "database";
        // Only the database folder is copied. Owner write is then added to each copied entry and
        // to the folder itself, so the copy can be opened in place while the sample data stays as
        // it is.
        testsupport::copyTree(data / "photos-libraries" / c.library / "database", copy);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(copy))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
        auto reader = courtleaf::SQLiteReader::inPlace(copy / "Photos.sqlite");
        auto s = ResolvedSchema::resolve(*reader, false);
        EXPECT_EQ(s.assetTable, c.assetTable);
        EXPECT_EQ(s.summary.modelVersion, c.model);
        EXPECT_EQ(s.summary.photosVersionText, c.version);
        EXPECT_TRUE(s.summary.isTestedVersion);
        EXPECT_TRUE(s.summary.unavailable.empty());
        EXPECT_TRUE(s.notes.empty());
        ASSERT_TRUE(s.albumJoin && s.keywordJoin);
        EXPECT_EQ(*s.albumJoin, c.albumJoin);
        EXPECT_EQ(*s.keywordJoin, c.keywordJoin);
        EXPECT_EQ(s.faceAssetColumn, c.faceAsset);
        EXPECT_EQ(s.facePersonColumn, c.facePerson);
        EXPECT_EQ(s.descriptionTable, "ZASSETDESCRIPTION");
        // The highest-key entry is named after the entity: Asset when the table is ZASSET,
        // GenericAsset otherwise.
        EXPECT_EQ(s.highestIDs.at(s.assetTable == "ZASSET" ? "Asset" : "GenericAsset"), c.highestAsset);
        EXPECT_EQ(s.highestIDs.at("GenericAlbum"), c.highestAlbum);
        // The reader is closed before the temporary directory is removed at the end of this
        // iteration.
        reader->close();
    }
}
