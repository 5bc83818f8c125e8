// The prefix look-up of Messages attachments ("Library/SMS/Attachments/")
// over a catalogue of 1,000,000 rows with 50,000 matches, record decoding
// included, against the sqlite3 shell running the same SELECT on the same
// catalogue copy in the same run. Prints both times and the ratio (ours /
// shell; target at most 2).
//
//   SNAPWARDEN_BENCH_ROWS     catalogue rows (default 1,000,000)
//   SNAPWARDEN_BENCH_MATCHES  rows under the prefix (default 50,000)
//   SNAPWARDEN_BENCH_ROUNDS   rounds of both (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR      folder to work in (default $TMPDIR, else /var/tmp)

#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "exhibit-engine/backup/IPhoneBackup.h"
#include "support/BackupBuilder.h"

namespace fs = std::filesystem;
using namespace benchsupport;

namespace {
std::string otherPath(std::size_t i) { return "Library/Other/file" + std::to_string(i); }
std::string attachmentPath(std::size_t i) {
    return "Library/SMS/Attachments/" + std::to_string(i % 100) + "/IMG_" + std::to_string(i) + ".JPG";
}
}  // namespace

int main() {
    const auto rows = static_cast<std::size_t>(envNumber("SNAPWARDEN_BENCH_ROWS", 1'000'000));
    const auto matches = static_cast<std::size_t>(envNumber("SNAPWARDEN_BENCH_MATCHES", 50'000));
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    ScratchFolder scratch(benchBase(), "backup-prefix-");
    if (!scratch) return 1;

    testsupport::BackupBuilder b;
    b.addCatalogueRows("HomeDomain", rows - std::min(rows, matches), otherPath);
    b.addCatalogueRows("MediaDomain", matches, attachmentPath);
    const fs::path folder = b.write(scratch / "backup");
    auto backup = courtleaf::IPhoneBackup::open(folder, std::nullopt, scratch / "work");

    std::size_t found = 0;
    const double ours = bestOf(rounds, [&] { found = backup->files("Library/SMS/Attachments/", std::nullopt).size(); });
    const std::string sql =
        "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE relativePath LIKE "
        "'Library/SMS/Attachments/%' ESCAPE '\\' AND flags = 1 ORDER BY domain, relativePath";
    const fs::path copy = backup->temporaryDirectory() / "Manifest.db";
    const double shell = bestOf(rounds, [&] { timeTool({"sqlite3", "-readonly", copy.string(), sql}, ToolOutput::discard); });
    std::printf("files(matchingPrefix:) over %zu rows: %zu matches in %.3f s\n", rows, found, ours);
    std::printf("sqlite3 shell, same SELECT:          %.3f s\n", shell);
    std::printf("ratio ours / shell: %.2f (target <= 2)\n", ours / shell);
    backup->close();
    return 0;
}
