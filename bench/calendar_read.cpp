// The Calendar database read: 100,000 events (every tenth recurring with an
// exception date, every event with an alarm, every fifth with two attendees
// and an organiser) read by the Calendar reader through its private copy,
// against the sqlite3 shell running the reader's SELECTs into /dev/null in the
// same run. Prints both times, the ratio (target <= 1.5) and the peak memory.
//
//   SNAPWARDEN_BENCH_EVENTS   events (default 100000)
//   SNAPWARDEN_BENCH_ROUNDS   rounds (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR      folder to work in (default $TMPDIR, else /var/tmp)

#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "recovery-engine/stores/CalendarRemindersModule.h"
#include "support/CalendarBuilder.h"

namespace fs = std::filesystem;
using namespace benchsupport;
using namespace vantor;

namespace {

// Formats a 64-bit count as decimal text so it can be spliced into the SQL strings below.
std::string n(std::int64_t v) { return std::to_string(v); }

// Builds a recursive CTE that yields i = 1, 2, … count, for example 1, 2, 3 for series(3). Used as
// a prefix to INSERT … SELECT, it lets SQLite generate every row in one statement instead of a
// loop of inserts. The anchor SELECT 1 always runs, so a count of 0 still yields the row i = 1.
std::string series(std::int64_t count) {
    return "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n(count) + ") ";
}

}  // namespace

