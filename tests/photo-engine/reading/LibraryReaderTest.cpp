// The read sequence: every branch from the first look to the files-only
// fallback, on synthetic libraries and on copies of the real ones.
#include "photo-engine/reading/LibraryReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "photo-engine/disk/LibraryFinder.h"
#include "photo-engine/disk/SnapwardenTemporaryFiles.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "photo-engine/reading/ReadError.h"
#include "support/SampleData.h"
#include "support/RecoveryShell.h"
#include "support/DamageTools.h"
#include "support/LibraryTreeBuilder.h"
#include "support/PhotosLibraryBuilder.h"
#include "support/TempDir.h"
#include "support/TreeState.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using testsupport::TempDir;
using Severity = DamageReport::Severity;
using LossKind = DamageReport::Loss::Kind;
using Photo = testsupport::PhotosLibraryBuilder::Photo;

namespace {


// Every wait short, so that the suite stays fast; the fallback pause and the
// folder test keep their order of events.
LibraryReader fastReader(double stallTimeout = 5.0) {
    // Starts from a default reader and shortens each wait so the suite stays fast. The volume list
    // is replaced by one that returns no entries, so the test machine's mounted volumes play no
    // part in any read here. The stall timeout is the one setting callers vary: 0.2 seconds where
    // a stall is the expected outcome, 30 seconds in tests where a stall would only be noise from
    // a busy machine.
    LibraryReader reader;
    reader.stallTimeout = stallTimeout;
    reader.timing.patience = {0.01, 8.0};
    reader.timing.fallbackPause = 0.05;
    reader.timing.folderTestLimit = 2.0;
    reader.timing.copy.patience = {0.01, 8.0};
    reader.timing.copy.pauseSlice = 0.01;
    reader.timing.copy.volumeLookSpan = 0.1;
    reader.timing.copy.volumeLookPause = 0.02;
    reader.timing.journalCopy.patience = {0.01, 8.0};
    reader.timing.journalCopy.volumeLookSpan = 0.1;
    reader.timing.journalCopy.volumeLookPause = 0.02;
    reader.salvager.timing.poll = 0.01;
    reader.salvager.timing.terminateGrace = 0.3;
    reader.salvager.timing.toolCheckLimit = 10.0;
    reader.mountedVolumes = [] { return std::vector<MountedVolume>{}; };
    return reader;
}

// The progress reports of one read, in order.
class Reports {
public:
    // Returns a progress callback that appends each report under the lock and then passes it to
    // `also`. `also` runs outside the lock, so it can do slow work such as renaming the library,
    // or read these reports, without blocking or deadlocking. The callback captures `this`, so the
    // Reports object must outlive the read it is given to.
    LibraryReader::Progress callback(std::function<void(const ScanProgress&)> also = {}) {
        return [this, also](const ScanProgress& progress) {
            {
                // The lock lets all() take a consistent copy even if reports are still arriving.
                std::lock_guard<std::mutex> guard(lock);
                list.push_back(progress);
            }
            if (also) also(progress);
        };
    }
    std::vector<ScanProgress> all() {
        std::lock_guard<std::mutex> guard(lock);
        return list;
    }
    // Turns the reports into the sequence of stages the read went through. Waiting reports are
    // skipped, and a stage is added only when it differs from the last one added. For example,
    // copyingDatabase, copyingDatabase (waiting), readingDatabase, readingDatabase gives
    // [copyingDatabase, readingDatabase]. A stage that comes back after another is listed again.
    std::vector<ScanStage> stages() {
        std::vector<ScanStage> out;
        for (const auto& p : all())
            if (!p.waitingForDisk && (out.empty() || out.back() != p.stage)) out.push_back(p.stage);
        return out;
    }
    // Counts every report with waitingForDisk set. Unlike stages(), repeats are not collapsed, so
    // each "wait began" and "wait ended" report counts once.
    int waiting() {
        int n = 0;
        for (const auto& p : all()) n += p.waitingForDisk ? 1 : 0;
        return n;
    }

private:
    std::mutex lock;
    std::vector<ScanProgress> list;
};

// Filled by attempt(): snapshot when read() returns, error when it throws a ReadError. Any other
// exception passes through attempt() and fails the test.
struct Outcome {
    std::optional<LibrarySnapshot> snapshot;
    std::optional<ReadError> error;
};

Outcome attempt(const LibraryReader& reader, const fs::path& library, std::shared_ptr<CancelToken> cancel = nullptr,
                LibraryReader::Progress progress = nullptr) {
    Outcome outcome;
    try {
        outcome.snapshot = reader.read(library, std::move(cancel), std::move(progress));
    } catch (const ReadError& error) {
        outcome.error = error;
    }
    return outcome;
}

// If there is no error, records a non-fatal failure and returns a placeholder so the caller's
// comparison still runs and reports the mismatch too.
ReadError errorOf(const Outcome& outcome) {
    if (outcome.error) return *outcome.error;
    ADD_FAILURE() << "a snapshot, not a ReadError";
    return ReadError::notFound("");
}

// The static empty snapshot lets a failed read still hand back a valid reference, so the test's
// remaining checks can run and report.
const LibrarySnapshot& snapshotOf(const Outcome& outcome) {
    static const LibrarySnapshot none;
    if (outcome.snapshot) return *outcome.snapshot;
    ADD_FAILURE() << "ReadError: " << outcome.error->message();
    return none;
}

// Working folders of the private copies still in the session folder.
std::vector<fs::path> workingFolders() {
    // Configures the temporary files before asking for the session folder, so the listing looks
    // where the reader's private copies go. Tests compare this listing before and after a read to
    // show that every copy was removed.
    SnapwardenTemporaryFiles::ensureConfigured();
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(courtleaf::TemporaryStorage::sessionDirectory())) {
        const std::string name = entry.path().filename().native();
        if (name.starts_with("photos-db-") || name.starts_with("photos-journals-")) found.push_back(entry.path());
    }
    // Sorted so that two listings compare equal regardless of the order the directory iterator
    // returns entries in.
    std::sort(found.begin(), found.end());
    return found;
}

// A Photos 16 library of `photos` photos with files, two albums (one in a
// folder), a caption, a keyword and a person.
fs::path syntheticLibrary(const fs::path& folder, int photos = 3, std::int64_t model = 16320,
                          const std::string& name = "Small") {
    // The person is added first so that its key can be attached to the first photo.
    testsupport::PhotosLibraryBuilder builder(model);
    const auto person = builder.addPerson("Ada");
    Photo first;
    first.caption = "By the sea";
    first.keywords = {"beach"};
    first.people = {person};
    // Keys are kept in insertion order. The first photo carries the caption, keyword and person
    // that DirectReadOfEachLayout checks as assets[0].
    std::vector<std::int64_t> keys{builder.addPhoto(first)};
    for (int i = 1; i < photos; ++i) keys.push_back(builder.addPhoto());
    const auto trips = builder.addFolder("Trips");
    // Coast takes the first two photos, or only one when `photos` is 1, and sits in the Trips
    // folder. Home takes the last photo and has no folder. With the default of 3 photos: Coast
    // holds photos 1 and 2, Home holds photo 3. That gives the two user albums and one folder the
    // direct-read test expects.
    builder.addAlbum("Coast", {keys.begin(), keys.begin() + std::min<std::size_t>(2, keys.size())}, trips);
    builder.addAlbum("Home", {keys.back()});
    return builder.build(folder, name);
}

