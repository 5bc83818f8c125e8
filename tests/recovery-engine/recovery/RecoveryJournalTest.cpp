/*
 * Tests the process-wide recovery journal. begin opens a run file in a folder, and record both
 * appends one JSON line per entry and keeps the entry in memory. finish ends the run and deletes
 * its run file. undo removes recorded files and folders whose identity still matches, and sweep
 * replays run files left by processes that are no longer running. Helpers build entries from a
 * path's current identity, write run files by hand, and produce the pid of an exited, reaped
 * child. Because journal state and the seam hook outlive a single test, the fixture clears both
 * after each one.
 */
#include "recovery-engine/recovery/RecoveryJournal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/Text.h"
#include "recovery-engine/recovery/RecoverySeams.h"
#include "support/RecoveryPython.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using RecoveryJournal::Entry;
using testsupport::TempDir;

// Returns nothing when the folder does not exist, so a test can check that finish left no run file
// without requiring the folder to remain.
std::vector<fs::path> runFiles(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!fs::exists(folder)) return out;
    for (const auto& item : fs::directory_iterator(folder)) out.push_back(item.path());
    return out;
}

// The entry carries the identity the path has now, so undo treats it as unchanged unless the test
// later replaces, renames or alters it.
Entry entryOf(const fs::path& path, const std::string& kind) {
    const auto id = identityOf(AT_FDCWD, path.c_str());
    EXPECT_TRUE(id) << path;
    return Entry{kind, path.string(), id->dev, id->ino, id->btime};
}

// A run file as a process of that id would have left it.
fs::path writeRunFile(const fs::path& folder, const std::string& name, const std::vector<Entry>& entries) {
    fs::create_directories(folder);
    std::string text;
    // Each entry becomes one newline-ended line, the same shape record appends to a live run file.
    for (const Entry& entry : entries) text += entry.encoded() + "\n";
    testsupport::writeFile(folder / name, text);
    return folder / name;
}

// The child exits at once and waitpid reaps it before its pid is returned, so sweep sees a run
// file named with this pid as one whose owner has ended.
pid_t deadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// TearDown clears the seam hook and finishes any run. Without this, a run begun in one test would
// take the next test's records, and a leftover hook would count its seams.
class RecoveryJournalTest : public ::testing::Test {
protected:
    void TearDown() override {
        setRecoverySeamHook({});
        RecoveryJournal::finish();
    }
    TempDir dir{"journal"};
    fs::path journal = dir / "journal";
    fs::path out = dir / "out";
};

TEST_F(RecoveryJournalTest, RunFileNameModeAndLines) {
    ::umask(022);
    // The nested folder does not exist yet; begin creates it along with the run file.
    RecoveryJournal::begin(journal / "deeper");
    ASSERT_TRUE(RecoveryJournal::isActive());
    const auto files = runFiles(journal / "deeper");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(RecoveryJournal::currentFile(), files[0]);
    // The expected name is run-, the current pid, an uppercase hex UUID in 8-4-4-4-12 groups, and
    // .jsonl.
    const std::regex name("run-" + std::to_string(::getpid()) +
                          "-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.jsonl");
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), name)) << files[0];
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A run file that has just been begun holds no lines.
    EXPECT_EQ(st.st_size, 0);

    // The path mixes a quote, a backslash and a newline. dev is negative and ino is the largest
    // 64-bit unsigned value, so both signed and unsigned numbers must be written in full. The
    // absent btime must be left out of the line.
    RecoveryJournal::record(Entry{"file", "/a/b \"c\"\\d\n", -5, 18446744073709551615ull, std::nullopt});
    RecoveryJournal::record(Entry{"dir", "/x/\u00e9", std::nullopt, std::nullopt, 123});
    const std::string text = testsupport::readFile(files[0]);
    // Slashes are written as \/, the é stays as raw UTF-8, and missing fields are omitted. Keys
    // appear in the order kind, path, dev, ino, btime.
    EXPECT_EQ(text,
              "{\"kind\":\"file\",\"path\":\"\\/a\\/b \\\"c\\\"\\\\d\\n\",\"dev\":-5,\"ino\":18446744073709551615}\n"
              "{\"kind\":\"dir\",\"path\":\"\\/x\\/\u00e9\",\"btime\":123}\n");
    // An outside JSON parser must accept each line. sort_keys and ensure_ascii give an output that
    // does not depend on key order or on raw UTF-8.
    const auto result = testsupport::runDebianPython(R"PY(
import json, sys
for line in open(sys.argv[1], encoding='utf-8').read().splitlines():
    print(json.dumps(json.loads(line), sort_keys=True, ensure_ascii=True))
)PY",
                                                     {files[0].string()});
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    EXPECT_EQ(result.out,
              "{\"dev\": -5, \"ino\": 18446744073709551615, \"kind\": \"file\", \"path\": \"/a/b \\\"c\\\"\\\\d\\n\"}\n"
              "{\"btime\": 123, \"kind\": \"dir\", \"path\": \"/x/\\u00e9\"}\n");

    // Ending the run deletes its run file and leaves the journal inactive.
    RecoveryJournal::finish();
    EXPECT_FALSE(RecoveryJournal::isActive());
    EXPECT_TRUE(runFiles(journal / "deeper").empty());
}

