/*
 * Unit tests of WhatsAppChatStore on small databases built with ChatStorageBuilder. They cover
 * JID-to-handle conversion, coordinate text, opening errors and the owner guess, and which
 * sessions become conversations. They also cover missing optional tables and columns, unknown chat
 * ids, and message contents row by row: dates, attachments, senders, replies, events, date windows
 * and cancellation. standardChats builds a shared fixture, and open constructs a store whose
 * availability callback answers true for paths containing "yes".
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "support/ChatStorageBuilder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using testsupport::ChatStorageBuilder;
using Row = ChatStorageBuilder::MessageRow;
using Media = ChatStorageBuilder::MediaRow;

namespace {

// Builder fields take raw SQL, so text is quoted with q while values such as "NULL" or "1" are
// passed as they stand.
std::string q(const std::string& text) { return ChatStorageBuilder::quoted(text); }

// With no owner the store guesses one. An owner that is given, even an empty string, is kept as it
// is.
std::unique_ptr<WhatsAppChatStore> open(const fs::path& path, std::optional<std::string> owner = std::nullopt) {
    SourceInfo info;
    info.kind = SourceKind::whatsAppBackup;
    info.ownerHandle = std::move(owner);
    return std::make_unique<WhatsAppChatStore>(path, info, [](const std::string& p) { return p.find("yes") != std::string::npos; });
}

// Returns the error detail, or an empty string if the store opened.
std::string openError(const fs::path& path) {
    try {
        open(path);
    } catch (const WhatsAppImportError& error) {
        return error.detail();
    }
    return "";
}

// One-to-one chat 1, a group 2, the status list 3, a type-3 session 4, a
// session of notices only 5.
ChatStorageBuilder standardChats() {
    ChatStorageBuilder b;
    // Session 2 is a group through its type and has an empty name. Session 3 is the status list,
    // session 4 has type 3, session 5 holds only a notice, and session 6 has ZGROUPINFO set.
    b.session({1, q("4915112345678@s.whatsapp.net"), "NULL", "0", "NULL", "0"})
        .session({2, q("123-456@g.us"), "''", "1", "NULL", "0"})
        .session({3, q("status@broadcast"), "NULL", "0", "NULL", "0"})
        .session({4, q("49170@s.whatsapp.net"), q("Community"), "3", "NULL", "0"})
        .session({5, q("49171@s.whatsapp.net"), q("Quiet"), "0", "NULL", "0"})
        .session({6, q("x@example"), "NULL", "0", "7", "0"});
    // Members 1 and 3 share one JID under different names. Member 2 has a blank name and a push
    // name. Member 4's JID is the group's own.
    b.member({1, 2, q("4915100000001@s.whatsapp.net"), q("Ann Member"), q("Ann")})
        .member({2, 2, q("999999@lid"), q("  "), q("Bea")})
        .member({3, 2, q("4915100000001@s.whatsapp.net"), q("Second name"), "NULL"})
        .member({4, 2, q("123-456@g.us"), "NULL", "NULL"});
    b.pushName({"999999@lid", "Bea Push"}).pushName({"4915112345678@s.whatsapp.net", "Chris"});
    // Received messages name the owner in ZTOJID.
    b.message({.pk = 1, .chat = 1, .date = "100", .text = q("hello"), .stanzaID = q("S1"),
               .toJID = q("4917600000000@s.whatsapp.net")});
    b.message({.pk = 2, .chat = 1, .isFromMe = "1", .date = "200", .text = q("reply"), .stanzaID = q("S2"),
               .parent = "1"});
    // Type 10 makes this row a notice, so session 5 has no messages.
    b.message({.pk = 3, .chat = 5, .date = "50", .text = q("123"), .type = "10"});
    b.message({.pk = 4, .chat = 2, .date = "10", .text = q("group hi"), .groupMember = "2",
               .fromJID = q("123-456@g.us"), .toJID = q("4917600000000@s.whatsapp.net")});
    b.message({.pk = 5, .chat = 2, .date = "20", .text = q("who"), .fromJID = q("123-456@g.us")});
    b.message({.pk = 6, .chat = 3, .date = "20", .text = q("status")});
    b.message({.pk = 7, .chat = 4, .date = "20", .text = q("x")});
    b.message({.pk = 8, .chat = 6, .date = "20", .text = q("x")});
    return b;
}

}  // namespace

TEST(WhatsAppChatStoreTest, HandlesOfJIDs) {
    struct Case {
        std::string jid;
        std::optional<std::string> handle;
    };
    // Whitespace, including a no-break space, is trimmed, and the domain is compared without case.
    // A device suffix after a colon is dropped, and digits of any script get a plus. A user part
    // that is not all digits stays without a plus, and linked-id domains get the "WhatsApp ID "
    // prefix. Group, broadcast and blank JIDs give no handle. Text without a known domain keeps
    // the part before its first "@" when it has one: "a@b@c" gives "a", and "491@" gives "491"
    // without a plus.
    const std::vector<Case> cases = {
        {"4915112345678@s.whatsapp.net", "+4915112345678"},
        {"4915112345678:12@c.us", "+4915112345678"},
        {" \t4915112345678@S.WhatsApp.Net\xC2\xA0", "+4915112345678"},
        {"\xD9\xA1\xD9\xA2\xD9\xA3@s.whatsapp.net", "+\xD9\xA1\xD9\xA2\xD9\xA3"},  // Arabic-Indic digits
        {"49151abc@s.whatsapp.net", "49151abc"},
        {"205690463334636@lid", "WhatsApp ID 205690463334636"},
        {"205690463334636@hosted.lid", "WhatsApp ID 205690463334636"},
        {"123-456@g.us", std::nullopt},
        {"status@broadcast", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"plain text", "plain text"},
        {"@@4915@s.whatsapp.net", "+4915"},
        {"a@b@c", "a"},
        {":7@s.whatsapp.net", "+7"},
        {"@@", "@@"},
        {"491@", "491"},
    };
    for (const auto& c : cases) EXPECT_EQ(WhatsAppChatStore::handle(c.jid), c.handle) << c.jid;
}

TEST(WhatsAppChatStoreTest, CoordinateTexts) {
    // Whole numbers keep ".0", and values below 0.0001 switch to exponent form as with %g. The
    // last value keeps 15 significant digits.
    const std::vector<std::pair<double, std::string>> cases = {
        {52.52, "52.52"}, {13.0, "13.0"}, {-0.5, "-0.5"}, {0.0, "0.0"}, {0.00001, "1e-05"},
        {-0.000015, "-1.5e-05"}, {0.0001, "0.0001"}, {35.6385040283203, "35.6385040283203"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(WhatsAppChatStore::coordinateText(value), text) << text;
}

TEST(WhatsAppChatStoreTest, OpeningAndTheOwnerGuess) {
    testsupport::TempDir dir("wastore");
    // A missing file gives some error. A database without ZWACHATSESSION gives the fixed message.
    // 4096 bytes of 'g' are no database at all.
    EXPECT_EQ(openError(dir / "missing.sqlite").empty(), false);
    ChatStorageBuilder().without("ZWACHATSESSION").write(dir / "nosession.sqlite");
    EXPECT_EQ(openError(dir / "nosession.sqlite"), "this is not a WhatsApp chat database");
    testsupport::writeFile(dir / "garbage.sqlite", std::string(4096, 'g'));
    EXPECT_FALSE(openError(dir / "garbage.sqlite").empty());

    standardChats().write(dir / "chat.sqlite");
    // The guess comes from ZTOJID on received messages. Without that column there is no guess.
    EXPECT_EQ(open(dir / "chat.sqlite")->ownerHandle(), "+4917600000000");
    EXPECT_EQ(open(dir / "chat.sqlite", "")->ownerHandle(), "");
    EXPECT_EQ(open(dir / "chat.sqlite", "+1")->ownerHandle(), "+1");
    standardChats().without("ZWAMESSAGE.ZTOJID").write(dir / "noto.sqlite");
    EXPECT_EQ(open(dir / "noto.sqlite")->ownerHandle(), std::nullopt);
}

TEST(WhatsAppChatStoreTest, ConversationsListOnlyChatsWithMessages) {
    testsupport::TempDir dir("waconv");
    standardChats().write(dir / "chat.sqlite");
    auto store = open(dir / "chat.sqlite");
    const auto conversations = store->conversations();
    // Sessions 1, 2 and 6 are listed. The status list, the type-3 session and the notice-only
    // session are left out.
    ASSERT_EQ(conversations.size(), 3u);
    const Participant owner{"+4917600000000", std::nullopt, true};

    EXPECT_EQ(conversations[0].id, "1");
    // The partner name is NULL, so the push name of the partner's JID becomes the title.
    EXPECT_EQ(conversations[0].title, "Chris");  // push name, no partner name
    EXPECT_EQ(conversations[0].participants,
              (std::vector<Participant>{{"+4915112345678", "Chris", false}, owner}));
    EXPECT_EQ(conversations[0].messageCount, 2);
    EXPECT_EQ(conversations[0].firstDate, platform::Date{100});

    EXPECT_EQ(conversations[1].id, "2");
    EXPECT_TRUE(conversations[1].isGroup);
    // The empty session name gives the generic group title.
    EXPECT_EQ(conversations[1].title, "WhatsApp group");
    EXPECT_EQ(conversations[1].groupID, "123-456@g.us");
    // The member whose JID is the group's gives no participant, and the blank name gives way to
    // the push name. The second member under Ann's JID shows the same name as the first, and the
    // owner comes last.
    EXPECT_EQ(conversations[1].participants,
              (std::vector<Participant>{{"+4915100000001", "Ann Member", false},
                                        {"WhatsApp ID 999999", "Bea Push", false},
                                        {"+4915100000001", "Ann Member", false},
                                        owner}));
    // A session is a group through ZGROUPINFO too.
    EXPECT_EQ(conversations[2].id, "6");
    // Session 6 is a group through ZGROUPINFO alone.
    EXPECT_TRUE(conversations[2].isGroup);
}

TEST(WhatsAppChatStoreTest, MissingOptionalTablesAndColumns) {
    testsupport::TempDir dir("wamissing");
    standardChats()
        .without("ZWAGROUPMEMBER")
        .without("ZWAPROFILEPUSHNAME")
        .without("ZWAMEDIAITEM")
        .without("ZWAMESSAGE.ZMESSAGETYPE")
        .without("ZWAMESSAGE.ZSTANZAID")
        .without("ZWACHATSESSION.ZPARTNERNAME")
        .without("ZWACHATSESSION.ZGROUPINFO")
        .write(dir / "old.sqlite");
    auto store = open(dir / "old.sqlite");
    // Without ZMESSAGETYPE the notice row of session 5 counts as a message, so four sessions are
    // listed.
    const auto conversations = store->conversations();
    // Without message types the notice-only session counts as well.
    ASSERT_EQ(conversations.size(), 4u);
    // With no partner name and no push-name table, the title falls back to the handle.
    EXPECT_EQ(conversations[0].title, "+4915112345678");
    // Without the member table the group has only the owner.
    EXPECT_EQ(conversations[1].participants.size(), 1u);  // the owner alone
    EXPECT_EQ(conversations[2].id, "5");
    const auto contents = store->contents("1");
    ASSERT_EQ(contents.messages.size(), 2u);
    EXPECT_EQ(contents.messages[0].guid, std::nullopt);
    // Without ZSTANZAID there is no guid, and the evidence id falls back to "id:" plus the row
    // key.
    EXPECT_EQ(contents.messages[0].evidenceID, "id:1");
    // The parent has no guid, so the reply has no link.
    EXPECT_EQ(contents.messages[1].replyToGUID, std::nullopt);
}

TEST(WhatsAppChatStoreTest, UnknownChatsAreNotFound) {
    testsupport::TempDir dir("wanotfound");
    standardChats().write(dir / "chat.sqlite");
    auto store = open(dir / "chat.sqlite");
    // An empty, unknown, padded, non-numeric, overflowing, sign-only or hex id is not found.
    for (const char* id : {"", "99", "1 ", " 1", "x", "99999999999999999999", "+", "0x1"}) {
        try {
            store->contents(id);
            ADD_FAILURE() << id;
        } catch (const WhatsAppImportError& error) {
            EXPECT_EQ(error.detail(), "chat not found");
        }
    }
    // A leading plus is accepted, so "+1" reads session 1. Session 3 is missing from the list but
    // can still be read.
    EXPECT_EQ(store->contents("+1").messages.size(), 2u);
    // Sessions that are not listed can still be read.
    EXPECT_EQ(store->contents("3").messages.size(), 1u);
}

TEST(WhatsAppChatStoreTest, ChatContentsRowByRow) {
    testsupport::TempDir dir("wacontents");
    ChatStorageBuilder b;
    b.session({1, q("4915112345678@s.whatsapp.net"), q("Dana"), "0", "NULL", "0"});
    b.session({2, q("123-456@g.us"), q("Team"), "1", "NULL", "0"});
    b.member({1, 2, q("205690463334636@lid"), "NULL", "NULL"});
    b.pushName({"4915199999999@s.whatsapp.net", "Eve Push"});
    // Media 1's path gains a "Message" prefix, keeps its MIME type and byte count, and is
    // available because it contains "yes".
    b.media({1, q("/Media/yes/x.jpg"), q("image/png"), "NULL", q("A caption"), "1234", "NULL", "NULL"});
    // A path with ".." gives no attachment and the message keeps its empty text.
    b.media({2, q("Media/../../etc/passwd"), "NULL", "NULL", q("nope"), "NULL", "NULL", "NULL"});
    // An invalid MIME type gives way to text/vcard, taken from the .VCF extension, and the contact
    // name becomes the text. The path has no "yes", so the file is not available.
    b.media({3, q("Media/card.VCF"), q("no slash"), q("Ann"), "NULL", "NULL", "NULL", "NULL"});
    // A title with coordinates becomes the location text and replaces the row's stored text.
    b.media({4, "NULL", "NULL", "NULL", q("Cafe"), "NULL", "52.52", "13.0"});
    // Coordinates 0.0, 0.0 do not make a location, so message 8 keeps its text "kept".
    b.media({5, "NULL", "NULL", "NULL", "NULL", "NULL", "0.0", "0.0"});
    b.media({6, "NULL", "NULL", q("Bob"), "NULL", "NULL", "NULL", "NULL"});
    // The NUL byte in the path means message 12 gets no attachment.
    b.media({7, "'Media/a' || char(0) || 'b.jpg'", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"});
    b.media({8, "NULL", "NULL", "NULL", "NULL", "NULL", "0.00001", "-0.5"});
    // A NULL date falls back to the sent date, 5.
    b.message({.pk = 1, .chat = 1, .date = "NULL", .sentDate = "5", .text = q("sent date only"), .stanzaID = q("A")});
    b.message({.pk = 2, .chat = 1, .date = "0", .text = q("at the reference date"), .stanzaID = q("B")});
    // With neither date set, the row is left out and counted as undated.
    b.message({.pk = 3, .chat = 1, .date = "NULL", .text = q("undated")});
    b.message({.pk = 4, .chat = 1, .date = "10", .mediaItem = "1"});
    b.message({.pk = 19, .chat = 1, .date = "9", .text = "X'CAFE'"});  // a BLOB, not UTF-8: repaired
    b.message({.pk = 5, .chat = 1, .date = "11", .text = "''", .mediaItem = "2"});
    b.message({.pk = 6, .chat = 1, .date = "12", .type = "4", .mediaItem = "3"});
    b.message({.pk = 7, .chat = 1, .date = "13", .text = q("stored"), .type = "5", .mediaItem = "4"});
    b.message({.pk = 8, .chat = 1, .date = "14", .text = q("kept"), .type = "5", .mediaItem = "5"});
    b.message({.pk = 9, .chat = 1, .date = "15", .type = "4", .mediaItem = "6"});
    // Type 14 is marked unsent and has empty text.
    b.message({.pk = 10, .chat = 1, .date = "16", .type = "14"});
    // Type 9, with or without a media row, gets the placeholder text.
    b.message({.pk = 11, .chat = 1, .date = "17", .type = "9"});
    b.message({.pk = 12, .chat = 1, .date = "18", .type = "9", .mediaItem = "7"});
    // Type 10 becomes a notice event with guid "wa:N". Type 6 with group event type 1 becomes a
    // group notification that carries its text.
    b.message({.pk = 13, .chat = 1, .date = "19", .text = q("42"), .type = "10", .stanzaID = q("N")});
    b.message({.pk = 14, .chat = 1, .date = "20", .text = q("Ann joined"), .type = "6", .groupEventType = "1"});
    // 7e11 is read as nanoseconds, 7e11 / 1e9 = 700 seconds. Ordering uses the stored value, so
    // this row still comes last.
    b.message({.pk = 15, .chat = 1, .date = "7e11", .text = q("nanoseconds"), .stanzaID = q("C"), .parent = "13"});
    b.message({.pk = 16, .chat = 1, .date = "701", .text = q("reply"), .parent = "2"});
    b.message({.pk = 17, .chat = 1, .date = "702", .type = "5", .mediaItem = "8"});
    // 1e300 is out of range and is counted as undated, making 2 with message 3.
    b.message({.pk = 18, .chat = 1, .date = "1e300", .text = q("absurd")});
    // A linked-id member is shown as "WhatsApp ID ..." and sets usesLinkedIDs.
    b.message({.pk = 20, .chat = 2, .date = "1", .text = q("from lid"), .groupMember = "1"});
    // The group's own JID as sender gives "Unknown member" with the row's push name.
    b.message({.pk = 21, .chat = 2, .date = "2", .text = q("group jid"), .fromJID = q("123-456@g.us"),
               .pushName = q("Row Push")});
    // A sender found through fromJID gets the push name from the push-name table.
    b.message({.pk = 22, .chat = 2, .date = "3", .text = q("eve"), .fromJID = q("4915199999999@s.whatsapp.net")});
    // A message from the owner uses the owner handle that was given.
    b.message({.pk = 23, .chat = 2, .isFromMe = "1", .date = "4", .text = q("mine")});
    b.write(dir / "chat.sqlite");
    auto store = open(dir / "chat.sqlite", "+4917600000000");

    const auto all = store->contents("1");
    EXPECT_EQ(all.undated, 2);  // NULL dates and 1e300
    EXPECT_FALSE(all.usesLinkedIDs);
    std::vector<std::string> ids, texts;
    for (const auto& m : all.messages) {
        ids.push_back(m.id);
        texts.push_back(m.text);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "19", "4", "5", "6", "7", "8", "9", "10", "11", "12", "16", "17", "15"}));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "sent date only",
                         "at the reference date",
                         "\xEF\xBF\xBD\xEF\xBF\xBD",
                         "A caption",
                         "",
                         "Contact card: Ann",
                         "location: Cafe https://maps.google.com/?q=52.52,13.0",
                         "kept",
                         "Contact card: Bob",
                         "",
                         "[WhatsApp message of type 9 without readable content]",
                         "[WhatsApp message of type 9 without readable content]",
                         "reply",
                         "location: https://maps.google.com/?q=1e-05,-0.5",
                         "nanoseconds",
                     }));
    EXPECT_EQ(all.messages[0].date, platform::Date{5});
    EXPECT_EQ(all.messages[1].date, platform::Date{0});
    EXPECT_EQ(all.messages[14].date, platform::Date{700});
    const Attachment& photo = all.messages[3].attachments.at(0);
    EXPECT_EQ(photo.id, "wa-media-4");
    EXPECT_EQ(photo.filename, "x.jpg");
    EXPECT_EQ(photo.storedPath, "Message/Media/yes/x.jpg");
    EXPECT_EQ(photo.mimeType, "image/png");
    EXPECT_EQ(photo.byteCount, 1234);
    EXPECT_TRUE(photo.isAvailable);
    EXPECT_TRUE(all.messages[4].attachments.empty());  // ".." path
    EXPECT_EQ(all.messages[5].attachments.at(0).mimeType, "text/vcard");
    EXPECT_FALSE(all.messages[5].attachments.at(0).isAvailable);
    EXPECT_TRUE(all.messages[11].attachments.empty());  // NUL in the path
    EXPECT_TRUE(all.messages[9].isUnsent);
    EXPECT_EQ(all.messages[0].sender, (Participant{"+4915112345678", "Dana", false}));
    EXPECT_EQ(all.messages[12].replyToGUID, "wa:B");
    EXPECT_EQ(all.messages[14].replyToGUID, "wa:N");  // a reply to a notice
    ASSERT_EQ(all.events.size(), 2u);
    EXPECT_EQ(all.events[0].systemText, "WhatsApp system notice (code 10); the details are not stored in readable form");
    EXPECT_EQ(all.events[0].guid, "wa:N");
    EXPECT_EQ(all.events[1].systemText, "WhatsApp group notification (event code 1): Ann joined");

    // Bounds are inclusive; a reply whose parent lies outside has no link.
    const auto window = store->contents("1", platform::Date{11}, platform::Date{701});
    EXPECT_EQ(window.messages.front().id, "5");
    EXPECT_EQ(window.messages.back().id, "15");
    EXPECT_EQ(window.messages.back().replyToGUID, "wa:N");
    EXPECT_EQ(window.messages[window.messages.size() - 2].id, "16");
    EXPECT_EQ(window.messages[window.messages.size() - 2].replyToGUID, std::nullopt);
    EXPECT_EQ(window.undated, 2);

    const auto group = store->contents("2");
    EXPECT_TRUE(group.usesLinkedIDs);
    ASSERT_EQ(group.messages.size(), 4u);
    EXPECT_EQ(group.messages[0].sender, (Participant{"WhatsApp ID 205690463334636", std::nullopt, false}));
    EXPECT_EQ(group.messages[1].sender, (Participant{"Unknown member", "Row Push", false}));
    EXPECT_EQ(group.messages[2].sender, (Participant{"+4915199999999", "Eve Push", false}));
    EXPECT_EQ(group.messages[3].sender, (Participant{"+4917600000000", std::nullopt, true}));

    // A stop check between rows.
    int rows = 0;
    // The stop check runs once per row. It returns true on its fourth call, and Cancelled is
    // thrown right then, so rows ends at 4.
    EXPECT_THROW(store->contents("1", std::nullopt, std::nullopt, [&] { return ++rows > 3; }), Cancelled);
    EXPECT_EQ(rows, 4);
    store->close();
    // After close, reading throws.
    EXPECT_ANY_THROW(store->contents("1"));
}