// Returns an empty path when no shared data folder is set or the named library is not a folder
// there. Callers treat empty as "sample not available".
fs::path sample(const std::string& name) {
    const fs::path data = testsupport::sharedDataDir();
    if (data.empty()) return {};
    const fs::path path = data / "photos-libraries" / name;
    return fs::is_directory(path) ? path : fs::path();
}

// The if has no braces, so the macro must be used as a statement of its own. It passes the missing
// library's name to SAMPLE_DATA_MISSING.
#define REQUIRE_SAMPLE(name) \
    if (sample(name).empty()) SAMPLE_DATA_MISSING() << "no sample library " << name

// Copies a real library (or some of its folders) into the test's folder.
fs::path copySample(const std::string& name, const fs::path& to, const std::vector<std::string>& parts = {}) {
    // With `parts` such as {"resources/journals", "originals"}, only those subfolders are copied,
    // each after its parent folders are created. This builds libraries that lack a database or
    // journals on purpose.
    const fs::path from = sample(name);
    if (parts.empty()) {
        testsupport::copyTree(from, to);
    } else {
        fs::create_directories(to);
        for (const auto& part : parts) {
            fs::create_directories((to / part).parent_path());
            testsupport::copyTree(from / part, to / part);
        }
    }
    // Owner write is added to every entry so the test can damage, rename and remove the copy even
    // when the shared samples are read-only. Links are skipped because fs::permissions follows a
    // link by default and would change its target instead.
    for (const auto& entry : fs::recursive_directory_iterator(to))
        if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    return to;
}

// A gate the copy hooks wait at, to make a disk hang on purpose. Shared with
// the copy threads, which may outlive the test's wait; they give up after a
// few seconds at most.
struct Gate {
    // Starts closed, so every hooked read waits from the first chunk on.
    std::atomic<bool> closed{true};
    void open() { closed = false; }
};

// The read hook polls every 5 ms until the gate opens or 5 seconds pass, then returns no fault, so
// the chunk is read normally. The gate is captured by shared pointer, which keeps it alive for
// copy threads that are still waiting after the test has moved on.
ChunkCopy::Hooks hangingWhile(const std::shared_ptr<Gate>& gate) {
    ChunkCopy::Hooks hooks;
    hooks.readFault = [gate](std::int64_t, std::size_t) -> std::optional<int> {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (gate->closed && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::nullopt;
    };
    return hooks;
}

// Uppercases each uuid so that sets from different reads compare regardless of letter case.
// Duplicates collapse, so comparing the set's size with the asset count detects a photo listed
// twice.
std::set<std::string> uuids(const LibrarySnapshot& snapshot) {
    std::set<std::string> out;
    for (const auto& asset : snapshot.assets) {
        std::string u = asset.uuid;
        std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
        out.insert(u);
    }
    return out;
}

}  // namespace

// ----------------------------------------------------------------------------
// First look

