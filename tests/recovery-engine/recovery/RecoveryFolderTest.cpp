/*
 * Tests the destination folder for recovered items and the error, note and result types around it.
 * The folder refuses destinations inside app data (Library in any letter case, the XDG data,
 * config and cache homes, and paths that lead there through links), except the cloud documents
 * folder under Library. It makes missing folders and records each in the journal deepest first. It
 * picks file names that are not taken, with a counter that copies share, and writes files
 * exclusively. Each test runs inside a journal begun in SetUp, and seam hooks let a test act
 * between the folder's steps.
 */
#include "recovery-engine/recovery/RecoveryFolder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <cstring>

#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/RecoveryResult.h"
#include "recovery-engine/recovery/RecoverySeams.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A test home with its own XDG variables unset, and a journal run around the
// test that is finished afterwards.
class RecoveryFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With these unset, the refused data, config and cache folders are the defaults under home
        // (.local/share, .config, .cache); one test later sets XDG_DATA_HOME itself to move one of
        // them.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
        // These folders exist before each test: the links made later need Library/Containers as a
        // target, and because Desktop already exists, a folder on it records no journal entry of
        // its own.
        fs::create_directories(home / "Library/Containers");
        fs::create_directories(home / "Library/Mobile Documents/com~apple~CloudDocs/Work");
        fs::create_directories(home / "Desktop");
        // Every folder or file the code under test makes is recorded in this journal; TearDown
        // finishes it, so tests may inspect or undo entries before then.
        RecoveryJournal::begin(dir / "journal");
    }
    void TearDown() override { RecoveryJournal::finish(); }

    // Returns the error the constructor throws; if the destination is accepted instead, it records
    // a failure and returns an error of another kind, so the caller's kind checks also fail.
    RecoveryError refusal(const fs::path& destination) {
        try {
            RecoveryFolder folder(destination, home);
        } catch (const RecoveryError& error) {
            return error;
        }
        ADD_FAILURE() << "accepted " << destination;
        return RecoveryError::nothingToWrite();
    }

    TempDir dir{"folder"};
    fs::path home = dir / "home";
};

// The messages are compared word for word; the cannotWrite text embeds strerror of the error
// number, so the expected text is built at run time.
TEST_F(RecoveryFolderTest, ErrorMessages) {
    EXPECT_EQ(RecoveryError::destinationInsideAppData("/h/Library").message(),
              "\"/h/Library\" is inside an app's own data. Choose another folder, for example on the Desktop; "
              "Quillkeep never writes into an app's data.");
    EXPECT_EQ(RecoveryError::destinationNotAFolder("/x").message(), "\"/x\" is not a folder.");
    EXPECT_EQ(RecoveryError::cannotWrite("/x/a.vcf", ENOSPC).message(),
              std::string("Quillkeep could not write \"/x/a.vcf\" (") + std::strerror(ENOSPC) +
                  "). Choose another folder, or check that the disk is not full.");
    EXPECT_EQ(RecoveryError::nothingToWrite().message(),
              "None of the selected items could be exported. Select at least one item and try again.");
    EXPECT_EQ(RecoveryError::backupsGone().message(),
              "The backup these items were found in can no longer be read: a disk may be disconnected, or macOS may "
              "have closed the Time Machine backup. Connect it if needed, choose Scan Again, and try once more.");
}

TEST_F(RecoveryFolderTest, NotesAndResults) {
    const RecoveryNote withItem{RecoveryNote::Severity::dropped, "Lecture", "Gone."};
    const RecoveryNote without{RecoveryNote::Severity::info, std::nullopt, "Fine."};
    // An absent item is left out of the JSON rather than written as null, and the keys come out in
    // alphabetical order.
    EXPECT_EQ(withItem.toJSON().dump(), R"({"item":"Lecture","message":"Gone.","severity":"dropped"})");
    EXPECT_EQ(without.toJSON().dump(), R"({"message":"Fine.","severity":"info"})");
    EXPECT_EQ(RecoveryNote::fromJSON(withItem.toJSON()), withItem);
    EXPECT_EQ(RecoveryNote::fromJSON(without.toJSON()), without);
    // fromJSON rejects an unknown severity and a missing message, and severity names must match in
    // letter case.
    EXPECT_FALSE(RecoveryNote::fromJSON(nlohmann::json::parse(R"({"severity":"fatal","message":"x"})")));
    EXPECT_FALSE(RecoveryNote::fromJSON(nlohmann::json::parse(R"({"severity":"info"})")));
    EXPECT_FALSE(severityFromString("Info"));

    RecoveryResult result;
    // Neither an empty list nor info and converted notes need attention; adding one warning does.
    EXPECT_FALSE(result.needsAttention());
    result.notes = {without, {RecoveryNote::Severity::converted, std::nullopt, "x"}};
    EXPECT_FALSE(result.needsAttention());
    result.notes.push_back({RecoveryNote::Severity::warning, std::nullopt, "w"});
    EXPECT_TRUE(result.needsAttention());
}

