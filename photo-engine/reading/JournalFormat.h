#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "platform/Plist.h"

namespace snapwarden {

// The change journals Photos keeps in a library's "resources/journals": per
// entity a snapshot file and a change file ("<Entity>-snapshot.plj",
// "<Entity>-change.plj"), each a plain sequence of records:
//
//   0x40 ('@') | 3 bytes not examined | H (1 byte) | header (H bytes) | payload (L bytes)
//
// The header holds Protocol Buffers fields: 1 the record kind (varint),
// 2 the object's UUID (16 raw bytes), 5 the payload length L (varint) and
// 6 the payload's CRC-32 (varint). The payload is a property list whose top
// level is a dictionary: the object's properties.
//
// This is the format layer only; nothing here touches a disk. Journals are
// hostile input from damaged disks: every damaged byte is counted and
// stepped over, never reported one by one, and nothing here fails.
namespace JournalReader {

using Value = platform::plist::Value;
// A record's properties, by key (keys are case-exact).
using Properties = std::map<std::string, Value>;

// Record kinds as the reader applies them.
inline constexpr std::uint64_t completeRecord = 0;  // the object's complete properties
inline constexpr std::uint64_t deletedRecord = 2;   // the object was deleted
// Any other kind holds changed properties only.

inline constexpr std::uint8_t recordMarker = 0x40;

// The five entities whose journals are read, in reading order.
inline constexpr std::array<std::string_view, 5> entities{"Asset", "Keyword", "Folder", "Album",
                                                         "FetchingAlbum"};

// "<entity>-<suffix>.plj", suffix "snapshot" or "change".
std::string journalFileName(std::string_view entity, std::string_view suffix);

// The ten journal files the reader wants: the snapshot and change file of
// each entity, entity by entity, snapshot first.
const std::array<std::string, 10>& wantedFileNames();

struct RecordHeader {
    std::uint64_t kind = 0;
    std::array<std::uint8_t, 16> uuid{};
    std::int64_t payloadLength = -1;
    std::optional<std::uint32_t> crc;
    // False for a record written without payload: neither field 5 nor field 6
    // (Photos writes deletions and bare change notices so, in change files
    // only). Its length is 0.
    bool hasPayload = true;

    friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

// Decodes one header; absent when it is invalid (empty, a truncated or
// over-long varint, a wire type other than varint or length-delimited, a
// length-delimited value longer than the rest, no 16-byte UUID, or a missing
// or negative payload length). A missing CRC still decodes. A header with
// neither length nor CRC is a record without payload only in the two shapes
// Photos writes: fields 1 (= 2) and 2 (16 bytes), a deletion; or fields 1
// (= 1), 2 (16 bytes), 4 (varint) and 7 (16 bytes), a change notice. Any
// other such header is invalid.
std::optional<RecordHeader> decodeHeader(std::span<const std::uint8_t> header);

// 36 characters, upper-case hexadecimal, 8-4-4-4-12.
std::string uuidText(std::span<const std::uint8_t, 16> bytes);

// The UUID texts of a data value made of consecutive 16-byte UUIDs; empty for
// a missing value, a value that is not data, or data whose length is not a
// multiple of 16.
std::vector<std::string> uuidList(const Value* value);

// The properties kept for each entity; every other key is dropped as a record
// is read. Built once, on first use.
const std::map<std::string, std::set<std::string>>& entityKeys();

// The CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320). Built once.
const std::array<std::uint32_t, 256>& crc32Table();

// The standard CRC-32 of the bytes (initial register 0xFFFFFFFF, final value
// inverted).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

using OnRecord = std::function<void(std::uint64_t kind, const std::string& uuid, Properties&& properties)>;

// A snapshot file holds complete records only; records without payload are
// taken from change files alone.
enum class FileKind { snapshot, change };

// What a scan took besides its records' bytes.
struct ScanCounts {
    std::int64_t withoutPayload = 0;  // deletions and change notices taken without any check
};

// Scans one journal file and hands every accepted record to `onRecord` (a
// record without payload with empty properties), in file order, on the
// calling thread. `keys` (may be null: keep every key) drops the other keys
// of each record. Records without payload count as damage in a snapshot file;
// `counts` (may be null) adds up those taken. `cancel` (may be null) is looked at
// every 4096 positions and before each payload; a set token ends the scan.
// Answers the bytes that were not part of an accepted record. The payloads
// examined are bounded by 4 × the file size + 1 MiB; past that bound the rest
// of the file counts as bad. Never fails.
std::int64_t scanRecords(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel,
                         const std::set<std::string>* keys, const OnRecord& onRecord, FileKind fileKind,
                         ScanCounts* counts = nullptr);

// Told each record whose framing and CRC passed, with its payload in place in
// the scanned bytes (empty for a record without payload). Answers whether the
// payload was usable: false makes the record count as damage, and the search
// goes on one byte past its marker.
using OnPayload = std::function<bool(const RecordHeader& header, std::span<const std::uint8_t> payload)>;

// The scan under `scanRecords`, without decoding anything: the same framing,
// checks, budget, cancellation and bad-byte count, with nothing allocated per
// record. `onPayload` decides what a payload is worth.
std::int64_t scanPayloads(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel,
                          const OnPayload& onPayload, FileKind fileKind, ScanCounts* counts = nullptr);

// The same scan with the CRCs left to `onPayload` (`payloadCRCMatches`), for a
// caller that checks them elsewhere and, should one not match, scans again
// with `scanPayloads`: a payload whose CRC does not match would have been
// stepped over.
std::int64_t scanPayloadsCRCLeftToCaller(std::span<const std::uint8_t> bytes,
                                         const std::shared_ptr<CancelToken>& cancel, const OnPayload& onPayload,
                                         FileKind fileKind, ScanCounts* counts = nullptr);

// Whether a payload passes its header's CRC check, as the scan checks it.
bool payloadCRCMatches(const RecordHeader& header, std::span<const std::uint8_t> payload);

}  // namespace JournalReader
}  // namespace snapwarden
