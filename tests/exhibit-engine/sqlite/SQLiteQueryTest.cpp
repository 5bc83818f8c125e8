/*
 * Tests the SQLite reading layer against a small database built afresh for each fixture test:
 * binding values, reading row columns by name and by position, UTF-8 checks, error kinds and
 * texts, time limits and stop checks, table and column lookups, and the Apple timestamp range
 * checks. Each SQLiteQueryTest gets its own temporary directory, a database written by
 * makeDatabase and a reader on that file. Tests then call query or rows with SQL, bound values and
 * a per-row callback. Several tests close the reader or set a timeout or stop check partway
 * through to show what later calls do.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <unordered_set>

#include "exhibit-engine/sqlite/AppleTimestamp.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using courtleaf::Cancelled;
using courtleaf::SQLiteQueryGuard;
using courtleaf::SQLiteReader;
using courtleaf::SQLiteReaderError;
using courtleaf::SQLiteRow;
using courtleaf::SQLiteValue;
using testsupport::TempDir;

namespace {

// An endless statement: only a deadline or a stop check ends it.
constexpr const char* endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Gives each test two tables: Items, whose Z-prefixed columns sit beside a lower-case Znote with
// no declared type, and a table whose name and column contain doubled double quotes, so identifier
// quoting gets exercised.
class SQLiteQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The row with ZPK 2 has a NULL ZSCORE and an empty blob; the mapped-rows test relies on
        // that NULL to drop it.
        testsupport::makeDatabase(dir / "db.sqlite",
                                  "CREATE TABLE Items(ZPK INTEGER PRIMARY KEY, ZNAME TEXT, ZSCORE REAL, ZDATA BLOB, Znote);"
                                  "INSERT INTO Items VALUES (1, 'one', 1.5, x'0102', NULL);"
                                  "INSERT INTO Items VALUES (2, 'two', NULL, x'', 'n');"
                                  "CREATE TABLE \"we\"\"ird\"(\"Col\"\"Q\" INTEGER, b);");
        reader = SQLiteReader::inPlace(dir / "db.sqlite");
    }

    // Runs `sql` and hands its single row to `check`.
    void oneRow(const std::string& sql, const std::function<void(const SQLiteRow&)>& check) {
        // Counting rows makes oneRow fail a query that returns zero rows or several, even when
        // check passes for each one.
        int rows = 0;
        reader->query(sql, {}, [&](const SQLiteRow& r) {
            ++rows;
            check(r);
        });
        // An ASSERT inside a void helper returns only from the helper, so the calling test goes on
        // after this failure.
        ASSERT_EQ(rows, 1) << sql;
    }

    // Declared before reader, so it is destroyed after reader is.
    TempDir dir{"query"};
    std::shared_ptr<SQLiteReader> reader;
};

}  // namespace

// Equality and hashing use the kind as well as the payload: integer 3 and real 3.0 differ, and of
// the four values put in the set the two integer 1s collapse while text "1" stays apart, leaving
// 3.
TEST(SQLiteValueTest, ComparesAndHashesByKindAndPayload) {
    EXPECT_EQ(SQLiteValue::integer(3), SQLiteValue::integer(3));
    EXPECT_NE(SQLiteValue::integer(3), SQLiteValue::real(3.0));
    EXPECT_NE(SQLiteValue::text("3"), SQLiteValue::integer(3));
    EXPECT_EQ(SQLiteValue::null(), SQLiteValue::null());
    EXPECT_EQ(SQLiteValue::text("a").kind(), SQLiteValue::Kind::text);
    std::unordered_set<SQLiteValue> set{SQLiteValue::integer(1), SQLiteValue::integer(1), SQLiteValue::text("1"),
                                        SQLiteValue::null()};
    EXPECT_EQ(set.size(), 3u);
}

TEST_F(SQLiteQueryTest, BindsEveryKindOfValue) {
    // The six values bind to the placeholders in order. The four typeof checks show that each kind
    // keeps its SQLite storage class, and the last two show that text containing quotes is bound
    // as a value, not spliced into the SQL.
    reader->query("SELECT typeof(?) AS a, typeof(?) AS b, typeof(?) AS c, typeof(?) AS d, ? || ? AS joined",
                  {SQLiteValue::integer(1), SQLiteValue::real(2.5), SQLiteValue::text("x"), SQLiteValue::null(),
                   SQLiteValue::text("it's "), SQLiteValue::text("quoted\"")},
                  [](const SQLiteRow& r) {
                      EXPECT_EQ(r.string("a"), "integer");
                      EXPECT_EQ(r.string("b"), "real");
                      EXPECT_EQ(r.string("c"), "text");
                      EXPECT_EQ(r.string("d"), "null");
                      EXPECT_EQ(r.string("joined"), "it's quoted\"");
                  });
}

// Names match without regard to case, and when two columns share a name the first wins: Dup gives
// 1, not 2. columnIndex is zero-based, so MiXed is 2.
TEST_F(SQLiteQueryTest, RowsAreReadByLowerCasedNameAndFirstColumnWins) {
    oneRow("SELECT 1 AS Dup, 2 AS DUP, 3 AS MiXed", [](const SQLiteRow& r) {
        EXPECT_EQ(r.int64("dup"), 1);
        EXPECT_EQ(r.int64("DUP"), 1);
        EXPECT_EQ(r.int64("mixed"), 3);
        EXPECT_EQ(r.columnIndex("MIXED"), 2);
    });
}

TEST_F(SQLiteQueryTest, UnknownColumnsAndNullsAnswerAbsent) {
    // Every getter answers absent both for a name the row lacks and for a NULL value. In both
    // cases boolean is false and columnType reports SQLITE_NULL.
    oneRow("SELECT NULL AS n, 0 AS zero, 7 AS seven, 2.5 AS r", [](const SQLiteRow& r) {
        for (const char* name : {"missing", "n"}) {
            EXPECT_EQ(r.int64(name), std::nullopt) << name;
            EXPECT_EQ(r.real(name), std::nullopt) << name;
            EXPECT_EQ(r.string(name), std::nullopt) << name;
            EXPECT_EQ(r.repairedString(name), std::nullopt) << name;
            EXPECT_EQ(r.data(name), std::nullopt) << name;
            EXPECT_FALSE(r.boolean(name)) << name;
            EXPECT_TRUE(r.isNull(name)) << name;
            EXPECT_EQ(r.columnType(name), SQLITE_NULL) << name;
        }
        EXPECT_EQ(r.columnIndex("missing"), std::nullopt);
        EXPECT_EQ(r.columnIndex("n"), 0);
        // boolean is false for 0 and true for 7; real reads the integer 7 as 7.0, and string gives
        // its text form.
        EXPECT_FALSE(r.boolean("zero"));
        EXPECT_TRUE(r.boolean("seven"));
        EXPECT_EQ(r.real("seven"), 7.0);
        EXPECT_EQ(r.int64("r"), 2);  // SQLite's own conversion
        EXPECT_EQ(r.string("seven"), "7");
        EXPECT_EQ(r.columnType("r"), SQLITE_FLOAT);
    });
}

TEST_F(SQLiteQueryTest, TextAndBlobsAreValidUTF8OrAbsent) {
    // string refuses a blob that is not valid UTF-8, repairedString replaces the bad 0xFF with
    // U+FFFD (EF BF BD), and data returns the raw three bytes. Text cast from such bytes comes
    // back repaired from string too. An empty blob reads as an empty vector and an empty string,
    // not as absent.
    oneRow("SELECT x'66FF6F' AS badblob, x'C3A9' AS goodblob, x'' AS empty, CAST(x'61FE62' AS TEXT) AS badtext",
           [](const SQLiteRow& r) {
               EXPECT_EQ(r.string("badblob"), std::nullopt);
               EXPECT_EQ(r.repairedString("badblob"), "f\xEF\xBF\xBDo");
               EXPECT_EQ(r.string("goodblob"), "\xC3\xA9");
               EXPECT_EQ(r.data("empty"), std::vector<std::uint8_t>{});
               EXPECT_EQ(r.string("empty"), "");
               EXPECT_EQ(r.string("badtext"), "a\xEF\xBF\xBD" "b");
               EXPECT_EQ(r.repairedString("badtext"), "a\xEF\xBF\xBD" "b");
               EXPECT_EQ(r.data("badblob"), (std::vector<std::uint8_t>{0x66, 0xFF, 0x6F}));
           });
}

TEST_F(SQLiteQueryTest, MappedRowsKeepPresentValuesInOrder) {
    // rows keeps only the callback's non-empty results, in row order: row 2 has a NULL ZSCORE, so
    // its name is dropped and only "one" remains.
    auto names = reader->rows("SELECT ZNAME, ZSCORE FROM Items ORDER BY ZPK", {},
                              [](const SQLiteRow& r) { return r.real("zscore") ? r.string("zname") : std::nullopt; });
    EXPECT_EQ(names, std::vector<std::string>{"one"});
}

// Each failure throws SQLiteReaderError with a kind and a message naming the cause. A syntax error
// at prepare quotes SQLite's text followed by the SQL, and an empty string also fails at prepare.
TEST_F(SQLiteQueryTest, FailuresCarryTheirTexts) {
    try {
        reader->query("SELEC nothing", {}, [](const SQLiteRow&) {});
        FAIL();
    } catch (const SQLiteReaderError& e) {
        EXPECT_EQ(e.kind(), SQLiteReaderError::Case::prepareFailed);
        EXPECT_EQ(e.message(), "SQL error near \"SELEC\": syntax error in: SELEC nothing");
    }
    try {
        reader->query("", {}, [](const SQLiteRow&) {});
        FAIL();
    } catch (const SQLiteReaderError& e) {
        EXPECT_EQ(e.kind(), SQLiteReaderError::Case::prepareFailed);
    }
    try {
        // abs of the smallest 64-bit integer overflows inside SQLite, so the error arises while
        // stepping rather than at prepare.
        reader->query("SELECT abs(-9223372036854775808)", {}, [](const SQLiteRow&) {});
        FAIL();
    } catch (const SQLiteReaderError& e) {
        EXPECT_EQ(e.message(), "SQL step failed: integer overflow");
    }
    struct Mine {};
    // An exception thrown by the row callback comes out as itself, not wrapped, and the next query
    // on the same reader still works.
    EXPECT_THROW(reader->query("SELECT 1", {}, [](const SQLiteRow&) { throw Mine{}; }), Mine);
    EXPECT_EQ(reader->rows("SELECT 5 AS v", {}, [](const SQLiteRow& r) { return r.int64("v"); }),
              std::vector<std::int64_t>{5});

    // After close, a query fails as openFailed with the text "closed".
    reader->close();
    try {
        reader->query("SELECT 1", {}, [](const SQLiteRow&) {});
        FAIL();
    } catch (const SQLiteReaderError& e) {
        EXPECT_EQ(e.kind(), SQLiteReaderError::Case::openFailed);
        EXPECT_EQ(e.message(), "Could not open database: closed");
    }
}

// timeoutMessage truncates to whole seconds (2.9 gives 2). Negative, infinite and NaN timeouts
// print as 0, and 1e12 prints as 1000000000.
TEST(SQLiteQueryGuardTest, TimeOutTextNamesWholeSeconds) {
    const std::pair<double, const char*> cases[] = {
        {120, "120"}, {2.9, "2"}, {0, "0"}, {-5, "0"}, {1e12, "1000000000"},
        {std::numeric_limits<double>::infinity(), "0"}, {std::nan(""), "0"}};
    for (auto [timeout, seconds] : cases) {
        SQLiteQueryGuard guard;
        guard.timeout = timeout;
        EXPECT_EQ(guard.timeoutMessage(),
                  std::string("the query took longer than ") + seconds + " seconds and was stopped")
            << timeout;
    }
    // The progress handler returns 0 for a null context, which tells SQLite to continue.
    EXPECT_EQ(SQLiteQueryGuard::progressHandler(nullptr), 0);
}

TEST_F(SQLiteQueryTest, DeadlineStopsASlowQuery) {
    // A zero timeout stops the endless statement. This is reported as stepFailed with the timeout
    // text, not as Cancelled.
    reader->setQueryTimeout(0);
    try {
        reader->query(endless, {}, [](const SQLiteRow&) {});
        FAIL();
    } catch (const SQLiteReaderError& e) {
        EXPECT_EQ(e.kind(), SQLiteReaderError::Case::stepFailed);
        EXPECT_EQ(e.message(), "SQL step failed: the query took longer than 0 seconds and was stopped");
        EXPECT_NE(e.message().find("took longer"), std::string::npos);
    }
    // A short budget on the real clock, and the reader stays usable.
    reader->setQueryTimeout(0.2);
    // Only an upper bound is checked, and it is loose: 30 s for a 0.2 s budget.
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(reader->query(endless, {}, [](const SQLiteRow&) {}), SQLiteReaderError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    // An infinite timeout sets no deadline: a 200000-row count runs to the end, showing that the
    // earlier stops left the reader usable.
    reader->setQueryTimeout(std::numeric_limits<double>::infinity());
    std::int64_t count = 0;
    reader->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) SELECT count(*) AS n FROM c",
                  {}, [&](const SQLiteRow& r) { count = *r.int64("n"); });
    EXPECT_EQ(count, 200000);
}

TEST_F(SQLiteQueryTest, StopCheckCancelsAndTheReaderGoesOn) {
    // The flag is atomic because a second thread writes it later in this test while the query
    // thread reads it through the stop check. A true result makes query throw Cancelled rather
    // than SQLiteReaderError.
    std::atomic<bool> stop{true};
    reader->setStopCheck([&] { return stop.load(); });
    EXPECT_THROW(reader->query(endless, {}, [](const SQLiteRow&) {}), Cancelled);

    // Once the flag is cleared, the next query runs normally and both Items rows come back.
    stop = false;
    EXPECT_EQ(reader->rows("SELECT ZPK FROM Items", {}, [](const SQLiteRow& r) { return r.int64("zpk"); }).size(), 2u);

    // Set from another thread while the statement runs.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    EXPECT_THROW(reader->query(endless, {}, [](const SQLiteRow&) {}), Cancelled);
    // Joined before the test returns, since the thread captures stop by reference.
    canceller.join();
}

TEST_F(SQLiteQueryTest, CancelledRowsAlreadyHandedStayHanded) {
    std::vector<std::int64_t> seen;
    // The stop check reads the rows already handed to the callback; once 2500 have arrived the
    // query throws, and the rows already delivered are kept.
    reader->setStopCheck([&] { return seen.size() >= 2500; });
    EXPECT_THROW(reader->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
                               "SELECT x FROM c",
                               {}, [&](const SQLiteRow& r) { seen.push_back(*r.int64("x")); }),
                 Cancelled);
    ASSERT_GE(seen.size(), 2500u);
    EXPECT_LE(seen.size(), 4000u);  // at the next progress check or 2000-row boundary
    // Rows arrive as 1, 2, 3 and so on, with no gap or repeat before the cancel.
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
}

TEST_F(SQLiteQueryTest, ColumnsAreListedOnceAndCached) {
    // Table names match in any case and column names come back lower-cased. The name with doubled
    // quotes is found as written, and a table that does not exist gives an empty set.
    EXPECT_EQ(reader->columns("ITEMS"), (std::set<std::string>{"zpk", "zname", "zscore", "zdata", "znote"}));
    EXPECT_EQ(reader->columns("we\"ird"), (std::set<std::string>{"col\"q", "b"}));
    EXPECT_TRUE(reader->columns("Later").empty());

    // Another connection adds the table; this reader keeps its cached answers.
    testsupport::makeDatabase(dir / "db.sqlite", "CREATE TABLE Later(a); ALTER TABLE Items ADD COLUMN ZEXTRA;");
    // Both the empty answer for Later and the Items column set were cached on the first call, so
    // the new table and the new column stay unseen.
    EXPECT_TRUE(reader->columns("later").empty());
    EXPECT_EQ(reader->columns("items").count("zextra"), 0u);
}

TEST_F(SQLiteQueryTest, SelectListItemsForColumnsThatMayBeMissing) {
    // columnOrNull builds one select-list item: alias.column AS name when the table has the column
    // (matched without regard to case, keeping the caller's spelling), otherwise NULL AS name, so
    // the same SQL works whether or not the column exists. A fourth argument replaces the AS name.
    EXPECT_EQ(reader->columnOrNull("ZNAME", "Items", "i"), "i.ZNAME AS ZNAME");
    EXPECT_EQ(reader->columnOrNull("zname", "ITEMS", "i", "title"), "i.zname AS title");
    EXPECT_EQ(reader->columnOrNull("ZGONE", "Items", "i"), "NULL AS ZGONE");
    EXPECT_EQ(reader->columnOrNull("ZGONE", "Items", "i", "g"), "NULL AS g");
    EXPECT_EQ(reader->columnOrNull("ZNAME", "NoSuchTable", "i"), "NULL AS ZNAME");
}

TEST_F(SQLiteQueryTest, MissingTablesAndTableTests) {
    // missingTables keeps the caller's spelling and order, duplicates included, and drops every
    // name that exists under any case.
    EXPECT_EQ(reader->missingTables({"items", "Nope", "WE\"IRD", "Nope"}), (std::vector<std::string>{"Nope", "Nope"}));
    EXPECT_TRUE(reader->hasTable("iTeMs"));
    // A name holding quotes and SQL is looked up as a plain name and simply answers false.
    EXPECT_FALSE(reader->hasTable("x' OR '1'='1"));
    EXPECT_TRUE(reader->tableExists("we\"ird"));
    EXPECT_FALSE(reader->tableExists("nope"));
    // Once the reader is closed, tableExists answers false, while hasTable and missingTables
    // throw.
    reader->close();
    EXPECT_FALSE(reader->tableExists("items"));
    EXPECT_THROW(reader->hasTable("items"), SQLiteReaderError);
    EXPECT_THROW(reader->missingTables({"items"}), SQLiteReaderError);
}

// date rejects absent, zero, infinite and NaN values and anything outside 1970-01-01 to 2102-01-02
// counted in seconds from 2001. Values as large as 6.6e17 are read as nanoseconds (6.6e17 / 1e9 =
// 6.6e8), while 1e11 falls in neither reading and is absent.
TEST(AppleTimestampTest, PlausibleDatesOnly) {
    using courtleaf::AppleTimestamp::date;
    using courtleaf::AppleTimestamp::dateAllowingZero;
    using courtleaf::AppleTimestamp::dateFromInteger;
    using platform::Date;
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<std::optional<double>, std::optional<Date>> cases[] = {
        {std::nullopt, std::nullopt},
        {0.0, std::nullopt},
        {1.0, Date{1}},
        {6.6e8, Date{6.6e8}},
        {6.6e17, Date{6.6e8}},           // nanoseconds
        {-6.6e17, Date{-6.6e8}},
        {1e11, std::nullopt},             // seconds, beyond 2102
        {-978307200.0, Date{-978307200}}, // 1970-01-01 00:00 UTC
        {-978307201.0, std::nullopt},
        {3187296000.0, Date{3187296000}}, // 2102-01-02 00:00 UTC
        {3187296001.0, std::nullopt},
        {inf, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(date(value), expected) << (value ? *value : -1);

    // dateAllowingZero accepts 0, the 2001 reference date, where date rejects it. dateFromInteger
    // takes integer nanoseconds and still rejects 0.
    EXPECT_EQ(dateAllowingZero(0.0), Date{0});
    EXPECT_EQ(dateAllowingZero(std::nullopt), std::nullopt);
    EXPECT_EQ(dateAllowingZero(-1e10), std::nullopt);
    EXPECT_EQ(dateFromInteger(0), std::nullopt);
    EXPECT_EQ(dateFromInteger(std::nullopt), std::nullopt);
    EXPECT_EQ(dateFromInteger(660000000000000000), Date{6.6e8});
    // The range's ends are 1970-01-01 and 2102-01-02 as Unix times.
    EXPECT_EQ(Date{courtleaf::AppleTimestamp::plausibleRange.lower}.unixSeconds(), 0.0);
    // 3187296000 plus the 978307200 seconds between 1970 and 2001 gives 4165603200.
    EXPECT_EQ(Date{courtleaf::AppleTimestamp::plausibleRange.upper}.unixSeconds(), 4165603200.0);
}

TEST(AppleTimestampTest, NonNegativeValues) {
    // nonNegativeValue keeps a value from 0 to the given limit, both ends included, and answers
    // absent for anything outside that range, for NaN and for absent input.
    EXPECT_EQ(courtleaf::nonNegativeValue(0.0, 10), 0.0);
    EXPECT_EQ(courtleaf::nonNegativeValue(10.0, 10), 10.0);
    EXPECT_EQ(courtleaf::nonNegativeValue(10.5, 10), std::nullopt);
    EXPECT_EQ(courtleaf::nonNegativeValue(-0.1, 10), std::nullopt);
    EXPECT_EQ(courtleaf::nonNegativeValue(std::nan(""), 10), std::nullopt);
    EXPECT_EQ(courtleaf::nonNegativeValue(std::nullopt, 10), std::nullopt);
}

// Reading by position gives what reading by name gives, and a position
// outside the row is absent like an unknown name.
TEST_F(SQLiteQueryTest, ColumnsByPositionAgreeWithColumnsByName) {
    // Seven columns cover NULL, two integers, a real, an invalid blob, a valid blob and text
    // repaired at the cast, so each getter is compared across all of these.
    oneRow("SELECT NULL AS n, 0 AS zero, 7 AS seven, 2.5 AS r, x'66FF6F' AS badblob, x'0102' AS blob, "
           "CAST(x'61FE62' AS TEXT) AS badtext",
           [](const SQLiteRow& r) {
               const char* names[] = {"n", "zero", "seven", "r", "badblob", "blob", "badtext"};
               for (int i = 0; i < 7; ++i) {
                   const char* name = names[i];
                   EXPECT_EQ(r.columnType(i), r.columnType(name)) << name;
                   EXPECT_EQ(r.isNull(i), r.isNull(name)) << name;
                   EXPECT_EQ(r.int64(i), r.int64(name)) << name;
                   EXPECT_EQ(r.real(i), r.real(name)) << name;
                   EXPECT_EQ(r.boolean(i), r.boolean(name)) << name;
                   EXPECT_EQ(r.data(i), r.data(name)) << name;
                   EXPECT_EQ(r.string(i), r.string(name)) << name;
                   EXPECT_EQ(r.repairedString(i), r.repairedString(name)) << name;
               }
               // Position -1, position 7 (one past the last column) and position 1000 all behave
               // like an unknown name.
               for (int outside : {-1, 7, 1000}) {
                   EXPECT_EQ(r.columnType(outside), SQLITE_NULL);
                   EXPECT_TRUE(r.isNull(outside));
                   EXPECT_EQ(r.int64(outside), std::nullopt);
                   EXPECT_EQ(r.real(outside), std::nullopt);
                   EXPECT_FALSE(r.boolean(outside));
                   EXPECT_EQ(r.data(outside), std::nullopt);
                   EXPECT_EQ(r.string(outside), std::nullopt);
                   EXPECT_EQ(r.repairedString(outside), std::nullopt);
               }
               for (int i : {0, 4, 6, 7}) EXPECT_EQ(r.textView(i), std::nullopt) << i;  // NULL, invalid, outside
               // textView gives the stored text without repair: integers as their digits and a
               // valid blob's bytes unchanged, but nothing for invalid UTF-8, including the cast
               // text that string repairs.
               EXPECT_EQ(r.textView(1), "0");
               EXPECT_EQ(r.textView(2), "7");
               EXPECT_EQ(r.textView(5), "\x01\x02");
               EXPECT_EQ(r.string(4), std::nullopt);
               EXPECT_EQ(r.repairedString(4), "f\xEF\xBF\xBDo");
               EXPECT_EQ(r.string(6), "a\xEF\xBF\xBD" "b");
           });
}
