// libFuzzer target for the property lists of a backup folder: the bytes are
// read as Manifest.plist and as Info.plist, the summary is filled from them,
// and the kept keybag goes through the keybag parser. Any outcome but a
// value, none, or the reader's own errors is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exhibit-engine/backup/BackupErrors.h"
#include "exhibit-engine/backup/BackupKeyBag.h"
#include "exhibit-engine/backup/BackupLocator.h"
#include "platform/Plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::plist::Limits limits;
    limits.maxDepth = 128;
    limits.maxObjects = 100'000;
    limits.maxBytes = 4u << 20;
    platform::plist::Value list;
    try {
        list = platform::plist::parse(std::span<const std::uint8_t>(data, size), limits);
    } catch (const platform::plist::PlistError&) {
        return 0;
    }
    if (!list.isDict()) return 0;
    const auto asInfo = courtleaf::BackupSummary::fill("/backups/fuzz", &list, nullptr);
    const auto asManifest = courtleaf::BackupSummary::fill("/backups/fuzz", nullptr, &list);
    const auto both = courtleaf::BackupSummary::fill("/backups/fuzz", &list, &list);
    (void)asInfo.sourceInfo();
    (void)asManifest.sourceInfo();
    (void)both.sourceInfo();
    if (const auto* keyBag = list.find("BackupKeyBag"); keyBag && keyBag->kind == platform::plist::Value::Kind::data) {
        try {
            (void)courtleaf::parseKeyBag(keyBag->data);
        } catch (const courtleaf::IPhoneBackupError&) {
        }
    }
    return 0;
}