TEST_F(RecoveryJournalTest, EntriesDecodeLeniently) {
    const Entry full{"file", "/p/q", 7, 8, 9};
    // Decoding what encoded produced gives back an equal entry.
    EXPECT_EQ(Entry::decode(full.encoded()), full);
    // Key order does not matter when decoding.
    EXPECT_EQ(Entry::decode(R"({"ino":8,"path":"/p/q","dev":7,"kind":"file","btime":9})"), full);
    // Whitespace and unknown keys, even ones holding nested arrays and objects, are skipped.
    // Missing numbers decode as nullopt.
    EXPECT_EQ(Entry::decode(R"( { "kind" : "dir" , "path" : "/p/q" , "extra" : [1, {"a": null}] } )"),
              (Entry{"dir", "/p/q", std::nullopt, std::nullopt, std::nullopt}));
    // Escaped slashes decode to plain ones. A fractional dev and a negative ino are dropped to
    // nullopt instead of failing the whole line, while a negative dev such as -5 is accepted
    // above.
    EXPECT_EQ(Entry::decode(R"({"kind":"file","path":"\/p\/q","dev":1.5,"ino":-1})"),
              (Entry{"file", "/p/q", std::nullopt, std::nullopt, std::nullopt}));
    // Each of these is rejected: empty text, non-JSON, a missing kind or path, a non-string kind,
    // an unclosed object and trailing text.
    for (const char* bad : {"", "not json", R"({"path":"/x"})", R"({"kind":"file"})", R"({"kind":1,"path":"/x"})",
                            R"({"kind":"file","path":"/x")", R"({"kind":"file","path":"/x"} trailing)"})
        EXPECT_FALSE(Entry::decode(bad)) << bad;
    // A path that is not UTF-8 goes through the line unchanged.
    const Entry raw{"file", std::string("/tmp/caf\xe9\xff/x"), 1, 2, std::nullopt};
    // The bytes 0xE9 0xFF are not valid UTF-8, yet the encoded line still is. Decoding it restores
    // the raw bytes.
    EXPECT_TRUE(platform::text::isValidUTF8(raw.encoded()));
    EXPECT_EQ(Entry::decode(raw.encoded()), raw);
}

// Records made before any begin, and after finish, are dropped. They show up neither in memory nor
// in a run file.
TEST_F(RecoveryJournalTest, RecordsWithoutRunAreLost) {
    RecoveryJournal::record(Entry{"file", "/x", 1, 2, std::nullopt});
    EXPECT_TRUE(RecoveryJournal::currentEntries().empty());
    RecoveryJournal::begin(journal);
    RecoveryJournal::finish();
    RecoveryJournal::record(Entry{"file", "/x", 1, 2, std::nullopt});
    EXPECT_TRUE(RecoveryJournal::currentEntries().empty());
    EXPECT_TRUE(runFiles(journal).empty());
}

