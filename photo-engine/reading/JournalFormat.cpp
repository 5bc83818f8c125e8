#include "photo-engine/reading/JournalFormat.h"

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <limits>

namespace snapwarden::JournalReader {

namespace {

// Reads one base-128 varint at `pos`, at most 10 bytes; in the 10th byte the
// continuation bit must be clear and only the lowest bit counts (bit 63).
std::optional<std::uint64_t> readVarint(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= bytes.size()) return std::nullopt;
        const std::uint8_t byte = bytes[pos++];
        if (i == 9) {
            if (byte & 0x80) return std::nullopt;
            return value | (std::uint64_t(byte & 1) << 63);
        }
        value |= std::uint64_t(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return value;
    }
    return std::nullopt;  // not reached
}

// The fields of a header in order, each as its number ("#" from 10 on), then
// "v" for a varint, "u" for 16 bytes, "b" for any other length-delimited
// value, "?" otherwise; the first 16 characters or a little more. Held in
// place: headers are decoded once per record.
class HeaderShape {
public:
    // `pos` is just past the field's key; it is not moved.
    void add(std::uint64_t field, std::uint64_t wireType, std::span<const std::uint8_t> h, std::size_t pos) {
        if (size_ >= 16) return;
        text_[size_++] = field < 10 ? char('0' + field) : '#';
        if (wireType == 0) {
            text_[size_++] = 'v';
        } else if (wireType != 2) {
            text_[size_++] = '?';
        } else {
            const auto length = readVarint(h, pos);
            text_[size_++] = length && *length == 16 ? 'u' : 'b';
        }
    }
    bool operator==(std::string_view other) const { return std::string_view(text_, size_) == other; }

private:
    char text_[20] = {};
    std::size_t size_ = 0;
};

constexpr std::int64_t scanBudgetExtra = 0x100000;
constexpr int cancelLookInterval = 4096;

}  // namespace

std::string journalFileName(std::string_view entity, std::string_view suffix) {
    std::string name(entity);
    name += '-';
    name += suffix;
    name += ".plj";
    return name;
}

const std::array<std::string, 10>& wantedFileNames() {
    static const std::array<std::string, 10> names = [] {
        std::array<std::string, 10> all;
        std::size_t i = 0;
        for (std::string_view entity : entities) {
            all[i++] = journalFileName(entity, "snapshot");
            all[i++] = journalFileName(entity, "change");
        }
        return all;
    }();
    return names;
}

std::optional<RecordHeader> decodeHeader(std::span<const std::uint8_t> h) {
    if (h.empty()) return std::nullopt;
    RecordHeader header;
    bool hasUUID = false;
    bool hasLength = false;
    // The fields in header order, as field number and wire type or length:
    // what a header without payload must look like exactly.
    HeaderShape shape;
    std::size_t pos = 0;
    while (pos < h.size()) {
        const auto key = readVarint(h, pos);
        if (!key) return std::nullopt;
        const std::uint64_t wireType = *key & 7;
        const std::uint64_t field = *key >> 3;
        shape.add(field, wireType, h, pos);
        if (wireType == 0) {
            const auto value = readVarint(h, pos);
            if (!value) return std::nullopt;
            if (field == 1) {
                header.kind = *value;
            } else if (field == 5) {
                hasLength = true;
                header.payloadLength = static_cast<std::int64_t>(*value);
            } else if (field == 6) {
                header.crc = static_cast<std::uint32_t>(*value & 0xFFFFFFFFu);
            }
        } else if (wireType == 2) {
            const auto length = readVarint(h, pos);
            if (!length) return std::nullopt;
            const std::uint64_t remaining = h.size() - pos;
            if ((remaining == 0 && *length != 0) || remaining < *length) return std::nullopt;
            if (*key == 0x12 && *length == 16) {
                for (std::size_t i = 0; i < 16; ++i) header.uuid[i] = h[pos + i];
                hasUUID = true;
            }
            pos += static_cast<std::size_t>(*length);
        } else {
            return std::nullopt;
        }
    }
    if (!hasUUID) return std::nullopt;
    if (!hasLength && !header.crc) {
        // Photos writes deletions and bare change notices without a payload:
        // neither a length nor a CRC, and nothing checks them. Only the two
        // shapes Photos writes are taken, so that a damaged fragment cannot
        // delete a photo or an album: a deletion (kind 2 and the UUID) and a
        // change notice (kind 1, the UUID, a varint 4 and a 16-byte field 7).
        const bool deletion = header.kind == deletedRecord && shape == "1v2u";
        const bool notice = header.kind == 1 && shape == "1v2u4v7u";
        if (!deletion && !notice) return std::nullopt;
        header.payloadLength = 0;
        header.hasPayload = false;
        return header;
    }
    if (header.payloadLength < 0) return std::nullopt;
    return header;
}

