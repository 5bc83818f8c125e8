/*
 * Checks JournalReader's format code: decodeHeader, scanRecords, the entity key sets, the wanted
 * file list, UUID text and list decoding, and the CRC-32 table. Records are built with the
 * JournalWriter and PlistWriter helpers, whose Record type can drop or change each header field.
 * scan() collects what scanRecords reports through its callback, together with the returned
 * bad-byte count and ScanCounts::withoutPayload. Tests cover accepted and refused header
 * encodings, damaged and nested records, the shapes allowed without payload, a payload budget that
 * ends the scan, cancellation and randomized damage.
 */
#include "photo-engine/reading/JournalFormat.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/JournalWriter.h"
#include "support/PlistWriter.h"

using namespace snapwarden;
using testsupport::journal::Record;
namespace pl = testsupport::plist;
namespace jw = testsupport::journal;

namespace {

// Two distinct UUID texts in canonical upper-case form; tests tell records apart by which one
// comes back.
const std::string uuidA = "0123ABCD-4567-89EF-0A1B-2C3D4E5F6071";
const std::string uuidB = "FEDCBA98-7654-3210-F0E1-D2C3B4A59687";

// One callback call of scanRecords, stored with its properties moved in.
struct Seen {
    std::uint64_t kind;
    std::string uuid;
    JournalReader::Properties properties;
};

// bad is scanRecords' return value, the bytes not used by any accepted record; withoutPayload is
// copied from ScanCounts.
struct ScanOutcome {
    std::vector<Seen> records;
    std::int64_t bad = 0;
    std::int64_t withoutPayload = 0;
};

// The file kind defaults to change, where records without payload may be accepted; a null key set
// keeps every property.
ScanOutcome scan(const std::string& bytes, const std::set<std::string>* keys = nullptr,
                 const std::shared_ptr<CancelToken>& cancel = nullptr,
                 JournalReader::FileKind fileKind = JournalReader::FileKind::change) {
    ScanOutcome out;
    JournalReader::ScanCounts counts;
    out.bad = JournalReader::scanRecords(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), cancel, keys,
        [&](std::uint64_t kind, const std::string& uuid, JournalReader::Properties&& properties) {
            out.records.push_back({kind, uuid, std::move(properties)});
        },
        fileKind, &counts);
    out.withoutPayload = counts.withoutPayload;
    return out;
}

