// The locator on folders the tests make.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "exhibit-engine/backup/BackupLocator.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using testsupport::TempDir;
using testsupport::writeFile;
namespace pl = testsupport::plist;

namespace {

// This and lastDay are the inclusive bounds of the Info.plist dates the summary accepts, as
// DatesAtTheEdgesOfPlausible checks.
constexpr double unixEpoch = -978307200.0;  // 1970-01-01 in seconds since 2001
constexpr double lastDay = 3187296000.0;    // 2102-01-02

// Writes either form of property list, so each test can run over both the XML and the binary
// reader.
void writeList(const fs::path& file, const pl::Value& v, bool xml) {
    writeFile(file, xml ? pl::toXMLPlist(v) : pl::toBinaryPlist(v));
}

// The four device fields come first, and the extras are appended after them.
pl::Value info(std::vector<std::pair<std::string, pl::Value>> extra = {}) {
    std::vector<std::pair<std::string, pl::Value>> d = {{"Device Name", pl::str("Anna's iPhone")},
                                                        {"Product Type", pl::str("iPhone14,2")},
                                                        {"Product Version", pl::str("17.4")},
                                                        {"Build Version", pl::str("21E219")}};
    for (auto& e : extra) d.push_back(std::move(e));
    return pl::dict(std::move(d));
}

pl::Value manifest(bool encrypted, std::optional<double> date = std::nullopt) {
    // The Lockdown values differ from those in info() so a test can tell which list a field was
    // taken from.
    std::vector<std::pair<std::string, pl::Value>> d = {
        {"IsEncrypted", pl::boolean(encrypted)},
        {"Lockdown", pl::dict({{"DeviceName", pl::str("Lockdown name")},
                               {"ProductType", pl::str("iPad13,4")},
                               {"ProductVersion", pl::str("16.1")},
                               {"BuildVersion", pl::str("20B82")}})}};
    // Date is added only when one is given, so callers can leave Manifest.plist without a date.
    if (date) d.emplace_back("Date", pl::date(*date));
    return pl::dict(std::move(d));
}

// Runs f and returns the BackupLocatorError it throws. If nothing is thrown it records a non-fatal
// failure and returns a placeholder error that the caller's comparison will normally reject.
template <class F>
BackupLocatorError locatorError(F&& f) {
    try {
        f();
    } catch (const BackupLocatorError& e) {
        return e;
    }
    ADD_FAILURE() << "no BackupLocatorError";
    return BackupLocatorError::notABackup("");
}

}  // namespace

TEST(BackupLocator, SummariesFromBothListsInBothForms) {
    for (const bool xml : {false, true}) {
        SCOPED_TRACE(xml);
        TempDir dir;
        const fs::path b = dir / "0001";
        writeList(b / "Info.plist",
                  info({{"Last Backup Date", pl::date(700000000)}, {"Phone Number", pl::str(" +1 555 ")}}), xml);
        writeList(b / "Manifest.plist", manifest(true, 1), xml);
        const BackupSummary s = BackupLocator::readSummary(b);
        // The id is the backup folder's name.
        EXPECT_EQ(s.id, "0001");
        EXPECT_EQ(s.url, b);
        EXPECT_EQ(s.deviceName, "Anna's iPhone");
        EXPECT_EQ(s.productType, "iPhone14,2");
        EXPECT_EQ(s.productVersion, "17.4");
        EXPECT_EQ(s.buildVersion, "21E219");
        EXPECT_EQ(s.lastBackupDate, platform::Date{700000000});
        EXPECT_TRUE(s.isEncrypted);
        EXPECT_EQ(s.phoneNumber, " +1 555 ");
        const SourceInfo si = s.sourceInfo();
        EXPECT_EQ(si.kind, SourceKind::iPhoneBackup);
        // The label gains "(encrypted)" only when IsEncrypted is true.
        EXPECT_EQ(si.label, "iPhone backup (encrypted)");
        EXPECT_EQ(si.path, b.string());
        EXPECT_EQ(si.systemVersion, "17.4");
        EXPECT_EQ(si.ownerHandle, " +1 555 ");
        // JSON round trip.
        const nlohmann::json j = s;
        // A summary must survive a JSON round trip equal and with the same hash.
        EXPECT_EQ(j.get<BackupSummary>(), s);
        EXPECT_EQ(std::hash<BackupSummary>()(j.get<BackupSummary>()), std::hash<BackupSummary>()(s));
        BackupSummary other = s;
        // The phone number takes part in equality, so clearing it makes the summaries differ.
        other.phoneNumber.reset();
        EXPECT_NE(other, s);
        // JSON that lacks the other summary fields must throw rather than produce a partial
        // summary.
        EXPECT_THROW((nlohmann::json{{"id", "x"}}.get<BackupSummary>()), nlohmann::json::exception);
    }
}