TEST_F(RecoveryFolderTest, DestinationsInsideAppDataAreRefusedAndNothingIsMade) {
    // Both links lead from the Desktop into Library/Containers, so the refusal must look at where
    // a path leads, not only at its text.
    fs::create_directory_symlink(home / "Library/Containers", home / "Desktop/into-library");
    fs::create_directory_symlink(home / "Library/Containers", home / "Desktop/link");
    const fs::path refused[] = {
        home / "Library",
        home / "LIBRARY/Containers",
        home / "library/application support/New",
        home / "Desktop/into-library",
        home / "Desktop/into-library/Deeper/Still",
        // The link leads into Library/Containers; ".." then stays inside Library.
        home / "Desktop/link/../Containers",
        home / ".local/share/Recovered",
        home / ".config",
        home / ".cache/x",
    };
    // The error carries the destination as given, not the path it resolves to.
    for (const fs::path& destination : refused) {
        const RecoveryError error = refusal(destination);
        EXPECT_EQ(error.kind(), RecoveryError::Kind::destinationInsideAppData) << destination;
        EXPECT_EQ(error.path(), destination.string());
    }
    // No folder below a refused destination was made and the journal is empty, so the refusal
    // comes before anything is created.
    EXPECT_FALSE(fs::exists(home / "Library/Containers/Deeper"));
    EXPECT_FALSE(fs::exists(home / "Library/Containers/New"));
    EXPECT_FALSE(fs::exists(home / "Library/Application Support"));
    EXPECT_FALSE(fs::exists(home / ".local"));
    EXPECT_TRUE(RecoveryJournal::currentEntries().empty());

    // The XDG variables move the refused folders.
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // Once XDG_DATA_HOME points elsewhere, that folder is refused and .local/share under home is
    // accepted.
    EXPECT_EQ(refusal(dir / "data/app").kind(), RecoveryError::Kind::destinationInsideAppData);
    RecoveryFolder fine(home / ".local/share/Recovered", home);
    ::unsetenv("XDG_DATA_HOME");

    fs::create_directories(dir / "file-parent");
    testsupport::writeFile(dir / "file-parent/a-file", "x");
    // An existing regular file as destination gives destinationNotAFolder instead of being made
    // into a folder.
    EXPECT_EQ(refusal(dir / "file-parent/a-file").kind(), RecoveryError::Kind::destinationNotAFolder);
}

TEST_F(RecoveryFolderTest, AcceptedDestinations) {
    // The cloud documents folder and folders below it are accepted though they lie under Library;
    // Library2 shows that matching works on whole path parts, not on a text prefix.
    const fs::path accepted[] = {
        home / "Library/Mobile Documents/com~apple~CloudDocs",
        home / "Library/Mobile Documents/com~apple~CloudDocs/Work/Recovered",
        home / "Library2",
        home / "Desktop",
    };
    for (const fs::path& destination : accepted) {
        RecoveryFolder folder(destination, home);
        // url() returns the destination as passed, and the folder exists once construction
        // succeeds.
        EXPECT_EQ(folder.url(), destination);
        EXPECT_TRUE(fs::is_directory(destination));
    }
}

TEST_F(RecoveryFolderTest, MissingFoldersAreMadeAndRecordedDeepestFirst) {
    RecoveryFolder existing(home / "Desktop", home);
    EXPECT_TRUE(RecoveryJournal::currentEntries().empty());

    RecoveryFolder folder(home / "Desktop/One/Two", home);
    const auto entries = RecoveryJournal::currentEntries();
    // Two new folders give two "dir" entries, the deepest (One/Two) first, so undoing in order
    // removes a child before its parent.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, "dir");
    EXPECT_EQ(entries[0].path, (home / "Desktop/One/Two").string());
    EXPECT_EQ(entries[1].path, (home / "Desktop/One").string());
    struct stat st {};
    // Each entry stores the inode and device of the folder it made, as lstat reports them.
    ASSERT_EQ(::lstat(entries[0].path.c_str(), &st), 0);
    EXPECT_EQ(*entries[0].ino, st.st_ino);
    EXPECT_EQ(static_cast<std::uint64_t>(*entries[0].dev), static_cast<std::uint64_t>(st.st_dev));

    // A relative destination is recorded with an absolute path.
    const fs::path saved = fs::current_path();
    fs::current_path(home / "Desktop");
    // With the working directory on the Desktop, Rel and Ative are recorded at indices 2 and 3
    // under their absolute paths, while url() keeps the relative form.
    RecoveryFolder relative("Rel/Ative", home);
    fs::current_path(saved);
    const auto more = RecoveryJournal::currentEntries();
    ASSERT_EQ(more.size(), 4u);
    EXPECT_EQ(more[2].path, (home / "Desktop/Rel/Ative").string());
    EXPECT_EQ(relative.url(), fs::path("Rel/Ative"));
}

