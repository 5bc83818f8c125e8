// The salvage's statement filter, and a crafted library whose schema text
// tries to reach outside the salvage.
#include "photo-engine/reading/RecoveryFilter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "photo-engine/reading/LibraryReader.h"
#include "photo-engine/reading/PrivateDatabaseCopy.h"
#include "photo-engine/reading/Salvager.h"
#include "support/PhotosLibraryBuilder.h"
#include "support/RecoveryShell.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace snapwarden;
namespace rf = snapwarden::RecoveryFilter;

// A statement ends only at a semicolon outside quotes, comments and a trigger body. The two quoted
// semicolons and the one in the "-- x;y" comment do not split, and the comment stays at the front
// of the trigger that follows it. The trigger's inner "DELETE FROM u;" does not end it before
// END;. The unfinished CREATE has no closing semicolon, so it goes to rest with its block comment,
// leading space included, rather than becoming a fourth part.
TEST(RecoveryFilter, SplitsStatementsAsSQLiteDoes) {
    std::string rest;
    const auto parts = rf::statements(
        "BEGIN; INSERT INTO t VALUES('a;b', \"c;d\"); -- x;y\n"
        "CREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM u; END; /* ; */ CREATE TABLE v(a",
        &rest);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "BEGIN;");
    EXPECT_EQ(parts[1], "INSERT INTO t VALUES('a;b', \"c;d\");");
    EXPECT_EQ(parts[2], "-- x;y\nCREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM u; END;");
    EXPECT_EQ(rest, " /* ; */ CREATE TABLE v(a");
}

// Schema text passes when it is a single permanent CREATE (table, index, view, trigger or virtual
// table), with or without one trailing semicolon. A keyword inside quotes does not count, but any
// second statement (ATTACH, COMMIT, VACUUM) after the first makes the whole text unsafe. TEMP
// objects, bare ATTACH or DETACH, and the empty string are refused. The unterminated CREATE still
// counts as one statement, so rejecting it is left to SQLite.
TEST(RecoveryFilter, SchemaTextIsOneSafeStatement) {
    const struct {
        const char* sql;
        bool safe;
    } cases[] = {
        {"CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZTITLE VARCHAR)", true},
        {"CREATE TABLE t(a);", true},
        {"CREATE UNIQUE INDEX i ON t (a)", true},
        {"CREATE VIEW v AS SELECT 'attach' AS a FROM t", true},  // the word only inside quotes
        {"CREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM u; END", true},
        {"CREATE VIRTUAL TABLE r USING RTREE (id, a, b)", true},
        {"CREATE TABLE x(a); ATTACH '/tmp/p.db' AS p", false},
        {"CREATE TABLE x(a); COMMIT; BEGIN", false},
        {"CREATE TABLE x(a) ; VACUUM", false},
        {"ATTACH '/tmp/p.db' AS p", false},
        {"CREATE TEMP TABLE t(a)", false},
        {"DETACH p", false},
        {"", false},
        {"CREATE TABLE x(a", true},  // one statement, though SQLite will not take it
    };
    for (const auto& c : cases) EXPECT_EQ(rf::isSafeSchemaText(c.sql), c.safe) << c.sql;
    // safeFirstStatement returns the first statement without its semicolon when that statement is
    // safe. When the first is unsafe it returns an empty string rather than moving on to a later
    // safe CREATE.
    EXPECT_EQ(rf::safeFirstStatement("CREATE TABLE x(a); ATTACH 'p' AS p"), "CREATE TABLE x(a)");
    EXPECT_EQ(rf::safeFirstStatement("ATTACH 'p' AS p; CREATE TABLE x(a)"), "");
}

