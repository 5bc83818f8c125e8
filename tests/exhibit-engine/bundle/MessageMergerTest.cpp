/*
 * Tests MessageMerger, which folds copies of one message found in several sources into one. It
 * picks a base copy by richness, fills it from the other copies, and groups conversations across
 * sources. The copy() helper gives each message one phone sender, incoming direction and a Mac
 * source by default, so each case varies only what it names. Results carry the kept messages, the
 * count of removed duplicates, aliases from dropped IDs to kept IDs, and each kept message's
 * source kinds.
 */
#include <gtest/gtest.h>

#include "exhibit-engine/bundle/MessageMerger.h"

using namespace courtleaf;

namespace {

Message copy(std::string id, double date, std::string text, std::optional<std::string> guid = std::nullopt,
             std::string handle = "+4915112345678", bool fromMe = false, SourceKind source = SourceKind::macMessages) {
    Message m;
    m.id = std::move(id);
    m.date = platform::Date{date};
    m.text = std::move(text);
    m.guid = std::move(guid);
    m.sender.handle = std::move(handle);
    m.isFromMe = fromMe;
    m.source = source;
    return m;
}

}  // namespace

// A shared GUID joins copies whatever their time and text. With a GUID on one side only, copies
// join within 2.0 seconds but not at 2.5. Different GUIDs never join, and direction must agree.
// National and international forms of one number count as one sender. Attachment-only copies join
// even with different file names, and texts compare by Unicode canonical equivalence.
TEST(MessageMerger, WhichCopiesAreOneMessage) {
    struct Case {
        const char* name;
        std::vector<std::vector<Message>> lists;
        std::size_t messages;
    };
    Message attachA = copy("a", 10, "");
    attachA.attachments = {Attachment("x", "one.jpg", std::nullopt, 1, std::nullopt)};
    Message attachB = copy("b", 11, "", "G2");
    attachB.attachments = {Attachment("y", "two.jpg", std::nullopt, 1, std::nullopt)};
    const std::vector<Case> cases{
        {"same GUID, ten minutes and texts apart", {{copy("a", 0, "hi", "G")}, {copy("b", 600, "hello", "G")}}, 1},
        {"no GUID on one side, 2.0 s", {{copy("a", 0, "hi", "G")}, {copy("b", 2.0, "hi")}}, 1},
        {"no GUID on one side, 2.5 s", {{copy("a", 0, "hi", "G")}, {copy("b", 2.5, "hi")}}, 2},
        {"different GUIDs, same second", {{copy("a", 0, "hi", "G1")}, {copy("b", 0, "hi", "G2")}}, 2},
        {"owner and not", {{copy("a", 0, "hi", std::nullopt, "x", true)}, {copy("b", 0, "hi")}}, 2},
        {"national and international sender", {{copy("a", 0, "hi")}, {copy("b", 1, "hi", std::nullopt, "015112345678")}}, 1},
        {"other sender", {{copy("a", 0, "hi")}, {copy("b", 1, "hi", std::nullopt, "ann@example.com")}}, 2},
        {"attachment-only messages", {{attachA}, {attachB}}, 1},
        {"canonically equal texts", {{copy("a", 0, "Caf\u00e9")}, {copy("b", 1, "Cafe\u0301")}}, 1},
    };
    for (const Case& c : cases) {
        std::size_t input = 0;
        for (const auto& l : c.lists) input += l.size();
        const MergedMessages merged = MessageMerger::merge(c.lists);
        EXPECT_EQ(merged.messages.size(), c.messages) << c.name;
        // Each input message is either kept or counted as a removed duplicate.
        EXPECT_EQ(merged.messages.size() + static_cast<std::size_t>(merged.duplicatesRemoved), input) << c.name;
        EXPECT_TRUE(merged.copyCounts.empty());
    }
    // Empty source lists give empty results and zero removals.
    const MergedMessages empty = MessageMerger::merge({{}, {}});
    EXPECT_TRUE(empty.messages.empty() && empty.sources.empty() && empty.aliases.empty());
    EXPECT_EQ(empty.duplicatesRemoved, 0);
}

