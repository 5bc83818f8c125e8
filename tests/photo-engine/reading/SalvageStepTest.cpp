// The salvage step (a damaged private copy rebuilt and read tolerantly), the
// table losses of a rebuilt database, and the merge of a rebuilt snapshot with
// the change journals' one.
#include "photo-engine/reading/LibraryReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "photo-engine/disk/ByteText.h"
#include "photo-engine/reading/ReadError.h"
#include "support/RecoveryShell.h"
#include "support/DamageTools.h"
#include "support/PhotosLibraryBuilder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using testsupport::TempDir;
using Kind = Album::Kind;
using Severity = DamageReport::Severity;
using LossKind = DamageReport::Loss::Kind;

namespace {


// Builds a reader whose waits, polls and grace periods are cut to fractions of a second so the
// salvage tests finish quickly, and whose mounted-volume lookup always returns an empty list.
LibraryReader fastReader() {
    LibraryReader reader;
    reader.stallTimeout = 30.0;
    reader.timing.patience = {0.01, 0.5};
    reader.timing.copy.patience = {0.01, 0.5};
    reader.timing.copy.pauseSlice = 0.01;
    reader.timing.copy.volumeLookSpan = 0.1;
    reader.timing.copy.volumeLookPause = 0.02;
    reader.salvager.timing.poll = 0.01;
    reader.salvager.timing.terminateGrace = 0.3;
    reader.salvager.timing.toolCheckLimit = 10.0;
    reader.mountedVolumes = [] { return std::vector<MountedVolume>{}; };
    return reader;
}

// A tool that stands in for the recovery shell: a small sh script; "$REAL" is
// the real shell, "$run" says which of the runs this is.
fs::path writeTool(const fs::path& path, const std::string& body) {
    // The script fixes REAL to the default tool path and takes the last argument. It sets run to
    // check when any argument mentions tool-check.sqlite. Otherwise it sets run to reader when the
    // last argument is '.recover --ignore-freelist', and to writer for anything else. The caller's
    // body is appended after that, so it can branch on $run.
    testsupport::writeFile(path, "#!/bin/sh\nREAL='" + Salvager::defaultToolPath().string() +
                                     "'\n"
                                     "last=''; for a in \"$@\"; do last=\"$a\"; done\n"
                                     "case \"$*\" in *tool-check.sqlite*) run=check ;; *) "
                                     "if [ \"$last\" = '.recover --ignore-freelist' ]; then run=reader; "
                                     "else run=writer; fi ;; esac\n" +
                                     body);
    // owner_all replaces the file's permission bits, leaving the script executable by its owner
    // only.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A Photos 16 library: 3 photos, one with a caption, keywords and a person,
// two albums (one in a folder), and no change journals.
fs::path smallLibrary(const fs::path& folder) {
    // The number passed to the builder is the model version; the first test expects it back as
    // schema.modelVersion.
    testsupport::PhotosLibraryBuilder builder(16320);
    const auto person = builder.addPerson("Ada");
    testsupport::PhotosLibraryBuilder::Photo first;
    first.caption = "By the sea";
    first.keywords = {"beach"};
    first.people = {person};
    const auto a = builder.addPhoto(first);
    const auto b = builder.addPhoto();
    const auto c = builder.addPhoto();
    const auto trips = builder.addFolder("Trips");
    // Coast sits inside the Trips folder and Home at the top. That gives the two user albums the
    // rebuild must report.
    builder.addAlbum("Coast", {a, b}, trips);
    builder.addAlbum("Home", {c});
    return builder.build(folder, "Small");
}

// Runs the body and returns the ReadError it throws; other exception types pass through. If
// nothing is thrown, a non-fatal test failure is recorded and a placeholder error is returned so
// the caller still has a value to compare.
ReadError errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ReadError& error) {
        return error;
    }
    ADD_FAILURE() << "no ReadError";
    return ReadError::notFound("");
}

// What one salvage run yields: the snapshot, and the bytes the copy could not read from disk,
// taken before salvaging.
struct Step {
    LibrarySnapshot snapshot;
    std::int64_t badBytes = 0;
};

