/*
 * Tests the reader that rebuilds a library snapshot from the change journal files beside a photo
 * library: assets, albums, folders, keywords, the damage report and outcomes with no snapshot.
 * Most tests build journal bytes in memory through the Library helper, which writes them under
 * resources/journals of a temporary library and calls JournalReader::read with the same copy
 * timing and probes each time. A few tests call readCopied, applyRecord, albumKind or hasJournal
 * directly. Records come from the journal and plist test writers, so each case controls kinds,
 * UUIDs, properties and damage byte by byte. The last tests read copies of sample libraries from
 * shared test data, when present, and check that their journals stay unchanged.
 */
#include "photo-engine/reading/JournalReader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <optional>
#include <random>

#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "photo-engine/disk/ByteText.h"
#include "photo-engine/disk/SnapwardenTemporaryFiles.h"
#include "support/SampleData.h"
#include "support/JournalWriter.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"
#include "support/TreeState.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using JournalReader::ReadResult;
using Loss = DamageReport::Loss;
using Feature = SchemaSummary::Feature;
using testsupport::TempDir;
namespace pl = testsupport::plist;
namespace jw = testsupport::journal;

namespace {

// Copy timing passed to every read in this file, so reads in different tests differ only in the
// journals they are given.
const JournalReader::CopyTiming fast{{0.01, 0.2}, 0.05, 0.01, 1.0};
// Copy probes whose single function returns an empty optional for any path it is asked about; like
// fast, it goes to every read here.
const JournalReader::CopyProbes roomy{[](const fs::path&) { return std::optional<std::int64_t>(); }};

// UUIDs chosen so that their text order is the order of the letters.
const std::string uuidA = "0A000000-0000-4000-8000-00000000000A";
const std::string uuidB = "0B000000-0000-4000-8000-00000000000B";
const std::string uuidC = "0C000000-0000-4000-8000-00000000000C";
// Keyword UUIDs: Trip gets a title, Empty gets an empty title and Gone never gets a record
// anywhere, so links to the last two are lost.
const std::string keywordTrip = "1A000000-0000-4000-8000-000000000001";
const std::string keywordEmpty = "1B000000-0000-4000-8000-000000000002";
const std::string keywordGone = "1C000000-0000-4000-8000-000000000003";
// Folder UUIDs start with F and album UUIDs with A, so albums sort before folders as text, yet
// folders are still keyed before albums.
const std::string rootFolder = "F0000000-0000-4000-8000-000000000000";
const std::string travelFolder = "F1000000-0000-4000-8000-000000000001";
const std::string otherFolder = "F2000000-0000-4000-8000-000000000002";
const std::string albumVienna = "A1000000-0000-4000-8000-000000000001";
const std::string albumUntitled = "A2000000-0000-4000-8000-000000000002";
const std::string albumEmptyTitle = "A3000000-0000-4000-8000-000000000003";
const std::string albumSmart = "A4000000-0000-4000-8000-000000000004";
// A UUID with no record anywhere, put in album and folder lists to make them point at something
// that does not exist.
const std::string nobody = "EEEEEEEE-0000-4000-8000-00000000000E";

using Entries = std::vector<std::pair<std::string, pl::Value>>;

// The properties of a usable photo record: a file name and the given extras.
pl::Value photo(const std::string& fileName, Entries extra = {}) {
    // The file name is added after the extras; a record without the filename key is left out as
    // having no usable file location.
    extra.emplace_back("filename", pl::str(fileName));
    return pl::dict(std::move(extra));
}

// A library whose journal folder holds the given files.
struct Library {
    // Each Library gets its own temporary directory, so tests never see one another's journals.
    TempDir dir{"journal-reader"};
    fs::path path = dir / "Holiday.photoslibrary";
    // Journal bytes by file name; std::map keeps the files in name order, and bytes for one name
    // are joined in the order they were added.
    std::map<std::string, std::string> files;

    // Appends rather than replaces, so one file can be built from several records and damaged
    // fragments in sequence; returns itself so calls chain.
    Library& add(const std::string& file, const std::string& bytes) {
        files[file] += bytes;
        return *this;
    }
    // Encodes one record with the journal writer and appends it; kind 0 is a complete record, 1 a
    // change merged into it and 2 a deletion, as the applyRecord test shows.
    Library& record(const std::string& file, std::uint64_t kind, const std::string& uuid, const pl::Value& value) {
        return add(file, jw::record(kind, uuid, value));
    }
    // Writes every file on each call, so a test can add files and read the same library again; the
    // name is always Holiday and the note goes straight to the reader.
    ReadResult read(const std::string& note = "", const std::shared_ptr<CancelToken>& cancel = nullptr) {
        // The journals folder is made even with no files; the case of a library without one calls
        // JournalReader::read directly instead.
        fs::create_directories(path / "resources" / "journals");
        for (const auto& [name, bytes] : files) jw::writeJournal(path / "resources" / "journals" / name, bytes);
        // The 30.0, the empty braces, fast and roomy are the same for every read through this
        // helper; only the note and the cancel token vary.
        return JournalReader::read(path, "Holiday", note, 30.0, cancel, {}, fast, roomy);
    }
};

// Lists the reader's private journal copies left in the session temporary directory; tests expect
// the list empty after every read, whatever the outcome.
std::vector<fs::path> journalFolders() {
    SnapwardenTemporaryFiles::ensureConfigured();
    std::vector<fs::path> found;
    // Only entries whose file name starts with photos-journals- are taken as the reader's copies;
    // anything else in the session directory is ignored.
    for (const auto& entry : fs::directory_iterator(courtleaf::TemporaryStorage::sessionDirectory()))
        if (entry.path().filename().native().starts_with("photos-journals-")) found.push_back(entry.path());
    return found;
}

// Linear search by UUID; returns null when no asset has it, so callers assert before
// dereferencing.
const Asset* asset(const LibrarySnapshot& s, const std::string& uuid) {
    for (const auto& a : s.assets)
        if (a.uuid == uuid) return &a;
    return nullptr;
}

// Same search over albums, a list that also holds folders and the root.
const Album* album(const LibrarySnapshot& s, const std::string& uuid) {
    for (const auto& a : s.albums)
        if (a.uuid == uuid) return &a;
    return nullptr;
}

// Loss kinds in report order, so a test can check both which losses were reported and in what
// order.
std::vector<Loss::Kind> lossKinds(const LibrarySnapshot& s) {
    std::vector<Loss::Kind> kinds;
    for (const auto& l : s.damage.losses) kinds.push_back(l.kind);
    return kinds;
}

// The message the reader gives for lost journal bytes, built with the same ByteText formatting so
// the expectation follows that formatting.
std::string bytesLostText(std::int64_t n) {
    return "Part of the journals is damaged and could not be read (" + ByteText::string(n) +
           "), so the newest changes may be missing.";
}

}  // namespace

