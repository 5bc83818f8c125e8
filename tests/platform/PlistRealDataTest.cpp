/*
 * Checks the plist decoder against sample photo libraries in the shared data folder, and skips
 * when that folder is absent. The first test decodes a copy of each .plist file and checks that
 * reading it leaves the copy's access time alone. The second pulls the binary plist blob out of
 * each sample SQLite database and checks its model version.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/Plist.h"
#include "support/SampleData.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

fs::path samples() {
    // The error_code keeps is_directory from throwing when the path cannot be checked. An empty
    // result tells the tests to skip.
    std::error_code ec;
    const fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries";
    return fs::is_directory(p, ec) ? p : fs::path();
}

}  // namespace

// Every property list the Photos app left in the sample libraries (XML and
// binary) decodes, read from a copy without touching its access time.
TEST(PlistRealData, EverySamplePlistDecodes) {
    const fs::path root = samples();
    if (root.empty()) SAMPLE_DATA_MISSING() << "no sample data";
    testsupport::TempDir dir;
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".plist") continue;
        // Numbered copies keep same-named files from different libraries from colliding, and
        // parseFile never opens the samples themselves.
        const fs::path copy = dir / std::to_string(count++);
        fs::copy_file(entry.path(), copy);
        // Under relatime, a read updates the access time only when it is older than the change or
        // modification time. Setting it far back therefore makes any ordinary read visible, and
        // UTIME_OMIT leaves the modification time as it was.
        const struct timespec old[2] = {{1000000000, 0}, {UTIME_OMIT, 0}};  // access time before the change time
        ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), old, 0), 0);
        platform::plist::Value v;
        ASSERT_NO_THROW(v = platform::plist::parseFile(copy)) << entry.path();
        EXPECT_TRUE(v.isDict() || v.isArray()) << entry.path();
        struct stat st;
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << "access time changed: " << entry.path();
        if (entry.path().filename() == "DataModelVersion.plist") {
            EXPECT_TRUE(v.find("LibrarySchemaVersion")->asInteger().has_value()) << entry.path();
        }
    }
    // Requiring more than 50 files catches a walk that found nothing.
    EXPECT_GT(count, 50);
}

// The Core Data metadata of each Photos database is a binary property list
// holding the model version.
TEST(PlistRealData, PhotosDatabaseMetadataHasAModelVersion) {
    const fs::path root = samples();
    if (root.empty()) SAMPLE_DATA_MISSING() << "no sample data";
    testsupport::TempDir dir;
    for (const char* library : {"Test-10.15.7", "Test-13.0.0", "Test-14.6.0"}) {
        const fs::path copy = dir / (std::string(library) + ".sqlite");
        // The database is copied so that opening it never touches the sample library.
        fs::copy_file(root / (std::string(library) + ".photoslibrary") / "database" / "Photos.sqlite", copy);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Z_PLIST FROM Z_METADATA LIMIT 1", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
        // The blob pointer is only valid until the statement is finalised, so the bytes are copied
        // into a string first.
        const std::string bytes(blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        // bplist00 is the binary plist header, so the blob must be in binary form.
        ASSERT_EQ(bytes.substr(0, 8), "bplist00") << library;
        const auto v = platform::plist::parse(bytes);
        ASSERT_TRUE(v.isDict()) << library;
        const auto* version = v.find("PLModelVersion");
        ASSERT_NE(version, nullptr) << library;
        EXPECT_GT(version->asInteger().value_or(0), 0) << library;
    }
}