// The private copy of `library`, damaged by `damage`, through the salvage step.
Step salvage(const LibraryReader& reader, const fs::path& library,
             const std::function<void(const fs::path& database)>& damage,
             std::shared_ptr<CancelToken> cancel = nullptr, ChunkCopy::Hooks hooks = {}) {
    // The probe lambda answers with an empty optional for every path. The hooks are moved in, so a
    // readFault hook acts while the library's database is copied.
    PrivateDatabaseCopy copy(library, 30.0, nullptr, 3, std::move(hooks), nullptr, reader.timing.copy,
                             DatabaseCopyProbes{[](const fs::path&) { return std::optional<std::int64_t>(); }});
    // Damage is applied to the private copy only, after copying and before salvaging, so the
    // library under the TempDir stays intact for the next run.
    if (damage) damage(copy.database());
    Step step;
    step.badBytes = copy.badBytes();
    // The library path and the name "Small" go through to the snapshot; the cancel token, when
    // given, is checked by the salvage step itself.
    step.snapshot = reader.salvageStep(copy, library, "Small", cancel);
    // The tool check uses a tool-check.sqlite in the copy's folder; after every salvage step,
    // whether it succeeded, fell back or threw, that file must be gone.
    EXPECT_FALSE(fs::exists(copy.folder() / "tool-check.sqlite"));
    return step;
}

const Asset* byUUID(const LibrarySnapshot& snapshot, const std::string& uuid) {
    for (const auto& asset : snapshot.assets)
        if (asset.uuid == uuid) return &asset;
    return nullptr;
}

}  // namespace

// ----------------------------------------------------------------------------
// The salvage step

TEST(SalvageStep, RebuildsAndReadsTolerantly) {
    // The tests in this section run the real recovery shell, so each one first requires it.
    REQUIRE_SHELL();
    TempDir dir;
    const fs::path library = smallLibrary(dir.path());
    const LibraryReader reader = fastReader();

    // A whole rebuild of a sound copy: every row comes back.
    const auto sound = salvage(reader, library, nullptr).snapshot;
    EXPECT_EQ(sound.damage.severity, Severity::salvaged);
    // The method text is two fixed sentences joined with no separator, rebuilt then links.
    EXPECT_EQ(sound.damage.method, std::string(LibraryReader::rebuiltSentence) + std::string(LibraryReader::linksSentence));
    EXPECT_EQ(sound.assets.size(), 3u);
    EXPECT_EQ(sound.userAlbums().size(), 2u);
    EXPECT_EQ(sound.people, std::vector<std::string>{"Ada"});
    EXPECT_EQ(sound.schema.modelVersion, 16320);
    EXPECT_TRUE(sound.damage.losses.empty());
    EXPECT_EQ(sound.damage.rowsRehomed, 0);
    // Every table of the schema is reported, also those that lost nothing.
    ASSERT_EQ(sound.damage.tables.size(), 9u);
    EXPECT_EQ(sound.damage.tables[0].purpose, "Photos and videos");
    EXPECT_EQ(sound.damage.tables[0].table, "ZASSET");
    EXPECT_EQ(sound.damage.tables[0].rowsRead, 3);
    EXPECT_EQ(sound.damage.tables[0].highestKnownID, 3);
    EXPECT_FALSE(sound.damage.tables[0].unreadable);
    EXPECT_EQ(sound.damage.tables[4].purpose, "Album contents");
    // Album contents is a join table, so no highest key is known for it and highestKnownID stays
    // empty.
    EXPECT_EQ(sound.damage.tables[4].highestKnownID, std::nullopt);

    // A destroyed first page is rebuilt in the copy and said so.
    const auto zeroed =
        salvage(reader, library, [](const fs::path& db) { testsupport::zeroFirstBytes(db, 100); }).snapshot;
    EXPECT_EQ(zeroed.damage.severity, Severity::salvaged);
    EXPECT_EQ(zeroed.damage.method,
              std::string(LibraryReader::firstPageSentence) + std::string(LibraryReader::linksSentence));
    EXPECT_EQ(zeroed.assets.size(), 3u);
}