int main() {
    const std::int64_t events = envNumber("SNAPWARDEN_BENCH_EVENTS", 100000);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    // A false ScratchFolder means the temporary folder could not be made, and the run stops before
    // anything is built.
    const ScratchFolder work(benchBase(), "snapwarden-bench-calendar-");
    if (!work) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path database = work / "Calendar.sqlitedb";
    {
        // The builder lives in its own scope and is closed after COMMIT, so the database is
        // complete on disk before any timed read opens it.
        testsupport::CalendarDatabaseBuilder b(database);
        // One transaction around all the inserts keeps the build from committing row by row.
        b.db().exec("BEGIN");
        b.store(1);
        for (int i = 0; i < 10; ++i) b.calendar(std::string("Calendar ") + n(i), 1);
        // The 100 locations get ROWIDs 1 to 100, and location_id 1 + i % 100 below always falls in
        // that range.
        b.db().exec(series(100) + "INSERT INTO Location (ROWID, title) SELECT i, 'Room ' || i FROM s");
        // Worked row for i = 35: location 36; description NULL, since 35 % 3 = 2; start
        // 700126000.0 with zone '_float', since 35 % 7 = 0; end 1800 later; all_day false;
        // calendar_id 6; organizer_id 105, since 35 % 5 = 0. entity_type is always 2, the value
        // the reader's last SELECT filters on.
        b.db().exec(series(events) +
                    "INSERT INTO CalendarItem (ROWID, summary, location_id, description, start_date, start_tz, end_date, "
                    "all_day, calendar_id, UUID, unique_identifier, status, url, organizer_id, last_modified, entity_type) "
                    "SELECT i, 'Event ' || i, 1 + i % 100, CASE WHEN i % 3 = 0 THEN 'Notes ' || i END, 700000000.0 + i * 3600, "
                    "CASE WHEN i % 7 = 0 THEN '_float' ELSE 'Europe/Paris' END, 700000000.0 + i * 3600 + 1800, i % 11 = 0, "
                    "1 + i % 10, 'UUID-' || i, 'EVENT-' || i, 2, NULL, CASE WHEN i % 5 = 0 THEN i * 3 END, 700000000.0, 2 FROM s");
        // events / 10 rows owned by events 10, 20, 30 and so on; the integer division means 15
        // events give one recurrence.
        b.db().exec(series(events / 10) +
                    "INSERT INTO Recurrence (owner_id, frequency, interval, count, end_date, specifier) SELECT i * 10, "
                    "1 + i % 4, 1 + i % 3, 0, 800000000.0, 'D=0MO,0WE;SP=-1' FROM s");
        // One exception date for each recurring event, owned by the same i * 10.
        b.db().exec(series(events / 10) +
                    "INSERT INTO ExceptionDate (owner_id, date) SELECT i * 10, 700000000.0 + i * 36000 + 86400 FROM s");
        // Every event gets exactly one alarm, all with the same trigger_interval and a NULL
        // trigger_date.
        b.db().exec(series(events) +
                    "INSERT INTO Alarm (calendaritem_owner_id, trigger_interval, trigger_date) SELECT i, -900.0, NULL FROM s");
        // The 100 identities get ROWIDs 1 to 100, matching identity_id 1 + i % 100 in the
        // participant insert.
        b.db().exec(series(100) + "INSERT INTO Identity (ROWID, display_name, address) SELECT i, 'Person ' || i, "
                                  "'mailto:p' || i || '@example.com' FROM s");
        // Each i gives three participants with ROWIDs 3i, 3i+1 and 3i+2, all owned by event 5i.
        // The first and third link to an identity; the second has an e-mail and no identity. For i
        // = 4: ROWIDs 12, 13 and 14 on event 20, with identities 5 and 29.
        b.db().exec(series(events / 5) +
                    "INSERT INTO Participant (ROWID, owner_id, entity_type, email, status, role, identity_id) "
                    "SELECT i * 3, i * 5, 8, '', 1, 3, 1 + i % 100 FROM s UNION ALL "
                    "SELECT i * 3 + 1, i * 5, 7, 'a' || i || '@example.com', 2, 1, NULL FROM s UNION ALL "
                    "SELECT i * 3 + 2, i * 5, 7, '', 0, 2, 1 + (i * 7) % 100 FROM s");
        b.db().exec("COMMIT");
        b.close();
    }

    std::size_t count = 0;
    RunControl control;
    // Each round opens a fresh copying reader, so the private copy is part of every timing; count
    // keeps the size from the last round.
    const double ours = bestOf(rounds, [&] {
        auto reader = courtleaf::SQLiteReader::copying(database);
        count = CalendarRemindersModule::readCalendar(*reader, control).size();
        reader->close();
    });
    // All eight SELECTs go in one argument separated by semicolons, so a single shell run executes
    // all of them.
    const std::string selects =
        "SELECT ROWID AS id, type FROM Store; SELECT ROWID AS id, title AS title, store_id AS sid FROM Calendar; "
        "SELECT ROWID AS id, title AS t FROM Location; SELECT owner_id, frequency, interval, count, end_date, specifier "
        "FROM Recurrence ORDER BY ROWID; SELECT owner_id, date FROM ExceptionDate ORDER BY date; "
        "SELECT calendaritem_owner_id AS owner_id, trigger_interval, trigger_date FROM Alarm ORDER BY ROWID; "
        "SELECT p.ROWID AS pid, p.owner_id AS owner_id, p.entity_type AS entity_type, p.email AS email, p.status AS status, "
        "p.role AS role, i.display_name AS id_display_name, i.address AS id_address, i.first_name AS id_first_name, "
        "i.last_name AS id_last_name FROM Participant p LEFT JOIN Identity i ON i.ROWID = p.identity_id ORDER BY p.ROWID; "
        "SELECT i.ROWID AS rid, i.summary AS summary, i.location_id AS location_id, i.description AS description, "
        "i.start_date AS start_date, i.start_tz AS start_tz, i.end_date AS end_date, i.end_tz AS end_tz, i.all_day AS "
        "all_day, i.calendar_id AS calendar_id, i.UUID AS UUID, i.unique_identifier AS unique_identifier, i.orig_item_id "
        "AS orig_item_id, i.orig_date AS orig_date, i.status AS status, i.url AS url, i.organizer_id AS organizer_id, "
        "i.last_modified AS last_modified FROM CalendarItem i WHERE i.entity_type = 2 ORDER BY i.ROWID;";
    // Starting at 1e300 lets the first round's time always replace it.
    double shell = 1e300;
    for (int r = 0; r < rounds; ++r) {
        // -bail stops the shell at the first failing statement, and .output /dev/null throws the
        // rows away, so the shell pays for the queries and its own start-up but not for printing.
        const ToolRun run =
            timeTool({"sqlite3", "-bail", "-readonly", database.string(), ".output /dev/null", selects}, ToolOutput::discard);
        // Any failed shell round ends the run with status 1 and no ratio is printed.
        if (!run.ok()) {
            std::fprintf(stderr, "sqlite3 shell failed\n");
            return 1;
        }
        shell = std::min(shell, run.seconds);
    }
    // The ratio is ours divided by the shell's time: 1.2 s against 0.8 s prints 1.50, exactly at
    // the target.
    std::printf("Calendar.sqlitedb: %zu events read in %.3f s   sqlite3 shell, same SELECTs: %.3f s   ratio: %.2f "
                "(target <= 1.5)\n",
                count, ours, shell, ours / shell);
    std::printf("peak memory: %.1f MiB\n", static_cast<double>(peakKiB()) / 1024.0);
    return 0;
}
