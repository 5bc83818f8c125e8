#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/library/LibraryReading.h"
#include "exhibit-engine/library/OpenSource.h"
#include "exhibit-engine/readers/MessagesDBSource.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;

// A task cancelled in the middle of a member's rows: the read goes on to the
// next thousandth item and stops there, rather than reading all of them or
// only noticing at the end. The cancellation comes from the contact lookup,
// which the reader calls for each message of the other person.
TEST(ReadingCancellation, StopsAtTheNextThousandthItem) {
    const fs::path chatDB = testsupport::sharedDataDir() / "messages/chat.db";
    if (!fs::exists(chatDB)) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("reading-cancel");
    const fs::path db = dir / "chat.db";
    fs::copy_file(chatDB, db);
    {
        // 2,500 more messages from the other person in the chat with +447775446518.
        testsupport::SQLiteFixture fixture(db);
        fixture.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
            "INSERT INTO message (guid, text, handle_id, date, service) "
            "SELECT 'bulk-' || i, 'bulk ' || i, 1, 480000000 + i, 'iMessage' FROM n;");
        fixture.exec("INSERT INTO chat_message_join (chat_id, message_id) "
                     "SELECT 1, ROWID FROM message WHERE guid LIKE 'bulk-%';");
    }
    std::shared_ptr<TaskCancelFlag> flag;
    std::atomic<int> lookups{0};
    std::atomic<bool> armed{false};
    SourceInfo info;
    info.kind = SourceKind::macMessages;
    info.label = "Messages on this Mac";
    OpenSource::Fields fields;
    fields.entryID = "mac";
    fields.source = MessagesDBSource::open(db, info, [&](const std::string&) -> std::optional<std::string> {
        if (armed) {
            if (++lookups == 1) flag->cancel();
        }
        return std::nullopt;
    });
    auto source = std::make_shared<OpenSource>(std::move(fields));
    std::string chatID;
    for (const auto& c : source->source()->conversations())
        if (c.messageCount == 2508) chatID = c.id;
    ASSERT_FALSE(chatID.empty());
    const std::vector<LibraryReading::Member> members = {{source, chatID}};

    flag = std::make_shared<TaskCancelFlag>();
    {
        CurrentTask::Binding binding(flag);
        EXPECT_EQ(LibraryReading::readConversation(members, std::nullopt).merged.messages.size(), 2508u);
    }
    flag = std::make_shared<TaskCancelFlag>();
    CurrentTask::Binding binding(flag);
    armed = true;
    EXPECT_THROW(LibraryReading::readConversation(members, std::nullopt), Cancelled);
    // Every item before the thousandth was read after the cancellation, no more.
    EXPECT_GT(lookups.load(), 900);
    EXPECT_LT(lookups.load(), 1000);
}