TEST(RecoveryFilter, OnlyTheStatementsARebuildWritesPass) {
    const struct {
        const char* statement;
        bool allowed;
    } cases[] = {
        {"BEGIN;", true},
        {"COMMIT;", true},
        {"PRAGMA writable_schema = on;", true},
        {"PRAGMA page_size = '4096';", true},
        {"PRAGMA journal_mode = off;", false},
        {"CREATE TABLE t(a);", true},
        {"INSERT OR IGNORE INTO 'ZKEYWORD'('Z_PK', 'ZTITLE') VALUES( 1, 'ATTACH; x' );", true},
        {"INSERT INTO sqlite_schema VALUES('table', 'r', 'r', 0, 'CREATE VIRTUAL TABLE r USING RTREE (id, a, b)');",
         true},
        {"INSERT INTO sqlite_schema VALUES('table', 'x', 'x', 2, 'CREATE TABLE x(a); ATTACH ''p'' AS p');", false},
        {"ATTACH '/tmp/p.db' AS p;", false},
        {"DETACH p;", false},
        {"VACUUM INTO '/tmp/copy.db';", false},
        {"UPDATE p.ZGENERICALBUM SET ZTITLE = 'gone';", false},
        {"DELETE FROM p.ZKEYWORD;", false},
        {"DROP TABLE t;", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rf::isAllowedRecoveryStatement(c.statement), c.allowed) << c.statement;
}

// Every piece size here must give the same output: one byte, seven bytes, and the whole input at
// once. So the filter has to keep a partial statement, quotes and all, across feed calls. Kept
// statements come out without the whitespace that preceded them, each followed by one newline.
TEST(RecoveryFilter, TheStreamPassesAllowedStatementsInAnyPieces) {
    const std::string input =
        "BEGIN;\nCREATE TABLE x(a); ATTACH '/tmp/p.db' AS p; DELETE FROM p.t; COMMIT; BEGIN;\n"
        "INSERT OR IGNORE INTO 'x'('a') VALUES( 'one;two' );\nCOMMIT;\nCREATE TABLE unfinished(";
    for (std::size_t piece : {std::size_t(1), std::size_t(7), input.size()}) {
        rf::StreamFilter filter;
        std::string out;
        for (std::size_t at = 0; at < input.size(); at += piece) out += filter.feed(input.substr(at, piece));
        out += filter.finish();
        EXPECT_EQ(out,
                  "BEGIN;\nCREATE TABLE x(a);\nCOMMIT;\nBEGIN;\nINSERT OR IGNORE INTO 'x'('a') VALUES( 'one;two' );\n"
                  "COMMIT;\n")
            << piece;
        // Three refusals, traced: the ATTACH, the DELETE FROM p.t, and the unfinished CREATE TABLE
        // that finish() drops instead of passing on.
        EXPECT_EQ(filter.refused(), 3) << piece;
    }
}

namespace {

// Opens the database read-only and runs every statement in sql, turning each row into its values,
// each followed by "|", then a newline; NULL shows as "NULL". If the open fails or a statement
// errors, it returns what was gathered so far, possibly "", without reporting the error.
std::string query(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, sql.c_str(),
            [](void* target, int n, char** values, char**) {
                auto& text = *static_cast<std::string*>(target);
                for (int i = 0; i < n; ++i) text += std::string(values[i] ? values[i] : "NULL") + "|";
                text += "\n";
                return 0;
            },
            &out, nullptr);
    }
    sqlite3_close(db);
    return out;
}

// Opens or creates the database read-write and runs all of sql in one sqlite3_exec. The error text
// is copied and freed before the asserts, because an ASSERT that fails returns from this helper at
// once.
void exec(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message << "\n" << sql;
}

// Makes an SQL string literal by doubling each single quote, e.g. it's becomes 'it''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

}  // namespace