// A regular file stands where the journal folder should be, so the run file cannot be created.
// begin still reports an active run, the entry is kept in memory, and undoCurrentRun removes the
// recorded file and returns a count of 1.
TEST_F(RecoveryJournalTest, UnwritableJournalStillKeepsEntries) {
    testsupport::writeFile(dir / "blocker", "a file where the folder should be");
    RecoveryJournal::begin(dir / "blocker/journal");
    ASSERT_TRUE(RecoveryJournal::isActive());
    fs::create_directories(out);
    testsupport::writeFile(out / "a.txt", "a");
    RecoveryJournal::recordFile(out / "a.txt");
    ASSERT_EQ(RecoveryJournal::currentEntries().size(), 1u);
    EXPECT_EQ(RecoveryJournal::undoCurrentRun(), 1);
    EXPECT_FALSE(fs::exists(out / "a.txt"));
}

// Eight threads record 2000 entries each. The file must split into 16000 newline-ended lines, each
// decodable and each with a distinct path, which shows that no two writes interleave inside a
// line.
TEST_F(RecoveryJournalTest, ConcurrentRecordsGiveWholeLines) {
    RecoveryJournal::begin(journal);
    constexpr int threads = 8, perThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                RecoveryJournal::record(Entry{"file", "/t" + std::to_string(t) + "/" + std::to_string(i),
                                              t, static_cast<std::uint64_t>(i), std::nullopt});
        });
    }
    for (auto& worker : workers) worker.join();
    const std::string text = testsupport::readFile(*RecoveryJournal::currentFile());
    std::set<std::string> seen;
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t lf = text.find('\n', start);
        // The last line must end with a newline too, or the loop fails here.
        ASSERT_NE(lf, std::string::npos);
        const auto entry = Entry::decode(std::string_view(text).substr(start, lf - start));
        ASSERT_TRUE(entry) << text.substr(start, lf - start);
        seen.insert(entry->path);
        ++lines;
        start = lf + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(threads * perThread));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
    // The in-memory list holds every entry as well, with none lost to the concurrent appends.
    EXPECT_EQ(RecoveryJournal::currentEntries().size(), static_cast<std::size_t>(threads * perThread));
}

// The flush count is process-wide and earlier tests leave it at an unknown value. Recording until
// one journalFlushed seam fires puts the count right after a flush.
TEST_F(RecoveryJournalTest, FlushEverySixtyFourthLineAcrossRuns) {
    // Bring the process-wide counter to a known point: up to the next flush.
    RecoveryJournal::begin(journal);
    int flushes = 0;
    // The hook adds 1 for each journalFlushed seam and 0 for every other seam.
    setRecoverySeamHook([&](RecoverySeam seam) { flushes += seam == RecoverySeam::journalFlushed; });
    while (flushes == 0) RecoveryJournal::record(Entry{"file", "/sync", 1, 1, std::nullopt});
    flushes = 0;
    // These 40 lines, plus 23 after the new begin, make 63 lines since the last flush, which is
    // one short of a flush.
    for (int i = 0; i < 40; ++i) RecoveryJournal::record(Entry{"file", "/a", 1, 1, std::nullopt});
    RecoveryJournal::begin(journal);  // a new run does not restart the count
    for (int i = 0; i < 23; ++i) RecoveryJournal::record(Entry{"file", "/b", 1, 1, std::nullopt});
    EXPECT_EQ(flushes, 0);
    RecoveryJournal::record(Entry{"file", "/b", 1, 1, std::nullopt});  // the 64th
    EXPECT_EQ(flushes, 1);
    // After the flush, 63 more lines give none and the next one gives the second flush.
    for (int i = 0; i < 63; ++i) RecoveryJournal::record(Entry{"file", "/c", 1, 1, std::nullopt});
    EXPECT_EQ(flushes, 1);
    RecoveryJournal::record(Entry{"file", "/c", 1, 1, std::nullopt});
    EXPECT_EQ(flushes, 2);
}

