// The database read of a large synthetic library (100,000 photos with their
// details and resources, 1,000 albums holding 300,000 album links, 50,000
// keyword links, 200,000 faces of 2,000 people) into a snapshot, against the
// sqlite3 shell running the same SELECTs into /dev/null in the same run.
// Prints both times, the ratio (read / shell; the target is at most 1.5) and the
// peak memory of the reading process (getrusage ru_maxrss); also both times of
// the first round alone, where the reading process takes all its memory fresh
// from the system, as a read in a new process does.
//
//   SNAPWARDEN_BENCH_PHOTOS   photos (default 100000; the other counts scale with it)
//   SNAPWARDEN_BENCH_ROUNDS   rounds of both reads (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR      folder to work in (default $TMPDIR, else /var/tmp)
//   SNAPWARDEN_BENCH_DATABASE a database this bench built before, read instead of
//                             building one (built there when the file is missing)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "photo-engine/reading/DatabaseRead.h"
#include "photo-engine/reading/ResolvedSchema.h"
#include "photo-engine/reading/SQLIdentifier.h"
#include "support/PhotosLibraryBuilder.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using namespace benchsupport;

namespace {

std::string n(std::int64_t v) { return std::to_string(v); }

// Builds the library's database. Runs in a child process, so that the
// builder's memory does not count towards the reader's peak.
void buildDatabase(const fs::path& path, std::int64_t photos) {
    testsupport::PhotosLibraryBuilder b(16320);
    b.addPhotos(static_cast<int>(photos));
    const std::int64_t albums = photos / 100, people = photos / 50, keywords = 500;
    std::int64_t firstAlbum = 0;
    for (std::int64_t i = 0; i < albums; ++i) {
        auto pk = b.addAlbum("Album " + n(i));
        if (i == 0) firstAlbum = pk;
    }
    for (std::int64_t i = 0; i < people; ++i) b.addPerson("Person " + n(i));
    for (std::int64_t i = 0; i < keywords; ++i) b.addKeyword("Keyword " + n(i));
    // Links and faces in bulk: details keys equal photo keys here (one each, in order).
    auto series = [](std::int64_t count) {
        return "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " + n(count - 1) + ") ";
    };
    b.afterBuild(series(photos * 3) + "INSERT INTO " + b.albumLinkTable() + " SELECT " + n(firstAlbum) +
                 " + i % " + n(albums) + ", 1 + (i * 7919) % " + n(photos) + ", (i / " + n(albums) +
                 ") * 1024 FROM s");
    b.afterBuild(series(photos / 2) + "INSERT INTO " + b.keywordLinkTable() + " SELECT 1 + (i * 31) % " +
                 n(photos) + ", 1 + i % " + n(keywords) + " FROM s");
    b.afterBuild(series(photos * 2) + "INSERT INTO ZDETECTEDFACE (Z_ENT, Z_OPT, ZISINTRASH, " +
                 b.faceAssetColumn() + ", " + b.facePersonColumn() + ") SELECT 18, 1, i % 50 = 0, 1 + i % " +
                 n(photos) + ", 1 + i % " + n(people) + " FROM s");
    b.writeDatabase(path);
}

// The SELECTs the read sends for this database, as it sends them.
std::vector<std::string> selects(const ResolvedSchema& s) {
    auto list = [](const std::vector<std::string>& columns, const std::string& table,
                   const std::set<std::string>& available) {
        std::string out;
        for (const auto& item : DatabaseRead::selectList(columns, table, available)) out += (out.empty() ? "" : ",") + item;
        return out;
    };
    auto col = [](const std::string& table, const std::string& column) {
        return quotedIdentifier(table) + "." + quotedIdentifier(column);
    };
    const auto& A = *s.attributesTable;
    const auto& J = *s.keywordJoin;
    const auto& L = *s.albumJoin;
    return {
        "SELECT " +
            list({"Z_PK", "ZUUID", "ZDIRECTORY", "ZFILENAME", "ZDATECREATED", "ZMODIFICATIONDATE", "ZADDEDDATE",
                  "ZFAVORITE", "ZHIDDEN", "ZTRASHEDSTATE", "ZKIND", "ZKINDSUBTYPE", "ZLATITUDE", "ZLONGITUDE",
                  "ZSAVEDASSETTYPE", "ZCLOUDBATCHPUBLISHDATE", "ZHASADJUSTMENTS", "ZADJUSTMENTSSTATE", "ZMASTER",
                  "ZCLOUDLOCALSTATE"},
                 s.assetTable, s.assetColumns) +
            " FROM " + quotedIdentifier(s.assetTable) + " ORDER BY Z_PK",
        "SELECT " +
            list({"Z_PK", "ZASSET", "ZORIGINALFILENAME", "ZTITLE", "ZTIMEZONEOFFSET", "ZORIGINALFILESIZE",
                  "ZMASTERFINGERPRINT", "ZORIGINALSTABLEHASH", "ZASSETDESCRIPTION"},
                 A, s.attributesColumns) +
            " FROM " + quotedIdentifier(A),
        "SELECT Z_PK, ZASSETATTRIBUTES AS ATTR, ZLONGDESCRIPTION FROM " + quotedIdentifier(*s.descriptionTable),
        "SELECT Z_PK, ZTITLE FROM " + quotedIdentifier(*s.keywordTable),
        "SELECT " + col(J.table, J.left) + " AS A, " + col(J.table, J.right) + " AS K FROM " + quotedIdentifier(J.table),
        "SELECT Z_PK, " + list({"ZFULLNAME", "ZDISPLAYNAME", "ZMERGETARGETPERSON"}, *s.personTable, s.personColumns) +
            " FROM " + quotedIdentifier(*s.personTable),
        "SELECT " + col(*s.faceTable, *s.faceAssetColumn) + " AS A, " + col(*s.faceTable, *s.facePersonColumn) +
            " AS P FROM " + quotedIdentifier(*s.faceTable) + " WHERE coalesce(ZISINTRASH, 0) = 0",
        "SELECT Z_PK, " + list({"ZUUID", "ZTITLE", "ZKIND", "ZPARENTFOLDER", "ZTRASHEDSTATE"}, *s.albumTable,
                               s.albumColumns) +
            " FROM " + quotedIdentifier(*s.albumTable),
        "SELECT " + col(L.table, L.left) + " AS L, " + col(L.table, L.right) + " AS R, " + col(L.table, *L.order) +
            " AS O FROM " + quotedIdentifier(L.table),
        "SELECT ZASSET AS A, ZDATASTORESUBTYPE AS S, ZLOCALAVAILABILITY AS L, ZREMOTEAVAILABILITY AS R, "
        "ZFILESYSTEMBOOKMARK AS B FROM " +
            quotedIdentifier(*s.resourceTable) + " WHERE ZDATASTORESUBTYPE IN (1, 3, 17) AND ZVERSION = 0",
    };
}

}  // namespace

