// The reader on the databases of real Photos libraries (copied out of the
// shared sample data first): private copies include each -wal's changes, and
// the files read are unchanged afterwards, access times included.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "support/SampleData.h"
#include "support/TempDir.h"
#include "support/TreeState.h"

namespace fs = std::filesystem;
using courtleaf::SQLiteReader;
using courtleaf::SQLiteRow;

namespace {

fs::path photosLibraries() {
    std::error_code ec;
    fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries";
    if (fs::is_directory(p, ec)) return p;
    fs::path shared = testsupport::sharedDataDir();
    return shared.empty() ? fs::path() : shared / "photos-libraries";
}

struct Expected {
    const char* library;
    const char* assetTable;
    std::int64_t assets;
    std::int64_t assetOptSum;     // sum of Z_OPT over the assets: differs without the -wal
    std::int64_t primaryKeyRows;  // rows of Z_PRIMARYKEY: 61 for the empty library without its -wal
};

// Counted by hand with the sqlite3 shell on copies of the same files (with and
// without their -wal, which shows that these numbers include the log).
const Expected expected[] = {
    {"Test-10.15.7.photoslibrary", "ZGENERICASSET", 29, 516, 57},  // 502 without the -wal
    {"Test-13.0.0.photoslibrary", "ZASSET", 16, 483, 64},          // empty -wal: immutable open
    {"Test-14.6.0.photoslibrary", "ZASSET", 16, 505, 65},          // 488 without the -wal
    {"Test-Empty-Library-Ventura-13-5.photoslibrary", "ZASSET", 0, 0, 64},
};

std::int64_t single(SQLiteReader& reader, const std::string& sql) {
    std::int64_t value = -1;
    reader.query(sql, {}, [&](const SQLiteRow& r) { value = r.int64("v").value_or(0); });
    return value;
}

}  // namespace

TEST(SQLiteRealLibraries, PrivateCopiesOfPhotosDatabasesCountTheirAssets) {
    const fs::path libraries = photosLibraries();
    if (libraries.empty()) SAMPLE_DATA_MISSING() << "no shared sample data here";
    EXPECT_FALSE(fs::exists(libraries / "Test-10.14.6.photoslibrary" / "database" / "Photos.sqlite"))
        << "the legacy library has no Photos.sqlite";

    for (const auto& e : expected) {
        SCOPED_TRACE(e.library);
        const fs::path source = libraries / e.library / "database";
        ASSERT_TRUE(fs::exists(source / "Photos.sqlite"));
        testsupport::TempDir dir("photos");
        testsupport::copyTree(source, dir / "database");
        fs::permissions(dir / "database", fs::perms::owner_all, fs::perm_options::add);

        // Access times go into the past first, so that relatime could not hide a read.
        const auto before = testsupport::recordTree(dir / "database");

        auto reader = SQLiteReader::copying(dir / "database" / "Photos.sqlite");
        EXPECT_EQ(reader->walIssue(), std::nullopt);
        EXPECT_EQ(reader->snapshotIssue(), std::nullopt);
        EXPECT_EQ(reader->copyAttempts(), 1);
        EXPECT_TRUE(reader->hasTable(e.assetTable));
        EXPECT_EQ(single(*reader, std::string("SELECT count(*) AS v FROM ") + e.assetTable), e.assets);
        EXPECT_EQ(single(*reader, std::string("SELECT total(Z_OPT) AS v FROM ") + e.assetTable), e.assetOptSum);
        EXPECT_EQ(single(*reader, "SELECT count(*) AS v FROM Z_PRIMARYKEY"), e.primaryKeyRows);
        EXPECT_EQ(reader->columns(e.assetTable).count("zuuid"), 1u);
        reader->close();

        testsupport::expectTreeUnchanged(dir / "database", before);
        EXPECT_FALSE(fs::exists(dir / "database" / "Photos.sqlite-journal"));
    }
}
