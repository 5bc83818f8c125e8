// Safari's databases: a Bookmarks.db of 100,000 rows (1,000 folders nested up
// to 20 deep, the rest bookmarks) and a SafariTabs.db of 50,000 rows (tab
// groups in profiles, and their tabs), each read by the Safari reader through
// its private copy against the sqlite3 shell running the same SELECT into
// /dev/null in the same run. Prints the times and ratios (target <= 1.5).
//
//   SNAPWARDEN_BENCH_BOOKMARKS  rows of Bookmarks.db (default 100000)
//   SNAPWARDEN_BENCH_TABS       rows of SafariTabs.db (default 50000)
//   SNAPWARDEN_BENCH_ROUNDS     rounds (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR        folder to work in (default $TMPDIR, else /var/tmp)

#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "recovery-engine/stores/SafariModule.h"
#include "support/SafariBuilder.h"

namespace fs = std::filesystem;
using namespace benchsupport;
using namespace vantor;

namespace {

std::string n(std::int64_t v) { return std::to_string(v); }

std::string series(std::int64_t from, std::int64_t to) {
    return "WITH RECURSIVE s(i) AS (SELECT " + n(from) + " UNION ALL SELECT i + 1 FROM s WHERE i < " + n(to) + ") ";
}

template <class Read>
double compare(const char* what, const fs::path& database, const std::string& select, int rounds, Read read) {
    std::size_t count = 0;
    RunControl control;
    const double ours = bestOf(rounds, [&] {
        auto reader = courtleaf::SQLiteReader::copying(database);
        count = read(*reader, control).size();
        reader->close();
    });
    double shell = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const ToolRun run =
            timeTool({"sqlite3", "-bail", "-readonly", database.string(), ".output /dev/null", select}, ToolOutput::discard);
        if (!run.ok()) {
            std::fprintf(stderr, "sqlite3 shell failed\n");
            return -1;
        }
        shell = std::min(shell, run.seconds);
    }
    std::printf("%s: %zu read in %.3f s   sqlite3 shell, same SELECT: %.3f s   ratio: %.2f (target <= 1.5)\n", what,
                count, ours, shell, ours / shell);
    return ours / shell;
}

}  // namespace

int main() {
    const std::int64_t bookmarkRows = envNumber("SNAPWARDEN_BENCH_BOOKMARKS", 100000);
    const std::int64_t tabRows = envNumber("SNAPWARDEN_BENCH_TABS", 50000);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const ScratchFolder work(benchBase(), "snapwarden-bench-safari-");
    if (!work) {
        std::perror("mkdtemp");
        return 1;
    }
    {
        auto b = testsupport::SafariTableBuilder::bookmarks(work / "Bookmarks.db");
        b.db().exec("BEGIN");
        // Folders 1..1000: 50 chains of 20, each folder inside the one before it.
        b.db().exec(series(1, 1000) +
                    "INSERT INTO bookmarks (id, parent, type, title, special_id, order_index, deleted) SELECT i, "
                    "CASE WHEN (i - 1) % 20 = 0 THEN 0 ELSE i - 1 END, 1, 'Folder ' || i, 0, i, 0 FROM s");
        b.db().exec(series(1001, bookmarkRows) +
                    "INSERT INTO bookmarks (id, parent, type, title, url, external_uuid, last_modified, hidden, "
                    "order_index, deleted) SELECT i, 1 + i % 1000, 0, 'Bookmark ' || i, 'https://example.com/' || i, "
                    "'UUID-' || i, 700000000.0 + i, 0, i, i % 97 = 0 FROM s");
        b.db().exec("COMMIT");
        b.close();
    }
    {
        auto b = testsupport::SafariTableBuilder::tabs(work / "SafariTabs.db");
        b.db().exec("BEGIN");
        b.db().exec("INSERT INTO bookmarks (id, parent, type, title, subtype) VALUES (1, 0, 1, 'Work', 2), (2, 0, 1, 'Home', 2)");
        const std::int64_t groups = std::max<std::int64_t>(tabRows / 25, 1);
        b.db().exec(series(3, groups + 2) +
                    "INSERT INTO bookmarks (id, parent, type, title, external_uuid, order_index) SELECT i, 1 + i % 2, 1, "
                    "'Group ' || i, 'G-' || i, i FROM s");
        b.db().exec(series(groups + 3, tabRows) +
                    "INSERT INTO bookmarks (id, parent, type, title, url, external_uuid, order_index) SELECT i, 3 + i % " +
                    n(groups) + ", 0, 'Tab ' || i, 'https://tabs.example/' || i, 'T-' || i, i FROM s");
        b.db().exec("COMMIT");
        b.close();
    }
    const double a = compare("Bookmarks.db", work / "Bookmarks.db",
                             "SELECT id, parent, type, title, url, special_id, external_uuid, last_modified, hidden, "
                             "order_index FROM bookmarks WHERE deleted = 0 OR deleted IS NULL ORDER BY order_index, id;",
                             rounds, SafariModule::readBookmarks);
    const double b = compare("SafariTabs.db", work / "SafariTabs.db",
                             "SELECT id, parent, type, title, url, hidden, subtype, external_uuid, order_index, special_id "
                             "FROM bookmarks WHERE deleted = 0 OR deleted IS NULL ORDER BY order_index, id;",
                             rounds, SafariModule::readTabGroups);
    std::printf("peak memory: %.1f MiB\n", static_cast<double>(peakKiB()) / 1024.0);
    return a < 0 || b < 0 ? 1 : 0;
}