// Reads one of each entity with most properties set and checks every field of the snapshot, the
// key assignment, the report and that the private copy is gone.
TEST(JournalReader, BuildsAssetsAlbumsAndFoldersFromTheirRecords) {
    Library lib;
    // B is recorded before A, yet A gets key 1: asset keys follow UUID text order, not the order
    // records appear in.
    lib.record("Asset-snapshot.plj", 0, uuidB,
               photo("B.jpeg", {{"directory", pl::str("B")},
                                {"originalFilename", pl::str("IMG_2.JPG")},
                                {"title", pl::str("Ferris wheel")},
                                {"description", pl::str("Prater at dusk")},
                                {"keywords", jw::uuidListValue({keywordTrip, keywordTrip, keywordEmpty, keywordGone})},
                                {"favorite", pl::integer(1)},
                                {"hidden", pl::boolean(true)},
                                {"inTrash", pl::boolean(false)},
                                {"kind", pl::integer(1)},
                                {"kindSubtype", pl::integer(2)},
                                {"adjustmentsState", pl::integer(3)},
                                {"dateCreated", pl::date(600000000.5)},
                                {"modificationDate", pl::date(600000100.0)},
                                {"addedDate", pl::date(600000200.0)},
                                {"timeZoneOffset", pl::integer(-14400)},
                                {"latitude", pl::real(48.2167)},
                                {"longitude", pl::real(16.3958)},
                                {"originalFilesize", pl::integer(12345)},
                                {"savedAssetType", pl::integer(10)},
                                {"resources", pl::array({pl::dict({{"version", pl::integer(0)},
                                                                   {"subType", pl::integer(17)},
                                                                   {"remoteAvailability", pl::integer(1)}})})},
                                {"viewCount", pl::integer(9)}}));
    // A sets empty texts and zero coordinates to show which empty values are kept and which become
    // absent.
    lib.record("Asset-snapshot.plj", 0, uuidA,
               photo("A.heic", {{"directory", pl::str("/Volumes/Ext/Pics")},
                                {"originalFilename", pl::str("")},
                                {"title", pl::str("")},
                                {"description", pl::str("")},
                                {"savedAssetType", pl::integer(4)},
                                {"latitude", pl::real(0)},
                                {"longitude", pl::real(0)},
                                {"resources", pl::array({pl::dict({{"version", pl::integer(1)},
                                                                   {"subType", pl::integer(1)},
                                                                   {"remoteAvailability", pl::integer(1)}})})}}));
    // Only Trip has a usable title; keywordEmpty's empty title and keywordGone's missing record
    // each cost one link of B's list, giving the loss count 2.
    lib.record("Keyword-snapshot.plj", 0, keywordTrip, pl::dict({{"title", pl::str("Trip")}}));
    lib.record("Keyword-snapshot.plj", 0, keywordEmpty, pl::dict({{"title", pl::str("")}}));
    // Travel is recorded before the root; parent links come from childCollections, not from record
    // order.
    lib.record("Folder-snapshot.plj", 0, travelFolder,
               pl::dict({{"kind", pl::integer(4000)},
                         {"title", pl::str("Travel")},
                         {"childCollections", jw::uuidListValue({albumVienna})}}));
    // albumKind reads 3999 as the root and 4000 as a folder; the root also lists nobody, which has
    // no record and is passed over without a loss.
    lib.record("Folder-snapshot.plj", 0, rootFolder,
               pl::dict({{"kind", pl::integer(3999)},
                         {"childCollections", jw::uuidListValue({travelFolder, albumUntitled, nobody})}}));
    // The album lists B twice, A once and one UUID with no record: duplicates are kept and the
    // missing one becomes a lost entry.
    lib.record("Album-snapshot.plj", 0, albumVienna,
               pl::dict({{"kind", pl::integer(2)},
                         {"title", pl::str("Vienna")},
                         {"inTrash", pl::integer(0)},
                         {"assets", jw::uuidListValue({uuidB, uuidB, uuidA, nobody})}}));
    // Neither this untitled empty album nor the empty-titled one survives, yet both still take a
    // key, which is why smart gets 8 rather than 6.
    lib.record("Album-snapshot.plj", 0, albumUntitled, pl::dict({{"kind", pl::integer(2)}}));
    lib.record("Album-snapshot.plj", 0, albumEmptyTitle, pl::dict({{"kind", pl::integer(2)}, {"title", pl::str("")}}));
    // albumKind reads 1507 as smart; this inTrash is a boolean while Vienna's is the integer 0,
    // and both forms are read.
    lib.record("Album-snapshot.plj", 0, albumSmart,
               pl::dict({{"kind", pl::integer(1507)}, {"title", pl::str("Smart")}, {"inTrash", pl::boolean(true)}}));

    const auto result = lib.read();
    // The kind and reason are streamed on failure, so a wrong outcome shows why.
    ASSERT_EQ(result.kind, ReadResult::Kind::read) << JournalReader::toString(result.kind) << " " << result.reason;
    const LibrarySnapshot& s = result.snapshot;
    EXPECT_EQ(s.libraryURL, lib.path);
    EXPECT_EQ(s.name, "Holiday");
    // Journals carry no people, so the list stays empty and people is reported unavailable below.
    EXPECT_TRUE(s.people.empty());

    // Keys: the assets in UUID order from 1, then folders, albums, fetching albums.
    ASSERT_EQ(s.assets.size(), 2u);
    // Key trace: A=1, B=2, root=3, Travel=4, Vienna=5, untitled=6, empty title=7, smart=8.
    const Asset& a = s.assets[0];
    const Asset& b = s.assets[1];
    EXPECT_EQ(a.uuid, uuidA);
    EXPECT_EQ(a.pk, 1);
    EXPECT_EQ(b.pk, 2);

    EXPECT_EQ(b.directory, "B");
    EXPECT_EQ(b.fileName, "B.jpeg");
    EXPECT_EQ(b.originalFileName, "IMG_2.JPG");
    EXPECT_EQ(b.title, "Ferris wheel");
    EXPECT_EQ(b.caption, "Prater at dusk");
    // Of the four links, both Trip links stay; the empty-titled and missing keywords drop out and
    // keywords is marked as a lost detail.
    EXPECT_EQ(b.keywords, (std::vector<std::string>{"Trip", "Trip"}));
    EXPECT_EQ(b.lostDetails, std::set<Asset::LostDetail>{Asset::LostDetail::keywords});
    EXPECT_TRUE(b.isFavorite);
    EXPECT_TRUE(b.isHidden);
    EXPECT_FALSE(b.isTrashed);
    // The test expects kind 1 to read as video, kindSubtype 2 as a live photo and adjustmentsState
    // 3 as edited.
    EXPECT_EQ(b.kind, Asset::Kind::video);
    EXPECT_TRUE(b.isLivePhoto);
    EXPECT_TRUE(b.hasEdits);
    // Plist dates are carried over as they are, fractions of a second included.
    EXPECT_EQ(b.dateCreated, platform::Date{600000000.5});
    EXPECT_EQ(b.dateModified, platform::Date{600000100.0});
    EXPECT_EQ(b.dateAdded, platform::Date{600000200.0});
    EXPECT_EQ(b.timeZoneOffset, -14400);
    EXPECT_EQ(b.latitude, 48.2167);
    EXPECT_EQ(b.longitude, 16.3958);
    EXPECT_EQ(b.originalFileSize, 12345);
    // savedAssetType 10 reads as referenced here, while 4, on A, reads as a shared album item.
    EXPECT_TRUE(b.isReferenced);
    EXPECT_FALSE(b.isSharedAlbumItem);
    // B's only resource is version 0, subType 17 and available remotely, which sets both
    // isOnlyInCloud and expectsPartner.
    EXPECT_TRUE(b.isOnlyInCloud);
    EXPECT_TRUE(b.expectsPartner);

    EXPECT_EQ(a.directory, "/Volumes/Ext/Pics");
    EXPECT_EQ(a.originalFileName, "");  // an empty original name is kept
    // Empty title and description become absent, unlike the empty original file name above.
    EXPECT_FALSE(a.title);
    EXPECT_FALSE(a.caption);
    EXPECT_EQ(a.kind, Asset::Kind::photo);
    EXPECT_TRUE(a.isSharedAlbumItem);
    EXPECT_FALSE(a.latitude);  // 0, 0 is no place
    EXPECT_FALSE(a.isOnlyInCloud);  // only version 0 resources count
    // A has no dateCreated property, so the optional stays empty.
    EXPECT_FALSE(a.dateCreated);

    // Folders first (root, Travel), then albums; the untitled empty album and
    // the one with an empty title are gone.
    ASSERT_EQ(s.albums.size(), 4u);
    const Album* root = album(s, rootFolder);
    const Album* travel = album(s, travelFolder);
    const Album* vienna = album(s, albumVienna);
    const Album* smart = album(s, albumSmart);
    ASSERT_TRUE(root && travel && vienna && smart);
    EXPECT_EQ(root->pk, 3);
    EXPECT_EQ(travel->pk, 4);
    EXPECT_EQ(vienna->pk, 5);
    EXPECT_EQ(smart->pk, 8);
    EXPECT_EQ(root->kind, Album::Kind::root());
    EXPECT_EQ(travel->kind, Album::Kind::folder());
    EXPECT_EQ(smart->kind, Album::Kind::smart());
    EXPECT_TRUE(smart->isTrashed);
    EXPECT_EQ(travel->parentPK, root->pk);
    EXPECT_EQ(vienna->parentPK, travel->pk);
    EXPECT_FALSE(root->parentPK);
    // Asset keys follow the album's list with duplicates kept: B, B, A become 2, 2, 1, and nobody
    // counts as one lost entry.
    EXPECT_EQ(vienna->assetPKs, (std::vector<std::int64_t>{2, 2, 1}));
    EXPECT_EQ(vienna->lostEntries, 1);
    // Each asset lists the album once for each time the album lists it, so B has Vienna's key
    // twice.
    EXPECT_EQ(b.albumPKs, (std::vector<std::int64_t>{5, 5}));
    EXPECT_EQ(a.albumPKs, (std::vector<std::int64_t>{5}));
    // The path starts below the root, which has no title, and names Travel then Vienna.
    EXPECT_EQ(s.albumPath(*vienna), (std::vector<std::string>{"Travel", "Vienna"}));

    // There is no database model here, so the schema records that its data came from the journals.
    EXPECT_EQ(s.schema.modelVersion, std::nullopt);
    EXPECT_EQ(s.schema.photosVersionText, "read from the library's change journals");
    EXPECT_TRUE(s.schema.isTestedVersion);
    EXPECT_EQ(s.schema.assetTable, "journals");
    EXPECT_EQ(s.schema.unavailable, std::vector<Feature>{Feature::people});

    // The method text names only the parts whose journals were present; compare the shorter texts
    // in OnlyPhotoJournalsReadWhatTheyCan.
    EXPECT_EQ(s.damage.severity, DamageReport::Severity::fromJournals);
    EXPECT_EQ(s.damage.method,
              "Albums, folders, captions, keywords, favourites and dates were read from the change journals Photos "
              "keeps beside it.");
    EXPECT_TRUE(s.damage.tables.empty());
    EXPECT_EQ(s.damage.rowsRehomed, 0);
    EXPECT_FALSE(s.damage.diskDidNotAnswer);
    // The keyword loss is the only one: the root child with no record and Vienna's lost entry are
    // not reported as losses.
    ASSERT_EQ(s.damage.losses.size(), 1u);
    EXPECT_EQ(s.damage.losses[0],
              (Loss{Loss::Kind::keywordLinksWithoutKeyword, 2,
                    "2 keyword links point at a keyword that is lost, so those photos lost that keyword."}));
    // The notes are the reader's own constants, the people note first.
    EXPECT_EQ(s.notes, (std::vector<std::string>{std::string(JournalReader::peopleNote),
                                                 std::string(JournalReader::testedNote)}));
    EXPECT_TRUE(journalFolders().empty()) << "the private copy is removed";
}