std::string uuidText(std::span<const std::uint8_t, 16> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::vector<std::string> uuidList(const Value* value) {
    std::vector<std::string> list;
    if (!value || value->kind != Value::Kind::data || value->data.size() % 16 != 0) return list;
    list.reserve(value->data.size() / 16);
    for (std::size_t at = 0; at < value->data.size(); at += 16)
        list.push_back(uuidText(std::span<const std::uint8_t, 16>(value->data.data() + at, 16)));
    return list;
}

const std::map<std::string, std::set<std::string>>& entityKeys() {
    static const std::map<std::string, std::set<std::string>> keys = [] {
        const std::set<std::string> collection{"kind", "title", "inTrash", "assets", "childCollections"};
        return std::map<std::string, std::set<std::string>>{
            {"Asset",
             {"filename", "directory", "originalFilename", "title", "description", "keywords", "favorite",
              "hidden", "inTrash", "kind", "kindSubtype", "adjustmentsState", "dateCreated",
              "modificationDate", "addedDate", "timeZoneOffset", "latitude", "longitude",
              "originalFilesize", "savedAssetType", "resources"}},
            {"Keyword", {"title"}},
            {"Folder", collection},
            {"Album", collection},
            {"FetchingAlbum", collection},
        };
    }();
    return keys;
}

const std::array<std::uint32_t, 256>& crc32Table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    // zlib's crc32 computes the same CRC with a faster, sliced table; feed it
    // in pieces that fit its length type.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const std::size_t piece = std::min<std::size_t>(left, std::numeric_limits<uInt>::max());
        crc = ::crc32(crc, data, static_cast<uInt>(piece));
        data += piece;
        left -= piece;
    }
    return static_cast<std::uint32_t>(crc);
}

namespace {

// One scan of one file.
struct Scan {
    std::span<const std::uint8_t> bytes;
    const std::shared_ptr<CancelToken>& cancel;
    const OnPayload& onPayload;
    ScanCounts* counts;
    bool acceptBare;
    bool checkCRC = true;
    std::int64_t n = 0;
    std::int64_t budget = 0;
    std::int64_t total = 0;  // payload bytes examined so far
    std::int64_t bad = 0;

    bool cancelled() const { return cancel && cancel->isCancelled(); }

    enum class Step { accepted, givenUp, stop };

    // Looks for a record at `p`; on `accepted`, `p` is moved past it.
    Step candidate(std::int64_t& p) {
        if (bytes[std::size_t(p)] != recordMarker || p + 5 > n) return Step::givenUp;
        const std::int64_t h = bytes[std::size_t(p + 4)];
        if (h == 0 || p + 5 + h > n) return Step::givenUp;
        const auto header = decodeHeader(bytes.subspan(std::size_t(p + 5), std::size_t(h)));
        if (!header || (header->hasPayload && !header->crc)) return Step::givenUp;
        if (!header->hasPayload && !acceptBare) return Step::givenUp;
        const std::int64_t length = header->payloadLength;
        const std::int64_t payloadStart = p + 5 + h;
        if (n - payloadStart < length) return Step::givenUp;

        if (total + length > budget) {
            bad += n - p;
            return Step::stop;
        }
        total += length;
        if (cancelled()) return Step::stop;

        const auto payload = bytes.subspan(std::size_t(payloadStart), std::size_t(length));
        if (checkCRC && !payloadCRCMatches(*header, payload)) return Step::givenUp;
        if (!onPayload(*header, payload)) return Step::givenUp;
        if (!header->hasPayload && counts) ++counts->withoutPayload;
        p = payloadStart + length;
        return Step::accepted;
    }
};

}  // namespace

bool payloadCRCMatches(const RecordHeader& header, std::span<const std::uint8_t> payload) {
    return !header.hasPayload || (header.crc && (payload.empty() ? 0u : crc32(payload)) == *header.crc);
}

namespace {

std::int64_t scan(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel,
                  const OnPayload& onPayload, FileKind fileKind, ScanCounts* counts, bool checkCRC) {
    Scan scan{bytes, cancel, onPayload, counts, fileKind == FileKind::change, checkCRC};
    scan.n = static_cast<std::int64_t>(bytes.size());
    if (scan.n == 0) return 0;
    scan.budget = 4 * scan.n + scanBudgetExtra;
    std::int64_t p = 0;
    int steps = 0;
    while (p < scan.n) {
        if (++steps == cancelLookInterval) {
            steps = 0;
            if (scan.cancelled()) return scan.bad;
        }
        switch (scan.candidate(p)) {
            case Scan::Step::accepted: break;
            case Scan::Step::stop: return scan.bad;
            case Scan::Step::givenUp:
                // A damaged candidate costs its marker; the search goes on one byte further.
                scan.bad += 1;
                p += 1;
                break;
        }
    }
    return scan.bad;
}

}  // namespace

std::int64_t scanPayloads(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel,
                          const OnPayload& onPayload, FileKind fileKind, ScanCounts* counts) {
    return scan(bytes, cancel, onPayload, fileKind, counts, true);
}

std::int64_t scanPayloadsCRCLeftToCaller(std::span<const std::uint8_t> bytes,
                                         const std::shared_ptr<CancelToken>& cancel, const OnPayload& onPayload,
                                         FileKind fileKind, ScanCounts* counts) {
    return scan(bytes, cancel, onPayload, fileKind, counts, false);
}

std::int64_t scanRecords(std::span<const std::uint8_t> bytes, const std::shared_ptr<CancelToken>& cancel,
                         const std::set<std::string>* keys, const OnRecord& onRecord, FileKind fileKind,
                         ScanCounts* counts) {
    const OnPayload decode = [&](const RecordHeader& header, std::span<const std::uint8_t> payload) {
        Properties properties;
        if (!payload.empty()) {
            Value top;
            try {
                top = platform::plist::parse(payload);
            } catch (const std::exception&) {
                return false;
            }
            if (top.kind != Value::Kind::dict) return false;
            for (auto& [key, value] : top.dict) {
                if (keys && !keys->count(key)) continue;
                properties.insert_or_assign(std::move(key), std::move(value));
            }
        }
        onRecord(header.kind, uuidText(header.uuid), std::move(properties));
        return true;
    };
    return scanPayloads(bytes, cancel, decode, fileKind, counts);
}

}  // namespace snapwarden::JournalReader