int main() {
    const std::int64_t photos = envNumber("SNAPWARDEN_BENCH_PHOTOS", 100000);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const ScratchFolder work(benchBase(), "snapwarden-bench-library-read-");
    if (!work) {
        std::perror("mkdtemp");
        return 1;
    }
    const char* given = getenv("SNAPWARDEN_BENCH_DATABASE");
    const fs::path database = given && *given ? fs::path(given) : work / "Photos.sqlite";

    auto started = Clock::now();
    if (fs::exists(database)) {
        std::printf("reading the database built before at %s (the counts below are those of this run's size)\n", database.c_str());
    } else if (!buildInChild([&] { buildDatabase(database, photos); })) {
        return 1;
    }
    std::printf("library: %lld photos, %lld albums, %lld album links, %lld keyword links, %lld faces (%.1f MB, "
                "ready in %.1f s)\n",
                static_cast<long long>(photos), static_cast<long long>(photos / 100),
                static_cast<long long>(photos * 3), static_cast<long long>(photos / 2),
                static_cast<long long>(photos * 2), static_cast<double>(fs::file_size(database)) / 1e6,
                secondsSince(started));

    auto reader = courtleaf::SQLiteReader::inPlace(database);
    reader->setQueryTimeout(3600);
    auto schema = ResolvedSchema::resolve(*reader, false);
    const fs::path script = work / "selects.sql";
    {
        std::ofstream out(script);
        for (const auto& sql : selects(schema)) out << sql << ";\n";
    }

    double bestRead = 1e300, bestShell = 1e300, firstRead = 0, firstShell = 0;
    std::size_t assets = 0, albums = 0, people = 0;
    for (int round = 0; round < rounds; ++round) {
        auto t0 = Clock::now();
        LibrarySnapshot snapshot(work / "Bench.photoslibrary", "Bench");
        LibraryReaderContext context(true, nullptr);
        DatabaseRead::readDatabase(*reader, schema, snapshot, context);
        const double read = secondsSince(t0);
        bestRead = std::min(bestRead, read);
        if (round == 0) firstRead = read;
        assets = snapshot.assets.size();
        albums = snapshot.albums.size();
        people = snapshot.people.size();

        const ToolRun shell = timeTool({"sqlite3", "-bail", "-readonly", database.string(), ".output /dev/null",
                                        ".read " + script.string()},
                                       ToolOutput::keep, std::chrono::minutes(10));
        if (!shell.ok()) {
            std::fprintf(stderr, "sqlite3 shell failed (%d): %s%s\n", shell.result.exitStatus,
                         shell.result.error.c_str(), shell.result.err.c_str());
            return 1;
        }
        bestShell = std::min(bestShell, shell.seconds);
        if (round == 0) firstShell = shell.seconds;
    }
    reader->close();

    std::printf("snapshot: %zu assets, %zu albums, %zu people names\n", assets, albums, people);
    std::printf("database read: %.3f s   sqlite3 shell, same SELECTs: %.3f s   ratio: %.2f (target <= 1.5)\n",
                bestRead, bestShell, bestRead / bestShell);
    std::printf("first round alone: database read %.3f s, shell %.3f s, ratio %.2f\n", firstRead, firstShell,
                firstRead / firstShell);
    std::printf("peak memory of the reading process: %.1f MiB\n", static_cast<double>(peakKiB()) / 1024.0);
    return 0;
}
