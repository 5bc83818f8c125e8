// libFuzzer target for the metadata records of a backup's catalogue (keyed
// archives of "MBFile"). decode answers a record or none and never throws:
// anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exhibit-engine/backup/BackupPath.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)courtleaf::BackupMBFileRecord::decode(bytes);
    (void)courtleaf::makeFileEntry("id", "D", "p", 1, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return 0;
}
