/*
 * Tests the fact helpers that sit beside the library readers. JournalReader::compare and
 * albumContentsByPath reduce a database snapshot and a journal-rebuilt snapshot to three fixed
 * summary lines of counts. LibraryFacts::compareWithJournals ties this to a library folder, taking
 * the database read as an injectable function and returning a single fixed line when either side
 * cannot be used. LibraryFacts::dump turns the SQLite database into lines on sizes, tables,
 * entities, value codes, absent columns and people. Crafted snapshots and databases pin exact
 * lines, while the real-library tests copy shared sample data into a temp folder and skip when it
 * is absent.
 */
#include "photo-engine/reading/LibraryFacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "photo-engine/reading/JournalReader.h"
#include "photo-engine/reading/LibraryReader.h"
#include "photo-engine/reading/ReadError.h"
#include "support/SampleData.h"
#include "support/JournalWriter.h"
#include "support/PlistWriter.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using testsupport::TempDir;
namespace pl = testsupport::plist;
namespace jw = testsupport::journal;

namespace {

// Puts every photo in directory "A" with creation date 1000.0, so two photos built here agree on
// every compared field until a test changes one. The pk may differ freely because the comparison
// pairs assets by UUID.
Asset photo(std::int64_t pk, std::string uuid, std::string fileName = "IMG.jpg") {
    Asset a(pk, std::move(uuid), "A", std::move(fileName));
    a.dateCreated = platform::Date{1000.0};
    return a;
}

// Builds an album without a UUID, so only its title, kind and parent key place it. The members are
// asset keys and may repeat or name no asset.
Album collection(std::int64_t pk, std::string title, Album::Kind kind, std::optional<std::int64_t> parent,
                 std::vector<std::int64_t> members = {}) {
    Album a(pk, std::nullopt, std::move(title), kind, parent);
    a.assetPKs = std::move(members);
    return a;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind starting at position 0 can only match at index 0, so this is a starts-with test.
bool containsPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace

TEST(JournalComparison, CountsEveryFieldThatDiffers) {
    LibrarySnapshot db, journals;
    // Same photo, UUID case does not matter.
    db.assets.push_back(photo(1, "aaaaaaaa-0000-4000-8000-000000000001"));
    journals.assets.push_back(photo(7, "AAAAAAAA-0000-4000-8000-000000000001"));
    // One field differs per pair.
    const std::vector<std::function<void(Asset&)>> changes = {
        [](Asset& a) { a.originalFileName = "x.jpg"; },            // name: absent against present
        [](Asset& a) { a.caption = "c"; },                         // caption
        [](Asset& a) { a.title = "t"; },                           // title
        [](Asset& a) { a.keywords = {"k"}; },                      // keywords
        [](Asset& a) { a.isFavorite = true; },                     // favourite
        [](Asset& a) { a.isHidden = true; },                       // hidden
        [](Asset& a) { a.isTrashed = true; },                      // trashed
        [](Asset& a) { a.dateCreated = platform::Date{1001.5}; },  // date, 1.5 s apart
        [](Asset& a) { a.dateCreated.reset(); },                   // date, one absent
        [](Asset& a) { a.kind = Asset::Kind::video; },             // kind
        [](Asset& a) { a.directory = "B"; },                       // location
        [](Asset& a) { a.fileName = "other.jpg"; },                // location
    };
    // Each change gets its own pair under a UUID ending in 10+i, so each pair differs in exactly
    // one field. The twelve changes spread over ten categories: date and location are hit twice
    // each.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::string uuid = "BBBBBBBB-0000-4000-8000-0000000000" + std::to_string(10 + i);
        db.assets.push_back(photo(std::int64_t(2 + i), uuid));
        Asset j = photo(std::int64_t(100 + i), uuid);
        changes[i](j);
        journals.assets.push_back(j);
    }
    // Not differences: an empty caption against none, the same keywords in
    // another order, dates exactly 1.0 s apart, canonically equal names.
    Asset same = photo(50, "CCCCCCCC-0000-4000-8000-000000000001", "Cafe\xCC\x81.jpg");
    same.keywords = {"a", "b"};
    db.assets.push_back(same);
    same.caption = "";
    same.keywords = {"b", "a"};
    same.dateCreated = platform::Date{1001.0};
    same.fileName = "Caf\xC3\xA9.jpg";
    journals.assets.push_back(same);
    // Missing in the journals, and two extra there (one of them twice).
    db.assets.push_back(photo(60, "DDDDDDDD-0000-4000-8000-000000000001"));
    journals.assets.push_back(photo(61, "EEEEEEEE-0000-4000-8000-000000000001"));
    journals.assets.push_back(photo(62, "EEEEEEEE-0000-4000-8000-000000000001"));
    journals.assets.push_back(photo(63, "EEEEEEEE-0000-4000-8000-000000000002"));

    // Totals: the database holds 1 + 12 + 1 + 1 = 15 assets and the journals 1 + 12 + 1 + 3 = 17.
    // missingInJournals=1 is the D photo. extraInJournals=2 counts distinct UUIDs, so the doubled
    // E record counts once. No albums are given, but the albums line is still emitted with zeros.
    const auto lines = JournalReader::compare(db, journals);
    const std::vector<std::string> expected = {
        "journals vs database: assets db=15 journals=17 missingInJournals=1 extraInJournals=2",
        "journals vs database differ: name=1 caption=1 title=1 keywords=1 favourite=1 hidden=1 trashed=1 date=2 "
        "kind=1 location=2",
        "journals vs database albums: db=0 journals=0 onlyDb=0 onlyJournals=0 membershipDiffers=0",
    };
    EXPECT_EQ(lines, expected);
}

TEST(JournalComparison, AlbumContentsByPath) {
    LibrarySnapshot s;
    s.assets = {photo(1, "aaaaaaaa-0000-4000-8000-000000000001"), photo(2, "BBBBBBBB-0000-4000-8000-000000000002")};
    // Expected keys, traced: root 10 adds no segment, so folder 11 is "Trips". Album 12 nests
    // under it, and its members 1,2,2,99 become a set of uppercased UUIDs, with the repeat
    // collapsing and 99 dropped for having no asset. Smart album 13 gets no entry. Album 15's
    // blank title becomes "Untitled Album". Folder 16 lands on the same path as 11 with no
    // members.
    s.albums = {
        collection(10, "", Album::Kind::root(), std::nullopt),
        collection(11, "Trips", Album::Kind::folder(), 10),
        collection(12, "Vienna", Album::Kind::album(), 11, {1, 2, 2, 99}),
        collection(13, "Smart", Album::Kind::smart(), 11, {1}),
        collection(14, "Vienna", Album::Kind::album(), 99, {2}),  // unknown parent: top level
        collection(15, "  ", Album::Kind::album(), std::nullopt, {1}),
        collection(16, "Trips", Album::Kind::folder(), 10),  // same path: the later one wins
    };
    // A trashed album is left out of the map even though it has a member and a unique title.
    Album trashed = collection(17, "Bin", Album::Kind::album(), std::nullopt, {1});
    trashed.isTrashed = true;
    s.albums.push_back(trashed);

    const auto contents = JournalReader::albumContentsByPath(s);
    const std::map<std::string, std::set<std::string>> expected = {
        {"Trips", {}},
        {"Trips\x01Vienna", {"AAAAAAAA-0000-4000-8000-000000000001", "BBBBBBBB-0000-4000-8000-000000000002"}},
        {"Vienna", {"BBBBBBBB-0000-4000-8000-000000000002"}},
        {"Untitled Album", {"AAAAAAAA-0000-4000-8000-000000000001"}},
    };
    EXPECT_EQ(contents, expected);
    // Keys join the titles of the parent chain with this separator.
    EXPECT_EQ(JournalReader::albumPathSeparator, "\x01");

    // Indices 0 to 7 hold keys 10 to 17, so index 2 is album 12 and index 5 is album 15. Both
    // sides then have 4 paths: the database keeps "Untitled Album", and the journals gain
    // "Trips"+separator+"New" in its place. Element [2] of compare is the albums line.
    LibrarySnapshot other = s;
    other.albums[2].assetPKs = {1};                                             // membership differs
    other.albums.push_back(collection(20, "New", Album::Kind::album(), 11));  // only in the journals
    other.albums.erase(other.albums.begin() + 5);                              // "Untitled Album" only in the db
    EXPECT_EQ(JournalReader::compare(s, other)[2],
              "journals vs database albums: db=4 journals=4 onlyDb=1 onlyJournals=1 membershipDiffers=1");
}

// compareWithJournals rejects the database side when the reader returns nothing, reports a damaged
// read or throws. In each case the result is the one "not readable" line.
TEST(JournalComparison, NeedsACleanDatabaseReadAndUsableJournals) {
    TempDir dir("facts");
    const fs::path library = dir / "Lib.photoslibrary";
    fs::create_directories(library / "resources" / "journals");
    const std::string notReadable = "journals vs database: database not readable here";

    // Turns a fixed optional snapshot into a reader that ignores its path. The closure holds its
    // own copy, so it outlives the call.
    const auto answer = [](std::optional<LibrarySnapshot> s) {
        return [s](const fs::path&) { return s; };
    };
    LibrarySnapshot clean;
    clean.assets.push_back(photo(1, "AAAAAAAA-0000-4000-8000-000000000001"));
    // Identical to clean except for the damage severity, so that severity alone causes the
    // rejection.
    LibrarySnapshot walLost = clean;
    walLost.damage.severity = DamageReport::Severity::walLost;

    // The journals folder is empty here too, yet the database failure is what gets reported, so
    // the database side is checked first.
    EXPECT_EQ(LibraryFacts::compareWithJournals(library, answer(std::nullopt)), std::vector{notReadable});
    EXPECT_EQ(LibraryFacts::compareWithJournals(library, answer(walLost)), std::vector{notReadable});
    EXPECT_EQ(LibraryFacts::compareWithJournals(
                  library, [](const fs::path&) -> std::optional<LibrarySnapshot> { throw std::runtime_error("x"); }),
              std::vector{notReadable});
    // A clean database with an empty journals folder gives the "no usable journals" line instead.
    EXPECT_EQ(LibraryFacts::compareWithJournals(library, answer(clean)),
              std::vector<std::string>{"journals vs database: no usable journals"});
    // The library reader on a folder without a database or journals.
    EXPECT_EQ(LibraryFacts::compareWithJournals(library), std::vector{notReadable});

    // One journal record whose filename, directory and date match photo(1, ...), enough for the
    // journals to count as usable. The full three-line summary then shows one asset on each side.
    jw::writeJournal(library / "resources" / "journals" / "Asset-snapshot.plj",
                     jw::record(0, "AAAAAAAA-0000-4000-8000-000000000001",
                                pl::dict({{"filename", pl::str("IMG.jpg")}, {"directory", pl::str("A")},
                                          {"dateCreated", pl::date(1000.0)}})));
    const auto lines = LibraryFacts::compareWithJournals(library, answer(clean));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "journals vs database: assets db=1 journals=1 missingInJournals=0 extraInJournals=0");
}

