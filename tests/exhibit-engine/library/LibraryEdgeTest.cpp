// Edge cases of the library as a program drives it: an opening refused for
// lack of permission, a WhatsApp chat of a backup exported through the real
// writers and read back with openpyxl, and the reading and export failures
// that leave the loading state and the leases as they were.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <unicode/timezone.h>

#include "exhibit-engine/library/CourtleafLibrary.h"
#include "exhibit-engine/model/RedactionMatcher.h"
#include "support/CallHistoryBuilder.h"
#include "support/SampleData.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"
#include "tests/exhibit-engine/library/ExportTestWriters.h"
#include "tests/exhibit-engine/library/LibraryEdgeFixtures.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using libraryedge::runTool;
using libraryedge::succeeded;
using runtime::blockingWait;
using testsupport::Cell;

namespace {

// Runs the body and returns the LibraryError it throws, or nullopt when it returns normally. Any
// other exception type passes through. This lets one EXPECT_EQ check both the failure cases and
// the cases that must not fail.
template <class F>
std::optional<LibraryError> libraryError(F&& body) {
    try {
        body();
    } catch (const LibraryError& e) {
        return e;
    }
    return std::nullopt;
}

std::string lowered(std::string text) {
    // Each char goes through unsigned char because std::tolower on a negative char is undefined.
    // The lowered copies make the searches for the redaction word case-insensitive.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A home with the real Messages database on this Mac and one plain backup
// whose sms.db is a copy of it and whose WhatsApp container holds the real
// ChatStorage.sqlite.
class LibraryEdgeTest : public ::testing::Test {
protected:
    // Order matters here. The test is skipped before anything is built if the samples are absent.
    // The time zone and calling-code locale are set before the library reads any dates or numbers.
    // The home's Messages database, the call history and the backup all exist before the library
    // is constructed over home and root.
    void SetUp() override {
        const fs::path data = testsupport::sharedDataDir();
        chat = data / "messages/chat.db";
        whatsApp = data / "whatsapp/ChatStorage.sqlite";
        if (!fs::exists(chat) || !fs::exists(whatsApp)) SAMPLE_DATA_MISSING() << "messages or whatsapp sample";
        // adoptDefault takes ownership of the zone that createTimeZone allocates. UTC makes
        // rendered times the same on every machine.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        setCallingCodeLocale("en_GB");
        fs::create_directories(home / "Library/Messages");
        // The library reads a copy inside the temporary home, so the shared sample file is never
        // touched. copy_file fails if the target exists, which a fresh TempDir per test avoids.
        fs::copy_file(chat, home / "Library/Messages/chat.db");
        const fs::path calls = home / "Library/Application Support/CallHistoryDB/CallHistory.storedata";
        fs::create_directories(calls.parent_path());
        {
            // The block ends the builder's life before the library is created, so the call history
            // file is complete when discovery reads it.
            testsupport::CallHistoryBuilder history(calls);
            // This single record is the whole Mac call history.
            // ExportCallsAndFingerprintsOverTheOpenSources expects exactly one call whenever the
            // Mac is admitted.
            history.add({.date = Cell::real(469926100), .duration = Cell::real(61), .originated = Cell::integer(1),
                         .address = Cell::text("447775455555"), .callType = Cell::integer(1)});
            history.close();
        }
        // The backup's sms.db is a copy of the same chat.db. Messages conversations can therefore
        // be listed under two sources, which the calls test relies on.
        backup = libraryedge::writePlainBackup(root / "00008030-WA", chat, whatsApp);
        library = std::make_unique<CourtleafLibrary>(LibraryLocations{home, root, {}});
        // The standard writers produce a real PDF and workbook. The calls test swaps in recording
        // writers instead.
        library->writers = ExportWriters::standard();
    }
    void TearDown() override { setCallingCodeLocale(""); }

    // Blocks the test thread until the task finishes on the library's executor. Errors the task
    // throws reach the caller, which is what libraryError depends on.
    template <class T>
    T wait(runtime::Task<T> task) {
        return blockingWait(library->executor(), std::move(task));
    }
    // The "wa:" conversation with the most messages.
    std::string biggestWhatsAppChat() {
        // rfind(prefix, 0) == 0 is a starts-with test. most starts at -1, so even a chat with zero
        // messages is picked. Ties keep the first one listed, and the result is empty when no
        // "wa:" conversation exists.
        std::string id;
        int most = -1;
        for (const auto& c : library->conversations.get())
            if (c.id.rfind("wa:", 0) == 0 && c.conversation.messageCount > most) {
                most = c.conversation.messageCount;
                id = c.id;
            }
        return id;
    }
    std::string macChat() {
        // The "wa" prefix excludes both "wa:" and "wa-export:" IDs. The result is the first other
        // conversation that has at least one source, or empty.
        for (const auto& c : library->conversations.get())
            if (c.id.rfind("wa", 0) != 0 && !c.sourceIDs.empty()) return c.id;
        return {};
    }
    // This is the state every operation must leave behind, whether it succeeded or failed: not
    // loading, a load count of zero, and no lease on any opened source. The entry ID names the
    // source that kept a lease.
    void expectNothingHeld() {
        EXPECT_FALSE(library->isLoading.get());
        EXPECT_EQ(library->loadCount(), 0);
        for (const auto& source : library->store().all()) EXPECT_EQ(source->leaseCount(), 0) << source->entryID();
    }

    // Members initialise in declaration order, so dir exists before home and root are derived from
    // it. library is destroyed before dir, so the library lets go of its files before the folder
    // is removed.
    testsupport::TempDir dir{"library-edges"};
    fs::path home = dir / "home";
    // root lies inside home, at the path where backups are discovered.
    fs::path root = dir / "home/Library/Application Support/MobileSync/Backup";
    fs::path chat, whatsApp, backup;
    std::unique_ptr<CourtleafLibrary> library;
};

}  // namespace

// A "wa:" chat of a backup through the exhibit renderer and the workbook
// writer, with a redaction word taken from the chat itself: the workbook's
// rows are the exported messages, and the word is nowhere.
TEST_F(LibraryEdgeTest, WhatsAppChatThroughTheRealWriters) {
    // The conversation list is empty until a refresh has run.
    wait(library->refresh());
    const std::string id = biggestWhatsAppChat();
    ASSERT_FALSE(id.empty());
    // These messages, in this order, are the baseline the export summary and the workbook rows are
    // compared against.
    const auto messages = wait(library->messages(id, std::nullopt));
    ASSERT_FALSE(messages.empty());
    // A word of at least six letters from the chat, to be redacted.
    std::string word;
    // A space is appended so the last word in each text is flushed. The first run of at least six
    // ASCII letters wins. For example, "see you tomorrow!" yields "tomorrow", and the scan stops
    // at the first message that gives a word.
    for (const auto& m : messages) {
        std::string current;
        for (char c : m.text + " ") {
            if (std::isalpha(static_cast<unsigned char>(c))) {
                current += c;
                continue;
            }
            if (current.size() >= 6 && word.empty()) word = current;
            current.clear();
        }
        if (!word.empty()) break;
    }
    ASSERT_FALSE(word.empty());
    // The request gets the word as written, while the output is searched for its lowered form.
    const std::string key = lowered(word);

    // The word is the request's only redaction term, and exports go under dir/exports.
    ExportRequest request(id, std::nullopt, {}, 0, true, {}, ExhibitOptions{}, ExhibitPageSize::a4, dir / "exports",
                          std::nullopt, {word});
    request.options.batesPrefix = "WA";
    request.options.includeCoverPage = true;
    request.options.includeVerificationPage = true;
    request.includeTextAppendix = true;
    // The callback takes the lock, so appends to seen are serialised on whatever thread reports
    // progress.
    std::mutex lock;
    std::vector<std::pair<double, std::string>> seen;
    const auto summary = wait(library->exportConversation(request, [&](double f, const std::string& text) {
        std::lock_guard guard(lock);
        seen.emplace_back(f, text);
    }));
    // A successful export must release everything, just as the failures do.
    expectNothingHeld();
    // Nothing is picked, so every message read appears in the export.
    EXPECT_EQ(summary.messageCount, static_cast<int>(messages.size()));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (std::pair<double, std::string>{0.0, "Reading messages"}));
    EXPECT_EQ(seen.back(), (std::pair<double, std::string>{1.0, "Export finished"}));
    // Fractions may repeat but never go back. A failure prints the stage text where progress fell.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first) << seen[i].second;

