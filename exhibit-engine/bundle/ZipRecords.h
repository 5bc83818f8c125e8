#pragma once

// Internal to the ZIP writers: the record layouts, the entry-name rule and the
// limits they share.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace courtleaf {

// The classic format's limits. Tests pass smaller ones to reach them quickly.
struct ZipLimits {
    std::uint32_t maxEntries = 65535;
    std::uint64_t maxSize = 0xFFFFFFFEu;  // every position and size stays at or below this
};

namespace zip_detail {

struct EntryRecord {
    std::string name;  // UTF-8 bytes as the caller gave them
    std::uint16_t method = 8;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t offset = 0;
};

inline constexpr std::uint16_t versionMadeBy = 0x0314;  // Unix, format 2.0
inline constexpr std::uint16_t versionNeeded = 20;
inline constexpr std::uint16_t utf8Flag = 0x0800;
inline constexpr std::uint32_t regularFileAttributes = 0x81A40000u;  // mode 100644 in the high half
inline constexpr std::size_t localHeaderSize = 30;
inline constexpr std::size_t centralHeaderSize = 46;
inline constexpr std::size_t endRecordSize = 22;

void put16(std::string& out, std::uint16_t v);
void put32(std::string& out, std::uint32_t v);

void appendLocalHeader(std::string& out, const EntryRecord& e);
void appendCentralHeader(std::string& out, const EntryRecord& e);
void appendEndRecord(std::string& out, std::size_t count, std::uint32_t directorySize, std::uint32_t directoryOffset);

// Applies the name rule (throws ExportError::invalidEntryName) and the entry
// count limit (ExportError::tooManyEntries). Does not record the name.
// `usedKey` receives the key under which the name is recorded as used.
void checkEntryName(const std::string& name, const std::unordered_set<std::string>& used, std::size_t entryCount,
                    const ZipLimits& limits, std::string& usedKey);

}  // namespace zip_detail

}  // namespace courtleaf