// Folders and files are created and their identities recorded, then several are changed on disk.
// undo must remove only what still matches its recorded identity and folders left with nothing in
// them.
TEST_F(RecoveryJournalTest, UndoCases) {
    fs::create_directories(out / "Parent/Child/Grandchild");
    fs::create_directories(out / "Kept");
    fs::create_directories(out / "Hidden");
    fs::create_directories(out / "Gone");
    const char* names[] = {"removed.txt", "deleted.txt", "replaced.txt", "renamed.txt", "btime.txt"};
    for (const char* name : names) testsupport::writeFile(out / name, name);
    testsupport::writeFile(out / "Gone/g1.txt", "1");
    testsupport::writeFile(out / "Gone/g2.txt", "2");
    testsupport::writeFile(out / "Parent/Child/Grandchild/deep.txt", "deep");
    // Entries 0 to 5 are the six folders, with the parent recorded before its children. Entries 6
    // to 10 follow the order of names, so btime.txt is entry 10.
    std::vector<Entry> entries = {
        entryOf(out / "Parent", "dir"), entryOf(out / "Parent/Child", "dir"),
        entryOf(out / "Parent/Child/Grandchild", "dir"), entryOf(out / "Kept", "dir"), entryOf(out / "Hidden", "dir"),
        entryOf(out / "Gone", "dir"),
    };
    for (const char* name : names) entries.push_back(entryOf(out / name, "file"));
    entries.push_back(entryOf(out / "Gone/g1.txt", "file"));
    entries.push_back(entryOf(out / "Gone/g2.txt", "file"));
    entries.push_back(entryOf(out / "Parent/Child/Grandchild/deep.txt", "file"));
    // This entry has no dev, ino or btime, and the file made for it is left untouched by undo.
    entries.push_back(Entry{"file", (out / "nonumbers.txt").string(), std::nullopt, std::nullopt, std::nullopt});
    testsupport::writeFile(out / "nonumbers.txt", "stays");

    // deleted.txt is gone, replaced.txt has a new inode, and renamed.txt is now the inode of
    // another file moved over it.
    fs::remove(out / "deleted.txt");
    fs::remove(out / "replaced.txt");
    testsupport::writeFile(out / "replaced.txt", "new inode");
    testsupport::writeFile(out / "other.txt", "moved over");
    fs::rename(out / "other.txt", out / "renamed.txt");
    entries[10].btime = entries[10].btime.value_or(0) + 1;  // btime.txt: same inode number, another birth
    // The Gone folder is removed with both its files, so those entries' parent folder is missing.
    fs::remove_all(out / "Gone");
    // Kept gains a file the journal never recorded. Hidden gains only a .DS_Store, which does not
    // stop its removal.
    testsupport::writeFile(out / "Kept/user.txt", "user");
    testsupport::writeFile(out / "Hidden/.DS_Store", "");

    const auto [recovery, complete] = RecoveryJournal::undo(entries);
    // removed lists only the base names of files that matched. Folders do not appear in it, and
    // mismatched or missing files are skipped without a failure.
    EXPECT_EQ(recovery.removed, (std::vector<std::string>{"deep.txt", "removed.txt"}));
    EXPECT_TRUE(recovery.failed.empty());
    // The missing Gone folder is reported once as unreachable, and that alone makes the undo
    // incomplete.
    EXPECT_EQ(recovery.unreachable, std::vector<std::string>{(out / "Gone").string()});
    EXPECT_FALSE(complete);
    EXPECT_FALSE(fs::exists(out / "Parent"));  // deepest first though recorded parent first
    EXPECT_TRUE(fs::exists(out / "Kept/user.txt"));
    EXPECT_TRUE(fs::exists(out / "Hidden/.DS_Store"));
    EXPECT_EQ(testsupport::readFile(out / "replaced.txt"), "new inode");
    EXPECT_EQ(testsupport::readFile(out / "renamed.txt"), "moved over");
    EXPECT_TRUE(fs::exists(out / "btime.txt"));
    EXPECT_EQ(testsupport::readFile(out / "nonumbers.txt"), "stays");

    // Gone files with their folder present and replaced files keep nothing back.
    const auto [again, againComplete] = RecoveryJournal::undo(
        {entryOf(out / "replaced.txt", "file"), Entry{"file", (out / "deleted.txt").string(), 1, 2, std::nullopt}});
    EXPECT_TRUE(againComplete);
    EXPECT_EQ(again.removed, std::vector<std::string>{"replaced.txt"});
}

