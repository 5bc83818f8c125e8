/*
 * Checks LibraryMerge, which folds several per-source message lists into one list. It is tested
 * against tables of inputs with expected counts and against random lists with invariants. The msg
 * helper builds a message whose mergedIDs holds only its own id and whose evidenceID is built from
 * that id. The expectations can therefore see how merging rewrites both fields. The tests cover
 * row ID parsing, time bucketing, which copies count as one message, and how texts, edit and
 * unsent state and attachments are combined. A last test checks that merge throws Cancelled when
 * the bound task is already cancelled.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/library/LibraryMerge.h"
#include "exhibit-engine/sqlite/Cancelled.h"

using namespace courtleaf;
using platform::Date;

namespace {

// The handle and fromMe flag go into both sender and isFromMe, and mergedIDs starts as the id
// alone, so the length of a result's mergedIDs shows how many copies were folded into it.
Message msg(std::string id, double seconds, std::string text, std::optional<std::string> guid = std::nullopt,
            std::string handle = "+447700900123", bool fromMe = false, SourceKind kind = SourceKind::macMessages) {
    Message m;
    m.id = std::move(id);
    m.guid = std::move(guid);
    m.date = Date{seconds};
    m.text = std::move(text);
    m.sender = Participant{std::move(handle), std::nullopt, fromMe};
    m.isFromMe = fromMe;
    m.source = kind;
    m.mergedIDs = {m.id};
    m.evidenceID = "id:" + m.id;
    return m;
}

}  // namespace

TEST(LibraryMerge, RowIDs) {
    // These expectations treat the text after the last colon, or the whole id if there is none, as
    // a signed integer with an optional sign, so "x:+5" gives 5. An empty, non-numeric or
    // out-of-range tail gives INT64_MAX, while both int64 limits themselves parse exactly.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"mac:42", 42}, {"42", 42}, {"a:b:-7", -7}, {"x:+5", 5}, {"mac:4a", INT64_MAX}, {"mac:", INT64_MAX},
        {"mac:99999999999999999999", INT64_MAX}, {"mac:9223372036854775807", INT64_MAX},
        {"mac:-9223372036854775808", INT64_MIN}, {"mac:9223372036854775806", 9223372036854775806LL}, {"+", INT64_MAX},
    };
    for (const auto& [id, row] : cases) EXPECT_EQ(LibraryMerge::rowID(id), row) << id;
    // 3.9 gives 1 and 5.8 gives 2. -1 gives -1, which is a floor and not a truncation toward zero,
    // and 1e300 clamps to INT64_MAX.
    EXPECT_EQ(LibraryMerge::bucket(3.9), 1);
    EXPECT_EQ(LibraryMerge::bucket(5.8), 2);
    EXPECT_EQ(LibraryMerge::bucket(-1), -1);
    EXPECT_EQ(LibraryMerge::bucket(1e300), INT64_MAX);
}

TEST(LibraryMerge, MatchingTable) {
    struct Case {
        const char* name;
        std::vector<std::vector<Message>> lists;
        std::size_t messages;
    };
    // A shared GUID merges copies from different sources whatever their time and text, but two ids
    // inside one source stay apart. An empty GUID still counts as a GUID that differs from G2.
    // Without a GUID match, equal texts (equal after NFC normalisation) merge when 2.0 s apart,
    // even across buckets 1 and 2, but not 2.5 s apart. A repeated id in one list is kept once,
    // and the owner's two different handles still match.
    const Case cases[] = {
        {"nothing", {}, 0},
        {"empty lists", {{}, {}}, 0},
        {"same GUID two sources", {{msg("mac:1", 10, "hi", "G")}, {msg("b:5", 500, "other", "G")}}, 1},
        {"same GUID one source", {{msg("mac:1", 10, "hi", "G"), msg("mac:2", 10, "hi", "G")}}, 2},
        {"no text 1 s apart", {{msg("mac:1", 10, "")}, {msg("b:1", 11, "")}}, 1},
        {"GUID then none 1.5 s", {{msg("mac:1", 10, "hi", "G")}, {msg("b:1", 11.5, "hi")}}, 1},
        {"different GUIDs", {{msg("mac:1", 10, "hi", "G1")}, {msg("b:1", 10, "hi", "G2")}}, 2},
        {"empty GUIDs are GUIDs", {{msg("mac:1", 10, "hi", "")}, {msg("b:1", 10, "hi", "G2")}}, 2},
        {"2.0 s", {{msg("mac:1", 2.0, "hi")}, {msg("b:1", 4.0, "hi")}}, 1},
        {"2.5 s", {{msg("mac:1", 2.0, "hi")}, {msg("b:1", 4.5, "hi")}}, 2},
        {"neighbouring bucket", {{msg("mac:1", 3.9, "hi")}, {msg("b:1", 5.8, "hi")}}, 1},
        {"owner with two handles", {{msg("mac:1", 10, "hi", {}, "a@b.c", true)}, {msg("b:1", 10, "hi", {}, "+44", true)}}, 1},
        {"same id twice in a list", {{msg("mac:1", 10, "hi"), msg("mac:1", 10, "hi")}}, 1},
        {"NFC equal texts", {{msg("mac:1", 10, "caf\u00e9")}, {msg("b:1", 10, "cafe\u0301")}}, 1},
        {"two of one source", {{msg("mac:1", 10, "hi"), msg("mac:2", 10, "hi")}}, 2},
    };
    for (const auto& c : cases) {
        const auto merged = LibraryMerge::merge(c.lists);
        EXPECT_EQ(merged.messages.size(), c.messages) << c.name;
    }
    // The second copy differs in time, text, handle and source kind, yet the shared GUID makes
    // them one message. The first list's id survives and the other id becomes an alias of it. Both
    // source kinds are listed in list order, and the evidence ID becomes the GUID form.
    const auto guid = LibraryMerge::merge({{msg("mac:1", 10, "hi", "G")}, {msg("b:5", 500, "other", "G", "x", false, SourceKind::iPhoneBackup)}});
    ASSERT_EQ(guid.messages.size(), 1u);
    EXPECT_EQ(guid.messages[0].id, "mac:1");
    EXPECT_EQ(guid.copyCounts.at("mac:1"), 2);
    EXPECT_EQ(guid.sources.at("mac:1"), (std::vector<SourceKind>{SourceKind::macMessages, SourceKind::iPhoneBackup}));
    EXPECT_EQ(guid.aliases.at("b:5"), "mac:1");
    EXPECT_EQ(guid.duplicatesRemoved, 1);
    EXPECT_EQ(guid.messages[0].evidenceID, "guid:G");
    EXPECT_EQ(guid.messages[0].mergedIDs, (std::vector<std::string>{"mac:1", "b:5"}));
    // The repeated id collapses to one message but is not counted in duplicatesRemoved.
    EXPECT_EQ(LibraryMerge::merge({{msg("mac:1", 10, "hi"), msg("mac:1", 10, "hi")}}).duplicatesRemoved, 0);
}

TEST(LibraryMerge, CombiningCopies) {
    // Differing texts: the latest edit wins, the other is an undated earlier version first.
    Message a = msg("mac:1", 10, "old", "G");
    a.previousVersions = {MessageVersion{Date{5}, "older"}};
    Message b = msg("b:1", 10, "new", "G");
    b.dateEdited = Date{20};
    // b's dateEdited of 20 makes its "new" text current. a's current "old" goes first among the
    // previous versions with no date, ahead of a's own dated "older".
    auto texts = LibraryMerge::merge({{a}, {b}});
    ASSERT_EQ(texts.messages.size(), 1u);
    EXPECT_EQ(texts.messages[0].text, "new");
    ASSERT_EQ(texts.messages[0].previousVersions.size(), 2u);
    EXPECT_FALSE(texts.messages[0].previousVersions[0].date);
    EXPECT_EQ(texts.messages[0].previousVersions[0].text, "old");
    EXPECT_EQ(texts.messages[0].previousVersions[1].text, "older");

    // An unsent copy beside one that still holds the text.
    Message unsent = msg("mac:2", 10, "", "U");
    unsent.isUnsent = true;
    unsent.dateUnsent = Date{30};
    Message held = msg("b:2", 10, "secret", "U", "+447700900123", false, SourceKind::iPhoneBackup);
    held.isEdited = true;
    // The unsent copy's flag and dateUnsent of 30 are kept. The text the backup copy still holds
    // is restored as both text and recoveredText, with the backup as its recorded source, and the
    // held copy's isEdited is not carried over.
    auto u = LibraryMerge::merge({{unsent}, {held}}).messages.at(0);
    EXPECT_TRUE(u.isUnsent);
    EXPECT_FALSE(u.isEdited);
    EXPECT_EQ(u.text, "secret");
    EXPECT_EQ(u.recoveredText, "secret");
    EXPECT_EQ(u.recoveredTextSources, std::vector<SourceKind>{SourceKind::iPhoneBackup});
    EXPECT_EQ(u.dateUnsent, Date{30});

    // WhatsApp database copies with different texts are edited.
    auto wa = LibraryMerge::merge({{msg("wa1:1", 10, "one", "W", "x", false, SourceKind::whatsAppBackup)},
                                   {msg("wa2:1", 10, "two", "W", "x", false, SourceKind::whatsAppBackup)}});
    // Both copies are whatsAppBackup with GUID W, so the differing texts set isEdited on the
    // single merged message.
    EXPECT_TRUE(wa.messages.at(0).isEdited);

    // The attachment with a local file wins and takes the missing type and size.
    Message withFile = msg("mac:3", 10, "pic");
    withFile.attachments = {Attachment("a1", "IMG.jpg", std::nullopt, std::nullopt, std::filesystem::path("/x/IMG.jpg"), true)};
    Message withType = msg("b:3", 10, "pic");
    withType.attachments = {Attachment("b1", "IMG.jpg", "image/jpeg", 1234, std::nullopt, false)};
    // withType is listed first, yet a1, the attachment with a local file, is kept. Its missing
    // mimeType and byteCount are filled from b1, after which attachmentRank gives 3.
    auto att = LibraryMerge::merge({{withType}, {withFile}}).messages.at(0);
    ASSERT_EQ(att.attachments.size(), 1u);
    EXPECT_EQ(att.attachments[0].id, "a1");
    EXPECT_EQ(att.attachments[0].mimeType, "image/jpeg");
    EXPECT_EQ(att.attachments[0].byteCount, 1234);
    EXPECT_EQ(LibraryMerge::attachmentRank(att.attachments[0]), 3);
}

TEST(LibraryMerge, PropertiesOnRandomLists) {
    // The fixed seed makes every round repeat exactly, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        const int sources = 1 + static_cast<int>(random() % 4);
        std::vector<std::vector<Message>> lists(sources);
        std::size_t itemCount = 0;
        for (int s = 0; s < sources; ++s) {
            std::set<std::string> ids;
            const int n = static_cast<int>(random() % 60);
            for (int i = 0; i < n; ++i) {
                const int base = static_cast<int>(random() % 30);
                // Only 80 ids are possible per source, so repeats within a list are common.
                // itemCount counts distinct ids per source, which merge must account for as either
                // kept or removed.
                const std::string id = "s" + std::to_string(s) + ":" + std::to_string(random() % 80);
                std::optional<std::string> guid;
                if (random() % 2) guid = "g" + std::to_string(base);
                // Messages with the same base share a time of base*3 plus 0 to 2.0 s in 0.5 steps,
                // the same text, the same handle and the same optional GUID, so many of them merge
                // across sources.
                lists[s].push_back(msg(id, base * 3.0 + (random() % 5) * 0.5, "t" + std::to_string(base % 7), guid,
                                       "+4477009001" + std::to_string(base % 3)));
                if (ids.insert(id).second) ++itemCount;
            }
        }
        const auto merged = LibraryMerge::merge(lists);
        // Every distinct input id ends up as an output message or as a removed duplicate.
        EXPECT_EQ(merged.messages.size() + static_cast<std::size_t>(merged.duplicatesRemoved), itemCount);
        std::set<std::string> outIDs;
        for (const auto& m : merged.messages) outIDs.insert(m.id);
        // Each alias target is the id of a surviving message.
        for (const auto& [from, to] : merged.aliases) EXPECT_TRUE(outIDs.count(to)) << to;
        for (std::size_t i = 1; i < merged.messages.size(); ++i) {
            const auto& a = merged.messages[i - 1];
            const auto& b = merged.messages[i];
            // The output is sorted by date, non-decreasing.
            EXPECT_LE(a.date, b.date);
        }
        for (const auto& m : merged.messages) {
            std::set<std::string> prefixes;
            // Copies folded into one message come from distinct sources, judged by the id prefix
            // before ':', and copyCounts equals the number of merged ids.
            for (const auto& id : m.mergedIDs) EXPECT_TRUE(prefixes.insert(id.substr(0, id.find(':'))).second) << m.id;
            EXPECT_EQ(static_cast<std::size_t>(merged.copyCounts.at(m.id)), m.mergedIDs.size());
        }
    }
}

TEST(LibraryMerge, StopsWhenTheTaskIsCancelled) {
    auto flag = std::make_shared<TaskCancelFlag>();
    flag->cancel();
    CurrentTask::Binding binding(flag);
    // The flag is cancelled before the call, so even a one-message merge throws Cancelled.
    EXPECT_THROW(LibraryMerge::merge({{msg("mac:1", 1, "x")}}), Cancelled);
}