// keptID maps a dropped copy's ID to the kept one and returns unknown IDs unchanged. sources lists
// the kinds of all copies in input order.
TEST(MessageMerger, BaseCopyAliasesAndSources) {
    // A tie keeps the first copy as base.
    MergedMessages tie = MessageMerger::merge({{copy("a", 0, "hi", "G")}, {copy("b", 1, "hi", "G", "+4915112345678", false, SourceKind::iPhoneBackup)}});
    ASSERT_EQ(tie.messages.size(), 1u);
    EXPECT_EQ(tie.messages[0].id, "a");
    EXPECT_EQ(tie.keptID("b"), "a");
    EXPECT_EQ(tie.keptID("zz"), "zz");
    EXPECT_EQ(tie.sources.at("a"), (std::vector<SourceKind>{SourceKind::macMessages, SourceKind::iPhoneBackup}));

    // One attachment file (10) beats read, delivered, GUID and name (5): the later copy becomes the base.
    Message plain = copy("a", 0, "pic", "G");
    plain.dateRead = platform::Date{5};
    plain.dateDelivered = platform::Date{4};
    plain.sender.displayName = "Ann";
    plain.attachments = {Attachment("x", "p.jpg", std::nullopt, std::nullopt, std::nullopt)};
    Message rich = copy("b", 1, "pic");
    rich.attachments = {Attachment("y", "p.jpg", "image/jpeg", 99, std::filesystem::path("/tmp/p.jpg"))};
    // The plain copy's attachment has no type, size or file, so it adds nothing to the score.
    EXPECT_EQ(MessageMerger::richness(plain), 5);
    EXPECT_EQ(MessageMerger::richness(rich), 10);
    // Both copies are in one list yet still merge. The richer copy keeps its own ID and date,
    // while the GUID, read date and sender name it lacks come from the other copy.
    const MergedMessages merged = MessageMerger::merge({{plain, rich}});
    ASSERT_EQ(merged.messages.size(), 1u);
    const Message& m = merged.messages[0];
    EXPECT_EQ(m.id, "b");
    EXPECT_EQ(m.date, platform::Date{1});
    EXPECT_EQ(m.guid, "G");
    EXPECT_EQ(m.dateRead, platform::Date{5});
    EXPECT_EQ(m.sender.displayName, "Ann");
    EXPECT_EQ(merged.aliases, (std::map<std::string, std::string>{{"a", "b"}}));
}

// combine takes the winner first and the other copy second. When the winner is edited and the
// texts differ, the loser's text becomes an undated previous version. An unedited winner records
// none.
TEST(MessageMerger, CombineEditsUnsentAndVersions) {
    Message winner = copy("w", 0, "new");
    winner.isEdited = true;
    Message loser = copy("l", 0, "old");
    EXPECT_EQ(MessageMerger::combine(winner, loser).previousVersions, (std::vector<MessageVersion>{{std::nullopt, "old"}}));
    winner.isEdited = false;
    EXPECT_TRUE(MessageMerger::combine(winner, loser).previousVersions.empty());
    // The loser's edit is newer: its text wins and the winner's becomes a version.
    loser.isEdited = true;
    loser.dateEdited = platform::Date{50};
    const Message newer = MessageMerger::combine(winner, loser);
    EXPECT_EQ(newer.text, "old");
    EXPECT_EQ(newer.previousVersions, (std::vector<MessageVersion>{{std::nullopt, "new"}}));
    EXPECT_TRUE(newer.isEdited);
    EXPECT_EQ(newer.dateEdited, platform::Date{50});

    // An unsent winner keeps empty text and moves the other copy's text into recoveredText. Its
    // own dateEdited becomes dateUnsent, leaving dateEdited empty.
    Message unsent = copy("u", 0, "");
    unsent.isUnsent = true;
    unsent.dateEdited = platform::Date{9};
    Message kept = copy("k", 0, "the text");
    const Message gone = MessageMerger::combine(unsent, kept);
    EXPECT_TRUE(gone.isUnsent);
    EXPECT_EQ(gone.text, "");
    EXPECT_EQ(gone.recoveredText, "the text");
    EXPECT_EQ(gone.dateUnsent, platform::Date{9});
    EXPECT_FALSE(gone.dateEdited);

    // A copy whose body could not be decoded takes the text of the other copy.
    Message undecodable = copy("x", 0, "");
    undecodable.bodyUndecodable = true;
    EXPECT_EQ(MessageMerger::combine(undecodable, kept).text, "the text");

    // addVersion dates an undated version that has the same text, skips the current text and empty
    // text, and sorts the list by date.
    Message r = copy("r", 0, "now");
    r.previousVersions = {{std::nullopt, "a"}, {platform::Date{3}, "c"}};
    MessageMerger::addVersion({platform::Date{7}, "a"}, r);
    MessageMerger::addVersion({platform::Date{1}, "b"}, r);
    MessageMerger::addVersion({platform::Date{1}, "now"}, r);
    MessageMerger::addVersion({std::nullopt, ""}, r);
    // The undated "a" took the date 7; "b" joined; the sort is by date.
    EXPECT_EQ(r.previousVersions, (std::vector<MessageVersion>{
                                      {platform::Date{1}, "b"}, {platform::Date{3}, "c"}, {platform::Date{7}, "a"}}));
}

