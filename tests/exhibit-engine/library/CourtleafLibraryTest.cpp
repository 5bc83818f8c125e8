/*
 * End-to-end tests for CourtleafLibrary. Each test builds a home folder of sample databases and
 * backups, then drives refresh, unlock, reads, WhatsApp imports and exports through the library's
 * executor. They check the observable state (sources, conversations, isLoading, lastError,
 * accessStatus) and the source leases after each step. HeldRead stops a read midway so that
 * refreshes, cancellation and closeAll can be tested while a source is in use. Exports use
 * recording writers unless a test installs the standard ones, and the exported files are checked
 * with external tools.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <unicode/timezone.h>

#include "exhibit-engine/backup/IPhoneBackup.h"
#include "exhibit-engine/library/CourtleafLibrary.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "platform/ChildProcess.h"
#include "support/BackupBuilder.h"
#include "support/CallHistoryBuilder.h"
#include "support/MacAddressBookBuilder.h"
#include "support/SQLiteFixture.h"
#include "support/SampleData.h"
#include "support/TempDir.h"
#include "tests/exhibit-engine/library/ExportTestWriters.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using runtime::blockingWait;
using testsupport::Cell;

namespace {

// Returns an empty path when the sample is missing; SetUp skips on that.
fs::path sample(const char* relative) { return testsupport::sampleOrEmpty(relative); }

// `seconds`: LibreOffice's first start, on a busy machine, takes longer than the default.
platform::RunResult run(std::vector<std::string> argv, const fs::path& cwd = {}, int seconds = 30) {
    platform::RunOptions options;
    options.timeout = std::chrono::seconds(seconds);
    if (!cwd.empty()) {
        std::vector<std::string> wrapped{"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string()};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        argv = std::move(wrapped);
    }
    options.argv = std::move(argv);
    options.searchPath = true;
    options.captureStderr = true;
    return platform::runProgram(options);
}

// Counts as success only a program that started, exited normally and returned status 0; a timeout
// or signal fails.
bool ok(const platform::RunResult& r) { return r.started && r.exited && r.exitStatus == 0; }

const char* attachmentPath = "Library/Messages/Attachments/89/09/04804C3D-B31B-4C07-B3A3-BA3B39694B96/sslsplit.der";

// Runs body and returns the LibraryError it throws. If nothing is thrown, it records a failure and
// returns an exportFailed("none") placeholder so the caller's comparison also fails.
template <class T>
LibraryError libraryError(T&& body) {
    try {
        body();
    } catch (const LibraryError& e) {
        return e;
    }
    ADD_FAILURE() << "no LibraryError";
    return LibraryError::exportFailed("none");
}

// A home folder as a new user has it: the real chat.db with one attachment
// file, an address book and a call history on this Mac; a plain backup whose
// sms.db shares chats with chat.db (one text changed, one extra message),
// with the real iOS address book and WhatsApp database; an encrypted copy of
// it in an added folder.
class LibraryTest : public ::testing::Test {
protected:
    // Fixes the ICU default zone to UTC and the calling-code locale to en_GB so that dates and
    // national numbers read the same on any machine; TearDown resets the locale to "".
    void SetUp() override {
        chat = sample("messages/chat.db");
        book = sample("addressbook-ios/AddressBook.sqlitedb");
        whatsApp = sample("whatsapp/ChatStorage.sqlite");
        if (chat.empty() || book.empty() || whatsApp.empty()) GTEST_SKIP() << "no sample data";
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        setCallingCodeLocale("en_GB");
        fs::create_directories(home / "Library/Messages");
        fs::copy_file(chat, home / "Library/Messages/chat.db");
        fs::create_directories((home / attachmentPath).parent_path());
        // 712 bytes, the size the end-to-end test expects when the attachment is fetched.
        std::ofstream(home / attachmentPath, std::ios::binary) << std::string(712, 'c');
        const fs::path books = home / "Library/Application Support/AddressBook";
        fs::create_directories(books);
        {
            testsupport::MacAddressBookBuilder mac(books / "AddressBook-v22.abcddb");
            const auto eireanne = mac.addRecord("Eireanne", "Doh", std::nullopt);
            mac.addPhone(eireanne, "+44 7775 446518");
            const auto jon = mac.addRecord("Jon", "Doh", std::nullopt);
            mac.addEmail(jon, "jondoh2015@icloud.com");
        }
        const fs::path calls = home / "Library/Application Support/CallHistoryDB/CallHistory.storedata";
        fs::create_directories(calls.parent_path());
        {
            testsupport::CallHistoryBuilder history(calls);
            history.add({.date = Cell::real(469926100), .duration = Cell::real(61), .originated = Cell::integer(1),
                         .address = Cell::text("447775455555"), .callType = Cell::integer(1)});  // the chat's handle
            history.close();
        }
        // The backup's sms.db starts as a copy of chat.db. One message is then edited, and one new
        // message is added 100000 after message 2 and joined to chat 1, so the Mac and backup
        // copies differ by exactly one message.
        sms = dir / "sms.db";
        fs::copy_file(chat, sms);
        {
            testsupport::SQLiteFixture db(sms);
            db.exec("UPDATE message SET text = 'Hi Eireanne, changed in the backup' WHERE ROWID = 2;");
            db.exec("INSERT INTO message (guid, text, handle_id, service, date, is_from_me) SELECT 'EXTRA-GUID-1', "
                    "'An extra message kept only in the backup', handle_id, service, date + 100000, is_from_me "
                    "FROM message WHERE ROWID = 2;");
            db.exec("INSERT INTO chat_message_join (chat_id, message_id) SELECT 1, ROWID FROM message "
                    "WHERE guid = 'EXTRA-GUID-1';");
        }
        // The plain backup goes in the default backup root and the encrypted one in the extra
        // folder, so makeLibrary(false) finds only two sources.
        plain = writeBackup(root / "00008030-PLAIN", false);
        encrypted = writeBackup(added / "00008030-LOCKED", true);
    }
    void TearDown() override { setCallingCodeLocale(""); }

    fs::path writeBackup(const fs::path& folder, bool isEncrypted) {
        testsupport::BackupBuilder b;
        b.options.encrypted = isEncrypted;
        b.options.lastBackupDate = 754876800;
        b.addDatabaseFrom("HomeDomain", "Library/SMS/sms.db", sms);
        b.addDatabaseFrom("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", book);
        b.addDatabaseFrom("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite", whatsApp);
        return b.write(folder);
    }

    // Returns a library wired to the recording writers, so export tests can inspect record->jobs
    // instead of a real PDF.
    std::unique_ptr<CourtleafLibrary> makeLibrary(bool withAdded = true) {
        LibraryLocations where{home, root, {}};
        if (withAdded) where.extraBackupFolders.push_back(added);
        auto library = std::make_unique<CourtleafLibrary>(where);
        library->writers = librarytest::testWriters(record);
        return library;
    }

    template <class T>
    T wait(CourtleafLibrary& library, runtime::Task<T> task) {
        return blockingWait(library.executor(), std::move(task));
    }

    // Finds the Eireanne chat merged across sources with the Mac listed first. Callers must call
    // it again after any rebuild, since the returned pointer refers into the current conversations
    // list.
    const LibraryConversation* merged(CourtleafLibrary& library) {
        for (const auto& c : library.conversations.get())
            if (c.sourceIDs.size() >= 2 && c.sourceIDs.front() == "mac" && c.conversation.chatIdentifier &&
                *c.conversation.chatIdentifier == "+447775446518")
                return &c;
        return nullptr;
    }

    std::string plainID() const { return SourceDiscovery::backupEntryID(plain); }
    std::string lockedID() const { return SourceDiscovery::backupEntryID(encrypted); }

    testsupport::TempDir dir{"library"};
    fs::path home = dir / "home";
    fs::path root = dir / "home/Library/Application Support/MobileSync/Backup";
    fs::path added = dir / "added";
    fs::path chat, book, whatsApp, sms, plain, encrypted;
    std::shared_ptr<librarytest::RecordedPDF> record = std::make_shared<librarytest::RecordedPDF>();
};

// Holds the first read of a source midway, on the worker doing it, until
// released; the test pumps the executor meanwhile.
struct HeldRead {
    // reached tells the test that the read has paused; go, shared so the hook can wait on it, lets
    // the read continue.
    std::promise<void> reached, go;
    std::shared_future<void> goFuture = go.get_future().share();
    std::atomic<bool> once{false};

    explicit HeldRead(OpenSource& source) {
        source.midReadHook = [this] {
            // Only the first read through this source is held; later reads pass straight through.
            if (once.exchange(true)) return;
            reached.set_value();
            goFuture.wait();
        };
    }
    // Pumps the executor one task at a time until the hook fires, so that work the held read needs
    // can still run.
    template <class Executor>
    void waitUntilReached(Executor& executor) {
        auto future = reached.get_future();
        while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) executor.runOne();
    }
    void release() { go.set_value(); }
};

}  // namespace

// Before any refresh the status reads granted and unlock finds no source. A refresh over an empty
// home gives nothingFound with no error, and exporting an empty request gives
// conversationNotFound.
TEST(CourtleafLibraryState, NeverRefreshedAndNothingFound) {
    testsupport::TempDir dir{"library-empty"};
    CourtleafLibrary library({dir / "home", dir / "home/backups", {}});
    EXPECT_TRUE(library.sources.get().empty());
    EXPECT_EQ(library.accessStatus.get(), AccessStatus::granted);
    EXPECT_FALSE(library.hasRefreshed.get());
    EXPECT_EQ(libraryError([&] { blockingWait(library.executor(), library.unlock("mac", "x")); }),
              LibraryError::sourceNotFound());
    blockingWait(library.executor(), library.refresh());
    EXPECT_TRUE(library.sources.get().empty());
    EXPECT_EQ(library.accessStatus.get(), AccessStatus::nothingFound);
    EXPECT_TRUE(library.hasRefreshed.get());
    EXPECT_FALSE(library.lastError.get());
    EXPECT_FALSE(library.isLoading.get());
    EXPECT_EQ(libraryError([&] {
                  blockingWait(library.executor(), library.exportConversation(ExportRequest{}, {}));
              }),
              LibraryError::conversationNotFound());
}

TEST_F(LibraryTest, RefreshUnlockReadAndExportEndToEnd) {
    auto library = makeLibrary();
    std::vector<bool> loading;
    library->isLoading.observe([&](const bool& next) { loading.push_back(next); });
    wait(*library, library->refresh());
    // Four notifications: true for the refresh and for its rebuild, with false only once, at the
    // end.
    EXPECT_EQ(loading, (std::vector<bool>{true, true, true, false}));  // refresh and its rebuild
    const auto& listed = library->sources.get();
    // Sources are listed Mac first, then the default backup root, then the added folder.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "mac");
    EXPECT_EQ(listed[1].id, plainID());
    EXPECT_EQ(listed[2].id, lockedID());
    EXPECT_FALSE(listed[1].isLocked);
    EXPECT_TRUE(listed[2].isLocked);
    EXPECT_EQ(library->accessStatus.get(), AccessStatus::granted);
    EXPECT_FALSE(library->lastError.get()) << library->lastError.get()->description();

    // The locked backup: a wrong password, then the right one.
    EXPECT_EQ(libraryError([&] { wait(*library, library->unlock(lockedID(), "wrong")); }),
              LibraryError::wrongPassword());
    EXPECT_TRUE(library->sources.get()[2].isLocked);
    EXPECT_FALSE(library->isLoading.get());
    // After a wrong password the source stays locked and loading ends; the right password then
    // unlocks it.
    wait(*library, library->unlock(lockedID(), "open sesame"));
    EXPECT_FALSE(library->sources.get()[2].isLocked);
    wait(*library, library->unlock(lockedID(), "anything"));  // already open: returns at once

    const LibraryConversation* eireanne = merged(*library);
    ASSERT_NE(eireanne, nullptr);
    EXPECT_EQ(eireanne->sourceIDs, (std::vector<std::string>{"mac", plainID(), lockedID()}));
    bool whatsAppListed = false;
    for (const auto& c : library->conversations.get())
        if (c.id.rfind("wa:", 0) == 0) {
            whatsAppListed = true;
            // WhatsApp chats come from the backups only, since the Mac has no WhatsApp database.
            EXPECT_EQ(c.sourceIDs, (std::vector<std::string>{plainID(), lockedID()}));
        }
    EXPECT_TRUE(whatsAppListed);

    // The five real chat exports, each dated by the analysis, and one chat
    // whose date order must be given.
    std::vector<std::string> imported;
    for (const char* name : {"bracketed_mmddyy_24hrs.txt", "ddmmyy_24hrs.txt", "mmddyy_24hrs.txt",
                             "mmddyyyy_12hrs.txt", "yyyymmdd_24hrs.txt"}) {
        const fs::path copy = dir / name;
        fs::copy_file(sample((std::string("whatsapp-exports/") + name).c_str()), copy);
        auto file = wait(*library, library->openWhatsAppExport({copy}));
        imported.push_back(
            wait(*library, library->importWhatsAppExport(file, std::nullopt, ZoneRef::named("UTC"), std::nullopt)).id);
    }
    const fs::path ambiguous = dir / "ambiguous.txt";
    // Every day here is 12 or less, so the lines fit both day/month and month/day order. The
    // import without an order must fail with whatsAppImport; the second attempt names
    // dayMonthYear.
    std::ofstream(ambiguous) << "01/02/2025, 10:00 - Ann: Hello\n02/02/2025, 10:01 - Bob: Hi\n"
                                "03/02/2025, 10:02 - Ann: Fine\n04/02/2025, 10:03 - Bob: Bye\n";
    auto undecided = wait(*library, library->openWhatsAppExport({ambiguous}));
    EXPECT_EQ(libraryError([&] {
                  wait(*library, library->importWhatsAppExport(undecided, std::nullopt, ZoneRef::named("UTC"),
                                                               std::nullopt));
              }).kind(),
              LibraryError::Case::whatsAppImport);
    imported.push_back(wait(*library, library->importWhatsAppExport(undecided, WhatsAppDateOrder::dayMonthYear,
                                                                    ZoneRef::named("UTC"), std::nullopt))
                           .id);
    // Nine sources: the three found by refresh plus one per imported file.
    EXPECT_EQ(library->sources.get().size(), 9u);
    int exportChats = 0;
    for (const auto& c : library->conversations.get()) exportChats += c.id.rfind("wa-export:", 0) == 0;
    EXPECT_EQ(exportChats, 6);

    // Reading: one message per copy set, the extra backup message included.
    // (Each import rebuilt the list: look the conversation up again.)
    eireanne = merged(*library);
    ASSERT_NE(eireanne, nullptr);
    const std::string id = eireanne->id;
    const auto all = wait(*library, library->messages(id, std::nullopt));
    bool extra = false;
    for (const auto& m : all) extra = extra || m.text == "An extra message kept only in the backup";
    EXPECT_TRUE(extra);
    const auto macOnly = wait(*library, library->messages(id, std::nullopt, std::vector<std::string>{"mac"}));
    // The message inserted only into the backup's sms.db is the single difference from the Mac
    // copy.
    EXPECT_EQ(macOnly.size() + 1, all.size());
    // An empty list of admitted sources counts as no source, not as every source.
    EXPECT_EQ(libraryError([&] { wait(*library, library->messages(id, std::nullopt, std::vector<std::string>{})); }),
              LibraryError::sourceNotFound());
    EXPECT_EQ(libraryError([&] { wait(*library, library->messages("nobody", std::nullopt)); }),
              LibraryError::conversationNotFound());
    const auto calls = wait(*library, library->calls(id, std::nullopt));
    ASSERT_EQ(calls.size(), 1u);
    // Every read returns its leases when done.
    for (const auto& source : library->store().all()) EXPECT_EQ(source->leaseCount(), 0);

    // The attachment of the Mac: a local file through the library.
    std::optional<Attachment> attachment;
    for (const auto& m : all)
        for (const auto& a : m.attachments) attachment = a;
    // Checked only when the sample chat yields an attachment; its file must have the 712 bytes
    // written in SetUp.
    if (attachment) {
        const auto file = wait(*library, library->attachmentFile(*attachment));
        ASSERT_TRUE(file);
        EXPECT_EQ(fs::file_size(*file), 712u);
    }

    // Export: picked messages with context, a word, calls, the text file, Bates, watermark, A4.
    ExportRequest request;
    request.conversationID = id;
    // Two picks with one message of context each, so messages 1 to 5 are exported: the count 5 and
    // Bates "CL1 to CL5" below.
    request.pickedMessageIDs = {all[2].id, all[4].id};
    request.context = 1;
    request.includeCalls = true;
    request.options.batesPrefix = "CL";
    request.options.watermark = "CONFIDENTIAL";
    request.paperSize = ExhibitPageSize::a4;
    request.destinationFolder = dir / "exports";
    request.redactionTerms = {"MacBook"};
    request.includeTextAppendix = true;
    std::vector<std::pair<double, std::string>> progress;
    std::mutex progressLock;
    const auto summary = wait(*library, library->exportConversation(request, [&](double f, const std::string& s) {
        std::lock_guard guard(progressLock);
        progress.emplace_back(f, s);
    }));
    EXPECT_FALSE(library->isLoading.get());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), (std::pair<double, std::string>{0.0, "Reading messages"}));
    EXPECT_EQ(progress.back(), (std::pair<double, std::string>{1.0, "Export finished"}));
    EXPECT_EQ(summary.messageCount, 5);
    EXPECT_EQ(summary.batesRange, "CL1 to CL5");
    const auto& job = record->jobs.back();
    EXPECT_EQ(job.pageSize, ExhibitPageSize::a4);
    EXPECT_EQ(job.selection.calls.size(), 1u);  // the call lies inside the excerpt
    EXPECT_EQ(job.sources.size(), 3u);
    // One fingerprint for the Mac database plus two for each of the two backups gives five.
    EXPECT_EQ(job.fingerprints.size(), 5u) << "Mac database; each backup's Manifest.db and sms.db";
    EXPECT_TRUE(fs::exists(summary.folderURL / "Messages as text.txt"));
    // sha256sum runs inside the export folder, so the paths in SHA256SUMS.txt are relative to it.
    EXPECT_TRUE(ok(run({"sha256sum", "-c", "--quiet", "SHA256SUMS.txt"}, summary.folderURL)));
    EXPECT_TRUE(ok(run({"qpdf", "--check", summary.pdfURL.string()})));
    const auto info = run({"pdfinfo", summary.pdfURL.string()});
    // The padded label matches pdfinfo's own spacing before the page count.
    EXPECT_NE(info.out.find("Pages:           " + std::to_string(summary.pageCount)), std::string::npos) << info.out;
    EXPECT_TRUE(ok(run({"unzip", "-tq", summary.workbookURL.string()})));
    const auto rows = run({"/usr/bin/python3", "-c",
                           "import openpyxl,sys\nwb=openpyxl.load_workbook(sys.argv[1])\n"
                           "print(sum(1 for r in wb['Messages'].iter_rows(min_row=2)))",
                           summary.workbookURL.string()});
    // openpyxl counts the Messages rows below the header; the five exported messages are expected.
    EXPECT_EQ(rows.out, "5\n") << rows.err;
    const std::string text = [&] {
        std::ifstream in(summary.folderURL / "Messages as text.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The redaction term must be gone from both the text appendix and every file name in the
    // export.
    EXPECT_EQ(text.find("MacBook"), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(summary.folderURL))
        EXPECT_EQ(e.path().filename().string().find("MacBook"), std::string::npos);

    // A "wa:" chat the same way.
    std::string waID;
    for (const auto& c : library->conversations.get())
        if (c.id.rfind("wa:", 0) == 0) waID = c.id;
    ExportRequest wa;
    wa.conversationID = waID;
    wa.includeCalls = true;
    wa.destinationFolder = dir / "exports";
    const auto waSummary = wait(*library, library->exportConversation(wa, {}));
    EXPECT_GT(waSummary.messageCount, 0);
    // A wa: chat has no calls and draws on the two backups only.
    EXPECT_TRUE(record->jobs.back().selection.calls.empty());
    EXPECT_EQ(record->jobs.back().sources.size(), 2u);
    EXPECT_TRUE(ok(run({"sha256sum", "-c", "--quiet", "SHA256SUMS.txt"}, waSummary.folderURL)));
    for (const auto& source : library->store().all()) EXPECT_EQ(source->leaseCount(), 0);
    // And an imported chat.
    ExportRequest importedChat;
    importedChat.conversationID = "wa-export:" + imported[1];
    importedChat.destinationFolder = dir / "exports";
    const auto importedSummary = wait(*library, library->exportConversation(importedChat, {}));
    EXPECT_GT(importedSummary.messageCount, 0);
    // An imported export is a single source.
    EXPECT_EQ(record->jobs.back().sources.size(), 1u);
    EXPECT_TRUE(ok(run({"sha256sum", "-c", "--quiet", "SHA256SUMS.txt"}, importedSummary.folderURL)));

    // allWarnings must hold exactly as many warnings as the listed sources carry.
    EXPECT_EQ(library->allWarnings().size(), [&] {
        std::size_t n = 0;
        for (const auto& s : library->sources.get()) n += s.warnings.size();
        return n;
    }());
    // closeAll empties sources, conversations and the WhatsApp store but keeps hasRefreshed. The
    // refresh after it lists the encrypted backup as locked again.
    library->closeAll();
    EXPECT_TRUE(library->sources.get().empty());
    EXPECT_TRUE(library->conversations.get().empty());
    EXPECT_TRUE(library->hasRefreshed.get());
    EXPECT_TRUE(library->waStore().all().empty());
    wait(*library, library->refresh());
    EXPECT_EQ(library->sources.get().size(), 3u);
    EXPECT_TRUE(library->sources.get()[2].isLocked);
}

// Picks that match nothing fail with nothingToExport after a single progress call and leave no
// output. An unknown conversation fails before any progress call.
TEST_F(LibraryTest, PicksMatchingNothingAndUnknownConversations) {
    auto library = makeLibrary(false);
    wait(*library, library->refresh());
    const auto* eireanne = merged(*library);
    ASSERT_NE(eireanne, nullptr);
    ExportRequest request;
    request.conversationID = eireanne->id;
    request.pickedMessageIDs = {"nothing:1"};
    request.destinationFolder = dir / "exports";
    int calls = 0;
    EXPECT_EQ(libraryError([&] { wait(*library, library->exportConversation(request, [&](double, const std::string&) { ++calls; })); }),
              LibraryError::nothingToExport());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(dir / "exports") && !fs::is_empty(dir / "exports"));
    for (const auto& source : library->store().all()) EXPECT_EQ(source->leaseCount(), 0);
    EXPECT_FALSE(library->isLoading.get());
    request.conversationID = "missing";
    calls = 0;
    EXPECT_EQ(libraryError([&] { wait(*library, library->exportConversation(request, [&](double, const std::string&) { ++calls; })); }),
              LibraryError::conversationNotFound());
    EXPECT_EQ(calls, 0);
}

// The read holds a lease on the Mac source. The refresh, seeing chat.db changed, opens a new Mac
// source and only retires the old one, which closes once the read returns its lease.
TEST_F(LibraryTest, ARefreshWhileAReadHoldsLeases) {
    auto library = makeLibrary(false);
    wait(*library, library->refresh());
    const std::string id = merged(*library)->id;
    auto mac = library->store().lookup("mac");
    HeldRead held(*mac);
    auto read = library->messages(id, std::nullopt);
    read.start(library->executor(), std::make_shared<TaskCancelFlag>());
    held.waitUntilReached(library->executor());
    EXPECT_EQ(mac->leaseCount(), 1);
    // chat.db changes: the refresh retires the Mac source and opens a new one.
    {
        testsupport::SQLiteFixture db(home / "Library/Messages/chat.db");
        db.exec("UPDATE message SET text = 'changed on the Mac' WHERE ROWID = 3;");
    }
    auto refresh = library->refresh();
    refresh.start(library->executor(), std::make_shared<TaskCancelFlag>());
    while (!refresh.isDone()) library->executor().runOneWaiting();
    EXPECT_TRUE(library->isLoading.get() == false);
    EXPECT_NE(library->store().lookup("mac"), mac);
    EXPECT_TRUE(mac->isRetired());
    EXPECT_FALSE(mac->isClosed());  // the read still holds it
    held.release();
    while (!read.isDone()) library->executor().runOneWaiting();
    EXPECT_FALSE(read.result().empty());
    EXPECT_TRUE(mac->isClosed());
}

// Replacing chat.db alone does not disturb the open source, since reads use its private copy.
// Deleting that copy, and the encrypted backup's working Manifest.db, makes the next read's
// validation reopen the Mac and re-lock the backup. The read then fails with passwordRequired.
TEST_F(LibraryTest, ValidationReopensAndLocksStaleSources) {
    auto library = makeLibrary();
    wait(*library, library->refresh());
    wait(*library, library->unlock(lockedID(), "open sesame"));
    const std::string id = merged(*library)->id;
    auto oldMac = library->store().lookup("mac");
    // chat.db replaced between refresh and read: the read keeps to the copy
    // it opened; once that private copy is gone, validation reopens.
    fs::remove(home / "Library/Messages/chat.db");
    fs::copy_file(chat, home / "Library/Messages/chat.db");
    EXPECT_FALSE(wait(*library, library->messages(id, std::nullopt, std::vector<std::string>{"mac"})).empty());
    EXPECT_EQ(library->store().lookup("mac"), oldMac);
    fs::remove(oldMac->source()->copyURL());
    // The encrypted backup's working Manifest.db deleted: stale, locked again.
    auto locked = library->store().lookup(lockedID());
    fs::remove(locked->backup()->temporaryDirectory() / "Manifest.db");
    EXPECT_EQ(libraryError([&] { wait(*library, library->messages(id, std::nullopt)); }),
              LibraryError::passwordRequired());
    EXPECT_TRUE(oldMac->isClosed());
    auto newMac = library->store().lookup("mac");
    ASSERT_NE(newMac, nullptr);
    EXPECT_NE(newMac, oldMac);
    EXPECT_EQ(library->store().lookup(lockedID()), nullptr);
    // The third listed source is the encrypted backup; it shows as locked again.
    EXPECT_TRUE(library->sources.get()[2].isLocked);
    // Without the locked member the read goes on over the others.
    EXPECT_FALSE(wait(*library, library->messages(id, std::nullopt)).empty());
}

// Two refreshes at once keep isLoading true until both finish and report false once. Only the Mac
// and plain backup are open, since the encrypted one stays locked.
TEST_F(LibraryTest, ConcurrentRefreshesAndUnlockRacingARefresh) {
    auto library = makeLibrary();
    std::vector<bool> heard;
    library->isLoading.observe([&](const bool& next) { heard.push_back(next); });
    auto first = library->refresh();
    auto second = library->refresh();
    first.start(library->executor(), std::make_shared<TaskCancelFlag>());
    second.start(library->executor(), std::make_shared<TaskCancelFlag>());
    while (!first.isDone() || !second.isDone()) {
        library->executor().runOneWaiting();
        if (!first.isDone() || !second.isDone()) {
            EXPECT_TRUE(library->isLoading.get());
        }
    }
    EXPECT_FALSE(library->isLoading.get());
    EXPECT_EQ(heard.back(), false);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), false), 1);  // false once, at the very end
    EXPECT_EQ(library->store().all().size(), 2u);

    // An unlock started with a refresh must still leave the backup open and listed unlocked.
    auto unlock = library->unlock(lockedID(), "open sesame");
    auto again = library->refresh();
    unlock.start(library->executor(), std::make_shared<TaskCancelFlag>());
    again.start(library->executor(), std::make_shared<TaskCancelFlag>());
    while (!unlock.isDone() || !again.isDone()) library->executor().runOneWaiting();
    // Rethrows any failure of the unlock.
    unlock.result();
    EXPECT_NE(library->store().lookup(lockedID()), nullptr);
    EXPECT_FALSE(library->sources.get()[2].isLocked);
    EXPECT_FALSE(library->isLoading.get());
}

// The export is cancelled while its read is held. Once released it throws Cancelled, gives back
// every lease and writes no export files.
TEST_F(LibraryTest, CancellationWhileReadingGivesEverythingBack) {
    auto library = makeLibrary(false);
    wait(*library, library->refresh());
    const std::string id = merged(*library)->id;
    auto mac = library->store().lookup("mac");
    HeldRead held(*mac);
    ExportRequest request;
    request.conversationID = id;
    request.destinationFolder = dir / "exports";
    auto token = std::make_shared<TaskCancelFlag>();
    auto task = library->exportConversation(request, {});
    task.start(library->executor(), token);
    held.waitUntilReached(library->executor());
    EXPECT_TRUE(library->isLoading.get());
    token->cancel();
    held.release();
    while (!task.isDone()) library->executor().runOneWaiting();
    EXPECT_THROW(task.result(), Cancelled);
    EXPECT_FALSE(library->isLoading.get());
    for (const auto& source : library->store().all()) EXPECT_EQ(source->leaseCount(), 0);
    EXPECT_FALSE(fs::exists(dir / "exports") && !fs::is_empty(dir / "exports"));
}

// closeAll during a held export read closes the Mac source under it; the export then fails with a
// LibraryError.
TEST_F(LibraryTest, CloseAllDuringAnExport) {
    auto library = makeLibrary(false);
    wait(*library, library->refresh());
    const std::string id = merged(*library)->id;
    auto mac = library->store().lookup("mac");
    HeldRead held(*mac);
    ExportRequest request;
    request.conversationID = id;
    request.destinationFolder = dir / "exports";
    auto task = library->exportConversation(request, {});
    task.start(library->executor(), std::make_shared<TaskCancelFlag>());
    held.waitUntilReached(library->executor());
    library->closeAll();
    held.release();
    while (!task.isDone()) library->executor().runOneWaiting();
    EXPECT_THROW(task.result(), LibraryError);
    EXPECT_TRUE(mac->isClosed());
    EXPECT_FALSE(library->isLoading.get());
}

// Adding added/"." records it as added. Adding it again records nothing new, and removing an
// unknown folder changes nothing. Removing added/"" drops the folder and its encrypted backup,
// leaving two sources.
TEST_F(LibraryTest, FoldersAndWarnings) {
    auto library = makeLibrary(false);
    auto started = library->addBackupFolder(added / "." );
    while (!started->isDone()) library->executor().runOneWaiting();
    EXPECT_EQ(library->locations().extraBackupFolders, std::vector<fs::path>{added});
    EXPECT_EQ(library->sources.get().size(), 3u);
    started = library->addBackupFolder(added);
    while (!started->isDone()) library->executor().runOneWaiting();
    EXPECT_EQ(library->locations().extraBackupFolders.size(), 1u);
    started = library->removeBackupFolder(dir / "elsewhere");
    while (!started->isDone()) library->executor().runOneWaiting();
    EXPECT_EQ(library->locations().extraBackupFolders.size(), 1u);
    started = library->removeBackupFolder(added / "");
    while (!started->isDone()) library->executor().runOneWaiting();
    EXPECT_TRUE(library->locations().extraBackupFolders.empty());
    EXPECT_EQ(library->sources.get().size(), 2u);
    // Lets queued work finish before the library is destroyed.
    library->executor().drain();
}

TEST_F(LibraryTest, ExportWithTheExhibitRendererAndWorkbook) {
    auto library = makeLibrary();
    // Real writers, so record->jobs stays empty, as checked below.
    library->writers = ExportWriters::standard();
    wait(*library, library->refresh());
    wait(*library, library->unlock(lockedID(), "open sesame"));
    const LibraryConversation* eireanne = merged(*library);
    ASSERT_NE(eireanne, nullptr);
    const auto all = wait(*library, library->messages(eireanne->id, std::nullopt));
    std::string picked;
    for (const auto& m : all)
        if (m.text.rfind("Do you need Microsoft", 0) == 0) picked = m.id;
    ASSERT_FALSE(picked.empty());
    // The lowercase term "macbook" is expected to redact "MacBook" as well; the checks below
    // search lowercased text.
    ExportRequest request(eireanne->id, std::nullopt, {picked}, 3, true, {}, ExhibitOptions{}, ExhibitPageSize::a4,
                          dir / "exports", std::nullopt, {"macbook"});
    request.options.batesPrefix = "CL";
    request.options.watermark = "CONFIDENTIAL";
    request.options.includeCoverPage = true;
    request.options.includeVerificationPage = true;
    request.includeTextAppendix = true;
    const auto summary = wait(*library, library->exportConversation(request, {}));
    ASSERT_GT(summary.pageCount, 0);
    EXPECT_TRUE(ok(run({"qpdf", "--check", summary.pdfURL.string()})));
    const auto info = run({"pdfinfo", summary.pdfURL.string()});
    const auto pagesAt = info.out.find("Pages:");
    ASSERT_NE(pagesAt, std::string::npos) << info.out;
    EXPECT_EQ(std::stoi(info.out.substr(pagesAt + 6)), summary.pageCount);
    // The Bates numbers are padded to six digits, for example a pageCount of 7 gives "CL000007".
    EXPECT_EQ(summary.batesRange, "CL000001 to CL" + [&] {
        std::string n = std::to_string(summary.pageCount);
        return std::string(6 - n.size(), '0') + n;
    }());
    const auto text = run({"pdftotext", "-enc", "UTF-8", summary.pdfURL.string(), "-"});
    ASSERT_TRUE(ok(text));
    std::string lower = text.out;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("macbook"), std::string::npos);
    EXPECT_NE(text.out.find("[Redacted]"), std::string::npos);
    // The exported messages appear in order.
    std::size_t at = 0;
    const auto& job = record->jobs;
    EXPECT_TRUE(job.empty());  // the real renderer ran, not the recording one
    int found = 0;
    // Each message's first 12 characters are searched for from the last hit onward, so hits only
    // count in message order. Short messages and those holding the redacted word are skipped, and
    // at least three must be found.
    for (const auto& m : all) {
        if (m.text.size() < 16 || m.text.find("MacBook") != std::string::npos) continue;
        const std::string head = m.text.substr(0, 12);
        const auto where = text.out.find(head, at);
        if (where == std::string::npos) continue;  // outside the excerpt
        at = where;
        ++found;
    }
    EXPECT_GE(found, 3);
    const fs::path pages = dir / "pages";
    fs::create_directories(pages);
    EXPECT_TRUE(ok(run({"pdftoppm", "-r", "20", "-png", summary.pdfURL.string(), (pages / "p").string()})));
    // pdftoppm writes one image per page, so the file count must equal pageCount.
    EXPECT_EQ(std::distance(fs::directory_iterator(pages), fs::directory_iterator()), summary.pageCount);
    EXPECT_TRUE(ok(run({"sha256sum", "-c", "--quiet", "SHA256SUMS.txt"}, summary.folderURL)));
    const std::string appendix = [&] {
        std::ifstream in(summary.folderURL / "Messages as text.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(appendix.find("MacBook"), std::string::npos);
    EXPECT_NE(appendix.find("[Redacted]"), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(summary.folderURL)) {
        std::string name = e.path().filename().string();
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(name.find("macbook"), std::string::npos) << name;
    }

    // The workbook: its Messages rows are the exported messages, no cell holds
    // the word, and LibreOffice reads the same cells.
    EXPECT_TRUE(ok(run({"unzip", "-tq", summary.workbookURL.string()})));
    // Prints the row count and whether any cell holds the word, then writes each Messages row's
    // eighth column as CSV for the LibreOffice comparison.
    const auto cells = run({"/usr/bin/python3", "-c",
                            "import openpyxl,sys,csv\n"
                            "wb=openpyxl.load_workbook(sys.argv[1])\n"
                            "hit=any('macbook' in str(c.value).lower() for ws in wb for r in ws.iter_rows() for c in r)\n"
                            "rows=[[('' if c.value is None else str(c.value)) for c in r] for r in wb['Messages'].iter_rows(min_row=2)]\n"
                            "print(len(rows), hit)\n"
                            "w=csv.writer(sys.stdout)\n"
                            "[w.writerow([r[7]]) for r in rows]",
                            summary.workbookURL.string()});
    ASSERT_TRUE(ok(cells)) << cells.err;
    EXPECT_EQ(cells.out.substr(0, cells.out.find('\n')), std::to_string(summary.messageCount) + " False");
    const fs::path csvFolder = dir / "csv";
    fs::create_directories(csvFolder);
    // HOME points at the output folder so soffice runs with a profile there; the 240-second limit
    // allows for its slow first start.
    const auto office = run({"sh", "-c",
                             "HOME=\"$0\" exec soffice --headless --convert-to "
                             "'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,2' "
                             "--outdir \"$0\" \"$1\"",
                             csvFolder.string(), summary.workbookURL.string()},
                            {}, 240);
    // Without a working LibreOffice the comparison is skipped, except under CI, where it fails.
    if (!ok(office)) {
        if (std::getenv("CI")) ADD_FAILURE() << office.err;
        return;
    }
    fs::path csvFile;
    for (const auto& e : fs::directory_iterator(csvFolder))
        if (e.path().extension() == ".csv") csvFile = e.path();
    ASSERT_FALSE(csvFile.empty()) << office.out << office.err;
    const auto compare = run({"/usr/bin/python3", "-c",
                              "import csv,sys\n"
                              "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8')))[1:]\n"
                              "w=csv.writer(sys.stdout)\n"
                              "[w.writerow([r[7]]) for r in rows]",
                              csvFile.string()});
    ASSERT_TRUE(ok(compare)) << compare.err;
    // LibreOffice's column must match openpyxl's, with the header dropped on both sides.
    EXPECT_EQ(compare.out, cells.out.substr(cells.out.find('\n') + 1));
}

// A backup without its file table is listed with a reason and sets lastError; a refresh after it
// is removed clears lastError. An unlocked encrypted backup survives an unchanged refresh but is
// re-locked when Manifest.db's mtime changes.
TEST_F(LibraryTest, RefreshFailuresChangedAndStaleBackups) {
    // A backup without its catalogue table: listed with a reason, first failure.
    testsupport::BackupBuilder broken;
    broken.options.noFilesTable = true;
    broken.addDatabaseFrom("HomeDomain", "Library/SMS/sms.db", sms);
    const fs::path brokenFolder = broken.write(root / "00008030-BROKEN");
    auto library = makeLibrary();
    wait(*library, library->refresh());
    const std::string brokenID = SourceDiscovery::backupEntryID(brokenFolder);
    const SourceEntry* entry = nullptr;
    for (const auto& s : library->sources.get())
        if (s.id == brokenID) entry = &s;
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->unreadableReason);
    ASSERT_TRUE(library->lastError.get());
    EXPECT_EQ(library->lastError.get()->kind(), LibraryError::Case::backupUnreadable);
    EXPECT_EQ(library->store().lookup(brokenID), nullptr);
    // Gone again: the next refresh clears lastError.
    fs::remove_all(brokenFolder);
    wait(*library, library->refresh());
    EXPECT_FALSE(library->lastError.get());

    // An unlocked encrypted backup whose folder changed is listed locked again
    // and not reopened; one that did not change stays open across refreshes.
    wait(*library, library->unlock(lockedID(), "open sesame"));
    wait(*library, library->refresh());
    EXPECT_NE(library->store().lookup(lockedID()), nullptr);
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (encrypted / "Manifest.db").c_str(), times, 0), 0);
    wait(*library, library->refresh());
    EXPECT_EQ(library->store().lookup(lockedID()), nullptr);
    EXPECT_TRUE(library->sources.get()[2].isLocked);

    // A plain backup whose working Manifest.db was replaced by a folder is
    // stale and reopened in the same refresh.
    auto plainSource = library->store().lookup(plainID());
    const fs::path working = plainSource->backup()->temporaryDirectory() / "Manifest.db";
    fs::remove(working);
    // A folder in place of the working Manifest.db marks the plain backup stale, and the same
    // refresh closes and reopens it.
    fs::create_directory(working);
    wait(*library, library->refresh());
    EXPECT_TRUE(plainSource->isClosed());
    auto reopened = library->store().lookup(plainID());
    ASSERT_NE(reopened, nullptr);
    EXPECT_NE(reopened, plainSource);

    // reloadConversations lists what is open without reopening anything.
    const auto before = library->conversations.get().size();
    wait(*library, library->reloadConversations());
    EXPECT_EQ(library->conversations.get().size(), before);
    EXPECT_EQ(library->store().lookup(plainID()), reopened);
    EXPECT_EQ(library->openSourcesInListOrder().front()->entryID(), "mac");
}

TEST_F(LibraryTest, CancellationDuringThePDF) {
    auto library = makeLibrary(false);
    wait(*library, library->refresh());
    const std::string id = merged(*library)->id;
    auto token = std::make_shared<TaskCancelFlag>();
    auto inner = library->writers.renderPDF;
    // The wrapped renderer cancels the token and then runs the real one, so cancellation lands
    // while the PDF is made.
    library->writers.renderPDF = [token, inner](const ExportPDFJob& job) {
        token->cancel();  // the caller gives up while the PDF is made
        return inner(job);
    };
    ExportRequest request;
    request.conversationID = id;
    request.includeCalls = true;
    request.destinationFolder = dir / "exports";
    std::vector<std::string> stages;
    std::mutex lock;
    EXPECT_THROW(blockingWait(library->executor(),
                              library->exportConversation(request,
                                                          [&](double, const std::string& s) {
                                                              std::lock_guard guard(lock);
                                                              stages.push_back(s);
                                                          }),
                              token),
                 Cancelled);
    EXPECT_FALSE(library->isLoading.get());
    for (const auto& source : library->store().all()) EXPECT_EQ(source->leaseCount(), 0);
    // Stages up to "Copying attachments" ran, yet the destination must end up empty and the finish
    // stage never reported.
    EXPECT_TRUE(fs::is_empty(dir / "exports"));
    EXPECT_NE(std::find(stages.begin(), stages.end(), "Copying attachments"), stages.end());
    EXPECT_EQ(std::find(stages.begin(), stages.end(), "Export finished"), stages.end());
}

TEST_F(LibraryTest, ReadingEdgeCases) {
    auto library = makeLibrary(false);
    wait(*library, library->refresh());
    const std::string id = merged(*library)->id;
    // Calls search every open source admitted, members or not; none admitted: no calls, no failure.
    EXPECT_EQ(wait(*library, library->calls(id, std::nullopt)).size(), 1u);
    EXPECT_TRUE(wait(*library, library->calls(id, std::nullopt, std::vector<std::string>{})).empty());
    EXPECT_TRUE(wait(*library, library->calls(id, std::nullopt, std::vector<std::string>{plainID()})).empty());
    EXPECT_EQ(libraryError([&] { wait(*library, library->calls("nobody", std::nullopt)); }),
              LibraryError::conversationNotFound());
    // A "wa:" id that members lacks takes the Messages road.
    EXPECT_EQ(libraryError([&] { wait(*library, library->events("wa:nothing", std::nullopt)); }),
              LibraryError::conversationNotFound());
    EXPECT_NO_THROW(wait(*library, library->events(id, std::nullopt)));
    // A date range limits the read, both ends included.
    const auto all = wait(*library, library->messages(id, std::nullopt));
    ASSERT_GE(all.size(), 3u);
    // The range from all[1] to all[2] includes both ends, so two messages.
    const auto some = wait(*library, library->messages(id, DateRange{all[1].date, all[2].date}));
    EXPECT_EQ(some.size(), 2u);

    // Attachments: a local regular file is copied as it is; a link is not
    // served from the link; without a source entry nothing is had.
    const fs::path local = dir / "local.bin";
    std::ofstream(local, std::ios::binary) << "local bytes";
    Attachment plainFile("x1", "local.bin", std::nullopt, 11, local);
    EXPECT_TRUE(library->copyAttachment(plainFile, dir / "copy.bin"));
    EXPECT_EQ(fs::file_size(dir / "copy.bin"), 11u);
    const fs::path link = dir / "link.bin";
    fs::create_symlink(local, link);
    Attachment linked("x2", "link.bin", std::nullopt, 11, link);
    // A symlinked file is neither materialized nor copied, even though it points at a readable
    // file.
    EXPECT_FALSE(library->materializeAttachment(linked));
    EXPECT_FALSE(library->copyAttachment(linked, dir / "copy2.bin"));
    // Its source entry id matches no open source, so nothing can be materialized.
    Attachment unknown("x3", "u.bin", std::nullopt, 11, std::nullopt, true, std::string("~/nothing"),
                       std::string("backup-000000000000"));
    EXPECT_FALSE(library->materializeAttachment(unknown));
}

TEST_F(LibraryTest, CancellationAsTheExportStartsAndDuringItsReads) {
    auto library = makeLibrary(false);
    wait(*library, library->refresh());
    const std::string id = merged(*library)->id;
    ExportRequest request;
    request.conversationID = id;
    request.includeCalls = true;
    request.destinationFolder = dir / "exports";
    // Cancelled as the export starts: the read never runs.
    auto token = std::make_shared<TaskCancelFlag>();
    // The first progress report cancels the export, so no read runs and no exports folder is
    // created.
    EXPECT_THROW(blockingWait(library->executor(),
                              library->exportConversation(request, [&](double, const std::string&) { token->cancel(); }),
                              token),
                 Cancelled);
    EXPECT_FALSE(library->isLoading.get());
    for (const auto& source : library->store().all()) EXPECT_EQ(source->leaseCount(), 0);
    EXPECT_FALSE(fs::exists(dir / "exports"));
    // Cancelled while the conversation is read: neither the calls read nor the run starts.
    auto later = std::make_shared<TaskCancelFlag>();
    auto mac = library->store().lookup("mac");
    ASSERT_TRUE(mac->hasCallHistory());
    // The renderer now fails the test if the export gets that far.
    library->writers.renderPDF = [](const ExportPDFJob&) -> ExportPDFResult {
        ADD_FAILURE() << "the run started";
        return {};
    };
    auto task = library->exportConversation(request, {});
    task.start(library->executor(), later);
    bool cancelled = false;
    while (!task.isDone()) {
        library->executor().runOneWaiting();
        // Cancels as soon as the Mac lease is taken, which is when the conversation read has
        // begun; hasCallHistory shows a calls read would follow it.
        if (!cancelled && mac->leaseCount() == 1) {
            // The member lease is held: the conversation read is under way.
            cancelled = true;
            later->cancel();
        }
    }
    EXPECT_TRUE(cancelled);
    EXPECT_THROW(task.result(), Cancelled);
    EXPECT_FALSE(library->isLoading.get());
    for (const auto& source : library->store().all()) EXPECT_EQ(source->leaseCount(), 0);
    EXPECT_FALSE(fs::exists(dir / "exports"));
}