TEST(BackupLocator, DatesAtTheEdgesOfPlausible) {
    struct Case {
        double infoDate;
        std::optional<double> expected;
    };
    // The bounds themselves are kept; one second outside either bound rejects the Info.plist date,
    // and Manifest.plist's Date of 5.0 is used instead.
    const Case cases[] = {
        {unixEpoch - 1, 5.0},  // 1969-12-31T23:59:59Z: Manifest's Date instead
        {unixEpoch, unixEpoch},
        {lastDay, lastDay},
        {lastDay + 1, 5.0},
    };
    for (const bool xml : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.infoDate);
            TempDir dir;
            writeList(dir / "b/Info.plist", info({{"Last Backup Date", pl::date(c.infoDate)}}), xml);
            writeList(dir / "b/Manifest.plist", manifest(false, 5.0), xml);
            const auto s = BackupLocator::readSummary(dir / "b");
            ASSERT_TRUE(s.lastBackupDate);
            EXPECT_EQ(s.lastBackupDate->seconds, *c.expected);
        }
    }
}

TEST(BackupLocator, FieldFallbacks) {
    TempDir dir;
    // Only Manifest.plist: facts from Lockdown, date from Date.
    writeList(dir / "m/Manifest.plist", manifest(false, 42), false);
    auto s = BackupLocator::readSummary(dir / "m");
    EXPECT_EQ(s.deviceName, "Lockdown name");
    EXPECT_EQ(s.productVersion, "16.1");
    EXPECT_EQ(s.lastBackupDate, platform::Date{42});
    // With IsEncrypted false the label has no suffix.
    EXPECT_EQ(s.sourceInfo().label, "iPhone backup");

    // A non-string Device Name falls back to Display Name, and a phone number of only spaces and a
    // tab becomes nullopt.
    writeList(dir / "n/Info.plist",
              pl::dict({{"Device Name", pl::integer(3)}, {"Display Name", pl::str("Shown")}, {"Phone Number", pl::str(" \t ")}}),
              false);
    s = BackupLocator::readSummary(dir / "n");
    EXPECT_EQ(s.deviceName, "Shown");
    EXPECT_EQ(s.phoneNumber, std::nullopt);
    EXPECT_FALSE(s.isEncrypted);  // no Manifest.plist

    // An empty Device Name is kept as is and does not fall back to another field.
    writeList(dir / "e/Info.plist", pl::dict({{"Device Name", pl::str("")}}), false);
    // IsEncrypted given as the string "true" is not read as encrypted; only the integer 1 below
    // is.
    writeList(dir / "e/Manifest.plist", pl::dict({{"IsEncrypted", pl::str("true")}}), false);
    s = BackupLocator::readSummary(dir / "e");
    EXPECT_EQ(s.deviceName, "");
    EXPECT_FALSE(s.isEncrypted);
    writeList(dir / "i/Manifest.plist", pl::dict({{"IsEncrypted", pl::integer(1)}}), true);
    EXPECT_TRUE(BackupLocator::readSummary(dir / "i").isEncrypted);
}

TEST(BackupLocator, VersionNumbers) {
    EXPECT_EQ(BackupSummary::versionNumber("iOS 17.4"), "17.4");
    EXPECT_EQ(BackupSummary::versionNumber("17.4"), "17.4");
    // Outer spaces and tabs are trimmed before the leading "…OS" word and one following space are
    // removed; that order is why "macOS  14" keeps " 14".
    EXPECT_EQ(BackupSummary::versionNumber("  iPadOS 17.0\t"), "17.0");
    EXPECT_EQ(BackupSummary::versionNumber("iOS"), "iOS");
    EXPECT_EQ(BackupSummary::versionNumber("macOS  14"), " 14");
    // A leading newline or a lowercase "os" stops the prefix from being recognised, so the text
    // comes back unchanged.
    EXPECT_EQ(BackupSummary::versionNumber("\niOS 1"), "\niOS 1");
    EXPECT_EQ(BackupSummary::versionNumber("ios 1"), "ios 1");
}