// ---- The fact dump ----------------------------------------------------------

TEST(LibraryFactsDump, CraftedDatabases) {
    // The bare library has ZASSET but no Z_PRIMARYKEY, so it reports zero entities, no model
    // version and no entity lines.
    TempDir dir("facts");
    const fs::path bare = dir / "Bare.photoslibrary";
    fs::create_directories(bare / "database");
    testsupport::makeDatabase(bare / "database" / "Photos.sqlite",
                              "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZKIND INTEGER, ZKINDSUBTYPE INTEGER,"
                              " ZMODIFICATIONDATE, ZADDEDDATE, ZFAVORITE, ZHIDDEN, ZTRASHEDSTATE, ZLATITUDE,"
                              " ZLONGITUDE, ZSAVEDASSETTYPE, ZCLOUDBATCHPUBLISHDATE, ZADJUSTMENTSSTATE,"
                              " ZHASADJUSTMENTS, ZMASTER, ZCLOUDLOCALSTATE, ZDUPLICATEASSETVISIBILITYSTATE,"
                              " ZVISIBILITYSTATE);"
                              "INSERT INTO ZASSET (Z_PK, ZKINDSUBTYPE, ZFAVORITE) VALUES (1, 2, 1), (2, 2, 0), (3, 2, 1);");
    const auto lines = LibraryFacts::dump(bare);
    // No WAL or shared-memory file sits next to the database, and the dump reports such absent
    // files as -1.
    const std::vector<std::string> head = {"database bytes: main=" + std::to_string(fs::file_size(bare / "database" / "Photos.sqlite")) +
                                               " wal=-1 shm=-1",
                                           "tables: 1", "entities: 0", "model version: none"};
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), head);
    EXPECT_FALSE(containsPrefix(lines, "entity "));
    // A dash means every column the dump checks for exists in the table.
    EXPECT_TRUE(contains(lines, "not in ZASSET: -"));
    // ZKIND was never inserted, so all 3 rows fall under null. Codes print as value:count in
    // ascending value order, as the ZFAVORITE line shows.
    EXPECT_TRUE(contains(lines, "codes ZASSET.ZKIND: null:3"));
    EXPECT_TRUE(contains(lines, "codes ZASSET.ZFAVORITE: 0:1 1:2"));
    // Column names come out lowercased and sorted, not in declared order: z_pk precedes zaddeddate
    // because '_' sorts before 'a'.
    EXPECT_TRUE(containsPrefix(lines, "table ZASSET: rows=3 columns=z_pk,zaddeddate,zadjustmentsstate,"));
    // No people line is printed when ZPERSON does not exist.
    EXPECT_FALSE(containsPrefix(lines, "people:"));

    const fs::path full = dir / "Full.photoslibrary";
    fs::create_directories(full / "database");
    testsupport::makeDatabase(
        full / "database" / "Photos.sqlite",
        "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);"
        "INSERT INTO Z_PRIMARYKEY VALUES (3, 'Asset', 0, 9), (28, 'GenericAlbum', 0, 4), (29, 'Album', 28, 4),"
        " (48, 'Person', 0, 2), (50, 'Unlisted', 0, 1);"
        "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZKIND INTEGER);"
        "CREATE TABLE Z_29ASSETS (Z_29ALBUMS INTEGER, Z_3ASSETS INTEGER);"
        "INSERT INTO Z_29ASSETS VALUES (1, 1), (1, 2);"
        "CREATE TABLE Z_1KEYWORDS (Z_1ASSETATTRIBUTES INTEGER, Z_41KEYWORDS INTEGER);"
        "CREATE TABLE Z_3ASSETSX (A INTEGER);"
        "CREATE TABLE \"Z_9\"\" x ASSETS\" (A INTEGER); INSERT INTO \"Z_9\"\" x ASSETS\" VALUES (1);"
        "CREATE TABLE ZPERSON (Z_PK INTEGER PRIMARY KEY, ZFULLNAME, ZDISPLAYNAME, ZMERGETARGETPERSON);"
        "INSERT INTO ZPERSON VALUES (1, 'Ann', NULL, NULL), (2, '', 'Bo', 1), (3, NULL, NULL, NULL);"
        "CREATE TABLE ZDETECTEDFACE (Z_PK INTEGER PRIMARY KEY, ZPERSONFORFACE INTEGER, ZASSETFORFACE INTEGER);"
        "INSERT INTO ZDETECTEDFACE VALUES (1, 1, 1), (2, 1, 2), (3, 3, 1), (4, NULL, 1);");
    const auto more = LibraryFacts::dump(full);
    // All five Z_PRIMARYKEY rows are counted, but "Unlisted" gets no entity line. The remaining
    // four come in a fixed order that is neither by key nor by name.
    EXPECT_TRUE(contains(more, "entities: 5"));
    std::vector<std::string> entities;
    for (const auto& l : more)
        if (l.rfind("entity ", 0) == 0) entities.push_back(l);
    EXPECT_EQ(entities, (std::vector<std::string>{"entity Asset=3 super=0", "entity Album=29 super=28",
                                                  "entity GenericAlbum=28 super=0", "entity Person=48 super=0"}));
    EXPECT_TRUE(contains(more, "join Z_1KEYWORDS: rows=0 columns=z_1assetattributes,z_41keywords"));
    EXPECT_TRUE(contains(more, "join Z_29ASSETS: rows=2 columns=z_29albums,z_3assets"));
    // Z_3ASSETSX is not taken as a join table, while the quoted name below, ending in ASSETS, is.
    EXPECT_FALSE(containsPrefix(more, "join Z_3ASSETSX"));
    // A name from the file goes into SQL quoted.
    EXPECT_TRUE(contains(more, "join Z_9\" x ASSETS: rows=1 columns=a"));
    // ZASSET here has only Z_PK and ZKIND, so the expected columns it lacks are listed,
    // comma-separated.
    EXPECT_TRUE(containsPrefix(more, "not in ZASSET: ZKINDSUBTYPE,ZMODIFICATIONDATE,"));
    EXPECT_TRUE(contains(more, "not in ZPERSON: -"));
    EXPECT_TRUE(contains(more, "not in ZDETECTEDFACE: ZISINTRASH"));
    // Traced: named=2 is Ann plus Bo (display name used when the full name is empty); person 3 has
    // neither. Faces 1–3 have a person, giving facesWithPerson=3. Only Ann is both named and
    // linked to a face (person 3 is unnamed), so namedWithFace=1. Person 2 has a merge target, so
    // merged=1. The people line comes last.
    EXPECT_EQ(more.back(), "people: named=2 namedWithFace=1 facesWithPerson=3 merged=1");
}