// Walks UUIDs through complete, merging, deleting and orphan records, showing how records in the
// change file alter what the snapshot file gave.
TEST(JournalReader, LaterRecordsChangeAndDeleteObjects) {
    Library lib;
    lib.record("Asset-snapshot.plj", 0, uuidA, photo("A.jpg", {{"title", pl::str("Old")}, {"favorite", pl::integer(1)}}));
    lib.record("Asset-snapshot.plj", 0, uuidB, photo("B.jpg"));
    // Kind 1 merges: A's title becomes New while its favorite stays, until the complete record
    // further down.
    lib.record("Asset-change.plj", 1, uuidA, pl::dict({{"title", pl::str("New")}}));
    // Kind 2 with an empty dictionary deletes B.
    lib.record("Asset-change.plj", 2, uuidB, pl::dict({}));
    // A change to a photo without a complete record holds no file name.
    lib.record("Asset-change.plj", 7, uuidC, pl::dict({{"title", pl::str("Orphan")}}));
    // A complete record replaces every earlier property.
    lib.record("Asset-change.plj", 0, uuidA, photo("A2.jpg", {{"title", pl::str("Newest")}}));
    // Kind 3 also merges, adding hidden to the replacing record, so A ends as A2.jpg, Newest,
    // hidden and not a favourite.
    lib.record("Asset-change.plj", 3, uuidA, pl::dict({{"hidden", pl::integer(1)}}));

    const auto result = lib.read();
    ASSERT_EQ(result.kind, ReadResult::Kind::read);
    const auto& s = result.snapshot;
    ASSERT_EQ(s.assets.size(), 1u);
    EXPECT_EQ(s.assets[0].fileName, "A2.jpg");
    EXPECT_EQ(s.assets[0].title, "Newest");
    EXPECT_FALSE(s.assets[0].isFavorite);
    EXPECT_TRUE(s.assets[0].isHidden);
    // No keyword, album or folder journal exists, so the parts-unread loss comes first, then the
    // orphan C as one invalid path.
    EXPECT_EQ(lossKinds(s), (std::vector<Loss::Kind>{Loss::Kind::journalPartsUnread, Loss::Kind::invalidPaths}));
    EXPECT_EQ(s.damage.losses[1].message,
              "1 photo records in the journals had no usable file location and were left out.");
}