TEST(SalvageStep, LossesInTheirOrder) {
    REQUIRE_SHELL();
    TempDir dir;
    const fs::path library = smallLibrary(dir.path());
    LibraryReader reader = fastReader();
    // The reading shell rebuilds everything but then ends badly.
    reader.salvager.toolPath =
        writeTool(dir / "reader-fails", "if [ $run = reader ]; then \"$REAL\" \"$@\"; exit 3; fi\nexec \"$REAL\" \"$@\"\n");
    ChunkCopy::Hooks holes;
    holes.readFault = [](std::int64_t offset, std::size_t length) -> std::optional<int> {
        // The disk cannot give the database's third 4 KiB.
        if (offset < 12288 && offset + static_cast<std::int64_t>(length) > 8192) return EIO;
        return std::nullopt;
    };
    const auto step = salvage(reader, library, nullptr, nullptr, holes);
    ASSERT_EQ(step.badBytes, 4096);
    const auto& losses = step.snapshot.damage.losses;
    ASSERT_GE(losses.size(), 2u);
    // The unreadable bytes come first, carrying the byte count. The early stop of the reading
    // shell follows, with a count of 0.
    EXPECT_EQ(losses[0], (DamageReport::Loss{LossKind::databaseBytesUnreadable, 4096, LibraryReader::holesLoss(4096)}));
    // holesLoss puts the ByteText rendering of the byte count in front of a fixed sentence.
    EXPECT_EQ(losses[0].message, ByteText::string(4096) +
                                     " of the database could not be read from the disk. What was in those places is "
                                     "lost; everything around them was read.");
    EXPECT_EQ(losses[1], (DamageReport::Loss{LossKind::rowsNotAssigned, 0, std::string(LibraryReader::earlyStopLoss)}));
    // No unassigned rows, so no loss for them.
    for (std::size_t i = 2; i < losses.size(); ++i) EXPECT_NE(losses[i].kind, LossKind::rowsNotAssigned);
}

TEST(SalvageStep, LostSchemaLeavesOnlyFilesAndCountsTheUnassignedRows) {
    REQUIRE_SHELL();
    TempDir dir;
    const fs::path library = smallLibrary(dir.path());
    // Keeps the 100-byte header and overwrites the rest of the first page, where the schema lives.
    // The rebuild then has rows but no table names for them.
    const auto step = salvage(fastReader(), library, [](const fs::path& db) {
        // The schema's page without its header: every table is forgotten.
        const auto size = testsupport::pageSizeOf(db);
        testsupport::writeGarbage(db, 100, static_cast<std::size_t>(size - 100), 5);
    });
    const auto& snapshot = step.snapshot;
    EXPECT_EQ(snapshot.damage.severity, Severity::databaseLost);
    ASSERT_TRUE(snapshot.damage.method);
    const std::string& method = *snapshot.damage.method;
    // rfind with a start of 0 only matches at position 0, so this asserts that the method starts
    // with noPhotosMethod.
    ASSERT_EQ(method.rfind(LibraryReader::noPhotosMethod, 0), 0u) << method;
    // The rest of the method is the unassigned-row sentence. Its count depends on what the garbage
    // leaves, so only its fixed ends are checked here. The exact wording is checked directly with
    // 5 below.
    const std::string addition = method.substr(LibraryReader::noPhotosMethod.size());
    EXPECT_TRUE(addition.starts_with(" ")) << method;
    EXPECT_TRUE(addition.ends_with(" database rows survived, but with nothing to say which table they belong to, and "
                                   "Snapwarden does not guess."))
        << method;
    EXPECT_TRUE(snapshot.assets.empty());
    EXPECT_TRUE(snapshot.notes.empty());
    EXPECT_EQ(snapshot.schema, SchemaSummary::unknown());
    EXPECT_EQ(LibraryReader::unassignedAddition(5),
              " 5 database rows survived, but with nothing to say which table they belong to, and Snapwarden does "
              "not guess.");
}

