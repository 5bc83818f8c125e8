// A real library whose database was damaged, scanned end to end: the read
// rebuilds the database, and the originals whose records were lost come back
// as recovered photos of the scan result.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include "photo-engine/reading/ReadError.h"
#include "photo-engine/reading/Salvager.h"
#include "photo-engine/scan/LibraryScanner.h"
#include "support/SampleData.h"
#include "support/RecoveryShell.h"
#include "support/DamageTools.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using Status = OriginalEntry::Status;

namespace {

// Uppercases byte by byte, so UUIDs from the database and from file names compare regardless of
// case. The unsigned char cast keeps toupper defined for bytes above 127.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// True when the first 36 characters have the 8-4-4-4-12 shape: dashes exactly at positions 8, 13,
// 18 and 23, hex digits everywhere else. Anything after the 36th character, such as an extension,
// is ignored.
bool isUUIDNamed(const std::string& name) {
    if (name.size() < 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (name[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

// Collects the upper-cased, non-null ZUUID values of the named table. If the statement cannot be
// prepared, the set comes back empty, which the caller's ASSERT then catches.
std::set<std::string> uuidsOf(const fs::path& db, const std::string& table) {
    std::set<std::string> uuids;
    testsupport::SQLiteFixture fixture(db);
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT ZUUID FROM " + table + " WHERE ZUUID IS NOT NULL";
    if (sqlite3_prepare_v2(fixture.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return uuids;
    while (sqlite3_step(statement) == SQLITE_ROW)
        uuids.insert(upper(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
    sqlite3_finalize(statement);
    return uuids;
}

}  // namespace

TEST(DamagedScanTest, LostRecordsBecomeRecoveredPhotosAndTheLibraryIsUntouched) {
    if (testsupport::sharedDataDir().empty()) SAMPLE_DATA_MISSING() << "no sample data";
    REQUIRE_SHELL();

    testsupport::TempDir dir("damaged-scan");
    const fs::path library = dir.path() / "Test-14.6.0.photoslibrary";
    testsupport::copyTree(testsupport::sharedDataDir() / "photos-libraries" / "Test-14.6.0.photoslibrary", library);
    // Owner write is added to every entry of the copy, so its journals can be removed and its
    // database overwritten. The shared sample is left as it is.
    for (const auto& entry : fs::recursive_directory_iterator(library))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    // The change journals are lost too, so nothing else can bring the records back.
    fs::remove_all(library / "resources" / "journals");

    // The first leaf page of the photo table, overwritten the way a failing disk would.
    const fs::path db = library / "database" / "Photos.sqlite";
    testsupport::checkpoint(db);
    // These are the UUIDs on record before the damage. They are used later to tell which unread
    // files had lost a real record.
    const std::set<std::string> recorded = uuidsOf(db, "ZASSET");
    ASSERT_FALSE(recorded.empty());
    bool damaged = false;
    // Only the first leaf page holding at least one cell is overwritten, and the loop stops right
    // after it. Pages of other types, and empty leaves, are passed over.
    for (const auto& page : testsupport::pagesOf(db, "ZASSET")) {
        if (page.type != "leaf" || page.cells == 0) continue;
        testsupport::corruptPage(db, page.page, static_cast<std::size_t>(testsupport::pageSizeOf(db)), 7);
        damaged = true;
        break;
    }
    ASSERT_TRUE(damaged) << "no leaf page of the photo table";
    // Digests are taken after the damage, so the later comparison catches only writes made by the
    // scan itself.
    const auto before = testsupport::fileDigests(library);

    LibraryScanner scanner(30);
    LibraryScanResult result;
    // A ReadError becomes a test failure that carries its message, instead of an uncaught
    // exception.
    try {
        result = scanner.scan(library);
    } catch (const ReadError& error) {
        FAIL() << "the scan failed: " << error.message();
    }
    EXPECT_EQ(testsupport::fileDigests(library), before) << "the scan wrote into the library";

    const LibrarySnapshot& snapshot = result.snapshot;
    EXPECT_NE(snapshot.damage.severity, DamageReport::Severity::none);

    std::set<std::string> read;
    std::vector<const Asset*> recovered;
    // Recovered assets are kept for checking. Every other asset's UUID, upper-cased, counts as
    // read from a record.
    for (const Asset& asset : snapshot.assets) {
        if (asset.isRecoveredFile) {
            recovered.push_back(&asset);
        } else {
            read.insert(upper(asset.uuid));
        }
    }

    // Every non-empty UUID-named file of "originals" that no record read
    // names is expected back, once per UUID as written.
    std::set<std::string> expected;
    std::set<std::string> lostWithFile;
    for (const auto& folder : fs::directory_iterator(library / "originals")) {
        if (!folder.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(folder.path())) {
            const std::string name = file.path().filename().native();
            // Empty files, non-regular entries and names without the UUID shape are skipped,
            // matching what the scan should bring back. The UUID is the first 36 characters of the
            // name, kept in its written case.
            if (!file.is_regular_file() || file.file_size() == 0 || !isUUIDNamed(name)) continue;
            const std::string uuid = name.substr(0, 36);
            if (read.count(upper(uuid))) continue;
            expected.insert(uuid);
            // lostWithFile holds UUIDs that had a record before the damage and have a file here,
            // but were not read. If it is non-empty, the damage really cost a photo.
            if (recorded.count(upper(uuid))) lostWithFile.insert(uuid);
        }
    }
    ASSERT_FALSE(lostWithFile.empty()) << "the damage cost no photo whose original is in this copy";

    std::set<std::string> recoveredUUIDs;
    // Recovered assets must carry keys counting down from -1 in the order they are listed.
    std::int64_t nextPK = -1;
    for (const Asset* asset : recovered) {
        SCOPED_TRACE(asset->uuid);
        recoveredUUIDs.insert(asset->uuid);
        EXPECT_EQ(asset->pk, nextPK--);
        // A recovered photo has lost every kind of detail. Its originals entry must be present,
        // with a non-empty file at originals/<directory>/<fileName>.
        EXPECT_EQ(asset->lostDetails.size(), Asset::allLostDetails().size());
        const OriginalEntry* entry = result.originals.entry(asset->pk);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->status, Status::present);
        ASSERT_TRUE(entry->file.has_value());
        EXPECT_EQ(entry->file->path, (library / "originals" / asset->directory / asset->fileName).native());
        EXPECT_GT(entry->file->size, 0);
    }
    // Compared as written, not upper-cased, so the scan must keep the case of the file name.
    EXPECT_EQ(recoveredUUIDs, expected);

    // The loss message counts the recovered photos. It must appear under the photosWithoutDetails
    // kind with exactly this text.
    const std::string lossLine = std::to_string(recovered.size()) +
                                 " files in the originals folder have lost their database record: the files are "
                                 "saved, without their album, name, caption or date.";
    const auto& losses = snapshot.damage.losses;
    EXPECT_TRUE(std::any_of(losses.begin(), losses.end(), [&](const DamageReport::Loss& loss) {
        return loss.kind == DamageReport::Loss::Kind::photosWithoutDetails && loss.message == lossLine;
    })) << lossLine;
    for (const std::string& note : snapshot.notes) EXPECT_EQ(note.find("belong"), std::string::npos) << note;
}
