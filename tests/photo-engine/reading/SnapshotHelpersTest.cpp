/*
 * Exercises the helpers around LibrarySnapshot: date limits on Asset, recognition of progress
 * album titles, and the mapping of Photos kind numbers to Album kinds. It also covers display
 * titles and folder paths, the by-key and user-facing album views, the line order and severity
 * raising of DamageReport, and Unicode-canonical equality. The remaining checks cover the starting
 * values of new objects and the exact-text round trips of the stored enumerations and scan stages.
 * makeAlbum builds albums without a UUID, so each case sets only what it tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "photo-engine/reading/LibrarySnapshot.h"
#include "photo-engine/reading/ScanProgress.h"

using namespace snapwarden;
using platform::Date;

namespace {

// Passes no UUID, so albums differ only by key, title, kind and parent. The parent defaults to
// none, as for a loose album.
Album makeAlbum(std::int64_t pk, std::optional<std::string> title, Album::Kind kind,
                std::optional<std::int64_t> parent = std::nullopt) {
    return Album(pk, std::nullopt, std::move(title), kind, parent);
}

}  // namespace

// Rows sit on each limit and one second past it. 6,300,000,000 seconds is kept and 6,300,000,001
// refused, and likewise -31,500,000,000 on the negative side. Both infinities and NaN are refused.
TEST(PlausibleDate, KeepsTheRangeEndsAndRefusesBeyond) {
    struct Case {
        double seconds;
        bool kept;
    } cases[] = {
        {6'300'000'000.0, true},
        {6'300'000'001.0, false},
        {-31'500'000'000.0, true},
        {-31'500'000'001.0, false},
        {0.0, true},
        {std::numeric_limits<double>::infinity(), false},
        {-std::numeric_limits<double>::infinity(), false},
        {std::nan(""), false},
    };
    for (const auto& c : cases) {
        auto result = Asset::plausibleDate(Date{c.seconds});
        EXPECT_EQ(result.has_value(), c.kept) << c.seconds;
        if (c.kept) {
            // A kept date comes back unchanged, not clamped to a limit.
            EXPECT_EQ(result->seconds, c.seconds);
        }
    }
    // An absent date stays absent rather than becoming a refused value.
    EXPECT_FALSE(Asset::plausibleDate(std::nullopt));
}

// A progress title needs the exact lowercase prefix "progress-". In these rows it is followed by
// four or more hex digits or dashes, in ASCII or full width. Three characters, a non-hex letter
// such as x or full-width g, a trailing space, a capital P, or nothing after the prefix are all
// refused.
TEST(ProgressTitle, RecognisesInternalProgressAlbums) {
    struct Case {
        std::optional<std::string> title;
        bool progress;
    } cases[] = {
        {"progress-1a2b", true},
        {"progress-ab-cd-ef", true},
        {"progress-----", true},
        {"progress-ABCD", true},
        {"progress-\xEF\xBC\x91\xEF\xBD\x81\xEF\xBC\x92\xEF\xBC\xA2", true},  // full-width 1 a 2 B
        {"progress-\xEF\xBC\x99\xEF\xBD\x86\xEF\xBC\xA6\xEF\xBC\x90", true},  // full-width 9 f F 0
        {"progress-1a2", false},
        {"progress-\xEF\xBC\x91\xEF\xBD\x81\xEF\xBC\x92", false},  // three full-width characters
        {"progress-xyz1", false},
        {"progress-\xEF\xBD\x87\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", false},  // full-width g
        {"progress-sync", false},
        {"Progress-1a2b", false},
        {"progress-", false},
        {"progress-1a2b ", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Album::isProgressTitle(c.title), c.progress) << c.title.value_or("<none>");
}

TEST(AlbumKind, MapsPhotosKindNumbers) {
    // Kind 2 is a plain album unless its title is a progress title; then it becomes other(2),
    // which the user lists leave out. A three-character suffix is not a progress title, so that
    // album stays an album.
    EXPECT_EQ(Album::Kind::fromPhotosKind(2, "Trip"), Album::Kind::album());
    EXPECT_EQ(Album::Kind::fromPhotosKind(2, "progress-1a2b"), Album::Kind::other(2));
    EXPECT_EQ(Album::Kind::fromPhotosKind(2, "progress-1a2"), Album::Kind::album());
    // 4000 maps to folder, 3999 to root, 1507 to smart and 1505 to shared. A neighbouring number
    // such as 1506 keeps its raw value inside other.
    EXPECT_EQ(Album::Kind::fromPhotosKind(4000, std::nullopt), Album::Kind::folder());
    EXPECT_EQ(Album::Kind::fromPhotosKind(3999, std::nullopt), Album::Kind::root());
    EXPECT_EQ(Album::Kind::fromPhotosKind(1507, std::nullopt), Album::Kind::smart());
    EXPECT_EQ(Album::Kind::fromPhotosKind(1505, std::nullopt), Album::Kind::shared());
    EXPECT_EQ(Album::Kind::fromPhotosKind(1506, std::nullopt), Album::Kind::other(1506));
    // The payload is a full 64-bit number.
    auto big = Album::Kind::fromPhotosKind(9'000'000'000'000LL, std::nullopt);
    // otherNumber gives back the stored number for other kinds and no value for named kinds, as
    // the last check shows.
    EXPECT_EQ(big.otherNumber(), 9'000'000'000'000LL);
    // Other kinds compare by their number. other(2) does not equal album, even though both come
    // from kind 2.
    EXPECT_NE(Album::Kind::other(1506), Album::Kind::other(1507));
    EXPECT_NE(Album::Kind::other(2), Album::Kind::album());
    EXPECT_FALSE(Album::Kind::album().otherNumber());
}

TEST(DisplayTitle, TrimsAndNamesUntitledOnes) {
    // Whitespace, newlines included, is trimmed from both ends. A title that is blank after
    // trimming, or absent, becomes "Untitled Folder" for folders and "Untitled Album" for the
    // other kinds tested here, smart included.
    EXPECT_EQ(makeAlbum(1, "  Trip \n", Album::Kind::album()).displayTitle(), "Trip");
    EXPECT_EQ(makeAlbum(1, "  \n", Album::Kind::album()).displayTitle(), "Untitled Album");
    EXPECT_EQ(makeAlbum(1, "  \n", Album::Kind::folder()).displayTitle(), "Untitled Folder");
    EXPECT_EQ(makeAlbum(1, std::nullopt, Album::Kind::smart()).displayTitle(), "Untitled Album");
    EXPECT_EQ(makeAlbum(1, std::nullopt, Album::Kind::folder()).displayTitle(), "Untitled Folder");
}

TEST(AlbumPath, WalksFoldersAndStopsAtRootLoopsAndUnknownKeys) {
    LibrarySnapshot s;
    s.albums = {
        makeAlbum(1, std::nullopt, Album::Kind::root()),
        makeAlbum(2, "", Album::Kind::folder(), 1),
        makeAlbum(3, "2023", Album::Kind::folder(), 2),
        makeAlbum(4, "Trip", Album::Kind::album(), 3),
        makeAlbum(5, "Self", Album::Kind::album(), 5),
        makeAlbum(6, "A", Album::Kind::folder(), 7),
        makeAlbum(7, "B", Album::Kind::folder(), 6),
        makeAlbum(8, "Orphan", Album::Kind::album(), 99),
        makeAlbum(9, "Top", Album::Kind::album(), 1),
        makeAlbum(10, "Loose", Album::Kind::album()),
    };
    using Path = std::vector<std::string>;
    // The path runs from the outermost folder down to the album. The root is left out, and
    // untitled folder 2 appears under its display title.
    EXPECT_EQ(s.albumPath(s.albums[3]), (Path{"Untitled Folder", "2023", "Trip"}));
    // An album that names itself as its parent yields only itself instead of looping.
    EXPECT_EQ(s.albumPath(s.albums[4]), (Path{"Self"}));
    // Folders 6 and 7 point at each other. The walk stops before revisiting 6, giving B (the
    // parent) then A.
    EXPECT_EQ(s.albumPath(s.albums[5]), (Path{"B", "A"}));
    // An unknown parent key, 99, ends the walk at the album itself.
    EXPECT_EQ(s.albumPath(s.albums[7]), (Path{"Orphan"}));
    // A parent that is the root adds nothing to the path.
    EXPECT_EQ(s.albumPath(s.albums[8]), (Path{"Top"}));
    EXPECT_EQ(s.albumPath(s.albums[9]), (Path{"Loose"}));
    // With the map passed once: the same answers.
    auto map = s.albumsByPK();
    // Passing a prebuilt key map must give the same path as the call without it.
    EXPECT_EQ(s.albumPath(s.albums[3], &map), (Path{"Untitled Folder", "2023", "Trip"}));
}

TEST(SnapshotViews, FirstOfAKeyWinsAndUserListsSkipOtherKinds) {
    LibrarySnapshot s;
    Album trashed = makeAlbum(5, "Gone", Album::Kind::album());
    trashed.isTrashed = true;
    Album trashedFolder = makeAlbum(6, "Gone folder", Album::Kind::folder());
    trashedFolder.isTrashed = true;
    // Key 1 is used twice. The list also holds a trashed album and folder, a root, and a progress
    // album of kind other(2).
    s.albums = {makeAlbum(1, "First", Album::Kind::album()), makeAlbum(1, "Second", Album::Kind::album()),
                makeAlbum(2, "Folder", Album::Kind::folder()), makeAlbum(3, "Smart", Album::Kind::smart()),
                makeAlbum(4, "Shared", Album::Kind::shared()), trashed, trashedFolder,
                makeAlbum(7, std::nullopt, Album::Kind::root()), makeAlbum(8, "progress-1a2b", Album::Kind::other(2))};
    // With a duplicated key, both the map and album(pk) give the first album in list order.
    EXPECT_EQ(s.albumsByPK().at(1).title, "First");
    EXPECT_EQ(s.album(1)->title, "First");
    EXPECT_FALSE(s.album(42));
    // User albums keep both albums of key 1 in list order. They leave out folders, smart, shared,
    // trashed, root and other kinds.
    auto albums = s.userAlbums();
    ASSERT_EQ(albums.size(), 2u);
    EXPECT_EQ(albums[0].title, "First");
    EXPECT_EQ(albums[1].title, "Second");
    // Of the two folders, only the untrashed one is a user folder.
    auto folders = s.userFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].pk, 2);
}

TEST(TableLossLines, MethodUnreadableShortTablesThenLossesInThatOrder) {
    DamageReport r;
    r.method = "The database was rebuilt.";
    r.tables = {
        {"ZASSET", "Photos", 120, 150, false},
        {"ZKEYWORD", "Keywords", 0, std::nullopt, true},
        {"ZGENERICALBUM", "Albums", 120, 120, false},
        {"ZPERSON", "People", 3, std::nullopt, false},
        {"ZDETECTEDFACE", "Faces", 0, 10, true},
        {"ZASSETDESCRIPTION", "Captions", 1000, 250000, false},
    };
    r.losses = {{DamageReport::Loss::Kind::captionsLost, 2, "2 photos had a caption that is lost."},
                {DamageReport::Loss::Kind::linksLost, 0, "Second loss."}};
    // The method comes first. Next come the tables with nothing read (read 0 and flagged in the
    // last field), in list order. Then come tables whose read count falls short of the expected
    // one, with the gap as expected minus read, for example 150 - 120 = 30. Losses come last, in
    // order. Tables read in full (120 of 120) or with no expected count are left out.
    std::vector<std::string> expected{
        "The database was rebuilt.",
        "Keywords: nothing could be read.",
        "Faces: nothing could be read.",
        "Photos: 120 read. At most 30 more existed; some of those may have been deleted long ago.",
        // Plain decimal, no grouping, whatever the locale.
        "Captions: 1000 read. At most 249000 more existed; some of those may have been deleted long ago.",
        "2 photos had a caption that is lost.",
        "Second loss.",
    };
    EXPECT_EQ(r.tableLossLines(), expected);
    // An empty report, with no method, no tables and no losses, yields no lines.
    EXPECT_TRUE(DamageReport().tableLossLines().empty());
}

TEST(DamageReport, RaisingToWalLostKeepsGraverSeverities) {
    DamageReport r;
    // raise lifts the severity from none. It does not lower a graver one: after salvaged, raising
    // to walLost leaves salvaged.
    r.raise(DamageReport::Severity::walLost);
    EXPECT_EQ(r.severity, DamageReport::Severity::walLost);
    r.severity = DamageReport::Severity::salvaged;
    r.raise(DamageReport::Severity::walLost);
    EXPECT_EQ(r.severity, DamageReport::Severity::salvaged);
}

// Texts compare after Unicode canonical normalisation, so a precomposed letter equals the same
// letter built from a base and a combining mark. Non-text fields still count.
TEST(SnapshotEquality, ComparesTextsCanonically) {
    Asset a(1, "A1DD1F98-2ECD-431F-9AC9-5AFEFE2D3A5C", "A", "x.jpeg");
    Asset b = a;
    a.caption = "Caf\xC3\xA9";    // precomposed é
    b.caption = "Cafe\xCC\x81";   // e + combining acute
    EXPECT_EQ(a, b);
    b.isFavorite = true;
    EXPECT_NE(a, b);
    b.isFavorite = false;
    // Lost details take part in asset equality too.
    b.lostDetails.insert(Asset::LostDetail::dates);
    EXPECT_NE(a, b);

    Album x = makeAlbum(1, "\xC3\x85land", Album::Kind::album());   // Å
    Album y = makeAlbum(1, "A\xCC\x8Aland", Album::Kind::album());  // A + ring
    EXPECT_EQ(x, y);
    // Changing only the kind breaks equality, even though the titles match canonically.
    y.kind = Album::Kind::other(2);
    EXPECT_NE(x, y);

    DamageReport r1, r2;
    r1.losses = {{DamageReport::Loss::Kind::linksLost, 1, "Caf\xC3\xA9"}};
    r2.losses = {{DamageReport::Loss::Kind::linksLost, 1, "Cafe\xCC\x81"}};
    EXPECT_EQ(r1, r2);
    // rowsRehomed takes part in report equality alongside the canonically compared messages.
    r2.rowsRehomed = 1;
    EXPECT_NE(r1, r2);
}

TEST(NewValues, StartEmpty) {
    Asset a(7, "u", "", "f.jpg");
    EXPECT_EQ(a.directory, "");
    EXPECT_EQ(a.kind, Asset::Kind::photo);
    // A new asset has no caption, creation date, favourite or recovered flag, and no lost details
    // or album keys.
    EXPECT_FALSE(a.caption || a.dateCreated || a.isFavorite || a.isRecoveredFile);
    EXPECT_TRUE(a.lostDetails.empty() && a.albumPKs.empty());
    Album al(3, std::nullopt, "", Album::Kind::album(), std::nullopt);
    EXPECT_EQ(al.title, "");  // an empty stored title stays empty, not absent
    EXPECT_FALSE(al.isTrashed);
    EXPECT_EQ(al.lostEntries, 0);
    DamageReport d;
    EXPECT_EQ(d.severity, DamageReport::Severity::none);
    // A fresh report is at severity none and has no method text.
    EXPECT_FALSE(d.method);
}

TEST(StoredEnumerations, RoundTripAsTheirRawTextAndRefuseOthers) {
    // Each lost detail serialises to the same text as toString and decodes back to itself. Wrongly
    // cased text or a number makes JSON decoding throw. The string parsers return no value for an
    // unknown or wrongly cased name.
    for (auto d : Asset::allLostDetails()) {
        nlohmann::json j = d;
        EXPECT_EQ(j.get<std::string>(), toString(d));
        EXPECT_EQ(j.get<Asset::LostDetail>(), d);
    }
    EXPECT_EQ(nlohmann::json(Asset::Kind::video).dump(), "\"video\"");
    EXPECT_EQ(nlohmann::json(DamageReport::Severity::fromJournals).dump(), "\"fromJournals\"");
    EXPECT_EQ(nlohmann::json(DamageReport::Loss::Kind::photosAddedFromOtherSource).get<DamageReport::Loss::Kind>(),
              DamageReport::Loss::Kind::photosAddedFromOtherSource);
    EXPECT_EQ(lossKindFromString("albumsWithoutKind"), DamageReport::Loss::Kind::albumsWithoutKind);
    EXPECT_THROW(nlohmann::json("Video").get<Asset::Kind>(), std::exception);
    EXPECT_THROW(nlohmann::json(1).get<DamageReport::Severity>(), std::exception);
    EXPECT_FALSE(severityFromString("None"));
    EXPECT_FALSE(lostDetailFromString("original_name"));
}

TEST(ScanStage, ParsesOnlyExactNames) {
    // Stage names parse only on an exact, case-sensitive match, and the empty string gives no
    // value. The loop then checks that each stage's toString text parses back to that stage.
    EXPECT_EQ(scanStageFromString("salvaging"), ScanStage::salvaging);
    EXPECT_FALSE(scanStageFromString("Salvaging"));
    EXPECT_FALSE(scanStageFromString(""));
    for (auto stage : {ScanStage::copyingDatabase, ScanStage::readingDatabase, ScanStage::readingJournals,
                       ScanStage::salvaging, ScanStage::checkingFiles})
        EXPECT_EQ(scanStageFromString(toString(stage)), stage);
    // ScanProgress equality includes its last flag: two progresses that differ only there compare
    // unequal.
    ScanProgress p{ScanStage::copyingDatabase, 0, 0, true};
    EXPECT_NE(p, (ScanProgress{ScanStage::copyingDatabase, 0, 0, false}));
}
