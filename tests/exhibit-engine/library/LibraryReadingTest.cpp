/*
 * Tests LibraryReading, which reads a conversation's messages, events and calls from several
 * opened sources and merges them. The ReadingTest fixture copies a sample chat.db into a fake
 * home, and also into a built backup with one message's text altered. It writes a valid Mac call
 * history and a backup call history that is not a database. It then discovers both sources and
 * opens the Mac first and the backup second. The tests cover event keys and ordering, one chat
 * merged across Mac and backup, calls read while one source fails, notes for undated and oversized
 * messages, and cancellation between members.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "exhibit-engine/library/ConversationIndex.h"
#include "exhibit-engine/library/LibraryReading.h"
#include "exhibit-engine/library/SourceDiscovery.h"
#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "support/BackupBuilder.h"
#include "support/CallHistoryBuilder.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using platform::Date;
using testsupport::Cell;

namespace {

// Builds a rename event with a fixed actor; only the date, title and optional GUID vary between
// calls.
ConversationEvent renamed(double seconds, std::string title, std::optional<std::string> guid = std::nullopt) {
    ConversationEvent e;
    e.id = "e" + std::to_string(seconds);
    e.guid = std::move(guid);
    e.date = Date{seconds};
    e.kind = ConversationEvent::Kind::renamed;
    e.actor = Participant{"+447700900123", std::nullopt, false};
    e.newTitle = std::move(title);
    return e;
}

// The real chat.db as this Mac and, with a few messages changed, as a
// backup's sms.db; a call history on the Mac and a broken one in the backup.
class ReadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        chatDB = testsupport::sharedDataDir() / "messages/chat.db";
        // Missing sample data skips the test locally, but fails it when CI is set so the suite
        // cannot pass without running.
        if (!fs::exists(chatDB)) {
            if (std::getenv("CI")) FAIL() << "sample data missing";
            GTEST_SKIP() << "no sample data";
        }
        fs::create_directories(home / "Library/Messages");
        fs::copy_file(chatDB, home / "Library/Messages/chat.db");
        const fs::path changed = dir / "sms.db";
        // The backup copy differs only in ROWID 2's text. Merging should therefore keep one
        // message and hold the other text as an earlier version.
        fs::copy_file(chatDB, changed);
        {
            // The block ends the fixture's lifetime before the altered file is added to the
            // backup.
            testsupport::SQLiteFixture db(changed);
            db.exec("UPDATE message SET text = 'Hi Eireanne, changed in the backup' WHERE ROWID = 2;");
        }
        const fs::path calls = home / "Library/Application Support/CallHistoryDB/CallHistory.storedata";
        fs::create_directories(calls.parent_path());
        {
            testsupport::CallHistoryBuilder history(calls);
            // Two dated outgoing calls to different numbers, then a record with a null date that
            // readCalls must leave out and count in a note.
            history.add({.date = Cell::real(470000000), .duration = Cell::real(61), .originated = Cell::integer(1),
                         .address = Cell::text("+447775446518"), .callType = Cell::integer(1)});
            history.add({.date = Cell::real(470000500), .duration = Cell::real(5), .originated = Cell::integer(1),
                         .address = Cell::text("+447700900999"), .callType = Cell::integer(1)});
            history.add({.date = Cell::null(), .duration = Cell::real(5), .address = Cell::text("+447775446518")});
            history.close();
        }
        testsupport::BackupBuilder b;
        b.addFileFrom("HomeDomain", "Library/SMS/sms.db", changed);
        // The backup's call history is plain text, so reading calls from that source fails.
        b.addFile("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata", std::string_view("not a database"));
        b.write(root / "one");
        // root lies inside home, so one discovery finds both. The assertion and the indexing rely
        // on the Mac being listed first and the backup second.
        const auto found = SourceDiscovery::discoverSources({home, root, {}});
        ASSERT_EQ(found.sources.size(), 2u);
        mac = SourceOpening::openMac(found.sources[0], home);
        backup = SourceOpening::openBackup(found.sources[1], *found.sources[1].backup);
    }

    testsupport::TempDir dir{"reading"};
    fs::path home = dir / "home";
    fs::path root = dir / "home/Library/Application Support/MobileSync/Backup";
    fs::path chatDB;
    std::shared_ptr<OpenSource> mac, backup;
};

}  // namespace

TEST(LibraryReadingEvents, KeysRoundToWholeSeconds) {
    // 10.6 and 10.9 both round to 11 and merge. 10.4 rounds to 10 and 10.6 to 11, so they stay
    // apart.
    EXPECT_EQ(LibraryReading::mergeEvents({{renamed(10.6, "A")}, {renamed(10.9, "A")}}).size(), 1u);
    EXPECT_EQ(LibraryReading::mergeEvents({{renamed(10.4, "A")}, {renamed(10.6, "A")}}).size(), 2u);
    // Both events carry an empty GUID, which matches them despite different times and titles.
    EXPECT_EQ(LibraryReading::mergeEvents({{renamed(1, "A", "")}, {renamed(50, "B", "")}}).size(), 1u);
    // 10.5 rounds up to 11. The string is split after \x1f because a hex escape takes every
    // following hex digit, so "\x1f11" would be a single escape.
    EXPECT_EQ(LibraryReading::eventKey(renamed(10.5, "T")),
              "renamed\x1f" "11\x1f+447700900123\x1f\x1fT");
    // The input is unsorted within and across lists, and the result comes back in date order.
    const auto sorted = LibraryReading::mergeEvents({{renamed(30, "C"), renamed(10, "A")}, {renamed(20, "B")}});
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].newTitle, "A");
    EXPECT_EQ(sorted[2].newTitle, "C");
    // With no members the merge is empty and there are no notes.
    const auto none = LibraryReading::readConversation({}, std::nullopt);
    EXPECT_TRUE(none.merged.messages.empty());
    EXPECT_TRUE(none.notes.empty());
}

TEST_F(ReadingTest, RealChatsMergeAcrossTheMacAndABackup) {
    // The index built from both sources finds the conversation by its 8 messages, with the Mac
    // listed first among its sources.
    const auto index = ConversationIndex::build({mac, backup});
    const LibraryConversation* eireanne = nullptr;
    for (const auto& c : index.conversations)
        if (c.conversation.messageCount == 8) eireanne = &c;
    ASSERT_NE(eireanne, nullptr);
    EXPECT_EQ(eireanne->sourceIDs, (std::vector<std::string>{"mac", backup->entryID()}));
    std::vector<LibraryReading::Member> members;
    for (const auto& m : index.members.at(eireanne->id))
        members.emplace_back(m.entryID == "mac" ? mac : backup, m.chatID);
    const auto read = LibraryReading::readConversation(members, std::nullopt);
    ASSERT_EQ(read.merged.messages.size(), 8u);
    // All 8 messages exist in both sources, so 8 copies are removed and each kept id is the Mac's.
    EXPECT_EQ(read.merged.duplicatesRemoved, 8);
    for (const auto& m : read.merged.messages) {
        EXPECT_EQ(read.merged.copyCounts.at(m.id), 2) << m.id;
        EXPECT_EQ(m.id.rfind("mac:", 0), 0u);
        EXPECT_EQ(read.merged.sources.at(m.id),
                  (std::vector<SourceKind>{SourceKind::macMessages, SourceKind::iPhoneBackup}));
    }
    const Message& changed = read.merged.messages[1];
    // The Mac's text stays current and the backup's altered text becomes an undated earlier
    // version.
    EXPECT_EQ(changed.text.rfind("Hi Eireanne, I would get one", 0), 0u);
    ASSERT_EQ(changed.previousVersions.size(), 1u);
    EXPECT_EQ(changed.previousVersions[0].text, "Hi Eireanne, changed in the backup");
    EXPECT_FALSE(changed.previousVersions[0].date);
    // Backup ids have the form entryID:rowid and alias to the Mac id with the same row.
    EXPECT_EQ(read.merged.aliases.at(backup->entryID() + ":3"), "mac:3");
}

TEST_F(ReadingTest, CallsAcrossSourcesWithOneFailing) {
    Conversation one;
    one.participants = {Participant{"+447775446518", "Eireanne", false}, Participant{"me@x", std::nullopt, true}};
    // The Mac is passed twice, and the backup comes first.
    auto calls = LibraryReading::readCalls({backup, mac, mac}, one, std::nullopt);
    // Both Mac reads succeed and count as readable. The backup's unreadable history becomes a
    // failure and a note.
    EXPECT_EQ(calls.readableSources, 2);
    ASSERT_EQ(calls.failures.size(), 1u);
    ASSERT_EQ(calls.calls.size(), 1u);  // the Mac read twice still gives the call once
    // Only the +447775446518 call belongs to this conversation, and its participant takes the
    // conversation's display name.
    EXPECT_EQ(calls.calls[0].participant.displayName, "Eireanne");
    // The failure note comes first. The single null-dated record is counted once per Mac read,
    // giving 2.
    const std::vector<std::string> notes = {
        "iPhone backup: Calls not available from this source: its call history could not be read.",
        "2 call record(s) in the call history have a missing or damaged date and are not included."};
    EXPECT_EQ(calls.notes, notes);

    Conversation group = one;
    group.isGroup = true;
    // For a group conversation no call history is read: no calls, no readable sources and no
    // notes.
    const auto none = LibraryReading::readCalls({mac}, group, std::nullopt);
    EXPECT_TRUE(none.calls.empty());
    EXPECT_EQ(none.readableSources, 0);
    EXPECT_TRUE(none.notes.empty());
    // With only the failing source, the failure is still reported and nothing counts as readable.
    const auto onlyFailing = LibraryReading::readCalls({backup}, one, std::nullopt);
    EXPECT_EQ(onlyFailing.readableSources, 0);
    EXPECT_EQ(onlyFailing.failures.size(), 1u);
}

namespace {

// The index's members of the conversation with `messageCount` 8 (Eireanne's chat).
std::vector<LibraryReading::Member> eireanneMembers(const std::vector<std::shared_ptr<OpenSource>>& sources) {
    // The index is rebuilt, and each member is matched back to its open source by entry id. A
    // member whose entry id matches no given source is dropped.
    const auto index = ConversationIndex::build(sources);
    std::vector<LibraryReading::Member> members;
    for (const auto& c : index.conversations) {
        if (c.conversation.messageCount != 8) continue;
        for (const auto& m : index.members.at(c.id))
            for (const auto& s : sources)
                if (s->entryID() == m.entryID) members.emplace_back(s, m.chatID);
    }
    return members;
}

}  // namespace

// A message whose formatted text is over 64 MB is left unread and counted in a
// note, after the note on undated messages.
TEST_F(ReadingTest, OversizedDataIsNotedAfterUndatedMessages) {
    // A second home keeps this altered chat.db apart from the fixture's sources.
    const fs::path home2 = dir / "home2";
    fs::create_directories(home2 / "Library/Messages");
    const fs::path db = home2 / "Library/Messages/chat.db";
    fs::copy_file(chatDB, db);
    {
        testsupport::SQLiteFixture fixture(db);
        // ROWID 2 loses its text and gets a zero-filled attributedBody of 67108865 bytes, one byte
        // over 64 MiB. ROWID 3 loses its date.
        fixture.exec("UPDATE message SET text = NULL, attributedBody = zeroblob(67108865) WHERE ROWID = 2;");
        fixture.exec("UPDATE message SET date = NULL WHERE ROWID = 3;");
    }
    // The backup root here is never created, so only the Mac source is expected.
    const auto found = SourceDiscovery::discoverSources({home2, dir / "no-backups", {}});
    ASSERT_EQ(found.sources.size(), 1u);
    auto big = SourceOpening::openMac(found.sources[0], home2);
    const auto members = eireanneMembers({big});
    ASSERT_EQ(members.size(), 1u);
    const auto read = LibraryReading::readConversation(members, std::nullopt);
    ASSERT_EQ(read.notes.size(), 2u);
    EXPECT_NE(read.notes[0].find(": 1 message(s) of this conversation have no readable date (missing or damaged) and "
                                 "are not included."),
              std::string::npos)
        << read.notes[0];
    EXPECT_NE(read.notes[1].find(": 1 message(s) of this conversation have stored data over 64 MB (formatted text or "
                                 "earlier versions) that was not read."),
              std::string::npos)
        << read.notes[1];
    // The undated message is left out of the merged list.
    for (const auto& m : read.merged.messages) EXPECT_NE(m.id, "mac:3");
}

// A task cancelled while one member is read reads no further member.
TEST_F(ReadingTest, CancellationStopsBeforeTheNextMember) {
    const auto members = eireanneMembers({mac, backup});
    ASSERT_EQ(members.size(), 2u);
    auto flag = std::make_shared<TaskCancelFlag>();
    CurrentTask::Binding binding(flag);
    int secondReads = 0;
    // The first member's hook cancels the task mid-read, so the check between members must throw
    // before the second member's hook can run.
    members[0].first->midReadHook = [&] { flag->cancel(); };
    members[1].first->midReadHook = [&] { ++secondReads; };
    EXPECT_THROW(LibraryReading::readConversation(members, std::nullopt), Cancelled);
    EXPECT_EQ(secondReads, 0);
    // The hooks capture this test's locals by reference. They are cleared so the fixture's sources
    // do not keep them beyond this scope.
    members[0].first->midReadHook = nullptr;
    members[1].first->midReadHook = nullptr;
}
