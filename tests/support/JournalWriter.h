#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Plist.h"

// Change-journal fixtures: records the way Photos writes them into
// "resources/journals/<Entity>-snapshot.plj" and "-change.plj":
//
//   '@' | 3 bytes | header length | header (Protocol Buffers fields) | payload
//
// with header fields 1 (kind), 2 (16-byte UUID), 5 (payload length) and
// 6 (CRC-32 of the payload), and a binary property list as the payload. Each
// part can be left out or falsified, so tests can craft damaged journals.
namespace testsupport::journal {

// Protocol Buffers pieces.
std::string varint(std::uint64_t value);
std::string varintField(std::uint64_t field, std::uint64_t value);
std::string bytesField(std::uint64_t field, std::string_view bytes);

// 16 raw bytes of a UUID text (hyphens skipped, hexadecimal of either case).
std::string uuidBytes(std::string_view uuidText);
// Consecutive 16-byte UUIDs, as the "keywords", "assets" and
// "childCollections" properties hold them.
platform::plist::Value uuidListValue(const std::vector<std::string>& uuidTexts);

std::uint32_t crc32(std::string_view bytes);

struct Record {
    std::uint64_t kind = 0;
    std::string uuid = "00000000-0000-0000-0000-000000000000";
    std::string payload;  // the property list's bytes (see properties())

    // Falsifications; by default every field is written truly.
    bool withKind = true;
    bool withUUID = true;
    bool withLength = true;
    bool withCRC = true;
    std::optional<std::uint64_t> length;  // in place of the payload's length
    std::optional<std::uint64_t> crc;     // in place of the payload's CRC
    std::string extraHeader;              // appended to the header fields
    std::array<std::uint8_t, 3> unexamined{0, 0, 0};

    // Sets the payload to the binary property list of `value`.
    Record& properties(const platform::plist::Value& value);
    // The record's bytes. A header longer than 255 bytes cannot be written.
    std::string bytes() const;
};

// A whole record with the given properties (a dictionary), truly written.
std::string record(std::uint64_t kind, std::string_view uuid, const platform::plist::Value& properties);

// Writes the bytes as a journal file (creating parent folders).
void writeJournal(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testsupport::journal
