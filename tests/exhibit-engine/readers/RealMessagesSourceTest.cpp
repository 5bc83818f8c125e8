#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "exhibit-engine/readers/MessagesDBSource.h"
#include "support/TempDir.h"
#include "support/TreeState.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using platform::Date;

namespace {

fs::path messagesSample() {
    std::error_code ec;
    fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / "messages";
    if (fs::is_regular_file(p / "chat.db", ec)) return p;
    const fs::path shared = testsupport::sharedDataDir();
    return shared.empty() ? fs::path() : shared / "messages";
}

// The shared OS X 10.11 chat.db read through the source in a fake home. What
// is expected was read by hand with the sqlite3 shell on a copy: seven
// one-to-one chats, each with one member from the (anonymised) handle table;
// the owner sent from ken.doh@icloud.com ("e:" in `account`); chats 1 and 2
// still hold 8 and 2 messages, the other joins point at deleted rows.
TEST(RealMessagesSourceTest, ConversationsAndContents) {
    const fs::path sample = messagesSample();
    if (sample.empty() || !fs::exists(sample / "chat.db")) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("realsource");
    testsupport::copyTree(sample, dir / "messages");
    const fs::path home = dir / "home";
    fs::create_directories(home / "Library/Messages/Attachments");
    const testsupport::TreeState before = testsupport::recordTree(dir / "messages");

    const SourceInfo info{SourceKind::macMessages, "This Mac", (dir / "messages/chat.db").string(), std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt};
    auto source = MessagesDBSource::open(dir / "messages/chat.db", info, {},
                                         MessagesDBSource::defaultAttachmentLocator(home));
    EXPECT_EQ(source->meHandle(), "ken.doh@icloud.com");
    EXPECT_TRUE(source->readIssues().empty());
    const auto conversations = source->conversations();
    struct Expected {
        const char* id;
        const char* title;
        const char* owner;
        long long count;
    } expected[] = {
        {"iMessage;-;+447775446518", "447775455555", "+447775667416", 8},
        {"iMessage;-;jondoh2015@icloud.com", "xxxxxx2015@icloud.com", "ken.doh@icloud.com", 2},
        {"iMessage;-;+447494603631", "447494555555", "+447775667416", 0},
        {"iMessage;-;+447775667416", "447775555555", "ken.doh@icloud.com", 0},
        {"iMessage;-;ken.doh@icloud.com", "xxx.xxx@icloud.com", "+447775667416", 0},
        {"iMessage;-;+447790540269", "447790555555", "+447775667416", 0},
        {"iMessage;-;+447564669646", "447564555555", "+447775667416", 0},
    };
    ASSERT_EQ(conversations.size(), std::size(expected));
    std::set<std::string> ids;
    Date previous{-1e300};
    std::size_t total = 0;
    for (std::size_t i = 0; i < conversations.size(); ++i) {
        const Conversation& c = conversations[i];
        const Expected& e = expected[i];
        EXPECT_EQ(c.id, e.id);
        EXPECT_EQ(c.title, e.title);
        ASSERT_EQ(c.participants.size(), 2u);
        EXPECT_EQ(c.participants[0], (Participant{e.title, std::nullopt, false}));
        EXPECT_EQ(c.participants[1], (Participant{e.owner, std::nullopt, true}));
        EXPECT_FALSE(c.isGroup);
        EXPECT_EQ(c.messageCount, e.count);
        const auto contents = source->contents(c.id, std::nullopt, std::nullopt);
        EXPECT_EQ(static_cast<long long>(contents.messages.size()), e.count);
        EXPECT_EQ(contents.undated, 0);
        EXPECT_TRUE(contents.events.empty());
        previous = Date{-1e300};
        for (const Message& m : contents.messages) {
            EXPECT_TRUE(ids.insert(m.id).second) << m.id;
            EXPECT_LE(previous, m.date);
            previous = m.date;
            EXPECT_FALSE(m.text.empty());
            EXPECT_EQ(m.service, Service::iMessage);
            EXPECT_EQ(m.sender.isMe, m.isFromMe);
            // The owner's rows name their own account first ("e:ken.doh@icloud.com").
            EXPECT_EQ(m.sender.handle, m.isFromMe ? std::string("ken.doh@icloud.com") : std::string(e.title));
            EXPECT_TRUE(m.evidenceID.starts_with("guid:"));
        }
        if (!contents.messages.empty()) {
            EXPECT_EQ(c.firstDate, contents.messages.front().date);
            EXPECT_EQ(c.lastDate, contents.messages.back().date);
        }
        total += contents.messages.size();
    }
    EXPECT_EQ(total, 10u);

    // The one attachment belongs to a message deleted long ago (its join rows
    // remain). Its stored path is missing in the fake home until a file is put there.
    const std::string stored =
        "~/Library/Messages/Attachments/89/09/04804C3D-B31B-4C07-B3A3-BA3B39694B96/sslsplit.der";
    const auto resolver = MessagesDBSource::defaultAttachmentLocator(home);
    EXPECT_EQ(MessagesDBSource::location(stored, resolver), MessagesDBSource::AttachmentLocation::missing());
    const fs::path placed = home / "Library/Messages/Attachments/89/09/04804C3D-B31B-4C07-B3A3-BA3B39694B96/sslsplit.der";
    testsupport::writeFile(placed, "certificate");
    EXPECT_EQ(MessagesDBSource::location(stored, resolver), MessagesDBSource::AttachmentLocation::file(placed));

    EXPECT_TRUE(source->sourceUnchanged());
    source->close();
    testsupport::expectTreeUnchanged(dir / "messages", before);
}

}  // namespace