std::optional<JournalReader::RecordHeader> header(const std::string& bytes) {
    return JournalReader::decodeHeader(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A complete record whose payload is a dictionary with a single title entry; kind defaults to 0.
Record titled(std::string uuid, std::string title, std::uint64_t kind = 0) {
    Record r;
    r.kind = kind;
    r.uuid = std::move(uuid);
    r.properties(pl::dict({{"title", pl::str(title)}}));
    return r;
}

// A field 2 of the given length filled with one repeated byte, used to show that only a 16-byte
// field 2 counts as the UUID.
std::string uuidField(std::size_t length) { return jw::bytesField(2, std::string(length, '\x11')); }

}  // namespace

TEST(JournalFormat, EmptyFileAndFileWithoutMarkers) {
    // An empty file has nothing bad; a file with no records counts every byte as bad, 1000 of
    // 1000.
    EXPECT_EQ(scan("").bad, 0);
    EXPECT_TRUE(scan("").records.empty());
    const auto plain = scan(std::string(1000, 'x'));
    EXPECT_EQ(plain.bad, 1000);
    EXPECT_TRUE(plain.records.empty());
}

TEST(JournalFormat, RecordWithoutPayloadNeedsCRCZero) {
    Record empty;
    empty.uuid = uuidA;
    const auto accepted = scan(empty.bytes());
    ASSERT_EQ(accepted.records.size(), 1u);
    EXPECT_EQ(accepted.bad, 0);
    EXPECT_TRUE(accepted.records[0].properties.empty());
    EXPECT_EQ(accepted.records[0].uuid, uuidA);

    // A record without payload is accepted only when its CRC is 0. With CRC 1 the whole record,
    // header included, counts as bad.
    empty.crc = 1;
    const auto refused = scan(empty.bytes());
    EXPECT_TRUE(refused.records.empty());
    EXPECT_EQ(refused.bad, std::int64_t(empty.bytes().size()));
}

TEST(JournalFormat, DecodesHeaderFields) {
    const std::string uuid = jw::uuidBytes(uuidA);
    // Field numbers here: 1 kind, 2 UUID, 5 payload length, 6 CRC; field 9 and the bytes field 3
    // are skipped without effect.
    auto h = header(jw::varintField(1, 7) + jw::bytesField(2, uuid) + jw::varintField(5, 12) +
                    jw::varintField(6, 0x1'2345'6789ull) + jw::varintField(9, 4) + jw::bytesField(3, "skip"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, 7u);
    EXPECT_EQ(h->payloadLength, 12);
    EXPECT_EQ(h->crc, 0x2345'6789u);  // only the low 32 bits
    EXPECT_EQ(JournalReader::uuidText(h->uuid), uuidA);

    // A 15-byte field 2 does not count; a later 16-byte one does.
    EXPECT_FALSE(header(uuidField(15) + jw::varintField(5, 0) + jw::varintField(6, 0)));
    h = header(uuidField(15) + jw::bytesField(2, uuid) + jw::varintField(5, 0) + jw::varintField(6, 0));
    ASSERT_TRUE(h);
    EXPECT_EQ(JournalReader::uuidText(h->uuid), uuidA);

    // Field 1 absent is kind 0; field 5 or 6 sent length-delimited is skipped.
    h = header(jw::bytesField(2, uuid) + jw::bytesField(5, "abc") + jw::varintField(5, 3) + jw::varintField(6, 9));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, 0u);
    EXPECT_EQ(h->payloadLength, 3);
}

TEST(JournalFormat, RefusesInvalidHeaders) {
    const std::string uuid = jw::bytesField(2, jw::uuidBytes(uuidA));
    const std::string tail = jw::varintField(5, 0) + jw::varintField(6, 0);
    // Each input must make decodeHeader return nothing. Fixed-width wire types 5 and 1 are refused
    // rather than skipped. Varints longer than ten bytes, or whose tenth byte continues, are
    // refused. A length-delimited value must fit inside the given bytes.
    const struct {
        const char* why;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"wire type 5", uuid + tail + jw::varint((4 << 3) | 5) + std::string(4, '\0')},
        {"wire type 1", uuid + tail + jw::varint((4 << 3) | 1) + std::string(8, '\0')},
        {"no UUID", tail},
        {"no length", uuid + jw::varintField(6, 0)},
        {"negative length", uuid + jw::varintField(5, ~0ull) + jw::varintField(6, 0)},
        {"truncated varint", uuid + tail + "\x08\x80"},
        {"eleven-byte varint", uuid + tail + "\x08" + std::string(10, '\x80') + "\x01"},
        {"tenth byte continues", uuid + tail + "\x08" + std::string(9, '\xff') + "\x81\x00"},
        {"value past the end", uuid + tail + jw::varint((3 << 3) | 2) + jw::varint(5) + "abc"},
        {"huge length", uuid + tail + jw::varint((3 << 3) | 2) + jw::varint(~0ull) + "abc"},
        {"length with nothing after", uuid + tail + jw::varint((3 << 3) | 2) + jw::varint(1)},
    };
    for (const auto& c : cases) EXPECT_FALSE(header(c.bytes)) << c.why;

    // A zero-length value at the very end is fine.
    EXPECT_TRUE(header(uuid + tail + jw::varint((3 << 3) | 2) + jw::varint(0)));
    // The 10th byte gives bit 63 only.
    const auto h = header(uuid + tail + "\x08" + std::string(9, '\xff') + "\x7f");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, ~0ull);
}

