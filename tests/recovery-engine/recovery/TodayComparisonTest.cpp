/*
 * Tests MissingVsToday::compare, which merges one app's items from several sources into one row
 * per key and sets each row against today's items. Sources rank newest date first; on equal dates
 * the lower id counts as newer, and undated sources come last. Each distinct content hash becomes
 * a version, and the row shows one version with a status of missing, changed, same or unknown.
 * Rows are ordered by status, then by group, then by a natural sort key of the title, then by key.
 * A payload flag and note are carried over from whichever source holds the payload.
 */
#include <gtest/gtest.h>

#include "recovery-engine/recovery/TodayComparison.h"

using namespace vantor;
using MissingVsToday::SourceItems;
using platform::Date;

namespace {

// Builds a plain item of kind "k" with no payload fields. Its subtitle is "sub-" plus the hash, so
// versions can be told apart by subtitle; group is optional.
StoreItem item(const std::string& key, const std::string& hash, const std::string& title = "T",
               std::optional<std::string> group = std::nullopt) {
    StoreItem i(key, hash, "k", title, "sub-" + hash, std::nullopt, std::move(group), std::nullopt, std::nullopt);
    return i;
}

// Builds a "memo" item whose payload flag and note feed the row's payloadPresent and subtitle.
StoreItem payloadItem(const std::string& key, const std::string& hash, std::optional<bool> present,
                      std::optional<std::string> subtitle, std::optional<std::string> note) {
    return StoreItem(key, hash, "memo", "M", std::move(subtitle), std::nullopt, std::nullopt, present, std::move(note));
}

// Row titles in row order, for comparing orderings.
std::vector<std::string> titles(const std::vector<RecoverableItem>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.item.title);
    return out;
}

}  // namespace

// Three sources hold key k with two hashes: A at dates 300 and 100, B at 200. Versions come out
// newest first, so A (dated 300, oldest 100) comes before B from tm-mid, whatever today holds.
TEST(TodayComparison, NewestFirstVersionsAgainstToday) {
    const std::vector<SourceItems> sources = {
        {"tm-old", Date{100}, {item("k", "A")}},
        {"tm-new", Date{300}, {item("k", "A")}},
        {"tm-mid", Date{200}, {item("k", "B")}},
    };
    // The expected shown version, status and per-version sameAsToday flags for one form of today's
    // list.
    struct Case {
        const char* name;
        std::optional<std::vector<StoreItem>> today;
        ItemStatus status;
        std::string shownHash, sourceID;
        bool olderOnly;
        std::vector<std::optional<bool>> sameAsToday;
    };
    // If today matches the newest version A, the row shows B and sets changedOnlyInOlderBackups.
    // If today matches B, the row shows A. With no today list at all the status is unknown and
    // sameAsToday stays empty, while an empty list, or a list without k, makes the item missing.
    const Case cases[] = {
        {"today A", std::vector<StoreItem>{item("k", "A")}, ItemStatus::changed, "B", "tm-mid", true, {true, false}},
        {"today B", std::vector<StoreItem>{item("k", "B")}, ItemStatus::changed, "A", "tm-new", false, {false, true}},
        {"today absent", std::nullopt, ItemStatus::unknown, "A", "tm-new", false, {std::nullopt, std::nullopt}},
        {"today empty", std::vector<StoreItem>{}, ItemStatus::missing, "A", "tm-new", false, {false, false}},
        {"today other key", std::vector<StoreItem>{item("x", "A")}, ItemStatus::missing, "A", "tm-new", false,
         {false, false}},
        {"today twice, first decides", std::vector<StoreItem>{item("k", "B"), item("k", "A")}, ItemStatus::changed,
         "A", "tm-new", false, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = MissingVsToday::compare(VantorAppID::contacts, sources, c.today);
        ASSERT_EQ(rows.size(), 1u);
        const RecoverableItem& row = rows[0];
        EXPECT_EQ(row.id, "contacts/k");
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.item.contentHash, c.shownHash);
        EXPECT_EQ(row.sourceID, c.sourceID);
        EXPECT_EQ(row.changedOnlyInOlderBackups, c.olderOnly);
        EXPECT_EQ(row.foundIn, (std::vector<std::string>{"tm-new", "tm-mid", "tm-old"}));
        EXPECT_EQ(row.versionCount, 2);
        ASSERT_EQ(row.versions.size(), 2u);
        EXPECT_EQ(row.versions[0].contentHash, "A");
        EXPECT_EQ(row.versions[0].date, std::optional<Date>(Date{300}));
        EXPECT_EQ(row.versions[0].oldestDate, std::optional<Date>(Date{100}));
        EXPECT_EQ(row.versions[1].sourceID, "tm-mid");
        EXPECT_EQ(row.versions[1].subtitle, std::optional<std::string>("sub-B"));
        EXPECT_EQ(row.versions[0].sameAsToday, c.sameAsToday[0]);
        EXPECT_EQ(row.versions[1].sameAsToday, c.sameAsToday[1]);
        // Plain items carry no payload, so no payload source is named.
        EXPECT_FALSE(row.payloadSourceID);
    }
}

