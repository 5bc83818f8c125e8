// The compact objects of a journal read against the property maps they
// replace: the same records, merged both ways, must read the same for every
// kept key, whatever kind of value each record gave it.
#include "photo-engine/reading/JournalObjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "photo-engine/reading/JournalReader.h"
#include "support/JournalWriter.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"

using namespace snapwarden;
using namespace snapwarden::JournalReader;
namespace pl = testsupport::plist;
namespace jw = testsupport::journal;
namespace fs = std::filesystem;

namespace {

// Only four UUIDs, so the 60 records of a random journal keep landing on the same few objects, and
// complete records, changes and deletions act on objects that earlier records made.
const std::vector<std::string> uuids = {"0123ABCD-4567-89EF-0A1B-2C3D4E5F6071", "FEDCBA98-7654-3210-F0E1-D2C3B4A59687",
                                        "00000000-0000-0000-0000-0000000000FF", "A0000000-0000-0000-0000-000000000001"};

// A value of any kind the readers meet.
pl::Value someValue(std::mt19937& random) {
    // Sixteen cases: 0 to 14, plus the default, which also takes 15. Any key can get any kind, so
    // a text key may get a number and a numeric key a string; the comparison has to agree on what
    // each kind reads as.
    switch (random() % 16) {
        case 0: return pl::str("");
        case 1: return pl::str("IMG_" + std::to_string(random() % 100) + ".JPG");
        case 2: return pl::str("../up");
        case 3: return pl::integer(std::int64_t(random() % 5) - 1);
        case 4: return pl::integer(std::numeric_limits<std::int64_t>::min());
        case 5: return pl::unsignedInteger(std::numeric_limits<std::uint64_t>::max() - random() % 3);
        case 6: return pl::real(double(random() % 2000) / 10 - 100);
        case 7: return pl::real(std::nan(""));
        case 8: return pl::real(1e300);
        case 9: return pl::boolean(random() % 2 == 0);
        case 10: return pl::date(double(random() % 1'000'000'000));
        case 11: return pl::date(1e13);  // not plausible
        // Two UUIDs drawn from the four, which may be the same one twice.
        case 12: return jw::uuidListValue({uuids[random() % 4], uuids[random() % 4]});
        // Either 15 bytes, which is short of one 16-byte UUID, or nothing. The packed read at
        // expectSameObject reads whole 16-byte runs only.
        case 13: return pl::data(std::string(random() % 2 ? 15 : 0, '\x01'));
        case 14:
            // A one-entry resources list whose subType is 1 or 17 and whose local availability is
            // 0 or 1, like the cases in ResourcesKeepOnlyTheirState.
            return pl::array({pl::dict({{"version", pl::integer(0)},
                                        {"subType", pl::integer(std::int64_t(random() % 2 ? 1 : 17))},
                                        {"remoteAvailability", pl::integer(1)},
                                        {"localAvailability", pl::integer(std::int64_t(random() % 2))}})});
        // A list that mixes an integer with an empty dictionary. ResourcesKeepOnlyTheirState
        // expects such a list to give no state bits.
        default: return pl::array({pl::integer(1), pl::dict({})});
    }
}

// A file of random complete records, changes, deletions and notices over a
// few UUIDs, each with random keys of the entity (and some it drops).
std::string randomJournal(std::mt19937& random, std::span<const std::string_view> keys) {
    std::string bytes;
    // Sixty records per file, each followed one time in ten by stray bytes.
    for (int n = 0; n < 60; ++n) {
        // Kind 0 is listed twice, so it is drawn twice as often as each of the other kinds.
        const std::uint64_t kinds[] = {0, 0, 1, 2, 3, 7};
        const std::uint64_t kind = kinds[random() % 6];
        std::vector<std::pair<std::string, pl::Value>> properties;
        // Zero to five keys per record. A key can be drawn more than once, so a record may give
        // the same key twice.
        const int count = int(random() % 6);
        for (int k = 0; k < count; ++k)
            properties.emplace_back(std::string(keys[random() % keys.size()]), someValue(random));
        // In one record in four, a key that is not among the entity's keys, which both readers
        // must leave out.
        if (random() % 4 == 0) properties.emplace_back("dropped", pl::integer(1));
        bytes += jw::record(kind, uuids[random() % uuids.size()], pl::dict(std::move(properties)));
        // Stray bytes between records, so both readers have to step past bytes that are no record;
        // their bad-byte counts are compared in compareEntity.
        if (random() % 10 == 0) bytes += "garbage@";
    }
    return bytes;
}

// Returns a pointer into p, or null when the key is missing. The lookup builds a std::string
// because the map is keyed by std::string.
const Value* find(const Properties& p, std::string_view key) {
    auto it = p.find(std::string(key));
    return it == p.end() ? nullptr : &it->second;
}

std::string uuidTextOf(const UUIDBytes& bytes) { return uuidText(bytes); }

// Every kept key of one object read both ways.
template <class Object>
void expectSameObject(const Properties& p, const Object& o, std::span<const std::string_view> keys,
                      const std::string& where) {
    SCOPED_TRACE(where);
    // An object must read empty exactly when its property map has no keys at all.
    EXPECT_EQ(p.empty(), o.empty());
    for (std::size_t key = 0; key < keys.size(); ++key) {
        SCOPED_TRACE(std::string(keys[key]));
        const Value* v = find(p, keys[key]);
        // Keys are laid out in slots: first textKeys text keys, then dataKeys UUID-list keys, then
        // scalars, with "resources" handled as its own case.
        if (key < Object::textKeys) {
            const std::string* text = o.text(key);
            // A text is kept only when the map's value is a string; a number under a text key
            // gives no text.
            ASSERT_EQ(text != nullptr, v && v->kind == Value::Kind::string);
            if (text) {
                EXPECT_EQ(*text, v->string);
            }
            // Even when no text is kept, held must still record whether the key was present at
            // all.
            EXPECT_EQ(o.held[key] == Held::absent, v == nullptr);
        } else if (key < Object::textKeys + Object::dataKeys) {
            // The UUID list is packed as 16-byte runs. Whole runs are turned back into text and
            // compared with what uuidList makes of the map's value, which may be null.
            const auto list = o.uuids(key);
            std::vector<std::string> texts;
            for (std::size_t at = 0; at + 16 <= list.size(); at += 16) {
                UUIDBytes u;
                std::copy_n(list.data() + at, 16, u.begin());
                texts.push_back(uuidTextOf(u));
            }
            EXPECT_EQ(texts, uuidList(v));
        } else if (keys[key] == "resources") {
            EXPECT_EQ(o.held[key] == Held::absent, v == nullptr);  // its state: ResourcesKeepOnlyTheirState
        } else {
            // A scalar is kept as a kind tag plus 64 bits, and number, integer and date each read
            // it back through that tag.
            const Held kind = o.held[key];
            const std::uint64_t bits = o.scalarBits(key);
            const auto n = number(kind, bits);
            std::optional<double> expectedNumber;
            // A boolean counts as 1 or 0; any other kind goes through asReal, which may give no
            // number at all, for a string for instance.
            if (v && v->kind == Value::Kind::boolean) expectedNumber = v->boolean ? 1.0 : 0.0;
            else if (v) expectedNumber = v->asReal();
            ASSERT_EQ(n.has_value(), expectedNumber.has_value());
            // NaN never equals itself, so a NaN only has to be present on both sides.
            if (n && !std::isnan(*n)) {
                EXPECT_EQ(*n, *expectedNumber);
            }
            // Integers are also compared exactly through integer(), not only as doubles.
            if (v && v->kind == Value::Kind::integer) {
                EXPECT_EQ(integer(kind, bits), v->integer);
            }
            // A date reads back only from a date; every other kind, numbers included, must read as
            // no date.
            if (v && v->kind == Value::Kind::date) {
                EXPECT_EQ(date(kind, bits), v->date);
            } else {
                EXPECT_FALSE(date(kind, bits));
            }
        }
    }
}

// Writes a random snapshot file and a random change file for one entity, then loads them into
// property maps and into compact objects and compares the two results object by object.
template <class Object>
void compareEntity(std::string_view entity, std::uint32_t seed) {
    // Seeded, so a failing seed replays the same journals.
    std::mt19937 random(seed);
    const auto keys = keyNames<Object>();
    testsupport::TempDir dir;
    jw::writeJournal(dir / journalFileName(entity, "snapshot"), randomJournal(random, keys));
    jw::writeJournal(dir / journalFileName(entity, "change"), randomJournal(random, keys));

    // Both paths count their bad bytes separately and must end with the same totals.
    std::int64_t badMaps = 0, badObjects = 0;
    ScanCounts countsMaps, countsObjects;
    const auto maps = loadEntity(entity, dir.path(), badMaps, nullptr, &countsMaps);
    const auto objects = loadObjects<Object>(entity, dir.path(), badObjects, nullptr, &countsObjects);
    ASSERT_TRUE(maps && objects);
    EXPECT_EQ(badMaps, badObjects);
    EXPECT_EQ(countsMaps.withoutPayload, countsObjects.withoutPayload);
    // Both containers must iterate in the same order, so they are walked in step and the object's
    // UUID bytes, turned into text, must equal the map's key.
    ASSERT_EQ(maps->size(), objects->size());
    auto o = objects->begin();
    for (const auto& [uuid, properties] : *maps) {
        ASSERT_EQ(uuid, uuidTextOf(o->first));  // the same order
        expectSameObject(properties, o->second, keys, std::string(entity) + " " + uuid);
        ++o;
    }
}

}  // namespace

// Forty seeds for each of the three entities. The offsets of 1000 and 2000 give each entity its
// own random stream.
TEST(JournalObjects, MergeAsThePropertyMapsDid) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        compareEntity<AssetObject>("Asset", seed);
        compareEntity<CollectionObject>("Album", seed + 1000);
        compareEntity<KeywordObject>("Keyword", seed + 2000);
    }
}

