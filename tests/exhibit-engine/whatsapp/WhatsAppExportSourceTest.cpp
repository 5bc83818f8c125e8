/*
 * Exercises WhatsAppExportSource, the layer that turns a parsed WhatsApp chat export into
 * messages, events, a conversation, provenance data and on-demand attachment files. Each test
 * builds an export in a temporary directory and opens it with WhatsAppExportFile::open. The export
 * may be a bare text file, chosen files, a folder, or a .zip written by two zip tools or by the
 * fixture builder. The test then calls makeSource with a time zone, an entry id, an optional owner
 * and optional settings. The attachment tests drive fileURL, copyAttachment, close and
 * checkUnchanged. Injected clock, budgets and cancellation hooks make the extraction cache's
 * retirement and deletion rules observable through serviceState.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/whatsapp/WhatsAppExportFile.h"
#include "exhibit-engine/whatsapp/WhatsAppExportSource.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppStrings.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"
#include "support/WhatsAppChatText.h"
#include "support/ZipFixtureBuilder.h"
#include "support/ZipTools.h"

using namespace courtleaf;
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::string sha256sum(const fs::path& path) { return testsupport::sha256sumOf(path); }
std::string contents(const fs::path& path) { return testsupport::readFileNoAtime(path); }

// Only the time zone is set; date order and other fields keep their defaults unless a test
// overrides them afterwards.
WhatsAppParseOptions optionsIn(const std::string& zone) {
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named(zone);
    return options;
}

// Records a non-fatal failure, naming the message, when the count is not exactly one. With no
// attachments it returns a static empty Attachment, so callers can go on reading fields. With
// several attachments it returns the first.
const Attachment& onlyAttachment(const Message& message) {
    static const Attachment none;
    EXPECT_EQ(message.attachments.size(), 1u) << message.id << " " << message.text;
    return message.attachments.empty() ? none : message.attachments.front();
}

// Debug printer, called only when the DUMP environment variable is set. It prints -1 for an
// unknown byte count and "-" for an attachment with no stored path.
[[maybe_unused]] void dump(const WhatsAppExportSource& source) {
    for (const auto& m : source.messages()) {
        std::printf("%s [%s] %s", m.id.c_str(), m.sender.handle.c_str(), m.text.c_str());
        for (const auto& a : m.attachments)
            std::printf(" {%s %s %lld}", a.filename.c_str(), a.storedPath ? a.storedPath->c_str() : "-",
                        static_cast<long long>(a.byteCount.value_or(-1)));
        std::printf("\n");
    }
    for (const auto& e : source.events()) std::printf("event %s %s\n", e.id.c_str(), e.systemText->c_str());
    for (const auto& n : source.notes()) std::printf("note %s\n", n.c_str());
}

// A message source of a .zip made of the given (name, bytes) entries.
struct ZipSource {
    // Declared first so it is built before the zip and destroyed last, after source and file,
    // which are destroyed in reverse declaration order.
    TempDir dir{"wa-source"};
    fs::path zip;
    std::shared_ptr<const WhatsAppExportFile> file;
    std::shared_ptr<WhatsAppExportSource> source;

    // The chat text is deflated while media entries are stored uncompressed. Every source here is
    // made in UTC with entry id "e1" and owner "Anna".
    ZipSource(const std::string& chat, const std::vector<std::pair<std::string, std::string>>& media,
              const WhatsAppExportSourceSettings& settings = {}) {
        std::vector<testsupport::ZipFixtureEntry> entries{testsupport::ZipFixtureEntry::deflated("_chat.txt", chat)};
        for (const auto& [name, bytes] : media) entries.push_back(testsupport::ZipFixtureEntry::stored(name, bytes));
        zip = dir / "WhatsApp Chat - Ben.zip";
        writeFile(zip, testsupport::buildZip(entries));
        file = WhatsAppExportFile::open(zip);
        source = file->makeSource(optionsIn("UTC"), "e1", "Anna", settings);
    }
    // The index counts all messages, and mediaChat puts two plain messages first, so the first
    // media message is index 2.
    const Attachment& attachmentOf(std::size_t message) const { return onlyAttachment(source->messages().at(message)); }
};

// Builds two plain messages, then one "(file attached)" message from Ben per name at 10:01, 10:02
// and so on. The minute is zero-padded, so the third name is sent at "10:03". names[i] ends up in
// message i + 2.
std::string mediaChat(const std::vector<std::string>& names) {
    testsupport::ChatTextBuilder b;
    b.message("12/06/2025, 09:59 -", "Anna", "Hello");
    b.message("13/06/2025, 10:00 -", "Ben", "Hi");
    int minute = 1;
    for (const auto& name : names) {
        // Pads single-digit minutes with a leading zero so every time is two digits.
        const std::string time = "10:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute);
        b.message("13/06/2025, " + time + " -", "Ben", name + " (file attached)");
        ++minute;
    }
    return b.take();
}

}  // namespace

// Every real sample export in every form, made into a source with the
// user's answers; attachments come back byte for byte.
TEST(WhatsAppExportSource, RealExportsInEveryForm) {
    const auto root = testsupport::whatsAppSampleExports();
    // The sample exports are optional, so without them the test is skipped rather than failed.
    if (root.empty()) GTEST_SKIP() << "no sample data";
    const char* names[] = {"bracketed_mmddyy_24hrs", "ddmmyy_24hrs", "mmddyy_24hrs", "mmddyyyy_12hrs",
                           "yyyymmdd_24hrs"};
    const std::string image = "\xFF\xD8\xFF\xE0 jpeg bytes", voice = "OggS opus bytes";
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TempDir dir("wa-real-source");
        // The real text with two attachment lines after its first message,
        // written with that message's own header.
        const std::string original = contents(root / (std::string(name) + ".txt"));
        // firstLine keeps its newline, so the inserted lines start on fresh lines.
        const auto firstEnd = original.find('\n');
        const std::string firstLine = original.substr(0, firstEnd + 1);
        // The prefix runs through "John Doe: " (ten characters), so each inserted line copies the
        // sample's own date style and bracket form.
        const std::string prefix = firstLine.substr(0, firstLine.find("John Doe: ") + 10);
        // The two inserted lines become messages 1 and 2, which the attachment checks below rely
        // on.
        const std::string text = firstLine + prefix + "IMG-20190101-WA0001.jpg (file attached)\n" + prefix +
                                 "PTT-20190101-WA0002.opus (file attached)\n" + original.substr(firstEnd + 1);
        const fs::path work = dir / "work";
        writeFile(work / "_chat.txt", text);
        writeFile(work / "IMG-20190101-WA0001.jpg", image);
        writeFile(work / "PTT-20190101-WA0002.opus", voice);
        // The bare text has no media beside it. Its name, like the zip names and the "named"
        // folder, carries the chat title.
        const fs::path alone = dir / "alone" / "WhatsApp Chat with John Doe.txt";
        writeFile(alone, text);
        const fs::path infoZip = dir / "WhatsApp Chat - John Doe.zip";
        const fs::path pyZip = dir / "WhatsApp Chat - John Doe (2).zip";
        const std::vector<std::string> files = {"_chat.txt", "IMG-20190101-WA0001.jpg", "PTT-20190101-WA0002.opus"};
        // Two different zip writers, so archive layouts from both are read the same way.
        ASSERT_TRUE(testsupport::zipWithInfoZip(work, infoZip, files));
        ASSERT_TRUE(testsupport::zipWithPython(work, pyZip, files));
        const fs::path named = dir / "named";
        writeFile(named / "WhatsApp Chat with John Doe.txt", text);
        writeFile(named / "IMG-20190101-WA0001.jpg", image);
        writeFile(named / "PTT-20190101-WA0002.opus", voice);

        struct Form {
            std::string label;
            std::vector<fs::path> urls;
            bool isZip;
            bool hasMedia;
        };
        // isZip selects the .zip label and the extra fingerprint. hasMedia says whether the two
        // named files can be found.
        const Form forms[] = {
            {"alone", {alone}, false, false},
            {"with media", {alone, work / "IMG-20190101-WA0001.jpg", work / "PTT-20190101-WA0002.opus"}, false, true},
            {"Info-ZIP", {infoZip}, true, true},
            {"zipfile", {pyZip}, true, true},
            {"folder", {work}, false, true},
            {"folder, own name", {named}, false, true},
        };
        for (const auto& form : forms) {
            SCOPED_TRACE(form.label);
            auto file = WhatsAppExportFile::open(form.urls);
            const auto& preview = file->preview();
            // For a zip the file hash is of the archive, otherwise of the chat text file. The text
            // hash is the same in every form because the text is identical.
            EXPECT_EQ(preview.sha256, sha256sum(form.isZip ? form.urls.front() : file->chatFileURL()));
            EXPECT_EQ(preview.textSHA256, sha256sum(alone));
            // The title comes from the export's name, except for a plain folder whose chat file is
            // "_chat.txt", which yields "_chat".
            EXPECT_EQ(preview.title, form.label == "folder" ? "_chat" : "John Doe");

            auto source = file->makeSource(optionsIn("Europe/Berlin"), "entry-1", std::string("John Doe"));
            if (getenv("DUMP")) dump(*source);
            // "John Doe:." has no text after the colon: a system line.
            ASSERT_EQ(source->messages().size(), 8u);
            ASSERT_EQ(source->events().size(), 3u);
            // Messages and events share one index sequence, so the first event carries item index
            // 3, after messages 0 to 2.
            EXPECT_EQ(source->events()[0].id, "entry-1:3");
            // The guid is built from the first 16 hex characters of the text hash and the item
            // index. Because it does not depend on entry id or form, the same text always gets the
            // same guid.
            const std::string h = preview.textSHA256.substr(0, 16);
            const Message& first = source->messages().front();
            EXPECT_EQ(first.id, "entry-1:0");
            EXPECT_EQ(first.guid, "wa:" + h + ":0");
            EXPECT_EQ(first.evidenceID, "guid:wa:" + h + ":0");
            EXPECT_EQ(first.mergedIDs, std::vector<std::string>{"entry-1:0"});
            EXPECT_TRUE(first.isFromMe);
            EXPECT_EQ(first.sender, (Participant{"John Doe", std::nullopt, true}));
            EXPECT_EQ(first.service, Service::whatsApp);
            EXPECT_EQ(first.source, SourceKind::whatsAppExport);
            EXPECT_EQ(first.writtenZone, "Europe/Berlin");
            // Berlin is one hour ahead of UTC in January.
            EXPECT_EQ(first.date, platform::Date::fromUnix(1546338300));  // 11:25 in Berlin
            for (const auto& m : source->messages())
                EXPECT_EQ(m.isFromMe, m.sender.handle == "John Doe") << m.sender.handle;
            for (const auto& e : source->events()) {
                EXPECT_EQ(e.kind, ConversationEvent::Kind::system);
                EXPECT_EQ(e.id.rfind("entry-1:", 0), 0u);
                EXPECT_TRUE(e.systemText.has_value());
            }

            const Conversation& c = source->conversation();
            EXPECT_EQ(c.id, "wa-export:entry-1");
            EXPECT_EQ(c.title, preview.title);
            // Five participants with the owner first; more than two makes the chat a group.
            EXPECT_EQ(c.participants.size(), 5u);
            EXPECT_TRUE(c.participants.front().isMe);
            EXPECT_TRUE(c.isGroup);
            EXPECT_EQ(c.messageCount, 8);
            EXPECT_EQ(c.firstDate, first.date);
            EXPECT_EQ(c.lastDate, source->messages().back().date);
            // System events live on the source, not on the conversation.
            EXPECT_TRUE(c.events.empty());

            EXPECT_EQ(source->info().kind, SourceKind::whatsAppExport);
            EXPECT_EQ(source->info().label, form.isZip ? "WhatsApp chat export file (.zip)"
                                                       : "WhatsApp chat export file (.txt)");
            EXPECT_EQ(source->info().path, file->chatFileURL().string());
            EXPECT_EQ(source->info().ownerHandle, "John Doe");
            struct stat st {};
            ASSERT_EQ(::stat(file->chatFileURL().c_str(), &st), 0);
            // capturedAt is the chat file's modification time, including nanoseconds.
            EXPECT_EQ(source->info().capturedAt,
                      platform::Date::fromUnix(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9));

            // Zip forms carry a second fingerprint for the chat text read from inside the archive.
            ASSERT_EQ(source->fingerprints().size(), form.isZip ? 2u : 1u);
            EXPECT_EQ(source->fingerprints()[0].sha256, preview.sha256);
            EXPECT_EQ(source->fingerprints()[0].fileName, file->chatFileURL().filename().string());
            if (form.isZip) {
                EXPECT_EQ(source->fingerprints()[1].fileName, "chat text inside the .zip");
                EXPECT_EQ(source->fingerprints()[1].sha256, sha256sum(alone));
            }

            const auto& notes = source->notes();
            auto has = [&notes](const std::string& text) {
                return std::find(notes.begin(), notes.end(), text) != notes.end();
            };
            EXPECT_TRUE(has(std::string(WhatsAppStrings::exportedFileNote)));
            EXPECT_TRUE(has(WhatsAppStrings::timeZoneNote("Europe/Berlin")));
            EXPECT_TRUE(has(WhatsAppStrings::dateOrderNote(source->parsed().order, source->parsed().orderBasis)));
            EXPECT_TRUE(has("The owner of the phone was set to \u201cJohn Doe\u201d by the user; the export itself "
                            "does not record this."));
            EXPECT_TRUE(has("This file gives times to the minute. Seconds shown as :00 were not recorded."));
            // The missing-media note appears exactly for the forms where the two named files
            // cannot be found.
            EXPECT_EQ(has("2 attachment(s) named in the chat are not in the file (an export without media, or files "
                          "not included)."),
                      !form.hasMedia);

            const Attachment& img = onlyAttachment(source->messages()[1]);
            const Attachment& ptt = onlyAttachment(source->messages()[2]);
            // An attachment id is its message id plus "#" and its position in the message.
            EXPECT_EQ(img.id, "entry-1:1#0");
            EXPECT_EQ(img.filename, "IMG-20190101-WA0001.jpg");
            EXPECT_EQ(img.mimeType, "image/jpeg");
            EXPECT_EQ(img.sourceEntryID, "entry-1");
            EXPECT_EQ(img.isAvailable, form.hasMedia);
            // Without media, both lookups report failure. continue skips the byte checks and
            // checkUnchanged for that form.
            if (!form.hasMedia) {
                EXPECT_FALSE(source->fileURL(img));
                EXPECT_FALSE(source->copyAttachment(img, dir / "copy.jpg"));
                continue;
            }
            EXPECT_EQ(img.byteCount, static_cast<std::int64_t>(image.size()));
            // fileURL gives a readable file (extracted for zips, in place otherwise) and
            // copyAttachment writes a new file with mode 0600. Both attachments share one copy
            // path, which the second overwrites.
            for (const auto& [attachment, bytes] : {std::pair{&img, image}, std::pair{&ptt, voice}}) {
                auto url = source->fileURL(*attachment);
                ASSERT_TRUE(url);
                EXPECT_EQ(contents(*url), bytes);
                const fs::path copy = dir / ("copy-" + form.label);
                ASSERT_TRUE(source->copyAttachment(*attachment, copy));
                EXPECT_EQ(contents(copy), bytes);
                struct stat cs {};
                ASSERT_EQ(::stat(copy.c_str(), &cs), 0);
                EXPECT_EQ(cs.st_mode & 0777, 0600u);
            }
            // Nothing touched the files, so this must not throw.
            source->checkUnchanged();
        }
    }
}

// The owner compares without case folding but under canonical equivalence;
// placeholders of omitted media; a chat of two is no group.
TEST(WhatsAppExportSource, OwnerPlaceholdersAndIdentifiers) {
    // Two byte spellings of one name, decomposed and composed; the owner is given in the composed
    // form.
    const std::string decomposed = "Zoe\xCC\x88", composed = "Zo\xC3\xAB";
    testsupport::ChatTextBuilder b;
    // A header-less line before the first message; the counts below expect it to produce neither a
    // message nor an event.
    b.line("Messages and calls are end-to-end encrypted.");
    b.message("12/06/2025, 10:00 -", decomposed, "Hello");
    // Differs from the owner only in case, so with no case folding this sender is not the owner.
    b.message("13/06/2025, 10:01 -", "zo\xC3\xAB", "<Media omitted>");
    // An empty sender makes this a system line, giving an event with no actor.
    b.message("13/06/2025, 10:02 -", "", "Ben left");
    b.message("13/06/2025, 10:03 -", decomposed, "bye");
    TempDir dir("wa-owner");
    writeFile(dir / "chat.txt", b.text());
    auto file = WhatsAppExportFile::open(dir / "chat.txt");
    auto source = file->makeSource(optionsIn("UTC"), "x", composed);
    // Three messages: "Hello", the placeholder and "bye".
    ASSERT_EQ(source->messages().size(), 3u);
    const auto& m = source->messages();
    EXPECT_TRUE(m[0].isFromMe);
    EXPECT_TRUE(m[0].sender.isMe);
    EXPECT_EQ(m[0].sender.handle, decomposed);  // kept as written
    EXPECT_FALSE(m[1].isFromMe);
    EXPECT_EQ(m[1].text, "<Media omitted>");
    // The placeholder becomes an unavailable attachment with no stored path and no MIME type.
    const Attachment& placeholder = onlyAttachment(m[1]);
    EXPECT_EQ(placeholder.id, m[1].id + "#0");
    EXPECT_EQ(placeholder.filename, "<Media omitted>");
    EXPECT_FALSE(placeholder.isAvailable);
    EXPECT_FALSE(placeholder.storedPath);
    EXPECT_FALSE(placeholder.mimeType);
    EXPECT_EQ(placeholder.sourceEntryID, "x");
    ASSERT_EQ(source->events().size(), 1u);
    EXPECT_EQ(source->events()[0].systemText, "Ben left");
    EXPECT_FALSE(source->events()[0].actor);
    const auto& notes = source->notes();
    EXPECT_NE(std::find(notes.begin(), notes.end(),
                        "1 attachment(s) are marked as omitted in the chat (the export was made without media); each "
                        "is shown as an attachment that is not available."),
              notes.end());
    // Two distinct senders, the owner and the lower-case one, so this is not a group.
    EXPECT_EQ(source->conversation().participants.size(), 2u);
    EXPECT_FALSE(source->conversation().isGroup);
    EXPECT_EQ(source->conversation().messageCount, 3);

    // Without an owner nobody is "me" and the note says why.
    auto nobody = file->makeSource(optionsIn("UTC"), "y", std::nullopt);
    for (const auto& message : nobody->messages()) EXPECT_FALSE(message.isFromMe);
    EXPECT_NE(std::find(nobody->notes().begin(), nobody->notes().end(),
                        "The export does not say who exported it, so no message is marked as sent by the owner; "
                        "every message shows its sender."),
              nobody->notes().end());
    EXPECT_FALSE(nobody->info().ownerHandle);

    // The preamble item (text before the first message) is numbered -1.
    testsupport::ChatTextBuilder pre;
    pre.message("12/06/2025, 10:00 -", "Ann", "first");
    pre.message("13/06/2025, 10:01 -", "Ben", "second");
    writeFile(dir / "pre.txt", pre.text());
    auto preFile = WhatsAppExportFile::open(dir / "pre.txt");
    // Parses directly and inserts an extra item with index -1, to check how a preamble item is
    // numbered by the constructor.
    auto parsed = WhatsAppExportParser::parse(preFile->raw(), optionsIn("UTC"), {});
    WhatsAppParsedItem preamble;
    preamble.index = -1;
    preamble.date = parsed.items.front().date;
    preamble.kind = WhatsAppLineKind::of(WhatsAppLineKind::Case::system);
    preamble.text = "lines before";
    parsed.items.insert(parsed.items.begin(), std::move(preamble));
    // The constructor takes the parsed result in the order file, parsed items, entry id, owner,
    // options.
    WhatsAppExportSource preSource(*preFile, std::move(parsed), "p", std::nullopt, optionsIn("UTC"));
    const std::string h = preFile->preview().textSHA256.substr(0, 16);
    ASSERT_EQ(preSource.events().size(), 1u);
    EXPECT_EQ(preSource.events()[0].id, "p:-1");
    EXPECT_EQ(preSource.events()[0].guid, "wa:" + h + ":-1");
    EXPECT_EQ(preSource.events()[0].systemText, "lines before");
    // The real messages keep their parser indices 0 and 1; the inserted item shifts nothing.
    EXPECT_EQ(preSource.messages()[0].id, "p:0");
    EXPECT_EQ(preSource.messages()[1].guid, "wa:" + h + ":1");

    // Three participants make a group; a date order chosen by the user.
    testsupport::ChatTextBuilder three;
    three.message("01/02/2025, 10:00 -", "Ann", "a");
    three.message("01/02/2025, 10:01 -", "Ben", "b");
    three.message("01/02/2025, 10:02 -", "Cy", "c");
    writeFile(dir / "three.txt", three.text());
    auto ambiguous = WhatsAppExportFile::open(dir / "three.txt");
    // In "01/02/2025" both fields could be a month, so the preview asks for an order.
    ASSERT_TRUE(ambiguous->preview().needsDateOrderChoice());
    auto options = optionsIn("America/New_York");
    options.dateOrder = WhatsAppDateOrder::monthDayYear;
    auto group = ambiguous->makeSource(options, "g", std::nullopt);
    EXPECT_TRUE(group->conversation().isGroup);
    // Month-day-year reads 2 January. New York is five hours behind UTC then, so this is 15:00
    // UTC.
    EXPECT_EQ(group->messages()[0].date, platform::Date::fromUnix(1735830000));  // 2 Jan 2025 10:00 EST
    EXPECT_EQ(group->messages()[0].writtenZone, "America/New_York");
}

// Each counted note, with lowered limits, and with the real limits against a
// small archive that declares large entries.
TEST(WhatsAppExportSource, CountedAttachmentNotes) {
    {
        // Limits of 200 bytes per attachment and 250 bytes in total.
        WhatsAppExportSourceSettings lowered;
        lowered.maxAttachmentSize = 200;
        lowered.maxAttachmentTotal = 250;
        const std::string hundred(100, 'x');
        // Messages 2 to 8 carry a.jpg, img-case.jpg, big.jpg, one.jpg, two.jpg, three.jpg and
        // nothere.jpg.
        ZipSource z(mediaChat({"a.jpg", "img-case.jpg", "big.jpg", "one.jpg", "two.jpg", "three.jpg", "nothere.jpg"}),
                    {{"Media/a.jpg", "1"},
                     {"Other/a.jpg", "2"},
                     {"IMG-CASE.JPG", "case"},
                     {"big.jpg", std::string(300, 'b')},
                     {"one.jpg", hundred},
                     {"two.jpg", hundred},
                     {"three.jpg", hundred}},
                    lowered);
        const auto& m = z.source->messages();
        if (getenv("DUMP")) dump(*z.source);
        ASSERT_EQ(m.size(), 9u);
        // a.jpg exists in two folders of the zip, so neither copy is used.
        EXPECT_FALSE(z.attachmentOf(2).isAvailable);  // ambiguous
        EXPECT_FALSE(z.attachmentOf(2).byteCount);
        // The only match differs in case, and it is used with its stored spelling.
        EXPECT_EQ(z.attachmentOf(3).storedPath, "IMG-CASE.JPG");
        EXPECT_EQ(z.attachmentOf(4).byteCount, 300);  // too large: size known, not stored
        EXPECT_FALSE(z.attachmentOf(4).storedPath);
        EXPECT_TRUE(z.attachmentOf(5).isAvailable);
        EXPECT_TRUE(z.attachmentOf(6).isAvailable);
        // The running total is 4 after the case match, then 104 and 204 after one and two; three
        // would push it past the limit.
        EXPECT_FALSE(z.attachmentOf(7).isAvailable);  // 4 + 100 + 100 + 100 > 250
        EXPECT_FALSE(z.attachmentOf(8).isAvailable);
        // The last five notes in their fixed order. The missing count of 4 counts every
        // unavailable attachment: the ambiguous, too-large, over-total and absent ones.
        const std::vector<std::string> tail(z.source->notes().end() - 5, z.source->notes().end());
        EXPECT_EQ(tail[0],
                  "4 attachment(s) named in the chat are not in the file (an export without media, or files not "
                  "included).");
        EXPECT_EQ(tail[1],
                  "1 attachment(s) name a file that exists more than once in the .zip under different folders; none "
                  "of them was used, so each is shown as missing.");
        EXPECT_EQ(tail[2],
                  "1 attachment(s) were matched to a file whose name differs from the chat only in upper and lower "
                  "case.");
        // The 200-byte limit prints as 0 in the note's unit, so only the start is compared.
        EXPECT_EQ(tail[3].substr(0, 34), "1 attachment(s) are larger than 0 ");
        EXPECT_EQ(tail[4].substr(0, 51), "The attachments in this export add up to more than ");
        EXPECT_NE(tail[4].find(" 1 later attachment(s) were not extracted"), std::string::npos);
    }
    {
        // Ten entries whose directory declares 600 MiB and 9 x 500 MiB; the
        // file itself stays small (each entry's data is a few MiB).
        const std::uint64_t mib = 1048576;
        std::vector<std::string> names = {"huge.mp4"};
        for (int i = 1; i <= 9; ++i) names.push_back("VID-" + std::to_string(i) + ".mp4");
        const std::string chat = mediaChat(names);
        std::vector<testsupport::ZipFixtureEntry> entries{testsupport::ZipFixtureEntry::deflated("_chat.txt", chat)};
        for (const auto& name : names) {
            // huge.mp4 declares 600 MiB, above the per-file limit. Eight 500 MiB videos (4000 MiB)
            // fit the total, while the ninth would bring it to 4500 MiB.
            const std::uint64_t size = (name == "huge.mp4" ? 600 : 500) * mib;
            testsupport::ZipFixtureEntry e;
            e.name = name;
            e.method = 8;
            // Only the declared size drives the decisions. Data of size/240 bytes keeps the file
            // small: 600 MiB / 240 is 2.5 MiB.
            e.data = std::string(static_cast<std::size_t>(size / 240), '\0');
            e.size = size;
            e.crc = 0;
            entries.push_back(std::move(e));
        }
        TempDir dir("wa-declared");
        writeFile(dir / "declared.zip", testsupport::buildZip(entries));
        auto source = WhatsAppExportFile::open(dir / "declared.zip")->makeSource(optionsIn("UTC"), "d", std::nullopt);
        const auto& m = source->messages();
        // Two plain messages plus ten video messages.
        ASSERT_EQ(m.size(), 12u);
        EXPECT_FALSE(onlyAttachment(m[2]).isAvailable);
        EXPECT_EQ(onlyAttachment(m[2]).byteCount, static_cast<std::int64_t>(600 * mib));
        for (std::size_t i = 3; i < 11; ++i) EXPECT_TRUE(onlyAttachment(m[i]).isAvailable) << i;
        EXPECT_FALSE(onlyAttachment(m[11]).isAvailable);
        // The missing count is 2: huge.mp4 and VID-9.mp4.
        const std::vector<std::string> tail(source->notes().end() - 3, source->notes().end());
        EXPECT_EQ(tail[0],
                  "2 attachment(s) named in the chat are not in the file (an export without media, or files not "
                  "included).");
        EXPECT_EQ(tail[1],
                  "1 attachment(s) are larger than 512 MB and were not embedded; each is shown as missing in this "
                  "document. The original file is still in the .zip you exported from WhatsApp.");
        EXPECT_EQ(tail[2],
                  "The attachments in this export add up to more than 4 GB. 1 later attachment(s) were not extracted "
                  "and are shown as missing.");
    }
}

TEST(WhatsAppExportSource, ExtractionNames) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::string hundred, hundredOne;
    for (int i = 0; i < 100; ++i) hundred += emoji;
    hundredOne = hundred + emoji;
    std::string euros;  // 66 three-byte scalars and one two-byte: the 200-byte cut comes first
    for (int i = 0; i < 66; ++i) euros += "\xE2\x82\xAC";
    euros += "\xC3\xA9";
    // Leading dots are dropped; colons, slashes, backslashes and control bytes become "_"; an
    // empty result becomes "file". Names are cut at 100 scalars or 200 bytes, whichever comes
    // first, never inside a scalar.
    const std::pair<std::string, std::string> cases[] = {
        {".x:y.jpg", "x_y.jpg"},
        {"a/b\\c", "a_b_c"},
        {std::string("t\x01\x1F\x7F", 4), "t___"},
        {"...", "file"},
        {"", "file"},
        {"..a", "a"},
        {hundredOne, hundred.substr(0, 200)},  // 50 scalars of 4 bytes
        {std::string(150, 'n'), std::string(100, 'n')},
        {euros + "xyz", euros},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(WhatsAppExportSource::extractionName(in), out) << in;
}

// The cache of extracted files: one extraction per attachment, retiring past
// the live budget, deletion after the grace period or past the retired budget.
TEST(WhatsAppExportSource, ExtractionCacheAndRetirement) {
    // The source reads time only through this clock, so advancing now drives the grace period.
    double now = 1000;
    WhatsAppExportSourceSettings settings;
    settings.maxExtractedBytes = 250;
    settings.maxRetiredBytes = 250;
    settings.clock = [&now] { return now; };
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::string emojiName;
    for (int i = 0; i < 100; ++i) emojiName += emoji;
    emojiName += ".jpg";
    // Messages 2 to 8 carry a, b, c, d, e, .x:y.jpg and the long emoji name.
    ZipSource z(mediaChat({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", ".x:y.jpg", emojiName}),
                {{"a.jpg", std::string(100, 'a')},
                 {"b.jpg", std::string(100, 'b')},
                 {"c.jpg", std::string(100, 'c')},
                 {"d.jpg", std::string(100, 'd')},
                 {"e.jpg", std::string(100, 'e')},
                 {"Media/.x:y.jpg", "xy"},
                 {"Media/" + emojiName, "smile"}},
                settings);
    auto& source = *z.source;
    const auto& a = z.attachmentOf(2);
    const auto& b = z.attachmentOf(3);
    const auto& c = z.attachmentOf(4);
    const auto& d = z.attachmentOf(5);
    const auto& e = z.attachmentOf(6);
    // The chat names ".x:y.jpg" but the entry lies under Media/, and the match finds it there.
    ASSERT_EQ(z.attachmentOf(7).storedPath, "Media/.x:y.jpg");

    EXPECT_TRUE(source.isUsable());
    // No temporary folder exists until something is extracted.
    EXPECT_FALSE(source.serviceState().tempDirectory);  // made on first use
    const auto ua = source.fileURL(a);
    ASSERT_TRUE(ua);
    // A second request returns the cached path, so serial stays at 1.
    EXPECT_EQ(source.fileURL(a), ua);
    EXPECT_EQ(source.serviceState().serial, 1);
    // Extracted files are named serial, "-", then extractionName, inside a folder prefixed
    // "whatsapp-media-".
    EXPECT_EQ(ua->filename(), "1-a.jpg");
    EXPECT_EQ(ua->parent_path().filename().string().rfind("whatsapp-media-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(ua->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto usmile = source.fileURL(z.attachmentOf(8));
    ASSERT_TRUE(usmile);
    EXPECT_EQ(contents(*usmile), "smile");
    const auto uxy = source.fileURL(z.attachmentOf(7));
    ASSERT_TRUE(uxy);
    EXPECT_EQ(uxy->filename(), "3-x_y.jpg");
    // Live bytes are 100 for a, 5 for "smile" and 2 for "xy", which is 107.
    EXPECT_EQ(source.serviceState().extractedBytes, 107u);

    // b: 207 live; c would make 307: a (the oldest) retires but stays on disk.
    ASSERT_TRUE(source.fileURL(b));
    const auto uc = source.fileURL(c);
    ASSERT_TRUE(uc);
    EXPECT_EQ(uc->filename(), "5-c.jpg");
    auto state = source.serviceState();
    EXPECT_EQ(state.extractedOrder, (std::vector<std::string>{"Media/" + emojiName, "Media/.x:y.jpg", "b.jpg", "c.jpg"}));
    EXPECT_EQ(state.extractedBytes, 207u);
    EXPECT_EQ(state.retiredCount, 1u);
    EXPECT_EQ(state.retiredBytes, 100u);
    EXPECT_TRUE(fs::exists(*ua));

    // 119 s later a is still there; at 120 s it goes at the next request.
    now += 119;
    ASSERT_TRUE(source.fileURL(c));
    EXPECT_TRUE(fs::exists(*ua));
    now += 1;
    ASSERT_TRUE(source.fileURL(c));
    EXPECT_FALSE(fs::exists(*ua));
    EXPECT_EQ(source.serviceState().retiredBytes, 0u);

    // Asking for a again extracts it anew; then d and e retire the rest, and
    // retired files past 250 bytes go oldest first, without waiting.
    const auto ua2 = source.fileURL(a);
    ASSERT_TRUE(ua2);
    EXPECT_EQ(ua2->filename(), "6-a.jpg");
    // d then retires c, and e retires a, leaving d and e live. Retired bytes reach 307 over the
    // 250 budget, so smile, xy and b are deleted oldest first, leaving c and a.
    ASSERT_TRUE(source.fileURL(d));
    ASSERT_TRUE(source.fileURL(e));
    state = source.serviceState();
    EXPECT_EQ(state.extractedOrder, (std::vector<std::string>{"d.jpg", "e.jpg"}));
    EXPECT_EQ(state.retiredBytes, 200u);  // c and a; the older ones went without waiting
    EXPECT_EQ(state.retiredCount, 2u);
    EXPECT_FALSE(fs::exists(*usmile));
    EXPECT_FALSE(fs::exists(*uxy));
    EXPECT_TRUE(fs::exists(*uc));
    EXPECT_TRUE(fs::exists(*ua2));

    // A cached file that vanished is extracted again; the books stay right.
    const auto ue = source.fileURL(e);
    ASSERT_TRUE(ue);
    fs::remove(*ue);
    const auto ue2 = source.fileURL(e);
    ASSERT_TRUE(ue2);
    EXPECT_NE(ue2, ue);
    EXPECT_EQ(contents(*ue2), std::string(100, 'e'));
    state = source.serviceState();
    EXPECT_EQ(state.extractedOrder, (std::vector<std::string>{"d.jpg", "e.jpg"}));
    EXPECT_EQ(state.extractedBytes, 200u);

    // Closing removes the folder; a .zip copy still works afterwards.
    const fs::path folder = *state.tempDirectory;
    // close deletes the folder and stops fileURL. copyAttachment still reads straight from the
    // zip; a default Attachment has nothing to copy.
    source.close();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(source.isUsable());
    EXPECT_FALSE(source.fileURL(a));
    TempDir out("wa-after-close");
    ASSERT_TRUE(source.copyAttachment(a, out / "a.jpg"));
    EXPECT_EQ(contents(out / "a.jpg"), std::string(100, 'a'));
    EXPECT_FALSE(source.copyAttachment(Attachment{}, out / "none"));
}

TEST(WhatsAppExportSource, UsableUntilTheFolderGoes) {
    ZipSource z(mediaChat({"a.jpg"}), {{"a.jpg", "aaa"}});
    auto url = z.source->fileURL(z.attachmentOf(2));
    ASSERT_TRUE(url);
    EXPECT_TRUE(z.source->isUsable());
    // isUsable reports false once the extraction folder is gone.
    fs::remove_all(url->parent_path());
    EXPECT_FALSE(z.source->isUsable());
    // Releasing the source removes its folder.
    ZipSource other(mediaChat({"a.jpg"}), {{"a.jpg", "aaa"}});
    auto url2 = other.source->fileURL(other.attachmentOf(2));
    ASSERT_TRUE(url2);
    // Dropping the last reference to the source deletes its folder.
    other.source.reset();
    EXPECT_FALSE(fs::exists(url2->parent_path()));
}

TEST(WhatsAppExportSource, ConcurrentRequests) {
    std::vector<std::pair<std::string, std::string>> media;
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        names.push_back("f" + std::to_string(i) + ".jpg");
        media.emplace_back(names.back(), std::string(1000 + i, static_cast<char>('a' + i)));
    }
    ZipSource z(mediaChat(names), media);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Eight threads over thirty rounds; (t + round) % 6 makes every thread ask for all six files.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                const int i = (t + round) % 6;
                auto url = z.source->fileURL(z.attachmentOf(2 + static_cast<std::size_t>(i)));
                if (!url || contents(*url) != media[static_cast<std::size_t>(i)].second) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    const auto state = z.source->serviceState();
    // A serial of 6 shows each file was extracted exactly once despite concurrent requests, and
    // six live entries show none retired.
    EXPECT_EQ(state.serial, 6);  // each extracted once
    EXPECT_EQ(state.extractedOrder.size(), 6u);
}

TEST(WhatsAppExportSource, CancelledExtractionLeavesTheSourceUsable) {
    bool cancel = true;
    WhatsAppExportSourceSettings settings;
    settings.isCancelled = [&cancel] { return cancel; };
    std::string big(3000000, '\0');  // incompressible, so the archive accepts its ratio
    std::uint32_t state = 12345;
    for (auto& c : big) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    std::vector<testsupport::ZipFixtureEntry> entries{
        testsupport::ZipFixtureEntry::deflated("_chat.txt", mediaChat({"VID-1.mp4"})),
        testsupport::ZipFixtureEntry::deflated("VID-1.mp4", big)};
    TempDir dir("wa-cancel");
    writeFile(dir / "c.zip", testsupport::buildZip(entries));
    auto file = WhatsAppExportFile::open(dir / "c.zip");
    // Cancellation is checked while the source is made, so makeSource throws Cancelled and returns
    // nothing.
    EXPECT_THROW(file->makeSource(optionsIn("UTC"), "c", std::nullopt, settings), Cancelled);
    cancel = false;
    auto source = file->makeSource(optionsIn("UTC"), "c", std::nullopt, settings);
    cancel = true;
    const Attachment& attachment = onlyAttachment(source->messages()[2]);
    // The folder exists by now, yet a cancelled extraction leaves no partial file in it.
    EXPECT_THROW(source->fileURL(attachment), Cancelled);
    EXPECT_TRUE(fs::is_empty(*source->serviceState().tempDirectory));
    // A cancelled copy leaves no output file.
    EXPECT_THROW(source->copyAttachment(attachment, dir / "out.mp4"), Cancelled);
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    cancel = false;
    // Once cancellation is lifted, the same attachment extracts in full and the source stays
    // usable.
    auto url = source->fileURL(attachment);
    ASSERT_TRUE(url);
    EXPECT_EQ(contents(*url), big);
    EXPECT_TRUE(source->isUsable());
}

// Folder and chosen files are used where they lie, but never through a link.
TEST(WhatsAppExportSource, LinksAreNeverFollowed) {
    TempDir dir("wa-links");
    const fs::path folder = dir / "export";
    writeFile(folder / "_chat.txt", mediaChat({"a.jpg", "b.jpg"}));
    writeFile(folder / "a.jpg", "aaa");
    writeFile(folder / "b.jpg", "bbb");
    writeFile(dir / "secret.jpg", "secret");
    fs::create_directory(folder / "inner");
    // A directory link inside the export that points at its parent folder, reaching secret.jpg.
    fs::create_directory_symlink(dir.path(), folder / "outside");

    auto source = WhatsAppExportFile::open(folder)->makeSource(optionsIn("UTC"), "f", std::nullopt);
    const Attachment a = onlyAttachment(source->messages()[2]);
    const Attachment b = onlyAttachment(source->messages()[3]);
    // Folder attachments are returned in place, so no temporary folder is made.
    EXPECT_EQ(source->fileURL(a), folder / "a.jpg");
    EXPECT_EQ(source->serviceState().tempDirectory, std::nullopt);  // nothing extracted

    // b swapped for a link to a file outside.
    fs::remove(folder / "b.jpg");
    // b is now a link to a file outside the export, and both lookup and copy refuse it.
    fs::create_symlink(dir / "secret.jpg", folder / "b.jpg");
    EXPECT_FALSE(source->fileURL(b));
    EXPECT_FALSE(source->copyAttachment(b, dir / "copy-b"));
    // A stored path through a linked folder, or climbing out.
    for (const char* path : {"outside/secret.jpg", "../secret.jpg", "inner/../../secret.jpg"}) {
        Attachment forged = a;
        forged.storedPath = path;
        EXPECT_FALSE(source->fileURL(forged)) << path;
    }

    // A link planted at a copy destination is replaced, its target untouched.
    const fs::path target = dir / "target.txt";
    writeFile(target, "keep me");
    fs::create_symlink(target, dir / "planted");
    // The copy replaces the link itself; the link's target keeps its bytes.
    ASSERT_TRUE(source->copyAttachment(a, dir / "planted"));
    EXPECT_EQ(contents(target), "keep me");
    EXPECT_FALSE(fs::is_symlink(dir / "planted"));
    EXPECT_EQ(contents(dir / "planted"), "aaa");

    ZipSource z(mediaChat({"a.jpg"}), {{"a.jpg", "zip bytes"}});
    fs::create_symlink(target, dir / "planted-zip");
    // For a zip copy either outcome is accepted, replacing the link or throwing; only the target's
    // contents are checked.
    try {
        z.source->copyAttachment(z.attachmentOf(2), dir / "planted-zip");
    } catch (const std::exception&) {
        // refusing is as good as replacing
    }
    EXPECT_EQ(contents(target), "keep me");

    // After close() a folder attachment is no longer handed out.
    source->close();
    EXPECT_FALSE(source->fileURL(a));
    EXPECT_FALSE(source->copyAttachment(a, dir / "after"));
}

TEST(WhatsAppExportSource, CheckUnchanged) {
    TempDir dir("wa-unchanged");
    writeFile(dir / "chat.txt", mediaChat({}));
    auto source = WhatsAppExportFile::open(dir / "chat.txt")->makeSource(optionsIn("UTC"), "u", std::nullopt);
    ASSERT_TRUE(source->signature());
    EXPECT_NO_THROW(source->checkUnchanged());
    // A touch: same bytes, new modification time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "chat.txt").c_str(), times, 0), 0);
    try {
        source->checkUnchanged();
        ADD_FAILURE() << "no error";
    } catch (const WhatsAppImportError& e) {
        EXPECT_EQ(e.errorCase(), WhatsAppImportError::Case::fileChanged);
    }
    fs::remove(dir / "chat.txt");
    // A deleted chat file also throws; only the error type is checked here.
    EXPECT_THROW(source->checkUnchanged(), WhatsAppImportError);
}
