// Salvage of real libraries end to end: a damaged index page keeps what the
// rebuild read (People names included), and an installed program salvages
// through the shell installed beside it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "photo-engine/reading/LibraryReader.h"
#include "photo-engine/reading/Salvager.h"
#include "platform/ChildProcess.h"
#include "support/DamageTools.h"
#include "support/RecoveryShell.h"
#include "support/SampleData.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace snapwarden;

namespace {

fs::path sample(const std::string& name) {
    const fs::path data = testsupport::sharedDataDir();
    if (data.empty()) return {};
    const fs::path library = data / "photos-libraries" / name;
    return fs::is_directory(library) ? library : fs::path();
}

// A writable copy of a real library whose database holds everything (the
// write-ahead log moved in), so that its pages can be damaged on purpose.
fs::path damageableCopy(const fs::path& sample, const fs::path& into) {
    const fs::path library = into / sample.filename();
    testsupport::copyTree(sample, library);
    for (const auto& entry : fs::recursive_directory_iterator(library))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    testsupport::checkpoint(library / "database" / "Photos.sqlite");
    return library;
}

// The names of the indexes on a table that have pages of their own.
std::vector<std::string> indexesOf(const fs::path& database, const std::string& table) {
    std::vector<std::string> names;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '" + table +
                                "' AND rootpage > 0 ORDER BY name";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW)
                names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return names;
}

std::vector<std::string> sortedPeople(const LibrarySnapshot& s) {
    std::vector<std::string> people;
    for (const auto& asset : s.assets)
        for (const auto& name : asset.people) people.push_back(asset.uuid + ":" + name);
    std::sort(people.begin(), people.end());
    return people;
}

}  // namespace

// One damaged index page: the rebuild still has every row, and the journals,
// which know as many photos, only fill in what it lost. The People names on
// the photos stay.
TEST(RealSalvage, ADamagedIndexPageKeepsPeopleNames) {
    const fs::path original = sample("Test-14.6.0.photoslibrary");
    if (original.empty()) SAMPLE_DATA_MISSING() << "no sample data";
    REQUIRE_SHELL();
    testsupport::TempDir dir("index-damage");
    const fs::path library = damageableCopy(original, dir.path());

    LibraryReader reader;
    reader.stallTimeout = 60;
    const LibrarySnapshot sound = reader.read(library);
    ASSERT_EQ(sound.damage.severity, DamageReport::Severity::none);
    ASSERT_FALSE(sortedPeople(sound).empty()) << "the sample has People names on photos";

    const fs::path db = library / "database" / "Photos.sqlite";
    const auto pageSize = static_cast<std::size_t>(testsupport::pageSizeOf(db));
    bool damaged = false;
    for (const auto& index : indexesOf(db, "ZASSET")) {
        for (const auto& page : testsupport::pagesOf(db, index)) {
            testsupport::corruptPage(db, page.page, pageSize, 11);
            damaged = true;
            break;
        }
        if (damaged) break;
    }
    ASSERT_TRUE(damaged) << "no index page on the photo table";

    const LibrarySnapshot salvaged = reader.read(library);
    EXPECT_EQ(salvaged.damage.severity, DamageReport::Severity::salvaged);
    EXPECT_EQ(salvaged.assets.size(), sound.assets.size());
    EXPECT_EQ(sortedPeople(salvaged), sortedPeople(sound));
    EXPECT_EQ(salvaged.people, sound.people);
}

// `cmake --install` into a temporary prefix, then the installed program reads
// a damaged copy of a real library: the salvage runs the installed shell.
TEST(RealSalvage, AnInstalledProgramSalvagesThroughTheInstalledShell) {
    const fs::path original = sample("Test-13.0.0.photoslibrary");
    if (original.empty()) SAMPLE_DATA_MISSING() << "no sample data";
    REQUIRE_SHELL();
    testsupport::TempDir dir("installed");
    const fs::path prefix = dir / "prefix";

    platform::RunOptions install;
    install.argv = {"cmake", "--install", SNAPWARDEN_BINARY_DIR, "--prefix", prefix.string()};
    install.searchPath = true;
    install.captureStderr = true;
    install.timeout = std::chrono::seconds(120);
    const auto installed = platform::runProgram(install);
    ASSERT_TRUE(installed.exited && installed.exitStatus == 0) << installed.error << installed.err;
    const fs::path program = prefix / "bin" / "snapwarden-read";
    const fs::path shell = prefix / "libexec" / "snapwarden" / "sqlite3-recover";
    ASSERT_TRUE(fs::exists(program));
    ASSERT_TRUE(fs::exists(shell));
    EXPECT_EQ(Salvager::installedToolPath(program), shell);

    const fs::path library = damageableCopy(original, dir.path());
    testsupport::zeroFirstBytes(library / "database" / "Photos.sqlite", 100);

    platform::RunOptions read;
    read.argv = {program.string(), "--tool-path", library.string()};
    read.captureStderr = true;
    read.timeout = std::chrono::seconds(120);
    const auto result = platform::runProgram(read);
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.error << result.err << result.out;
    EXPECT_NE(result.out.find("tool: " + shell.string() + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("severity: salvaged\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("photos: 0\n"), std::string::npos) << result.out;
}