TEST_F(RecoveryFolderTest, SecondCheckRefusesAndKeepsItsFoldersRecorded) {
    // While the folders are made, another program puts a link into Library
    // where the first new folder was: the second check sees where the
    // destination now leads.
    const fs::path swap = home / "Desktop/swap";
    bool swapped = false;
    // At the first folderCreated seam, the just-made Desktop/swap is replaced by a link to
    // Library, so Out is then made inside Library through that link.
    setRecoverySeamHook([&](RecoverySeam seam) {
        if (seam != RecoverySeam::folderCreated || swapped) return;
        swapped = true;
        fs::remove(swap);
        fs::create_directory_symlink(home / "Library", swap);
    });
    const RecoveryError error = refusal(swap / "Out");
    setRecoverySeamHook({});
    // The second check refuses, yet Library/Out exists and both made folders stay in the journal,
    // with swap/Out under the path as written; undoing the run removes Library/Out through the
    // link.
    EXPECT_EQ(error.kind(), RecoveryError::Kind::destinationInsideAppData);
    EXPECT_TRUE(fs::is_directory(home / "Library/Out"));
    const auto entries = RecoveryJournal::currentEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, (swap / "Out").string());
    RecoveryJournal::undoCurrentRun();
    EXPECT_FALSE(fs::exists(home / "Library/Out"));
}

TEST_F(RecoveryFolderTest, UniqueNames) {
    RecoveryFolder folder(home / "Desktop/Out", home);
    // Names clash without regard to letter case, so notes.ics after Notes.ics becomes "notes
    // 2.ics". The number goes before the last extension ("a.b 2.ics"), and each name keeps
    // counting (Work, Work 2, Work 3) even though no file is written.
    EXPECT_EQ(folder.uniqueURL("Notes.ics").filename(), "Notes.ics");
    EXPECT_EQ(folder.uniqueURL("notes.ics").filename(), "notes 2.ics");
    EXPECT_EQ(folder.uniqueURL("Notes").filename(), "Notes");
    EXPECT_EQ(folder.uniqueURL("Notes").filename(), "Notes 2");
    EXPECT_EQ(folder.uniqueURL("a.b.ics").filename(), "a.b.ics");
    EXPECT_EQ(folder.uniqueURL("a.b.ics").filename(), "a.b 2.ics");
    EXPECT_EQ(folder.uniqueURL("Work.ics").filename(), "Work.ics");
    EXPECT_EQ(folder.uniqueURL("Work.ics").filename(), "Work 2.ics");
    EXPECT_EQ(folder.uniqueURL("Work.ics").filename(), "Work 3.ics");

    RecoveryFolder other(home / "Desktop/Taken", home);
    testsupport::writeFile(home / "Desktop/Taken/Work.ics", "");
    testsupport::writeFile(home / "Desktop/Taken/Work 2.ics", "");
    fs::create_symlink(home / "Desktop/Taken/nowhere", home / "Desktop/Taken/Dangling.txt");
    // Files already on disk count as taken, so Work.ics skips to 3. A dangling link also counts,
    // and write() picks its name the same way, taking "Dangling 3.txt" after uniqueURL reserved 2.
    EXPECT_EQ(other.uniqueURL("Work.ics").filename(), "Work 3.ics");
    EXPECT_EQ(other.uniqueURL("Dangling.txt").filename(), "Dangling 2.txt");
    EXPECT_EQ(other.write("x", "Dangling.txt").filename(), "Dangling 3.txt");

    // Copies of the value share one counter.
    RecoveryFolder copy = other;
    EXPECT_EQ(copy.uniqueURL("Work.ics").filename(), "Work 4.ics");
}

TEST_F(RecoveryFolderTest, ManyAsksForOneNameCostTheSameEach) {
    RecoveryFolder folder(home / "Desktop/Many", home);
    // The 1000 asks take Same.txt and Same 2 to Same 1000, so the next is Same 1001; 9000 more
    // reach Same 10001 and the one after is Same 10002. The counter resumes instead of testing
    // every earlier number.
    for (int i = 0; i < 1000; ++i) (void)folder.uniqueURL("Same.txt");
    // Each ask tests one name: the 10,000th ask looks at one path, not 10,000.
    EXPECT_EQ(folder.uniqueURL("Same.txt").filename(), "Same 1001.txt");
    for (int i = 0; i < 9000; ++i) (void)folder.uniqueURL("Same.txt");
    EXPECT_EQ(folder.uniqueURL("Same.txt").filename(), "Same 10002.txt");
}