TEST(JournalFormat, RecordsWithoutPayloadOnlyInPhotosOwnShapes) {
    // Photos writes a deletion as kind and UUID only, and a change notice as
    // kind 1, the UUID, a varint field 4 and a 16-byte field 7, both without
    // payload, length or CRC, and only into change files.
    Record deletion;
    deletion.kind = JournalReader::deletedRecord;
    deletion.uuid = uuidA;
    deletion.withLength = false;
    deletion.withCRC = false;
    Record notice = deletion;
    notice.kind = 1;
    notice.extraHeader = jw::varintField(4, 1) + jw::bytesField(7, std::string(16, 'x'));
    // In a change file both shapes are accepted with empty properties, each adds one to
    // withoutPayload, and nothing counts as bad.
    const auto out = scan(deletion.bytes() + notice.bytes());
    ASSERT_EQ(out.records.size(), 2u);
    EXPECT_EQ(out.bad, 0);
    EXPECT_EQ(out.withoutPayload, 2);
    EXPECT_EQ(out.records[0].kind, JournalReader::deletedRecord);
    EXPECT_EQ(out.records[1].kind, 1u);
    EXPECT_TRUE(out.records[1].properties.empty());

    // In a snapshot file the same bytes are damage.
    const auto inSnapshot = scan(deletion.bytes() + notice.bytes(), nullptr, nullptr, JournalReader::FileKind::snapshot);
    EXPECT_TRUE(inSnapshot.records.empty());
    EXPECT_EQ(inSnapshot.withoutPayload, 0);
    EXPECT_EQ(inSnapshot.bad, std::int64_t(deletion.bytes().size() + notice.bytes().size()));

    // Fragments that look like a bare deletion but are not in those shapes
    // are refused and counted as damage: nothing checks them.
    auto with = [&](std::uint64_t kind, std::string extra) {
        Record r = deletion;
        r.kind = kind;
        r.extraHeader = std::move(extra);
        return r;
    };
    // Drops the usual leading kind field and writes field 1 after the UUID instead; the accepted
    // shapes need the kind first.
    Record uuidFirst = deletion;
    uuidFirst.withKind = false;
    uuidFirst.extraHeader = jw::varintField(1, JournalReader::deletedRecord);
    const struct {
        const char* why;
        Record record;
    } refused[] = {
        {"complete record", with(JournalReader::completeRecord, "")},
        {"kind 3", with(3, "")},
        {"change notice shape with kind 2", with(2, jw::varintField(4, 1) + jw::bytesField(7, std::string(16, 'x')))},
        {"deletion with an extra field", with(2, jw::varintField(9, 1))},
        {"notice without field 7", with(1, jw::varintField(4, 1))},
        {"notice with a short field 7", with(1, jw::varintField(4, 1) + jw::bytesField(7, "short"))},
        {"notice with field 4 as bytes", with(1, jw::bytesField(4, "a") + jw::bytesField(7, std::string(16, 'x')))},
        {"kind after the UUID", uuidFirst},
    };
    // Each refused fragment counts all of its bytes as bad and adds nothing to withoutPayload.
    for (const auto& c : refused) {
        const auto damaged = scan(c.record.bytes());
        EXPECT_TRUE(damaged.records.empty()) << c.why;
        EXPECT_EQ(damaged.withoutPayload, 0) << c.why;
        EXPECT_EQ(damaged.bad, std::int64_t(c.record.bytes().size())) << c.why;
    }
}

TEST(JournalFormat, PassesKindsOnUnchanged) {
    std::string bytes;
    // Kinds other than the known ones, up to 2^40, come back unchanged in the callback.
    for (std::uint64_t kind : {1ull, 3ull, 7ull, 1ull << 40}) bytes += titled(uuidA, "t", kind).bytes();
    const auto out = scan(bytes);
    ASSERT_EQ(out.records.size(), 4u);
    EXPECT_EQ(out.records[0].kind, 1u);
    EXPECT_EQ(out.records[1].kind, 3u);
    EXPECT_EQ(out.records[2].kind, 7u);
    EXPECT_EQ(out.records[3].kind, 1ull << 40);
    EXPECT_EQ(out.bad, 0);
}

TEST(JournalFormat, CRCKeepsLowBitsOfAWideVarint) {
    Record r = titled(uuidA, "wide");
    // The CRC varint has bits set above bit 31. Only the low 32 bits are compared with the
    // payload's CRC, so the record is still accepted.
    r.crc = (std::uint64_t(0xABCD) << 32) | jw::crc32(r.payload);
    EXPECT_EQ(scan(r.bytes()).records.size(), 1u);
}

