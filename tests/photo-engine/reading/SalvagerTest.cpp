/*
 * Exercises the Salvager's three jobs: rewriting a destroyed SQLite first page, moving rows out of
 * the recovery's lost_and_found table into the one table they fit, and the salvage itself. The
 * salvage runs a recovery shell as a reader whose output feeds a writer shell, which builds
 * recovered.sqlite in a given folder. Small sh scripts take the shell's place to force refusals,
 * partial output, stalls and cancellation, and whichRun lets one script act differently in the
 * tool check, the reader and the writer. Results come back as a variant of Output or Failure,
 * which outputOf and failureOf unpack. The parameterised suite damages copies of sample Photos
 * libraries, repairs and salvages a private copy, and checks row counts against what the damage
 * spared.
 */
#include "photo-engine/reading/Salvager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "photo-engine/reading/PrivateDatabaseCopy.h"
#include "support/SampleData.h"
#include "support/RecoveryShell.h"
#include "support/DamageTools.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using testsupport::TempDir;
using Failure = Salvager::Failure;

namespace {

using Clock = std::chrono::steady_clock;


// Short waits; a real rebuild still gets the whole real stall limit.
Salvager fastSalvager(fs::path tool = Salvager::defaultToolPath()) {
    Salvager salvager;
    salvager.toolPath = std::move(tool);
    // Only polling, the grace period after asking a shell to stop, and the tool check's limit are
    // shortened here; the limit handed to salvage and timing.stallFloor keep their values unless a
    // test sets them.
    salvager.timing.poll = 0.01;
    salvager.timing.terminateGrace = 0.3;
    salvager.timing.toolCheckLimit = 10.0;
    return salvager;
}

// A stand-in shell: a small sh script. "$REAL" is the recovery shell.
fs::path writeTool(const fs::path& path, const std::string& body) {
    // REAL is single-quoted into the script so a body can run exec "$REAL" "$@" and hand a run to
    // the real recovery shell unchanged.
    testsupport::writeFile(path, "#!/bin/sh\nREAL='" + Salvager::defaultToolPath().string() + "'\n" + body);
    // Sets the whole mode and gives the owner the execute bit; a script without it would be
    // refused like the not-executable file in MissingOrUnrunnableTool.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

// Script lines that tell the tool check's run from the salvage's two shells.
const std::string whichRun =
    "last=''; for a in \"$@\"; do last=\"$a\"; done\n"
    "case \"$*\" in *tool-check.sqlite*) run=check ;; *) "
    "if [ \"$last\" = '.recover --ignore-freelist' ]; then run=reader; else run=writer; fi ;; esac\n";

fs::path smallDatabase(const fs::path& path) {
    // Three ZASSET rows, the count that every successful salvage of this database is checked
    // against.
    testsupport::makeDatabase(path,
                              "CREATE TABLE ZASSET(Z_PK INTEGER PRIMARY KEY, ZUUID VARCHAR);"
                              "INSERT INTO ZASSET(ZUUID) VALUES ('A'), ('B'), ('C');");
    return path;
}

const Salvager::Output& outputOf(const Salvager::Result& result) {
    // A function-local static, so a failed result still yields a reference that outlives the call.
    // ADD_FAILURE records the error without stopping the test, and each such call returns the same
    // empty Output.
    static const Salvager::Output none;
    if (const auto* output = std::get_if<Salvager::Output>(&result)) return *output;
    ADD_FAILURE() << "failed: " << toString(std::get<Failure>(result).kind);
    return none;
}

Failure failureOf(const Salvager::Result& result) {
    if (const auto* failure = std::get_if<Failure>(&result)) return *failure;
    // On an Output the failure is recorded and unusable is returned, so the caller's comparison
    // still runs.
    ADD_FAILURE() << "an Output, not a failure";
    return Failure::unusable();
}

std::string bytesOf(const fs::path& path) { return testsupport::readFile(path); }

// ----------------------------------------------------------------------------
// First-page repair

std::string headerWith(unsigned char page16, unsigned char page17) {
    // A 4096-byte page whose first 16 bytes, where the SQLite magic string belongs, stay zero, so
    // the header counts as destroyed; bytes 16 and 17 hold the big-endian page size under test.
    std::string bytes(4096, '\0');
    bytes[16] = static_cast<char>(page16);
    bytes[17] = static_cast<char>(page17);
    // Fills the body from byte 100 with a repeating i % 251 pattern, so the test can prove that
    // repair leaves everything past the 100-byte header unchanged, byte for byte.
    for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

TEST(SalvagerFirstPage, RewritesADestroyedHeader) {
    struct Case {
        const char* name;
        unsigned char page16, page17;
        unsigned char kept16, kept17;
    };
    // A valid page size is kept; otherwise 4096 (0x10 0x00) is written. 0x00 0x01 is SQLite's
    // encoding of 65536; 768 and 65535 are not powers of two, and 256 is below SQLite's 512-byte
    // minimum.
    const Case cases[] = {
        {"4096 kept", 0x10, 0x00, 0x10, 0x00},
        {"1 means 65536", 0x00, 0x01, 0x00, 0x01},
        {"768 is no power of two", 0x03, 0x00, 0x10, 0x00},
        {"65535", 0xff, 0xff, 0x10, 0x00},
        {"256 is too small", 0x01, 0x00, 0x10, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path db = dir / "Photos.sqlite";
        const std::string before = headerWith(c.page16, c.page17);
        testsupport::writeFile(db, before);
        testsupport::writeFile(dir / "Photos.sqlite-wal", "log");
        testsupport::writeFile(dir / "Photos.sqlite-shm", "shm");

        EXPECT_TRUE(Salvager::repairFirstPage(db));
        const std::string after = bytesOf(db);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.substr(0, 16), std::string("SQLite format 3\0", 16));
        EXPECT_EQ(static_cast<unsigned char>(after[16]), c.kept16);
        EXPECT_EQ(static_cast<unsigned char>(after[17]), c.kept17);
        for (std::size_t i = 18; i < 100; ++i) {
            unsigned char expected = 0;
            // The rebuilt fields follow the SQLite file format: read and write versions 1 at 18
            // and 19, payload fractions 64, 32 and 32 at 21 to 23, schema format 4 in the low byte
            // of the big-endian field at 44, and text encoding 1 (UTF-8) at 56. Every other byte
            // up to 99 must be zero, the page count included.
            switch (i) {
                case 18: case 19: case 59: expected = 1; break;
                case 21: expected = 64; break;
                case 22: case 23: expected = 32; break;
                case 47: expected = 4; break;
                default: break;
            }
            EXPECT_EQ(static_cast<unsigned char>(after[i]), expected) << "byte " << i;
        }
        EXPECT_EQ(after.substr(100), before.substr(100));
        // The -wal and -shm beside a rewritten file are removed; a sound file keeps its -wal, as
        // the next test shows.
        EXPECT_FALSE(fs::exists(dir / "Photos.sqlite-wal"));
        EXPECT_FALSE(fs::exists(dir / "Photos.sqlite-shm"));
    }
}

TEST(SalvagerFirstPage, LeavesSoundAndEmptyFilesAlone) {
    TempDir dir;
    const fs::path sound = smallDatabase(dir / "sound.sqlite");
    testsupport::writeFile(dir / "sound.sqlite-wal", "log");
    const std::string before = bytesOf(sound);
    // A file with a valid header is reported as unchanged (false), and its -wal is kept.
    EXPECT_FALSE(Salvager::repairFirstPage(sound));
    EXPECT_EQ(bytesOf(sound), before);
    EXPECT_TRUE(fs::exists(dir / "sound.sqlite-wal"));

    testsupport::writeFile(dir / "empty.sqlite", "");
    // An empty file is not grown, unlike the 10-byte file in ShortFileGetsAWholeHeader.
    EXPECT_FALSE(Salvager::repairFirstPage(dir / "empty.sqlite"));
    EXPECT_EQ(fs::file_size(dir / "empty.sqlite"), 0u);

    // A missing path returns false, and no file is created.
    EXPECT_FALSE(Salvager::repairFirstPage(dir / "missing.sqlite"));
    EXPECT_FALSE(fs::exists(dir / "missing.sqlite"));

    // A link is not followed: only the private copy itself is ever written.
    testsupport::writeFile(dir / "short", "0123456789");
    fs::create_symlink(dir / "short", dir / "link-to-short");
    // The 10-byte target would otherwise be padded out to a header, as the short-file test shows;
    // through the link it must stay as written.
    EXPECT_FALSE(Salvager::repairFirstPage(dir / "link-to-short"));
    EXPECT_EQ(bytesOf(dir / "short"), "0123456789");
}

TEST(SalvagerFirstPage, ShortFileGetsAWholeHeader) {
    TempDir dir;
    testsupport::writeFile(dir / "short.sqlite", "0123456789");
    // The file ends before bytes 16 and 17, so there is no page size to keep: the default 4096 is
    // written and the file is padded to exactly one 100-byte header.
    EXPECT_TRUE(Salvager::repairFirstPage(dir / "short.sqlite"));
    const std::string after = bytesOf(dir / "short.sqlite");
    ASSERT_EQ(after.size(), 100u);
    EXPECT_EQ(after.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(static_cast<unsigned char>(after[16]), 0x10);
    EXPECT_EQ(static_cast<unsigned char>(after[17]), 0x00);
}

// ----------------------------------------------------------------------------
// Re-homing, on databases shaped the way the recovery leaves them

// The recovery's table of orphaned rows, with columns c0..c<width-1>.
std::string lostAndFound(int width) {
    // Columns follow the recovery's lost_and_found layout: the tree's root page, the page the row
    // came from, the field count and the rowid, then one column per value. A width of 4 gives c0
    // to c3.
    std::string sql = "CREATE TABLE lost_and_found(rootpgno INTEGER, pgno INTEGER, nfield INTEGER, id INTEGER";
    for (int i = 0; i < width; ++i) sql += ", c" + std::to_string(i);
    return sql + ");";
}

// Z_PRIMARYKEY maps entity numbers to names, and Z_SUPER gives each entity's parent (6 under 5).
// Both data tables have four columns, matching lostAndFound(4), with the key first and the entity
// number second.
const char* const assetTable =
    "CREATE TABLE Z_PRIMARYKEY(Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);"
    "INSERT INTO Z_PRIMARYKEY VALUES (3, 'Asset', 0, 10), (4, 'Album', 0, 5), (5, 'GenericAlbum', 0, 0),"
    " (6, 'CloudSharedAlbum', 5, 0);"
    "CREATE TABLE ZASSET(Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZDATECREATED TIMESTAMP, ZUUID VARCHAR);"
    "CREATE TABLE ZGENERICALBUM(Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZTRASHEDDATE TIMESTAMP, ZTITLE VARCHAR);";

std::int64_t count(const fs::path& db, const std::string& sql) { return testsupport::queryInt(db, sql); }

TEST(SalvagerRehome, MovesRowsIntoTheOneTableThatFits) {
    TempDir dir;
    const fs::path db = dir / "recovered.sqlite";
    testsupport::makeDatabase(
        db, std::string(assetTable) + lostAndFound(4) +
                "INSERT INTO ZASSET VALUES (1, 3, 1.0, 'kept'), (2, 3, 2.0, 'kept');"
                // Five asset rows of root page 7, two of them with keys already taken.
                "INSERT INTO lost_and_found VALUES (7, 8, 4, 1, NULL, 3, 10.5, 'A'), (7, 8, 4, 2, NULL, 3, 11, 'B'),"
                " (7, 8, 4, 3, NULL, 3, NULL, 'C'), (7, 9, 4, 4, NULL, 3, 12.0, 'D'), (7, 9, 4, 5, NULL, 3, 13, 'E');"
                // An album of a sub-entity (6 descends from GenericAlbum).
                "INSERT INTO lost_and_found VALUES (20, 21, 4, 9, NULL, 6, NULL, 'Trip');");
    // Trace: ids 1 to 5 of root page 7 carry entity 3 (Asset, table ZASSET). Ids 1 and 2 collide
    // with the kept rows and stay unassigned, while ids 3 to 5 move in. Entity 6 has no table of
    // its own; its parent 5 maps to ZGENERICALBUM, so row 9 moves there. That gives 3 + 1 = 4
    // re-homed and 2 unassigned. The id becomes Z_PK, since c0 is NULL.
    const auto [rehomed, unassigned] = Salvager::rehomeLostRows(db, nullptr);
    EXPECT_EQ(rehomed, 4);
    EXPECT_EQ(unassigned, 2);
    EXPECT_EQ(count(db, "SELECT count(*) FROM ZASSET"), 5);
    EXPECT_EQ(count(db, "SELECT count(*) FROM ZASSET WHERE ZUUID = 'kept'"), 2);
    EXPECT_EQ(count(db, "SELECT count(*) FROM ZASSET WHERE Z_PK = 4 AND ZUUID = 'D'"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM ZGENERICALBUM WHERE Z_PK = 9 AND ZTITLE = 'Trip'"), 1);
}

TEST(SalvagerRehome, LeavesRowsThatDoNotFitExactlyOneTable) {
    struct Case {
        const char* name;
        std::string schema;
        std::string rows;  // rootpgno, pgno, nfield, id, c0..c3
    };
    // In the first case both rows fit ZONE and ZTWO. In the second, the text 'three' in the
    // integer Z_ENT column also keeps back its well-formed sibling on the same root page. Entity 4
    // (Album) has no table, and entity 1 ('Other') maps to none. In the last two cases ID is not
    // Z_PK, and columns without declared types do not qualify.
    const Case cases[] = {
        {"two tables of the same shape",
         "CREATE TABLE ZONE(Z_PK INTEGER PRIMARY KEY, ZNAME VARCHAR);"
         "CREATE TABLE ZTWO(Z_PK INTEGER PRIMARY KEY, ZTITLE TEXT);",
         "(1, 2, 2, 1, NULL, 'x', NULL, NULL), (1, 2, 2, 2, NULL, 'y', NULL, NULL)"},
        {"a text where an integer belongs", assetTable,
         "(1, 2, 4, 1, NULL, 'three', 1.0, 'A'), (1, 2, 4, 2, NULL, 3, 1.0, 'B')"},
        {"an entity number of another table", assetTable, "(1, 2, 4, 1, NULL, 4, 1.0, 'A')"},
        {"no table maps to its entity",
         "CREATE TABLE Z_PRIMARYKEY(Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);"
         "INSERT INTO Z_PRIMARYKEY VALUES (1, 'Other', 0, 0);"
         "CREATE TABLE ZASSET(Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZUUID VARCHAR);",
         "(1, 2, 3, 1, NULL, 1, 'A', NULL)"},
        {"first column not Z_PK", "CREATE TABLE ZASSET(ID INTEGER PRIMARY KEY, ZUUID VARCHAR);",
         "(1, 2, 2, 1, NULL, 'A', NULL, NULL)"},
        {"no declared types", "CREATE TABLE ZASSET(Z_PK, ZUUID);", "(1, 2, 2, 1, NULL, 'A', NULL, NULL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path db = dir / "recovered.sqlite";
        testsupport::makeDatabase(db, c.schema + lostAndFound(4) + "INSERT INTO lost_and_found VALUES " + c.rows + ";");
        const std::int64_t lost = count(db, "SELECT count(*) FROM lost_and_found");
        const auto [rehomed, unassigned] = Salvager::rehomeLostRows(db, nullptr);
        EXPECT_EQ(rehomed, 0);
        EXPECT_EQ(unassigned, lost);
        // Rows that are not placed stay in lost_and_found, and each is counted as unassigned.
        EXPECT_EQ(count(db, "SELECT count(*) FROM lost_and_found"), lost);
    }
}

TEST(SalvagerRehome, EntityChainsEndAfterThirtyTwoSteps) {
    // 1 and 2 are each other's parent: after 32 steps the walk from 1 is back
    // at 1 ("Asset", stored in ZASSET), the walk from 2 at 2 ("Thing").
    TempDir dir;
    const fs::path db = dir / "recovered.sqlite";
    testsupport::makeDatabase(
        db, "CREATE TABLE Z_PRIMARYKEY(Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);"
            "INSERT INTO Z_PRIMARYKEY VALUES (1, 'Asset', 2, 0), (2, 'Thing', 1, 0);"
            "CREATE TABLE ZASSET(Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZUUID VARCHAR);" +
                lostAndFound(3) +
                "INSERT INTO lost_and_found VALUES (5, 6, 3, 1, NULL, 1, 'A'), (9, 6, 3, 2, NULL, 2, 'B');");
    // The two rows have different root pages, so each chain is walked on its own. Entity 1 ends at
    // 'Asset' and moves into ZASSET; entity 2 ends at 'Thing', which has no table, and stays. The
    // call returns despite the cycle.
    const auto [rehomed, unassigned] = Salvager::rehomeLostRows(db, nullptr);
    EXPECT_EQ(rehomed, 1);
    EXPECT_EQ(unassigned, 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM ZASSET WHERE ZUUID = 'A'"), 1);
}

TEST(SalvagerRehome, QuotesNamesAndDropsTriggers) {
    // Names from the file go into SQL quoted and byte for byte: a crafted
    // name stays a name, and one that is not UTF-8 still names its table.
    for (const std::string& quoted : {std::string("\"Z\"\"X); DROP TABLE ZKEEP; --\""), std::string("\"Z\xff\xfe\""),
                                     std::string("\"Z\"\"NAME\"")}) {
        SCOPED_TRACE(quoted);
        TempDir dir;
        const fs::path db = dir / "recovered.sqlite";
        // ZKEEP has three untyped columns, so the two-value row fits only the quoted table. The
        // trigger's own name needs quoting, and no trigger may remain in the file after re-homing.
        testsupport::makeDatabase(db, "CREATE TABLE " + quoted + "(Z_PK INTEGER PRIMARY KEY, \"Z\"\"NAME\" VARCHAR);"
                                      "CREATE TABLE ZKEEP(a, b, c);"
                                      "CREATE TRIGGER \"t\"\"1\" AFTER INSERT ON ZKEEP BEGIN SELECT 1; END;" +
                                      lostAndFound(2) + "INSERT INTO lost_and_found VALUES (4, 5, 2, 7, NULL, 'x');");
        const auto [rehomed, unassigned] = Salvager::rehomeLostRows(db, nullptr);
        EXPECT_EQ(rehomed, 1);
        EXPECT_EQ(unassigned, 0);
        // Querying with the same quoted text proves the row landed in the table with that exact
        // byte name; ZKEEP surviving proves the crafted name was never run as SQL.
        EXPECT_EQ(count(db, "SELECT count(*) FROM " + quoted + " WHERE Z_PK = 7"), 1);
        EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'ZKEEP'"), 1);
        EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
    }
}

TEST(SalvagerRehome, RowsOfAnUnknownTreeAreStillPlaced) {
    TempDir dir;
    const fs::path db = dir / "recovered.sqlite";
    testsupport::makeDatabase(db, std::string(assetTable) + lostAndFound(4) +
                                      "INSERT INTO lost_and_found VALUES (NULL, 8, 4, 1, NULL, 3, 10.5, 'A'),"
                                      " (NULL, 8, 4, 2, NULL, 3, 11, 'B');");
    // A NULL root page still lets both rows be placed by shape and entity: 2 re-homed and none
    // left over.
    const auto [rehomed, unassigned] = Salvager::rehomeLostRows(db, nullptr);
    EXPECT_EQ(rehomed, 2);
    EXPECT_EQ(unassigned, 0);
}

TEST(SalvagerRehome, NothingToDo) {
    TempDir dir;
    const fs::path plain = smallDatabase(dir / "plain.sqlite");
    const auto nothing = std::make_pair(std::int64_t{0}, std::int64_t{0});
    // No lost_and_found table, an empty one, a missing file (which must not be created) and 8 KiB
    // of non-database bytes all give (0, 0) rather than an error.
    EXPECT_EQ(Salvager::rehomeLostRows(plain, nullptr), nothing);
    testsupport::makeDatabase(dir / "empty.sqlite", lostAndFound(2));
    EXPECT_EQ(Salvager::rehomeLostRows(dir / "empty.sqlite", nullptr), nothing);
    EXPECT_EQ(Salvager::rehomeLostRows(dir / "missing.sqlite", nullptr), nothing);
    EXPECT_FALSE(fs::exists(dir / "missing.sqlite"));
    testsupport::writeFile(dir / "garbage.sqlite", std::string(8192, 'g'));
    EXPECT_EQ(Salvager::rehomeLostRows(dir / "garbage.sqlite", nullptr), nothing);
}

TEST(SalvagerRehome, StopsWhenCancelled) {
    TempDir dir;
    const fs::path db = dir / "recovered.sqlite";
    testsupport::makeDatabase(db, std::string(assetTable) + lostAndFound(4) +
                                      "INSERT INTO lost_and_found VALUES (7, 8, 4, 1, NULL, 3, 10.5, 'A');");
    auto cancel = std::make_shared<CancelToken>();
    cancel->cancel();
    // The token is cancelled before the call, so no row moves; an unassigned count of either 0 or
    // 1 is accepted.
    const auto [rehomed, unassigned] = Salvager::rehomeLostRows(db, cancel);
    EXPECT_EQ(rehomed, 0);
    EXPECT_EQ(count(db, "SELECT count(*) FROM ZASSET"), 0);
    EXPECT_EQ(count(db, "SELECT count(*) FROM lost_and_found"), 1);
    EXPECT_LE(unassigned, 1);
}

// ----------------------------------------------------------------------------
// The salvage with stand-in and real shells

TEST(Salvager, StallLimit) {
    // All four expectations fit one rule: the larger of the limit and the floor (60 when not
    // given), plus one second per whole 16 MiB. 1 GiB is 64 steps, so 60 + 64 = 124. A limit of 90
    // with no bytes stays 90. One byte short of 16 MiB adds nothing to 60. With a floor of 0.2,
    // 0.5 plus one step gives 1.5.
    EXPECT_EQ(Salvager::stallLimit(30, 1024LL * 1024 * 1024), 124.0);
    EXPECT_EQ(Salvager::stallLimit(90, 0), 90.0);
    EXPECT_EQ(Salvager::stallLimit(30, 16'777'215), 60.0);
    EXPECT_EQ(Salvager::stallLimit(0.5, 16'777'216, 0.2), 1.5);
}

TEST(Salvager, MissingOrUnrunnableTool) {
    TempDir dir;
    const fs::path db = smallDatabase(dir / "Photos.sqlite");
    testsupport::writeFile(dir / "recovered.sqlite", "earlier");
    testsupport::writeFile(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    fs::create_directory(dir / "a-folder");
    // A missing file, a script without the execute bit, a directory and an empty path are all
    // refused before anything is written: the earlier recovered.sqlite keeps its bytes, and no
    // tool-check.sqlite is left behind.
    for (const fs::path& tool : {dir / "no-such-shell", dir / "not-executable", dir / "a-folder", fs::path()}) {
        SCOPED_TRACE(tool.string());
        EXPECT_EQ(failureOf(fastSalvager(tool).salvage(db, dir.path(), nullptr, 30)), Failure::toolRefused());
        EXPECT_EQ(bytesOf(dir / "recovered.sqlite"), "earlier");
        EXPECT_FALSE(fs::exists(dir / "tool-check.sqlite"));
        EXPECT_FALSE(fastSalvager(tool).toolWorks(dir.path()));
    }
}

TEST(Salvager, FreeSpaceBeforeTheStart) {
    REQUIRE_SHELL();
    TempDir dir;
    const fs::path db = smallDatabase(dir / "Photos.sqlite");
    // Only the database and its -wal count toward the need; this 5000-byte -shm must not raise it.
    testsupport::writeFile(dir / "Photos.sqlite-shm", std::string(5000, 's'));  // not counted
    // The need is the database's size plus Salvager::headroom.
    const std::int64_t needed = static_cast<std::int64_t>(fs::file_size(db)) + Salvager::headroom;

    Salvager salvager = fastSalvager();
    // The probe is asked about the output folder. One byte short fails, with both figures carried
    // in noSpace, and no recovered.sqlite is created.
    salvager.freeBytes = [&](const fs::path& path) {
        EXPECT_EQ(path, dir.path());
        return std::optional<std::int64_t>(needed - 1);
    };
    EXPECT_EQ(failureOf(salvager.salvage(db, dir.path(), nullptr, 30)), Failure::noSpace(needed, needed - 1));
    EXPECT_FALSE(fs::exists(dir / "recovered.sqlite"));

    // Exactly the need is enough, so the comparison is at-least.
    salvager.freeBytes = [&](const fs::path&) { return std::optional<std::int64_t>(needed); };
    const auto output = outputOf(salvager.salvage(db, dir.path(), nullptr, 30));
    EXPECT_EQ(output.url, dir / "recovered.sqlite");
    EXPECT_EQ(count(output.url, "SELECT count(*) FROM ZASSET"), 3);
    EXPECT_EQ(output.rehomed, 0);
    EXPECT_EQ(output.unassigned, 0);
    EXPECT_FALSE(output.toolFailed);

    // A -wal beside the database is part of it.
    testsupport::writeFile(dir / "Photos.sqlite-wal", std::string(1000, 'w'));
    // With 1000 bytes of -wal the need rises by 1000, so 999 extra free bytes still fall one
    // short.
    salvager.freeBytes = [&](const fs::path&) { return std::optional<std::int64_t>(needed + 999); };
    EXPECT_EQ(failureOf(salvager.salvage(db, dir.path(), nullptr, 30)), Failure::noSpace(needed + 1000, needed + 999));
}

TEST(Salvager, EmptyRebuildIsBlamedOnTheToolOnlyWhenItFailsItsCheck) {
    REQUIRE_SHELL();
    TempDir dir;
    const fs::path db = smallDatabase(dir / "Photos.sqlite");
    const fs::path silent = writeTool(dir / "silent", "exit 0\n");
    // whichRun sets run to check when any argument names tool-check.sqlite, to reader when the
    // last argument is the .recover command, and to writer otherwise. This script passes only the
    // check to the real shell.
    const fs::path checkOnly =
        writeTool(dir / "check-only", whichRun + "[ $run = check ] && exec \"$REAL\" \"$@\"\nexit 0\n");
    // Drains standard input, where a writer reads the reader's output, then fails.
    const fs::path failing = writeTool(dir / "failing", "cat >/dev/null; exit 1\n");

    // The silent tool gives an empty rebuild and also fails the check, so the tool is blamed;
    // checkOnly passes the check, so its empty rebuild is reported as unusable.
    EXPECT_EQ(failureOf(fastSalvager(silent).salvage(db, dir.path(), nullptr, 30)), Failure::toolRefused());
    EXPECT_EQ(failureOf(fastSalvager(checkOnly).salvage(db, dir.path(), nullptr, 30)), Failure::unusable());
    EXPECT_EQ(failureOf(fastSalvager(failing).salvage(db, dir.path(), nullptr, 30)), Failure::toolRefused());
    // The check's scratch database is removed after every run.
    EXPECT_FALSE(fs::exists(dir / "tool-check.sqlite"));

    EXPECT_TRUE(fastSalvager().toolWorks(dir.path()));
    EXPECT_TRUE(fastSalvager(checkOnly).toolWorks(dir.path()));
    EXPECT_FALSE(fastSalvager(silent).toolWorks(dir.path()));
    EXPECT_FALSE(fastSalvager(failing).toolWorks(dir.path()));
    // Debian's own shell cannot recover: its library lacks the page table.
    if (fs::exists("/usr/bin/sqlite3")) {
        EXPECT_FALSE(fastSalvager("/usr/bin/sqlite3").toolWorks(dir.path()));
    }
    EXPECT_FALSE(fs::exists(dir / "tool-check.sqlite"));
}

TEST(Salvager, ReaderThatEndsBadly) {
    REQUIRE_SHELL();
    TempDir dir;
    const fs::path db = smallDatabase(dir / "Photos.sqlite");
    // The reader prints part of a rebuild and fails; the writer is the real shell.
    const fs::path tool = writeTool(dir / "broken-reader",
                                    whichRun + "if [ $run = reader ]; then echo 'CREATE TABLE t(a); INSERT INTO t "
                                               "VALUES (1);'; exit 3; fi\nexec \"$REAL\" \"$@\"\n");
    // The reader exits 3 after printing one table. The writer, the real shell, still builds that
    // table, so an Output comes back with toolFailed set and table t holding its one row.
    Salvager salvager = fastSalvager(tool);
    const auto output = outputOf(salvager.salvage(db, dir.path(), nullptr, 30));
    EXPECT_TRUE(output.toolFailed);
    EXPECT_EQ(count(output.url, "SELECT count(*) FROM t"), 1);

    // The same with 10 MiB left after the rebuild: the disk ran full.
    int calls = 0;
    salvager.freeBytes = [&](const fs::path&) {
        // The first probe, the check at the start, sees 1 GiB and passes. Each later probe sees
        // 10,485,760 bytes (10 MiB), so the failed rebuild is reported as noSpace carrying the
        // start's need rather than as an Output.
        return std::optional<std::int64_t>(++calls == 1 ? 1LL << 30 : 10'485'760);
    };
    const std::int64_t needed = static_cast<std::int64_t>(fs::file_size(db)) + Salvager::headroom;
    EXPECT_EQ(failureOf(salvager.salvage(db, dir.path(), nullptr, 30)), Failure::noSpace(needed, 10'485'760));

    // A writer that fails does not make the reader's output incomplete.
    const fs::path writerFails =
        writeTool(dir / "writer-fails",
                  whichRun + "if [ $run = writer ]; then \"$REAL\" \"$@\"; exit 1; fi\nexec \"$REAL\" \"$@\"\n");
    // The writer completes the real rebuild and only then exits 1; the result is not marked
    // toolFailed and holds all three rows.
    const auto second = outputOf(fastSalvager(writerFails).salvage(db, dir.path(), nullptr, 30));
    EXPECT_FALSE(second.toolFailed);
    EXPECT_EQ(count(second.url, "SELECT count(*) FROM ZASSET"), 3);
}

TEST(Salvager, WedgedShellsAreKilledWithinTheBound) {
    TempDir dir;
    const fs::path db = smallDatabase(dir / "Photos.sqlite");
    // Ignores the request to stop; only a kill ends it.
    const fs::path hung = writeTool(dir / "hung", "trap '' TERM\nexec sleep 60\n");
    // An ignored TERM disposition survives exec, so sleep ignores it too, and only the kill after
    // terminateGrace ends it.
    Salvager salvager = fastSalvager(hung);
    // A limit of 0.1 under a 0.3 floor: both the salvage and the tool check must end long before
    // sleep's 60 seconds, and the stalled salvage is reported as unusable.
    salvager.timing.stallFloor = 0.3;
    salvager.timing.toolCheckLimit = 0.3;

    auto start = Clock::now();
    EXPECT_EQ(failureOf(salvager.salvage(db, dir.path(), nullptr, 0.1)), Failure::unusable());
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);

    start = Clock::now();
    EXPECT_FALSE(salvager.toolWorks(dir.path()));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
    EXPECT_FALSE(fs::exists(dir / "tool-check.sqlite"));
}

TEST(Salvager, CancelWhileTheShellsRun) {
    TempDir dir;
    const fs::path db = smallDatabase(dir / "Photos.sqlite");
    const fs::path hung = writeTool(dir / "hung", "exec sleep 60\n");
    auto cancel = std::make_shared<CancelToken>();
    // Cancels from another thread 200 ms in, while the shells sleep; the salvage must notice
    // during its polling and stop them.
    std::thread stopper([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel->cancel();
    });
    const auto start = Clock::now();
    const auto result = fastSalvager(hung).salvage(db, dir.path(), cancel, 30);
    stopper.join();
    EXPECT_EQ(failureOf(result), Failure::cancelled());
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);

    // Set before the start: the shells are stopped at the first look.
    EXPECT_EQ(failureOf(fastSalvager(hung).salvage(db, dir.path(), cancel, 30)), Failure::cancelled());
}

TEST(Salvager, CancelLeavesTheRebuiltFile) {
    REQUIRE_SHELL();
    // The token is set once the rebuild is written; the rebuilt file stays.
    TempDir dir;
    const fs::path db = smallDatabase(dir / "Photos.sqlite");
    auto cancel = std::make_shared<CancelToken>();
    const fs::path tool =
        writeTool(dir / "slow-writer", whichRun + "if [ $run = writer ]; then \"$REAL\" \"$@\"; touch '" +
                                           (dir / "written").string() +
                                           "'; sleep 0.3; exit 0; fi\nexec \"$REAL\" \"$@\"\n");
    // Waits for the marker the script touches after the real writer finishes, giving up after 20
    // seconds, then cancels during the script's 0.3 s sleep.
    std::thread stopper([&] {
        const auto giveUp = Clock::now() + std::chrono::seconds(20);
        while (!fs::exists(dir / "written") && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel->cancel();
    });
    const auto result = fastSalvager(tool).salvage(db, dir.path(), cancel, 30);
    stopper.join();
    EXPECT_EQ(failureOf(result), Failure::cancelled());
    // Cancellation is still reported, but the rebuild already written is not deleted.
    EXPECT_GT(fs::file_size(dir / "recovered.sqlite"), 0u);
}

// ----------------------------------------------------------------------------
// Real libraries, damaged on purpose

// What must come out of a damaged database.
struct Expected {
    std::int64_t survivors = 0;  // photo rows whose pages were not touched
    bool schemaLost = false;     // the schema's pages are gone: rows survive only unassigned
};

// Each damage edits the checkpointed copy in place and returns what must survive, worked out from
// the intact file before the damage is applied.
struct Damage {
    const char* name;
    std::function<Expected(const fs::path& db, const std::string& assets, std::int64_t rows)> apply;
    bool checkpointFirst = true;  // move the -wal into the database before the damage
};

// Rows on the table's leaf pages outside [from, to] (page numbers).
std::int64_t rowsOutside(const fs::path& db, const std::string& table, std::int64_t from, std::int64_t to) {
    // Sums the cells of the leaf pages outside the range: the rows that a damage confined to those
    // pages cannot reach.
    std::int64_t rows = 0;
    for (const auto& page : testsupport::pagesOf(db, table))
        if (page.type == "leaf" && (page.page < from || page.page > to)) rows += page.cells;
    return rows;
}

std::int64_t lastSchemaPage(const fs::path& db) {
    // Starts at 1 because page 1 always holds the schema root; the largest page number in the
    // schema tree wins.
    std::int64_t last = 1;
    for (const auto& page : testsupport::pagesOf(db, "sqlite_schema")) last = std::max(last, page.page);
    return last;
}

std::int64_t pagesIn(const fs::path& db) {
    // Counts whole pages only; the integer division drops a partial trailing page.
    return static_cast<std::int64_t>(fs::file_size(db)) / testsupport::pageSizeOf(db);
}

// checkpointFirst is false only for the first entry, so its newest rows reach the salvage through
// the -wal, and all of them must come back.
const Damage damages[] = {
    {"no damage, newest changes still in the -wal",
     [](const fs::path&, const std::string&, std::int64_t rows) { return Expected{rows}; }, false},
    {"zeroed header",
     [](const fs::path& db, const std::string&, std::int64_t rows) {
         // Only the 100-byte header is cleared; repairFirstPage must report true for this entry
         // alone, and all rows must return.
         testsupport::zeroFirstBytes(db, 100);
         return Expected{rows};
     }},
    {"corrupted leaf page of the photo table",
     [](const fs::path& db, const std::string& assets, std::int64_t) {
         for (const auto& page : testsupport::pagesOf(db, assets)) {
             if (page.type != "leaf") continue;
             // Survivors are counted before the first listed leaf is corrupted, because pagesOf
             // reads the page tree that the corruption damages.
             const Expected expected{rowsOutside(db, assets, page.page, page.page)};
             testsupport::corruptPage(db, page.page, static_cast<std::size_t>(testsupport::pageSizeOf(db)), 7);
             return expected;
         }
         ADD_FAILURE() << "no leaf page";
         return Expected{};
     }},
    {"corrupted interior page of the photo table",
     [](const fs::path& db, const std::string& assets, std::int64_t rows) {
         for (const auto& page : testsupport::pagesOf(db, assets)) {
             if (page.type != "internal") continue;
             // Its leaves become orphans; re-homing puts their rows back.
             testsupport::corruptPage(db, page.page, static_cast<std::size_t>(testsupport::pageSizeOf(db)), 11);
             // All rows are expected back; the test also requires rehomed > 0 and unassigned == 0
             // for this entry.
             return Expected{rows};
         }
         ADD_FAILURE() << "no interior page";
         return Expected{};
     }},
    {"truncated file",
     [](const fs::path& db, const std::string& assets, std::int64_t) {
         // keep is the largest of three-fifths of the pages, the last schema page and the first
         // listed leaf of the photo table. With 100 pages, the schema ending at page 90 and the
         // first leaf at 12, keep is 90, and rows on leaves 91 to 100 are lost.
         const auto pages = pagesIn(db);
         // Keeps the schema and at least the first leaf of the photo table.
         auto keep = std::max(pages * 3 / 5, lastSchemaPage(db));
         for (const auto& page : testsupport::pagesOf(db, assets)) {
             if (page.type != "leaf") continue;
             keep = std::max(keep, page.page);
             break;
         }
         const Expected expected{rowsOutside(db, assets, keep + 1, pages)};
         testsupport::truncateFile(db, keep * testsupport::pageSizeOf(db));
         return expected;
     }},
    {"truncated through the schema",
     [](const fs::path& db, const std::string&, std::int64_t) {
         // Photos keeps its schema near the end: without it no table is known.
         testsupport::truncateFile(db, pagesIn(db) * 3 / 5 * testsupport::pageSizeOf(db));
         // Example: 101 pages are cut to 101 * 3 / 5 = 60. Only the unassigned count is checked,
         // because no table can be identified.
         return Expected{0, true};
     }},
    {"garbage in the middle",
     [](const fs::path& db, const std::string& assets, std::int64_t) {
         // Sixteen pages from the middle down, clear of the schema's pages.
         std::vector<std::int64_t> schema;
         // Collects every schema page so the garbage window can avoid them.
         for (const auto& page : testsupport::pagesOf(db, "sqlite_schema")) schema.push_back(page.page);
         auto first = pagesIn(db) / 2;
         const auto hitsSchema = [&](std::int64_t from) {
             return std::any_of(schema.begin(), schema.end(), [&](auto p) { return p >= from && p < from + 16; });
         };
         while (first > 2 && hitsSchema(first)) --first;
         // Example: 200 pages with a schema page at 105. The window from 100 covers pages 100 to
         // 115 and hits it; starts 99 down to 90 still cover 105, so 89 (pages 89 to 104) is the
         // first clear start. The walk stops at 2 even if the window still hits the schema.
         const auto last = first + 15;
         const Expected expected{rowsOutside(db, assets, first, last)};
         const auto size = testsupport::pageSizeOf(db);
         // Pages are numbered from 1, so page first begins at byte offset (first - 1) * size.
         testsupport::writeGarbage(db, (first - 1) * size, static_cast<std::size_t>(16 * size), 23);
         return expected;
     }},
};

struct Library {
    // The 10.15.7 library names its photo table ZGENERICASSET; the newer ones use ZASSET.
    const char* name;
    const char* assets;  // the photo table of its Photos version
};

class SalvagerRealLibraries : public ::testing::TestWithParam<Library> {};

// Each damage on a copy of a real library: the private copy is made from the
// damaged library, repaired and rebuilt; the photo rows whose pages were not
// touched are all there, and the library's files are never written.
TEST_P(SalvagerRealLibraries, DamagedDatabasesAreRebuilt) {
    REQUIRE_SHELL();
    const fs::path data = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries";
    if (!fs::is_directory(data)) SAMPLE_DATA_MISSING() << "no sample data at " << data;
    const Library library = GetParam();
    for (const Damage& damage : damages) {
        SCOPED_TRACE(std::string(library.name) + ", " + damage.name);
        TempDir dir;
        const fs::path copyOfLibrary = dir / library.name;
        fs::create_directories(copyOfLibrary);
        testsupport::copyTree(data / library.name / "database", copyOfLibrary / "database");
        // Adds owner write to every copied entry, so the checkpoint and the damage can write the
        // copy whatever mode the sample files carried.
        for (const auto& entry : fs::recursive_directory_iterator(copyOfLibrary))
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
        const fs::path db = copyOfLibrary / "database" / "Photos.sqlite";
        // Counted before any damage, this is the upper bound for the rebuilt rows.
        const std::int64_t rows = count(db, std::string("SELECT count(*) FROM ") + library.assets);
        ASSERT_GT(rows, 0);
        // Folding the -wal in first means the damage hits every row on disk; the no-damage entry
        // skips this step.
        if (damage.checkpointFirst) testsupport::checkpoint(db);
        const Expected expected = damage.apply(db, library.assets, rows);
        // Digests are taken after the damage, so any later write to the library's files is caught.
        const auto before = testsupport::fileDigests(copyOfLibrary);

        DatabaseCopyTiming timing;
        timing.patience = {0.01, 0.2};
        // The private copy is built from the damaged library, and the probe passed returns no
        // value for any path. Only this copy's database is repaired and salvaged.
        PrivateDatabaseCopy copy(copyOfLibrary, 30.0, nullptr, 3, {}, nullptr, timing,
                                 DatabaseCopyProbes{[](const fs::path&) { return std::optional<std::int64_t>(); }});
        // Only the zeroed-header damage leaves a header to rewrite; every other damage keeps the
        // first page valid.
        const bool rebuiltHeader = Salvager::repairFirstPage(copy.database());
        EXPECT_EQ(rebuiltHeader, std::string(damage.name) == "zeroed header");
        const auto result = fastSalvager().salvage(copy.database(), copy.folder(), nullptr, 30);
        const auto& output = outputOf(result);
        ASSERT_EQ(output.url, copy.folder() / "recovered.sqlite");
        // With the schema lost, rows can only come back unassigned. Otherwise the rebuilt count
        // must lie between the untouched survivors and the original count.
        if (expected.schemaLost) {
            EXPECT_GT(output.unassigned, 0);
        } else {
            const std::int64_t rebuiltRows =
                count(output.url, std::string("SELECT count(*) FROM ") + library.assets);
            EXPECT_GE(rebuiltRows, expected.survivors);
            EXPECT_LE(rebuiltRows, rows);
        }
        if (std::string(damage.name).find("interior") != std::string::npos) {
            EXPECT_GT(output.rehomed, 0);
            EXPECT_EQ(output.unassigned, 0);
        }
        EXPECT_FALSE(fs::exists(copy.folder() / "tool-check.sqlite"));

        // Only the private copy was ever written.
        EXPECT_EQ(testsupport::fileDigests(copyOfLibrary), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, SalvagerRealLibraries,
                         ::testing::Values(Library{"Test-13.0.0.photoslibrary", "ZASSET"},
                                           Library{"Test-14.6.0.photoslibrary", "ZASSET"},
                                           Library{"Test-10.15.7.photoslibrary", "ZGENERICASSET"}),
                         [](const ::testing::TestParamInfo<Library>& info) {
                             // GoogleTest parameter names allow only letters, digits and
                             // underscores, so Test-13.0.0.photoslibrary becomes Test_13_0_0.
                             std::string name = info.param.name;
                             name = name.substr(0, name.find(".photoslibrary"));
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