// Many photos written in no particular order, changed, deleted, made again
// and some left unusable: the assets come out in UUID text order keyed 1, 2,
// 3, …, each with its own values, and the albums point at the right ones.
TEST(JournalReader, ManyPhotosComeOutInUUIDOrderWithTheirOwnValues) {
    constexpr int photos = 20000;  // past the point where memory is handed back
    // Fixed seed, so the shuffle, the photos picked and the change kinds are the same on every
    // run.
    std::mt19937 random(11);
    std::vector<int> order(photos);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    // The first group is n times a constant, wrapped to 32 bits, and the last group is n itself,
    // so each n gets its own UUID and can be traced back from it.
    const auto uuidOf = [](int n) {
        char text[40];
        std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", unsigned(n) * 2654435761u, unsigned(n));
        return std::string(text);
    };
    // What each photo should end as: its title, or absent when it is gone or unusable.
    std::map<std::string, std::optional<std::string>> expected;
    Library lib;
    std::string snapshot, change;
    // Snapshot records are written in shuffled order; each n divisible by 97 gets a record without
    // a file name and is expected to be left out.
    for (int n : order) {
        const std::string uuid = uuidOf(n);
        if (n % 97 == 0) {
            snapshot += jw::record(0, uuid, pl::dict({{"title", pl::str("No file")}}));
            expected[uuid] = std::nullopt;
            continue;
        }
        snapshot += jw::record(0, uuid, photo("IMG_" + std::to_string(n) + ".JPG",
                                              {{"title", pl::str("Photo " + std::to_string(n))}}));
        expected[uuid] = "Photo " + std::to_string(n);
    }
    // 5,000 change records pick photos at random, the same one possibly several times, so the last
    // record for a UUID must decide its state.
    for (int i = 0; i < photos / 4; ++i) {
        const int n = order[std::size_t(random() % photos)];
        const std::string uuid = uuidOf(n);
        switch (random() % 3) {
            case 0:
                // A change merges only a title; if the photo is gone or was never usable, the
                // merged record still has no file name, so it stays left out.
                change += jw::record(1, uuid, pl::dict({{"title", pl::str("Changed " + std::to_string(i))}}));
                if (expected[uuid]) expected[uuid] = "Changed " + std::to_string(i);
                break;
            case 1:
                // A deletion removes the photo whatever came before it.
                change += jw::record(2, uuid, pl::dict({}));
                expected[uuid] = std::nullopt;
                break;
            default:
                // A complete record brings the photo back with a new file name, even after a
                // deletion or a record without a file name.
                change += jw::record(0, uuid, photo("NEW_" + std::to_string(n) + ".JPG",
                                                    {{"title", pl::str("Again " + std::to_string(i))}}));
                expected[uuid] = "Again " + std::to_string(i);
        }
    }
    // An album of every tenth photo, in its own order.
    std::vector<std::string> members;
    // Members are every tenth photo in shuffled order, so the album's order differs from key
    // order.
    for (int i = 0; i < photos; i += 10) members.push_back(uuidOf(order[std::size_t(i)]));
    // Snapshot and change bytes go into their own files; the expectations assume every change
    // record applies after all snapshot records.
    lib.add("Asset-snapshot.plj", snapshot).add("Asset-change.plj", change);
    lib.record("Album-snapshot.plj", 0, albumVienna,
               pl::dict({{"kind", pl::integer(2)}, {"title", pl::str("Vienna")}, {"assets", jw::uuidListValue(members)}}));

    const auto result = lib.read();
    ASSERT_EQ(result.kind, ReadResult::Kind::read);
    const auto& s = result.snapshot;
    // expected is a std::map keyed by UUID text, so walking it gives the order the keys must
    // follow.
    std::vector<std::pair<std::string, std::string>> want;  // UUID and title, in UUID order
    for (const auto& [uuid, title] : expected)
        if (title) want.emplace_back(uuid, *title);
    ASSERT_EQ(s.assets.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Asset& a = s.assets[i];
        // Keys run from 1 with no gaps for photos that were deleted or left out.
        ASSERT_EQ(a.pk, std::int64_t(i) + 1);
        ASSERT_EQ(a.uuid, want[i].first);
        ASSERT_EQ(a.title, want[i].second);
        // Both IMG_ and NEW_ names hold n after the underscore, so the file name shows the values
        // came from this UUID's own records.
        const int n = std::stoi(a.fileName.substr(a.fileName.find('_') + 1));
        ASSERT_EQ(uuidOf(n), a.uuid);
    }
    const Album* vienna = album(s, albumVienna);
    ASSERT_NE(vienna, nullptr);
    std::size_t present = 0;
    for (const auto& member : members) {
        // Members with no surviving photo are lost entries, so present advances through assetPKs
        // only for kept ones, in album order.
        if (!expected[member]) continue;
        ASSERT_LT(present, vienna->assetPKs.size());
        // Keys start at 1, so key minus one indexes the assets.
        const Asset& a = s.assets[std::size_t(vienna->assetPKs[present++] - 1)];
        EXPECT_EQ(a.uuid, member);
        EXPECT_EQ(a.albumPKs, std::vector<std::int64_t>{vienna->pk});
    }
    EXPECT_EQ(present, vienna->assetPKs.size());
    EXPECT_EQ(std::size_t(vienna->lostEntries), members.size() - present);
    // With no folders, the single album takes the first key after the last asset.
    EXPECT_EQ(vienna->pk, std::int64_t(s.assets.size()) + 1);
}

// A fragment shaped like a bare deletion but not in the shape Photos writes
// deletes nothing; a real-shaped one in a snapshot file deletes nothing either.
TEST(JournalReader, OnlyRealShapedBareRecordsDelete) {
    // Builds a record with neither length nor CRC, the shape a deletion without payload takes;
    // extra adds bytes to its header.
    auto bare = [](std::uint64_t kind, const std::string& uuid, std::string extra = "") {
        jw::Record r;
        r.kind = kind;
        r.uuid = uuid;
        r.withLength = false;
        r.withCRC = false;
        r.extraHeader = std::move(extra);
        return r.bytes();
    };
    Library lib;
    lib.record("Asset-snapshot.plj", 0, uuidA, photo("A.jpg"));
    lib.record("Asset-snapshot.plj", 0, uuidB, photo("B.jpg"));
    lib.record("Asset-snapshot.plj", 0, uuidC, photo("C.jpg"));
    lib.add("Asset-snapshot.plj", bare(2, uuidA));                           // not in a snapshot file
    lib.add("Asset-change.plj", bare(2, uuidB, jw::varintField(3, 1)));     // not the real shape
    lib.add("Asset-change.plj", bare(2, uuidC));                            // a real deletion
    const auto result = lib.read();
    ASSERT_EQ(result.kind, ReadResult::Kind::read);
    ASSERT_EQ(result.snapshot.assets.size(), 2u);
    EXPECT_EQ(result.snapshot.assets[0].uuid, uuidA);
    EXPECT_EQ(result.snapshot.assets[1].uuid, uuidB);
    // Only the real deletion in the change file counts as a record without payload; the other two
    // fragments delete nothing.
    EXPECT_EQ(result.recordsWithoutPayload, 1);
    const auto kinds = lossKinds(result.snapshot);
    // At least one of the rejected fragments is reported as lost journal bytes.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), Loss::Kind::journalBytesLost), kinds.end());
}