TEST_F(RecoveryJournalTest, FailedRemovalIsReported) {
    if (!testsupport::canDropPrivileges()) GTEST_SKIP() << "needs an unprivileged child";
    fs::create_directories(out);
    ::chmod(dir.path().c_str(), 0755);
    testsupport::writeFile(out / "locked.txt", "x");
    const Entry entry = entryOf(out / "locked.txt", "file");
    const auto result = testsupport::runUnprivileged([&] {
        const auto [recovery, complete] = RecoveryJournal::undo({entry});
        // The child exits 0 only if the removal is listed under failed by base name and the undo
        // is marked incomplete.
        return (recovery.failed == std::vector<std::string>{"locked.txt"} && !complete) ? 0 : 1;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
    // The failed removal leaves the file in place.
    EXPECT_TRUE(fs::exists(out / "locked.txt"));
}

TEST_F(RecoveryJournalTest, SweepCases) {
    fs::create_directories(out);
    const auto made = [&](const std::string& name) {
        testsupport::writeFile(out / name, name);
        return entryOf(out / name, "file");
    };
    // A fixed UUID suffix, so each name differs only in the part before it.
    const std::string uuid = "-0A1B2C3D-0000-4000-8000-000000000000.jsonl";
    const pid_t dead = deadPid();
    const std::string self = std::to_string(::getpid());
    const fs::path deadRun = writeRunFile(journal, "run-" + std::to_string(dead) + uuid, {made("dead.txt")});
    const fs::path ownOld = writeRunFile(journal, "run-" + self + uuid, {made("own.txt")});
    // The parent of the test process is running, so this run must be kept.
    const fs::path alive = writeRunFile(journal, "run-" + std::to_string(::getppid()) + uuid, {made("alive.txt")});
    const fs::path word = writeRunFile(journal, "run-abc" + uuid, {made("word.txt")});
    // The name has a pid but no UUID part, and it is still swept.
    const fs::path shortName = writeRunFile(journal, "run-" + std::to_string(dead) + ".jsonl", {made("short.txt")});
    const fs::path zero = writeRunFile(journal, "run-0" + uuid, {made("zero.txt")});
    const fs::path plusZero = writeRunFile(journal, "run-+0" + uuid, {made("pluszero.txt")});
    const fs::path other = writeRunFile(journal, "notes-1" + uuid, {made("other.txt")});
    const fs::path badLines = journal / ("run-" + std::to_string(dead) + "-B" + uuid);
    // The lines are garbage, an entry without a path, an empty line, one valid entry, and an
    // unterminated last line. Only the valid entry is applied, and the file is removed.
    testsupport::writeFile(badLines, "garbage\n{\"kind\":\"file\"}\n\n" + made("bad-lines.txt").encoded() + "\n{\"kind\":\"fi");
    const fs::path unreadable = journal / ("run-" + std::to_string(dead) + "-C" + uuid);
    // A folder with a run file's name cannot be read as a file, so it is left in place.
    fs::create_directories(unreadable);  // reading a folder fails
    const fs::path notText = writeRunFile(journal, "run-" + std::to_string(dead) + "-D" + uuid, {});
    // A valid line is followed by bytes that are not UTF-8. The whole file is left, and its valid
    // entry's file is not removed.
    testsupport::writeFile(notText, made("not-text.txt").encoded() + "\n\xff\xfe\n");

    RecoveryJournal::begin(journal);
    // The current run's own record must survive the sweep of its folder.
    RecoveryJournal::record(made("current.txt"));
    const auto recovery = RecoveryJournal::sweep(journal);
    // A multiset ignores the order of removal but would still show a file removed twice.
    std::multiset<std::string> removed(recovery.removed.begin(), recovery.removed.end());
    // Old runs named with this process's pid, a non-numeric pid, pid 0 or +0 are all swept like
    // dead ones. A name not starting with run- is ignored.
    EXPECT_EQ(removed, (std::multiset<std::string>{"dead.txt", "own.txt", "word.txt", "short.txt", "zero.txt",
                                                   "pluszero.txt", "bad-lines.txt"}));
    EXPECT_TRUE(recovery.failed.empty());
    EXPECT_TRUE(recovery.unreachable.empty());
    for (const fs::path& gone : {deadRun, ownOld, word, shortName, zero, plusZero, badLines}) EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const fs::path& kept : {alive, other, unreadable, notText, *RecoveryJournal::currentFile()})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    for (const char* name : {"alive.txt", "other.txt", "current.txt", "not-text.txt"}) EXPECT_TRUE(fs::exists(out / name)) << name;

    // A run whose folder is gone stays for a later sweep.
    fs::create_directories(out / "disk");
    // The run file written here is overwritten below with only the x1 and x2 entries. The first
    // write also leaves out/disk-placeholder on disk.
    const fs::path offline = writeRunFile(journal, "run-" + std::to_string(dead) + "-E" + uuid,
                                          {made("disk-placeholder"), entryOf(out / "disk", "dir")});
    std::vector<Entry> onDisk;
    for (const char* name : {"x1", "x2"}) {
        testsupport::writeFile(out / "disk" / name, name);
        onDisk.push_back(entryOf(out / "disk" / name, "file"));
    }
    writeRunFile(journal, offline.filename().string(), onDisk);
    // With the disk folder removed, the entries' parent is missing, so the sweep reports it as
    // unreachable and keeps the run file.
    fs::remove_all(out / "disk");
    const auto second = RecoveryJournal::sweep(journal);
    EXPECT_EQ(second.unreachable, std::vector<std::string>{(out / "disk").string()});
    EXPECT_TRUE(fs::exists(offline));
    // Sweeping a folder that does not exist returns an empty recovery.
    EXPECT_TRUE(RecoveryJournal::sweep(dir / "no-such-folder").isEmpty());
}

TEST_F(RecoveryJournalTest, SweepLeavesRunOfAnotherUsersLiveProcess) {
    if (!testsupport::canDropPrivileges() || ::geteuid() != 0) GTEST_SKIP() << "needs root and an unprivileged child";
    fs::create_directories(out);
    testsupport::writeFile(out / "theirs.txt", "x");
    // The run file is named with this process's pid, which stays alive while the child runs as
    // another user.
    const fs::path run = writeRunFile(journal, "run-" + std::to_string(::getpid()) + "-X-Y-Z.jsonl",
                                      {entryOf(out / "theirs.txt", "file")});
    // Everything is opened to other users, so only the live owner can be what stops the child's
    // sweep.
    for (const fs::path& p : {dir.path(), journal, out}) ::chmod(p.c_str(), 0777);
    ::chmod(run.c_str(), 0666);
    const auto result = testsupport::runUnprivileged([&] {
        // The child exits 0 only when its sweep removes, fails and reaches nothing.
        const auto recovery = RecoveryJournal::sweep(journal);
        return recovery.isEmpty() ? 0 : 1;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(fs::exists(run));
    EXPECT_TRUE(fs::exists(out / "theirs.txt"));
}

// A dead pid's run file with mode 0 cannot be read by the unprivileged child. Its sweep must
// return empty and leave both the run file and f.txt.
TEST_F(RecoveryJournalTest, SweepSkipsUnreadableRunFile) {
    if (!testsupport::canDropPrivileges() || ::geteuid() != 0) GTEST_SKIP() << "needs root and an unprivileged child";
    fs::create_directories(out);
    testsupport::writeFile(out / "f.txt", "x");
    const fs::path run = writeRunFile(journal, "run-" + std::to_string(deadPid()) + "-X-Y.jsonl",
                                      {entryOf(out / "f.txt", "file")});
    for (const fs::path& p : {dir.path(), journal, out}) ::chmod(p.c_str(), 0777);
    ::chmod(run.c_str(), 0);
    const auto result = testsupport::runUnprivileged([&] { return RecoveryJournal::sweep(journal).isEmpty() ? 0 : 1; });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(fs::exists(run));
    EXPECT_TRUE(fs::exists(out / "f.txt"));
}

}  // namespace
}  // namespace vantor