TEST(LibraryFactsDump, NoDatabaseThrows) {
    TempDir dir("facts");
    const fs::path library = dir / "None.photoslibrary";
    fs::create_directories(library / "database");
    // Unlike compareWithJournals, dump throws when the database file is missing instead of
    // returning a line.
    EXPECT_THROW(LibraryFacts::dump(library), ReadError);
}

// ---- Real libraries: the journals against the database ---------------------

namespace {

// Returns an empty path when no shared data folder is configured or the named library is absent;
// callers take that as the signal to skip.
fs::path sampleLibrary(const std::string& name) {
    const auto data = testsupport::sharedDataDir();
    const auto path = data / "photos-libraries" / name;
    return !data.empty() && fs::is_directory(path) ? path : fs::path();
}

std::string upper(std::string s) {
    // Each char is passed as unsigned char, since std::toupper is undefined for negative values
    // other than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

}  // namespace

// The journals Photos keeps beside each real library rebuild what its
// database holds, with these differences, the same in all three libraries
// (they were made from one library by upgrading it):
// - keywords=1: photo D05A5FE3 (a DNG) has the keyword "raw-only" in its journal
//   record; the database has the keyword (ZKEYWORD 31 in 14.6) but no link from
//   the photo to it (no row in Z_1KEYWORDS). The journal kept a link the
//   database no longer has.
// - date=1: photo 8846E3E6 (a TIFF) has ZDATECREATED 123456789012345 in the
//   database, millions of years away, which the database read rejects as
//   implausible; its journal record still holds the real capture date
//   (611027233, in 2020).
// - membershipDiffers=2: not a disagreement about any album but two clashes of
//   album paths, where the comparison keeps the later album of one path: the
//   folder "Pumpkin Farm" and the album "Pumpkin Farm" (3 photos) are both at
//   the top level, and there are two albums "Test Album" with one different
//   photo each. The database lists albums by key, the journals folders first and
//   then by UUID, so a different album of each pair wins. Compared by album
//   UUID (below), every album and folder agrees on kind, title, parent and photos.
TEST(JournalComparisonRealLibraries, JournalsAgreeWithTheDatabase) {
    // Expected asset and album counts for each sample; they show up on both sides of the summary
    // lines.
    const struct {
        const char* name;
        std::size_t assets;
        std::size_t albums;
    } libraries[] = {
        {"Test-10.15.7.photoslibrary", 29, 18},
        {"Test-13.0.0.photoslibrary", 16, 12},
        {"Test-14.6.0.photoslibrary", 16, 12},
    };
    for (const auto& l : libraries) {
        SCOPED_TRACE(l.name);
        const fs::path sample = sampleLibrary(l.name);
        if (sample.empty()) SAMPLE_DATA_MISSING() << "no sample data";
        TempDir dir("facts-real");
        const fs::path library = dir / l.name;
        // The test works on a copy, so the shared sample folder stays as it is.
        testsupport::copyTree(sample, library);

        const auto lines = LibraryFacts::compareWithJournals(library);
        const std::string n = std::to_string(l.assets), a = std::to_string(l.albums);
        const std::vector<std::string> expected = {
            "journals vs database: assets db=" + n + " journals=" + n + " missingInJournals=0 extraInJournals=0",
            "journals vs database differ: name=0 caption=0 title=0 keywords=1 favourite=0 hidden=0 trashed=0 date=1 "
            "kind=0 location=0",
            "journals vs database albums: db=" + a + " journals=" + a +
                " onlyDb=0 onlyJournals=0 membershipDiffers=2",
        };
        EXPECT_EQ(lines, expected);

        // The differences, one by one.
        const auto database = std::optional(LibraryReader().read(library));
        ASSERT_EQ(database->damage.severity, DamageReport::Severity::none);
        const auto read = JournalReader::read(library, "Test", "", 30.0, nullptr, {});
        ASSERT_EQ(read.kind, JournalReader::ReadResult::Kind::read);
        const LibrarySnapshot& journals = read.snapshot;
        std::map<std::string, const Asset*> journalAssets;
        // The pointers stay valid because journals is not changed afterwards.
        for (const auto& x : journals.assets) journalAssets[x.uuid] = &x;
        for (const auto& d : database->assets) {
            // Journal UUIDs are keyed uppercase, so the database UUID is uppercased first. at()
            // throws if a database asset has no journal record.
            const Asset* j = journalAssets.at(upper(d.uuid));
            std::set<std::string> dk(d.keywords.begin(), d.keywords.end()), jk(j->keywords.begin(), j->keywords.end());
            if (d.uuid == "D05A5FE3-15FB-49A1-A15D-AB3DA6F8B068") {
                EXPECT_TRUE(dk.empty());
                EXPECT_EQ(jk, std::set<std::string>{"raw-only"});
            } else {
                EXPECT_EQ(dk, jk) << d.uuid;
            }
            if (d.uuid == "8846E3E6-8AC8-4857-8448-E3D025784410") {
                EXPECT_FALSE(d.dateCreated);
                ASSERT_TRUE(j->dateCreated);
                EXPECT_EQ(std::int64_t(j->dateCreated->seconds), 611027233);
            } else {
                EXPECT_EQ(d.dateCreated.has_value(), j->dateCreated.has_value()) << d.uuid;
            }
        }

        std::map<std::string, const Album*> journalAlbums;
        for (const auto& x : journals.albums) journalAlbums[*x.uuid] = &x;
        // Parent keys differ between the two sources, so each key is resolved to its album's
        // uppercased UUID. No key, an unknown key or a UUID-less album all give an empty string,
        // so two top-level albums compare equal.
        const auto journalUUIDOfKey = [&](const LibrarySnapshot& s, std::optional<std::int64_t> key) {
            auto album = key ? s.album(*key) : std::nullopt;
            return album && album->uuid ? upper(*album->uuid) : std::string();
        };
        // A multiset keeps repeated memberships. Each key is matched to assets by a linear scan,
        // and keys with no asset add nothing.
        const auto members = [](const LibrarySnapshot& s, const Album& album) {
            std::multiset<std::string> uuids;
            for (auto key : album.assetPKs)
                for (const auto& x : s.assets)
                    if (x.pk == key) uuids.insert(upper(x.uuid));
            return uuids;
        };
        std::size_t compared = 0;
        for (const auto& d : database->albums) {
            // Only live albums and folders are checked, the same kinds the path comparison keeps.
            if (d.isTrashed || !(d.kind == Album::Kind::album() || d.kind == Album::Kind::folder())) continue;
            ASSERT_TRUE(d.uuid);
            SCOPED_TRACE(*d.uuid);
            const auto found = journalAlbums.find(upper(*d.uuid));
            ASSERT_NE(found, journalAlbums.end());
            const Album& j = *found->second;
            EXPECT_EQ(d.kind, j.kind);
            EXPECT_EQ(d.displayTitle(), j.displayTitle());
            EXPECT_EQ(journalUUIDOfKey(*database, d.parentPK), journalUUIDOfKey(journals, j.parentPK));
            EXPECT_EQ(members(*database, d), members(journals, j));
            ++compared;
        }
        // The summary counts paths, and each of the two clashing pairs shares one path. Compared
        // by UUID, two more albums are seen than the summary reports.
        EXPECT_EQ(compared, l.albums + 2);  // the two clashing paths hide one album each
    }
}

TEST(JournalComparisonRealLibraries, LibrariesWithoutSomethingToCompare) {
    const fs::path legacy = sampleLibrary("Test-10.14.6.photoslibrary");
    const fs::path empty = sampleLibrary("Test-Empty-Library-Ventura-13-5.photoslibrary");
    if (legacy.empty() || empty.empty()) SAMPLE_DATA_MISSING() << "no sample data";
    TempDir dir("facts-real");
    testsupport::copyTree(legacy, dir / "Legacy.photoslibrary");
    testsupport::copyTree(empty, dir / "Empty.photoslibrary");
    // Before Photos 5 there is no "database/Photos.sqlite".
    EXPECT_EQ(LibraryFacts::compareWithJournals(dir / "Legacy.photoslibrary"),
              std::vector<std::string>{"journals vs database: database not readable here"});
    // The same missing database that yields a line from compareWithJournals makes dump throw.
    EXPECT_THROW(LibraryFacts::dump(dir / "Legacy.photoslibrary"), ReadError);
    // An empty library's photo journals are empty files.
    EXPECT_EQ(LibraryFacts::compareWithJournals(dir / "Empty.photoslibrary"),
              std::vector<std::string>{"journals vs database: no usable journals"});
}

TEST(LibraryFactsDump, RealLibrary) {
    const fs::path sample = sampleLibrary("Test-14.6.0.photoslibrary");
    if (sample.empty()) SAMPLE_DATA_MISSING() << "no sample data";
    TempDir dir("facts-real");
    const fs::path library = dir / "Test.photoslibrary";
    testsupport::copyTree(sample, library);
    const auto lines = LibraryFacts::dump(library);
    ASSERT_GE(lines.size(), 5u);
    // The opening lines are pinned exactly, including file sizes. The lines below are matched by
    // prefix, so "table ZASSET: rows=16" holds whatever columns follow.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"database bytes: main=3620864 wal=1437912 shm=32768", "tables: 80",
                                        "entities: 65", "model version: 17600"}));
    for (const char* line : {"entity Asset=3 super=0", "entity Album=29 super=28", "table ZASSET: rows=16",
                             "table ZKEYWORD: rows=31 columns=z_ent,z_opt,z_pk,zshortcut,ztitle,zuuid",
                             "join Z_29ASSETS: rows=14 columns=z_29albums,z_3assets,z_fok_3assets",
                             "codes ZASSET.ZTRASHEDSTATE: 0:14 1:2", "codes ZINTERNALRESOURCE.ZLOCALAVAILABILITY: -1:2 1:39",
                             "not in ZASSET: ZADJUSTMENTSSTATE", "not in ZDETECTEDFACE: -",
                             "people: named=6 namedWithFace=4 facesWithPerson=11 merged=2"})
        EXPECT_TRUE(containsPrefix(lines, line)) << line;
}