TEST(TodayComparison, SameSourcesAndDuplicates) {
    // Equal dates: the lower id counts as newer; undated sources are the oldest.
    const std::vector<SourceItems> sources = {
        {"undated", std::nullopt, {item("k", "A")}},
        {"b", Date{5}, {item("k", "A"), item("k", "Z")}},  // the second "k" is ignored
        {"a", Date{5}, {item("k", "A")}},
    };
    // All three holders of k share hash A, so there is one version. Its source is a, the newest by
    // the id tie-break, and it matches today, so the status is same.
    const auto rows = MissingVsToday::compare(VantorAppID::safari, sources, std::vector<StoreItem>{item("k", "A")});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, ItemStatus::same);
    EXPECT_EQ(rows[0].foundIn, (std::vector<std::string>{"a", "b", "undated"}));
    EXPECT_EQ(rows[0].versionCount, 1);
    EXPECT_EQ(rows[0].versions[0].sourceID, "a");
    EXPECT_FALSE(rows[0].versions[0].oldestDate);  // the last holder has no date
    EXPECT_FALSE(rows[0].changedOnlyInOlderBackups);

    // No sources means no rows, even when today has the key: items found only in today are never
    // listed.
    EXPECT_TRUE(MissingVsToday::compare(VantorAppID::safari, {}, std::vector<StoreItem>{item("k", "A")}).empty());
    EXPECT_TRUE(MissingVsToday::compare(VantorAppID::safari, {{"s", Date{1}, {}}}, std::nullopt).empty());
}

// The newest version's payload flag decides, unless an older source with the same hash has the
// payload; then that source is named and the flag becomes true. If no source has it, the note goes
// after the subtitle with a comma, or stands alone when there is no subtitle. An unknown flag
// leaves the subtitle as it is.
TEST(TodayComparison, Payloads) {
    struct Case {
        const char* name;
        std::vector<SourceItems> sources;
        std::optional<bool> present;
        std::optional<std::string> subtitle, payloadSource;
    };
    const Case cases[] = {
        {"only the older source has it",
         {{"new", Date{2}, {payloadItem("m", "A", false, "1:00", "audio not in any backup")}},
          {"old", Date{1}, {payloadItem("m", "A", true, "1:00", "audio not in any backup")}}},
         true, "1:00", "old"},
        {"nowhere, with a subtitle",
         {{"new", Date{2}, {payloadItem("m", "A", false, "1:00", "audio not in any backup")}}},
         false, "1:00, audio not in any backup", std::nullopt},
        {"nowhere, without a subtitle",
         {{"new", Date{2}, {payloadItem("m", "A", false, std::nullopt, "audio in iCloud only")}}},
         false, "audio in iCloud only", std::nullopt},
        {"no such data", {{"new", Date{2}, {payloadItem("m", "A", std::nullopt, "1:00", "note")}}},
         std::nullopt, "1:00", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Today is an empty list, so each row is missing and no version can match today.
        const auto rows = MissingVsToday::compare(VantorAppID::voiceMemos, c.sources, std::vector<StoreItem>{});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].item.payloadPresent, c.present);
        EXPECT_EQ(rows[0].item.subtitle, c.subtitle);
        EXPECT_EQ(rows[0].payloadSourceID, c.payloadSource);
        EXPECT_EQ(rows[0].versions[0].subtitle, c.sources[0].items[0].subtitle);  // versions keep it as found
    }
}

// Titles sort by the natural sort key: case is folded, accents are removed and digit runs are
// zero-padded, so "Item 10" comes after "item 2".
TEST(TodayComparison, RowOrder) {
    struct Case {
        const char* name;
        std::vector<StoreItem> items;
        std::vector<std::string> expected;
    };
    // Ungrouped c comes before the grouped rows, and group A before Z. "same" and "Same" share a
    // sort key, so key a before b puts "Same" first.
    const Case cases[] = {
        {"numbers and case", {item("1", "h", "Item 10"), item("2", "h", "item 2"), item("3", "h", "item 1")},
         {"item 1", "item 2", "Item 10"}},
        {"accents", {item("1", "h", "Emma"), item("2", "h", "\xC3\x89mile"), item("3", "h", "Ema"), item("4", "h", "Zoe")},
         {"Ema", "\xC3\x89mile", "Emma", "Zoe"}},
        {"groups first", {item("1", "h", "a", "Z"), item("2", "h", "b", "A"), item("3", "h", "c")},
         {"c", "b", "a"}},
        {"key breaks ties", {item("b", "h", "same"), item("a", "h", "Same")}, {"Same", "same"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = MissingVsToday::compare(VantorAppID::notes, {{"s", Date{1}, c.items}}, std::vector<StoreItem>{});
        EXPECT_EQ(titles(rows), c.expected);
    }
    // Status ranks: missing, changed, same (unknown has no today to stand beside).
    const std::vector<SourceItems> sources = {{"s", Date{1}, {item("same", "A", "a"), item("changed", "B", "b"),
                                                               item("missing", "C", "c")}}};
    // only-today has no source and gives no row. The other three follow status order even though
    // their titles a, b, c would sort them the other way round.
    const auto rows = MissingVsToday::compare(VantorAppID::notes, sources,
                                              std::vector<StoreItem>{item("same", "A"), item("changed", "X"),
                                                                     item("only-today", "Q")});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].status, ItemStatus::missing);
    EXPECT_EQ(rows[1].status, ItemStatus::changed);
    EXPECT_EQ(rows[2].status, ItemStatus::same);

    // Digit runs are padded to twelve places; a run of thirteen digits is left unchanged.
    EXPECT_EQ(MissingVsToday::naturalSortKey("Item 10"), "item 000000000010");
    EXPECT_EQ(MissingVsToday::naturalSortKey("x1234567890123"), "x1234567890123");
    // Case and accents fold away to plain lowercase letters, as the expected "ecole strasse"
    // shows.
    EXPECT_EQ(MissingVsToday::naturalSortKey("\xC3\x89" "COLE Stra\xC3\x9F" "e"), "ecole strasse");
}
