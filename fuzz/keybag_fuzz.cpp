// libFuzzer target for the keybag parser of encrypted iPhone backups. Any
// outcome but a keybag or IPhoneBackupError::invalidKeyBag (a crash, a hang,
// a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "exhibit-engine/backup/BackupErrors.h"
#include "exhibit-engine/backup/BackupKeyBag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const courtleaf::BackupKeyBag bag = courtleaf::parseKeyBag(std::span<const std::uint8_t>(data, size));
        if (bag.salt.empty() || bag.iterations == 0 || bag.iterations > courtleaf::BackupKeyBag::iterationLimit ||
            bag.classKeys.empty())
            std::abort();  // a keybag the parser should have refused
    } catch (const courtleaf::IPhoneBackupError& e) {
        if (e.kind() != courtleaf::IPhoneBackupError::Case::invalidKeyBag) std::abort();
    }
    return 0;
}