// Conversations join when their non-owner participants match after handles are normalised. That
// covers national and international forms of one number and e-mail addresses in any case. Group
// chats join by the group part of their ID. Chats with no other participants join by equal ID. A
// merged group takes the earliest firstDate of its members.
TEST(MessageMerger, ConversationGrouping) {
    auto chat = [](std::string id, std::vector<std::string> handles, SourceKind source, bool group = false) {
        Conversation c;
        c.id = std::move(id);
        c.isGroup = group;
        c.source = source;
        c.participants.push_back({"owner-" + c.id, std::nullopt, true});
        for (auto& h : handles) c.participants.push_back({h, std::nullopt, false});
        return c;
    };
    Conversation national = chat("1", {"015112345678"}, SourceKind::iPhoneBackup);
    national.firstDate = platform::Date{500};
    Conversation international = chat("2", {"+4915112345678"}, SourceKind::macMessages);
    international.firstDate = platform::Date{300};
    Conversation mailA = chat("3", {"Ann@Example.com"}, SourceKind::macMessages);
    Conversation mailB = chat("4", {"ann@example.com"}, SourceKind::iPhoneBackup);
    // The group part after the separator and ";+;" is "chat123", which equals groupB's ID.
    // groupC's ID "z" differs, so it stays alone even though its chatIdentifier ends in chat123.
    Conversation groupA = chat("src\x1fiMessage;+;chat123", {"x"}, SourceKind::macMessages, true);
    Conversation groupB = chat("chat123", {"y"}, SourceKind::iPhoneBackup, true);
    Conversation groupC = chat("z", {"y"}, SourceKind::iPhoneBackup, true);
    groupC.chatIdentifier = "a;chat123";
    Conversation alone1 = chat("solo", {}, SourceKind::macMessages);
    Conversation alone2 = chat("solo", {}, SourceKind::whatsAppMac);
    const auto merged = MessageMerger::mergeConversations(
        {national, international, mailA, mailB, groupA, groupB, groupC, alone1, alone2});
    // Five groups result: the two numbers, the two addresses, groupA with groupB, groupC alone,
    // and the two solo chats.
    ASSERT_EQ(merged.size(), 5u);
    // The first input member stays primary although the other member has the earlier date.
    // sourceKinds follows member order.
    EXPECT_EQ(merged[0].primary.id, "1");
    EXPECT_EQ(merged[0].members.size(), 2u);
    EXPECT_EQ(merged[0].firstDate, platform::Date{300});
    EXPECT_EQ(merged[0].sourceKinds(), (std::vector<SourceKind>{SourceKind::iPhoneBackup, SourceKind::macMessages}));
    EXPECT_EQ(merged[1].members.size(), 2u);
    EXPECT_EQ(merged[2].members.size(), 2u);  // the two group chats by group part
    EXPECT_EQ(merged[3].primary.id, "z");
    EXPECT_EQ(merged[4].members.size(), 2u);
    EXPECT_TRUE(MessageMerger::mergeConversations({}).empty());

    // Two international numbers both match a local one: it stays apart.
    const auto map = ExportHandleNormalizer::canonicalMap({"+4915112345678", "+4315112345678", "015112345678"});
    EXPECT_EQ(map.at("015112345678"), ExportHandleNormalizer::normalize("015112345678"));
    // groupPart returns what follows the separator and then ";+;". With nothing after the
    // separator it returns what comes before it, and text without either marker is returned whole.
    EXPECT_EQ(MessageMerger::groupPart("a\x1f" "b;+;c"), "c");
    EXPECT_EQ(MessageMerger::groupPart("plain"), "plain");
    EXPECT_EQ(MessageMerger::groupPart("x\x1f"), "x");
    EXPECT_EQ(MessageMerger::groupPart(";;"), ";;");
}