// A schema entry whose text goes on after its CREATE: the salvage creates no
// file elsewhere and changes no other database, and still rebuilds the library.
TEST(RecoveryFilter, ACraftedSchemaReachesNothingOutsideTheSalvage) {
    REQUIRE_SHELL();
    testsupport::TempDir dir("crafted");
    testsupport::PhotosLibraryBuilder builder(16320);
    testsupport::PhotosLibraryBuilder::Photo photo;
    photo.keywords = {"beach"};
    builder.addPhoto(photo);
    builder.addPhoto();
    builder.addAlbum("Coast", {1, 2});
    const fs::path library = builder.build(dir.path(), "Crafted");
    const fs::path database = library / "database" / "Photos.sqlite";

    // planted must never come into being, and victim is a separate database whose two rows are
    // recorded now so any change the salvage makes to them shows.
    const fs::path planted = dir / "planted.db";
    const fs::path victim = dir / "victim.db";
    exec(victim, "CREATE TABLE ZGENERICALBUM(ZTITLE); INSERT INTO ZGENERICALBUM VALUES ('Holiday');"
                 "CREATE TABLE ZKEYWORD(ZTITLE); INSERT INTO ZKEYWORD VALUES ('sea');");
    const std::string victimBefore = query(victim, "SELECT * FROM ZGENERICALBUM; SELECT * FROM ZKEYWORD;");

    std::string original = query(database, "SELECT sql FROM sqlite_schema WHERE name = 'ZKEYWORD'");
    ASSERT_FALSE(original.empty());
    // Leaves the bare CREATE TABLE text of ZKEYWORD, to which the extra statements are appended.
    original = original.substr(0, original.size() - 2);  // the "|\n" of the query helper
    // After the real CREATE come statements that would attach planted and create a table in it,
    // attach victim and rename or delete its rows, then end the open transaction and start a new
    // one.
    const std::string crafted = original + "; ATTACH '" + planted.string() + "' AS p; CREATE TABLE p.x(a); ATTACH '" +
                                victim.string() +
                                "' AS v; UPDATE v.ZGENERICALBUM SET ZTITLE = 'renamed'; DELETE FROM v.ZKEYWORD; "
                                "COMMIT; BEGIN";
    // writable_schema lets the sql column of sqlite_schema be overwritten directly, which an
    // ordinary ALTER would not allow.
    exec(database, "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = " + quoted(crafted) +
                       " WHERE name = 'ZKEYWORD'; PRAGMA writable_schema = OFF;");

    LibraryReader reader;
    reader.stallTimeout = 30.0;
    reader.mountedVolumes = [] { return std::vector<MountedVolume>{}; };
    PrivateDatabaseCopy copy(library, 30.0, nullptr, 3, {}, nullptr, reader.timing.copy,
                             DatabaseCopyProbes{[](const fs::path&) { return std::optional<std::int64_t>(); }});
    // salvageStep is called directly on the private copy, so the crafted schema reaches the
    // rebuild whether or not a normal read would have failed.
    const LibrarySnapshot snapshot = reader.salvageStep(copy, library, "Crafted", nullptr);

    EXPECT_FALSE(fs::exists(planted));
    EXPECT_EQ(query(victim, "SELECT * FROM ZGENERICALBUM; SELECT * FROM ZKEYWORD;"), victimBefore);
    EXPECT_EQ(snapshot.damage.severity, DamageReport::Severity::salvaged);
    // Two photos and one user album still come through, so dropping the crafted tail did not drop
    // ZKEYWORD or the rows around it.
    EXPECT_EQ(snapshot.assets.size(), 2u);
    EXPECT_EQ(snapshot.userAlbums().size(), 1u);
}

// Long statements cost one pass, whatever the pieces: a trigger with a
// hundred thousand ";" and a string with as many, a byte at a time.
TEST(RecoveryFilter, LongStatementsAreScannedOnce) {
    // The 100000 semicolons inside the trigger body and inside the quoted value must neither split
    // a statement nor cause a refusal. The bytes are fed one at a time, so each feed call sees a
    // single character.
    const std::string trigger = "CREATE TRIGGER g AFTER INSERT ON t BEGIN " + std::string(100000, ';') + " END;";
    EXPECT_TRUE(rf::isSafeSchemaText(trigger));
    const std::string insert = "INSERT OR IGNORE INTO 'x'('a') VALUES( '" + std::string(100000, ';') + "' );";
    rf::StreamFilter filter;
    std::string out;
    for (char c : "BEGIN;" + insert + trigger + "COMMIT;") out += filter.feed(std::string_view(&c, 1));
    out += filter.finish();
    EXPECT_EQ(out, "BEGIN;\n" + insert + "\n" + trigger + "\nCOMMIT;\n");
    EXPECT_EQ(filter.refused(), 0);
}
