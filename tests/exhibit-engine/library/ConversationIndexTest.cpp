/*
 * Tests for ConversationIndex, which merges chats from several sources into one listing. They
 * build chats with the helpers below, or read a real chat.db, and check which chats merge into one
 * entry and which stay apart, along with the merged ids, titles, participants, dates, counts and
 * member lists. The last test also covers a source that fails while the index is built.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "exhibit-engine/library/ConversationIndex.h"
#include "exhibit-engine/library/OpenSource.h"
#include "exhibit-engine/library/SourceDiscovery.h"
#include "support/BackupBuilder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using platform::Date;

namespace {

// Builds a participant who is not the device owner, with an optional display name.
Participant other(std::string handle, std::optional<std::string> name = std::nullopt) {
    return Participant{std::move(handle), std::move(name), false};
}
// Builds the owner's participant; the default handle is the owner number these tests use, and ""
// gives an owner with no handle.
Participant me(std::string handle = "+447700900001") { return Participant{std::move(handle), std::nullopt, true}; }

// Builds a chat whose firstDate is always 100 before last, so chat("a", …, 5, 100) spans Date{0}
// to Date{100}. An empty title falls back to ConversationIndex::namesTitle of the participants,
// which makes the chat carry a names-only title.
Conversation chat(std::string id, std::vector<Participant> people, long long count, double last, bool group = false,
                  std::string title = "") {
    Conversation c;
    c.id = std::move(id);
    c.participants = std::move(people);
    c.messageCount = count;
    c.firstDate = Date{last - 100};
    c.lastDate = Date{last};
    c.isGroup = group;
    c.title = title.empty() ? ConversationIndex::namesTitle(c) : title;
    return c;
}

// Holds a built index; find searches its conversations one by one and returns null when no entry
// has the id.
struct Built {
    ConversationIndex index;
    const LibraryConversation* find(const std::string& id) const {
        for (const auto& c : index.conversations)
            if (c.id == id) return &c;
        return nullptr;
    }
};

// Pairs each chat with its source entry as a ConversationMember, in list order, and passes "44" as
// the calling code; the tests depend on it to treat "07700 900123" and "+447700900123" as one
// number.
Built build(const std::vector<std::pair<std::string, Conversation>>& list) {
    std::vector<Conversation> chats;
    std::vector<ConversationMember> members;
    for (const auto& [entry, c] : list) {
        chats.push_back(c);
        members.push_back({entry, c.id});
    }
    return {ConversationIndex::fromChats(chats, members, std::string("44"))};
}

}  // namespace

// The same number is spelled three ways across three one-to-one chats in two sources. The
// owner-only chat, the two-person chat and the group "g" must each stay separate, so four entries
// are expected.
TEST(ConversationIndex, OnePersonAcrossChatsAndSources) {
    const auto built = build({
        {"mac", chat("a", {other("+447700900123"), me()}, 5, 100)},
        {"mac", chat("b", {other("07700 900123"), me()}, 7, 200)},
        {"backup-1", chat("c", {other("+44 7700 900123", "Ann"), me()}, 10, 150)},
        {"backup-1", chat("lonely", {me()}, 3, 50)},
        {"backup-1", chat("pair", {other("+447700900555"), other("+447700900666"), me()}, 2, 40)},
        {"backup-1", chat("g", {other("+447700900123"), me()}, 4, 60, true, "Team")},
    });
    const auto& index = built.index;
    ASSERT_EQ(index.conversations.size(), 4u);
    const auto& ann = index.conversations[0];
    EXPECT_EQ(ann.id.rfind("with:", 0), 0u);
    // Twelve, not 5+7+10 = 22; it equals the two mac chats (5+7) together.
    EXPECT_EQ(ann.conversation.messageCount, 12);
    EXPECT_EQ(ann.sourceIDs, (std::vector<std::string>{"mac", "backup-1"}));
    EXPECT_EQ(index.members.at(ann.id),
              (std::vector<ConversationMember>{{"mac", "a"}, {"mac", "b"}, {"backup-1", "c"}}));
    EXPECT_EQ(ann.conversation.title, "Ann");  // a names-only title recomputed from the merged participants
    ASSERT_EQ(ann.conversation.participants.size(), 2u);
    EXPECT_EQ(ann.conversation.participants[0].handle, "+44 7700 900123");  // the primary's form, named
    EXPECT_TRUE(ann.conversation.participants[1].isMe);
    // lastDate is b's 200; firstDate is a's 100−100 = 0, the earliest of 0, 100 and 50.
    EXPECT_EQ(ann.conversation.lastDate, Date{200});
    EXPECT_EQ(ann.conversation.firstDate, Date{0});
    // The group keeps the chat: form of id, with no group: id.
    EXPECT_TRUE(built.find("group:g") == nullptr);
    EXPECT_NE(built.find("chat:backup-1:lonely"), nullptr);
    EXPECT_NE(built.find("chat:backup-1:pair"), nullptr);
    // The group with the same person stays apart.
    const auto* group = built.find("chat:backup-1:g");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->conversation.title, "Team");
}

// a's GUID tail "chat1" matches b's chatIdentifier, and b shares groupID "G-1" with c. That joins
// all three, although a and c share no key. d and e hold the same text "K" in different fields and
// stay two entries.
TEST(ConversationIndex, GroupsJoinByGUIDTailIdentifierAndThroughAThird) {
    Conversation a = chat("iMessage;+;chat1", {other("+447700900001"), other("+447700900002"), me()}, 3, 10, true);
    Conversation b = chat("SMS;+;chat1", {other("+447700900001", "Bo"), other("+447700900002", "Cy"), me()}, 4, 20,
                          true, "Book club");
    b.chatIdentifier = "chat1";
    b.groupID = "G-1";
    Conversation c = chat("x", {other("+447700900003"), me()}, 2, 30, true);
    c.groupID = "G-1";
    Conversation d = chat("y", {other("+447700900004"), me()}, 1, 5, true);
    d.chatIdentifier = "K";  // the same key text as e's group id, but no key shared with it
    Conversation e = chat("z", {other("+447700900005"), me()}, 1, 4, true);
    e.groupID = "K";
    const auto built = build({{"mac", a}, {"backup-1", b}, {"backup-1", c}, {"mac", d}, {"mac", e}});
    const auto& index = built.index;
    ASSERT_EQ(index.conversations.size(), 3u);
    const auto& club = index.conversations[0];
    EXPECT_EQ(club.conversation.title, "Book club");  // named in one source only
    EXPECT_EQ(index.members.at(club.id).size(), 3u);
    // The merged entry takes its id from a, the first listed member.
    EXPECT_EQ(club.id, "chat:mac:iMessage;+;chat1");  // the key of the first chat, which has no identifier
    EXPECT_NE(built.find("group:K"), nullptr);
    // The second entry whose key text is "K" gets the "#2" suffix.
    EXPECT_NE(built.find("group:K#2"), nullptr);
    EXPECT_EQ(index.members.at("group:K").front().chatID, "y");
    EXPECT_EQ(index.members.at("group:K#2").front().chatID, "z");
}

TEST(ConversationIndex, MergedParticipantsKeepEachPersonOnce) {
    Conversation p = chat("p", {other("+447700900123", "Ann"), me(""), other("+447700900999")}, 1, 1, true);
    Conversation q = chat("q", {other("07700 900123"), other("+447700900999"), me("+447700900001"), other("+447700900777")},
                          1, 1, true);
    // p is passed as the primary, so its spellings win.
    const auto merged = ConversationIndex::mergedParticipants({p, q}, p);
    ASSERT_EQ(merged.size(), 4u);
    // Ann keeps p's spelling, not q's "07700 900123".
    EXPECT_EQ(merged[0].handle, "+447700900123");
    EXPECT_EQ(merged[1].handle, "+447700900999");  // former in p, current in q: once, as a current member
    EXPECT_TRUE(merged[2].isMe);
    EXPECT_EQ(merged[2].handle, "+447700900001");  // the first non-empty own handle
    EXPECT_EQ(merged[3].handle, "+447700900777");
    EXPECT_FALSE(merged[3].isMe);
    // Only a GUID of exactly three ';'-separated parts yields its last part; two or four parts
    // come back unchanged, and ";;" yields its empty third part.
    EXPECT_EQ(ConversationIndex::guidTail("a;b;c"), "c");
    EXPECT_EQ(ConversationIndex::guidTail("a;b"), "a;b");
    EXPECT_EQ(ConversationIndex::guidTail("a;b;c;d"), "a;b;c;d");
    EXPECT_EQ(ConversationIndex::guidTail(";;"), "");
}

// The real chat.db as this Mac and, copied, as a backup's sms.db; a third
// source closed before listing fails between them.
TEST(ConversationIndex, RealDatabaseInTwoSourcesWithAFailingOneBetween) {
    const fs::path chatDB = testsupport::sharedDataDir() / "messages/chat.db";
    // Without the sample database the test is skipped locally but fails when the CI variable is
    // set.
    if (!fs::exists(chatDB)) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("index");
    const fs::path home = dir / "home";
    fs::create_directories(home / "Library/Messages");
    fs::copy_file(chatDB, home / "Library/Messages/chat.db");
    testsupport::BackupBuilder b;
    b.addDatabaseFrom("HomeDomain", "Library/SMS/sms.db", chatDB);
    b.write(home / "Library/Application Support/MobileSync/Backup/one");
    // Expects two sources from the home folder and backup root: the Mac first, then the backup.
    const auto result = SourceDiscovery::discoverSources({home, home / "Library/Application Support/MobileSync/Backup", {}});
    ASSERT_EQ(result.sources.size(), 2u);
    auto mac = SourceOpening::openMac(result.sources[0], home);
    auto backup = SourceOpening::openBackup(result.sources[1], *result.sources[1].backup);
    // A second handle on the same backup; closing its source makes listing it fail.
    auto broken = SourceOpening::openBackup(result.sources[1], *result.sources[1].backup);
    broken->source()->close();

    // The broken source sits between the good ones, so the test shows one failure neither aborts
    // the build nor drops the backup after it.
    const auto index = ConversationIndex::build({mac, broken, backup});
    ASSERT_EQ(index.problems.size(), 1u);
    EXPECT_EQ(index.problems[0].kind(), LibraryError::Case::backupUnreadable);
    // Each remaining entry merges the same chat from both copies of the database.
    ASSERT_EQ(index.conversations.size(), 2u);  // the two chats that still hold messages
    for (const auto& c : index.conversations) {
        EXPECT_EQ(c.sourceIDs, (std::vector<std::string>{"mac", backup->entryID()}));
        EXPECT_EQ(index.members.at(c.id).size(), 2u);
    }
    EXPECT_EQ(index.conversations[0].conversation.messageCount + index.conversations[1].conversation.messageCount, 10);
}
