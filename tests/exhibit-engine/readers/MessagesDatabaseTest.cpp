/*
 * Tests MessagesDatabase, which validates a chat.db and reads its chats, members, message records,
 * attachments, statistics and owner handle. Its SQL adapts to whichever tables and columns exist.
 * Databases come from the builder in modern, old, required-only, view-bearing or upper-case form,
 * or from raw SQL through makeDatabase, and each is opened with MessagesDatabase::copying. The
 * static helpers for handle cleaning and reaction GUIDs are checked with case tables.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "exhibit-engine/readers/MessagesDatabase.h"
#include "support/MessagesDatabaseBuilder.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"
#include "support/TypedStreamBuilder.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using testsupport::Cell;
using testsupport::MessagesDatabaseBuilder;
using Builder = MessagesDatabaseBuilder;
using Strings = std::vector<std::string>;
namespace ts = testsupport::typedstream;

namespace {

// Nanoseconds per second. Dates multiplied by it are stored in nanoseconds and are expected to
// read back as the same seconds.
constexpr std::int64_t ns = 1000000000;

// Returns the MessagesDatabaseError message, or "opened" if copying succeeds. Any other exception
// type passes through to the test.
std::string reasonOf(const fs::path& db) {
    try {
        MessagesDatabase::copying(db);
    } catch (const MessagesDatabaseError& e) {
        return e.message();
    }
    return "opened";
}

TEST(MessagesDatabaseTest, Validation) {
    testsupport::TempDir dir("validate");
    testsupport::makeEmptyFile(dir / "empty.db");
    EXPECT_EQ(reasonOf(dir / "empty.db"), "Not a readable Messages database: the database is empty");
    testsupport::makeDatabase(dir / "other.db", "CREATE TABLE notes (x);");
    // A file with only unrelated tables gets the same "empty" message as a zero-byte file. The
    // missing-table message appears only once one of the required tables exists.
    EXPECT_EQ(reasonOf(dir / "other.db"), "Not a readable Messages database: the database is empty");
    testsupport::makeDatabase(dir / "nojoin.db", "CREATE TABLE message (x); CREATE TABLE chat (x);");
    EXPECT_EQ(reasonOf(dir / "nojoin.db"),
              "Not a readable Messages database: the table(s) chat_message_join are missing");
    testsupport::makeDatabase(dir / "onlymessage.db", "CREATE TABLE message (x);");
    EXPECT_EQ(reasonOf(dir / "onlymessage.db"),
              "Not a readable Messages database: the table(s) chat, chat_message_join are missing");
    testsupport::makeDatabase(dir / "upper.db",
                              "CREATE TABLE Message (x); CREATE TABLE CHAT (x); CREATE TABLE chat_message_JOIN (x);");
    // Required table names are matched regardless of letter case.
    EXPECT_EQ(reasonOf(dir / "upper.db"), "opened");
    testsupport::writeFile(dir / "garbage.db", std::string(4096, 'x'));
    // Random bytes must throw, but the test does not fix which exception type.
    EXPECT_THROW(MessagesDatabase::copying(dir / "garbage.db"), std::exception);
    EXPECT_THROW(MessagesDatabase::copying(dir / "missing.db"), SQLiteReaderError);
    {
        Builder b(dir / "required.db", {.onlyRequiredTables = true});
    }
    auto db = MessagesDatabase::copying(dir / "required.db");
    EXPECT_EQ(db->viewIssue(), std::nullopt);
    EXPECT_EQ(db->messageCount(), 0);
    EXPECT_TRUE(db->chats().empty());
    // Once the reader is closed, messageCount gives nullopt instead of throwing.
    db->reader()->close();
    EXPECT_EQ(db->messageCount(), std::nullopt);
}

// A view that takes the place of handle or attachment, under any letter case, produces the note,
// and the note lists every such view. A view with another name, such as handles, does not.
TEST(MessagesDatabaseTest, ViewNote) {
    testsupport::TempDir dir("views");
    struct Case {
        Builder::Options options;
        std::string extraSQL;
        std::optional<std::string> note;
    } cases[] = {
        {{.handleAsView = true}, "",
         "the database has a view in place of the table(s) handle, which Courtleaf does not read; senders, members "
         "or attachments may be missing and conversations may be split"},
        {{.handleAsView = true, .attachmentAsView = true}, "",
         "the database has a view in place of the table(s) handle, attachment, which Courtleaf does not read; "
         "senders, members or attachments may be missing and conversations may be split"},
        {{.onlyRequiredTables = true}, "CREATE VIEW HANDLE AS SELECT 1 AS id;",
         "the database has a view in place of the table(s) handle, which Courtleaf does not read; senders, members "
         "or attachments may be missing and conversations may be split"},
        {{.onlyRequiredTables = true}, "CREATE VIEW handles AS SELECT 1 AS id;", std::nullopt},
        {{}, "", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path path = dir / ("v" + std::to_string(n++) + ".db");
        {
            Builder b(path, c.options);
            if (!c.extraSQL.empty()) b.fixture().exec(c.extraSQL);
        }
        auto db = MessagesDatabase::copying(path);
        EXPECT_EQ(db->viewIssue(), c.note) << n;
    }
}

// The owner handle is chosen from outgoing rows. Cleaned destination caller IDs are counted, with
// account used only when the caller ID yields nothing. Phone numbers rank first, then the higher
// count, then text order.
TEST(MessagesDatabaseTest, OwnHandle) {
    testsupport::TempDir dir("own");
    struct Row {
        std::optional<std::string> destination, account;
        int times;
        std::int64_t fromMe = 1;
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::optional<std::string> expected;
    } cases[] = {
        {"phone numbers first", {{"E:me@example.com", std::nullopt, 40}, {"+447700900123", std::nullopt, 3}},
         "+447700900123"},
        {"higher count wins", {{"a@x", std::nullopt, 5}, {"b@x", std::nullopt, 9}}, "b@x"},
        {"equal counts: text order", {{"b@x", std::nullopt, 2}, {"a@x", std::nullopt, 2}}, "a@x"},
        {"account only when the caller id gives nothing",
         {{std::nullopt, "p:+15551234567", 1}, {"", "acc@x", 1}, {"e:", std::nullopt, 1}, {"0", std::nullopt, 1}},
         "+15551234567"},
        {"nothing usable", {{std::nullopt, std::nullopt, 2}, {"e:", "0", 1}}, std::nullopt},
        {"incoming rows are not counted", {{"in@x", std::nullopt, 9, 0}, {"out@x", std::nullopt, 1}}, "out@x"},
        {"letter case counts separately", {{"A@x", std::nullopt, 2}, {"a@x", std::nullopt, 1}, {"a@x", std::nullopt, 2}},
         "a@x"},
    };
    // Each case gets its own database, numbered by n, and all rows go into one chat.
    int n = 0;
    for (const Case& c : cases) {
        const fs::path path = dir / ("o" + std::to_string(n++) + ".db");
        {
            Builder b(path);
            const auto chat = b.addChat({.guid = "c"});
            for (const Row& r : c.rows)
                for (int i = 0; i < r.times; ++i)
                    b.addMessage(chat, {.isFromMe = r.fromMe, .account = r.account, .destinationCallerID = r.destination});
        }
        // In the letter-case case, A@x has 2 and a@x has 1 + 2 = 3, so a@x wins. Without folding
        // case, the two spellings are counted apart.
        EXPECT_EQ(MessagesDatabase::copying(path)->ownHandle(), c.expected) << c.what;
    }
    // Without is_from_me every row counts.
    testsupport::makeDatabase(dir / "nofrom.db",
                              "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, account TEXT); CREATE TABLE chat (x);"
                              "CREATE TABLE chat_message_join (chat_id, message_id);"
                              "INSERT INTO message (account) VALUES ('e:someone@x'), ('e:someone@x');");
    // The table has no is_from_me column, so both rows count. Once the e: prefix is removed, their
    // account gives someone@x.
    EXPECT_EQ(MessagesDatabase::copying(dir / "nofrom.db")->ownHandle(), "someone@x");
}

// Cleaning trims spaces, a no-break space and a newline, and removes a leading p: or e: prefix in
// either letter case. Empty text, "0", "e:" and "E:e:" give nullopt, while "p:" alone is returned
// unchanged.
TEST(MessagesDatabaseTest, CleanHandle) {
    struct Case {
        std::optional<std::string> in, out;
    } cases[] = {
        {std::nullopt, std::nullopt},   {" p:+15551234567 ", "+15551234567"}, {"E:Me@Example.com", "Me@Example.com"},
        {"e:", std::nullopt},           {"0", std::nullopt},                 {"e:x", "x"},
        {"p:", "p:"},                   {"  ", std::nullopt},                {"E:e:", std::nullopt},
        {"\u00A0me@x\n", "me@x"},
    };
    for (const Case& c : cases) EXPECT_EQ(MessagesDatabase::cleanHandle(c.in), c.out) << c.in.value_or("(none)");
}

TEST(MessagesDatabaseTest, ChatsMembersAndStatistics) {
    testsupport::TempDir dir("chats");
    const fs::path path = dir / "chat.db";
    {
        Builder b(path);
        // ann2 is Ann's number written another way. senderHandles reports it exactly as stored.
        const auto ann = b.addHandle("+447700900123"), ann2 = b.addHandle("tel:+44 7700 900123"),
                   bob = b.addHandle("bob@x"), carl = b.addHandle("carl@x"), dora = b.addHandle("dora@x");
        // The empty groupID reads as nullopt. lastAddressedHandle "e:" cleans to nothing, so
        // ownHandle comes from accountLogin "E:me@x", giving me@x.
        const auto group = b.addChat({.guid = "g", .displayName = "Trip", .style = 43, .groupID = "",
                                      .lastAddressedHandle = "e:", .accountLogin = "E:me@x"});
        b.addMember(group, ann);
        b.addMember(group, bob);
        b.addMember(group, bob);  // joined twice: listed once
        // Ann (another writing) and Carl write; Dora is named by a member event.
        b.addMessage(group, {.text = "a", .date = Cell::integer(100), .handleID = ann2});
        // A date stored in nanoseconds, which reads as 470000000 seconds.
        b.addMessage(group, {.text = "b", .date = Cell::integer(470000000 * ns), .handleID = carl});
        b.addMessage(group, {.text = "c", .date = Cell::integer(0), .handleID = bob});
        b.addMessage(group, {.date = Cell::integer(300), .handleID = carl, .itemType = 1, .otherHandle = dora});
        b.addMessage(group, {.text = "r", .date = Cell::integer(400), .handleID = bob, .associatedMessageGUID = "p:0/X",
                             .associatedMessageType = 2000});
        b.addMessage(group, {.text = "text date", .date = Cell::text("2015-11-20 10:00:00"), .handleID = bob});
        b.addMessage(group, {.text = "far", .date = Cell::integer(4000000000), .handleID = bob});
        // A chat with no GUID gets the name "chat-2". It has no style and two members, which makes
        // it a group.
        const auto styleless = b.addChat({.guid = std::nullopt, .style = std::nullopt});
        b.addMember(styleless, ann);
        b.addMember(styleless, carl);
        // An empty GUID also gets a generated name, "chat-3". Style 45 makes it not a group
        // despite three members. lastAddressedHandle "p:+1" cleans to +1.
        const auto notGroup = b.addChat({.guid = "", .displayName = "Named", .style = 45, .lastAddressedHandle = "p:+1"});
        b.addMember(notGroup, ann);
        b.addMember(notGroup, bob);
        b.addMember(notGroup, carl);
        // Shares the group's GUID but is a separate row. It is listed last and holds only a
        // reaction and an event.
        const auto onlyReactions = b.addChat({.guid = "g"});  // same GUID as the group
        b.addMessage(onlyReactions, {.text = "r", .associatedMessageType = 2001});
        b.addMessage(onlyReactions, {.text = "e", .itemType = 2});
    }
    auto db = MessagesDatabase::copying(path);
    const auto chats = db->chats();
    ASSERT_EQ(chats.size(), 4u);
    const auto& g = chats[0];
    EXPECT_EQ(g.guid, "g");
    EXPECT_TRUE(g.isGroup());
    EXPECT_EQ(g.handles, (Strings{"+447700900123", "bob@x"}));
    // Carl wrote and Dora was named by a member event, but neither is a member, so both are
    // listed. The other writing of Ann's number is not.
    EXPECT_EQ(g.formerMembers, (Strings{"carl@x", "dora@x"}));
    EXPECT_EQ(g.groupID, std::nullopt);
    EXPECT_EQ(g.displayName, "Trip");
    EXPECT_EQ(g.ownHandle, "me@x");
    EXPECT_EQ(chats[1].guid, "chat-2");
    EXPECT_TRUE(chats[1].isGroup());  // no style, two members
    EXPECT_EQ(chats[2].guid, "chat-3");
    EXPECT_FALSE(chats[2].isGroup());  // the style decides
    EXPECT_TRUE(chats[2].formerMembers.empty());
    EXPECT_EQ(chats[2].ownHandle, "+1");
    EXPECT_EQ(chats[3].guid, "g");

    const auto stats = db->chatStatistics();
    ASSERT_EQ(stats.count(1), 1u);
    EXPECT_EQ(stats.at(1).count, 5);  // a, b, c, text date, far; not the event or the reaction
    EXPECT_EQ(stats.at(1).first, platform::Date{0});
    EXPECT_EQ(stats.at(1).last, platform::Date{470000000});  // MAX compares stored numbers: the ns row
    // Chat 4 holds only a reaction and an event, so it has no statistics entry.
    EXPECT_EQ(stats.count(4), 0u);
    // Rows are content when their reaction type is outside 2000 to 3999 and their item type is 0
    // or null. The filter uses the alias it is given.
    EXPECT_EQ(db->contentFilter("m"),
              "(m.associated_message_type IS NULL OR m.associated_message_type NOT BETWEEN 2000 AND 3999) AND "
              "(m.item_type IS NULL OR m.item_type = 0)");
    const auto senders = db->senderHandles();
    // Bob only sends after the group's first row, Ann's writing comes first, and so on.
    EXPECT_EQ(senders.at(1), (Strings{"tel:+44 7700 900123", "carl@x", "bob@x", "dora@x"}));
}

// A database with only minimal columns and no handle, attachment or handle-join tables must still
// read. Missing columns become NULL, nothing is joined, and the filter becomes "1".
TEST(MessagesDatabaseTest, OldSchemaAndMissingTables) {
    testsupport::TempDir dir("old");
    testsupport::makeDatabase(dir / "bare.db",
                              "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER);"
                              "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, guid TEXT);"
                              "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER);"
                              "INSERT INTO chat (guid) VALUES ('c');"
                              "INSERT INTO message (text, date) VALUES ('hello', 5);"
                              "INSERT INTO chat_message_join VALUES (1, 1), (1, 1);");
    auto db = MessagesDatabase::copying(dir / "bare.db");
    EXPECT_EQ(db->contentFilter("m"), "1");
    const std::string query = db->messageQuery();
    EXPECT_NE(query.find("NULL AS attributedBody, NULL AS attributedBody_size"), std::string::npos);
    EXPECT_NE(query.find("NULL AS handle, NULL AS other_handle_id"), std::string::npos);
    EXPECT_EQ(query.find("LEFT JOIN"), std::string::npos);
    const auto chats = db->chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].displayName, std::nullopt);
    // The message is joined to chat 1 twice but comes back once.
    const auto messages = db->messages(1);
    ASSERT_EQ(messages.size(), 1u);  // joined twice, read once
    EXPECT_EQ(messages[0].text, "hello");
    EXPECT_EQ(messages[0].handle, std::nullopt);
    EXPECT_EQ(messages[0].date, platform::Date{5});
    EXPECT_FALSE(messages[0].hasAttributedBody);
    EXPECT_TRUE(db->senderHandles().empty());
    EXPECT_TRUE(db->memberHandles().empty());
    EXPECT_TRUE(db->attachments(1).empty());
}

// The same conversation written into a modern and an old database gives the same records.
TEST(MessagesDatabaseTest, OldAndNewSchemaAgree) {
    testsupport::TempDir dir("schemas");
    // The same rows go into a modern and an old schema. The records and chats read from both must
    // be equal.
    for (Builder::Schema schema : {Builder::Schema::modern, Builder::Schema::old}) {
        Builder b(dir / (schema == Builder::Schema::modern ? "new.db" : "old.db"), {.schema = schema});
        const auto ann = b.addHandle("+447700900123");
        const auto chat = b.addChat({.guid = "c", .chatIdentifier = "+447700900123"});
        b.addMember(chat, ann);
        b.addMessage(chat, {.guid = "m1", .text = "hi", .date = Cell::integer(470000000), .handleID = ann,
                            .account = "e:me@x"});
        const auto m2 = b.addMessage(chat, {.guid = "m2", .attributedBody = ts::attributedString("body only"),
                                           .date = Cell::integer(470000100), .isFromMe = 1});
        const auto a = b.addAttachment({.guid = "a1", .filename = "~/Library/Messages/Attachments/x.jpg",
                                        .mimeType = "image/jpeg", .totalBytes = 42, .transferName = "x.jpg"});
        b.joinAttachment(m2, a);
        // The attachment is joined twice but listed once.
        b.joinAttachment(m2, a);
    }
    auto modern = MessagesDatabase::copying(dir / "new.db");
    auto old = MessagesDatabase::copying(dir / "old.db");
    const auto a = modern->messages(1), b = old->messages(1);
    EXPECT_EQ(a, b);
    ASSERT_EQ(a.size(), 2u);
    // m2 has no text column value, so its text comes from the decoded attributedBody.
    EXPECT_EQ(a[1].text, "body only");
    EXPECT_TRUE(a[1].hasAttributedBody);
    ASSERT_EQ(a[1].attachments.size(), 1u);
    EXPECT_EQ(a[1].attachments[0].transferName, "x.jpg");
    // ownHandle is the message's account with the e: prefix removed.
    EXPECT_EQ(a[0].ownHandle, "me@x");
    EXPECT_EQ(a[0].handle, "+447700900123");
    EXPECT_EQ(modern->chats(), old->chats());
}

TEST(MessagesDatabaseTest, MessageRecords) {
    testsupport::TempDir dir("records");
    const fs::path path = dir / "chat.db";
    std::int64_t chat = 0, chat2 = 0;
    {
        Builder b(path);
        const auto ann = b.addHandle("ann@x");
        chat = b.addChat({.guid = "c"});
        chat2 = b.addChat({.guid = "c2"});
        // attributedBody is decoded when text is null, and also when text is only U+FFFC, as in
        // the next row.
        b.addMessage(chat, {.guid = "null-text", .attributedBody = ts::attributedString("decoded"), .date = Cell::integer(1)});
        b.addMessage(chat, {.guid = "orc-text", .text = "\uFFFC", .attributedBody = ts::attributedString("decoded 2"),
                            .date = Cell::integer(2)});
        // A body that cannot be decoded leaves empty text and sets bodyUndecodable. When text is
        // present, as in the next row, it is used as is and the flag stays clear.
        b.addMessage(chat, {.guid = "undecodable", .attributedBody = "garbage", .date = Cell::integer(3)});
        b.addMessage(chat, {.guid = "text wins", .text = "shown", .attributedBody = "garbage", .date = Cell::integer(4)});
        // A message date of 0 is kept as a date, but a read date of 0 means unread and comes back
        // as nullopt.
        b.addMessage(chat, {.guid = "zero", .text = "z", .date = Cell::integer(0), .dateRead = Cell::integer(0)});
        // A date stored as text reads as no date.
        b.addMessage(chat, {.guid = "text date", .text = "t", .date = Cell::text("2015-11-20 10:00:00")});
        b.addMessage(chat, {.guid = "s", .text = "s", .date = Cell::integer(470000000), .dateRead = Cell::real(470000001.5)});
        b.addMessage(chat, {.guid = "ns", .text = "n", .date = Cell::integer(470000000 * ns)});
        // This negative date reads as no date.
        b.addMessage(chat, {.guid = "far", .text = "f", .date = Cell::integer(-2000000000)});
        // No text, no attachment and an edit date: the message counts as unsent, not edited.
        // "edited" below has an attachment, so it counts as edited instead.
        b.addMessage(chat, {.guid = "unsent", .date = Cell::integer(5), .dateEdited = Cell::integer(6)});
        const auto edited = b.addMessage(chat, {.guid = "edited", .date = Cell::integer(7), .dateEdited = Cell::integer(8)});
        // A retraction date makes the message unsent even though it has text.
        const auto retracted =
            b.addMessage(chat, {.guid = "retracted", .text = "x", .date = Cell::integer(9), .dateRetracted = Cell::integer(10)});
        b.addMessage(chat, {.guid = "reaction", .text = "Liked", .date = Cell::integer(11), .handleID = ann,
                            .associatedMessageGUID = "p:3/GUID-1", .associatedMessageType = 2001,
                            .associatedMessageEmoji = "\U0001F44D"});
        // The invalid byte in the title is replaced with U+FFFD.
        b.addMessage(chat, {.guid = "rename", .date = Cell::integer(12), .itemType = 2, .groupTitle = "New \xFF name"});
        const auto shared = b.addAttachment({.guid = "a"});
        b.joinAttachment(edited, shared);
        b.joinAttachment(retracted, shared);
        // The retracted message is also joined to chat2, so chat2 gets it with its attachment.
        b.joinMessage(chat2, retracted);
    }
    auto db = MessagesDatabase::copying(path);
    const auto records = db->messages(chat);
    std::map<std::string, MessagesDatabase::MessageRecord> byGUID;
    // Keyed by GUID. The size check confirms that no two records share one.
    for (const auto& r : records) byGUID[*r.guid] = r;
    ASSERT_EQ(byGUID.size(), records.size());
    EXPECT_EQ(byGUID["null-text"].text, "decoded");
    EXPECT_FALSE(byGUID["null-text"].bodyUndecodable);
    EXPECT_EQ(byGUID["orc-text"].text, "decoded 2");
    EXPECT_EQ(byGUID["undecodable"].text, "");
    EXPECT_TRUE(byGUID["undecodable"].bodyUndecodable);
    EXPECT_TRUE(byGUID["undecodable"].hasAttributedBody);
    EXPECT_EQ(byGUID["text wins"].text, "shown");
    EXPECT_FALSE(byGUID["text wins"].bodyUndecodable);
    EXPECT_EQ(byGUID["zero"].date, platform::Date{0});
    EXPECT_EQ(byGUID["zero"].dateRead, std::nullopt);
    EXPECT_EQ(byGUID["text date"].date, std::nullopt);
    EXPECT_EQ(byGUID["s"].date, byGUID["ns"].date);
    EXPECT_EQ(byGUID["s"].dateRead, platform::Date{470000001.5});
    EXPECT_EQ(byGUID["far"].date, std::nullopt);
    EXPECT_TRUE(byGUID["unsent"].isUnsent());
    EXPECT_FALSE(byGUID["unsent"].isEdited());
    EXPECT_FALSE(byGUID["edited"].isUnsent());  // it has an attachment
    EXPECT_TRUE(byGUID["edited"].isEdited());
    EXPECT_TRUE(byGUID["retracted"].isUnsent());
    const auto& reaction = byGUID["reaction"];
    EXPECT_TRUE(reaction.isReaction());
    EXPECT_EQ(reaction.reactionPart(), 3);
    EXPECT_EQ(reaction.reactionTargetGUID(), "GUID-1");
    EXPECT_EQ(reaction.associatedMessageEmoji, "\U0001F44D");
    EXPECT_EQ(reaction.handle, "ann@x");
    EXPECT_EQ(byGUID["rename"].groupTitle, "New \uFFFD name");
    EXPECT_EQ(byGUID["rename"].itemType, 2);
    // Results keep the stored order: date as stored (the text date sorts after numbers), then ROWID.
    EXPECT_EQ(*records.front().guid, "far");
    EXPECT_EQ(*records.back().guid, "text date");
    EXPECT_EQ(db->messages(chat2).size(), 1u);
    EXPECT_EQ(db->messages(chat2)[0].attachments.size(), 1u);
    // An unknown chat id gives an empty result.
    EXPECT_TRUE(db->messages(999).empty());
}

// The target GUID is the text after "p:N/", or after "bp:"; "p:ABC" without a slash is left
// unchanged. The part is the number after "p:" up to the slash and may carry a plus sign. It reads
// as 0 when it is missing, invalid, negative, above 10000, too long, or in the bp: form.
TEST(MessagesDatabaseTest, ReactionHelpers) {
    EXPECT_EQ(MessagesDatabase::reactionTargetGUID("p:1/ABC-123"), "ABC-123");
    EXPECT_EQ(MessagesDatabase::reactionTargetGUID("bp:ABC-123"), "ABC-123");
    EXPECT_EQ(MessagesDatabase::reactionTargetGUID("p:ABC"), "p:ABC");
    EXPECT_EQ(MessagesDatabase::reactionTargetGUID("ABC"), "ABC");
    struct Case {
        const char* guid;
        int part;
    } cases[] = {{"p:3/G", 3}, {"p:10001/G", 0}, {"p:-1/G", 0}, {"p:/G", 0}, {"p:x/G", 0}, {"p:10000/G", 10000},
                 {"p:+7/G", 7}, {"bp:3/G", 0}, {"p:99999999999999999999/G", 0}, {"p:3", 0}};
    for (const Case& c : cases) EXPECT_EQ(MessagesDatabase::reactionPart(c.guid), c.part) << c.guid;
    MessagesDatabase::MessageRecord r;
    // Reaction types are 2000 to 3999 inclusive.
    for (auto [type, reaction] : {std::pair{1999, false}, {2000, true}, {3999, true}, {4000, false}}) {
        r.associatedMessageType = type;
        EXPECT_EQ(r.isReaction(), reaction) << type;
    }
}

// A body just above 64 MiB never leaves SQLite. Slow (builds a 64 MiB blob).
TEST(MessagesDatabaseTest, SlowOversizedBlobs) {
    testsupport::TempDir dir("oversized");
    const fs::path path = dir / "chat.db";
    {
        Builder b(path);
        const auto chat = b.addChat({.guid = "c"});
        b.addMessage(chat, {.guid = "empty", .date = Cell::integer(1)});
        b.addMessage(chat, {.guid = "texted", .text = "hi", .date = Cell::integer(2)});
        b.addMessage(chat, {.guid = "summary", .text = "s", .date = Cell::integer(3)});
        // 67108865 is one byte over the 64 MiB cap of 67108864. The capped column reads as NULL,
        // while its size column still reports the length.
        b.fixture().exec("UPDATE message SET attributedBody = zeroblob(67108865) WHERE guid IN ('empty', 'texted');"
                         "UPDATE message SET message_summary_info = zeroblob(67108865) WHERE guid = 'summary';");
    }
    auto db = MessagesDatabase::copying(path);
    const auto records = db->messages(1);
    ASSERT_EQ(records.size(), 3u);
    // With no text, an oversized body leaves the message undecodable and sets oversizedData.
    EXPECT_TRUE(records[0].hasAttributedBody && records[0].bodyUndecodable && records[0].oversizedData);
    // Text is present, so the oversized body sets neither flag.
    EXPECT_TRUE(records[1].hasAttributedBody);
    EXPECT_FALSE(records[1].bodyUndecodable || records[1].oversizedData);
    // An oversized summary sets oversizedData and yields no previous versions.
    EXPECT_TRUE(records[2].oversizedData);
    EXPECT_FALSE(records[2].hasAttributedBody);
    EXPECT_TRUE(records[2].previousVersions.empty());
}

TEST(MessagesDatabaseTest, QueryTexts) {
    testsupport::TempDir dir("sql");
    {
        Builder b(dir / "chat.db");
    }
    auto db = MessagesDatabase::copying(dir / "chat.db");
    // Selects the blob only when it is within the cap, plus its length when it is a blob. When the
    // column does not exist, both become NULL under the same names.
    EXPECT_EQ(db->blobColumns("attributedBody"),
              "CASE WHEN length(m.attributedBody) <= 67108864 THEN m.attributedBody END AS attributedBody, CASE WHEN "
              "typeof(m.attributedBody) = 'blob' THEN length(m.attributedBody) END AS attributedBody_size");
    EXPECT_EQ(db->blobColumns("nope"), "NULL AS nope, NULL AS nope_size");
    // column returns "alias.name AS name" when the column exists, and "NULL AS name" otherwise.
    EXPECT_EQ(db->column("guid", "message", "m"), "m.guid AS guid");
    EXPECT_EQ(db->column("missing", "message", "m"), "NULL AS missing");
    const std::string query = db->messageQuery();
    // With the modern schema, handles and other handles are joined, and rows are read from the
    // join table for one bound chat id, ordered by date, then ROWID.
    EXPECT_NE(query.find("h.id AS handle, oh.id AS other_handle_id\nFROM chat_message_join cmj\n"), std::string::npos);
    EXPECT_NE(query.find("\nWHERE cmj.chat_id = ?\nORDER BY m.date, m.ROWID"), std::string::npos);
    EXPECT_NE(query.find(",\n       m.date_read AS date_read"), std::string::npos);
}

}  // namespace

namespace {

// Table names in another letter case are the same tables to SQLite and to the reader.
TEST(MessagesDatabaseTest, UpperCaseTableNames) {
    // With every table named in upper case, chats, members, message handles, attachments and
    // statistics must all still be found.
    testsupport::TempDir dir("upper");
    {
        Builder b(dir / "chat.db", {.upperCaseNames = true});
        const auto ann = b.addHandle("ann@x");
        const auto chat = b.addChat({.guid = "c"});
        b.addMember(chat, ann);
        const auto m = b.addMessage(chat, {.text = "hi", .date = Cell::integer(3), .handleID = ann});
        b.joinAttachment(m, b.addAttachment({.guid = "a"}));
    }
    auto db = MessagesDatabase::copying(dir / "chat.db");
    const auto chats = db->chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].handles, Strings{"ann@x"});
    const auto messages = db->messages(chats[0].rowID);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].handle, "ann@x");
    EXPECT_EQ(messages[0].attachments.size(), 1u);
    EXPECT_EQ(db->chatStatistics().at(chats[0].rowID).count, 1);
}

}  // namespace
