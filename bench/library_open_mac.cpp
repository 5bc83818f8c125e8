// Opening this Mac's Messages source (the private copy of chat.db, the
// address book and the call history) with a large chat.db: the real sample
// chat.db grown by a table of incompressible rows, against `cp` of that file
// in the same run. Prints both times and the ratio (opening / cp; the target
// is at most 1.3), and the time of closing apart.
//
//   SNAPWARDEN_BENCH_CHATDB_MB  size of chat.db in MiB (default 256; the target is stated for 2048)
//   SNAPWARDEN_BENCH_ROUNDS     rounds of both (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR        folder to work in (default $TMPDIR, else /var/tmp)

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "exhibit-engine/library/SourceDiscovery.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using namespace benchsupport;

int main() {
    const std::int64_t mib = envNumber("SNAPWARDEN_BENCH_CHATDB_MB", 256);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const fs::path sample = testsupport::sharedDataDir() / "messages/chat.db";
    if (!fs::exists(sample)) {
        std::fprintf(stderr, "sample chat.db missing: %s\n", sample.c_str());
        return 1;
    }
    ScratchFolder scratch(benchBase(), "library-open-mac-");
    if (!scratch) {
        std::perror("scratch folder");
        return 1;
    }
    const fs::path home = scratch / "home";
    const fs::path chatDB = home / "Library/Messages/chat.db";
    fs::create_directories(chatDB.parent_path());
    fs::copy_file(sample, chatDB);
    {
        testsupport::SQLiteFixture db(chatDB);
        db.exec("PRAGMA journal_mode = DELETE;");
        db.exec("CREATE TABLE bench_padding (data BLOB);");
        db.exec("WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                std::to_string(mib * 16 - 1) + ") INSERT INTO bench_padding SELECT randomblob(65536) FROM s;");
    }
    flushFile(chatDB);
    const auto found = SourceDiscovery::discoverSources({home, scratch / "no-backups", {}});
    if (found.sources.empty()) {
        std::fprintf(stderr, "the Mac source was not found\n");
        return 1;
    }

    // Opening only: closing, which removes the private copy, is timed apart,
    // as cp's copy is removed outside its time.
    double ours = 1e300, closing = 1e300;
    for (int i = 0; i < rounds; ++i) {
        std::shared_ptr<OpenSource> source;
        ours = std::min(ours, bestOf(1, [&] { source = SourceOpening::openMac(found.sources[0], home); }));
        closing = std::min(closing, bestOf(1, [&] { source->close(); }));
    }
    double theirs = 1e300;
    const fs::path copy = scratch / "copy.db";
    for (int i = 0; i < rounds; ++i) {
        const auto run = timeTool({"cp", chatDB.string(), copy.string()}, ToolOutput::discard);
        if (!run.ok()) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        theirs = std::min(theirs, run.seconds);
        fs::remove(copy);
    }
    std::printf("chat.db of %lld MiB (%lld bytes)\n", static_cast<long long>(mib),
                static_cast<long long>(fs::file_size(chatDB)));
    std::printf("%-34s ours %8.3f s   baseline %8.3f s   ratio %5.2f (target <= 1.30)\n", "open Mac source vs cp", ours,
                theirs, ours / theirs);
    std::printf("%-34s %8.3f s (not in the ratio)\n", "closing it (removes the copy)", closing);
    return 0;
}