TEST(JournalFormat, DamagedRecordsAreSkippedAndCounted) {
    const Record good = titled(uuidB, "good");
    const struct {
        const char* why;
        Record damaged;
    } cases[] = {
        {"wrong CRC", [] { Record r = titled(uuidA, "x"); r.crc = jw::crc32(r.payload) ^ 1; return r; }()},
        {"no UUID", [] { Record r = titled(uuidA, "x"); r.withUUID = false; return r; }()},
        {"no length", [] { Record r = titled(uuidA, "x"); r.withLength = false; return r; }()},
        {"no CRC", [] { Record r = titled(uuidA, "x"); r.withCRC = false; return r; }()},
        {"array payload",
         [] { Record r; r.uuid = uuidA; r.properties(pl::array({pl::str("a"), pl::integer(1)})); return r; }()},
        {"text payload", [] { Record r; r.uuid = uuidA; r.properties(pl::str("not a dictionary")); return r; }()},
        {"garbage payload", [] { Record r; r.uuid = uuidA; r.payload = "bplist00 but not really"; return r; }()},
        {"oversized varint",
         [] { Record r = titled(uuidA, "x"); r.extraHeader = "\x48" + std::string(10, '\x80') + "\x01"; return r; }()},
    };
    // Each damaged record is followed by a good one. The scan must resynchronize and find the good
    // record, counting exactly the damaged record's bytes as bad.
    for (const auto& c : cases) {
        const std::string damaged = c.damaged.bytes();
        const auto out = scan(damaged + good.bytes());
        ASSERT_EQ(out.records.size(), 1u) << c.why;
        EXPECT_EQ(out.records[0].uuid, uuidB) << c.why;
        EXPECT_EQ(out.bad, std::int64_t(damaged.size())) << c.why;
    }
}

TEST(JournalFormat, TruncatedPayloadCountsTheRestAsBad) {
    const std::string first = titled(uuidB, "first").bytes();
    const std::string whole = titled(uuidA, "cut short").bytes();
    // Cutting 3 bytes leaves the last record's payload short. The earlier record is kept, and
    // every byte of the cut record counts as bad.
    const std::string cut = whole.substr(0, whole.size() - 3);
    const auto out = scan(first + cut);
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.bad, std::int64_t(cut.size()));
}

TEST(JournalFormat, GarbageBetweenRecords) {
    const std::string garbage(100, '\x7e');
    // 100 garbage bytes between two records count as bad, and both records are still read in
    // order.
    const auto out = scan(titled(uuidA, "one").bytes() + garbage + titled(uuidB, "two").bytes());
    ASSERT_EQ(out.records.size(), 2u);
    EXPECT_EQ(out.bad, 100);
    EXPECT_EQ(out.records[0].properties.at("title").string, "one");
    EXPECT_EQ(out.records[1].properties.at("title").string, "two");

    // A good record hidden inside a damaged one is still found: only the
    // bytes before it are bad.
    const std::string inner = titled(uuidB, "inner").bytes();
    Record outer;
    outer.uuid = uuidA;
    outer.payload = "zz" + inner;
    outer.crc = jw::crc32(outer.payload) ^ 0xFF;
    // The outer payload is two bytes plus a whole good record, but its CRC is wrong. The outer
    // record is rejected, scanning resumes inside it, and bad = outer size minus inner size.
    const auto nested = scan(outer.bytes());
    ASSERT_EQ(nested.records.size(), 1u);
    EXPECT_EQ(nested.records[0].uuid, uuidB);
    EXPECT_EQ(nested.bad, std::int64_t(outer.bytes().size() - inner.size()));
}

TEST(JournalFormat, KeepsOnlyTheEntityKeys) {
    Record r;
    r.uuid = uuidA;
    r.properties(pl::dict({{"title", pl::str("kept")},
                           {"Title", pl::str("case differs")},
                           {"uuid", pl::str("dropped")},
                           {"resources", pl::array({pl::dict({{"subType", pl::integer(1)}})})}}));
    const auto& keys = JournalReader::entityKeys().at("Asset");
    // With the Asset key set, title and resources are kept, while Title (other case) and uuid are
    // dropped: 2 of 4 keys. Without a key set all 4 stay.
    const auto out = scan(r.bytes(), &keys);
    ASSERT_EQ(out.records.size(), 1u);
    const auto& properties = out.records[0].properties;
    EXPECT_EQ(properties.size(), 2u);
    EXPECT_EQ(properties.at("title").string, "kept");
    ASSERT_EQ(properties.at("resources").array.size(), 1u);  // nested values kept whole
    EXPECT_TRUE(properties.at("resources").array[0].find("subType"));
    EXPECT_EQ(scan(r.bytes()).records[0].properties.size(), 4u);  // no key set: all kept
}

