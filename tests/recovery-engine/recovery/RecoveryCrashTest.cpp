#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "recovery-engine/recovery/RecoveryFolder.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/RecoverySeams.h"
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

TEST(RecoveryCrashTest, KilledAtEverySeamIsUndoneByTheNextSweep) {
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
        recoverSomething(scratch.path(), scratch / "journal");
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
                recoverSomething(root, journal);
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
            for (const char* name : {"Dest/A/B/Sub/three.txt", "Dest/A/B/two.txt", "Dest/A/B/one.txt", "Dest/A/B/Sub", "Dest/A/B"}) {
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

}  // namespace
}  // namespace vantor