// Trace on one map: a merge adds title (size 1), a second merge overwrites title and adds kind
// (size 2), a complete record replaces both with filename (size 1), a deletion removes the UUID,
// and deleting an absent UUID adds nothing, so the map ends empty.
TEST(JournalReader, ApplyRecordMergesReplacesAndDeletes) {
    JournalReader::Records records;
    JournalReader::applyRecord(1, uuidA, {{"title", pl::str("T")}}, records);
    EXPECT_EQ(records[uuidA].size(), 1u);
    JournalReader::applyRecord(1, uuidA, {{"title", pl::str("U")}, {"kind", pl::integer(1)}}, records);
    EXPECT_EQ(records[uuidA].at("title"), pl::str("U"));
    EXPECT_EQ(records[uuidA].size(), 2u);
    JournalReader::applyRecord(0, uuidA, {{"filename", pl::str("f")}}, records);
    EXPECT_EQ(records[uuidA].size(), 1u);
    JournalReader::applyRecord(2, uuidA, {}, records);
    JournalReader::applyRecord(2, uuidB, {}, records);  // nothing to delete
    EXPECT_TRUE(records.empty());
}

// Every kind of damage between two good records is stepped over and counted
// as lost journal bytes; both good records are still read.
TEST(JournalReader, DamagedRecordsAreSkippedAndCounted) {
    // A well-formed photo record for C, which each case alters to damage one part.
    const auto good = [] { jw::Record r; r.uuid = uuidC; r.properties(photo("C.jpg")); return r; };
    const struct {
        const char* what;
        std::string bytes;
        // Cases marked atEnd are appended after the second good record instead of between the two.
        bool atEnd = false;
    } cases[] = {
        {"garbage", std::string("no records @ here, only @@ noise\x40\x00", 35)},
        {"wrong CRC", [&] { auto r = good(); r.crc = 12345; return r.bytes(); }()},
        {"no CRC", [&] { auto r = good(); r.withCRC = false; return r.bytes(); }()},
        {"no length", [&] { auto r = good(); r.withLength = false; return r.bytes(); }()},
        {"no UUID", [&] { auto r = good(); r.withUUID = false; return r.bytes(); }()},
        {"array payload", [&] { jw::Record r; r.uuid = uuidC; r.properties(pl::array({pl::str("x")})); return r.bytes(); }()},
        {"not a property list", [&] { jw::Record r; r.uuid = uuidC; r.payload = "bplist00 and then nothing"; return r.bytes(); }()},
        {"oversized varint", [&] { auto r = good(); r.extraHeader = jw::varint(9 << 3) + std::string(10, '\xff') + '\x01'; return r.bytes(); }()},
        {"payload longer than the file", [&] { auto r = good(); r.length = 100000; return r.bytes(); }(), true},
        {"truncated payload", [&] { auto b = good().bytes(); return b.substr(0, b.size() - 7); }(), true},
    };
    // Each case gets a fresh library, so losses from one case never add to another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Library lib;
        lib.record("Asset-snapshot.plj", 0, uuidA, photo("A.jpg"));
        if (!c.atEnd) lib.add("Asset-snapshot.plj", c.bytes);
        lib.record("Asset-snapshot.plj", 0, uuidB, photo("B.jpg"));
        if (c.atEnd) lib.add("Asset-snapshot.plj", c.bytes);
        const auto result = lib.read();
        ASSERT_EQ(result.kind, ReadResult::Kind::read);
        const auto& s = result.snapshot;
        ASSERT_EQ(s.assets.size(), 2u);
        EXPECT_EQ(s.assets[0].uuid, uuidA);
        EXPECT_EQ(s.assets[1].uuid, uuidB);
        ASSERT_FALSE(s.damage.losses.empty());
        const Loss& last = s.damage.losses.back();
        EXPECT_EQ(last.kind, Loss::Kind::journalBytesLost);
        // The lost count equals the damaged bytes exactly: the reader resumes at the following
        // good record without losing any of it.
        EXPECT_EQ(last.count, std::int64_t(c.bytes.size()));
        EXPECT_EQ(last.message, bytesLostText(std::int64_t(c.bytes.size())));
    }
}

// Eight photo records and three album or folder records lack usable values; each is left out and
// counted while the one good photo survives.
TEST(JournalReader, RecordsWithoutUsableValuesAreLeftOutAndCounted) {
    Library lib;
    lib.record("Asset-snapshot.plj", 0, uuidA, photo("A.jpg"));
    // Unusable locations: no name, a directory only, an empty name, an absolute path, one climbing
    // out with .., an embedded NUL byte (hence the explicit length), a directory climbing out, and
    // a name that is not text.
    const std::vector<pl::Value> unusable = {
        pl::dict({}),
        pl::dict({{"directory", pl::str("A")}}),
        photo(""),
        photo("/etc/passwd"),
        photo("a/../../b.jpg"),
        photo(std::string("a\0b.jpg", 7)),
        photo("ok.jpg", {{"directory", pl::str("../outside")}}),
        pl::dict({{"filename", pl::integer(3)}}),
    };
    int n = 0;
    for (const auto& value : unusable) {
        // Builds a distinct UUID for each value from its index.
        const std::string uuid = "5000000" + std::to_string(n++) + "-0000-4000-8000-000000000000";
        lib.record("Asset-snapshot.plj", 0, uuid, value);
    }
    // An album with no kind, one whose kind is text and a folder with nothing in it are all
    // counted as albums without kind, 3 in all.
    lib.record("Album-snapshot.plj", 0, albumVienna, pl::dict({{"title", pl::str("No kind")}}));
    lib.record("Album-snapshot.plj", 0, albumSmart, pl::dict({{"kind", pl::str("2")}}));
    lib.record("Folder-snapshot.plj", 0, travelFolder, pl::dict({}));

    const auto result = lib.read();
    ASSERT_EQ(result.kind, ReadResult::Kind::read);
    const auto& s = result.snapshot;
    ASSERT_EQ(s.assets.size(), 1u);
    EXPECT_TRUE(s.albums.empty());
    // Losses come as missing journal parts, damaged albums, then invalid paths; only keywords are
    // missing since album and folder files exist.
    const std::vector<Loss> expected = {
        {Loss::Kind::journalPartsUnread, 1, "This copy has no journal for keywords, so they could not be read from it."},
        {Loss::Kind::albumsWithoutKind, 3, "3 album records in the journals were damaged and left out."},
        {Loss::Kind::invalidPaths, 8, "8 photo records in the journals had no usable file location and were left out."},
    };
    EXPECT_EQ(s.damage.losses, expected);
    // None of these records carries a date, and dates is expected among the unavailable features.
    EXPECT_EQ(s.schema.unavailable, (std::vector<Feature>{Feature::people, Feature::keywords, Feature::dates}));
}

// A relative name with subfolders, two dots inside a name and a relative directory are all kept as
// given.
TEST(JournalReader, SafeFileLocationsAreKept) {
    Library lib;
    lib.record("Asset-snapshot.plj", 0, uuidA, photo("sub/dir/A.jpg", {{"directory", pl::str("")}}));
    lib.record("Asset-snapshot.plj", 0, uuidB, photo("B..jpg", {{"directory", pl::str("x/y")}}));
    // A directory that is not text does not make the record unusable; it is read as empty.
    lib.record("Asset-snapshot.plj", 0, uuidC, photo("C.jpg", {{"directory", pl::integer(4)}}));
    const auto result = lib.read();
    ASSERT_EQ(result.kind, ReadResult::Kind::read);
    ASSERT_EQ(result.snapshot.assets.size(), 3u);
    EXPECT_EQ(result.snapshot.assets[0].fileName, "sub/dir/A.jpg");
    EXPECT_EQ(result.snapshot.assets[1].directory, "x/y");
    EXPECT_EQ(result.snapshot.assets[2].directory, "");  // not a text: taken as empty
}

