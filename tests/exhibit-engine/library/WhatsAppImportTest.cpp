/*
 * Exercises CourtleafLibrary's WhatsApp import flow from start to end: opening, importing,
 * removing, listing, reading messages and exporting. Each step is awaited with blockingWait on the
 * library's executor, and the library's published state is checked along the way: sources,
 * conversations, accessStatus, hasRefreshed, isLoading and lastError. The fixture builds a fresh
 * library rooted in a temporary home, and import() opens a file and then imports it with the
 * Europe/London zone. The last test reruns this program as an unprivileged process to check the
 * access status when discovery is refused.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <openssl/crypto.h>
#include <fstream>

#include "exhibit-engine/library/CourtleafLibrary.h"
#include "exhibit-engine/model/RedactionMatcher.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using runtime::blockingWait;

namespace {

// Runs body and returns the kind of LibraryError it throws. If nothing is thrown it records a
// failure and returns exportFailed only so that there is a value.
template <class F>
LibraryError::Case libraryErrorKind(F&& body) {
    try {
        body();
    } catch (const LibraryError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no LibraryError";
    return LibraryError::Case::exportFailed;
}

const char* realExports[] = {"bracketed_mmddyy_24hrs.txt", "ddmmyy_24hrs.txt", "mmddyy_24hrs.txt",
                             "mmddyyyy_12hrs.txt", "yyyymmdd_24hrs.txt"};

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        // Discovery looks under this temporary home and its backups folder, and the third location
        // list is empty.
        library = std::make_unique<CourtleafLibrary>(LibraryLocations{home, home / "backups", {}});
    }
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path file = dir / name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    std::shared_ptr<const WhatsAppExportFile> open(const fs::path& file) {
        return blockingWait(library->executor(), library->openWhatsAppExport({file}));
    }
    // Leaving the order unset lets the library's analysis of the text decide the date order. An
    // owner is passed only when given.
    SourceEntry import(const fs::path& file, std::optional<WhatsAppDateOrder> order = std::nullopt,
                       std::optional<std::string> owner = std::nullopt) {
        return blockingWait(library->executor(),
                            library->importWhatsAppExport(open(file), order, ZoneRef::named("Europe/London"), owner));
    }

    testsupport::TempDir dir{"wa-import"};
    fs::path home = dir / "home";
    std::unique_ptr<CourtleafLibrary> library;
};

}  // namespace

TEST_F(ImportTest, RealExportsAreDecidedByTheAnalysis) {
    std::vector<std::string> ids;
    for (const char* name : realExports) {
        const fs::path sample = testsupport::sharedDataDir() / "whatsapp-exports" / name;
        if (!fs::exists(sample)) {
            if (std::getenv("CI")) FAIL() << "sample data missing: " << name;
            // GTEST_SKIP inside the loop ends the whole test, so the samples are all present or
            // the test is skipped.
            GTEST_SKIP() << "no sample data";
        }
        fs::copy_file(sample, dir / name);
        const auto entry = import(dir / name);
        ids.push_back(entry.id);
        // IDs have a fixed shape: "wa-", 12 hex digits, a dash at index 15, then 4 hex digits, 3 +
        // 12 + 1 + 4 = 20 characters. The unknown ID removed later has the same shape.
        ASSERT_EQ(entry.id.size(), 20u);
        EXPECT_EQ(entry.id.rfind("wa-", 0), 0u);
        EXPECT_EQ(entry.id[15], '-');
        EXPECT_EQ(entry.id.find_first_not_of("0123456789abcdef-", 3), std::string::npos) << entry.id;
        EXPECT_EQ(entry.kind, SourceEntry::Kind::whatsAppExport(dir / name));
        EXPECT_TRUE(entry.subtitle.ends_with(" messages \u00b7 .txt")) << entry.subtitle;
        EXPECT_FALSE(entry.isLocked);
        // Each import is appended at the end of the published sources.
        EXPECT_EQ(library->sources.get().back(), entry);
    }
    EXPECT_EQ(library->sources.get().size(), 5u);
    EXPECT_EQ(library->waStore().all().size(), 5u);
    EXPECT_EQ(library->accessStatus.get(), AccessStatus::granted);
    EXPECT_TRUE(library->hasRefreshed.get());
    EXPECT_FALSE(library->isLoading.get());
    // A refresh keeps them listed after the discovered sources.
    blockingWait(library->executor(), library->refresh());
    ASSERT_EQ(library->sources.get().size(), 5u);
    EXPECT_EQ(library->sources.get()[0].id, ids[0]);
    EXPECT_EQ(library->accessStatus.get(), AccessStatus::granted);
}

TEST_F(ImportTest, AnAmbiguousDateOrderNeedsAnAnswer) {
    // Every date here fits both day-month and month-day, so no order can be chosen. The import
    // fails with whatsAppImport, and nothing is stored or refreshed until a date order is
    // supplied.
    const fs::path file = write("ambiguous.txt",
                                "01/02/2025, 10:00 - Ann: Hello\n"
                                "02/02/2025, 10:01 - Bob: Hi Ann\n"
                                "03/02/2025, 10:02 - Ann: How are you?\n"
                                "04/02/2025, 10:03 - Bob: Fine\n");
    try {
        import(file);
        ADD_FAILURE() << "imported without a date order";
    } catch (const LibraryError& e) {
        EXPECT_EQ(e.kind(), LibraryError::Case::whatsAppImport);
        EXPECT_TRUE(e.title());
        EXPECT_FALSE(e.reason().empty());
    }
    EXPECT_TRUE(library->sources.get().empty());
    EXPECT_TRUE(library->waStore().all().empty());
    EXPECT_FALSE(library->hasRefreshed.get());
    const auto entry = import(file, WhatsAppDateOrder::dayMonthYear);
    EXPECT_EQ(entry.subtitle, "WhatsApp export \u00b7 4 messages \u00b7 .txt");
    EXPECT_EQ(library->sources.get().size(), 1u);
}

TEST_F(ImportTest, ReimportKeepsTheStorePlaceAndMovesTheEntryLast) {
    // "12/31" fits only month-day and "31/12" only day-month, so each file decides its own order
    // without help.
    const fs::path one = write("one.txt", "12/31/2024, 09:15 - Ann: Only one\n");
    const fs::path two = write("two.txt", "31/12/2024, 09:15 - Ann: First\n31/12/2024, 09:16 - Bob: Second\n");
    const auto first = import(one);
    EXPECT_EQ(first.subtitle, "WhatsApp export \u00b7 1 messages \u00b7 .txt");
    EXPECT_EQ(first.title, library->sources.get()[0].title);
    const auto second = import(two);
    auto firstSource = library->waStore().lookup(first.id);
    // Importing the same file again, now with an owner, keeps its ID. The old source is closed and
    // replaced at its first place in the store, while the entry moves to the end of sources.
    const auto again = import(one, std::nullopt, std::string("Ann"));
    EXPECT_EQ(again.id, first.id);
    EXPECT_TRUE(firstSource->serviceState().closed);
    ASSERT_EQ(library->sources.get().size(), 2u);
    EXPECT_EQ(library->sources.get()[0].id, second.id);
    EXPECT_EQ(library->sources.get()[1].id, first.id);
    ASSERT_EQ(library->waStore().all().size(), 2u);
    EXPECT_EQ(library->waStore().all()[0]->entryID(), first.id);

    // Removing an unknown id changes nothing; removing a known one closes it.
    std::vector<int> changes;
    // The observer counts notifications, to show that removing an unknown ID publishes no change.
    library->sources.observe([&](const std::vector<SourceEntry>&) { changes.push_back(1); });
    blockingWait(library->executor(), library->removeWhatsAppExport("wa-000000000000-0000"));
    EXPECT_TRUE(changes.empty());
    auto current = library->waStore().lookup(first.id);
    blockingWait(library->executor(), library->removeWhatsAppExport(first.id));
    EXPECT_TRUE(current->serviceState().closed);
    EXPECT_EQ(library->sources.get().size(), 1u);
    library->closeAll();
    EXPECT_TRUE(library->waStore().all().empty());
}

TEST_F(ImportTest, OpeningFailuresAndCancellation) {
    try {
        open(dir / "missing.txt");
        ADD_FAILURE() << "opened a missing file";
    } catch (const LibraryError& e) {
        EXPECT_EQ(e.kind(), LibraryError::Case::whatsAppImport);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a library error: " << e.what();
    }
    const fs::path file = write("chat.txt", "31/12/2024, 09:15 - Ann: First\n");
    auto opened = open(file);
    auto token = std::make_shared<TaskCancelFlag>();
    token->cancel();
    EXPECT_THROW(blockingWait(library->executor(),
                              library->importWhatsAppExport(opened, std::nullopt, ZoneRef::named("UTC"), std::nullopt),
                              token),
                 Cancelled);
    EXPECT_TRUE(library->sources.get().empty());
}

TEST_F(ImportTest, ImportedChatsAreListedReadAndExported) {
    const fs::path chat = write("trip.txt",
                                "31/12/2024, 09:15 - Ann: Are we still on for the trip?\n"
                                "31/12/2024, 09:16 - Bob: Yes, the secret plan holds\n"
                                "31/12/2024, 09:17 - Ann: Great\n");
    const auto entry = import(chat, std::nullopt, std::string("Bob"));
    // An export's conversation is listed as "wa-export:" plus its entry ID.
    const std::string id = "wa-export:" + entry.id;
    const auto& listed = library->conversations.get();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].sourceIDs, std::vector<std::string>{entry.id});
    const auto messages = blockingWait(library->executor(), library->messages(id, std::nullopt));
    ASSERT_EQ(messages.size(), 3u);
    // Limiting the read to source "mac", which does not include this export, fails with
    // sourceNotFound.
    EXPECT_EQ(libraryErrorKind([&] {
                  blockingWait(library->executor(),
                               library->messages(id, std::nullopt, std::vector<std::string>{"mac"}));
              }),
              LibraryError::Case::sourceNotFound);

    library->writers = ExportWriters::standard();
    // The files go to dir/exports, and the summary reports the PDF and workbook paths and the
    // message count.
    ExportRequest request(id, std::nullopt, {}, 0, true, {}, ExhibitOptions{}, ExhibitPageSize::a4, dir / "exports",
                          std::nullopt, {"secret"});
    const auto summary = blockingWait(library->executor(), library->exportConversation(request, {}));
    EXPECT_EQ(summary.messageCount, 3);
    EXPECT_TRUE(fs::exists(summary.pdfURL));
    EXPECT_TRUE(fs::exists(summary.workbookURL));

    // The chat file touched after the import: refused before anything is written.
    const auto before = std::distance(fs::directory_iterator(dir / "exports"), fs::directory_iterator());
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    // Setting both times to 1000 seconds changes the chat's modification time after the import.
    // The export is refused with whatsAppImport, no file is added, and isLoading ends false.
    ASSERT_EQ(::utimensat(AT_FDCWD, chat.c_str(), times, 0), 0);
    EXPECT_EQ(libraryErrorKind([&] { blockingWait(library->executor(), library->exportConversation(request, {})); }),
              LibraryError::Case::whatsAppImport);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "exports"), fs::directory_iterator()), before);
    EXPECT_FALSE(library->isLoading.get());
}

// Discovery refused access to this Mac's Messages database: the library asks
// for Full Disk Access until an imported export is listed. Runs as an
// unprivileged copy of this test program (a fresh process, so the library's
// worker threads exist in it).
TEST(LibraryAccess, RefusedDiscoveryAndImportedExports) {
    // When this variable is set, this process is the unprivileged child started below. It runs the
    // checks against the prepared home and returns.
    if (const char* childHome = std::getenv("COURTLEAF_ACCESS_CHILD_HOME")) {
        // OpenSSL's one-time set-up on this thread, as in the full test run:
        // done first on a worker thread, its per-thread state outlives the
        // worker and the leak checker reports it.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        (void)textSHA256("");
        const fs::path home = childHome;
        CourtleafLibrary library(LibraryLocations{home, home / "Library/Application Support/MobileSync/Backup", {}});
        // The child cannot read the copied database, which the parent made mode 0600. Discovery
        // therefore lists nothing and reports needsFullDiskAccess with the noAccess error.
        // Importing an export then sets the status to granted, and a later refresh keeps it
        // granted.
        blockingWait(library.executor(), library.refresh());
        EXPECT_TRUE(library.sources.get().empty());
        EXPECT_EQ(library.accessStatus.get(), AccessStatus::needsFullDiskAccess);
        ASSERT_TRUE(library.lastError.get());
        EXPECT_EQ(*library.lastError.get(), LibraryError::noAccess());
        auto file = blockingWait(library.executor(), library.openWhatsAppExport({home / "chat.txt"}));
        blockingWait(library.executor(),
                     library.importWhatsAppExport(file, std::nullopt, ZoneRef::named("UTC"), std::nullopt));
        EXPECT_EQ(library.accessStatus.get(), AccessStatus::granted);
        blockingWait(library.executor(), library.refresh());
        EXPECT_EQ(library.accessStatus.get(), AccessStatus::granted);
        EXPECT_EQ(library.sources.get().size(), 1u);
        return;
    }
    const fs::path chat = testsupport::sharedDataDir() / "messages/chat.db";
    if (!fs::exists(chat)) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir{"library-access"};
    const fs::path home = dir / "home";
    fs::create_directories(home / "Library/Messages");
    fs::create_directories(home / "Library/Application Support/MobileSync/Backup");
    fs::copy_file(chat, home / "Library/Messages/chat.db");
    ::chmod((home / "Library/Messages/chat.db").c_str(), 0600);
    std::ofstream(home / "chat.txt") << "31/12/2024, 09:15 - Ann: First\n31/12/2024, 09:16 - Bob: Second\n";
    ::chmod((home / "chat.txt").c_str(), 0644);
    // Directories get mode 0755 so the unprivileged child can enter them and read the 0644 chat
    // text.
    for (const auto& e : fs::recursive_directory_iterator(home))
        if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    // Each folder from home up to the temporary directory, or the root, is made traversable so the
    // child can reach home at all.
    for (fs::path p = home;; p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
        if (p == p.parent_path() || p == fs::temp_directory_path()) break;
    }
    // The child re-runs this very program, filtered to this one test.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path childTemp = dir / "child-tmp";  // the child's own temporary folder
    fs::create_directories(childTemp);
    // The child needs a temporary folder it can write. If giving it to the unprivileged user
    // fails, the folder is made writable by all.
    if (::chown(childTemp.c_str(), testsupport::unprivilegedUid(), testsupport::unprivilegedGid()) != 0)
        ::chmod(childTemp.c_str(), 0777);
    // The child sets its home and temporary folder, then replaces itself with this program. 127 is
    // returned only if execl fails.
    const auto child = testsupport::runUnprivileged([&] {
        ::setenv("COURTLEAF_ACCESS_CHILD_HOME", home.c_str(), 1);
        ::setenv("TMPDIR", childTemp.c_str(), 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=LibraryAccess.RefusedDiscoveryAndImportedExports",
                static_cast<char*>(nullptr));
        return 127;
    });
    // Skips the test when an unprivileged child cannot be run here. Otherwise the child's own
    // assertions decide its exit code.
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}