// The original-file state comes from the last "resources" value a photo was
// given, and a list with anything but dictionaries in it says nothing.
TEST(JournalObjects, ResourcesKeepOnlyTheirState) {
    // Builds one resource dictionary with version 0 and the given subType and availabilities.
    const auto resource = [](std::int64_t subType, std::int64_t remote, std::int64_t local) {
        return pl::dict({{"version", pl::integer(0)},
                         {"subType", pl::integer(subType)},
                         {"remoteAvailability", pl::integer(remote)},
                         {"localAvailability", pl::integer(local)}});
    };
    // The "resources" value of the second record, and the state bits expected after it is merged.
    struct Case {
        pl::Value resources;
        std::uint64_t bits;
    };
    // Worked results: subType 1, remote 1, local 0 gives only-in-cloud; local 1 clears it; subType
    // 17 gives partner; subType 3 gives both flags; subType 2 gives none.
    const std::vector<Case> cases = {
        {pl::array({resource(1, 1, 0)}), resourceOnlyInCloud},
        {pl::array({resource(1, 1, 1)}), 0},
        {pl::array({resource(17, 0, 1)}), resourcePartner},
        {pl::array({resource(3, 1, 0)}), resourceOnlyInCloud | resourcePartner},
        {pl::array({resource(2, 1, 0)}), 0},
        {pl::array({resource(1, 1, 0), pl::integer(1)}), 0},
        {pl::str("x"), 0},
    };
    for (const auto& c : cases) {
        Objects<AssetObject> objects;
        // The first record always leaves the cloud-only state. The second must replace it, so a
        // mixed list or a string must end at 0, not keep the earlier state.
        const std::string bytes =
            jw::record(0, uuids[0], pl::dict({{"resources", pl::array({resource(1, 1, 0)})}})) +
            jw::record(1, uuids[0], pl::dict({{"resources", c.resources}}));
        const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // Well-formed records, so the merge must report 0.
        EXPECT_EQ(mergeRecords(span, nullptr, FileKind::change, objects), 0);
        ASSERT_EQ(objects.size(), 1u);
        const auto& o = objects.begin()->second;
        // The bits count only while "resources" is held as an array. Any other kind reads as 0,
        // which is what the string case expects.
        EXPECT_EQ(o.held[AssetKey::resources] == Held::array ? o.scalarBits(AssetKey::resources) : 0u, c.bits);
    }
}

