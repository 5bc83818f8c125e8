#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "recovery-engine/recovery/RecoveryFolder.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/RecoverySeams.h"
#include "recovery-engine/recovery/SafariWriter.h"
#include "recovery-engine/recovery/VCardWriter.h"
#include "recovery-engine/recovery/VoiceMemosWriter.h"
#include "support/TempDir.h"
#include "support/TreeState.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

// Paths, kinds and contents of a tree; times are left out, since making and
// removing items moves the folders' times.
std::map<fs::path, std::pair<fs::file_type, std::string>> shape(const fs::path& root) {
    std::map<fs::path, std::pair<fs::file_type, std::string>> out;
    for (const auto& [path, entry] : testsupport::recordTree(root, false).entries) out[path] = {entry.type, entry.digest};
    return out;
}

// What one recovery does: folders two levels deep, files, a subfolder.
void recoverSomething(const fs::path& root, const fs::path& journal) {
    RecoveryJournal::begin(journal);
    RecoveryFolder folder(root / "Dest/A/B", root / "home");
    (void)folder.write(std::string(2048, 'x'), "one.txt");
    (void)folder.write(std::string(100, 'y'), "two.txt");
    RecoveryFolder sub(root / "Dest/A/B/Sub", root / "home");
    (void)sub.write("three", "three.txt");
}

using Scenario = std::function<void(const fs::path& root, const fs::path& journal)>;

// Runs the scenario once to learn its seams, then once per seam in a child
// killed there; after each, the sweep must leave the tree as it was, except
// for a file the user put into a folder the run made.
void killAtEverySeam(const Scenario& scenario, const std::vector<std::string>& runItems) {
    testsupport::TempDir dir("crash");
    const fs::path root = dir / "root";
    const fs::path journal = dir / "journal";
    fs::create_directories(root / "Dest");
    fs::create_directories(root / "home");
    testsupport::writeFile(root / "Dest/existing.txt", "the user's");

    // Which seams a whole run passes, in order (in a scratch tree).
    std::vector<RecoverySeam> seams;
    {
        testsupport::TempDir scratch("crash-count");
        fs::create_directories(scratch / "Dest");
        setRecoverySeamHook([&](RecoverySeam seam) { seams.push_back(seam); });
        scenario(scratch.path(), scratch / "journal");
        setRecoverySeamHook({});
        RecoveryJournal::finish();
    }
    ASSERT_GT(seams.size(), 10u);

    const auto before = shape(root);
    for (std::size_t k = 0; k < seams.size(); ++k) {
        SCOPED_TRACE("killed at seam " + std::to_string(k) + " of kind " + std::to_string(static_cast<int>(seams[k])));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::size_t seen = 0;
            setRecoverySeamHook([&](RecoverySeam) {
                if (seen++ == k) ::raise(SIGKILL);
            });
            try {
                scenario(root, journal);
            } catch (...) {
            }
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // The user puts a file into a folder the run made, before the sweep.
        const bool userFile = fs::is_directory(root / "Dest/A");
        if (userFile) testsupport::writeFile(root / "Dest/A/user.txt", "mine");

        const auto recovery = RecoveryJournal::sweep(journal);
        EXPECT_TRUE(recovery.failed.empty());
        EXPECT_TRUE(recovery.unreachable.empty());
        EXPECT_TRUE(fs::is_empty(journal)) << "the journal file stays after a complete undo";

        auto expected = before;
        if (userFile) {
            expected[root / "Dest/A"] = {fs::file_type::directory, ""};
            expected[root / "Dest/A/user.txt"] = shape(root)[root / "Dest/A/user.txt"];
        }
        auto now = shape(root);
        if (seams[k] == RecoverySeam::folderCreated || seams[k] == RecoverySeam::journalLineStarted) {
            // Killed after an item was made and before its journal line was
            // whole: that one item, still empty, cannot be known to be ours
            // (nor can the folders above it). Nothing else may stay.
            std::size_t unknownFiles = 0;
            for (const std::string& name : runItems) {
                const fs::path extra = root / name;
                if (!now.count(extra)) continue;
                if (fs::is_directory(extra)) {
                    now.erase(extra);
                } else if (fs::file_size(extra) == 0) {
                    now.erase(extra);
                    ++unknownFiles;
                }
            }
            EXPECT_LE(unknownFiles, 1u);
        }
        EXPECT_EQ(now, expected);

        fs::remove_all(root / "Dest/A");
    }
}

TEST(RecoveryCrashTest, KilledAtEverySeamIsUndoneByTheNextSweep) {
    killAtEverySeam(recoverSomething, {"Dest/A/B/Sub/three.txt", "Dest/A/B/two.txt", "Dest/A/B/one.txt", "Dest/A/B/Sub", "Dest/A/B"});
}

// A source folder of recordings, outside the tree under test.
class RecordingsSource : public SourceAccess {
public:
    explicit RecordingsSource(fs::path folder) : folder_(std::move(folder)) {}
    VantorSource source() const override { return source_; }
    std::vector<StoreFile> storeFiles(const StoreLocation&) const override { return {}; }
    std::optional<StoreFile> companionFile(const std::string& name, const StoreFile&) const override {
        if (!fs::exists(folder_ / name)) return std::nullopt;
        return StoreFile{folder_ / name, name, false};
    }
    std::vector<StoreLocation::UnverifiedPlace> unverifiedFinds(const StoreLocation&) const override { return {}; }

private:
    fs::path folder_;
    VantorSource source_;
};

TEST(RecoveryCrashTest, WritersKilledAtEverySeamAreUndone) {
    testsupport::TempDir recordings("crash-recordings");
    testsupport::writeFile(recordings / "one.m4a", std::string(300000, 'a'));
    testsupport::writeFile(recordings / "two.m4a", std::string(1000, 'b'));
    const auto scenario = [&](const fs::path& root, const fs::path& journal) {
        RecoveryJournal::begin(journal);
        const RecoveryFolder folder(root / "Dest/A", root / "home");
        RunControl control;
        VCardWriter::Contact ann, bob;
        ann.displayName = "Ann";
        bob.displayName = "Bob";
        (void)VCardWriter().recoverContacts({ann, bob}, folder, "Contacts", true, control);
        (void)SafariWriter().recoverSafari({{"Trip", std::nullopt, {{"t", "https://t.example/"}}}},
                                           {{"b", "https://b.example/", {}, false, {}}}, folder, control);
        VoiceMemosWriter::Memo one, two;
        one.title = "One";
        one.audioName = "one.m4a";
        one.store = StoreFile{recordings / "db", "db", false};
        two = one;
        two.title = "Two";
        two.audioName = "two.m4a";
        (void)VoiceMemosWriter().recoverMemos({one, two}, RecordingsSource(recordings.path()), folder, control);
    };
    killAtEverySeam(scenario, {"Dest/A/Contacts.vcf", "Dest/A/Single cards/Ann.vcf", "Dest/A/Single cards/Bob.vcf",
                               "Dest/A/Single cards", "Dest/A/Safari Bookmarks.html", "Dest/A/Tab group URLs/Trip.txt",
                               "Dest/A/Tab group URLs", "Dest/A/One.m4a", "Dest/A/Two.m4a", "Dest/A/Voice Memos index.csv"});
    EXPECT_EQ(testsupport::readFile(recordings / "one.m4a"), std::string(300000, 'a'));
}

}  // namespace
}  // namespace vantor