TEST(LibraryReader, FirstLookRefusals) {
    // Four paths that are not readable libraries: a plain file, a path that does not exist, a
    // folder with none of a library's contents, and a legacy layout. Each one must be refused
    // before any progress is reported and before any private copy is made.
    TempDir dir;
    testsupport::LibraryTreeBuilder tree(dir.path());
    const fs::path file = tree.file("Photos.photoslibrary");
    const fs::path plain = tree.folder("Plain.photoslibrary");
    const fs::path legacy = tree.legacy("Old.photoslibrary");
    // Working folders are recorded once for all cases; no case may leave one behind.
    const auto before = workingFolders();

    struct Case {
        fs::path path;
        ReadError expected;
    } cases[] = {
        {file, ReadError::notFound(file.string())},
        {dir / "Gone.photoslibrary", ReadError::notFound((dir / "Gone.photoslibrary").string())},
        {plain, ReadError::notFound(plain.string())},
        {legacy, ReadError::legacyLibrary()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        Reports reports;
        // A fresh Reports object for each case, so the emptiness check below only sees that case's
        // reports.
        EXPECT_EQ(errorOf(attempt(fastReader(), c.path, nullptr, reports.callback())), c.expected);
        EXPECT_TRUE(reports.all().empty());
    }
    EXPECT_EQ(workingFolders(), before);
}

TEST(LibraryReader, AccessRefused) {
    if (!testsupport::canDropPrivileges()) GTEST_SKIP() << "cannot run a child unprivileged here";
    TempDir dir;
    // The temporary folder is opened to everyone so that the unprivileged child can reach both
    // libraries inside it.
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    // A folder the child may not enter, and a library whose database folder it may not read.
    const fs::path closed = dir / "closed";
    fs::create_directories(closed);
    const fs::path hidden = syntheticLibrary(closed);
    const fs::path open = dir / "open";
    fs::create_directories(open);
    const fs::path library = syntheticLibrary(open);
    // The whole open library is first made readable by others. The two replacements that follow
    // remove every grant to others from `closed` and from the database folder. They must run after
    // this loop, or the loop would grant the access back.
    for (const auto& entry : fs::recursive_directory_iterator(open))
        fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(open, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(closed, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(library / "database", fs::perms::owner_all, fs::perm_options::replace);

    // The body runs in an unprivileged child and returns a bit mask: 1 when the refused folder is
    // not reported as accessDenied with the finder's message for that path's volume, 2 when the
    // reader's error differs from the access problem the finder records for the library. The mask
    // comes back as the exit code.
    const auto result = testsupport::runUnprivileged([&] {
        int failures = 0;
        const auto refused = attempt(fastReader(), hidden);
        if (!refused.error || refused.error->kind() != ReadError::Case::accessDenied ||
            refused.error->message() != LibraryFinder::accessRefusedMessage(VolumeInspector::info(hidden)))
            failures |= 1;
        // The finder sees the unreadable database folder and records an accessProblem. The reader
        // must raise accessDenied carrying that same problem.
        const auto found = LibraryFinder::inspect(library, FoundLibrary::Origin::picked());
        const auto marked = attempt(fastReader(), library);
        if (!found || !found->accessProblem || !marked.error ||
            *marked.error != ReadError::accessDenied(*found->accessProblem))
            failures |= 2;
        return failures;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0) << "1: refused folder, 2: library marked by the finder";
}

TEST(LibraryReader, FirstLookThatHangs) {
    TempDir dir;
    const fs::path library = syntheticLibrary(dir.path());
    // Wraps the real firstLook after a sleep, so the look is slow but its answer is still genuine.
    auto slowLook = [](double seconds) {
        return [seconds](const fs::path& path, const fs::path& lib) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            return LibraryReader::firstLook(path, lib);
        };
    };

    // A one-second look against a 0.2-second stall limit gives stalled, named after the library's
    // stem "Small". With the token already cancelled, the same slow look gives cancelled, so
    // cancelling wins over the stall.
    LibraryReader reader = fastReader(0.2);
    reader.firstLookBody = slowLook(1.0);
    EXPECT_EQ(errorOf(attempt(reader, library)), ReadError::stalled("Small"));
    auto cancel = std::make_shared<CancelToken>();
    cancel->cancel();
    EXPECT_EQ(errorOf(attempt(reader, library, cancel)), ReadError::cancelled());

    // A slow look that answers: the user is told of the wait, and of its end.
    reader = fastReader(5.0);
    // A 400 ms look passes the 0.05-second silence notice but stays under the 5-second stall
    // limit. So exactly one report says the wait began and one says it ended, both at
    // copyingDatabase with zero counts.
    reader.timing.patience.silenceNotice = 0.05;
    // The look answers that the path is a regular file, which the reader refuses with notFound, as
    // it does for the real file in FirstLookRefusals.
    reader.firstLookBody = [](const fs::path&, const fs::path&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return LibraryReader::FirstLook{FS::Kind::regular, std::nullopt, std::nullopt};
    };
    Reports reports;
    EXPECT_EQ(errorOf(attempt(reader, library, nullptr, reports.callback())), ReadError::notFound(library.string()));
    EXPECT_EQ(reports.all(), (std::vector<ScanProgress>{{ScanStage::copyingDatabase, 0, 0, true},
                                                        {ScanStage::copyingDatabase, 0, 0, false}}));
}

// ----------------------------------------------------------------------------
// Libraries without a database

TEST(LibraryReader, NoDatabaseAndNoJournalsGivesFilesOnly) {
    // With no database and no journals, only the files are left: the result equals filesOnly with
    // the nothing-to-read method, databaseLost severity and an unknown schema. The only stage
    // reported is readingJournals, where the reader looked for journals.
    TempDir dir;
    const fs::path library = testsupport::LibraryTreeBuilder(dir.path()).noDatabase("Bare.photoslibrary");
    const auto before = workingFolders();
    Reports reports;
    const auto snapshot = snapshotOf(attempt(fastReader(), library, nullptr, reports.callback()));
    EXPECT_EQ(snapshot,
              LibraryReader::filesOnly(library, "Bare", std::string(LibraryReader::nothingToReadMethod)));
    EXPECT_EQ(snapshot.damage.severity, Severity::databaseLost);
    EXPECT_EQ(snapshot.schema, SchemaSummary::unknown());
    EXPECT_EQ(reports.stages(), std::vector<ScanStage>{ScanStage::readingJournals});
    EXPECT_EQ(workingFolders(), before);
    // The originals are still where the originals check looks for them.
    EXPECT_EQ(snapshot.libraryURL, library);
    // This file name is one the library tree builder puts in the originals folder.
    EXPECT_TRUE(fs::exists(library / "originals" / "A" / "A0000000-0000-4000-8000-000000000001.jpeg"));
}

TEST(LibraryReader, NoDatabaseFolderThatVanishes) {
    TempDir dir;
    const fs::path library = testsupport::LibraryTreeBuilder(dir.path()).noDatabase("Bare.photoslibrary");
    Reports reports;
    // The disk goes away while the journals are looked for.
    auto progress = reports.callback([&](const ScanProgress& p) {
        if (p.stage == ScanStage::readingJournals) fs::rename(library, dir / "elsewhere");
    });
    EXPECT_EQ(errorOf(attempt(fastReader(), library, nullptr, progress)), ReadError::volumeGone("Bare"));
}

TEST(LibraryReader, NoDatabaseReadsTheJournalsWithTheRightNote) {
    REQUIRE_SAMPLE("Test-13.0.0.photoslibrary");
    TempDir dir;
    struct Case {
        fs::path library;
        std::string_view note;
    } cases[] = {
        {dir / "Backups.backupdb" / "Mac" / "2024-01-01-000000" / "Test.photoslibrary", LibraryReader::timeMachineNote},
        {dir / "plain" / "Test.photoslibrary", LibraryReader::noDatabaseNote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library.string());
        copySample("Test-13.0.0.photoslibrary", c.library, {"resources/journals", "originals"});
        Reports reports;
        const auto snapshot = snapshotOf(attempt(fastReader(), c.library, nullptr, reports.callback()));
        EXPECT_EQ(snapshot.damage.severity, Severity::fromJournals);
        ASSERT_TRUE(snapshot.damage.method);
        // The method starts with the note followed by a space, then the text of the journal read.
        EXPECT_TRUE(snapshot.damage.method->starts_with(std::string(c.note) + " ")) << *snapshot.damage.method;
        EXPECT_FALSE(snapshot.assets.empty());
        EXPECT_EQ(reports.stages(), std::vector<ScanStage>{ScanStage::readingJournals});
    }
}

// ----------------------------------------------------------------------------
// The direct read

TEST(LibraryReader, DirectReadOfEachLayout) {
    // Each model number builds the library in that layout. The snapshot must report the same
    // modelVersion and have no damage at all.
    for (std::int64_t model : {13703, 16320, 19100}) {
        SCOPED_TRACE(model);
        TempDir dir;
        const fs::path library = syntheticLibrary(dir.path(), 3, model);
        const auto before = workingFolders();
        Reports reports;
        const auto snapshot = snapshotOf(attempt(fastReader(), library, nullptr, reports.callback()));
        EXPECT_EQ(snapshot.libraryURL, library);
        EXPECT_EQ(snapshot.name, "Small");
        EXPECT_EQ(snapshot.damage, DamageReport{});
        EXPECT_EQ(snapshot.schema.modelVersion, model);
        EXPECT_EQ(snapshot.assets.size(), 3u);
        EXPECT_EQ(snapshot.userAlbums().size(), 2u);
        EXPECT_EQ(snapshot.userFolders().size(), 1u);
        EXPECT_EQ(snapshot.people, std::vector<std::string>{"Ada"});
        EXPECT_EQ(snapshot.assets[0].caption, "By the sea");
        // A sound database is copied and read, and nothing after that: no salvage and no journal
        // stage.
        EXPECT_EQ(reports.stages(), (std::vector<ScanStage>{ScanStage::copyingDatabase, ScanStage::readingDatabase}));
        EXPECT_EQ(workingFolders(), before);
    }
}

TEST(LibraryReader, DroppedRowsAreALoss) {
    TempDir dir;
    testsupport::PhotosLibraryBuilder builder(16320);
    // 40 photos with files, plus two rows whose file names either climb out of the library or are
    // absolute, and which have no file.
    builder.addPhotos(40, true);
    for (const char* name : {"../a.jpg", "/etc/passwd"}) {
        Photo bad;
        bad.fileName = name;
        bad.writeFile = false;
        builder.addPhoto(bad);
    }
    const fs::path library = builder.build(dir.path(), "Dropped");
    const auto snapshot = snapshotOf(attempt(fastReader(), library));
    // Both impossible rows are dropped and all 40 good ones are kept. The drop is reported as one
    // invalidPaths loss with a count of 2, and the severity is salvaged.
    EXPECT_EQ(snapshot.assets.size(), 40u);
    EXPECT_EQ(snapshot.damage.severity, Severity::salvaged);
    ASSERT_EQ(snapshot.damage.losses.size(), 1u);
    EXPECT_EQ(snapshot.damage.losses[0],
              (DamageReport::Loss{LossKind::invalidPaths, 2,
                                  "2 photo rows had an impossible file location and were left out."}));
}

TEST(LibraryReader, DamagedLogIsALoss) {
    TempDir dir;
    testsupport::PhotosLibraryBuilder builder(16320);
    builder.addPhotos(5, true);
    // The update is left in the write-ahead log instead of the main file, so damaging the log
    // loses exactly that change.
    builder.keepChangesInWal().afterBuild("UPDATE ZASSET SET ZFAVORITE = 1");
    const fs::path library = builder.build(dir.path(), "Logged");
    const fs::path wal = library / "database" / "Photos.sqlite-wal";
    // Requiring more than 200 bytes means cutting the last 100 still leaves part of the log in
    // place, so the log is damaged rather than empty.
    ASSERT_GT(fs::file_size(wal), 200u);
    testsupport::truncateFile(wal, static_cast<std::int64_t>(fs::file_size(wal)) - 100);

    const auto snapshot = snapshotOf(attempt(fastReader(), library));
    // The main file still reads, so the severity is walLost, with one walChangesLost loss. The
    // last note names the log file.
    EXPECT_EQ(snapshot.damage.severity, Severity::walLost);
    ASSERT_EQ(snapshot.damage.losses.size(), 1u);
    EXPECT_EQ(snapshot.damage.losses[0],
              (DamageReport::Loss{LossKind::walChangesLost, 1, std::string(LibraryReader::damagedLogLoss)}));
    ASSERT_FALSE(snapshot.notes.empty());
    EXPECT_TRUE(snapshot.notes.back().starts_with("Photos.sqlite-wal")) << snapshot.notes.back();
}

TEST(LibraryReader, UnknownSchemaFallsBackToTheJournals) {
    TempDir dir;
    testsupport::PhotosLibraryBuilder builder(16320);
    builder.addPhotos(3, true);
    // Removing the primary-key table makes the reader fail its schema check with the exact message
    // below.
    builder.withoutPrimaryKeyTable();
    const fs::path library = builder.build(dir.path(), "Odd");
    const ReadError unknown = ReadError::unknownSchema("no Core Data table Z_PRIMARYKEY");

    Reports reports;
    // With no journals in the synthetic library, the journal stage is visited but finds nothing,
    // and the schema error itself is raised.
    EXPECT_EQ(errorOf(attempt(fastReader(), library, nullptr, reports.callback())), unknown);
    EXPECT_EQ(reports.stages(), (std::vector<ScanStage>{ScanStage::copyingDatabase, ScanStage::readingDatabase,
                                                        ScanStage::readingJournals}));

    // The second half needs a sample's journals. Without the sample it ends here and the test
    // passes on the first half alone.
    if (sample("Test-13.0.0.photoslibrary").empty()) return;
    copySample("Test-13.0.0.photoslibrary", library, {"resources/journals"});
    const auto snapshot = snapshotOf(attempt(fastReader(), library));
    EXPECT_EQ(snapshot.damage.severity, Severity::fromJournals);
    ASSERT_TRUE(snapshot.damage.method);
    // Once journals are copied in, they give the result, and the method opens with the sentence
    // about the unrecognised schema.
    EXPECT_TRUE(snapshot.damage.method->starts_with(
        "Snapwarden does not recognise how this library's database stores its data (no Core Data table "
        "Z_PRIMARYKEY). "))
        << *snapshot.damage.method;
}

TEST(LibraryReader, DeadlineIsReadTookTooLong) {
    TempDir dir;
    const fs::path library = syntheticLibrary(dir.path(), 300);
    LibraryReader reader = fastReader();
    // A zero query timeout makes the database read run out of time at once. With 300 photos there
    // is real work to cut short.
    reader.timing.queryTimeout = 0;
    const auto before = workingFolders();
    Reports reports;
    EXPECT_EQ(errorOf(attempt(reader, library, nullptr, reports.callback())), ReadError::readTookTooLong("Small"));
    // Not the salvage path.
    EXPECT_EQ(reports.stages(), (std::vector<ScanStage>{ScanStage::copyingDatabase, ScanStage::readingDatabase}));
    EXPECT_EQ(workingFolders(), before);
}

TEST(LibraryReader, CancelWhileReadingTheDatabase) {
    TempDir dir;
    const fs::path library = syntheticLibrary(dir.path(), 200);
    const auto before = workingFolders();
    auto cancel = std::make_shared<CancelToken>();
    Reports reports;
    auto progress = reports.callback([&](const ScanProgress& p) {
        // Cancelling when the database read is reported makes the read stop with cancelled, and
        // the private copy must still be removed.
        if (p.stage == ScanStage::readingDatabase) cancel->cancel();
    });
    EXPECT_EQ(errorOf(attempt(fastReader(), library, cancel, progress)), ReadError::cancelled());
    EXPECT_EQ(workingFolders(), before);
}

// ----------------------------------------------------------------------------
// The copy step

TEST(LibraryReader, DefaultProbe) {
    TempDir dir;
    const fs::path library = dir / "P.photoslibrary";
    fs::create_directories(library / "originals" / "0");
    // Two cases with nothing to find: an empty subfolder, and then an empty file directly in
    // originals. Neither makes the probe true.
    EXPECT_FALSE(LibraryReader::defaultProbe(library));
    testsupport::writeFile(library / "originals" / "empty.jpeg", "");
    EXPECT_FALSE(LibraryReader::defaultProbe(library));
    // A file one folder down, as Photos keeps originals.
    testsupport::writeFile(library / "originals" / "0" / "a.jpeg", "x");
    EXPECT_TRUE(LibraryReader::defaultProbe(library));
    fs::remove_all(library / "originals");
    testsupport::writeFile(library / "resources" / "journals" / "Asset.plist", "x");
    // A non-empty journal file also makes the probe true once originals are gone.
    EXPECT_TRUE(LibraryReader::defaultProbe(library));
    // A link is never followed.
    fs::remove_all(library / "resources");
    fs::create_directories(library / "originals");
    testsupport::writeFile(dir / "outside.jpeg", "x");
    fs::create_symlink(dir / "outside.jpeg", library / "originals" / "link.jpeg");
    EXPECT_FALSE(LibraryReader::defaultProbe(library));
}

// The copy's troubles with the log become losses: a log the disk could not
// give, and a database Photos kept changing. The unreadable log is the one
// said when both happened.
TEST(LibraryReader, UnreadableLogAndUnsettledDatabaseAreLosses) {
    using Loss = DamageReport::Loss;
    TempDir dir;
    const fs::path library = syntheticLibrary(dir.path());
    const fs::path database = library / "database" / "Photos.sqlite";
    // A database that changes under every copy: each chunk moves its time on.
    auto changing = [database] {
        ChunkCopy::Hooks hooks;
        auto tick = std::make_shared<std::atomic<long>>(0);
        hooks.afterChunk = [database, tick](std::int64_t) {
            timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = 1'000'000'000 + ++*tick;
            times[1].tv_nsec = 0;
            ::utimensat(AT_FDCWD, database.c_str(), times, 0);
        };
        return hooks;
    };
    // Keeps only the walChangesLost messages, the kind both of this test's troubles are reported
    // as.
    auto lossesOf = [](const LibrarySnapshot& s) {
        std::vector<std::string> texts;
        for (const auto& loss : s.damage.losses)
            if (loss.kind == Loss::Kind::walChangesLost) texts.push_back(loss.message);
        return texts;
    };

    // A long stall limit keeps a slow machine from turning this case into a stall error.
    LibraryReader reader = fastReader(30.0);
    reader.copyHooks = changing();
    const auto unsettled = snapshotOf(attempt(reader, library));
    EXPECT_EQ(unsettled.damage.severity, Severity::walLost);
    EXPECT_EQ(lossesOf(unsettled), std::vector<std::string>{std::string(LibraryReader::unsettledLoss)});

    // A log that is not a file the disk can give.
    fs::create_directory(library / "database" / "Photos.sqlite-wal");
    reader.copyHooks = {};
    const auto unreadable = snapshotOf(attempt(reader, library));
    EXPECT_EQ(unreadable.damage.severity, Severity::walLost);
    EXPECT_EQ(lossesOf(unreadable), std::vector<std::string>{std::string(LibraryReader::unreadableLogLoss)});

    // Both at once: the unreadable log wins.
    reader.copyHooks = changing();
    const auto both = snapshotOf(attempt(reader, library));
    EXPECT_EQ(lossesOf(both), std::vector<std::string>{std::string(LibraryReader::unreadableLogLoss)});
}

TEST(LibraryReader, CopyThatStallsWhileNothingAnswers) {
    TempDir dir;
    const fs::path library = syntheticLibrary(dir.path());
    auto gate = std::make_shared<Gate>();
    // Only the database copy, the part under test, gets a short limit: every
    // other step keeps a generous one, so that a busy machine changes nothing.
    LibraryReader reader = fastReader(30.0);
    // The hook holds each chunk for up to 5 seconds, well past the 0.3-second copy limit, so the
    // database copy does not finish in time.
    reader.timing.databaseCopyLimit = 0.3;
    reader.copyHooks = hangingWhile(gate);
    int probes = 0;
    // A probe that finds nothing answering makes the reader report stalled instead of trying the
    // journals.
    reader.probeOverride = [&] {
        ++probes;
        return false;
    };
    EXPECT_EQ(errorOf(attempt(reader, library)), ReadError::stalled("Small"));
    EXPECT_EQ(probes, 1);  // no second attempt

    auto cancel = std::make_shared<CancelToken>();
    // Cancelling from inside the probe gives cancelled rather than stalled.
    reader.probeOverride = [cancel] {
        cancel->cancel();
        return false;
    };
    EXPECT_EQ(errorOf(attempt(reader, library, cancel)), ReadError::cancelled());
    // Opening the gate lets copy threads still held by the hook finish now, instead of each
    // waiting out its 5 seconds.
    gate->open();
}

TEST(LibraryReader, DatabaseThatDoesNotAnswerWhileTheRestDoes) {
    TempDir dir;
    const fs::path library = syntheticLibrary(dir.path());
    auto gate = std::make_shared<Gate>();
    // Only the database copy, the part under test, gets a short limit: every
    // other step keeps a generous one, so that a busy machine changes nothing.
    LibraryReader reader = fastReader(30.0);
    reader.timing.databaseCopyLimit = 0.3;
    reader.copyHooks = hangingWhile(gate);
    int probes = 0;
    // The probe says the rest of the library answers. Its second call opens the gate, modelling a
    // disk whose journals answer again; the test then expects exactly two probes.
    reader.probeOverride = [&] {
        if (++probes == 2) gate->open();  // the journals answer again
        return true;
    };
    Reports reports;
    const auto snapshot = snapshotOf(attempt(reader, library, nullptr, reports.callback()));
    EXPECT_EQ(probes, 2);
    // The expected result is files only with the no-answer method, marked with diskDidNotAnswer.
    LibrarySnapshot expected = LibraryReader::filesOnly(library, "Small", std::string(LibraryReader::noAnswerMethod));
    expected.damage.diskDidNotAnswer = true;
    EXPECT_EQ(snapshot, expected);
    EXPECT_EQ(reports.waiting(), 0);  // an override probes without telling the user
    EXPECT_EQ(reports.stages(), (std::vector<ScanStage>{ScanStage::copyingDatabase, ScanStage::readingJournals}));

    // Without an override the library's other files are probed, and the user
    // is told while that happens.
    gate = std::make_shared<Gate>();
    reader.copyHooks = hangingWhile(gate);
    reader.probeOverride = nullptr;
    Reports probed;
    const auto again = snapshotOf(attempt(reader, library, nullptr, probed.callback()));
    EXPECT_TRUE(again.damage.diskDidNotAnswer);
    // The reader's own probe reports a wait twice: once when it begins and once when it ends.
    EXPECT_EQ(probed.waiting(), 2);
    gate->open();

    // With journals, they are read with the no-answer note.
    if (sample("Test-13.0.0.photoslibrary").empty()) return;
    copySample("Test-13.0.0.photoslibrary", library, {"resources/journals"});
    gate = std::make_shared<Gate>();
    reader.copyHooks = hangingWhile(gate);
    probes = 0;
    reader.probeOverride = [&] {
        if (++probes == 2) gate->open();
        return true;
    };
    const auto journals = snapshotOf(attempt(reader, library));
    EXPECT_EQ(journals.damage.severity, Severity::fromJournals);
    EXPECT_TRUE(journals.damage.diskDidNotAnswer);
    ASSERT_TRUE(journals.damage.method);
    EXPECT_TRUE(journals.damage.method->starts_with(std::string(LibraryReader::noAnswerNote) + " "));
}

TEST(LibraryReader, DatabaseTheDiskCannotGive) {
    TempDir dir;
    const fs::path library = syntheticLibrary(dir.path());
    LibraryReader reader = fastReader();
    // Every read fails with EIO. The disk answered with an error rather than not answering, so the
    // result is databaseLost with the error inside the method text, and diskDidNotAnswer stays
    // false.
    reader.copyHooks.readFault = [](std::int64_t, std::size_t) -> std::optional<int> { return EIO; };
    const auto snapshot = snapshotOf(attempt(reader, library));
    EXPECT_EQ(snapshot.damage.severity, Severity::databaseLost);
    ASSERT_TRUE(snapshot.damage.method);
    EXPECT_TRUE(snapshot.damage.method->starts_with("The disk could not give the library's database: "));
    EXPECT_TRUE(snapshot.damage.method->ends_with(
        ". The files in its originals folder can still be saved, without albums, captions or names."));
    EXPECT_FALSE(snapshot.damage.diskDidNotAnswer);
}

// ----------------------------------------------------------------------------
// The salvage path

TEST(LibraryReader, DamagedDatabaseIsRebuilt) {
    REQUIRE_SHELL();
    TempDir dir;
    const fs::path library = syntheticLibrary(dir.path(), 30);
    const fs::path db = library / "database" / "Photos.sqlite";
    // Zeroing the first 100 bytes wipes the database's header, so the direct read fails and the
    // salvage rebuilds the file. The recorded tree state checks afterwards that none of this
    // touched the library itself.
    testsupport::zeroFirstBytes(db, 100);
    const auto before = workingFolders();
    const auto state = testsupport::recordTree(library);

    Reports reports;
    const auto snapshot = snapshotOf(attempt(fastReader(), library, nullptr, reports.callback()));
    EXPECT_EQ(snapshot.damage.severity, Severity::salvaged);
    // The method is the first-page sentence followed by the links sentence. All 30 photos come
    // back, and the report lists 9 tables.
    EXPECT_EQ(snapshot.damage.method,
              std::string(LibraryReader::firstPageSentence) + std::string(LibraryReader::linksSentence));
    EXPECT_EQ(snapshot.assets.size(), 30u);
    EXPECT_EQ(snapshot.damage.tables.size(), 9u);
    EXPECT_EQ(reports.stages(), (std::vector<ScanStage>{ScanStage::copyingDatabase, ScanStage::readingDatabase,
                                                        ScanStage::salvaging, ScanStage::readingJournals}));
    EXPECT_EQ(workingFolders(), before);
    testsupport::expectTreeUnchanged(library, state);
}

TEST(LibraryReader, HolesInTheCopyGoStraightToTheSalvage) {
    REQUIRE_SHELL();
    TempDir dir;
    const fs::path library = syntheticLibrary(dir.path(), 30);
    LibraryReader reader = fastReader();
    // A read fails when it overlaps bytes 8192 to 12287. For example, a read at offset 8192 of
    // 4096 bytes starts below 12288 and ends at 12288, past 8192, so it fails; a read at 12288
    // does not. That is 4096 bytes the disk cannot give.
    reader.copyHooks.readFault = [](std::int64_t offset, std::size_t length) -> std::optional<int> {
        if (offset < 12288 && offset + static_cast<std::int64_t>(length) > 8192) return EIO;
        return std::nullopt;
    };
    Reports reports;
    const auto snapshot = snapshotOf(attempt(reader, library, nullptr, reports.callback()));
    EXPECT_EQ(snapshot.damage.severity, Severity::salvaged);
    ASSERT_FALSE(snapshot.damage.losses.empty());
    // The 4096 unreadable bytes are the first loss. A copy with holes goes to the salvage even
    // though the reader also tries the direct read first.
    EXPECT_EQ(snapshot.damage.losses[0],
              (DamageReport::Loss{LossKind::databaseBytesUnreadable, 4096, LibraryReader::holesLoss(4096)}));
    EXPECT_EQ(reports.stages(), (std::vector<ScanStage>{ScanStage::copyingDatabase, ScanStage::readingDatabase,
                                                        ScanStage::salvaging, ScanStage::readingJournals}));
}

TEST(LibraryReader, NoTablesAtAllIsDamage) {
    REQUIRE_SHELL();
    TempDir dir;
    const fs::path library = dir / "Empty.photoslibrary";
    fs::create_directories(library / "database");
    testsupport::writeFile(library / "originals" / "A" / "a.jpeg", "x");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((library / "database" / "Photos.sqlite").c_str(), &db), SQLITE_OK);
    // Setting user_version makes SQLite write the file, so it exists with a valid header but holds
    // no tables. The reader treats this as a lost database after trying the salvage.
    sqlite3_exec(db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    Reports reports;
    const auto snapshot = snapshotOf(attempt(fastReader(), library, nullptr, reports.callback()));
    EXPECT_EQ(snapshot.damage.severity, Severity::databaseLost);
    EXPECT_EQ(reports.stages(), (std::vector<ScanStage>{ScanStage::copyingDatabase, ScanStage::readingDatabase,
                                                        ScanStage::salvaging, ScanStage::readingJournals}));
}

TEST(LibraryReader, ToolThatRefusesToRebuild) {
    TempDir dir;
    const fs::path library = syntheticLibrary(dir.path());
    const fs::path db = library / "database" / "Photos.sqlite";
    // The whole file is overwritten, so the direct read fails and the salvage is needed.
    testsupport::writeGarbage(db, 0, static_cast<std::size_t>(fs::file_size(db)), 9);
    LibraryReader reader = fastReader();
    // Pointing the salvage at a tool that does not exist makes the rebuild impossible. The result
    // is files only with the tool-refused method.
    reader.salvager.toolPath = dir / "no-such-shell";
    EXPECT_EQ(snapshotOf(attempt(reader, library)),
              LibraryReader::filesOnly(library, "Small", std::string(LibraryReader::toolRefusedMethod)));

    // The folder goes away while the journals are looked for.
    Reports reports;
    auto progress = reports.callback([&](const ScanProgress& p) {
        if (p.stage == ScanStage::readingJournals) fs::rename(library, dir / "elsewhere");
    });
    EXPECT_EQ(errorOf(attempt(reader, library, nullptr, progress)), ReadError::volumeGone("Small"));
    // The library is put back for the journal case below.
    fs::rename(dir / "elsewhere", library);

    // With journals, the result is theirs and says why no rebuild was made.
    if (sample("Test-13.0.0.photoslibrary").empty()) return;
    copySample("Test-13.0.0.photoslibrary", library, {"resources/journals"});
    const auto snapshot = snapshotOf(attempt(reader, library));
    EXPECT_EQ(snapshot.damage.severity, Severity::fromJournals);
    ASSERT_FALSE(snapshot.notes.empty());
    // The journals give the result, and the last note says why no rebuild was made.
    EXPECT_EQ(snapshot.notes.back(), LibraryReader::toolRefusedMethod);
}

// ----------------------------------------------------------------------------
// Real libraries

TEST(LibraryReaderReal, LegacyLibraryIsRefused) {
    REQUIRE_SAMPLE("Test-10.14.6.photoslibrary");
    TempDir dir;
    const fs::path library = copySample("Test-10.14.6.photoslibrary", dir / "Test-10.14.6.photoslibrary");
    const auto state = testsupport::recordTree(library);
    const auto before = workingFolders();
    const ReadError error = errorOf(attempt(fastReader(), library));
    EXPECT_EQ(error, ReadError::legacyLibrary());
    // The refusal carries this exact user-facing message. The reader also makes no private copy
    // and leaves the sample's tree unchanged.
    EXPECT_EQ(error.message(),
              "This library comes from macOS 10.14 or earlier, or from iPhoto. Snapwarden reads libraries from macOS "
              "10.15 and later. Open the library once in a newer Photos to upgrade a copy of it, then scan the copy.");
    EXPECT_EQ(workingFolders(), before);
    testsupport::expectTreeUnchanged(library, state);
}

class LibraryReaderRealLibraries : public ::testing::TestWithParam<const char*> {};

// Each sample is read from a writable copy. It must show no damage, be named after its file stem,
// and have a tested schema version. Samples with "Empty" in the name are not required to have
// photos or albums.
TEST_P(LibraryReaderRealLibraries, ReadsEndToEndWithoutChangingAFile) {
    REQUIRE_SAMPLE(GetParam());
    TempDir dir;
    const fs::path library = copySample(GetParam(), dir / GetParam());
    const auto state = testsupport::recordTree(library);
    const auto before = workingFolders();
    Reports reports;
    const auto snapshot = snapshotOf(attempt(fastReader(30.0), library, nullptr, reports.callback()));
    EXPECT_EQ(snapshot.damage, DamageReport{});
    EXPECT_EQ(snapshot.name, fs::path(GetParam()).stem().string());
    EXPECT_TRUE(snapshot.schema.isTestedVersion);
    if (std::string(GetParam()).find("Empty") == std::string::npos) {
        EXPECT_FALSE(snapshot.assets.empty());
        EXPECT_FALSE(snapshot.userAlbums().empty());
    }
    EXPECT_EQ(reports.stages(), (std::vector<ScanStage>{ScanStage::copyingDatabase, ScanStage::readingDatabase}));
    EXPECT_EQ(workingFolders(), before);
    testsupport::expectTreeUnchanged(library, state);
}

// Test names may only hold letters, digits and underscores. So the suffix is cut and every other
// character becomes '_'; for example, "Test-13.0.0.photoslibrary" becomes "Test_13_0_0".
INSTANTIATE_TEST_SUITE_P(Photos, LibraryReaderRealLibraries,
                         ::testing::Values("Test-10.15.7.photoslibrary", "Test-13.0.0.photoslibrary",
                                           "Test-14.6.0.photoslibrary",
                                           "Test-Empty-Library-Ventura-13-5.photoslibrary"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             name = name.substr(0, name.find(".photoslibrary"));
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

namespace {

// Pairs a sample library with the table its photo rows live in. The instantiation below uses
// ZGENERICASSET for one version and ZASSET for the others.
struct RealLibrary {
    const char* name;
    const char* assets;  // the photo table of its Photos version
};

// What a damage leaves: the photo rows on pages it did not touch.
using Damage = std::function<std::int64_t(const fs::path& db, const std::string& assets, std::int64_t rows)>;

// Adds up the cells of the table's leaf pages whose page number falls outside [from, to]. These
// are the photo rows on pages a damage leaves untouched.
std::int64_t rowsOutside(const fs::path& db, const std::string& table, std::int64_t from, std::int64_t to) {
    std::int64_t rows = 0;
    for (const auto& page : testsupport::pagesOf(db, table))
        if (page.type == "leaf" && (page.page < from || page.page > to)) rows += page.cells;
    return rows;
}

// Pages in the file: its size divided by its page size.
std::int64_t pagesIn(const fs::path& db) {
    return static_cast<std::int64_t>(fs::file_size(db)) / testsupport::pageSizeOf(db);
}

// Each damage changes the database in place and returns how many photo rows should survive it. The
// test then requires at least that many photos in the result.
const std::pair<const char*, Damage> damages[] = {
    {"zeroed first page",
     [](const fs::path& db, const std::string&, std::int64_t rows) {
         // Only the header is hit, so every row is expected back.
         testsupport::zeroFirstBytes(db, 100);
         return rows;
     }},
    {"corrupted interior page",
     [](const fs::path& db, const std::string& assets, std::int64_t rows) -> std::int64_t {
         for (const auto& page : testsupport::pagesOf(db, assets)) {
             if (page.type != "internal") continue;
             // Only the first interior page of the photo table is corrupted. Its leaves are still
             // in the file, so every row is expected back.
             testsupport::corruptPage(db, page.page, static_cast<std::size_t>(testsupport::pageSizeOf(db)), 11);
             return rows;  // the orphaned leaves are found again
         }
         ADD_FAILURE() << "no interior page";
         return 0;
     }},
    {"truncated file",
     [](const fs::path& db, const std::string& assets, std::int64_t) {
         const auto pages = pagesIn(db);
         // Keeps three fifths of the pages, raised to reach the last schema page and the photo
         // table's first leaf. With 100 pages, keep starts at 60; truncating to 60 pages leaves
         // pages 1 to 60, so the survivors are the leaf rows on those pages.
         std::int64_t keep = pages * 3 / 5;
         for (const auto& page : testsupport::pagesOf(db, "sqlite_schema")) keep = std::max(keep, page.page);
         for (const auto& page : testsupport::pagesOf(db, assets))
             if (page.type == "leaf") {
                 keep = std::max(keep, page.page);
                 break;
             }
         const auto survivors = rowsOutside(db, assets, keep + 1, pages);
         testsupport::truncateFile(db, keep * testsupport::pageSizeOf(db));
         return survivors;
     }},
    {"garbage in the middle",
     [](const fs::path& db, const std::string& assets, std::int64_t) {
         std::vector<std::int64_t> schema;
         for (const auto& page : testsupport::pagesOf(db, "sqlite_schema")) schema.push_back(page.page);
         // Starts at the middle page and moves down until the 16 pages from `first` hold no schema
         // page, stopping at 2. The write starts at byte (first - 1) times the page size because
         // page numbers start at 1. With 200 pages, pages 100 to 115 are overwritten unless one of
         // them is a schema page.
         auto first = pagesIn(db) / 2;
         auto hitsSchema = [&](std::int64_t from) {
             return std::any_of(schema.begin(), schema.end(), [&](auto p) { return p >= from && p < from + 16; });
         };
         while (first > 2 && hitsSchema(first)) --first;
         const auto survivors = rowsOutside(db, assets, first, first + 15);
         const auto size = testsupport::pageSizeOf(db);
         testsupport::writeGarbage(db, (first - 1) * size, static_cast<std::size_t>(16 * size), 23);
         return survivors;
     }},
};

// Counts the table's rows through a read-only connection. It returns -1 if the open, the prepare
// or the step fails.
std::int64_t countRows(const fs::path& db, const std::string& table) {
    sqlite3* handle = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "SELECT count(*) FROM " + table;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return count;
}

}  // namespace

class LibraryReaderDamagedRealLibraries : public ::testing::TestWithParam<RealLibrary> {};

// Copies of the real libraries, damaged on purpose: the read rebuilds the
// database, merges the journals, keeps every photo whose row survived, says how
// it read the library and what was lost, and writes nothing into the library.
TEST_P(LibraryReaderDamagedRealLibraries, AreRebuiltAndRead) {
    REQUIRE_SHELL();
    REQUIRE_SAMPLE(GetParam().name);
    const RealLibrary real = GetParam();

    // The photos of the sound library, read directly.
    TempDir sound;
    // Only the database is copied; that is enough for a direct read that gives the full set of
    // photos to compare against.
    const fs::path soundCopy = copySample(real.name, sound / real.name, {"database"});
    const std::set<std::string> all = uuids(snapshotOf(attempt(fastReader(30.0), soundCopy)));
    ASSERT_FALSE(all.empty());

    for (const auto& [label, damage] : damages) {
        for (const bool journals : {false, true}) {
            // The merge with the journals matters where the rebuild lost photos.
            if (journals && std::string(label) != "truncated file" && std::string(label) != "garbage in the middle")
                continue;
            SCOPED_TRACE(std::string(label) + (journals ? ", with journals" : ", without journals"));
            TempDir dir;
            std::vector<std::string> parts{"database"};
            if (journals) parts.push_back("resources/journals");
            const fs::path library = copySample(real.name, dir / real.name, parts);
            const fs::path db = library / "database" / "Photos.sqlite";
            // The row count is taken before the damage, so it is the number of photos the sound
            // file holds.
            const std::int64_t rows = countRows(db, real.assets);
            testsupport::checkpoint(db);
            const std::int64_t survivors = damage(db, real.assets, rows);
            const auto state = testsupport::recordTree(library);
            const auto before = workingFolders();

            Reports reports;
            const auto snapshot = snapshotOf(attempt(fastReader(30.0), library, nullptr, reports.callback()));
            // Every damage forces the salvage, after which the journals are looked for.
            EXPECT_EQ(reports.stages(), (std::vector<ScanStage>{ScanStage::copyingDatabase, ScanStage::readingDatabase,
                                                                ScanStage::salvaging, ScanStage::readingJournals}));
            const auto found = uuids(snapshot);
            EXPECT_EQ(found.size(), snapshot.assets.size()) << "one asset per photo";
            // The result holds at least the rows the damage left untouched, and only photos from
            // the sound library. Where every row survived, it holds every photo.
            EXPECT_GE(static_cast<std::int64_t>(snapshot.assets.size()), survivors);
            for (const auto& uuid : found) EXPECT_TRUE(all.count(uuid)) << "not a photo of the library: " << uuid;
            if (survivors == rows) {
                EXPECT_EQ(found, all);
            }

            // How it was read, and what was lost. Where the journals know as
            // much as the rebuilt database, they are the base of the result.
            ASSERT_TRUE(snapshot.damage.method);
            if (journals) {
                // With journals either the rebuild or the journals may give the result. Both are
                // accepted, but all photos must be found.
                EXPECT_TRUE(snapshot.damage.severity == Severity::fromJournals ||
                            snapshot.damage.severity == Severity::salvaged);
                EXPECT_EQ(found, all);  // the journals know every photo
            } else {
                EXPECT_EQ(snapshot.damage.severity, Severity::salvaged);
                // Without journals, a wiped header is described by the first-page sentence and
                // every other damage by the rebuilt sentence.
                EXPECT_TRUE(snapshot.damage.method->starts_with(std::string(label) == "zeroed first page"
                                                                    ? LibraryReader::firstPageSentence
                                                                    : LibraryReader::rebuiltSentence))
                    << *snapshot.damage.method;
                ASSERT_FALSE(snapshot.damage.tables.empty());
                EXPECT_EQ(snapshot.damage.tables[0].purpose, "Photos and videos");
                // The first table listed is the photo table, and its rows read equal the photos in
                // the result. The first loss line repeats the method.
                EXPECT_EQ(snapshot.damage.tables[0].rowsRead, static_cast<std::int64_t>(snapshot.assets.size()));
                const auto lines = snapshot.damage.tableLossLines();
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines[0], *snapshot.damage.method);
                // A photo table that lost rows says so.
                if (static_cast<std::int64_t>(snapshot.assets.size()) < rows) {
                    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                        return line.starts_with("Photos and videos");
                    }));
                }
            }
            EXPECT_EQ(workingFolders(), before);
            testsupport::expectTreeUnchanged(library, state);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, LibraryReaderDamagedRealLibraries,
                         ::testing::Values(RealLibrary{"Test-10.15.7.photoslibrary", "ZGENERICASSET"},
                                           RealLibrary{"Test-13.0.0.photoslibrary", "ZASSET"},
                                           RealLibrary{"Test-14.6.0.photoslibrary", "ZASSET"}),
                         [](const ::testing::TestParamInfo<RealLibrary>& info) {
                             std::string name = info.param.name;
                             name = name.substr(0, name.find(".photoslibrary"));
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(LibraryReaderReal, HiddenDatabaseThenNothing) {
    REQUIRE_SAMPLE("Test-14.6.0.photoslibrary");
    TempDir dir;
    const fs::path library = copySample("Test-14.6.0.photoslibrary", dir / "Test.photoslibrary");
    // Moving the database folder away leaves the journals as the only record.
    fs::rename(library / "database", dir / "database-aside");

    // The journals stand in for the database.
    auto state = testsupport::recordTree(library);
    const auto journals = snapshotOf(attempt(fastReader(30.0), library));
    EXPECT_EQ(journals.damage.severity, Severity::fromJournals);
    EXPECT_FALSE(journals.assets.empty());
    EXPECT_FALSE(journals.userAlbums().empty());
    testsupport::expectTreeUnchanged(library, state);

    // Without journals too, only the files are left, and still there.
    fs::rename(library / "resources", dir / "resources-aside");
    state = testsupport::recordTree(library);
    const auto files = snapshotOf(attempt(fastReader(30.0), library));
    EXPECT_EQ(files, LibraryReader::filesOnly(library, "Test", std::string(LibraryReader::nothingToReadMethod)));
    testsupport::expectTreeUnchanged(library, state);
    std::size_t originals = 0;
    for (const auto& entry : fs::recursive_directory_iterator(library / "originals"))
        originals += entry.is_regular_file() ? 1 : 0;
    EXPECT_GT(originals, 0u);
}
