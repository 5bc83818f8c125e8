/*
 * Checks the imported WhatsApp export side of the library. WhatsAppExportStore holds parsed export
 * sources by entry ID and closes those replaced or removed. WhatsAppLibrary lists exports next to
 * backup chats, reads them alone or merged, within a date range or under a cancelled task, and
 * refuses readForExport when a chat file no longer matches its fingerprints. Helpers build chat
 * text, optionally wrap it in a zip with one image, and parse it with fixed UTC day-month-year
 * options, so dates and IDs are the same on every run.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/library/WhatsAppExportStore.h"
#include "exhibit-engine/library/WhatsAppLibrary.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "support/TempDir.h"
#include "support/WhatsAppChatText.h"
#include "support/ZipFixtureBuilder.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using platform::Date;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Builds a creation event, then the given number of messages one minute apart from 13 June 10:00,
// with Anna on even and the other person on odd indexes, then a leave event on 28 June. Index 61
// becomes "13/06/2025, 11:01"; index 600 wraps to 14 June 10:00. The two events have an empty
// sender.
std::string chatText(int messages, const std::string& other = "Ben") {
    testsupport::ChatTextBuilder b;
    b.message("12/06/2025, 09:00 -", "", "Anna created group \"Trip\"");
    for (int i = 0; i < messages; ++i) {
        const int minute = i % 60, hour = 10 + (i / 60) % 10, day = 13 + i / 600;
        const std::string time = std::to_string(hour) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute);
        b.message(std::to_string(day) + "/06/2025, " + time + " -", i % 2 ? other : "Anna",
                  "message " + std::to_string(i));
    }
    b.message("28/06/2025, 23:00 -", "", "Ben left");
    return b.take();
}

// Opens and parses the file with Anna as the owner, under the given entry ID.
std::shared_ptr<WhatsAppExportSource> sourceOf(const fs::path& url, const std::string& entryID) {
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named("UTC");
    options.dateOrder = WhatsAppDateOrder::dayMonthYear;
    return WhatsAppExportFile::open(url)->makeSource(options, entryID, std::string("Anna"));
}

// The chat text is deflated and the image is stored, with the bytes "jpeg", so an extracted
// attachment can be compared byte for byte.
fs::path zipWith(const TempDir& dir, const std::string& name, const std::string& chat) {
    const fs::path zip = dir / name;
    writeFile(zip, testsupport::buildZip({testsupport::ZipFixtureEntry::deflated("_chat.txt", chat),
                                          testsupport::ZipFixtureEntry::stored("IMG-1.jpg", "jpeg")}));
    return zip;
}

// Returns the case of the WhatsAppImportError that readForExport throws. If nothing is thrown it
// records a failure and returns noMessages only so that there is a value.
WhatsAppImportError::Case changeError(const std::vector<WhatsAppLibrary::Item>& items) {
    try {
        WhatsAppLibrary::readForExport(items, std::nullopt);
    } catch (const WhatsAppImportError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "no error";
    return WhatsAppImportError::Case::noMessages;
}

}  // namespace

// The library's store holds the parsed export sources: a replaced or removed
// source is closed at once and its extracted files go with it.
TEST(WhatsAppExportLibrary, StoreClosesWhatLeaves) {
    TempDir dir("wa-store");
    std::string chat = chatText(2);
    // A line naming IMG-1.jpg makes the last message carry the zip's image as its attachment.
    chat += "14/06/2025, 10:00 - Anna: IMG-1.jpg (file attached)\n";
    const fs::path zip = zipWith(dir, "chat.zip", chat);
    WhatsAppExportStore store;
    auto a = sourceOf(zip, "a"), b = sourceOf(zip, "b"), a2 = sourceOf(zip, "a");
    const Attachment& image = a->messages().back().attachments.at(0);
    // fileURL extracts the image to disk. The path is kept to check that closing a deletes it.
    const auto extracted = a->fileURL(image);
    ASSERT_TRUE(extracted);
    store.insert(a);
    store.insert(b);
    // a2 shares a's entry ID. Unlike OpenSourceStore, the newcomer replaces the old source, which
    // is closed and its extracted files deleted, and a2 takes a's first place ahead of b.
    store.insert(a2);
    EXPECT_FALSE(a->isUsable());
    EXPECT_FALSE(fs::exists(*extracted));
    EXPECT_EQ(store.all(), (std::vector<std::shared_ptr<WhatsAppExportSource>>{a2, b}));
    EXPECT_EQ(store.lookup("a"), a2);
    // An unknown ID is ignored, so b is still usable afterwards.
    store.remove("nothing");
    EXPECT_TRUE(b->isUsable());
    store.remove("b");
    EXPECT_FALSE(b->isUsable());
    EXPECT_EQ(store.lookup("b"), nullptr);
    store.closeAll();
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(a2->isUsable());
}

// Imported exports are listed after the backup chats, each on its own.
TEST(WhatsAppExportLibrary, ExportsListedOnTheirOwn) {
    // One backup chat is given in found, and the two exports are passed separately. Backup chats
    // are listed first with "wa:" plus the chat's ID, then each export alone as "wa-export:" plus
    // its entry ID.
    TempDir dir("wa-listing");
    writeFile(dir / "one.txt", chatText(3));
    writeFile(dir / "two.txt", chatText(4, "Cy"));
    const auto one = sourceOf(dir / "one.txt", "import-1"), two = sourceOf(dir / "two.txt", "import-2");
    Conversation backupChat;
    backupChat.id = "7";
    backupChat.messageCount = 5;
    const std::vector<WhatsAppLibrary::Found> found = {{"123@s.whatsapp.net", backupChat, {"backup-abc", "7"}}};
    const auto listing = WhatsAppLibrary::assemble(found, {}, {one, two});
    ASSERT_EQ(listing.conversations.size(), 3u);
    EXPECT_EQ(listing.conversations[0].id, "wa:123@s.whatsapp.net");
    const auto& first = listing.conversations[1];
    EXPECT_EQ(first.id, "wa-export:import-1");
    EXPECT_EQ(first.conversation.id, "wa-export:import-1");
    EXPECT_EQ(first.conversation.title, one->conversation().title);
    EXPECT_EQ(first.conversation.messageCount, 3);
    EXPECT_EQ(first.sourceIDs, std::vector<std::string>{"import-1"});
    ASSERT_EQ(listing.members.at(first.id).size(), 1u);
    EXPECT_EQ(listing.members.at(first.id)[0].entryID, "import-1");
    // An export's member has an empty chat ID, because the export file is a single chat.
    EXPECT_EQ(listing.members.at(first.id)[0].chatID, "");
    EXPECT_EQ(listing.conversations[2].id, "wa-export:import-2");
    EXPECT_EQ(listing.conversations[2].conversation.messageCount, 4);

    // A listing with only exports still lists them and reports no problems.
    const auto onlyExports = WhatsAppLibrary::conversations({}, {one});
    ASSERT_EQ(onlyExports.conversations.size(), 1u);
    EXPECT_TRUE(onlyExports.problems.empty());
}

// An export read alone keeps its messages as the import built them; a range
// keeps events inside it and hands earlier ones apart.
TEST(WhatsAppExportLibrary, ReadingAnExport) {
    TempDir dir("wa-read");
    writeFile(dir / "chat.txt", chatText(6));
    const auto source = sourceOf(dir / "chat.txt", "imp");
    // Read alone, the messages stay exactly as parsed, with nothing deduplicated or aliased. Each
    // message ID, such as "imp:1", maps to the whatsAppExport kind, and the two system lines
    // become events. Notes gain the file kind as a prefix.
    const auto read = WhatsAppLibrary::read({WhatsAppLibrary::ExportItem{source}}, std::nullopt);
    EXPECT_EQ(read.merged.messages, source->messages());
    EXPECT_EQ(read.merged.duplicatesRemoved, 0);
    EXPECT_TRUE(read.merged.aliases.empty());
    EXPECT_TRUE(read.merged.copyCounts.empty());
    ASSERT_EQ(read.merged.sources.size(), 6u);
    EXPECT_EQ(read.merged.sources.at("imp:1"), std::vector{SourceKind::whatsAppExport});
    EXPECT_EQ(read.events.size(), 2u);
    EXPECT_TRUE(read.earlierEvents.empty());
    ASSERT_EQ(read.notes.size(), source->notes().size());
    for (std::size_t i = 0; i < read.notes.size(); ++i)
        EXPECT_EQ(read.notes[i], "WhatsApp chat export file (.txt): " + source->notes()[i]);

    // 13 June 10:01 to 10:03 (both ends included).
    const Date from = source->messages()[1].date, to = source->messages()[3].date;
    // The creation event on 12 June falls before the range, so it is handed back in earlierEvents.
    // The leave event on 28 June is after it and appears in neither list.
    const auto ranged = WhatsAppLibrary::read({WhatsAppLibrary::ExportItem{source}}, DateRange{from, to});
    ASSERT_EQ(ranged.merged.messages.size(), 3u);
    EXPECT_EQ(ranged.merged.messages.front().id, "imp:2");
    EXPECT_TRUE(ranged.events.empty());
    ASSERT_EQ(ranged.earlierEvents.size(), 1u);
    EXPECT_EQ(ranged.earlierEvents[0].systemText, "Anna created group \"Trip\"");

    // An export named twice is read once; two different exports go through
    // the merge.
    writeFile(dir / "copy.txt", chatText(6));
    const auto copy = sourceOf(dir / "copy.txt", "imp2");
    // The notes are doubled, not tripled, so the source named twice was read once. copy holds the
    // same six messages, so the merge keeps 6 and removes 6 duplicates.
    const auto both = WhatsAppLibrary::read(
        {WhatsAppLibrary::ExportItem{source}, WhatsAppLibrary::ExportItem{copy}, WhatsAppLibrary::ExportItem{source}},
        std::nullopt);
    EXPECT_EQ(both.notes.size(), 2 * source->notes().size());
    EXPECT_EQ(both.merged.messages.size(), 6u);
    EXPECT_EQ(both.merged.duplicatesRemoved, 6);

    auto flag = std::make_shared<TaskCancelFlag>();
    CurrentTask::Binding binding(flag);
    flag->cancel();
    EXPECT_THROW(WhatsAppLibrary::read({WhatsAppLibrary::ExportItem{source}}, std::nullopt), Cancelled);
}

// Sources made with the library's settings stop with the task that uses them.
TEST(WhatsAppExportLibrary, SourcesFollowTheCurrentTask) {
    TempDir dir("wa-task");
    std::string chat = chatText(2);
    chat += "14/06/2025, 10:00 - Anna: IMG-1.jpg (file attached)\n";
    const fs::path zip = zipWith(dir, "chat.zip", chat);
    auto file = WhatsAppExportFile::open(zip);
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named("UTC");
    options.dateOrder = WhatsAppDateOrder::dayMonthYear;
    // The extraction cap is 536870912 bytes, which is 512 × 1024 × 1024, or 512 MiB.
    const auto settings = WhatsAppLibrary::exportSourceSettings();
    EXPECT_EQ(settings.maxExtractedBytes, 536870912u);
    auto source = file->makeSource(options, "t", std::nullopt, settings);
    const Attachment& image = source->messages().back().attachments.at(0);
    auto flag = std::make_shared<TaskCancelFlag>();
    {
        CurrentTask::Binding binding(flag);
        flag->cancel();
        // With this thread's task cancelled, both parsing a new source and extracting an
        // attachment throw Cancelled.
        EXPECT_THROW(file->makeSource(options, "t2", std::nullopt, settings), Cancelled);
        EXPECT_THROW(source->fileURL(image), Cancelled);
    }
    // Another thread without a cancelled task is served.
    std::optional<fs::path> url;
    // Cancellation follows the thread's binding. A new thread has none, so extraction works and
    // yields the stored bytes.
    std::thread([&] { url = source->fileURL(image); }).join();
    ASSERT_TRUE(url);
    EXPECT_EQ(testsupport::readFileNoAtime(*url), "jpeg");
}

// Reading for an export checks first that every imported chat file is the one
// that was read: edited, replaced or only touched gives fileChanged.
TEST(WhatsAppExportLibrary, ReadForExportNoticesChangedFiles) {
    TempDir dir("wa-changed");
    const fs::path zip = zipWith(dir, "chat.zip", chatText(3));
    writeFile(dir / "chat.txt", chatText(3));
    const auto zipped = sourceOf(zip, "z");
    const auto text = sourceOf(dir / "chat.txt", "t");
    const std::vector<WhatsAppLibrary::Item> items = {WhatsAppLibrary::ExportItem{zipped},
                                                      WhatsAppLibrary::ExportItem{text}};
    // The repeated zip item is fingerprinted once, so there are three entries. fingerprints(items)
    // gives the same list without reading the chats.
    const auto result = WhatsAppLibrary::readForExport({items[0], items[1], items[0]}, std::nullopt);
    ASSERT_EQ(result.fingerprints.size(), 3u);  // the .zip, the text inside it, the lone text
    EXPECT_EQ(result.fingerprints[0].sha256, zipped->fingerprints()[0].sha256);
    EXPECT_EQ(result.fingerprints[1].fileName, "chat text inside the .zip");
    EXPECT_EQ(result.fingerprints[2].sha256, text->fingerprints()[0].sha256);
    EXPECT_EQ(WhatsAppLibrary::fingerprints(items), result.fingerprints);

    // Only touched: the same bytes with a new modification time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
    // UTIME_OMIT keeps the access time and only the modification time moves, with the bytes
    // unchanged, which is enough for fileChanged.
    ASSERT_EQ(::utimensat(AT_FDCWD, zip.c_str(), times, 0), 0);
    EXPECT_EQ(changeError({items[0]}), WhatsAppImportError::Case::fileChanged);
    // Edited in place (same size, same modification time restored).
    struct stat before {};
    // The stat taken before the edit supplies the original modification time to put back and the
    // size, time and inode to compare afterwards.
    ASSERT_EQ(::stat((dir / "chat.txt").c_str(), &before), 0);
    {
        std::fstream f(dir / "chat.txt", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0);
        f.put('1');
    }
    struct timespec same[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "chat.txt").c_str(), same, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat((dir / "chat.txt").c_str(), &after), 0);
    // The assertion applies only when size, modification time and inode all really came back
    // unchanged. On file systems where one differs, nothing is asserted here.
    if (after.st_size == before.st_size && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
        after.st_ino == before.st_ino) {
        // Nothing stat shows changed: this edit is beyond the check, by design.
        EXPECT_NO_THROW(WhatsAppLibrary::readForExport({items[1]}, std::nullopt));
    }
    // Replaced by another file of the same bytes (a new inode).
    writeFile(dir / "other.txt", testsupport::readFileNoAtime(dir / "chat.txt"));
    // Renaming a fresh file over the chat gives the same bytes under a new inode, which the check
    // also treats as a change.
    fs::rename(dir / "other.txt", dir / "chat.txt");
    EXPECT_EQ(changeError({items[1]}), WhatsAppImportError::Case::fileChanged);
    // Edited to another length.
    writeFile(dir / "b.txt", chatText(2));
    const auto edited = sourceOf(dir / "b.txt", "b");
    // Rewriting b.txt with a third message changes its length after the source was parsed.
    writeFile(dir / "b.txt", chatText(3));
    EXPECT_EQ(changeError({WhatsAppLibrary::ExportItem{edited}}), WhatsAppImportError::Case::fileChanged);
}
