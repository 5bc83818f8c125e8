/*
 * Checks the records an export run keeps in the hidden .snapwarden folder of its export root: the
 * state file, the journal of finished items and the try-last list. Each test builds the folder by
 * hand or through the writers (writeWholeFile, JournalWriter, appendTryLast), then reads it back
 * through readState, readJournal or readTryLast. The readers are expected to give nothing or an
 * empty result when a record is too large, malformed, of the wrong kind or reached through a
 * symbolic link. The writers report failures as errno values, with 0 for success.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "photo-engine/export/ExportFolderRecords.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"

using namespace snapwarden;
using Records = ExportFolderRecords;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// Builds an entry keyed by `key` with a .HEIC of `size` bytes and a .MOV one byte larger, each
// with a 64-character hash of one repeated letter, and a sidecar named key.xmp. Tests pass a
// different size to tell a later line for a key from an earlier one.
Records::JournalEntry entry(const std::string& key, std::int64_t size = 10) {
    return {key, {{key + ".HEIC", size, std::string(64, 'a'), std::nullopt}, {key + ".MOV", size + 1, std::string(64, 'b'), std::nullopt}},
            key + ".xmp"};
}

// An export folder with the hidden layout a run makes.
fs::path makeExportFolder(const TempDir& dir) {
    fs::path root = dir / "Library export (incomplete)";
    fs::create_directories(root / ".snapwarden" / "tmp");
    return root;
}

// Every record file sits directly in this folder; readState and readJournal are given the root,
// readTryLast the hidden folder itself.
fs::path hiddenOf(const fs::path& root) { return root / ".snapwarden"; }

}  // namespace

TEST(FolderRecords, StateWrittenAndReadBack) {
    TempDir dir;
    fs::path root = makeExportFolder(dir);
    // The library path carries a non-ASCII é so the round trip covers UTF-8 text, and album keys
    // are set so options are not left at their defaults.
    Records::State state{std::string(64, 'f'), "Photos Library/\u00E9", 2, ExportOptions()};
    state.options->albumPKs = std::set<std::int64_t>{4, 8};
    // writeWholeFile refuses to replace a file, so this must be the first state.json in the
    // folder.
    ASSERT_EQ(Records::writeWholeFile(state.encode(), hiddenOf(root) / "state.json"), 0);
    auto read = Records::readState(root);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, state);
    EXPECT_EQ(read->version, 2);
    // The encoding is compact JSON with no space after the colon, which this raw text search
    // relies on.
    EXPECT_NE(readFile(hiddenOf(root) / "state.json").find("\"version\":2"), std::string::npos);

    // Without options: absent options; without version: no state.
    fs::remove(hiddenOf(root) / "state.json");
    // An unknown key is ignored and version 7 is accepted, so the reader does not reject a version
    // other than 2.
    writeFile(hiddenOf(root) / "state.json", R"({"planID":"p","library":"L","version":7,"extra":1})");
    ASSERT_TRUE(Records::readState(root).has_value());
    EXPECT_FALSE(Records::readState(root)->options.has_value());
    writeFile(hiddenOf(root) / "state.json", R"({"planID":"p","library":"L"})");
    EXPECT_FALSE(Records::readState(root).has_value());
    // An options object that does not decode, here includeHidden given as a number, makes the
    // whole state absent rather than reading it with options dropped.
    writeFile(hiddenOf(root) / "state.json", R"({"planID":"p","library":"L","version":2,"options":{"includeHidden":1}})");
    EXPECT_FALSE(Records::readState(root).has_value());
}

TEST(FolderRecords, StateSizeLimit) {
    TempDir dir;
    fs::path root = makeExportFolder(dir);
    const std::string body = R"({"planID":"p","library":"L","version":2})";
    // One byte under 1 MiB is read and exactly 1 MiB is not; the padding is trailing spaces, so
    // the JSON stays valid and only the size decides.
    for (std::size_t size : {std::size_t{1'048'575}, std::size_t{1'048'576}}) {
        writeFile(hiddenOf(root) / "state.json", body + std::string(size - body.size(), ' '));
        EXPECT_EQ(Records::readState(root).has_value(), size < 1'048'576) << size;
    }
}

TEST(FolderRecords, StateOfAFolderWithLinksOrWrongKindsIsNone) {
    TempDir dir;
    const std::string body = R"({"planID":"p","library":"L","version":2})";
    // Each call rebuilds a well-formed folder with its state.json; each case below breaks one part
    // of it.
    auto fresh = [&](const std::string& name) {
        fs::path root = dir / name;
        fs::create_directories(root / ".snapwarden" / "tmp");
        writeFile(root / ".snapwarden" / "state.json", body);
        return root;
    };
    ASSERT_TRUE(Records::readState(fresh("ok")).has_value());

    fs::path linkedHidden = dir / "linked-hidden";
    fs::create_directories(linkedHidden);
    // The hidden folder is a symbolic link to a valid one, so only the link makes readState fail.
    fs::create_directory_symlink(fresh("ok") / ".snapwarden", linkedHidden / ".snapwarden");
    EXPECT_FALSE(Records::readState(linkedHidden).has_value());

    fs::path tmpFile = fresh("tmp-file");
    fs::remove(tmpFile / ".snapwarden" / "tmp");
    // tmp is replaced by a regular file of the same name: a wrong kind, not a missing entry.
    writeFile(tmpFile / ".snapwarden" / "tmp", "");
    EXPECT_FALSE(Records::readState(tmpFile).has_value());

    fs::path journalDir = fresh("journal-dir");
    // A directory named journal.jsonl makes the state unreadable even though state.json itself is
    // intact.
    fs::create_directories(journalDir / ".snapwarden" / "journal.jsonl");
    EXPECT_FALSE(Records::readState(journalDir).has_value());

    fs::path stateLink = fresh("state-link");
    fs::rename(stateLink / ".snapwarden" / "state.json", stateLink / "elsewhere.json");
    // state.json is a link to a valid copy outside the hidden folder; the link is not followed.
    fs::create_symlink(stateLink / "elsewhere.json", stateLink / ".snapwarden" / "state.json");
    EXPECT_FALSE(Records::readState(stateLink).has_value());

    fs::path noTmp = fresh("no-tmp");
    fs::remove(noTmp / ".snapwarden" / "tmp");
    // A missing tmp is accepted, unlike a tmp of the wrong kind.
    EXPECT_TRUE(Records::readState(noTmp).has_value());

    EXPECT_FALSE(Records::readState(dir / "missing").has_value());
}

TEST(FolderRecords, JournalWrittenAndReadBack) {
    TempDir dir;
    fs::path root = makeExportFolder(dir);
    Records::JournalWriter journal;
    ASSERT_EQ(journal.open(hiddenOf(root) / "journal.jsonl"), 0);
    // 40 lines cross one sync point at the 32nd line and leave 8 pending.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(journal.append(entry("Albums/Trip/IMG_" + std::to_string(i) + ".xmp")), 0);
        // A flush after every 32nd line since the last one, not before.
        EXPECT_EQ(journal.linesSinceSync(), (i + 1) % 32);
    }
    journal.close();

    const std::string text = readFile(hiddenOf(root) / "journal.jsonl");
    // Each entry ends in a single LF, with no CR anywhere in the file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    auto read = Records::readJournal(root);
    EXPECT_EQ(read.done.size(), 40u);
    EXPECT_EQ(read.done.at("Albums/Trip/IMG_7.xmp"), entry("Albums/Trip/IMG_7.xmp"));
    // recheck holds the last 32 distinct keys in order of first appearance: of IMG_0 to IMG_39
    // that is IMG_8 to IMG_39, so IMG_7 is left out.
    EXPECT_EQ(read.recheck.size(), 32u);
    EXPECT_FALSE(read.recheck.count("Albums/Trip/IMG_7.xmp"));
    EXPECT_TRUE(read.recheck.count("Albums/Trip/IMG_8.xmp"));
    EXPECT_TRUE(read.recheck.count("Albums/Trip/IMG_39.xmp"));
}

TEST(FolderRecords, JournalTornLinesCRLFAndDuplicateKeys) {
    TempDir dir;
    fs::path root = makeExportFolder(dir);
    std::string text;
    // Ten good lines k0 to k9, then two empty lines that the reader skips.
    for (int i = 0; i < 10; ++i) text += entry("k" + std::to_string(i)).encode() + "\n";
    text += "\n\n";
    text += entry("k3", 999).encode() + "\r\n";  // a later line for k3, ended CR LF
    // Keys in another order, escaped slashes and an unknown key are accepted.
    text += R"({"sidecar":"a\/b.xmp","extra":[1],"files":[],"key":"a\/b.xmp"})" "\n";
    text += R"({"key":"nofiles","sidecar":"x"})" "\n";                                       // missing files
    // A size given as a string instead of a number drops the line.
    text += R"({"key":"badsize","files":[{"path":"p","size":"1","sha256":"s"}],"sidecar":"x"})" "\n";
    const std::string torn = entry("torn").encode();
    text += torn.substr(0, torn.size() / 2);  // the process died mid-line
    writeFile(hiddenOf(root) / "journal.jsonl", text);

    // The Heartbeat argument is optional; the later read omits it.
    auto beat = std::make_shared<Heartbeat>();
    auto read = Records::readJournal(root, beat);
    // Eleven entries are k0 to k9 plus a/b.xmp; the empty lines, the line without files, the
    // string size and the torn tail are dropped without failing the read.
    EXPECT_EQ(read.done.size(), 11u);
    // The later k3 line replaces the earlier one in done.
    EXPECT_EQ(read.done.at("k3").files.at(0).size, 999);
    // Escaped slashes decode to plain ones in both key and sidecar.
    EXPECT_EQ(read.done.at("a/b.xmp").sidecar, "a/b.xmp");
    EXPECT_FALSE(read.done.count("torn"));
    EXPECT_FALSE(read.done.count("nofiles"));
    EXPECT_FALSE(read.done.count("badsize"));
    EXPECT_EQ(read.recheck.size(), 11u);  // fewer than 32 keys: all of them, k3 once

    // 40 keys where an early key is repeated late: it keeps its early place.
    std::string many;
    // 41 lines: m0 to m39, then m0 again with size 5.
    for (int i = 0; i < 40; ++i) many += entry("m" + std::to_string(i)).encode() + "\n";
    many += entry("m0", 5).encode() + "\n";
    writeFile(hiddenOf(root) / "journal.jsonl", many);
    read = Records::readJournal(root);
    // done takes the last line for a key, but recheck places m0 at its first line, so m0 falls
    // outside the last 32 and m8 to m39 remain.
    EXPECT_EQ(read.done.at("m0").files.at(0).size, 5);
    EXPECT_FALSE(read.recheck.count("m0"));
    EXPECT_TRUE(read.recheck.count("m8"));
    EXPECT_EQ(read.recheck.size(), 32u);
}

TEST(FolderRecords, JournalThatIsNotAFileReadsEmpty) {
    TempDir dir;
    fs::path root = makeExportFolder(dir);
    // A missing journal reads as empty, not as an error.
    EXPECT_TRUE(Records::readJournal(root).done.empty());
    writeFile(dir / "real.jsonl", entry("k").encode() + "\n");
    // A symbolic link to a valid journal is not followed, so the read is still empty.
    fs::create_symlink(dir / "real.jsonl", hiddenOf(root) / "journal.jsonl");
    EXPECT_TRUE(Records::readJournal(root).done.empty());

    Records::JournalWriter journal;
    // open refuses the link with ELOOP instead of writing through it and leaves the writer closed,
    // so append reports EBADF.
    EXPECT_EQ(journal.open(hiddenOf(root) / "journal.jsonl"), ELOOP);
    EXPECT_FALSE(journal.isOpen());
    EXPECT_EQ(journal.append(entry("k")), EBADF);
}

TEST(FolderRecords, TryLastList) {
    TempDir dir;
    fs::path root = makeExportFolder(dir);
    fs::path hidden = hiddenOf(root);
    EXPECT_TRUE(Records::readTryLast(hidden).empty());

    std::unordered_set<std::string> run;
    // appendTryLast adds the key to `run` and writes a line only when the key is new there, so the
    // repeated call writes nothing.
    Records::appendTryLast("Albums/A/IMG_1.xmp", run, hidden);
    Records::appendTryLast("Albums/A/IMG_1.xmp", run, hidden);
    Records::appendTryLast("Albums/B/\u00E9 x.xmp", run, hidden);
    // Keys are stored one per LF-ended line, UTF-8 kept as is, in order of first append.
    EXPECT_EQ(readFile(hidden / "try-last.txt"), "Albums/A/IMG_1.xmp\nAlbums/B/\u00E9 x.xmp\n");
    EXPECT_EQ(Records::readTryLast(hidden), run);

    // A resumed run starts from the file's keys and never writes one twice.
    auto resumed = Records::readTryLast(hidden);
    Records::appendTryLast("Albums/A/IMG_1.xmp", resumed, hidden);
    EXPECT_EQ(readFile(hidden / "try-last.txt"), "Albums/A/IMG_1.xmp\nAlbums/B/\u00E9 x.xmp\n");

    // CR stays in its key; empty lines go; invalid bytes are repaired.
    fs::remove(hidden / "try-last.txt");
    // Spaces around a key are kept as part of it.
    writeFile(hidden / "try-last.txt", "a.xmp\r\n\n b.xmp \n\xff.xmp\n");
    EXPECT_EQ(Records::readTryLast(hidden),
              (std::unordered_set<std::string>{"a.xmp\r", " b.xmp ", "\uFFFD.xmp"}));

    // 64 MiB or more is not read.
    {
        int fd = ::open((hidden / "try-last.txt").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The file grows to exactly 67,108,864 bytes (64 MiB) without content being written; the
        // size alone makes the read come back empty.
        ASSERT_EQ(::ftruncate(fd, 67'108'864), 0);
        ::close(fd);
    }
    EXPECT_TRUE(Records::readTryLast(hidden).empty());

    // A link in its place is not written through.
    fs::remove(hidden / "try-last.txt");
    writeFile(dir / "target.txt", "");
    fs::create_symlink(dir / "target.txt", hidden / "try-last.txt");
    std::unordered_set<std::string> other;
    // The key still joins the in-memory set although nothing reaches the link's target.
    Records::appendTryLast("k.xmp", other, hidden);
    EXPECT_TRUE(other.count("k.xmp"));
    EXPECT_EQ(readFile(dir / "target.txt"), "");
}

TEST(FolderRecords, WholeFileWriteNeverReplaces) {
    TempDir dir;
    writeFile(dir / "existing", "keep");
    // An existing file is never overwritten: EEXIST, and its content stays.
    EXPECT_EQ(Records::writeWholeFile("new", dir / "existing"), EEXIST);
    EXPECT_EQ(readFile(dir / "existing"), "keep");

    fs::create_symlink(dir / "existing", dir / "link");
    // A link to an existing file counts as existing, so nothing is written through it.
    EXPECT_EQ(Records::writeWholeFile("new", dir / "link"), EEXIST);
    EXPECT_EQ(readFile(dir / "existing"), "keep");

    EXPECT_EQ(Records::writeWholeFile("", dir / "empty"), 0);
    EXPECT_EQ(readFile(dir / "empty"), "");
    // A missing parent folder is reported as ENOENT, not created.
    EXPECT_EQ(Records::writeWholeFile("data", dir / "missing-folder" / "f"), ENOENT);

    const std::string name = Records::temporaryName();
    // A 36-character identifier plus ".part", with no lowercase hexadecimal letters in the
    // identifier.
    EXPECT_EQ(name.size(), 36u + 5u);
    EXPECT_TRUE(name.ends_with(".part"));
    EXPECT_EQ(name.substr(0, 36).find_first_of("abcdef"), std::string::npos);
}

// A full disk is reported as full, and the partial file is removed.
TEST(FolderRecords, WholeFileWriteOnAFullDisk) {
    TempDir dir;
    const fs::path point = dir / "Small";
    fs::create_directories(point);
    // The 1 MiB tmpfs is mounted inside a private mount namespace, so the host never sees it; the
    // lambda returns an empty string on success or a message naming the failure.
    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("mount: ") + std::strerror(errno);
        const std::string big(3 * 1024 * 1024, 'x');
        // 3 MiB cannot fit in a 1 MiB tmpfs, so the write has to fail part way through.
        int error = Records::writeWholeFile(big, point / "sidecar.part");
        if (error != ENOSPC) return "error " + std::to_string(error) + " instead of ENOSPC";
        if (fs::exists(point / "sidecar.part")) return "the partial file was left behind";
        return {};
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    // A failed mount skips the test instead of failing it.
    if (result.failure.starts_with("mount: ")) GTEST_SKIP() << "tmpfs: " << result.failure;
    EXPECT_EQ(result.failure, "");
}
