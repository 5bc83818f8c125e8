#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/Calendar.h"
#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/StandardRecovery.h"
#include "recovery-engine/recovery/VantorEngine.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/stores/StandardModules.h"
#include "support/AddressBookBuilder.h"
#include "support/CalendarBuilder.h"
#include "support/PlistWriter.h"
#include "support/PrivateMountNamespace.h"
#include "support/SafariBuilder.h"
#include "support/VoiceMemosBuilder.h"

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

    // Which seams a whole run passes, in order (in a scratch tree). Counted
    // in a child too, so that it starts from the same journal state (the
    // flush count runs across runs) as the children that are killed.
    std::vector<RecoverySeam> seams;
    {
        testsupport::TempDir scratch("crash-count");
        fs::create_directories(scratch / "Dest");
        const fs::path log = scratch / "seams";
        const pid_t counter = ::fork();
        ASSERT_GE(counter, 0);
        if (counter == 0) {
            std::string kinds;
            setRecoverySeamHook([&](RecoverySeam seam) { kinds.push_back(static_cast<char>('a' + static_cast<int>(seam))); });
            try {
                scenario(scratch.path(), scratch / "journal");
            } catch (...) {
                ::_exit(4);
            }
            setRecoverySeamHook({});
            testsupport::writeFile(log, kinds);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(counter, &status, 0), counter);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (char kind : testsupport::readFile(log)) seams.push_back(static_cast<RecoverySeam>(kind - 'a'));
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

// An older Mac's home copied to a folder: contacts, Safari's bookmarks and
// tab groups, recordings with their audio.
std::shared_ptr<const SourceAccess> oldMac(const fs::path& home, std::vector<platform::plist::Value> bar) {
    namespace sp = testsupport::safariplist;
    using testsupport::SQLCell;
    testsupport::CoreDataAddressBookBuilder book(home / "Library/Application Support/AddressBook/AddressBook-v22.abcddb");
    book.record(1, {{"ZFIRSTNAME", SQLCell(std::string("Ann"))}, {"ZUNIQUEID", SQLCell(std::string("ANN"))}});
    book.phone(1, SQLCell(std::string("_$!<Mobile>!$_")), SQLCell(std::string("111")));
    book.record(2, {{"ZFIRSTNAME", SQLCell(std::string("Bob"))}, {"ZUNIQUEID", SQLCell(std::string("BOB"))}});
    book.close();
    testsupport::writeFile(home / "Library/Safari/Bookmarks.plist",
                           testsupport::plist::toBinaryPlist(sp::root({sp::folder("BookmarksBar", std::move(bar))})));
    auto tabs = testsupport::SafariTableBuilder::tabs(home / "Library/Containers/com.apple.Safari/Data/Library/Safari/SafariTabs.db");
    tabs.folder(1, 0, "Trip", {{"external_uuid", std::string("G-TRIP")}});
    tabs.leaf(2, 1, "t", "https://t.example/");
    tabs.close();
    testsupport::VoiceMemosBuilder memos(home / "Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings/CloudRecordings.db");
    memos.recording({{"ZPATH", SQLCell(std::string("one.m4a"))}, {"ZUNIQUEID", SQLCell(std::string("M-1"))},
                     {"ZCUSTOMLABEL", SQLCell(std::string("One"))}, {"ZDATE", SQLCell(700000000.0)}});
    memos.recording({{"ZPATH", SQLCell(std::string("two.m4a"))}, {"ZUNIQUEID", SQLCell(std::string("M-2"))},
                     {"ZCUSTOMLABEL", SQLCell(std::string("Two"))}, {"ZDATE", SQLCell(700000100.0)}});
    memos.audio("one.m4a", std::string(300000, 'a'));
    memos.audio("two.m4a", std::string(1000, 'b'));
    memos.close();
    testsupport::CalendarDatabaseBuilder calendar(home / "Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb");
    calendar.event(SQLCell(std::string("Dinner")), 733622400.0, calendar.calendar(SQLCell(std::string("Home"))),
                   {{"unique_identifier", SQLCell(std::string("E-DINNER"))}});
    calendar.close();
    return std::make_shared<MacTreeAccess>(
        VantorSource{"old", VantorSourceKind::folder, "Old Mac", std::nullopt, home.native(), false, std::nullopt}, home,
        10, false);
}

std::vector<RecoverableItem> everything(const std::shared_ptr<const SourceAccess>& source) {
    RunControl control;
    const ScanReport report = VantorEngine(StandardModules::all()).scan(std::nullopt, nullptr, {source.get()}, control);
    std::vector<RecoverableItem> items;
    for (const auto& module : report.modules) items.insert(items.end(), module.items.begin(), module.items.end());
    return items;
}

// The whole run, app by app, read from a scan's items and killed at every
// seam of its writers: the next start's sweep leaves the destination as it was.
TEST(RecoveryCrashTest, FullRunsKilledAtEverySeamAreUndone) {
    platform::calendar::ScopedCurrentZone zone("UTC");
    testsupport::TempDir sources("crash-sources");
    const auto source = oldMac(sources / "home",
                               {testsupport::safariplist::leaf("https://b.example/", "b", std::nullopt, std::string("BM-B"))});
    const auto items = everything(source);
    ASSERT_EQ(items.size(), 7u);  // two contacts, a group, a bookmark, an event, two recordings
    const SourceMap map{{source->source().id, source}};
    const auto scenario = [&](const fs::path& root, const fs::path& journal) {
        RecoveryJournal::begin(journal);
        const RecoveryFolder folder(root / "Dest/A", root / "home");
        RunControl control;
        for (VantorAppID app :
             {VantorAppID::contacts, VantorAppID::safari, VantorAppID::calendarReminders, VantorAppID::voiceMemos})
            (void)VantorRecovery::recover(app, items, map, folder, control, platform::Date::fromUnix(1767225600.0));
    };
    // What a whole run makes, learnt from one in a scratch tree.
    std::vector<std::string> made;
    {
        testsupport::TempDir scratch("crash-made");
        fs::create_directories(scratch / "Dest");
        scenario(scratch.path(), scratch / "journal");
        RecoveryJournal::finish();
        for (const auto& entry : fs::recursive_directory_iterator(scratch / "Dest/A"))
            made.push_back(fs::relative(entry.path(), scratch.path()).string());
    }
    // The combined file, two cards and their folder, the bookmark file, a list
    // and its folder, the calendar file, two copies, the index.
    EXPECT_EQ(made.size(), 11u) << testing::PrintToString(made);
    killAtEverySeam(scenario, made);
    EXPECT_EQ(testsupport::readFile(sources / "home/Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings/one.m4a"),
              std::string(300000, 'a'));
}

// A run whose writer fails on a full disk removes everything it made, the
// prepared folder included, and throws the writer's error unchanged.
TEST(RecoveryCrashTest, FailingRunOnAFullDiskLeavesNothing) {
    testsupport::TempDir dir("full-run");
    std::vector<platform::plist::Value> bar;
    for (int i = 0; i < 400; ++i)
        bar.push_back(testsupport::safariplist::leaf("https://long.example/" + std::to_string(i) + "/" + std::string(1000, 'x'),
                                                     "Link " + std::to_string(i), std::nullopt,
                                                     "BM-" + std::to_string(i)));
    const auto source = oldMac(dir / "source", std::move(bar));
    const auto items = everything(source);
    const SourceMap map{{source->source().id, source}};
    const fs::path mountPoint = dir / "small";
    fs::create_directories(mountPoint);
    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0)
            return std::string("mount: ") + std::strerror(errno);
        RecoveryJournal::begin(dir / "journal");
        std::string problems;
        try {
            const RecoveryFolder folder(mountPoint / "Out/Deeper", dir / "home");
            RunControl control;
            (void)VantorRecovery::recover(VantorAppID::safari, items, map, folder, control, platform::Date::fromUnix(0));
            problems += "the run succeeded\n";
        } catch (const RecoveryError& error) {
            const std::string expected =
                RecoveryError::cannotWrite((mountPoint / "Out/Deeper/Safari Bookmarks.html").string(), ENOSPC).message();
            if (error.message() != expected) problems += "message: " + error.message() + "\n";
        } catch (const std::exception& error) {
            problems += std::string("unexpected: ") + error.what() + "\n";
        }
        if (!fs::is_empty(mountPoint)) problems += "something was left behind\n";
        RecoveryJournal::finish();
        return problems;
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}

}  // namespace
}  // namespace vantor
