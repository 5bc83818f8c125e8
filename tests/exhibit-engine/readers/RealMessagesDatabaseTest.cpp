#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "exhibit-engine/readers/AttributedBodyDecoder.h"
#include "exhibit-engine/readers/MessagesDatabase.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "support/TempDir.h"
#include "support/TreeState.h"

namespace fs = std::filesystem;
using namespace courtleaf;

namespace {

fs::path messagesSample() {
    std::error_code ec;
    fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / "messages";
    if (fs::is_regular_file(p / "chat.db", ec)) return p;
    const fs::path shared = testsupport::sharedDataDir();
    return shared.empty() ? fs::path() : shared / "messages";
}

// The OS X 10.11 chat.db of the shared samples: 10 messages in 7 one-to-one
// chats, one attachment, dates in seconds. Counts checked by hand with the
// sqlite3 shell on a copy.
TEST(RealMessagesDatabaseTest, ReadsEndToEnd) {
    const fs::path sample = messagesSample();
    if (sample.empty() || !fs::exists(sample / "chat.db")) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("realchat");
    testsupport::copyTree(sample, dir / "messages");
    const fs::path db = dir / "messages" / "chat.db";
    const testsupport::TreeState before = testsupport::recordTree(dir / "messages");

    auto messages = MessagesDatabase::copying(db);
    EXPECT_EQ(messages->viewIssue(), std::nullopt);
    EXPECT_EQ(messages->messageCount(), 10);
    const auto chats = messages->chats();
    ASSERT_EQ(chats.size(), 7u);
    const auto statistics = messages->chatStatistics();
    std::set<std::int64_t> seen;
    std::size_t attachments = 0, bodiesCompared = 0, edited = 0;
    const platform::Date lower{436492800}, upper{473299200};  // 2014-11-01 ... 2016-01-01
    for (const auto& chat : chats) {
        EXPECT_FALSE(chat.isGroup()) << chat.guid;
        EXPECT_EQ(chat.handles.size(), 1u) << chat.guid;
        EXPECT_TRUE(chat.formerMembers.empty());
        const auto records = messages->messages(chat.rowID);
        // Most joins point at rows deleted long ago: only chats 1 and 2 still
        // have messages (8 and 2), and only they have statistics.
        EXPECT_EQ(statistics.count(chat.rowID), records.empty() ? 0u : 1u) << chat.guid;
        if (!records.empty()) {
            EXPECT_EQ(statistics.at(chat.rowID).count, static_cast<std::int64_t>(records.size()));
            EXPECT_EQ(statistics.at(chat.rowID).first, records.front().date);
            EXPECT_EQ(statistics.at(chat.rowID).last, records.back().date);
        }
        for (const auto& [message, list] : messages->attachments(chat.rowID)) {
            // The attachment belongs to a deleted message joined to two chats.
            EXPECT_EQ(message, 21);
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0].storedPath,
                      "~/Library/Messages/Attachments/89/09/04804C3D-B31B-4C07-B3A3-BA3B39694B96/sslsplit.der");
            ++attachments;
        }
        for (const auto& m : records) {
            EXPECT_TRUE(seen.insert(m.rowID).second) << m.rowID;
            ASSERT_TRUE(m.date.has_value());
            EXPECT_GT(*m.date, platform::Date{466000000}) << m.rowID;  // late 2015, read as seconds
            EXPECT_LT(*m.date, upper) << m.rowID;
            EXPECT_GT(*m.date, lower);
            EXPECT_FALSE(m.text.empty()) << m.rowID;
            EXPECT_TRUE(m.hasAttributedBody);
            EXPECT_FALSE(m.bodyUndecodable);
            EXPECT_FALSE(m.isReaction());
            EXPECT_FALSE(m.isUnsent());
            EXPECT_TRUE(m.handle.has_value());
        }
    }
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(attachments, 2u);  // chats 4 and 5
    EXPECT_EQ(messages->messages(1).size(), 8u);
    EXPECT_EQ(messages->messages(2).size(), 2u);

    // Rows with both a text and a body: both roads of the decoder give the
    // cleaned text. (The stored texts of this database hold no U+FFFC, so the
    // text column is already clean; the attachment's message has U+FFFC in both.)
    auto reader = SQLiteReader::copying(db);
    reader->query("SELECT ROWID, text, attributedBody FROM message", {}, [&](const SQLiteRow& r) {
        const auto text = r.string("text");
        const auto body = r.data("attributedBody");
        if (!text || !body) return;
        const Bytes blob(body->data(), body->size());
        const auto unarchived = AttributedBodyDecoder::unarchivedText(blob);
        const auto scanned = AttributedBodyDecoder::scannedText(blob);
        ASSERT_TRUE(unarchived.has_value()) << *r.int64("ROWID");
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(*unarchived, *scanned);
        // Two rows of the sample had their text column changed after the fact
        // ("Open Office" in the text, "Microsoft Office" in the archived body);
        // the reader takes the text column whenever it is not empty.
        std::string decoded = AttributedBodyDecoder::cleaned(*unarchived);
        if (const auto at = decoded.find("Microsoft Office"); at != std::string::npos && *text != decoded) {
            decoded.replace(at, 16, "Open Office");
            ++edited;
        }
        EXPECT_EQ(decoded, AttributedBodyDecoder::cleaned(*text));
        ++bodiesCompared;
    });
    EXPECT_EQ(bodiesCompared, 10u);
    EXPECT_EQ(edited, 2u);
    reader->close();
    messages->reader()->close();
    testsupport::expectTreeUnchanged(dir / "messages", before);
}

}  // namespace