TEST(BackupLocator, ScanSortsAndReportsDamage) {
    TempDir dir;
    const fs::path root = dir / "Backup";
    writeList(root / "aaa/Info.plist", info({{"Last Backup Date", pl::date(100)}}), false);
    writeList(root / "bbb/Info.plist", info({{"Last Backup Date", pl::date(100)}}), true);
    writeList(root / "ccc/Info.plist", info({{"Last Backup Date", pl::date(200)}}), false);
    // An empty Manifest.plist still marks a backup, one with no date.
    writeList(root / "0nodate/Manifest.plist", pl::dict({}), false);
    writeFile(root / "onlystatus/Status.plist", "x");
    // Info.plist exists here but as a directory, which is reported apart from a damaged file.
    fs::create_directories(root / "folderinfo/Info.plist");
    writeFile(root / "garbage/Info.plist", "garbage");
    writeList(root / "array/Info.plist", pl::array({}), false);
    writeList(root / "badmanifest/Info.plist", info(), false);
    writeFile(root / "badmanifest/Manifest.plist", "<plist><dict><key>x</key></dict></plist>");
    fs::create_directories(root / "nothing/sub");
    // Hidden folders, plain files, folders without a marker, and the symlink below to ccc are all
    // skipped.
    writeList(root / ".hidden/Info.plist", info(), false);
    writeFile(root / "plainfile", "x");
    fs::create_symlink(root / "ccc", root / "linked");
    fs::create_directories(root / "danglingmarker");
    // A dangling Manifest.db symlink still counts as a marker, so the folder is reported as
    // incomplete rather than skipped.
    fs::create_symlink(dir / "nowhere", root / "danglingmarker/Manifest.db");

    const BackupScan scan = BackupLocator{root}.scan();
    std::vector<std::string> ids;
    for (const auto& b : scan.backups) ids.push_back(b.id);
    // Backups come newest first; aaa and bbb share the date 100 and come out bbb before aaa, and
    // the undated backup is last.
    EXPECT_EQ(ids, (std::vector<std::string>{"ccc", "bbb", "aaa", "0nodate"}));
    std::vector<std::pair<std::string, std::string>> damaged;
    for (const auto& d : scan.damaged) damaged.emplace_back(d.id, d.reason);
    const std::string incomplete = "Info.plist and Manifest.plist are missing; the backup may be incomplete";
    // Damaged folders are listed by id in ascending order.
    EXPECT_EQ(damaged, (std::vector<std::pair<std::string, std::string>>{
                           {"array", "Info.plist is damaged"},
                           {"badmanifest", "Manifest.plist is damaged"},
                           {"danglingmarker", incomplete},
                           {"folderinfo", "Info.plist is not a regular file"},
                           {"garbage", "Info.plist is damaged"},
                           {"onlystatus", incomplete},
                       }));
    // A damaged entry's url is the backup folder, not the damaged file.
    EXPECT_EQ(scan.damaged[0].url, root / "array");
}

TEST(BackupLocator, RootsThatCannotBeListed) {
    TempDir dir;
    // A root that does not exist yields an empty scan instead of throwing.
    EXPECT_TRUE(BackupLocator{dir / "missing"}.scan().backups.empty());
    writeFile(dir / "file", "x");
    const auto scan = BackupLocator{dir / "file"}.scan();  // ENOTDIR: empty
    EXPECT_TRUE(scan.backups.empty() && scan.damaged.empty());
    // ENOTDIR counts as missing, which is why a file root scans as empty.
    EXPECT_EQ(BackupLocator::failureKind(std::system_error(ENOTDIR, std::generic_category())),
              BackupLocator::FailureKind::missing);
    EXPECT_EQ(BackupLocator::failureKind(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::permission_denied))),
              BackupLocator::FailureKind::denied);
    // An I/O error from SafeFile and any unrelated exception both fall into other.
    EXPECT_EQ(BackupLocator::failureKind(SafeFileError::cannotOpen("x", EIO)), BackupLocator::FailureKind::other);
    EXPECT_EQ(BackupLocator::failureKind(std::runtime_error("x")), BackupLocator::FailureKind::other);
    // A property-list file error carrying ENOENT also maps to missing.
    EXPECT_EQ(BackupLocator::failureKind(platform::plist::PlistFileError("x", ENOENT)), BackupLocator::FailureKind::missing);
}

TEST(BackupLocator, PropertyListReading) {
    TempDir dir;
    // A property list that does not exist gives nullopt, not an error.
    EXPECT_EQ(BackupLocator::readPropertyList(dir / "none.plist"), std::nullopt);
    writeFile(dir / "t.plist", "{ a = b; }");  // OpenStep text is not read
    EXPECT_EQ(locatorError([&] { BackupLocator::readPropertyList(dir / "t.plist"); }),
              BackupLocatorError::unreadable((dir / "t.plist").string(), "not a property list"));
    writeFile(dir / "real", "x");
    // A symlink is refused even when it points to a regular file.
    fs::create_symlink(dir / "real", dir / "link.plist");
    EXPECT_EQ(locatorError([&] { BackupLocator::readPropertyList(dir / "link.plist"); }),
              BackupLocatorError::unreadable((dir / "link.plist").string(), "not a regular file"));
    // A folder holding neither Info.plist nor Manifest.plist is not a backup.
    EXPECT_EQ(locatorError([&] { BackupLocator::readSummary(dir / "empty"); }),
              BackupLocatorError::notABackup((dir / "empty").string()));
}

TEST(BackupLocator, ARefusedInfoPlistFailsTheScan) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path root = dir / "Backup";
    writeList(root / "a/Info.plist", info(), false);
    writeList(root / "b/Info.plist", info(), false);
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "a").c_str(), 0755);
    ::chmod((root / "b").c_str(), 0755);
    ::chmod((root / "b/Info.plist").c_str(), 0600);
    const std::string refused = (root / "b/Info.plist").string();
    const auto result = testsupport::runUnprivileged([root, refused] {
        try {
            BackupLocator{root}.scan();
        } catch (const BackupLocatorError& e) {
            // Exit code 0 means the expected permission error, 2 means some other
            // BackupLocatorError, and 1 means the scan did not throw.
            return e == BackupLocatorError::permissionDenied(refused) ? 0 : 2;
        }
        return 1;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
}
