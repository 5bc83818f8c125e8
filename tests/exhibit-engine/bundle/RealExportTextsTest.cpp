/*
 * Runs the export text pipeline against real sample databases, one Mac Messages chat.db and one
 * WhatsApp ChatStorage.sqlite. Each test copies its sample into a temporary directory and reads it
 * through the matching reader. It then checks owner detection, source wording, the plain-text
 * appendix, merging and file fingerprints against known values of that sample. A missing sample
 * makes a test skip, except under CI, where it fails.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/MessageMerger.h"
#include "exhibit-engine/bundle/SourceTexts.h"
#include "exhibit-engine/bundle/TextAppendix.h"
#include "exhibit-engine/readers/MessagesDBSource.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;

namespace {

// Prefers the sample folder under SNAPWARDEN_SHARED_DATA when it holds chat.db, and otherwise the
// messages folder of the test support data directory. An empty path means neither is available.
fs::path messagesSample() {
    std::error_code ec;
    fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / "messages";
    if (fs::is_regular_file(p / "chat.db", ec)) return p;
    const fs::path shared = testsupport::sharedDataDir();
    return shared.empty() ? fs::path() : shared / "messages";
}

// Holds one source read in full, so a test can reuse its info, conversations and messages.
struct RealChat {
    SourceInfo info;
    std::vector<Conversation> conversations;
    std::vector<Message> messages;  // of every conversation, in conversation order
};

// Creates an empty home with a Messages attachments folder for the attachment locator and opens
// the copied database. It gathers every conversation's contents with no date bounds, then closes
// the source before returning.
RealChat readChatDB(const fs::path& folder) {
    RealChat chat;
    const fs::path home = folder / "home";
    fs::create_directories(home / "Library/Messages/Attachments");
    // The system version is stored bare here, and systemVersionText shows it with a macOS prefix.
    chat.info = SourceInfo{SourceKind::macMessages, "This Mac", (folder / "messages/chat.db").string(), std::nullopt,
                           "10.11", std::nullopt, std::nullopt};
    auto source = MessagesDBSource::open(folder / "messages/chat.db", chat.info, {},
                                         MessagesDBSource::defaultAttachmentLocator(home));
    chat.conversations = source->conversations();
    for (const Conversation& c : chat.conversations) {
        auto contents = source->contents(c.id, std::nullopt, std::nullopt);
        chat.messages.insert(chat.messages.end(), contents.messages.begin(), contents.messages.end());
    }
    source->close();
    return chat;
}

}  // namespace

TEST(RealExportTexts, MessagesDatabaseOwnerSourcesTextAndMerge) {
    const fs::path sample = messagesSample();
    // The CI environment variable turns a missing sample into a failure instead of a silent skip.
    if (sample.empty() || !fs::exists(sample / "chat.db")) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("realtexts");
    // Reading works on a copy, so the sample itself is never changed.
    testsupport::copyTree(sample, dir / "messages");
    const RealChat chat = readChatDB(dir.path());
    ASSERT_EQ(chat.messages.size(), 10u);

    EXPECT_EQ(ownerHandle({chat.info}, chat.messages), "ken.doh@icloud.com");
    EXPECT_EQ(participantHandles({chat.info}, chat.messages), (std::vector<std::string>{"ken.doh@icloud.com"}));
    EXPECT_EQ(sourceDescription(chat.info, false), "Messages on this Mac");
    EXPECT_EQ(systemVersionText(chat.info), "macOS 10.11");

    // The first conversation (8 messages) as text, with one word redacted.
    ExportSelection selection;
    selection.conversation = chat.conversations.front();
    // Messages without an ID are skipped, and the first eight that have one are used.
    for (const Message& m : chat.messages) {
        if (m.id.empty()) continue;
        if (selection.messages.size() < 8) selection.messages.push_back(m);
    }
    ExhibitOptions options;
    options.timeZone = ZoneRef::named("Europe/London");
    options.exhibitLabel = "Exhibit 1";
    ExportDocumentInfo info;
    info.sources = {chat.info};
    info.version = CourtleafVersion{"2.3", "41"};
    // The pipeline hands the export's words to every message as a words-only redaction.
    const std::string word = "Eireanne";
    // The same word is in the document's terms and in each message's words-only redaction, keyed
    // by message ID.
    info.terms = RedactionTerms({word});
    std::map<std::string, Redaction> redactions;
    for (const Message& m : selection.messages) {
        Redaction r(m.id, {}, false, false);
        r.terms = {word};
        r.wordsOnly = true;
        redactions.emplace(m.id, r);
    }
    // The expected header, scope sentence, redaction marks and GMT timestamps below follow from
    // this selection and the London zone.
    const std::string text = TextAppendix::write(selection, options, redactions, {}, {}, info, platform::Date{5e8});
    EXPECT_EQ(text.rfind("Messages as text: Exhibit 1: 447775455555\n", 0), 0u) << text;
    EXPECT_NE(text.find("Me (owner of the sources): ken.doh@icloud.com\n"), std::string::npos);
    EXPECT_NE(text.find("Complete conversation as stored in the sources (8 messages)\n"), std::string::npos);
    EXPECT_EQ(text.find(word), std::string::npos) << text;
    EXPECT_NE(text.find("  Hey Kenneth, it's [Redacted]! I was wondering"), std::string::npos);
    EXPECT_NE(text.find("  Hi [Redacted], I've left a USB stick"), std::string::npos);
    EXPECT_NE(text.find("\n[2015-11-22 18:09:46 GMT] 447775455555, iMessage\n"), std::string::npos);
    EXPECT_NE(text.find("] Me (ken.doh@icloud.com), iMessage\n"), std::string::npos);
    EXPECT_NE(text.find("] 447775455555, iMessage\n"), std::string::npos);
    // No control character other than newline or tab may appear in the output.
    for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20 || c == '\t');

    // The same database read as a second source: every message is found twice.
    const MergedMessages merged = MessageMerger::merge({chat.messages, chat.messages});
    // Every copy matches its twin, so ten are kept and ten are counted as removed.
    EXPECT_EQ(merged.messages.size(), 10u);
    EXPECT_EQ(merged.duplicatesRemoved, 10);

    // The fingerprint of the database file is what sha256sum says of it.
    const fs::path db = dir / "messages/chat.db";
    // make hashes each listed file. The first 64 characters of sha256sum output are its hex
    // digest.
    const auto prints = SourceFingerprint::make(chat.info.path, {db});
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].fileName, "chat.db");
    EXPECT_EQ(prints[0].sourcePath, chat.info.path);
    const auto sum = bundletest::run({"sha256sum", db.string()});
    EXPECT_EQ(sum.out.substr(0, 64), prints[0].sha256);
    // No files give no fingerprints, and one missing file makes the whole call throw
    // SafeFileError.
    EXPECT_TRUE(SourceFingerprint::make("x", {}).empty());
    EXPECT_THROW(SourceFingerprint::make("x", {db, dir / "missing.db"}), SafeFileError);
}

// The WhatsApp sample holds one conversation. The owner handle comes from the database, and the
// source ID is the last path component, here the "whatsapp" folder.
TEST(RealExportTexts, WhatsAppDatabaseOwnerAndText) {
    const fs::path sample = bundletest::whatsAppDatabaseSample();
    if (sample.empty() || !fs::exists(sample / "ChatStorage.sqlite")) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("realtextswa");
    testsupport::copyTree(sample, dir / "whatsapp");
    SourceInfo info;
    info.kind = SourceKind::whatsAppBackup;
    info.path = (dir / "whatsapp").string();
    info.systemVersion = "15.1";
    WhatsAppChatStore store(dir / "whatsapp/ChatStorage.sqlite", info, [](const std::string&) { return false; });
    const auto conversations = store.conversations();
    ASSERT_EQ(conversations.size(), 1u);
    ExportSelection selection;
    selection.conversation = conversations[0];
    selection.messages = store.contents(conversations[0].id).messages;
    store.close();
    ASSERT_FALSE(selection.messages.empty());
    const std::vector<SourceInfo> sources{store.info()};

    EXPECT_EQ(ownerHandle(sources, selection.messages), "+19195794674");
    EXPECT_EQ(participantHandles(sources, selection.messages).front(), "+19195794674");
    EXPECT_EQ(sourceDescription(sources[0], true), "WhatsApp in iPhone backup (encrypted, ID whatsapp)");
    // A bare version on a WhatsApp backup gets the iOS prefix.
    EXPECT_EQ(systemVersionText(sources[0]), "iOS 15.1");

    ExhibitOptions options;
    options.timeZone = ZoneRef::named("America/New_York");
    ExportDocumentInfo docInfo;
    docInfo.sources = sources;
    const std::string text = TextAppendix::write(selection, options, {}, {}, {}, docInfo, platform::Date{7e8});
    EXPECT_NE(text.find("Me (owner of the sources): +19195794674\n"), std::string::npos) << text;
    EXPECT_NE(text.find(", WhatsApp\n"), std::string::npos);
    std::size_t entries = 0;
    // Each message entry starts after a blank line with a bracketed timestamp, so counting that
    // pattern counts the entries.
    for (std::size_t p = text.find("\n\n["); p != std::string::npos; p = text.find("\n\n[", p + 1)) ++entries;
    EXPECT_EQ(entries, selection.messages.size());
    for (char c : text) EXPECT_TRUE(c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20);
}