    // qpdf --check validates the PDF's structure.
    EXPECT_TRUE(succeeded(runTool({"qpdf", "--check", summary.pdfURL.string()})));
    const auto info = runTool({"pdfinfo", summary.pdfURL.string()});
    const auto pagesAt = info.out.find("Pages:");
    ASSERT_NE(pagesAt, std::string::npos) << info.out;
    // stoi skips the spaces after "Pages:". For example, "Pages:          12" yields 12, which
    // must match the summary's page count.
    EXPECT_EQ(std::stoi(info.out.substr(pagesAt + 6)), summary.pageCount);
    // "-" sends the extracted text to stdout. The text must lack the word and must contain the
    // redaction marker.
    const auto text = runTool({"pdftotext", "-enc", "UTF-8", summary.pdfURL.string(), "-"});
    ASSERT_TRUE(succeeded(text));
    EXPECT_EQ(lowered(text.out).find(key), std::string::npos);
    EXPECT_NE(text.out.find("[Redacted]"), std::string::npos);
    // Inside sh -c, the folder arrives as $0. It is quoted so spaces in the path survive, and
    // every file listed in SHA256SUMS.txt is verified from inside the export folder.
    EXPECT_TRUE(succeeded(runTool({"sh", "-c", "cd \"$0\" && sha256sum -c --quiet SHA256SUMS.txt",
                                   summary.folderURL.string()})));
    // The workbook is a zip archive, and unzip -tq tests every member without extracting it.
    EXPECT_TRUE(succeeded(runTool({"unzip", "-tq", summary.workbookURL.string()})));
    // No file or folder name in the export may contain the word. The text appendix is also read in
    // full and searched.
    for (const auto& e : fs::recursive_directory_iterator(summary.folderURL)) {
        EXPECT_EQ(lowered(e.path().filename().string()).find(key), std::string::npos) << e.path();
        if (e.path().filename() == "Messages as text.txt") {
            std::ifstream in(e.path());
            const std::string appendix(std::istreambuf_iterator<char>(in), {});
            EXPECT_EQ(lowered(appendix).find(key), std::string::npos);
        }
    }