// Table checks of when coordinates count as a place and how resource lists set isOnlyInCloud and
// expectsPartner.
TEST(JournalReader, PlacesAndResources) {
    const struct {
        Entries values;
        bool placed;
    } places[] = {
        {{{"latitude", pl::real(0)}, {"longitude", pl::real(0)}}, false},
        {{{"latitude", pl::real(91)}, {"longitude", pl::real(10)}}, false},
        {{{"latitude", pl::real(10)}, {"longitude", pl::real(-180.5)}}, false},
        {{{"latitude", pl::real(std::nan(""))}, {"longitude", pl::real(10)}}, false},
        {{{"latitude", pl::real(-180)}, {"longitude", pl::real(-180)}}, false},  // Photos' "no place"
        {{{"latitude", pl::str("10")}, {"longitude", pl::real(10)}}, false},
        {{{"latitude", pl::real(0)}, {"longitude", pl::integer(180)}}, true},
        {{{"latitude", pl::integer(-90)}, {"longitude", pl::real(0.5)}}, true},
    };
    // Latitude must lie in -90..90 and longitude in -180..180, bounds included, as integer or
    // real; 0,0, -180,-180, NaN and text give no place, and both coordinates come or go together.
    for (const auto& c : places) {
        Library lib;
        lib.record("Asset-snapshot.plj", 0, uuidA, photo("A.jpg", c.values));
        const auto r = lib.read();
        ASSERT_EQ(r.kind, ReadResult::Kind::read);
        EXPECT_EQ(r.snapshot.assets[0].latitude.has_value(), c.placed);
        EXPECT_EQ(r.snapshot.assets[0].longitude.has_value(), c.placed);
    }

    // Each resource is a dictionary of the given entries.
    const auto resource = [](Entries e) { return pl::dict(std::move(e)); };
    const struct {
        std::vector<pl::Value> resources;
        bool onlyInCloud;
        bool partner;
    } resources[] = {
        {{resource({{"version", pl::integer(0)}, {"subType", pl::integer(1)}, {"remoteAvailability", pl::integer(1)}})}, true, false},
        {{resource({{"version", pl::integer(0)}, {"subType", pl::integer(1)}, {"remoteAvailability", pl::integer(1)},
                    {"localAvailability", pl::integer(1)}})}, false, false},
        {{resource({{"version", pl::integer(0)}, {"subType", pl::integer(17)}, {"remoteAvailability", pl::integer(1)}})}, true, true},
        {{resource({{"version", pl::integer(1)}, {"subType", pl::integer(17)}, {"remoteAvailability", pl::integer(1)}})}, false, false},
        {{resource({{"subType", pl::integer(3)}})}, false, false},  // no version
        {{resource({{"version", pl::integer(0)}, {"subType", pl::integer(3)}})}, false, true},
        {{resource({{"version", pl::integer(0)}, {"subType", pl::integer(2)}, {"remoteAvailability", pl::integer(1)}})}, false, false},
        {{resource({{"version", pl::integer(0)}, {"remoteAvailability", pl::integer(1)}})}, false, false},  // no subType
        // Case counts: "subtype" is not "subType".
        {{resource({{"version", pl::integer(0)}, {"subtype", pl::integer(17)}, {"remoteAvailability", pl::integer(1)}})}, false, false},
        // A list with anything but dictionaries is not read.
        {{resource({{"version", pl::integer(0)}, {"subType", pl::integer(17)}}), pl::str("x")}, false, false},
    };
    // From the table: only version 0 resources count; subType 1 or 17 with remoteAvailability 1
    // and no localAvailability makes cloud-only, subType 17 or 3 sets expectsPartner, subType 2
    // sets neither, and one entry that is not a dictionary leaves the whole list unread.
    for (const auto& c : resources) {
        Library lib;
        lib.record("Asset-snapshot.plj", 0, uuidA, photo("A.jpg", {{"resources", pl::array(c.resources)}}));
        const auto r = lib.read();
        ASSERT_EQ(r.kind, ReadResult::Kind::read);
        EXPECT_EQ(r.snapshot.assets[0].isOnlyInCloud, c.onlyInCloud);
        EXPECT_EQ(r.snapshot.assets[0].expectsPartner, c.partner);
    }
}

// Keys differing only in case are ignored: originalFileName, Favorite, intrash and
// childcollections have no effect, while the correctly spelled originalFilesize is read.
TEST(JournalReader, KeysAreCaseExact) {
    Library lib;
    lib.record("Asset-snapshot.plj", 0, uuidA,
               photo("A.jpg", {{"originalFileName", pl::str("wrong case")},
                               {"originalFilesize", pl::integer(77)},
                               {"Favorite", pl::integer(1)}}));
    lib.record("Album-snapshot.plj", 0, albumVienna,
               pl::dict({{"kind", pl::integer(2)}, {"title", pl::str("T")}, {"intrash", pl::integer(1)}}));
    lib.record("Folder-snapshot.plj", 0, travelFolder,
               pl::dict({{"kind", pl::integer(4000)}, {"childcollections", jw::uuidListValue({albumVienna})}}));
    const auto r = lib.read();
    ASSERT_EQ(r.kind, ReadResult::Kind::read);
    const Asset& a = r.snapshot.assets[0];
    EXPECT_FALSE(a.originalFileName);
    EXPECT_EQ(a.originalFileSize, 77);
    EXPECT_FALSE(a.isFavorite);
    const Album* vienna = album(r.snapshot, albumVienna);
    ASSERT_TRUE(vienna);
    EXPECT_FALSE(vienna->isTrashed);
    // Vienna has no parent because the folder listed it under the wrong key.
    EXPECT_FALSE(vienna->parentPK);
}

// With only photo journals, albums, folders and keywords are unavailable, and the note passed to
// read starts the method text.
TEST(JournalReader, OnlyPhotoJournalsReadWhatTheyCan) {
    Library lib;
    lib.record("Asset-snapshot.plj", 0, uuidA, photo("A.jpg"));
    // An empty change file is still written; it counts as present without adding any record.
    lib.add("Asset-change.plj", "");
    const auto r = lib.read("This copy has no database.");
    ASSERT_EQ(r.kind, ReadResult::Kind::read);
    const auto& s = r.snapshot;
    EXPECT_EQ(s.schema.unavailable, (std::vector<Feature>{Feature::people, Feature::albums, Feature::folders,
                                                           Feature::keywords, Feature::dates}));
    EXPECT_EQ(s.damage.method,
              "This copy has no database. Captions, favourites and dates were read from the change journals Photos "
              "keeps beside it.");
    // Missing parts share one loss whose count is how many were missing, 3 here, named as albums,
    // folders, keywords.
    EXPECT_EQ(s.damage.losses,
              (std::vector<Loss>{{Loss::Kind::journalPartsUnread, 3,
                                  "This copy has no journal for albums or folders or keywords, so they could not be "
                                  "read from it."}}));

    // A ".plist" of an entity counts as its journal; a fetching-album journal
    // stands for the albums.
    lib.add("Keyword.plist", "x").add("FetchingAlbum-snapshot.plj", "");
    // Reading again rewrites every file, now with a keyword plist holding junk and an empty
    // fetching-album journal; presence by name is enough, leaving only folders missing.
    const auto more = lib.read("This copy has no database.");
    ASSERT_EQ(more.kind, ReadResult::Kind::read);
    EXPECT_EQ(more.snapshot.damage.method,
              "This copy has no database. Albums, captions, keywords, favourites and dates were read from the change "
              "journals Photos keeps beside it.");
    EXPECT_EQ(more.snapshot.damage.losses[0].message,
              "This copy has no journal for folders, so they could not be read from it.");
}

