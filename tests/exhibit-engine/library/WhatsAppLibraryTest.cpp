/*
 * Builds two backups that hold the same chat databases, one older and one newer, each with the
 * chat store under its own app-group domain. It then checks that WhatsAppLibrary lists each
 * conversation that has messages once, linked to both sources with two members. Reading the first
 * conversation must keep the newer backup's copy of every message and count two copies of each.
 * The sources are opened in reverse discovery order, so the preference for the newer copy cannot
 * come from input order. Without the shared sample files the test skips, or fails when the CI
 * variable is set.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "exhibit-engine/library/SourceDiscovery.h"
#include "exhibit-engine/library/WhatsAppLibrary.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "support/BackupBuilder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;

// The real ChatStorage.sqlite in two backups made on different days.
TEST(WhatsAppLibrary, OneChatAcrossTwoBackups) {
    // The sample databases live outside the temp dir and are copied into each built backup.
    const fs::path data = testsupport::sharedDataDir();
    const fs::path chat = data / "messages/chat.db", whatsApp = data / "whatsapp/ChatStorage.sqlite";
    if (!fs::exists(chat) || !fs::exists(whatsApp)) {
        // Under CI a missing sample counts as a failure, while a local run without the data only
        // skips.
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("walibrary");
    const fs::path root = dir / "Backup";
    // Each pair gives a folder name and a last-backup date, and the larger date marks the backup
    // whose copies the read must prefer.
    for (const auto& [name, date] : {std::pair{"older", 700000000.0}, std::pair{"newer", 750000000.0}}) {
        testsupport::BackupBuilder b;
        b.options.lastBackupDate = date;
        b.addDatabaseFrom("HomeDomain", "Library/SMS/sms.db", chat);
        // The same store sits under two different group domains, so one conversation found in both
        // must be matched across different containers.
        b.addDatabaseFrom(name == std::string("older") ? "AppDomainGroup-group.net.whatsapp.WhatsApp.shared"
                                                       : "AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared",
                          "ChatStorage.sqlite", whatsApp);
        b.write(root / name);
    }
    // dir / "home" is never created, so only the two backups written under root can be found.
    const auto found = SourceDiscovery::discoverSources({dir / "home", root, {}});
    ASSERT_EQ(found.sources.size(), 2u);
    std::vector<std::shared_ptr<OpenSource>> sources;
    // The older backup first, so that reading must still put the newer first.
    for (auto it = found.sources.rbegin(); it != found.sources.rend(); ++it)
        sources.push_back(SourceOpening::openBackup(*it, *it->backup));
    ASSERT_TRUE(sources[0]->whatsApp() && sources[1]->whatsApp());

    // This is the per-source listing of one backup, and only its conversations with at least one
    // message are expected in the merged listing.
    const auto listed = sources[0]->whatsApp()->conversations();
    const auto listing = WhatsAppLibrary::conversations(sources);
    EXPECT_TRUE(listing.problems.empty());
    std::size_t withMessages = 0;
    for (const auto& c : listed) withMessages += c.messageCount >= 1 ? 1 : 0;
    ASSERT_EQ(listing.conversations.size(), withMessages);
    ASSERT_FALSE(listing.conversations.empty());
    for (const auto& c : listing.conversations) {
        // Every merged id starts with "wa:", and the branch below tells the two id forms apart.
        EXPECT_EQ(c.id.rfind("wa:", 0), 0u);
        EXPECT_EQ(c.sourceIDs, (std::vector<std::string>{sources[0]->entryID(), sources[1]->entryID()}));
        EXPECT_EQ(listing.members.at(c.id).size(), 2u);
        // With a nonempty chat identifier the id is "wa:" plus that identifier. Otherwise it is
        // doubly prefixed from the first source's entry ID and the first member's chat ID, as in
        // "wa:wa:<entry>:<chatID>".
        if (c.conversation.chatIdentifier && !c.conversation.chatIdentifier->empty())
            EXPECT_EQ(c.id, "wa:" + *c.conversation.chatIdentifier);
        else
            EXPECT_EQ(c.id, "wa:wa:" + sources[0]->entryID() + ":" + listing.members.at(c.id)[0].chatID);
    }

    const auto& first = listing.conversations.front();
    std::vector<WhatsAppLibrary::BackupItem> items;
    // A member's entry ID picks which opened source it pairs with, giving one BackupItem per
    // backup.
    for (const auto& m : listing.members.at(first.id))
        items.push_back({m.entryID == sources[0]->entryID() ? sources[0] : sources[1], m.chatID});
    const auto read = WhatsAppLibrary::read(items, std::nullopt);
    // Two identical copies must not add messages, so the merged total equals the count listed for
    // one conversation.
    EXPECT_EQ(read.merged.messages.size(), static_cast<std::size_t>(first.conversation.messageCount));
    for (const auto& m : read.merged.messages) {
        EXPECT_EQ(m.id.rfind(sources[1]->entryID() + ":", 0), 0u) << "the newer backup's copy wins";
        EXPECT_EQ(read.merged.copyCounts.at(m.id), 2);
    }
    // The first three notes are fixed and come in this order, and at least three more follow.
    const std::vector<std::string> once = {WhatsAppLibrary::noteExact, WhatsAppLibrary::noteReactions,
                                           WhatsAppLibrary::noteEdited};
    ASSERT_GE(read.notes.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(read.notes.begin(), read.notes.begin() + 3), once);
    // The edited note must quote the word edited in curly quotation marks.
    EXPECT_EQ(std::string(WhatsAppLibrary::noteEdited).find("\u201cedited\u201d") != std::string::npos, true);
}