TEST(JournalFormat, EntityKeysAreCaseExact) {
    const auto& keys = JournalReader::entityKeys();
    // Five entities and 21 Asset keys. Matching is exact, so originalFileName with a capital N is
    // not an Asset key.
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_EQ(keys.at("Asset").size(), 21u);
    for (const char* key : {"originalFilename", "originalFilesize", "resources", "inTrash", "dateCreated"})
        EXPECT_TRUE(keys.at("Asset").count(key)) << key;
    EXPECT_FALSE(keys.at("Asset").count("originalFileName"));
    EXPECT_EQ(keys.at("Keyword"), std::set<std::string>{"title"});
    for (const char* entity : {"Folder", "Album", "FetchingAlbum"})
        EXPECT_EQ(keys.at(entity), (std::set<std::string>{"kind", "title", "inTrash", "assets", "childCollections"}));
}

TEST(JournalFormat, WantedFilesInOrder) {
    // Asset-snapshot comes first and FetchingAlbum-change last, at index 9. The copy in
    // JournalCopyTest runs in sorted name order instead.
    const auto& names = JournalReader::wantedFileNames();
    EXPECT_EQ(names[0], "Asset-snapshot.plj");
    EXPECT_EQ(names[1], "Asset-change.plj");
    EXPECT_EQ(names[9], "FetchingAlbum-change.plj");
}

TEST(JournalFormat, UUIDTexts) {
    std::array<std::uint8_t, 16> bytes{};
    // Byte i*17 gives equal hex digit pairs. Byte 0 is set to 0x0A to check that a leading zero
    // digit is kept and letters are upper case.
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = std::uint8_t(i * 17);
    bytes[0] = 0x0A;
    EXPECT_EQ(JournalReader::uuidText(bytes), "0A112233-4455-6677-8899-AABBCCDDEEFF");

    // uuidList decodes a plist data value of whole 16-byte UUIDs. Null, empty data, 33 bytes, or a
    // 32-character string each give an empty list; two UUIDs come back in order.
    EXPECT_TRUE(JournalReader::uuidList(nullptr).empty());
    const auto two = jw::uuidListValue({uuidA, uuidB});
    EXPECT_EQ(JournalReader::uuidList(&two), (std::vector<std::string>{uuidA, uuidB}));
    auto odd = two;
    odd.data.push_back(0);
    EXPECT_TRUE(JournalReader::uuidList(&odd).empty());  // 33 bytes
    const auto empty = pl::data(std::string());
    EXPECT_TRUE(JournalReader::uuidList(&empty).empty());
    const auto text = pl::str(std::string(32, 'a'));
    EXPECT_TRUE(JournalReader::uuidList(&text).empty());
}

TEST(JournalFormat, CRCMatchesZlib) {
    const z_crc_t* zlibTable = get_crc_table();
    const auto& table = JournalReader::crc32Table();
    // Table and checksum must match zlib's CRC-32: all 256 table entries and the standard check
    // value for the text 123456789.
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(table[i], std::uint32_t(zlibTable[i])) << i;
    const std::string check = "123456789";
    EXPECT_EQ(JournalReader::crc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
              0xCBF43926u);
}

