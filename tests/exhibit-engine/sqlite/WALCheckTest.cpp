/*
 * Checks SQLiteReader's inspection of SQLite write-ahead logs against hand-built logs, a log
 * written by SQLite itself, paths that are not regular files, a file that cannot be opened or
 * read, and its big-endian word reader. describe writes a byte string as db-wal in a fresh
 * temporary folder and returns what describeWAL reports. A result of std::nullopt means there is
 * nothing to note, and a string names the damage. The table cases build their bytes through
 * WALBuilder, whose frameOffset and pageOffset locate frames and pages so that single bytes can be
 * cut or flipped.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"
#include "support/WALBuilder.h"

namespace fs = std::filesystem;
using courtleaf::SQLiteReader;
using testsupport::TempDir;
using testsupport::WALBuilder;

namespace {

// The notes are compared as exact strings, so any change to the reader's wording has to be made
// here as well.
const std::string incomplete = "db-wal is damaged: the last frame is incomplete";
const std::string badChecksum = "db-wal is damaged: a frame of the current log fails its checksum";
const std::string unreachable = "db-wal is damaged: some frames after a damaged one cannot be applied";
const std::string damagedHeader = "db-wal has a damaged header";

// Each call gets its own TempDir, so no case can see a file left by another.
std::optional<std::string> describe(const std::string& bytes) {
    TempDir dir("wal");
    testsupport::writeFile(dir / "db-wal", bytes);
    return SQLiteReader::describeWAL(dir / "db-wal");
}

// These options differ from the defaults only in the raw page-size field of the header, so that
// field's range check can be tried on its own: 512 and 65536 (written as 1) pass, while 256, 65537
// and 3000 do not.
WALBuilder::Options pageField(std::uint32_t field) {
    WALBuilder::Options o;
    o.pageSizeField = field;
    return o;
}

// label is printed when a row fails, log produces the bytes only when the row runs, and note is
// the expected result, with std::nullopt for a sound or empty log.
struct Case {
    const char* label;
    std::function<std::string()> log;
    std::optional<std::string> note;
};

}  // namespace

TEST(WALCheck, CraftedLogsGiveTheirNotes) {
    // An empty file gives no note, but any header shorter than the 32 bytes of a WAL header is
    // damage. A header with no frames is sound. Checksums in either byte order are accepted as
    // long as the magic agrees with them. Leftover frames of an earlier log after the current ones
    // are ignored. A current-log frame that follows such leftovers is reported as unreachable, and
    // a frame for page 0 gets the checksum note.
    const Case cases[] = {
        {"empty log", [] { return std::string(); }, std::nullopt},
        {"one byte", [] { return std::string(1, '\x37'); }, damagedHeader},
        {"31 bytes", [] { return WALBuilder().bytes().substr(0, 31); }, damagedHeader},
        {"header only", [] { return WALBuilder().bytes(); }, std::nullopt},
        {"sound frames", [] { return WALBuilder().frame(1).frame(2, 2).bytes(); }, std::nullopt},
        {"little-endian checksums",
         [] {
             WALBuilder::Options o;
             o.bigEndianChecksums = false;
             return WALBuilder(o).frame(1).frame(2, 2).bytes();
         },
         std::nullopt},
        {"magic says the other byte order",
         [] {
             auto b = WALBuilder().frame(1).bytes();
             b[3] = '\x82';  // 0x377F0683 -> 0x377F0682: the header checksum no longer matches
             return b;
         },
         damagedHeader},
        {"wrong magic",
         [] {
             auto b = WALBuilder().bytes();
             b[0] = 'X';
             return b;
         },
         damagedHeader},
        {"wrong header checksum",
         [] {
             auto b = WALBuilder().bytes();
             // Byte 31 is the last byte of the header's second checksum word, so flipping one of
             // its bits leaves the magic intact and breaks only the checksum.
             b[31] ^= 1;
             return b;
         },
         damagedHeader},
        {"page size field 1 is 65536", [] { return WALBuilder(pageField(1)).frame(1).frame(2, 2).bytes(); },
         std::nullopt},
        {"page size 512", [] { return WALBuilder(pageField(512)).frame(1).bytes(); }, std::nullopt},
        {"page size 256", [] { return WALBuilder(pageField(256)).bytes(); }, damagedHeader},
        {"page size 65537", [] { return WALBuilder(pageField(65537)).bytes(); }, damagedHeader},
        {"page size 3000", [] { return WALBuilder(pageField(3000)).bytes(); }, damagedHeader},
        {"last frame cut short",
         [] {
             WALBuilder w;
             w.frame(1).frame(2);
             // Keeping 100 bytes past the second frame's start leaves its 24-byte frame header
             // whole but cuts its page short. The result is the incomplete note, not a checksum
             // failure.
             return w.bytes().substr(0, w.frameOffset(1) + 100);
         },
         incomplete},
        {"frame cut inside its salts",
         [] {
             WALBuilder w;
             w.frame(1).frame(2);
             return w.bytes().substr(0, w.frameOffset(1) + 12);  // salts unreadable: counts as an earlier log
         },
         std::nullopt},
        {"second frame's page has one wrong byte",
         [] {
             WALBuilder w;
             w.frame(1).frame(2).frame(3);
             // The byte is changed in the builder's buffer after the checksums were written, so
             // the second frame's stored checksum no longer matches its page.
             w.bytes()[w.pageOffset(1) + 100] ^= 0x40;
             return w.bytes();
         },
         badChecksum},
        {"wrong checksum word",
         [] {
             WALBuilder w;
             w.frame(1);
             // Offset 23 is the last byte of the 24-byte frame header, which lies inside the
             // frame's second checksum word.
             w.bytes()[w.frameOffset(0) + 23] ^= 1;
             return w.bytes();
         },
         badChecksum},
        {"page number 0", [] { return WALBuilder().frame(1).frame(0).bytes(); }, badChecksum},
        {"leftover frames of an earlier log", [] { return WALBuilder().frame(1).frame(2, 2).earlierFrame(3).earlierFrame(4).bytes(); },
         std::nullopt},
        {"current frame after leftovers",
         [] { return WALBuilder().frame(1).frame(2, 2).earlierFrame(3).frame(4, 4).bytes(); }, unreachable},
        {"one salt of the current log", [] { return WALBuilder().frame(1).halfSaltFrame(2).bytes(); }, badChecksum},
        {"one salt, cut short",
         [] {
             // A frame that matches the current log in only one salt counts as a failing frame of
             // that log. If an earlier log's frame comes before it, it counts as a leftover and
             // gives no note. Cut to 40 bytes, its page is short, and the incomplete note is given
             // instead.
             WALBuilder w;
             w.frame(1).halfSaltFrame(2);
             return w.bytes().substr(0, w.frameOffset(1) + 40);
         },
         incomplete},
        {"one salt after leftovers", [] { return WALBuilder().frame(1).earlierFrame(2).halfSaltFrame(3).bytes(); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Each row's label goes into the failure output, so a mismatch names its case.
        EXPECT_EQ(describe(c.log()), c.note) << c.label;
    }
}

TEST(WALCheck, LogsWrittenBySQLiteAreSoundAndTheirDamageIsSeen) {
    TempDir dir("walreal");
    testsupport::SQLiteFixture db(dir / "db");
    // Two 3000-byte blobs followed by a doubling insert give four rows, each larger than a page.
    // That leaves several full frames in the log.
    db.walMode().exec("CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(3000)); INSERT INTO t VALUES (randomblob(3000));"
                      "INSERT INTO t SELECT randomblob(3000) FROM t;");
    // The database is closed before the log is read, so its bytes are not changing while they are
    // checked.
    db.close(true);
    const fs::path wal = dir / "db-wal";
    const std::string sound = testsupport::readFile(wal);
    // With 4096-byte pages and 24-byte frame headers, this requires more than 32 + 3 × 4120 =
    // 12392 bytes, so that the second frame exists in full for the flip below.
    ASSERT_GT(sound.size(), 32u + 3 * (4096 + 24));
    EXPECT_EQ(SQLiteReader::describeWAL(wal), std::nullopt);

    // Dropping the last 1000 bytes leaves the final frame's page short.
    testsupport::writeFile(wal, sound.substr(0, sound.size() - 1000));
    EXPECT_EQ(SQLiteReader::describeWAL(wal), incomplete);

    std::string flipped = sound;
    // The offset is 32 + 4120 + 24 + 2000 = 6176: past the header, the first frame and the second
    // frame's header, then 2000 bytes into its page.
    flipped[32 + (4096 + 24) + 24 + 2000] ^= 0x01;  // inside the second frame's page
    testsupport::writeFile(wal, flipped);
    EXPECT_EQ(SQLiteReader::describeWAL(wal), badChecksum);
}

// A missing log is nothing to note. A directory, a dangling link and a FIFO under the same name
// are each refused with one shared note. Each one is removed before the next is made, because they
// all reuse the db-wal name.
TEST(WALCheck, PathsThatAreNotReadableLogs) {
    TempDir dir("walpath");
    EXPECT_EQ(SQLiteReader::describeWAL(dir / "db-wal"), std::nullopt) << "missing";

    fs::create_directory(dir / "db-wal");
    EXPECT_EQ(SQLiteReader::describeWAL(dir / "db-wal"), "db-wal is not a regular file");
    fs::remove(dir / "db-wal");

    fs::create_symlink(dir / "nowhere", dir / "db-wal");
    EXPECT_EQ(SQLiteReader::describeWAL(dir / "db-wal"), "db-wal is not a regular file") << "dangling link";
    fs::remove(dir / "db-wal");

    ASSERT_EQ(mkfifo((dir / "db-wal").c_str(), 0600), 0);
    EXPECT_EQ(SQLiteReader::describeWAL(dir / "db-wal"), "db-wal is not a regular file") << "FIFO";
    fs::remove(dir / "db-wal");

    // A link to a sound log is followed.
    WALBuilder().frame(1).write(dir / "real-wal");
    fs::create_symlink(dir / "real-wal", dir / "db-wal");
    EXPECT_EQ(SQLiteReader::describeWAL(dir / "db-wal"), std::nullopt);
}

TEST(WALCheck, LogThatCannotBeOpenedOrRead) {
    TempDir dir("walperm");
    const fs::path wal = dir / "db-wal";
    WALBuilder().frame(1).write(wal);

    // A read that fails with a system error (here: a descriptor not open for
    // reading) is thrown by the check itself.
    {
        // A descriptor opened write-only makes the read fail with a system error. checkWAL takes
        // that descriptor together with the name it uses in its notes.
        int fd = ::open(wal.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_THROW(SQLiteReader::checkWAL(fd, "db-wal"), courtleaf::SafeFileError);
        ::close(fd);
    }

    // 0200 in a folder the child may search: its stat works, its open does not.
    fs::permissions(dir.path(), fs::perms(0755));
    // The folder is 0755 so the unprivileged child can search it, and the file keeps only owner
    // write, so its stat works but opening it for reading fails.
    fs::permissions(wal, fs::perms::owner_write);
    // The check runs unprivileged because a privileged account can open the file despite its mode.
    // The lambda turns the expected note into exit code 0.
    auto result = testsupport::runUnprivileged([&] {
        return SQLiteReader::describeWAL(wal) == std::optional<std::string>("db-wal could not be opened") ? 0 : 1;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(WALCheck, ReadsBigEndianWords) {
    const std::uint8_t bytes[] = {0x00, 0x37, 0x7F, 0x06, 0x83, 0xFF};
    // Starting at offset 1, the bytes 37 7F 06 83 give 0x377F0683. Offset 2 ends on the final
    // 0xFF, the last word that fits in the six bytes.
    EXPECT_EQ(SQLiteReader::readBigEndianUInt32(bytes, 1), 0x377F0683u);
    EXPECT_EQ(SQLiteReader::readBigEndianUInt32(bytes, 2), 0x7F0683FFu);
}