TEST(SalvageStep, RebuildFailures) {
    REQUIRE_SHELL();
    TempDir dir;
    const fs::path library = smallLibrary(dir.path());
    // Overwrites the whole copy, so any rebuild has nothing usable to work from.
    auto garbage = [](const fs::path& db) {
        testsupport::writeGarbage(db, 0, static_cast<std::size_t>(fs::file_size(db)), 3);
    };

    LibraryReader refused = fastReader();
    // With no tool at that path the step does not throw; it falls back to a files-only snapshot
    // whose method is toolRefusedMethod.
    refused.salvager.toolPath = dir / "no-such-shell";
    auto snapshot = salvage(refused, library, garbage).snapshot;
    EXPECT_EQ(snapshot, LibraryReader::filesOnly(library, "Small", std::string(LibraryReader::toolRefusedMethod)));
    auto stopped = std::make_shared<CancelToken>();
    stopped->cancel();
    // A token cancelled beforehand wins over the files-only fallback: the step throws cancelled
    // even though the tool is missing.
    EXPECT_EQ(errorOf([&] { salvage(refused, library, garbage, stopped); }), ReadError::cancelled());

    // The tool passes its own check but gives nothing for this database.
    LibraryReader empty = fastReader();
    // The check run uses the real shell, so the tool passes its own check. Every other run exits 0
    // at once with no output, which the step reports as tooDamagedMethod.
    empty.salvager.toolPath = writeTool(dir / "check-only", "[ $run = check ] && exec \"$REAL\" \"$@\"\nexit 0\n");
    snapshot = salvage(empty, library, garbage).snapshot;
    EXPECT_EQ(snapshot, LibraryReader::filesOnly(library, "Small", std::string(LibraryReader::tooDamagedMethod)));

    LibraryReader full = fastReader();
    // Reporting only 1000 free bytes makes the step throw notEnoughTemporarySpace before any
    // rebuild. The error carries the 1000 that were available and a need of at least
    // Salvager::headroom.
    full.salvager.freeBytes = [](const fs::path&) { return std::optional<std::int64_t>(1000); };
    const ReadError error = errorOf([&] { salvage(full, library, garbage); });
    EXPECT_EQ(error.kind(), ReadError::Case::notEnoughTemporarySpace);
    EXPECT_EQ(error.available(), 1000);
    EXPECT_GE(error.needed(), Salvager::headroom);

    // Cancellation is also honoured with a sound copy and the default tool.
    EXPECT_EQ(errorOf([&] { salvage(fastReader(), library, nullptr, stopped); }), ReadError::cancelled());
}

// ----------------------------------------------------------------------------
// Table losses

TEST(SalvageStep, TableLossesFollowTheSchema) {
    ResolvedSchema schema;
    schema.assetTable = "ZASSET";
    schema.attributesTable = "ZADDITIONALASSETATTRIBUTES";
    schema.albumTable = "ZGENERICALBUM";
    // The link table, then its two key columns, then an empty fourth field.
    schema.albumJoin = ResolvedSchema::Join{"Z_28ASSETS", "z_28albums", "z_3assets", std::nullopt};
    schema.keywordTable = "ZKEYWORD";
    schema.personTable = "ZPERSON";
    schema.faceTable = "ZDETECTEDFACE";
    schema.descriptionTable = "ZASSETDESCRIPTION";
    // Highest keys are looked up by entity name, not table name. Tables whose entity has no entry
    // get no highestKnownID.
    schema.highestIDs = {{"Asset", 40}, {"GenericAlbum", 7}, {"Person", 2}};
    LibraryReader::ReadContext context(false, nullptr);
    // Tables missing from counts are reported with 0 rows read.
    context.counts = {{"ZASSET", 38}, {"Z_28ASSETS", 12}};
    context.unreadable = {"ZKEYWORD"};

    // Needs no shell or database: the report is built from the resolved schema and the read
    // context alone.
    const auto losses = LibraryReader::tableLosses(schema, context);
    std::vector<std::string> purposes;
    for (const auto& loss : losses) purposes.push_back(loss.purpose);
    // Eight entries, in this fixed order, while keywordJoin is unset. Captions comes from
    // descriptionTable and Faces from faceTable.
    EXPECT_EQ(purposes, (std::vector<std::string>{"Photos and videos", "Photo details", "Captions",
                                                  "Albums and folders", "Album contents", "Keywords", "People",
                                                  "Faces"}));
    EXPECT_EQ(losses[0], (DamageReport::TableLoss{"ZASSET", "Photos and videos", 38, 40, false}));
    // No entity maps to the attributes table, so its highest key stays empty even though the asset
    // entity has one.
    EXPECT_EQ(losses[1], (DamageReport::TableLoss{"ZADDITIONALASSETATTRIBUTES", "Photo details", 0, std::nullopt, false}));
    EXPECT_EQ(losses[3], (DamageReport::TableLoss{"ZGENERICALBUM", "Albums and folders", 0, 7, false}));
    EXPECT_EQ(losses[4], (DamageReport::TableLoss{"Z_28ASSETS", "Album contents", 12, std::nullopt, false}));
    EXPECT_EQ(losses[5], (DamageReport::TableLoss{"ZKEYWORD", "Keywords", 0, std::nullopt, true}));
    EXPECT_EQ(losses[6].highestKnownID, 2);

    // Photos 5 counts the photo keys on the root entity of the photo rows.
    auto photos5 = schema;
    // With Asset at 0, the photo table's highest key comes from GenericAsset's 30 instead.
    photos5.highestIDs = {{"Asset", 0}, {"GenericAsset", 30}};
    EXPECT_EQ(LibraryReader::tableLosses(photos5, context)[0].highestKnownID, 30);

    // Setting keywordJoin adds a ninth entry, "Keyword links", straight after Keywords. Like the
    // album join, it gets no highest key even though Keyword now has one.
    schema.keywordJoin = ResolvedSchema::Join{"Z_1KEYWORDS", "z_1assetattributes", "z_52keywords", std::nullopt};
    schema.highestIDs["Keyword"] = 9;
    const auto withLinks = LibraryReader::tableLosses(schema, context);
    ASSERT_EQ(withLinks.size(), 9u);
    EXPECT_EQ(withLinks[6], (DamageReport::TableLoss{"Z_1KEYWORDS", "Keyword links", 0, std::nullopt, false}));
}