    // The workbook read back by openpyxl: one row of type "Message" per
    // exported message (group events have rows of their own), each with the
    // message's text, redacted where the word was.
    const auto cells = runTool({"/usr/bin/python3", "-c",
                                "import openpyxl,sys,json\n"
                                "wb=openpyxl.load_workbook(sys.argv[1])\n"
                                "every=[str(c.value) for ws in wb for r in ws.iter_rows() for c in r "
                                "if c.value is not None]\n"
                                "ws=wb['Messages']\n"
                                "head=[c.value for c in next(ws.iter_rows(max_row=1))]\n"
                                "t=head.index('Text')\n"
                                "k=head.index('Type')\n"
                                "rows=[('' if r[t].value is None else str(r[t].value)) "
                                "for r in ws.iter_rows(min_row=2) if r[k].value=='Message']\n"
                                "print(json.dumps({'texts':rows,'all':every}))",
                                summary.workbookURL.string()});
    // cells.err shows Python's complaint, for example when openpyxl cannot be imported.
    ASSERT_TRUE(succeeded(cells)) << cells.err;
    const auto parsed = nlohmann::json::parse(cells.out);
    const auto texts = parsed.at("texts").get<std::vector<std::string>>();
    // The word must be absent from every non-empty cell of every sheet, not only from the Text
    // column.
    for (const auto& cell : parsed.at("all").get<std::vector<std::string>>())
        EXPECT_EQ(lowered(cell).find(key), std::string::npos) << cell;
    // Rows are matched to messages by position, so the workbook must keep the reading order.
    ASSERT_EQ(texts.size(), messages.size());
    int redacted = 0, compared = 0;
    // A message containing the word needs the marker in its row. Any other non-empty text must
    // appear unchanged. Messages with empty text are not checked.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string& expected = messages[i].text;
        if (lowered(expected).find(key) != std::string::npos) {
            EXPECT_NE(texts[i].find("[Redacted]"), std::string::npos) << i;
            ++redacted;
        } else if (!expected.empty()) {
            EXPECT_EQ(texts[i], expected) << i;
            ++compared;
        }
    }
    // These two counts make sure both branches actually ran, so the loop cannot pass by checking
    // nothing.
    EXPECT_GE(redacted, 1);
    EXPECT_GE(compared, 1);
}

