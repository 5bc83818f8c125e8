/*
 * Tests for finding and opening message sources: the Mac's Messages database and the iPhone
 * backups under a backup root or in extra folders. The fixture builds a temporary home folder
 * holding a copy of the sample chat.db. It pins the system info provider, the calling-code locale
 * and the ICU default time zone, so ids, fingerprints and subtitles come out as exact text. Each
 * test first runs SourceDiscovery::discoverSources, then passes the DiscoveredSource it found to
 * SourceOpening to check messages, fingerprints, WhatsApp data, calls, errors and the clean-up of
 * working folders.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unicode/timezone.h>

#include "exhibit-engine/backup/IPhoneBackup.h"
#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "exhibit-engine/library/SourceDiscovery.h"
#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "platform/ChildProcess.h"
#include "support/BackupBuilder.h"
#include "support/CallHistoryBuilder.h"
#include "support/SampleData.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using testsupport::BackupBuilder;

namespace {

// SetUp treats an empty result as missing sample data and skips the test.
fs::path sample(const char* relative) { return testsupport::sampleOrEmpty(relative); }

// Sets both the access and modification times to an exact seconds and nanoseconds value, so that
// fingerprints built from the modification time, such as "12.25", are predictable. An ASSERT
// failure here returns only from this helper.
void stamp(const fs::path& file, long seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Counts the entries in the TemporaryStorage session folder. Tests compare this count before and
// after opening and closing sources to see that working folders are created and then removed.
std::size_t workingFolders() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(TemporaryStorage::sessionDirectory())) ++n;
    return n;
}

// Runs the system sha256sum in binary mode. The first 64 characters of its output are the hex
// digest, which gives a check of fingerprint hashes that does not depend on the code under test.
std::string sha256sum(const fs::path& file) {
    const auto r = platform::runProgram({.argv = {"sha256sum", "-b", file.string()}, .searchPath = true});
    return r.out.substr(0, 64);
}

// Linear search by entry id. Returns nullptr when no source has that id.
const DiscoveredSource* find(const DiscoveryResult& result, const std::string& id) {
    for (const auto& s : result.sources)
        if (s.entry.id == id) return &s;
    return nullptr;
}

// A home folder with the real chat.db and a backup root beside it.
class DiscoveryTest : public ::testing::Test {
protected:
    // Only chat.db is copied into the home folder. The address book and WhatsApp samples are used
    // later, when backups are built. The en_GB locale and UTC zone fix how numbers and dates such
    // as "3 Dec 2024" are formatted.
    void SetUp() override {
        chat = sample("messages/chat.db");
        book = sample("addressbook-ios/AddressBook.sqlitedb");
        whatsApp = sample("whatsapp/ChatStorage.sqlite");
        if (chat.empty() || book.empty() || whatsApp.empty()) GTEST_SKIP() << "no sample data";
        fs::create_directories(home / "Library/Messages");
        fs::copy_file(chat, home / "Library/Messages/chat.db");
        fs::create_directories(root);
        locations = LibraryLocations{home, root, {}};
        setSystemInfoProvider([] { return SystemInfo{"desk", "14.5.1"}; });
        setCallingCodeLocale("en_GB");
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    }
    // Clears the process-wide provider and locale so that later tests do not inherit them.
    void TearDown() override {
        setSystemInfoProvider({});
        setCallingCodeLocale("");
    }

    // Every backup takes its sms.db from the same sample as the Mac's chat.db, so a conversation
    // reads the same from both. Contacts are included by default and WhatsApp is not.
    fs::path writeBackup(const fs::path& folder, bool encrypted, bool withContacts = true, bool withWhatsApp = false) {
        BackupBuilder b;
        b.options.encrypted = encrypted;
        b.options.lastBackupDate = 754876800;  // 2024-12-03 00:00 UTC
        b.addDatabaseFrom("HomeDomain", "Library/SMS/sms.db", chat);
        if (withContacts) b.addDatabaseFrom("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", book);
        if (withWhatsApp)
            b.addDatabaseFrom("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite", whatsApp);
        return b.write(folder);
    }

    // The backup root is nested inside the fake home folder, at the usual MobileSync path.
    testsupport::TempDir dir{"discovery"};
    fs::path home = dir / "home";
    fs::path root = dir / "home/Library/Application Support/MobileSync/Backup";
    fs::path chat, book, whatsApp;
    LibraryLocations locations;
};

}  // namespace

// secondsText always prints at least one decimal, and a large value keeps only the digits a double
// holds. fingerprint of a missing path is "0.0:-1": a zero time and a size of -1. Backup ids are
// "backup-" plus the first 12 hex digits of the SHA-256 of the normalized path, giving 7 + 12 = 19
// characters. That is why "/a/b/" and "/a/./b" give the same id.
TEST(DiscoveryTexts, StampsIDsAndSubtitles) {
    EXPECT_EQ(SourceDiscovery::secondsText(12.25), "12.25");
    EXPECT_EQ(SourceDiscovery::secondsText(12), "12.0");
    EXPECT_EQ(SourceDiscovery::secondsText(0), "0.0");
    EXPECT_EQ(SourceDiscovery::secondsText(1733184000.123456789), "1733184000.1234567");
    EXPECT_EQ(SourceDiscovery::fingerprint({"/nonexistent/x"}), "0.0:-1");
    const std::string id = SourceDiscovery::backupEntryID("/a/b/");
    EXPECT_EQ(id, SourceDiscovery::backupEntryID("/a/./b"));
    ASSERT_EQ(id.size(), 19u);
    EXPECT_EQ(id.rfind("backup-", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    // Same as sha256sum of the path's bytes.
    const auto r = platform::runProgram({.argv = {"sh", "-c", "printf %s /a/b | sha256sum"}, .searchPath = true});
    // printf %s writes no trailing newline, so the hash covers exactly the path's bytes.
    EXPECT_EQ(id.substr(7), r.out.substr(0, 12));

    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    BackupSummary s;
    // An empty summary falls back to "iPhone backup". Once a version and date are set, the parts
    // are joined with a middle dot and "encrypted" comes last.
    EXPECT_EQ(SourceDiscovery::backupSubtitle(s), "iPhone backup");
    s.isEncrypted = true;
    EXPECT_EQ(SourceDiscovery::backupSubtitle(s), "encrypted");
    s.productVersion = "17.4";
    s.lastBackupDate = platform::Date{754876800};
    EXPECT_EQ(SourceDiscovery::backupSubtitle(s), "iOS 17.4 \u00b7 backed up 3 Dec 2024 \u00b7 encrypted");
    setSystemInfoProvider({});
    // Without a provider the text is the bare name. With one, "14.5.1" is cut to "14.5", and a
    // missing device name makes no difference.
    EXPECT_EQ(SourceDiscovery::macOSVersionText(), "macOS");
    setSystemInfoProvider([] { return SystemInfo{std::nullopt, "14.5.1"}; });
    EXPECT_EQ(SourceDiscovery::macOSVersionText(), "macOS 14.5");
    setSystemInfoProvider({});
}

TEST_F(DiscoveryTest, NothingThere) {
    // Folders that do not exist give an empty result with no problems and no access error.
    const auto result = SourceDiscovery::discoverSources(LibraryLocations{dir / "empty", dir / "empty/B", {}});
    EXPECT_TRUE(result.sources.empty());
    EXPECT_FALSE(result.accessDenied);
    EXPECT_TRUE(result.problems.empty());
}

// Builds a plain backup with WhatsApp, an encrypted backup, a folder whose Info.plist is not
// valid, and a backup outside the root. The plain backup is also passed a second time, with a
// trailing slash, so exactly five sources means it was listed once.
TEST_F(DiscoveryTest, ListsTheMacAndEveryBackupOnce) {
    const fs::path plain = writeBackup(root / "plain", false, true, true);
    const fs::path locked = writeBackup(root / "locked", true);
    fs::create_directories(root / "damaged");
    std::ofstream(root / "damaged/Info.plist") << "not a plist";
    const fs::path extra = dir / "extra";
    const fs::path single = writeBackup(extra / "single", false, false);
    locations.extraBackupFolders = {root / "plain/", single};  // the plain backup a second time, and a backup itself

    // Modification time 12.25 s, which the Mac fingerprint prints as "12.25:" followed by the
    // size.
    stamp(home / "Library/Messages/chat.db", 12, 250000000);
    // This time shows up in the plain backup's fingerprint as "100.0:" followed by the Manifest.db
    // size.
    stamp(plain / "Manifest.db", 100, 0);
    const auto chatSize = fs::file_size(home / "Library/Messages/chat.db");

    const auto result = SourceDiscovery::discoverSources(locations);
    EXPECT_FALSE(result.accessDenied);
    EXPECT_TRUE(result.problems.empty());

    struct Expected {
        std::string id, title, subtitle;
        bool locked;
        std::optional<std::string> reason;
    };
    const std::string plainID = SourceDiscovery::backupEntryID(plain), lockedID = SourceDiscovery::backupEntryID(locked);
    const std::vector<Expected> expected = {
        {"mac", "Messages on this Mac", "macOS 14.5", false, std::nullopt},
        {lockedID, "Test iPhone", "iOS 17.4 \u00b7 backed up 3 Dec 2024 \u00b7 encrypted", true, std::nullopt},
        {plainID, "Test iPhone", "iOS 17.4 \u00b7 backed up 3 Dec 2024", false, std::nullopt},
        {SourceDiscovery::backupEntryID(root / "damaged"), "iPhone backup", "This backup could not be read", false,
         "x"},
        {SourceDiscovery::backupEntryID(single), "Test iPhone", "iOS 17.4 \u00b7 backed up 3 Dec 2024", false,
         std::nullopt},
    };
    // ASSERT rather than EXPECT, so the loop below never indexes past the end of the result.
    ASSERT_EQ(result.sources.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& s = result.sources[i];
        const auto& e = expected[i];
        // Both backups carry one date; the ids break the tie, descending.
        if (i == 1 || i == 2) {
            // Entries 1 and 2 check only the id. Which expected row each must match is picked from
            // how the two folder names compare.
            const bool lockedFirst = locked.filename().string() > plain.filename().string();
            const auto& want = expected[(i == 1) == lockedFirst ? 1 : 2];
            EXPECT_EQ(s.entry.id, want.id);
            continue;
        }
        EXPECT_EQ(s.entry.id, e.id) << i;
        EXPECT_EQ(s.entry.title, e.title) << i;
        EXPECT_EQ(s.entry.subtitle, e.subtitle) << i;
        EXPECT_EQ(s.entry.isLocked, e.locked) << i;
        // Only whether a reason is present is compared, so the "x" above just marks the damaged
        // entry.
        EXPECT_EQ(s.entry.unreadableReason.has_value(), e.reason.has_value()) << i;
    }
    const auto* mac = find(result, "mac");
    ASSERT_NE(mac, nullptr);
    // Two parts joined by a comma: chat.db's time and size, then a second file that does not
    // exist, in the same "0.0:-1" form that fingerprint gives for a missing path.
    EXPECT_EQ(mac->fingerprint, "12.25:" + std::to_string(chatSize) + ",0.0:-1");
    const auto* p = find(result, plainID);
    ASSERT_NE(p, nullptr);
    // Format is date|encrypted|Manifest.db time:size. The date 754876800 counts seconds from
    // 2001-01-01; adding 978307200 gives 1733184000 seconds from 1970.
    EXPECT_EQ(p->fingerprint, "1733184000.0|false|100.0:" + std::to_string(fs::file_size(plain / "Manifest.db")));
    EXPECT_EQ(p->entry.kind, SourceEntry::Kind::iPhoneBackup(plain, false));
    const auto* l = find(result, lockedID);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->fingerprint.rfind("1733184000.0|true|", 0), 0u);
    const auto* d = find(result, SourceDiscovery::backupEntryID(root / "damaged"));
    ASSERT_NE(d, nullptr);
    // A damaged backup still gets an entry. Its fingerprint starts with "unreadable|" and its
    // error detail starts with the folder name.
    EXPECT_EQ(d->fingerprint.rfind("unreadable|", 0), 0u);
    ASSERT_TRUE(d->unreadable);
    EXPECT_EQ(d->unreadable->detail().rfind("damaged: ", 0), 0u);

    // A -wal appearing beside chat.db changes the fingerprint.
    std::ofstream(home / "Library/Messages/chat.db-wal") << "";
    // Even an empty -wal file alters the fingerprint, so a later discovery can tell that the
    // database changed.
    EXPECT_NE(find(SourceDiscovery::discoverSources(locations), "mac")->fingerprint, mac->fingerprint);
}

// With chat.db replaced by a folder and no backups yet, the Mac entry is the only source. Its
// fingerprint is exactly "unreadable", and openMac refuses it.
TEST_F(DiscoveryTest, ChatDBAsAFolderOrRefused) {
    fs::remove(home / "Library/Messages/chat.db");
    fs::create_directory(home / "Library/Messages/chat.db");
    auto result = SourceDiscovery::discoverSources(locations);
    ASSERT_EQ(result.sources.size(), 1u);
    EXPECT_EQ(result.sources[0].entry.unreadableReason, "chat.db is not a regular file");
    EXPECT_EQ(result.sources[0].fingerprint, "unreadable");
    EXPECT_EQ(result.sources[0].unreadable, LibraryError::messagesUnreadable("chat.db is not a regular file"));
    EXPECT_THROW(SourceOpening::openMac(result.sources[0], home), LibraryError);

    fs::remove(home / "Library/Messages/chat.db");
    fs::copy_file(chat, home / "Library/Messages/chat.db");
    ::chmod((home / "Library/Messages/chat.db").c_str(), 0600);
    writeBackup(root / "plain", false);
    // Opens every folder from the test folder up to the system temp folder, or to the filesystem
    // root, so the child can get as far as chat.db.
    for (fs::path p = dir.path(); ; p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
        if (p == p.parent_path() || p == fs::temp_directory_path()) break;
    }
    // Exit code 1 means access denied was not reported, and 2 means the Mac was listed anyway.
    const auto child = testsupport::runUnprivileged([&] {
        const auto r = SourceDiscovery::discoverSources(locations);
        if (!r.accessDenied) return 1;
        if (find(r, "mac")) return 2;
        return 0;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}

// The working-folder count is taken after discovery and before any open. This shows that opening,
// not discovering, creates the folders.
TEST_F(DiscoveryTest, OpensTheMacAndBackups) {
    const fs::path plain = writeBackup(root / "plain", false, true, true);
    const fs::path locked = writeBackup(root / "locked", true);
    const fs::path bare = writeBackup(root / "bare", false, false);
    const auto result = SourceDiscovery::discoverSources(locations);
    const std::size_t before = workingFolders();

    auto mac = SourceOpening::openMac(*find(result, "mac"), home);
    EXPECT_EQ(mac->source()->info().label, "Messages on this Mac");
    const auto macPrints = mac->sourceFingerprints();
    ASSERT_EQ(macPrints.size(), 1u);
    EXPECT_EQ(macPrints[0].fileName, "chat.db");
    // The hash matches the original sample, so the copy in the fake home folder was read
    // unchanged.
    EXPECT_EQ(macPrints[0].sha256, sha256sum(chat));
    EXPECT_EQ(mac->source()->info().deviceName, "desk");
    EXPECT_EQ(mac->source()->info().systemVersion, "14.5");
    // The same conversation is read again from the plain backup below. Ids are prefixed per source
    // ("mac:" here, the entry id there), while evidenceID is the same across sources.
    const auto macChat = mac->contents("iMessage;-;+447775446518", std::nullopt);
    ASSERT_EQ(macChat.messages.size(), 8u);
    EXPECT_EQ(macChat.messages[0].id.rfind("mac:", 0), 0u);

    const auto* p = find(result, SourceDiscovery::backupEntryID(plain));
    // Passes the discovered entry together with the backup summary that discovery read for it.
    auto backup = SourceOpening::openBackup(*p, *p->backup);
    EXPECT_TRUE(backup->warnings().empty());
    EXPECT_TRUE(backup->contactLookup());
    EXPECT_EQ(backup->whatsAppDomain(), "AppDomainGroup-group.net.whatsapp.WhatsApp.shared");
    ASSERT_TRUE(backup->whatsAppDatabase());
    EXPECT_EQ(sha256sum(*backup->whatsAppDatabase()), sha256sum(whatsApp));
    ASSERT_TRUE(backup->whatsApp());
    EXPECT_FALSE(backup->whatsApp()->conversations().empty());
    EXPECT_EQ(backup->whatsApp()->info().label, "WhatsApp in iPhone backup");
    const auto waPrints = backup->whatsAppFingerprints();
    // WhatsApp fingerprints list the backup's Manifest.db before the chat database.
    ASSERT_EQ(waPrints.size(), 2u);
    EXPECT_EQ(waPrints[0].fileName, "Manifest.db");
    EXPECT_EQ(waPrints[1].fileName, "ChatStorage.sqlite");
    EXPECT_EQ(waPrints[1].sha256, sha256sum(whatsApp));
    EXPECT_FALSE(waPrints[1].isDecryptedCopy);
    const auto plainPrints = backup->sourceFingerprints();
    ASSERT_EQ(plainPrints.size(), 2u);
    EXPECT_EQ(plainPrints[1].fileName, "sms.db");
    EXPECT_EQ(plainPrints[1].sha256, sha256sum(chat));
    EXPECT_EQ(plainPrints[1].sourcePath, plain.string());
    // A backup that is not encrypted stores files as they are, so no separate stored hash is
    // recorded.
    EXPECT_FALSE(plainPrints[1].storedSHA256);
    EXPECT_EQ(backup->source()->info().label, "iPhone backup");
    EXPECT_EQ(backup->source()->info().ownerHandle, "+1 555 0100");
    const auto backupChat = backup->contents("iMessage;-;+447775446518", std::nullopt);
    ASSERT_EQ(backupChat.messages.size(), 8u);
    EXPECT_EQ(backupChat.messages[0].id.rfind(p->entry.id + ":", 0), 0u);
    EXPECT_EQ(backupChat.messages[0].evidenceID, macChat.messages[0].evidenceID);
    EXPECT_TRUE(backup->warningTexts().empty());

    const auto* b = find(result, SourceDiscovery::backupEntryID(bare));
    auto noBook = SourceOpening::openBackup(*b, *b->backup);
    EXPECT_TRUE(noBook->warnings().empty());
    EXPECT_FALSE(noBook->contactLookup());
    EXPECT_FALSE(noBook->whatsAppDatabase());
    EXPECT_FALSE(noBook->whatsAppProblem());

    const auto* l = find(result, SourceDiscovery::backupEntryID(locked));
    // An encrypted backup fails with passwordRequired when no password is given, and with
    // wrongPassword when the password is wrong.
    try {
        SourceOpening::openBackup(*l, *l->backup);
        ADD_FAILURE() << "opened without a password";
    } catch (const LibraryError& e) {
        EXPECT_EQ(e, LibraryError::passwordRequired());
    }
    try {
        SourceOpening::openBackup(*l, *l->backup, SecretBytes::fromText("wrong"));
        ADD_FAILURE() << "opened with a wrong password";
    } catch (const LibraryError& e) {
        EXPECT_EQ(e, LibraryError::wrongPassword());
    }
    const std::size_t opened = workingFolders();
    auto unlocked = SourceOpening::openBackup(*l, *l->backup, SecretBytes::fromText("open sesame"));
    EXPECT_EQ(unlocked->source()->info().label, "iPhone backup (encrypted)");
    EXPECT_EQ(unlocked->contents("iMessage;-;+447775446518", std::nullopt).messages.size(), 8u);
    const auto prints = unlocked->sourceFingerprints();
    ASSERT_EQ(prints.size(), 2u);
    // Every file of an encrypted backup is a decrypted copy. sha256 covers the decrypted bytes and
    // storedSHA256 covers the encrypted file in the backup folder, so the two differ.
    for (const auto& print : prints) {
        EXPECT_TRUE(print.isDecryptedCopy);
        ASSERT_TRUE(print.storedPath);
        EXPECT_EQ(print.storedSHA256, sha256sum(locked / *print.storedPath)) << *print.storedPath;
        EXPECT_NE(print.storedSHA256, print.sha256);
    }
    EXPECT_EQ(prints[0].storedPath, "Manifest.db");
    EXPECT_EQ(prints[1].sha256, sha256sum(chat));
    EXPECT_EQ(prints[1].storedPath->size(), 43u);  // "xx/" + 40 hex digits
    // openMac refuses a backup entry.
    EXPECT_THROW(SourceOpening::openMac(*l, home), LibraryError);

    // closeAll on the store must remove every working folder the four sources created, which
    // brings the count back to before.
    OpenSourceStore store;
    for (auto& s : {mac, backup, noBook, unlocked}) store.insert(s);
    EXPECT_GT(workingFolders(), before);
    EXPECT_EQ(opened, before + 3) << "failed opens left a working folder behind";
    store.closeAll();
    EXPECT_EQ(workingFolders(), before);
}

// The address book is not a database, and the WhatsApp entry has no stored data. Opening still
// succeeds: contacts become a warning, and WhatsApp is reported only in the warning texts.
TEST_F(DiscoveryTest, WhatsAppWithoutDataAndTheContactsWarning) {
    BackupBuilder b;
    b.addDatabaseFrom("HomeDomain", "Library/SMS/sms.db", chat);
    b.addFile("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", std::string_view("not a database at all"));
    b.addFile("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite", std::string_view("x"))
        .omitStoredData = true;
    const fs::path folder = b.write(root / "nodata");
    auto result = SourceDiscovery::discoverSources(locations);
    const auto* d = find(result, SourceDiscovery::backupEntryID(folder));
    ASSERT_NE(d, nullptr);
    auto source = SourceOpening::openBackup(*d, *d->backup);
    ASSERT_EQ(source->warnings().size(), 1u);
    EXPECT_EQ(source->warnings()[0].detail().rfind("contacts: ", 0), 0u) << source->warnings()[0].detail();
    EXPECT_FALSE(source->whatsAppDatabase());
    EXPECT_FALSE(source->whatsApp());
    EXPECT_TRUE(source->whatsAppFingerprints().empty());
    const auto texts = source->warningTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(),
              "WhatsApp in this backup could not be read: the backup has no data for its chat database (WhatsApp "
              "data may be kept in iCloud only).");

    // Here the regular WhatsApp domain has no data and the business domain does. The business
    // domain is chosen, with no problem and no warning text.
    BackupBuilder both;
    both.addDatabaseFrom("HomeDomain", "Library/SMS/sms.db", chat);
    both.addFile("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite", std::string_view("x"))
        .omitStoredData = true;
    both.addDatabaseFrom("AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared", "ChatStorage.sqlite", whatsApp);
    const fs::path second = both.write(root / "business");
    result = SourceDiscovery::discoverSources(locations);
    const auto* s = find(result, SourceDiscovery::backupEntryID(second));
    auto business = SourceOpening::openBackup(*s, *s->backup);
    EXPECT_EQ(business->whatsAppDomain(), "AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared");
    ASSERT_TRUE(business->whatsApp());
    EXPECT_FALSE(business->whatsAppProblem());
    EXPECT_TRUE(business->warningTexts().empty());
}

// Three call records: a complete one, one with a null date, and one whose duration is text. The
// reader reports one record skipped and one duration invalid, and returns 2 calls. So the
// bad-duration call is kept and the dateless one is dropped.
TEST_F(DiscoveryTest, CallsOfTheMacAndOfABackup) {
    const fs::path history = home / "Library/Application Support/CallHistoryDB/CallHistory.storedata";
    fs::create_directories(history.parent_path());
    {
        testsupport::CallHistoryBuilder calls(history);
        using testsupport::Cell;
        calls.add({.date = Cell::real(470000000), .duration = Cell::real(61), .originated = Cell::integer(1),
                   .address = Cell::text("+447700900123"), .callType = Cell::integer(1)});
        calls.add({.date = Cell::null(), .duration = Cell::real(5), .address = Cell::text("+447700900124")});
        calls.add({.date = Cell::real(470000100), .duration = Cell::text("long"), .address = Cell::text("+447700900125")});
        calls.close();
    }
    writeBackup(root / "bare", false, false);
    const auto result = SourceDiscovery::discoverSources(locations);
    auto mac = SourceOpening::openMac(*find(result, "mac"), home);
    const auto read = mac->calls(std::nullopt);
    EXPECT_EQ(read.calls.size(), 2u);
    EXPECT_EQ(read.skippedRecords, 1);
    EXPECT_EQ(read.invalidDurations, 1);
    // A window of 469999999 to 470000001 takes in only the call at 470000000.
    const auto window = mac->calls(DateRange{platform::Date{469999999}, platform::Date{470000001}});
    EXPECT_EQ(window.calls.size(), 1u);

    // The bare backup is the last source, listed after the Mac.
    auto bare = SourceOpening::openBackup(result.sources.back(), *result.sources.back().backup);
    EXPECT_TRUE(bare->calls(std::nullopt).calls.empty());
    bare->close();
    EXPECT_TRUE(bare->calls(std::nullopt).calls.empty());  // no call history: nothing, even when closed
    // A closed Mac source throws sourceNotFound, while the bare backup, with no call history,
    // returns nothing even after closing.
    mac->close();
    try {
        mac->calls(std::nullopt);
        ADD_FAILURE() << "a closed source read its calls";
    } catch (const LibraryError& e) {
        EXPECT_EQ(e, LibraryError::sourceNotFound());
    }
}