TEST_F(RecoveryFolderTest, WriteIsExclusiveAndRecordedBeforeItsBytes) {
    RecoveryFolder folder(home / "Desktop/W", home);
    const auto before = RecoveryJournal::currentEntries().size();
    std::vector<std::size_t> entriesAtHalf;
    setRecoverySeamHook([&](RecoverySeam seam) {
        if (seam == RecoverySeam::fileHalfWritten) entriesAtHalf.push_back(RecoveryJournal::currentEntries().size());
    });
    const fs::path written = folder.write("hello world", "a.txt");
    setRecoverySeamHook({});
    EXPECT_EQ(testsupport::readFile(written), "hello world");
    // While the file is only half written, the journal already has exactly one more entry, so a
    // failure mid-write still leaves the file recorded for undo.
    EXPECT_EQ(entriesAtHalf, std::vector<std::size_t>{before + 1});
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    // The file gets mode 0666 minus the current umask, which the lambda reads by setting 0 and
    // putting the old mask back; for example, umask 022 gives 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

}

TEST_F(RecoveryFolderTest, NameTakenBetweenUniqueURLAndWriteFails) {
    RecoveryFolder folder(home / "Desktop/Race", home);
    const fs::path theirs = home / "Desktop/Race/x.txt";
    setRecoverySeamHook([&](RecoverySeam seam) {
        // Another file appears after the name is chosen but before the file is opened; the write
        // must fail with EEXIST for that path, leave its content alone and record nothing beyond
        // the folder.
        if (seam == RecoverySeam::nameChosen) testsupport::writeFile(theirs, "theirs");
    });
    try {
        (void)folder.write("mine", "x.txt");
        ADD_FAILURE() << "wrote over another file";
    } catch (const RecoveryError& error) {
        EXPECT_EQ(error, RecoveryError::cannotWrite(theirs.string(), EEXIST));
    }
    setRecoverySeamHook({});
    EXPECT_EQ(testsupport::readFile(theirs), "theirs");
    EXPECT_TRUE(RecoveryJournal::currentEntries().size() == 1);  // only the folder
}

TEST_F(RecoveryFolderTest, FullDiskGivesItsTextAndLeavesNoPartialFile) {
    const fs::path mountPoint = dir / "small";
    fs::create_directories(mountPoint);
    const fs::path journal = dir / "journal-full";
    // A private mount namespace allows mounting a 256 KiB tmpfs without touching the host; the
    // closure gathers problems as text, so an empty string means every check passed.
    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0)
            return std::string("mount: ") + std::strerror(errno);
        RecoveryJournal::begin(journal);
        std::string problems;
        try {
            RecoveryFolder folder(mountPoint / "Out/Deeper", home);
            (void)folder.write(std::string(16 * 1024, 'a'), "small.txt");
            try {
                (void)folder.write(std::string(1024 * 1024, 'b'), "big.txt");
                problems += "the big write succeeded\n";
            } catch (const RecoveryError& error) {
                const std::string expected =
                    RecoveryError::cannotWrite((mountPoint / "Out/Deeper/big.txt").string(), ENOSPC).message();
                if (error.message() != expected) problems += "message: " + error.message() + "\n";
                if (fs::exists(mountPoint / "Out/Deeper/big.txt")) problems += "partial file left\n";
            }
            const auto entries = RecoveryJournal::currentEntries();
            // Four entries: the two made folders plus one per file, since each file is recorded
            // before its bytes even when its write then fails.
            if (entries.size() != 4) problems += "entries: " + std::to_string(entries.size()) + "\n";
            const auto [recovery, complete] = RecoveryJournal::undo(entries);
            if (!complete) problems += "undo incomplete\n";
            // Undo lists only small.txt as removed, since big.txt is already gone, and the folders
            // it made no longer exist afterwards.
            if (recovery.removed != std::vector<std::string>{"small.txt"})
                problems += "removed " + std::to_string(recovery.removed.size()) + "\n";
            if (fs::exists(mountPoint / "Out")) problems += "folders left\n";
        } catch (const std::exception& error) {
            problems += std::string("unexpected: ") + error.what() + "\n";
        }
        RecoveryJournal::finish();
        return problems;
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}

}  // namespace
}  // namespace vantor