// ----------------------------------------------------------------------------
// The journal merge

namespace {

// Photos and albums are matched across the two snapshots by these UUIDs, since each source numbers
// its rows with its own keys. U1 to U3 are photos, AX to AZ are albums, and FR is the journals'
// top folder.
const std::string U1 = "11111111-1111-1111-1111-111111111111";
const std::string U2 = "22222222-2222-2222-2222-222222222222";
const std::string U3 = "33333333-3333-3333-3333-333333333333";
const std::string AX = "AAAAAAAA-0000-0000-0000-00000000000A";
const std::string AY = "AAAAAAAA-0000-0000-0000-00000000000B";
const std::string AZ = "AAAAAAAA-0000-0000-0000-00000000000C";
const std::string FR = "FFFFFFFF-0000-0000-0000-00000000000F";

// Builds a bare asset with the given key; its other constructor values are all derived from the
// UUID.
Asset asset(std::int64_t pk, const std::string& uuid) {
    Asset a(pk, uuid, uuid.substr(0, 1), uuid + ".jpeg");
    return a;
}

Album album(std::int64_t pk, std::optional<std::string> uuid, const std::string& title, Kind kind,
            std::optional<std::int64_t> parent, std::vector<std::int64_t> assets) {
    Album a(pk, std::move(uuid), title, kind, parent);
    a.assetPKs = std::move(assets);
    return a;
}

// Puts every album key into the asset lists, as the reads do.
void link(LibrarySnapshot& snapshot) {
    for (auto& a : snapshot.assets) a.albumPKs.clear();
    for (const auto& al : snapshot.albums)
        for (auto pk : al.assetPKs)
            for (auto& a : snapshot.assets)
                if (a.pk == pk && std::find(a.albumPKs.begin(), a.albumPKs.end(), al.pk) == a.albumPKs.end())
                    a.albumPKs.push_back(al.pk);
}

// Rebuild side: a top folder with no UUID (key 3) and albums X and Z under it, each holding photos
// 1 and 2. That makes four user album entries and a highest key of 5.
LibrarySnapshot rebuiltSnapshot() {
    LibrarySnapshot s("/x/Small.photoslibrary", "Small");
    s.damage.severity = Severity::salvaged;
    s.damage.method = "rebuilt";
    s.assets = {asset(1, U1), asset(2, U2)};
    s.albums = {album(3, std::nullopt, "", Kind::root(), std::nullopt, {}),
                album(4, AX, "X", Kind::album(), 3, {1, 2}), album(5, AZ, "Z", Kind::album(), 3, {1, 2})};
    link(s);
    return s;
}

// Journal side: the same two photos under other keys (10, 11) and a top folder with UUID FR. X
// holds both photos and Y holds only 10, which makes three entries; Y is unknown to the rebuild.
LibrarySnapshot journalSnapshot() {
    LibrarySnapshot s("/x/Small.photoslibrary", "Small");
    s.damage.severity = Severity::fromJournals;
    s.assets = {asset(10, "11111111-1111-1111-1111-111111111111"), asset(11, U2)};
    s.albums = {album(20, FR, "", Kind::root(), std::nullopt, {}),
                album(21, AX, "X", Kind::album(), 20, {10, 11}),
                album(22, AY, "Y", Kind::album(), 20, {10})};
    link(s);
    return s;
}

std::int64_t maxKey(const LibrarySnapshot& s) {
    std::int64_t m = 0;
    for (const auto& a : s.assets) m = std::max(m, a.pk);
    for (const auto& a : s.albums) m = std::max(m, a.pk);
    return m;
}

}  // namespace