// A map of objects keeps its nodes in blocks of its own: whatever order
// objects are made, deleted and made again in (over several blocks, emptied
// and refilled), it holds what a map with ordinary nodes holds, and a copy
// of it lives on when it goes.
TEST(JournalObjects, PooledMapsHoldWhatOrdinaryMapsHold) {
    using Ordinary = std::map<UUIDBytes, KeywordObject, UUIDOrder>;
    // The first four bytes mix n so that UUID order does not follow n. The last three bytes hold n
    // itself, which keeps the UUIDs distinct for n below 2^24.
    const auto uuidOf = [](std::uint32_t n) {
        UUIDBytes u{};
        for (std::size_t i = 0; i < 4; ++i) u[i] = std::uint8_t(n * 2654435761u >> (8 * i));
        u[15] = std::uint8_t(n);
        u[14] = std::uint8_t(n >> 8);
        u[13] = std::uint8_t(n >> 16);
        return u;
    };
    // A keyword object with only its title set, so each n gives a different value.
    const auto objectOf = [](std::uint32_t n) {
        KeywordObject o;
        o.held[KeywordKey::title] = Held::string;
        o.texts[KeywordKey::title] = "Keyword number " + std::to_string(n);
        return o;
    };
    // Steps: make 0 ... n-1; delete every k-th from `from`; make some again.
    struct Step {
        // How many to make, the step and start of deletion in UUID order, and how many of 0 to
        // makeAgain-1 to set again.
        std::uint32_t make, deleteEvery, deleteFrom, makeAgain;
    };
    // The steps of 70000 objects span several blocks; the last one stays within one block.
    const std::vector<Step> steps = {
        {70000, 1, 0, 0},       // all made, all deleted in UUID order
        {70000, 2, 0, 35000},   // every other deleted, half made again
        {70000, 1, 1, 70000},   // all but the first deleted, all made again
        {70000, 7, 3, 10},      // a few deleted, a few made again
        {3, 1, 0, 3},           // within one block
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("make " + std::to_string(s.make) + ", delete every " + std::to_string(s.deleteEvery));
        Objects<KeywordObject> pooled;
        Ordinary ordinary;
        for (std::uint32_t n = 0; n < s.make; ++n) {
            pooled.insert_or_assign(uuidOf(n), objectOf(n));
            ordinary.insert_or_assign(uuidOf(n), objectOf(n));
        }
        // Doomed UUIDs are gathered first and erased afterwards, because erasing during the loop
        // would invalidate its iterator.
        std::vector<UUIDBytes> doomed;
        std::uint32_t i = 0;
        for (const auto& [uuid, object] : ordinary)
            if (i++ >= s.deleteFrom && (i - 1 - s.deleteFrom) % s.deleteEvery == 0) doomed.push_back(uuid);
        for (const auto& uuid : doomed) {
            pooled.erase(uuid);
            ordinary.erase(uuid);
        }
        // Set again with objectOf(n + 1). Each of these keys ends with a value it never had
        // before, whether it survived or was made again.
        for (std::uint32_t n = 0; n < s.makeAgain; ++n) {
            pooled[uuidOf(n)] = objectOf(n + 1);
            ordinary[uuidOf(n)] = objectOf(n + 1);
        }
        // A copy taken before pooled is emptied and replaced, then checked again after that.
        std::optional<Objects<KeywordObject>> copy(pooled);
        for (const auto* map : {&pooled, &*copy}) {
            ASSERT_EQ(map->size(), ordinary.size());
            // std::equal compares key and value pairs in iteration order against the ordinary map.
            EXPECT_TRUE(std::equal(map->begin(), map->end(), ordinary.begin()));
        }
        // Taken out one at a time, in the order of their memory.
        std::vector<Objects<KeywordObject>::iterator> inMemoryOrder;
        // Iterators sorted by node address, so nodes are extracted in memory order rather than key
        // order.
        for (auto it = pooled.begin(); it != pooled.end(); ++it) inMemoryOrder.push_back(it);
        std::sort(inMemoryOrder.begin(), inMemoryOrder.end(),
                  [](const auto& a, const auto& b) { return std::less<const void*>()(&*a, &*b); });
        for (const auto& it : inMemoryOrder) {
            // Each extracted node must still hold the key and value the ordinary map has for it.
            auto node = pooled.extract(it);
            EXPECT_EQ(node.mapped(), ordinary.at(node.key()));
        }
        EXPECT_TRUE(pooled.empty());
        // pooled is replaced by a fresh map; the copy must still hold everything after that.
        pooled = Objects<KeywordObject>();
        ASSERT_EQ(copy->size(), ordinary.size());
        EXPECT_TRUE(std::equal(copy->begin(), copy->end(), ordinary.begin()));
    }
}
