/*
 * Runs WhatsAppChatStore end to end on a real ChatStorage.sqlite from the shared sample data,
 * first copied into a temporary folder. Its figures are checked against fixed counts and against
 * queries run through the sqlite3 shell on that copy. The store gets a callback that is asked
 * about each media path and answers whether the file is available; the test records every path it
 * is asked about.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "exhibit-engine/sqlite/AppleTimestamp.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;

namespace {

// The folder named by SNAPWARDEN_SHARED_DATA is used when it holds the database. Otherwise the
// folder under sharedDataDir is used, and an empty path when that is empty too.
fs::path whatsAppSample() {
    std::error_code ec;
    fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / "whatsapp";
    if (fs::is_regular_file(p / "ChatStorage.sqlite", ec)) return p;
    const fs::path shared = testsupport::sharedDataDir();
    return shared.empty() ? fs::path() : shared / "whatsapp";
}

// Runs sqlite3 read-only with the SQL in double quotes, so the SQL itself cannot contain one.
// Trailing newlines are stripped, and the result is empty if the pipe cannot be opened.
std::string shell(const fs::path& db, const std::string& sql) {
    const std::string command = "sqlite3 -readonly '" + db.string() + "' \"" + sql + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

// The iOS 15 database of the shared samples: 32 messages in 5 chat sessions
// (four groups holding only notices, one chat of 22 rows), 7 media items, 8
// group members. Figures cross-checked with the sqlite3 shell on the same copy.
TEST(WhatsAppChatStoreRealTest, ReadsEndToEnd) {
    const fs::path sample = whatsAppSample();
    if (sample.empty() || !fs::exists(sample / "ChatStorage.sqlite")) {
        // When CI is set, missing sample data is a failure; elsewhere the test is skipped.
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("realwa");
    // Both the store and the shell read only the copy, so the shared sample is never opened here.
    testsupport::copyTree(sample, dir / "whatsapp");
    const fs::path db = dir / "whatsapp" / "ChatStorage.sqlite";

    std::set<std::string> asked;
    SourceInfo info;
    info.kind = SourceKind::whatsAppBackup;
    info.label = "iPhone";
    WhatsAppChatStore store(db, info, [&](const std::string& path) {
        asked.insert(path);
        // Only paths containing that fragment answer as available, which is what isAvailable is
        // checked against below.
        return path.find("d041d159") != std::string::npos;
    });
    // The owner handle is read from the database because none was given in info, and it is then
    // reported through info() as well.
    EXPECT_EQ(store.ownerHandle(), "+19195794674");
    EXPECT_EQ(store.info().ownerHandle, "+19195794674");

    const auto sessions = store.loadSessions();
    ASSERT_EQ(sessions.size(), 5u);
    int groups = 0;
    for (const auto& s : sessions) groups += s.isGroup;
    EXPECT_EQ(groups, 4);
    const auto names = store.loadNames();
    EXPECT_EQ(names.members.size(), 8u);
    EXPECT_EQ(names.push.at("19198887386@s.whatsapp.net"), "DFIR Two");

    const auto conversations = store.conversations();
    ASSERT_EQ(conversations.size(), 1u);  // the groups hold only notices
    const Conversation& chat = conversations[0];
    EXPECT_EQ(chat.id, "5");
    EXPECT_EQ(chat.title, "This Is DFIR Two");
    EXPECT_FALSE(chat.isGroup);
    EXPECT_EQ(chat.messageCount, 21);
    // The shell count leaves out types 6 and 10, which the store turns into events, and treats a
    // NULL type as 0. messageCount therefore counts messages only.
    EXPECT_EQ(std::to_string(chat.messageCount),
              shell(db, "SELECT COUNT(*) FROM ZWAMESSAGE WHERE ZCHATSESSION = 5 AND IFNULL(ZMESSAGETYPE,0) NOT IN (6,10)"));
    ASSERT_TRUE(chat.firstDate && chat.lastDate);
    // Dates are seconds from the Apple reference date. The first is fractional, so it is compared
    // within 1e-6.
    EXPECT_NEAR(chat.firstDate->seconds, 704735807.221498, 1e-6);
    EXPECT_EQ(chat.lastDate->seconds, 706027000.0);
    ASSERT_EQ(chat.participants.size(), 2u);
    EXPECT_EQ(chat.participants[0], (Participant{"+19198887386", "This Is DFIR Two", false}));
    EXPECT_EQ(chat.participants[1], (Participant{"+19195794674", std::nullopt, true}));
    EXPECT_EQ(chat.chatIdentifier, "19198887386@s.whatsapp.net");
    EXPECT_EQ(chat.groupID, std::nullopt);

    std::size_t messages = 0, events = 0, media = 0;
    for (const auto& s : sessions) {
        // contents takes the session's primary key in decimal text.
        const auto contents = store.contents(std::to_string(s.pk));
        messages += contents.messages.size();
        events += contents.events.size();
        EXPECT_EQ(contents.undated, 0);
        EXPECT_FALSE(contents.usesLinkedIDs);
        for (const auto& m : contents.messages) {
            for (const auto& a : m.attachments) {
                ++media;
                // Every stored path begins with "Message/Media/".
                EXPECT_EQ(a.storedPath->rfind("Message/Media/", 0), 0u) << *a.storedPath;
                EXPECT_EQ(a.mimeType, "image/jpeg");
                EXPECT_EQ(a.isAvailable, a.storedPath->find("d041d159") != std::string::npos);
            }
        }
        for (const auto& e : contents.events) {
            ASSERT_TRUE(e.systemText);
            EXPECT_TRUE(e.systemText->rfind("WhatsApp ", 0) == 0) << *e.systemText;
        }
    }
    // Messages and events together account for every row of ZWAMESSAGE, and the events are exactly
    // the rows of types 6 and 10.
    EXPECT_EQ(messages + events, 32u);
    EXPECT_EQ(std::to_string(messages + events), shell(db, "SELECT COUNT(*) FROM ZWAMESSAGE"));
    EXPECT_EQ(std::to_string(events), shell(db, "SELECT COUNT(*) FROM ZWAMESSAGE WHERE ZMESSAGETYPE IN (6,10)"));
    EXPECT_EQ(media, 2u);
    // Only the 2 media items attached to messages are reached, out of 7 rows, and the callback is
    // asked once for each distinct path.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(shell(db, "SELECT COUNT(*) FROM ZWAMEDIAITEM"), "7");
    EXPECT_EQ(shell(db, "SELECT COUNT(*) FROM ZWAGROUPMEMBER"), "8");

    const auto contents = store.contents("5");
    ASSERT_EQ(contents.messages.size(), 21u);
    ASSERT_EQ(contents.events.size(), 1u);
    EXPECT_EQ(contents.events[0].systemText,
              "WhatsApp system notice (code 10); the details are not stored in readable form");
    const Message& first = contents.messages.front();
    // The message id is the row's Z_PK.
    EXPECT_EQ(first.id, "12");
    EXPECT_TRUE(first.isFromMe);
    EXPECT_EQ(first.sender, (Participant{"+19195794674", std::nullopt, true}));
    EXPECT_EQ(first.text, "I\xE2\x80\x99m here!");
    EXPECT_EQ(first.service, Service::whatsApp);
    EXPECT_EQ(first.source, SourceKind::whatsAppBackup);
    ASSERT_TRUE(first.guid);
    EXPECT_EQ(first.guid->rfind("wa:3AD2D4F6", 0), 0u);
    // When a guid exists, the evidence id is built from it with a "guid:" prefix.
    EXPECT_EQ(first.evidenceID, "guid:" + *first.guid);
    EXPECT_EQ(first.mergedIDs, std::vector<std::string>{"12"});
    const Message& received = contents.messages[1];
    EXPECT_EQ(received.sender, (Participant{"+19198887386", "DFIR Two", false}));
    // Dates agree with the shell, row by row, in statement order.
    const std::string dates = shell(db, "SELECT ZMESSAGEDATE FROM ZWAMESSAGE WHERE ZCHATSESSION = 5 AND ZMESSAGETYPE <> 10 "
                                        "ORDER BY ZMESSAGEDATE, Z_PK");
    // Both sides are printed with %.15g, so the two programs' float formatting cannot differ. The
    // shell query orders by date, then Z_PK, which must be the store's order.
    std::string ours;
    for (const auto& m : contents.messages) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.15g", m.date.seconds);
        if (!ours.empty()) ours += "\n";
        ours += buffer;
    }
    std::string theirs;
    for (std::size_t start = 0; start <= dates.size();) {
        auto end = dates.find('\n', start);
        if (end == std::string::npos) end = dates.size();
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.15g", std::stod(dates.substr(start, end - start)));
        if (!theirs.empty()) theirs += "\n";
        theirs += buffer;
        start = end + 1;
    }
    EXPECT_EQ(ours, theirs);
    // The four locations, each replacing its stored (empty) text.
    int locations = 0;
    // The four location messages are counted by the coordinate prefix their rebuilt text begins
    // with.
    for (const auto& m : contents.messages) {
        if (m.text.rfind("location: https://maps.google.com/?q=35.6", 0) == 0) ++locations;
    }
    EXPECT_EQ(locations, 4);
    EXPECT_EQ(contents.messages.back().text, "location: https://maps.google.com/?q=35.63439178466797,-78.85267639160156");
    // Group chats: only notices, each a readable sentence.
    const auto group = store.contents("1");
    // Session 1 is a group holding only notices, so nothing is a message and all three rows are
    // events.
    EXPECT_TRUE(group.messages.empty());
    ASSERT_EQ(group.events.size(), 3u);
    EXPECT_EQ(group.events[0].systemText,
              "WhatsApp group notification (event code 12); the details are not stored in readable form");
    store.close();
}