TEST(JournalMerge, AlbumOnlyTheJournalsKnowIsAdded) {
    const auto rebuilt = rebuiltSnapshot();
    const auto journals = journalSnapshot();
    // The rebuild has 4 entries to the journals' 3, so it is the base. Y is the one album missing
    // from it and is carried over.
    const auto merged = LibraryReader::mergeJournalAlbums(rebuilt, journals);

    // The rebuilt database knows more album entries: it is the base.
    EXPECT_EQ(merged.damage.severity, Severity::salvaged);
    ASSERT_EQ(merged.albums.size(), 4u);
    const Album& y = merged.albums.back();
    EXPECT_EQ(y.uuid, AY);
    EXPECT_EQ(y.pk, 6);  // above every key of the base
    EXPECT_EQ(y.parentPK, 3);  // the journals' top folder stands for the base's
    // Journal photo 10 is U1, which has key 1 in the base, so Y's contents are translated to {1}.
    EXPECT_EQ(y.assetPKs, std::vector<std::int64_t>{1});
    // The asset lists are relinked after the merge: photo 1 now also names Y's new key 6.
    EXPECT_EQ(merged.assets[0].albumPKs, (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_EQ(merged.assets[1].albumPKs, (std::vector<std::int64_t>{4, 5}));
    ASSERT_EQ(merged.damage.losses.size(), 1u);
    EXPECT_EQ(merged.damage.losses[0],
              (DamageReport::Loss{LossKind::photosAddedFromOtherSource, 1,
                                  "0 items and 1 albums or folders were only known to the change journals and were "
                                  "added from there, with fewer details."}));
    // The inputs are untouched.
    EXPECT_EQ(rebuilt, rebuiltSnapshot());
    EXPECT_EQ(journals, journalSnapshot());
}

TEST(JournalMerge, EntriesOnlyTheJournalsKnowAreAdded) {
    auto rebuilt = rebuiltSnapshot();
    rebuilt.assets.push_back(asset(7, U3));
    rebuilt.albums[1].assetPKs = {1};  // X lost two of its photos
    rebuilt.albums[1].lostEntries = 1;
    rebuilt.albums[2].assetPKs = {1, 2, 7};
    link(rebuilt);
    auto journals = journalSnapshot();
    journals.assets.push_back(asset(12, U3));
    journals.albums[1].assetPKs = {10, 11, 12};
    journals.albums.pop_back();
    link(journals);

    // The rebuild has 1 + 3 = 4 entries and the journals 3, so the rebuild is still the base.
    // Journal X holds U2 and U3, which become base keys 2 and 7, and they are added to X.
    const auto merged = LibraryReader::mergeJournalAlbums(rebuilt, journals);
    EXPECT_EQ(merged.damage.severity, Severity::salvaged);
    ASSERT_EQ(merged.albums.size(), 3u);
    EXPECT_EQ(merged.albums[1].assetPKs, (std::vector<std::int64_t>{1, 2, 7}));
    // Once the journals' entries are added to X, its lostEntries count is cleared.
    EXPECT_EQ(merged.albums[1].lostEntries, 0);
    // Photo 2 was already in Z, so X's key is appended after it: {5, 4}.
    EXPECT_EQ(merged.assets[1].albumPKs, (std::vector<std::int64_t>{5, 4}));
    ASSERT_EQ(merged.damage.losses.size(), 1u);
    EXPECT_EQ(merged.damage.losses[0],
              (DamageReport::Loss{LossKind::photosAddedFromOtherSource, 2,
                                  "2 album entries in 1 albums were only known to the change journals and were added "
                                  "from there. A photo removed from an album shortly before the damage could be back "
                                  "in it."}));
}

TEST(JournalMerge, JournalsAsTheBase) {
    auto rebuilt = rebuiltSnapshot();
    rebuilt.assets.push_back(asset(8, U3));
    rebuilt.assets.back().people = {"Ada"};
    rebuilt.people = {"Ada", "Bo", "Cy"};
    rebuilt.albums[1].assetPKs = {1, 8};
    rebuilt.albums.pop_back();
    link(rebuilt);
    auto journals = journalSnapshot();
    journals.albums[2].assetPKs = {10, 11};
    journals.notes = {"from the journals"};
    link(journals);

    // Journals: X{10,11} and Y{10,11} give 4 entries. The rebuild has only X{1,8}, 2 entries. So
    // the journals become the base.
    const auto merged = LibraryReader::mergeJournalAlbums(rebuilt, journals);
    EXPECT_EQ(merged.damage.severity, Severity::fromJournals);
    ASSERT_EQ(merged.assets.size(), 3u);
    const Asset* added = byUUID(merged, U3);
    ASSERT_TRUE(added);
    // U3 exists only in the rebuild. It takes key 23, one above the journals' highest key 22. Its
    // people are dropped, and it joins X (21) because rebuilt X held it.
    EXPECT_EQ(added->pk, 23);
    EXPECT_TRUE(added->people.empty());
    EXPECT_EQ(added->albumPKs, std::vector<std::int64_t>{21});
    EXPECT_EQ(merged.albums[1].assetPKs, (std::vector<std::int64_t>{10, 11, 23}));
    ASSERT_EQ(merged.notes.size(), 2u);
    // The rebuild's three People names become a note, appended after the journals' own note, as
    // they can no longer be tied to photos.
    EXPECT_EQ(merged.notes[1],
              "3 People names were still readable in the damaged database, but this result comes from the journals, "
              "so they are not on the photos.");
    ASSERT_EQ(merged.damage.losses.size(), 2u);
    EXPECT_EQ(merged.damage.losses[0].count, 1);
    EXPECT_TRUE(merged.damage.losses[0].message.starts_with("1 album entries in 1 albums were only known to the damaged "
                                                            "database and"));
    // Two losses in this order: the album entry carried from the damaged database, then the item
    // added from there.
    EXPECT_EQ(merged.damage.losses[1].message,
              "1 items and 0 albums or folders were only known to the damaged database and were added from there, "
              "with fewer details.");
}

TEST(JournalMerge, TiesGoToTheRebuild) {
    auto rebuilt = rebuiltSnapshot();
    rebuilt.people = {"Ada"};
    rebuilt.damage.losses = {DamageReport::Loss{LossKind::rowsNotAssigned, 2, "lost by the rebuild"}};
    auto journals = journalSnapshot();
    journals.albums[2].assetPKs = {10, 11};
    link(journals);
    // Same entries, same albums, same number of photos: the rebuild stays the base.
    auto merged = LibraryReader::mergeJournalAlbums(rebuilt, journals);
    EXPECT_EQ(merged.damage.severity, Severity::salvaged);
    EXPECT_EQ(merged.people, rebuilt.people);
    ASSERT_FALSE(merged.damage.losses.empty());
    EXPECT_EQ(merged.damage.losses[0].message, "lost by the rebuild");
    // One more photo in the journals decides for them; the rebuild's own losses still show.
    journals.assets.push_back(asset(13, U3));
    merged = LibraryReader::mergeJournalAlbums(rebuilt, journals);
    // When the journals win, the rebuild's own losses are kept and placed last.
    EXPECT_EQ(merged.damage.severity, Severity::fromJournals);
    ASSERT_FALSE(merged.damage.losses.empty());
    EXPECT_EQ(merged.damage.losses.back().message, "lost by the rebuild");
    // More user albums decide before the photos do.
    journals.assets.pop_back();
    journals.albums.push_back(album(30, AZ, "Z", Kind::album(), 20, {}));
    // With entries and photos tied again, a third user album in the journals is enough to make
    // them the base.
    EXPECT_EQ(LibraryReader::mergeJournalAlbums(rebuilt, journals).damage.severity, Severity::fromJournals);
}

TEST(JournalMerge, FilesOnlyRebuildGivesTheJournals) {
    const auto journals = journalSnapshot();
    const auto refused = LibraryReader::filesOnly("/x/Small.photoslibrary", "Small",
                                                  std::string(LibraryReader::toolRefusedMethod));
    // A files-only rebuild has nothing to merge: the result is the journals' snapshot with the
    // refusal method appended as a note.
    auto merged = LibraryReader::mergeJournalAlbums(refused, journals);
    ASSERT_FALSE(merged.notes.empty());
    EXPECT_EQ(merged.notes.back(), LibraryReader::toolRefusedMethod);
    merged.notes.pop_back();
    EXPECT_EQ(merged, journals);

    const auto tooDamaged = LibraryReader::filesOnly("/x/Small.photoslibrary", "Small",
                                                     std::string(LibraryReader::tooDamagedMethod));
    // For tooDamagedMethod not even a note is added; the result equals the journals' snapshot.
    EXPECT_EQ(LibraryReader::mergeJournalAlbums(tooDamaged, journals), journals);
}

TEST(JournalMerge, KeysNeverOverflow) {
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    auto rebuilt = rebuiltSnapshot();
    rebuilt.assets[1].pk = top;  // a damaged database can hold the greatest key
    rebuilt.albums[1].assetPKs = {1, top};
    rebuilt.albums[2].assetPKs = {1, top};
    link(rebuilt);
    auto journals = journalSnapshot();
    journals.assets.push_back(asset(12, U3));
    journals.albums[2].assetPKs = {12};
    link(journals);

    // The smallest unused positive keys are taken: 2 for the photo, 6 for album Y.
    auto merged = LibraryReader::mergeJournalAlbums(rebuilt, journals);
    ASSERT_EQ(merged.assets.size(), 3u);
    EXPECT_EQ(merged.assets[2].uuid, U3);
    EXPECT_EQ(merged.assets[2].pk, 2);
    EXPECT_EQ(merged.albums.back().uuid, AY);
    EXPECT_EQ(merged.albums.back().pk, 6);
    // Y's content is U3, translated to the photo's new key 2.
    EXPECT_EQ(merged.albums.back().assetPKs, std::vector<std::int64_t>{2});

    // One below the top: the top is still handed out, then the gaps.
    rebuilt.assets[1].pk = top - 1;
    rebuilt.albums[1].assetPKs = {1, top - 1};
    rebuilt.albums[2].assetPKs = {1, top - 1};
    link(rebuilt);
    merged = LibraryReader::mergeJournalAlbums(rebuilt, journals);
    // The highest key is now top - 1, so top is still free and goes to the photo. Y then falls
    // back to the smallest gap, which is 2.
    EXPECT_EQ(merged.assets[2].pk, top);
    EXPECT_EQ(merged.albums.back().pk, 2);
    EXPECT_EQ(maxKey(merged), top);
}

TEST(JournalMerge, UserAlbumEntryCount) {
    // Five albums of different kinds: a root with an entry, an album listing key 2 twice, a
    // folder, a trashed album and a smart album, each with entries. The count expected from
    // userAlbumEntryCount is 3.
    LibrarySnapshot s;
    s.albums = {album(1, std::nullopt, "", Kind::root(), std::nullopt, {9}),
                album(2, AX, "X", Kind::album(), 1, {1, 2, 2}), album(3, AY, "F", Kind::folder(), 1, {1}),
                album(4, AZ, "T", Kind::album(), 1, {1}), album(5, std::nullopt, "S", Kind::smart(), 1, {1})};
    s.albums[3].isTrashed = true;
    EXPECT_EQ(LibraryReader::userAlbumEntryCount(s), 3);
}