TEST(JournalFormat, PayloadBudgetStopsTheScan) {
    // Candidates nested in each other, each claiming everything after its
    // header with a wrong CRC: the examined payloads pass 4 × the size + 1 MiB
    // after a few, and the rest of the file then counts as bad, a good record
    // at its end included.
    const std::string tail = titled(uuidB, "never seen").bytes();
    const std::size_t size = 2 * 1024 * 1024;
    std::string bytes(size - tail.size(), '\0');
    bytes += tail;
    std::size_t p = 0;
    // Eight candidate headers are written back to back from the start. Each declares a payload
    // reaching the file's end: size minus its own offset, the 5-byte prefix and the header. Its
    // CRC field is 1, so each candidate fails and the scan tries the next.
    for (int i = 0; i < 8; ++i) {
        std::string header = jw::varintField(1, 0) + jw::bytesField(2, jw::uuidBytes(uuidA)) +
                             jw::varintField(5, 0) + jw::varintField(6, 0);
        const std::size_t headerSize = header.size() + 2;  // the length varint grows to 3 bytes
        const std::uint64_t length = size - p - 5 - headerSize;
        header = jw::varintField(1, 0) + jw::bytesField(2, jw::uuidBytes(uuidA)) + jw::varintField(5, length) +
                 jw::varintField(6, 1);
        ASSERT_EQ(header.size(), headerSize);
        const std::string front = "@\x01\x01\x01" + std::string(1, char(header.size())) + header;
        bytes.replace(p, front.size(), front);
        p += front.size();
    }
    // Each candidate examines almost 2 MiB, so the budget of 4 × 2 MiB + 1 MiB = 9 MiB is passed
    // after about five. The whole 2 MiB then counts as bad.
    const auto out = scan(bytes);
    EXPECT_TRUE(out.records.empty());
    EXPECT_EQ(out.bad, std::int64_t(size));
}

TEST(JournalFormat, CancelEndsTheScan) {
    auto cancel = std::make_shared<CancelToken>();
    std::string bytes;
    for (int i = 0; i < 5; ++i) bytes += titled(uuidA, "r" + std::to_string(i)).bytes();
    int seen = 0;
    const std::int64_t bad = JournalReader::scanRecords(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), cancel, nullptr,
        [&](std::uint64_t, const std::string&, JournalReader::Properties&&) {
            ++seen;
            cancel->cancel();
        },
        JournalReader::FileKind::change);
    // Cancelling inside the callback stops the scan after the first record, and the four records
    // not read do not count as bad.
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(bad, 0);
    cancel = std::make_shared<CancelToken>();
    // With a token cancelled before the scan starts, it stops early: fewer than all 10000 garbage
    // bytes are counted.
    cancel->cancel();
    EXPECT_TRUE(scan(std::string(10000, 'x'), nullptr, cancel).bad < 10000);
}

// Random damage to a crafted journal never crashes the scan; what it cannot
// use is counted.
TEST(JournalFormat, RandomDamageIsCountedNeverFatal) {
    std::string clean;
    for (int i = 0; i < 20; ++i) {
        Record r;
        r.kind = std::uint64_t(i % 3);
        r.uuid = i % 2 ? uuidA : uuidB;
        r.properties(pl::dict({{"title", pl::str("photo " + std::to_string(i))},
                               {"keywords", jw::uuidListValue({uuidA})},
                               {"dateCreated", pl::date(700000000.0 + i)},
                               {"resources", pl::array({pl::dict({{"version", pl::integer(0)}})})}}));
        clean += r.bytes();
    }
    // The seed is fixed, so every run applies the same 300 rounds of edits.
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; ++round) {
        std::string bytes = clean;
        const int edits = 1 + int(random() % 8);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 4) {
                case 0: bytes[at] = char(random()); break;
                case 1: bytes.erase(at, 1 + random() % 40); break;
                case 2: bytes.insert(at, std::string(1 + random() % 40, char(random()))); break;
                case 3: bytes.insert(at, "@\0\0\0\x14", 5); break;
            }
            // Erasing can empty the string, and random() % bytes.size() would then divide by zero.
            // Keeping one byte keeps the next edit valid.
            if (bytes.empty()) bytes = "@";
        }
        std::size_t count = 0;
        const std::int64_t bad = JournalReader::scanRecords(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), nullptr, nullptr,
            [&](std::uint64_t, const std::string& uuid, JournalReader::Properties&&) {
                ++count;
                EXPECT_EQ(uuid.size(), 36u);
            },
            round % 2 ? JournalReader::FileKind::change : JournalReader::FileKind::snapshot);
        // The bad count stays between 0 and the file size, every UUID comes back as 36 characters
        // of text, and no more than 40 records are found from the 20 written.
        EXPECT_GE(bad, 0);
        EXPECT_LE(bad, std::int64_t(bytes.size()));
        EXPECT_LE(count, 40u);
    }
}