// Each case ends with no snapshot: none when there is nothing to read, unreadable with a reason
// when the photo records can't be used, and no private copy is left behind.
TEST(JournalReader, OutcomesWithoutASnapshot) {
    jw::Record badCRC;
    badCRC.uuid = uuidA;
    badCRC.properties(photo("A.jpg"));
    // A wrong CRC makes this the only photo record, and a damaged one.
    badCRC.crc = 1;
    const struct {
        const char* what;
        std::map<std::string, std::string> files;
        bool journalsFolder;
        ReadResult expected;
    } cases[] = {
        {"no journal folder", {}, false, ReadResult::none()},
        {"only empty journals", {{"Asset-snapshot.plj", ""}, {"Album-change.plj", ""}}, true, ReadResult::none()},
        {"no photo journal",
         {{"Album-snapshot.plj", jw::record(0, albumVienna, pl::dict({{"kind", pl::integer(2)}}))}},
         true,
         ReadResult::unreadable("the file with the photo records could not be read")},
        {"damaged photo records", {{"Asset-snapshot.plj", badCRC.bytes()}}, true,
         ReadResult::unreadable("the photo records in them are damaged")},
        {"every photo deleted",
         {{"Asset-snapshot.plj", jw::record(0, uuidA, photo("A.jpg"))},
          {"Asset-change.plj", jw::record(2, uuidA, pl::dict({}))}},
         true,
         ReadResult::none()},
        {"no usable photo", {{"Asset-snapshot.plj", jw::record(0, uuidA, pl::dict({{"title", pl::str("T")}}))}}, true,
         ReadResult::none()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Library lib;
        lib.files = c.files;
        // Without journals, a database folder still makes the library directory exist, and read is
        // called directly so no journals folder is made.
        if (!c.journalsFolder) fs::create_directories(lib.path / "database");
        const auto r = c.journalsFolder ? lib.read()
                                        : JournalReader::read(lib.path, "Holiday", "", 30.0, nullptr, {}, fast, roomy);
        EXPECT_EQ(r.kind, c.expected.kind) << JournalReader::toString(r.kind);
        EXPECT_EQ(r.reason, c.expected.reason);
        EXPECT_TRUE(journalFolders().empty());
    }
}

// A token cancelled before the call still yields cancelled, and the private copy is removed.
TEST(JournalReader, CancelledBeforeTheReadEnds) {
    Library lib;
    lib.record("Asset-snapshot.plj", 0, uuidA, photo("A.jpg"));
    auto cancel = std::make_shared<CancelToken>();
    cancel->cancel();
    EXPECT_EQ(lib.read("", cancel).kind, ReadResult::Kind::cancelled);
    EXPECT_TRUE(journalFolders().empty());
}

// readCopied works on a folder already copied: present lists the names found, unread those that
// failed and badBytes the holes, and these become losses.
TEST(JournalReader, UnreadFilesAndCopyHolesAreLosses) {
    TempDir dir("journal-copied");
    jw::writeJournal(dir / "Asset-snapshot.plj", jw::record(0, uuidA, photo("A.jpg", {{"dateCreated", pl::date(1.0)}})));
    JournalReader::Copied copied;
    copied.folder = dir.path();
    // Album and Keyword count as present by name although only the asset file exists on disk, so
    // only people is unavailable.
    copied.present = {"Asset-snapshot.plj", "Keyword-change.plj", "Folder.plist", "Album-snapshot.plj"};
    copied.unread = {"Album-snapshot.plj", "Keyword-change.plj"};
    copied.badBytes = 4096;
    // No cancel token is given here.
    const auto r = JournalReader::readCopied("/lib/X.photoslibrary", "X", "", copied, nullptr);
    ASSERT_EQ(r.kind, ReadResult::Kind::read);
    const std::vector<Loss> expected = {
        {Loss::Kind::journalPartsUnread, 2,
         "2 of the journal files could not be read from the disk, so some albums, keywords or recent changes may be "
         "missing."},
        {Loss::Kind::journalBytesLost, 4096, bytesLostText(4096)},
    };
    EXPECT_EQ(r.snapshot.damage.losses, expected);
    EXPECT_EQ(r.snapshot.schema.unavailable, std::vector<Feature>{Feature::people});
    EXPECT_TRUE(fs::exists(dir / "Asset-snapshot.plj")) << "the caller's folder is left alone";
}

// Checks the parent of an album listed by two folders, and which albums without a parent are
// counted.
TEST(JournalReader, FoldersAndTheirChildren) {
    Library lib;
    lib.record("Asset-snapshot.plj", 0, uuidA, photo("A.jpg"));
    lib.record("Folder-snapshot.plj", 0, rootFolder,
               pl::dict({{"kind", pl::integer(3999)}, {"childCollections", jw::uuidListValue({travelFolder})}}));
    lib.record("Folder-snapshot.plj", 0, travelFolder,
               pl::dict({{"kind", pl::integer(4000)}, {"title", pl::str("Travel")},
                         {"childCollections", jw::uuidListValue({albumVienna})}}));
    lib.record("Folder-snapshot.plj", 0, otherFolder,
               pl::dict({{"kind", pl::integer(4000)}, {"title", pl::str("Other")},
                         {"childCollections", jw::uuidListValue({albumVienna})}}));
    lib.record("Album-snapshot.plj", 0, albumVienna, pl::dict({{"kind", pl::integer(2)}, {"title", pl::str("Vienna")}}));
    lib.record("Album-snapshot.plj", 0, albumSmart, pl::dict({{"kind", pl::integer(2)}, {"title", pl::str("Loose")}}));
    lib.record("Album-snapshot.plj", 0, albumUntitled,
               pl::dict({{"kind", pl::integer(2)}, {"assets", jw::uuidListValue({nobody})}}));  // stays: it lost an entry
    // A title starting with progress- makes this kind-2 record other(2) rather than a user album.
    lib.record("Album-snapshot.plj", 0, albumEmptyTitle,
               pl::dict({{"kind", pl::integer(2)}, {"title", pl::str("progress-12ab")}}));
    // A keyword journal is present so that no parts-unread loss comes before the parent loss.
    lib.add("Keyword.plist", "x");
    const auto r = lib.read();
    ASSERT_EQ(r.kind, ReadResult::Kind::read);
    const auto& s = r.snapshot;
    const Album* vienna = album(s, albumVienna);
    ASSERT_TRUE(vienna);
    ASSERT_TRUE(vienna->parentPK);
    // Listed by two folders: one of them is its parent.
    EXPECT_TRUE(*vienna->parentPK == album(s, travelFolder)->pk || *vienna->parentPK == album(s, otherFolder)->pk);
    ASSERT_TRUE(album(s, albumUntitled));
    EXPECT_EQ(album(s, albumUntitled)->lostEntries, 1);
    EXPECT_EQ(album(s, albumEmptyTitle)->kind, Album::Kind::other(2));
    // "Other", "Loose" and the untitled album have no parent while a root
    // exists; the progress album is not a user album.
    ASSERT_FALSE(s.damage.losses.empty());
    EXPECT_EQ(s.damage.losses[0],
              (Loss{Loss::Kind::albumsWithoutParent, 3,
                    "3 albums or folders lost the folder they were in and are shown at the top level."}));
}

// Maps a kind number and title to an album kind: 2 is an album unless the title starts with
// progress-, 4000 a folder, 3999 the root, 1507 smart, 1505 shared, anything else other with its
// number.
TEST(JournalReader, AlbumKinds) {
    const struct {
        std::int64_t number;
        std::optional<std::string> title;
        Album::Kind kind;
    } cases[] = {
        {2, "Trip", Album::Kind::album()},        {2, std::nullopt, Album::Kind::album()},
        {2, "progress-0a1B", Album::Kind::other(2)}, {4000, "F", Album::Kind::folder()},
        {3999, std::nullopt, Album::Kind::root()}, {1507, "S", Album::Kind::smart()},
        {1505, "Shared", Album::Kind::shared()},   {1506, "x", Album::Kind::other(1506)},
        {-1, std::nullopt, Album::Kind::other(-1)},
    };
    for (const auto& c : cases) EXPECT_EQ(JournalReader::albumKind(c.number, c.title), c.kind) << c.number;
}

// An entity has a journal when a present name is its .plist, -change.plj or -snapshot.plj;
// Album-snapshotX.plj does not match and FetchingAlbum is not implied by Album.
TEST(JournalReader, HasJournal) {
    JournalReader::Copied copied;
    copied.present = {"Asset.plist", "Keyword-change.plj", "Folder-snapshot.plj", "Album-snapshotX.plj"};
    EXPECT_TRUE(JournalReader::hasJournal("Asset", copied));
    EXPECT_TRUE(JournalReader::hasJournal("Keyword", copied));
    EXPECT_TRUE(JournalReader::hasJournal("Folder", copied));
    EXPECT_FALSE(JournalReader::hasJournal("Album", copied));
    EXPECT_FALSE(JournalReader::hasJournal("FetchingAlbum", copied));
}

// ---- The change journals of libraries made by the real Photos app ----------

namespace {

// Path of a sample library in the shared test data, or an empty path when no data directory is set
// or the library is not there.
fs::path sampleLibrary(const std::string& name) {
    const auto data = testsupport::sharedDataDir();
    const auto path = data / "photos-libraries" / name;
    return !data.empty() && fs::is_directory(path) ? path : fs::path();
}

}  // namespace

// For each sample library, reads a copy with its database removed and checks counts, chosen assets
// and that the journals are unchanged.
TEST(JournalReaderRealLibraries, ReadsTheJournalsOfEveryVersion) {
    const struct {
        const char* name;
        std::size_t assets;
        std::size_t albums;
    } libraries[] = {
        {"Test-10.15.7.photoslibrary", 29, 22},
        {"Test-13.0.0.photoslibrary", 16, 16},
        {"Test-14.6.0.photoslibrary", 16, 16},
    };
    for (const auto& l : libraries) {
        SCOPED_TRACE(l.name);
        const fs::path sample = sampleLibrary(l.name);
        // Missing sample data is reported through SAMPLE_DATA_MISSING instead of going on with an
        // empty path.
        if (sample.empty()) SAMPLE_DATA_MISSING() << "no sample data";
        TempDir dir("real-journals");
        const fs::path library = dir / l.name;
        // Working on a copy leaves the shared sample untouched while its database is removed.
        testsupport::copyTree(sample, library);
        fs::remove_all(library / "database");  // the journals are all there is
        // The journal tree is recorded before reading, so the read can be shown to change nothing
        // in it.
        const auto before = testsupport::recordTree(library / "resources" / "journals");

        const auto r = JournalReader::read(library, "Test", "", 30.0, nullptr, {}, fast, roomy);
        ASSERT_EQ(r.kind, ReadResult::Kind::read) << JournalReader::toString(r.kind) << " " << r.reason;
        const auto& s = r.snapshot;
        EXPECT_EQ(s.assets.size(), l.assets);
        EXPECT_EQ(s.albums.size(), l.albums);
        // One album deletion each, written without payload.
        EXPECT_EQ(r.recordsWithoutPayload, 1);
        // Undamaged journals: nothing lost, every part there.
        EXPECT_TRUE(s.damage.losses.empty()) << s.damage.losses.front().message;
        // Every journal part is present, so people alone is unavailable.
        EXPECT_EQ(s.schema.unavailable, std::vector<Feature>{Feature::people});

        // This UUID is an asset present in every sample library listed.
        const Asset* pumpkins = asset(s, "F12384F6-CD17-4151-ACBA-AE0E3688539E");
        ASSERT_TRUE(pumpkins);
        EXPECT_EQ(pumpkins->directory, "F");
        EXPECT_EQ(pumpkins->fileName, "F12384F6-CD17-4151-ACBA-AE0E3688539E.jpeg");
        EXPECT_EQ(pumpkins->originalFileName, "Pumkins1.jpg");
        EXPECT_EQ(pumpkins->title, "Can we carry this?");
        EXPECT_EQ(pumpkins->caption, "Girls with pumpkins");
        EXPECT_EQ(pumpkins->originalFileSize, 554127);
        EXPECT_EQ(pumpkins->timeZoneOffset, -14400);
        EXPECT_FALSE(pumpkins->latitude);  // stored as -180, -180: no place
        EXPECT_TRUE(pumpkins->dateCreated);
        // A referenced original on another volume.
        const Asset* referenced = asset(s, "A1DD1F98-2ECD-431F-9AC9-5AFEFE2D3A5C");
        ASSERT_TRUE(referenced);
        EXPECT_TRUE(referenced->isReferenced);
        EXPECT_EQ(referenced->directory, "/Volumes/MacBook Mojave/Users/Shared");
        EXPECT_TRUE(referenced->isHidden);

        // Compares the journal tree with the state recorded before the read.
        testsupport::expectTreeUnchanged(library / "resources" / "journals", before);
    }
}

// An empty sample library yields unreadable with a reason, not none.
TEST(JournalReaderRealLibraries, EmptyLibraryHasNothingToRead) {
    const fs::path sample = sampleLibrary("Test-Empty-Library-Ventura-13-5.photoslibrary");
    if (sample.empty()) SAMPLE_DATA_MISSING() << "no sample data";
    TempDir dir("real-journals");
    const fs::path library = dir / "Empty.photoslibrary";
    testsupport::copyTree(sample, library);
    // Its photo journals are empty files, which are not worth copying, while
    // its folder journal holds the top folders: the copy is made without a
    // photo journal, which the reader then cannot open.
    const auto r = JournalReader::read(library, "Empty", "", 30.0, nullptr, {}, fast, roomy);
    EXPECT_EQ(r.kind, ReadResult::Kind::unreadable);
    EXPECT_EQ(r.reason, "the file with the photo records could not be read");
}
