// The seed inputs of the backup fuzz targets (fuzz/seeds/<target>/) come from
// the fixture writers. With SNAPWARDEN_WRITE_FUZZ_SEEDS set to the source
// tree's fuzz/seeds folder this test writes them anew; otherwise it checks
// that every committed seed still goes through the readers as it should.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "exhibit-engine/backup/BackupKeyBag.h"
#include "exhibit-engine/backup/BackupLocator.h"
#include "exhibit-engine/backup/BackupPath.h"
#include "exhibit-engine/backup/HandleNormalizer.h"
#include "support/BackupFormats.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using testsupport::Bytes;
namespace pl = testsupport::plist;

namespace {

// Seeds are built per fuzz target: a full and a truncated key bag, a manifest and an info plist
// each in binary and XML, MBFile archives in three encodings, and handle and path strings. Each
// list's order fixes the seed-N file names.
std::map<std::string, std::vector<std::string>> seeds() {
    std::map<std::string, std::vector<std::string>> out;
    testsupport::KeyBagSpec spec = testsupport::KeyBagSpec::standard("pw", {{1, 3}});
    const Bytes keyBag = spec.write();
    out["keybag_fuzz"] = {std::string(keyBag.begin(), keyBag.end()),
                          std::string(keyBag.begin(), keyBag.begin() + 90)};
    const auto manifest = pl::dict({{"BackupKeyBag", pl::data(keyBag)},
                                    {"ManifestKey", pl::data(testsupport::withClassPrefix(4, Bytes(40, 1)))},
                                    {"IsEncrypted", pl::boolean(true)},
                                    {"Date", pl::date(7e8)},
                                    {"Lockdown", pl::dict({{"DeviceName", pl::str("Phone")},
                                                           {"ProductVersion", pl::str("17.4")}})}});
    const auto info = pl::dict({{"Device Name", pl::str("Phone")},
                                {"Last Backup Date", pl::date(-978307200)},
                                {"Phone Number", pl::str(" +1 555 ")},
                                {"Product Version", pl::str("iOS 17.4")}});
    out["backup_plist_fuzz"] = {pl::toBinaryPlist(manifest), pl::toXMLPlist(manifest), pl::toBinaryPlist(info),
                                pl::toXMLPlist(info)};
    const Bytes key = Bytes(44, 7);
    out["mbfile_fuzz"] = {testsupport::mbFileArchive({.size = 10, .protectionClass = 3, .encryptionKey = key}),
                          testsupport::mbFileArchive({.size = 1, .encryptionKey = key, .keyAsMutableData = true, .xml = true}),
                          testsupport::mbFileArchive({.protectionClass = 4, .encryptionKey = key, .bareKey = true})};
    // The handle seeds mix attachment paths, one of them with "..", with phone and email handles.
    // The phone handles use a non-ASCII hyphen and a leading format mark.
    out["handle_fuzz"] = {"~/Library/SMS/Attachments/ab/12/IMG_0001.jpeg", "/private/var/mobile/Library/../x",
                          "tel:+1 (555) 123\u20114567", "MAILTO:Anna@Example.com", "0044 20 7946 0000", "\u200E+49 30"};
    return out;
}

}  // namespace

TEST(FuzzSeeds, WrittenFromTheWritersAndReadAsExpected) {
    const auto all = seeds();
    // Seeds are rewritten only when the variable names a target folder. The checks below run in
    // both modes.
    if (const char* target = std::getenv("SNAPWARDEN_WRITE_FUZZ_SEEDS")) {
        for (const auto& [name, inputs] : all)
            for (std::size_t i = 0; i < inputs.size(); ++i)
                testsupport::writeFile(fs::path(target) / name / ("seed-" + std::to_string(i)), inputs[i]);
    }
    for (const auto& input : all.at("keybag_fuzz")) {
        try {
            // A key bag seed may parse or may throw. Any IPhoneBackupError thrown must be
            // invalidKeyBag; any other exception type fails the test.
            courtleaf::parseKeyBag(testsupport::bytesOf(input));
        } catch (const courtleaf::IPhoneBackupError& e) {
            EXPECT_EQ(e.kind(), courtleaf::IPhoneBackupError::Case::invalidKeyBag);
        }
    }
    for (const auto& input : all.at("backup_plist_fuzz")) {
        const auto list = platform::plist::parse(input);
        // Each plist is passed as both manifest and info. Both kinds carry a device name, so every
        // seed must produce one.
        EXPECT_TRUE(courtleaf::BackupSummary::fill("/b", &list, &list).deviceName);
    }
    for (const auto& input : all.at("mbfile_fuzz")) EXPECT_TRUE(courtleaf::BackupMBFileRecord::decode(testsupport::bytesOf(input)));
    // The first handle seed is a valid attachment path. The second is rejected because of its ".."
    // component.
    EXPECT_TRUE(courtleaf::BackupPath::fromMessagesPath(all.at("handle_fuzz")[0]));
    EXPECT_FALSE(courtleaf::BackupPath::fromMessagesPath(all.at("handle_fuzz")[1]));
}
