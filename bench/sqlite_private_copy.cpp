// The SQLite reader's private copy (copy with change test, -wal check, verified
// and hardened open, close) of a large database against `cp` of the same file
// in the same run, with the source dropped from the page cache before each
// copy. Prints both throughputs and the ratio of the times (reader / cp); the
// reader's time runs until it is open, its close (which removes the copy) is
// left out as cp's removal is.
//
//   SNAPWARDEN_BENCH_SQLITE_BYTES  size of the database (default 1 GiB)
//   SNAPWARDEN_BENCH_ROUNDS        rounds of both copies (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR           folder to work in (default $TMPDIR, else /var/tmp)

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/BenchSupport.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "exhibit-engine/sqlite/TemporaryStorage.h"

namespace fs = std::filesystem;
using namespace benchsupport;

namespace {

bool exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return true;
    std::fprintf(stderr, "SQL failed: %s\n", error ? error : "?");
    sqlite3_free(error);
    return false;
}

// A database of about `size` bytes: rows of 1 MB random blobs.
bool makeDatabase(const fs::path& path, std::int64_t size) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const std::int64_t rows = std::max<std::int64_t>(1, size / 1000000);
    bool ok = exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; CREATE TABLE t(b BLOB);") &&
              exec(db, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                           std::to_string(rows) + ") INSERT INTO t SELECT randomblob(1000000) FROM c");
    sqlite3_close(db);
    return ok && flushFile(path);
}

}  // namespace

int main() {
    const std::int64_t size = envNumber("SNAPWARDEN_BENCH_SQLITE_BYTES", std::int64_t{1} << 30);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const fs::path base = benchBase();
    // The reader's working folders go under the same folder (same file system as cp's copy).
    setenv("TMPDIR", base.c_str(), 1);
    const ScratchFolder work(base, "bench-sqlite-copy-");
    if (!work) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path source = work / "Big.sqlite";
    const fs::path cpCopy = work / "cp-copy.sqlite";

    std::printf("making a database of %.0f MiB...\n", double(size) / (1 << 20));
    if (!makeDatabase(source, size)) {
        std::fprintf(stderr, "could not make the database\n");
        return 1;
    }
    const double bytes = double(fs::file_size(source));

    double bestCp = 1e300, bestReader = 1e300;
    for (int round = 0; round < rounds; ++round) {
        fs::remove(cpCopy);
        ::sync();  // no write-back of an earlier round inside a timed one
        dropFromCache(source);
        const ToolRun cp = timeTool({"cp", source.string(), cpCopy.string()}, ToolOutput::discard);
        const double cpTime = cp.seconds;
        if (!cp.ok()) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        fs::remove(cpCopy);

        ::sync();
        dropFromCache(source);
        const auto started = Clock::now();
        auto reader = courtleaf::SQLiteReader::copying(source);
        const double readerTime = secondsSince(started);  // copied, checked and open
        reader->close();  // removing the copy is not part of cp's work either

        bestCp = std::min(bestCp, cpTime);
        bestReader = std::min(bestReader, readerTime);
        std::printf("round %d: cp %.3f s, reader %.3f s\n", round + 1, cpTime, readerTime);
    }
    std::printf("cp:          %.3f s  %.0f MB/s\n", bestCp, bytes / bestCp / 1e6);
    std::printf("reader copy: %.3f s  %.0f MB/s\n", bestReader, bytes / bestReader / 1e6);
    std::printf("ratio reader/cp time: %.2f\n", bestReader / bestCp);

    courtleaf::TemporaryStorage::endSession();
    return 0;
}