TEST_F(LibraryEdgeTest, ReadingAndExportFailuresGiveEverythingBack) {
    wait(library->refresh());
    // The backup's entry ID is derived from its folder path, and both sources must be open after
    // the refresh.
    const std::string backupID = SourceDiscovery::backupEntryID(backup);
    ASSERT_NE(library->store().lookup("mac"), nullptr);
    ASSERT_NE(library->store().lookup(backupID), nullptr);
    const std::string wa = biggestWhatsAppChat(), mac = macChat();
    ASSERT_FALSE(wa.empty());
    ASSERT_FALSE(mac.empty());

    // unlock: the Mac's source is no backup; an open backup returns at once.
    EXPECT_EQ(libraryError([&] { wait(library->unlock("mac", "x")); }), LibraryError::sourceNotFound());
    // This snapshot is compared after the unlock, after removing an unknown export, and after the
    // refresh that follows closeAll.
    const auto sourcesBefore = library->sources.get();
    // The backup is plain and already open, so unlocking it succeeds and leaves the list
    // unchanged.
    EXPECT_EQ(libraryError([&] { wait(library->unlock(backupID, "x")); }), std::nullopt);
    EXPECT_EQ(library->sources.get(), sourcesBefore);
    expectNothingHeld();

    // Reading a WhatsApp chat limited to no source, or to one it lacks.
    using IDs = std::vector<std::string>;
    // Messages and events are checked separately because a "wa:" chat's events read succeeds with
    // an empty list in cases where its messages read fails.
    struct Case {
        const char* name;
        std::string conversation;
        std::optional<IDs> sourceIDs;
        std::optional<LibraryError> messagesError;
        std::optional<LibraryError> eventsError;  // none: the read succeeds
    };
    // The first three rows show that limiting a WhatsApp chat to no source, an unknown source or
    // the Mac fails for messages but not for events. Limiting a Messages chat to no source fails
    // both reads. Unlisted chats fail both with conversationNotFound.
    const std::vector<Case> cases{
        {"wa: limited to no source", wa, IDs{}, LibraryError::sourceNotFound(), std::nullopt},
        {"wa: limited to an unknown source", wa, IDs{"nobody"}, LibraryError::sourceNotFound(), std::nullopt},
        {"wa: limited to the Mac", wa, IDs{"mac"}, LibraryError::sourceNotFound(), std::nullopt},
        {"Messages limited to no source", mac, IDs{}, LibraryError::sourceNotFound(),
         LibraryError::sourceNotFound()},
        {"an unlisted wa: chat", "wa:nobody@s.whatsapp.net", std::nullopt, LibraryError::conversationNotFound(),
         LibraryError::conversationNotFound()},
        {"an unlisted wa-export: chat", "wa-export:wa-000000000000-0000", std::nullopt,
         LibraryError::conversationNotFound(), LibraryError::conversationNotFound()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(libraryError([&] { wait(library->messages(c.conversation, std::nullopt, c.sourceIDs)); }),
                  c.messagesError)
            << c.name;
        // When the events read succeeds, only the WhatsApp chat is expected to give no events.
        const auto eventsFailure = libraryError([&] {
            const auto events = wait(library->events(c.conversation, std::nullopt, c.sourceIDs));
            if (c.conversation == wa) {
                EXPECT_TRUE(events.empty()) << c.name;
            }
        });
        EXPECT_EQ(eventsFailure, c.eventsError) << c.name;
        // Each failing read must give back its loading state and leases before the next case runs.
        expectNothingHeld();
    }

    // Exports that end before anything is written: the first progress step
    // only where the conversation is listed.
    struct ExportCase {
        const char* name;
        std::string conversation;
        std::optional<IDs> sourceIDs;
        LibraryError error;
        // This flag is true when "Reading messages" is reported before the failure. An unlisted
        // conversation fails before any progress is reported.
        bool progressed;
    };
    const std::vector<ExportCase> exports{
        {"not listed", "wa:nobody@s.whatsapp.net", std::nullopt, LibraryError::conversationNotFound(), false},
        {"wa: limited to an unknown source", wa, IDs{"nobody"}, LibraryError::sourceNotFound(), true},
        {"wa: limited to no source", wa, IDs{}, LibraryError::sourceNotFound(), true},
        {"Messages limited to no source", mac, IDs{}, LibraryError::sourceNotFound(), true},
    };
    for (const auto& c : exports) {
        // A default request with only the fields under test set, so nothing else can cause the
        // failure.
        ExportRequest request;
        request.conversationID = c.conversation;
        request.sourceIDs = c.sourceIDs;
        request.includeCalls = true;
        request.destinationFolder = dir / "exports";
        std::vector<std::pair<double, std::string>> seen;
        EXPECT_EQ(libraryError([&] {
                      wait(library->exportConversation(
                          request, [&](double f, const std::string& text) { seen.emplace_back(f, text); }));
                  }),
                  c.error)
            << c.name;
        if (c.progressed)
            EXPECT_EQ(seen, (std::vector<std::pair<double, std::string>>{{0.0, "Reading messages"}})) << c.name;
        else
            EXPECT_TRUE(seen.empty()) << c.name;
        expectNothingHeld();
        // These failures come before anything is written, so the destination folder is never
        // created.
        EXPECT_FALSE(fs::exists(dir / "exports")) << c.name;
    }

    // Removing an export that was never imported changes no list.
    const auto conversationsBefore = library->conversations.get();
    // Any error thrown here would fail the test through wait. The call must return normally and
    // leave both lists as they were.
    wait(library->removeWhatsAppExport("wa-000000000000-0000"));
    EXPECT_EQ(library->sources.get(), sourcesBefore);
    EXPECT_EQ(library->conversations.get(), conversationsBefore);

    // closeAll keeps what the last refresh said; a refresh opens everything again.
    library->closeAll();
    // closeAll empties the lists and the store but keeps hasRefreshed and accessStatus as the last
    // refresh left them.
    EXPECT_TRUE(library->sources.get().empty());
    EXPECT_TRUE(library->conversations.get().empty());
    EXPECT_TRUE(library->hasRefreshed.get());
    EXPECT_EQ(library->accessStatus.get(), AccessStatus::granted);
    EXPECT_TRUE(library->store().all().empty());
    // The listing after the new refresh must equal the snapshot taken before any of the failures.
    wait(library->refresh());
    EXPECT_EQ(library->sources.get(), sourcesBefore);
    EXPECT_NE(library->store().lookup(backupID), nullptr);
}

// The export's calls come from every open source the request admits, the
// Mac's call history included, and each open source is fingerprinted once.
TEST_F(LibraryEdgeTest, ExportCallsAndFingerprintsOverTheOpenSources) {
    // The recording writers keep each ExportPDFJob in record instead of drawing a PDF. The shared
    // pointer lets the test read the jobs afterwards.
    auto record = std::make_shared<librarytest::RecordedPDF>();
    library->writers = librarytest::testWriters(record);
    wait(library->refresh());
    const std::string backupID = SourceDiscovery::backupEntryID(backup);
    auto mac = library->store().lookup("mac");
    auto phone = library->store().lookup(backupID);
    ASSERT_TRUE(mac && phone);
    ASSERT_TRUE(mac->hasCallHistory());
    // The chat must be listed under both the Mac and the backup's copy of chat.db. If several
    // match, the last one wins.
    std::string id;
    for (const auto& c : library->conversations.get())
        if (c.conversation.chatIdentifier && *c.conversation.chatIdentifier == "+447775446518" &&
            c.sourceIDs.size() == 2)
            id = c.id;
    ASSERT_FALSE(id.empty());
    using IDs = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<IDs> sourceIDs;
        bool includeCalls;
        std::size_t calls;
    };
    // nullopt admits every open source. The backup alone gives no calls because it has no call
    // history. With includeCalls false, no calls are exported at all. No messages are picked, so
    // calls are never limited to an excerpt.
    const std::vector<Case> cases{
        {"every open source", std::nullopt, true, 1},
        {"the Mac named", IDs{"mac", backupID}, true, 1},
        {"only the backup, which has no call history", IDs{backupID}, true, 0},
        {"calls not asked for", std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        ExportRequest request;
        request.conversationID = id;
        request.sourceIDs = c.sourceIDs;
        request.includeCalls = c.includeCalls;
        request.destinationFolder = dir / "exports";
        wait(library->exportConversation(request, {}));
        // jobs.back() is the job of the export just run.
        EXPECT_EQ(record->jobs.back().selection.calls.size(), c.calls) << c.name;
        EXPECT_FALSE(record->jobs.back().scope.callsLimitedToExcerpt) << c.name;
        expectNothingHeld();
    }

    // One object behind several members is fingerprinted once.
    const auto once = CourtleafLibrary::sourceFingerprints({mac, phone});
    EXPECT_FALSE(once.empty());
    EXPECT_EQ(CourtleafLibrary::sourceFingerprints({mac, phone, mac, phone}), once);
    EXPECT_EQ(CourtleafLibrary::sourceFingerprints({mac}).size() + CourtleafLibrary::sourceFingerprints({phone}).size(),
              once.size());
    EXPECT_TRUE(CourtleafLibrary::sourceFingerprints({}).empty());

    // Every warning of every listed source, as title, colon, space, warning.
    std::vector<std::string> expected;
    // Sources are taken in listing order and warnings in their own order, each written as "title:
    // warning".
    for (const auto& entry : library->sources.get())
        for (const auto& warning : entry.warnings) expected.push_back(entry.title + ": " + warning);
    EXPECT_EQ(library->allWarnings(), expected);
}

// A backup whose catalogue the user may not read: discovery lists it, its
// opening is refused, and the entry shows no reason while lastError says
// noAccess (the first failure). Runs as an unprivileged copy of this test program.
TEST(LibraryOpeningRefused, ListedWithoutAReason) {
    // The same test plays two roles. With the variable set it is the unprivileged child. Otherwise
    // it is the parent, which builds the files and re-executes this binary filtered to this test.
    if (const char* childRoot = std::getenv("COURTLEAF_REFUSED_CHILD_ROOT")) {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        (void)textSHA256("");
        const fs::path backups = childRoot;
        // The home sits beside the backups folder, at dir/home, matching the parent's layout.
        CourtleafLibrary library(LibraryLocations{backups.parent_path() / "home", backups, {}});
        blockingWait(library.executor(), library.refresh());
        const auto& listed = library.sources.get();
        // The refused backup is still listed, with no unreadable reason and no lock. It is never
        // opened, so the store stays empty.
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].id, SourceDiscovery::backupEntryID(backups / "00008030-REFUSED"));
        EXPECT_FALSE(listed[0].unreadableReason) << *listed[0].unreadableReason;
        EXPECT_FALSE(listed[0].isLocked);
        EXPECT_TRUE(library.store().all().empty());
        ASSERT_TRUE(library.lastError.get());
        EXPECT_EQ(*library.lastError.get(), LibraryError::noAccess());
        // Discovery was refused this Mac's Messages database as well: Full
        // Disk Access is asked for although a backup is listed.
        EXPECT_EQ(library.accessStatus.get(), AccessStatus::needsFullDiskAccess);
        EXPECT_FALSE(library.isLoading.get());
        return;
    }
    const fs::path chat = testsupport::sharedDataDir() / "messages/chat.db";
    if (!fs::exists(chat)) SAMPLE_DATA_MISSING() << "messages/chat.db";
    testsupport::TempDir dir{"library-refused"};
    const fs::path backups = dir / "backups";
    const fs::path folder = libraryedge::writePlainBackup(backups / "00008030-REFUSED", chat);
    fs::create_directories(dir / "home/Library/Messages");
    fs::copy_file(chat, dir / "home/Library/Messages/chat.db");
    // Folders are set to 0755 and files to 0644 so the unprivileged user can reach everything.
    // Only the backup's Manifest.db and the home's chat.db then get mode 0.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    ::chmod((folder / "Manifest.db").c_str(), 0);
    ::chmod((dir / "home/Library/Messages/chat.db").c_str(), 0);
    // Every ancestor up to the temp directory, or the filesystem root, is opened so the child can
    // walk down to dir.
    for (fs::path p = dir.path();; p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
        if (p == p.parent_path() || p == fs::temp_directory_path()) break;
    }
    // /proc/self/exe gives the path of this test binary.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path childTemp = dir / "child-tmp";
    fs::create_directories(childTemp);
    // The child's TMPDIR must be writable by it. When chown fails, the folder is made writable by
    // everyone instead.
    if (::chown(childTemp.c_str(), testsupport::unprivilegedUid(), testsupport::unprivilegedGid()) != 0)
        ::chmod(childTemp.c_str(), 0777);
    // execl returns only when it fails, and then the child exits with 127.
    const auto child = testsupport::runUnprivileged([&] {
        ::setenv("COURTLEAF_REFUSED_CHILD_ROOT", backups.c_str(), 1);
        ::setenv("TMPDIR", childTemp.c_str(), 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=LibraryOpeningRefused.ListedWithoutAReason",
                static_cast<char*>(nullptr));
        return 127;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    // Exit code zero means every assertion in the child passed.
    EXPECT_EQ(child.exitCode, 0);
}
