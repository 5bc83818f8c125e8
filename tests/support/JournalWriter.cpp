/*
 * Encodes change-journal records byte by byte. Protocol Buffers varints build the header, a binary
 * plist forms the payload, and Record::bytes joins them behind a one-byte header length. record()
 * is the shortcut with every field written truly, while tests that need damage set a Record's
 * fields one by one.
 */
#include "support/JournalWriter.h"

#include <zlib.h>

#include <stdexcept>

#include "support/PlistWriter.h"
#include "support/TempDir.h"

namespace testsupport::journal {

std::string varint(std::uint64_t value) {
    std::string out;
    // Seven bits per byte, low group first, with the top bit set while more follow: 300 gives 0xAC
    // 0x02. The do-while writes 0 as a single zero byte.
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (value);
    return out;
}

// Wire type 0 leaves the tag as field << 3, so field 5 gives the tag 0x28.
std::string varintField(std::uint64_t field, std::uint64_t value) { return varint(field << 3) + varint(value); }

std::string bytesField(std::uint64_t field, std::string_view bytes) {
    // Wire type 2 puts the byte count ahead of the bytes themselves.
    return varint((field << 3) | 2) + varint(bytes.size()) + std::string(bytes);
}

std::string uuidBytes(std::string_view uuidText) {
    std::string hex;
    for (char c : uuidText)
        if (c != '-') hex += c;
    if (hex.size() != 32) throw std::invalid_argument("not a UUID: " + std::string(uuidText));
    std::string bytes;
    // Each pair of hex digits becomes one byte, in text order.
    for (std::size_t i = 0; i < 32; i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

platform::plist::Value uuidListValue(const std::vector<std::string>& uuidTexts) {
    std::string bytes;
    for (const auto& uuid : uuidTexts) bytes += uuidBytes(uuid);
    return plist::data(bytes);
}

std::uint32_t crc32(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

Record& Record::properties(const platform::plist::Value& value) {
    payload = plist::toBinaryPlist(value);
    return *this;
}

std::string Record::bytes() const {
    std::string header;
    if (withKind) header += varintField(1, kind);
    if (withUUID) header += bytesField(2, uuidBytes(uuid));
    // When set, length and crc replace the true values, so a record can claim a size or checksum
    // its payload does not have.
    if (withLength) header += varintField(5, length.value_or(payload.size()));
    if (withCRC) header += varintField(6, crc.value_or(crc32(payload)));
    header += extraHeader;
    // The header length must fit in the single byte written after the three unexamined bytes.
    if (header.size() > 255) throw std::invalid_argument("journal record header longer than 255 bytes");
    std::string out;
    out += '@';
    for (std::uint8_t b : unexamined) out += static_cast<char>(b);
    out += static_cast<char>(header.size());
    out += header;
    out += payload;
    return out;
}

std::string record(std::uint64_t kind, std::string_view uuid, const platform::plist::Value& properties) {
    Record r;
    r.kind = kind;
    r.uuid = std::string(uuid);
    r.properties(properties);
    return r.bytes();
}

void writeJournal(const std::filesystem::path& path, std::string_view bytes) { writeFile(path, bytes); }

}  // namespace testsupport::journal
