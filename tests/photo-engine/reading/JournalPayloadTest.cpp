// A payload read in place against the same payload through the property-list
// decoder: whatever the bytes, both must accept the same payloads and keep
// the same values, to the bit.
#include "photo-engine/reading/JournalPayload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "photo-engine/reading/JournalObjects.h"
#include "photo-engine/reading/JournalReader.h"
#include "support/JournalWriter.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"

using namespace snapwarden::JournalReader;
namespace pl = testsupport::plist;
namespace jw = testsupport::journal;

namespace {

// A view of the string's bytes as unsigned bytes, without copying them.
std::span<const std::uint8_t> span(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Both ways; answers whether the payload was accepted.
template <class Object>
bool expectSameDecode(const std::string& payload, const std::string& where) {
    SCOPED_TRACE(where);
    Object inPlace, decoded;
    // The same bytes are read into two fresh objects, in place and through the decoder. They must
    // agree on acceptance, and the objects must be equal even when the payload is refused.
    const bool a = decodePayload(span(payload), inPlace, PayloadPath::inPlace);
    const bool b = decodePayload(span(payload), decoded, PayloadPath::decoder);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(inPlace == decoded);
    return a;
}

pl::Value someValue(std::mt19937& random, int depth = 0) {
    // Past depth 2, only cases 0 to 14 are drawn, so arrays and dictionaries stop nesting.
    switch (random() % (depth > 2 ? 15 : 19)) {
        case 0: return pl::str("");
        case 1: return pl::str("IMG_" + std::to_string(random() % 100) + ".JPG");
        case 2: return pl::str("Café – 東京 😀");  // written as UTF-16
        case 3: return pl::integer(std::int64_t(random() % 5) - 1);
        case 4: return pl::integer(std::numeric_limits<std::int64_t>::min());
        case 5: return pl::unsignedInteger(std::numeric_limits<std::uint64_t>::max() - random() % 3);
        case 6: return pl::real(double(random() % 2000) / 10 - 100);
        case 7: return pl::real(std::nan(""));
        case 8: return pl::boolean(random() % 2 == 0);
        case 9: return pl::date(double(random() % 1'000'000'000));
        case 10: return jw::uuidListValue({"0123ABCD-4567-89EF-0A1B-2C3D4E5F6071", "FEDCBA98-7654-3210-F0E1-D2C3B4A59687"});
        case 11: return pl::data(std::string(random() % 2 ? 15 : 0, '\x01'));
        // A UID value of 0 to 299.
        case 12: return pl::uid(random() % 300);
        // Large integers, the random value shifted left by 20 bits.
        case 13: return pl::integer(std::int64_t(random()) << 20);
        case 14: return pl::real(1e300);
        // Resource-shaped dictionaries whose availabilities are a real and a boolean rather than
        // integers.
        case 15:
        case 16: {
            std::vector<std::pair<std::string, pl::Value>> entries{
                {"version", pl::integer(std::int64_t(random() % 2))},
                {"subType", pl::integer(std::int64_t(random() % 2 ? 1 : 17))},
                {"remoteAvailability", pl::real(1)},
                {"localAvailability", pl::boolean(random() % 2)}};
            if (random() % 3 == 0) entries.emplace_back("version", pl::integer(0));  // a later duplicate
            return pl::array({pl::dict(std::move(entries))});
        }
        // A nested array of two values, one level deeper.
        case 17: return pl::array({someValue(random, depth + 1), someValue(random, depth + 1)});
        default: return pl::dict({{"nested", someValue(random, depth + 1)}});
    }
}

// Builds one binary property list of up to eleven entries, from the entity's keys and from keys
// the reader does not keep.
template <class Object>
std::string randomPayload(std::mt19937& random) {
    const auto keys = keyNames<Object>();
    std::vector<std::pair<std::string, pl::Value>> properties;
    const int count = int(random() % 12);
    for (int k = 0; k < count; ++k) {
        std::string key(keys[random() % keys.size()]);
        // Names "dropped0" to "dropped2", which are not kept and can repeat.
        if (random() % 5 == 0) key = "dropped" + std::to_string(random() % 3);
        if (random() % 17 == 0) key = "t\xC3\xAFtle";  // a key the reader does not keep, written as UTF-16
        properties.emplace_back(std::move(key), someValue(random));
    }
    return pl::toBinaryPlist(pl::dict(std::move(properties)));
}

// 150 random payloads per seed, each also tried in twelve damaged forms.
template <class Object>
void compareRandom(std::uint32_t seed) {
    std::mt19937 random(seed);
    int accepted = 0;
    for (int n = 0; n < 150; ++n) {
        const std::string payload = randomPayload<Object>(random);
        // An undamaged payload must always be accepted.
        EXPECT_TRUE(expectSameDecode<Object>(payload, "seed " + std::to_string(seed) + " payload " + std::to_string(n)));
        // The same payload damaged: a few bytes changed, or cut short.
        for (int m = 0; m < 12; ++m) {
            std::string damaged = payload;
            // The twelfth damage cuts the payload to a shorter length, possibly to nothing.
            if (m == 11) {
                damaged.resize(random() % damaged.size());
            } else {
                // Otherwise one to three bytes are overwritten, one time in four with 0xFF.
                for (int k = 0, changes = 1 + int(random() % 3); k < changes; ++k)
                    damaged[random() % damaged.size()] = static_cast<char>(random() % 4 == 0 ? 0xFF : random());
            }
            accepted += expectSameDecode<Object>(damaged, "seed " + std::to_string(seed) + " payload " +
                                                              std::to_string(n) + " damage " + std::to_string(m));
        }
    }
    EXPECT_GT(accepted, 0);  // some damage still decodes (in a string, a number)
}

// A hand-made list: the top dictionary's first key and value objects follow it.
std::string dictOf(const std::string& key, const std::string& value) {
    return pl::assembleBinaryPlist({std::string("\xD1\x01\x02", 3), key, value});
}

}  // namespace

// Six seeds per entity, with offsets so each entity gets its own stream.
TEST(JournalPayload, ReadsAsTheDecoderDoes) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        compareRandom<AssetObject>(seed);
        compareRandom<CollectionObject>(seed + 100);
        compareRandom<KeywordObject>(seed + 200);
    }
}

TEST(JournalPayload, RefusesWhatTheDecoderRefuses) {
    const std::string title("\x55title", 6);
    struct Case {
        const char* what;
        std::string payload;
        bool accepted;
    };
    // Each case has a label, a payload, and whether both paths must accept it; every case is
    // checked for two entities.
    const std::vector<Case> cases = {
        {"a plain title", dictOf(title, std::string("\x52hi", 3)), true},
        {"invalid UTF-8, repaired", dictOf(title, std::string("\x53\x41\xFF\x42", 4)), true},
        {"a UTF-16 key", dictOf(std::string("\x65\0t\0i\0t\0l\0e", 11), std::string("\x51x", 2)), true},
        {"an unpaired surrogate", dictOf(title, std::string("\x62\xD8\x00\x00\x41", 5)), true},
        {"a key that is not a string", dictOf(std::string("\x10\x01", 2), std::string("\x51x", 2)), false},
        {"a value out of the list", dictOf(title, std::string("\x5F\x10\x40", 3)), false},
        {"a 128-bit integer", dictOf(title, std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01", 9) + std::string(8, '\0')),
         false},
        {"an unsigned 128-bit integer",
         dictOf(title, std::string(9, '\0').replace(0, 1, "\x14") + std::string(8, '\xFF')), true},
        {"a null", dictOf(title, std::string("\x00", 1)), false},
        {"a reference cycle", pl::assembleBinaryPlist({std::string("\xD1\x01\x02", 3), title, std::string("\xA1\x02", 2)}),
         false},
        {"a reference out of range", pl::assembleBinaryPlist({std::string("\xD1\x01\x07", 3), title}), false},
        {"a top that is no dictionary", pl::assembleBinaryPlist({std::string("\x51x", 2)}), false},
        {"XML", pl::toXMLPlist(pl::dict({{"title", pl::str("x")}})), true},
        {"no list at all", "not a plist", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expectSameDecode<CollectionObject>(c.payload, c.what), c.accepted) << c.what;
        EXPECT_EQ(expectSameDecode<AssetObject>(c.payload, c.what), c.accepted) << c.what;
    }

    // Shared objects visited over and over: more than the decoder's object
    // limit, refused both ways.
    std::vector<std::string> objects{std::string("\xD1\x01\x02", 3), title};
    for (int level = 0; level < 24; ++level) {
        // The index of the object pushed after this one.
        const auto next = static_cast<char>(objects.size() + 1);
        objects.push_back(std::string("\xA2", 1) + next + next);
    }
    objects.push_back(std::string("\x51x", 2));
    const std::string wide = pl::assembleBinaryPlist(objects);
    EXPECT_FALSE(expectSameDecode<CollectionObject>(wide, "a list that widens to 2^24 objects"));
    PayloadList list;
    // The list itself must refuse to open such bytes.
    EXPECT_FALSE(list.open(span(wide)));
}

namespace {

// A UUID text made from n, with n in its last field so distinct n give distinct text.
std::string uuidOf(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", unsigned(n) * 2654435761u, unsigned(n));
    return text;
}

// The journal read's objects against the property maps merged one record at
// a time: the same objects, the same bad bytes.
void expectSameLoad(const std::filesystem::path& folder, std::int64_t& bad) {
    std::int64_t badMaps = 0, badObjects = 0;
    ScanCounts countsMaps, countsObjects;
    const auto maps = loadEntity("Asset", folder, badMaps, nullptr, &countsMaps);
    const auto objects = loadObjects<AssetObject>("Asset", folder, badObjects, nullptr, &countsObjects);
    ASSERT_TRUE(maps && objects);
    EXPECT_EQ(badMaps, badObjects);
    EXPECT_EQ(countsMaps.withoutPayload, countsObjects.withoutPayload);
    ASSERT_EQ(maps->size(), objects->size());
    auto o = objects->begin();
    for (const auto& [uuid, properties] : *maps) {
        ASSERT_EQ(uuid, uuidText(o->first));
        // The title must be present on both sides or on neither, and equal when present.
        const auto title = properties.find("title");
        const std::string* text = o->second.text(AssetKey::title);
        ASSERT_EQ(title != properties.end(), text != nullptr);
        if (text) {
            EXPECT_EQ(*text, title->second.string);
        }
        ++o;
    }
    bad = badObjects;
}

}  // namespace

// Many records, merged a batch at a time on several threads: as one at a time.
TEST(JournalPayload, BatchesMergeAsOneRecordAtATime) {
    std::mt19937 random(7);
    std::string snapshot, change;
    // 5000 complete records, each with a title and a filename.
    for (int n = 0; n < 5000; ++n)
        snapshot += jw::record(0, uuidOf(n), pl::dict({{"title", pl::str("Photo " + std::to_string(n))},
                                                      {"filename", pl::str("IMG.JPG")}}));
    // 5000 changes of random kinds over UUIDs 0 to 5999, some of which the snapshot never made.
    for (int n = 0; n < 5000; ++n) {
        const std::uint64_t kinds[] = {0, 1, 2, 3};
        change += jw::record(kinds[random() % 4], uuidOf(int(random() % 6000)),
                             pl::dict({{"title", pl::str("Changed " + std::to_string(n))}}));
    }
    testsupport::TempDir dir;
    jw::writeJournal(dir / "Asset-snapshot.plj", snapshot);
    jw::writeJournal(dir / "Asset-change.plj", change);
    // Starts at -1, so if expectSameLoad stops at a failed assertion before setting it, the check
    // below fails as well.
    std::int64_t bad = -1;
    expectSameLoad(dir.path(), bad);
    EXPECT_EQ(bad, 0);
}

// A payload whose CRC passes but which is no property list, and one whose CRC
// does not match: the scan goes on one byte past each marker and finds the
// record inside, as it always did.
TEST(JournalPayload, AnUndecodablePayloadIsReadAsOneRecordAtATime) {
    const auto photo = [](int n) {
        return pl::dict({{"title", pl::str("Photo " + std::to_string(n))}, {"filename", pl::str("IMG.JPG")}});
    };
    std::string bytes;
    for (int n = 0; n < 3000; ++n) bytes += jw::record(0, uuidOf(n), photo(n));
    // A record whose payload is plain text followed by a whole record. The outer payload is no
    // property list, so the scan must find the inner record.
    jw::Record hiding;
    hiding.uuid = uuidOf(9000);
    hiding.payload = "no property list " + jw::record(0, uuidOf(9001), photo(9001));
    bytes += hiding.bytes();
    // One hundred more records after it, so the scan must carry on as usual.
    for (int n = 3000; n < 3100; ++n) bytes += jw::record(0, uuidOf(n), photo(n));
    // And a property list under a CRC that does not match, hiding another.
    jw::Record damaged;
    damaged.uuid = uuidOf(9002);
    damaged.properties(pl::dict({{"hidden", pl::data(jw::record(0, uuidOf(9003), photo(9003)))}}));
    damaged.crc = 12345;
    bytes += damaged.bytes();
    testsupport::TempDir dir;
    jw::writeJournal(dir / "Asset-snapshot.plj", bytes);
    std::int64_t bad = 0;
    expectSameLoad(dir.path(), bad);
    // The bytes of the two outer records count as bad.
    EXPECT_GT(bad, 0);
    std::int64_t ignored = 0;
    const auto objects = loadObjects<AssetObject>("Asset", dir.path(), ignored, nullptr);
    ASSERT_TRUE(objects);
    EXPECT_EQ(objects->size(), 3102u);  // the hidden records count, the ones hiding them do not
}
