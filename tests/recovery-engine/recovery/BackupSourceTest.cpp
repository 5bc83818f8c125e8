// An iPhone backup as a source of the recovery engine.
#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "recovery-engine/recovery/BackupSource.h"
#include "recovery-engine/sources/VantorError.h"
#include "support/BackupBuilder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace vantor;
using testsupport::BackupBuilder;
using testsupport::TempDir;

namespace {

// Runs f and returns the VantorError it throws. If nothing is thrown, it records a failure and
// returns cancelled() so the caller's comparison still has a value. Other exception types
// propagate.
template <class F>
VantorError vantorError(F&& f) {
    try {
        f();
    } catch (const VantorError& e) {
        return e;
    }
    ADD_FAILURE() << "no VantorError";
    return VantorError::cancelled();
}

// A location naming one exact file by domain and relative path.
StoreLocation fileLocation(std::string domain, std::string path) {
    StoreLocation l;
    l.backup.push_back(StoreLocation::BackupPath::file(std::move(domain), std::move(path)));
    return l;
}

const std::string book = "Library/AddressBook/AddressBook.sqlitedb";

// The backup holds the address book with its log, and an images database with both log and index.
// It also holds a zero-size entry without stored data, three Reminders stores where Data-2 has no
// stored data, and a folder row. A nullopt device lets a test check the fallback title.
fs::path writeBackup(TempDir& dir, bool encrypted, const char* name = "b", std::optional<std::string> device = "Anna's iPhone") {
    BackupBuilder b;
    b.options.encrypted = encrypted;
    b.options.deviceName = device;
    b.addFile("HomeDomain", book, "book");
    b.addFile("HomeDomain", book + "-wal", "book wal");
    b.addFile("HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb", "images");
    b.addFile("HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb-wal", "images wal");
    b.addFile("HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb-shm", "images shm");
    // The manifest row stays, but its file content is left out.
    b.addFile("HomeDomain", "Library/AddressBook/Empty.sqlitedb", "").omitStoredData = true;
    const std::string stores = "Library/Reminders/Container_v1/Stores/";
    b.addFile("HomeDomain", stores + "Data-1.sqlite", "one");
    b.addFile("HomeDomain", stores + "Data-1.sqlite-wal", "one wal");
    b.addFile("HomeDomain", stores + "Data-1.sqlite-shm", "one shm");
    b.addFile("HomeDomain", stores + "Data-2.sqlite", "two").omitStoredData = true;
    b.addFile("HomeDomain", stores + "Data-3.sqlite", "three");
    b.addFolder("HomeDomain", "Library/Calendar");
    return b.write(dir / name);
}

}  // namespace

TEST(BackupAccess, PlainBackupOpensOnceAndHandsOutPrivateCopies) {
    TempDir dir;
    const fs::path folder = writeBackup(dir, false);
    // The last argument is appended to the source id, as "-x" shows in the next test.
    BackupAccess access(courtleaf::BackupLocator::readSummary(folder), std::nullopt, dir / "work", "");
    VantorSource s = access.source();
    // The id is "iphone-" plus the backup folder's name, "b".
    EXPECT_EQ(s.id, "iphone-b");
    EXPECT_EQ(s.kind, VantorSourceKind::iPhoneBackup);
    EXPECT_EQ(s.title, "Anna's iPhone backup");
    EXPECT_EQ(s.location, folder.string());
    EXPECT_EQ(s.osVersion, "17.4");
    EXPECT_FALSE(s.isLocked);

    const auto files = access.storeFiles(fileLocation("HomeDomain", book));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "HomeDomain/" + book);
    // A private copy is extracted into the work folder, not opened inside the backup.
    EXPECT_TRUE(files[0].isPrivateCopy);
    EXPECT_EQ(testsupport::readFile(files[0].url), "book");
    // The log goes beside the copy, without being listed.
    EXPECT_EQ(testsupport::readFile(files[0].url.string() + "-wal"), "book wal");
    // A second call returns equal files, so the earlier extraction is reused.
    EXPECT_EQ(access.storeFiles(fileLocation("HomeDomain", book)), files);  // reused
    EXPECT_FALSE(access.source().isLocked);
    // Folder rows and unknown paths give empty lists rather than errors.
    EXPECT_TRUE(access.storeFiles(fileLocation("HomeDomain", "Library/Calendar")).empty());  // a folder row
    EXPECT_TRUE(access.storeFiles(fileLocation("HomeDomain", "nothing")).empty());
    EXPECT_TRUE(access.unverifiedFinds(StoreLocation{}).empty());

    // Companions.
    const auto images = access.companionFile("AddressBookImages.sqlitedb", files[0]);
    // Companions are looked up beside the given store, by its domain-qualified name.
    ASSERT_TRUE(images);
    EXPECT_EQ(images->name, "HomeDomain/Library/AddressBook/AddressBookImages.sqlitedb");
    EXPECT_EQ(testsupport::readFile(images->url), "images");
    // A companion database is opened where it lies too: its log and index go beside it.
    EXPECT_EQ(testsupport::readFile(images->url.string() + "-wal"), "images wal");
    EXPECT_EQ(testsupport::readFile(images->url.string() + "-shm"), "images shm");
    EXPECT_TRUE(access.hasStore("AddressBookImages.sqlitedb", files[0]));
    // hasStore goes by the recorded size, so a zero-size entry counts as absent, yet companionFile
    // still returns it.
    EXPECT_FALSE(access.hasStore("Empty.sqlitedb", files[0]));        // recorded size 0
    EXPECT_TRUE(access.companionFile("Empty.sqlitedb", files[0]));    // still handed out
    EXPECT_FALSE(access.hasStore("none", files[0]));
    // A name without a slash gives no companion, and neither does a missing one at the domain's
    // top level.
    EXPECT_FALSE(access.companionFile("x", StoreFile{files[0].url, "no-slash", true}));
    EXPECT_EQ(access.companionFile("top", StoreFile{files[0].url, "HomeDomain/file", true}), std::nullopt);

    const fs::path copy = files[0].url;
    // close deletes the private copies. A later storeFiles reopens and extracts again, and
    // repeated close calls do not fail.
    access.close();
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(access.storeFiles(fileLocation("HomeDomain", book)).size(), 1u);  // opened again
    access.close();
    access.close();
}

TEST(BackupAccess, PatternsAndFailingExtractions) {
    TempDir dir;
    const fs::path folder = writeBackup(dir, false);
    BackupAccess access(courtleaf::BackupLocator::readSummary(folder), std::nullopt, dir / "work", "-x");
    // sourceID is the id with the suffix appended.
    EXPECT_EQ(access.sourceID(), "iphone-b-x");
    StoreLocation reminders;
    reminders.backup.push_back(
        StoreLocation::BackupPath::files(std::string("HomeDomain"), "Library/Reminders/Container_v1/Stores/Data-", ".sqlite"));
    // Data-2 has no stored data: the whole call fails naming it.
    const VantorError e = vantorError([&] { access.storeFiles(reminders); });
    EXPECT_EQ(e.kind(), VantorError::Kind::unreadable);
    EXPECT_EQ(e.path(), "Library/Reminders/Container_v1/Stores/Data-2.sqlite");
    EXPECT_EQ(e.reason().rfind("missingFileData(fileID: \"", 0), 0u) << e.reason();

    StoreLocation one;
    // No domain and a lower-case "library/reminders" still find Data-1, so this match ignores case
    // and searches all domains.
    one.backup.push_back(StoreLocation::BackupPath::files(std::nullopt, "library/reminders/Container_v1/Stores/Data-1", ".sqlite"));
    const auto files = access.storeFiles(one);
    // The ".sqlite" suffix excludes the -wal and -shm rows from the list.
    ASSERT_EQ(files.size(), 1u);  // the -wal and -shm rows are not listed...
    EXPECT_EQ(testsupport::readFile(files[0].url.string() + "-wal"), "one wal");  // ...but copied beside it
    EXPECT_EQ(testsupport::readFile(files[0].url.string() + "-shm"), "one shm");
}

TEST(BackupAccess, PasswordsAndLocking) {
    TempDir dir;
    // Encrypted and without a device name, so the title falls back to "iPhone backup".
    const fs::path folder = writeBackup(dir, true, "enc", std::nullopt);
    const auto summary = courtleaf::BackupLocator::readSummary(folder);
    BackupAccess none(summary, std::nullopt, dir / "work", "");
    EXPECT_TRUE(none.source().isLocked);
    EXPECT_EQ(none.source().title, "iPhone backup");
    // With no password, any storeFiles call fails with passwordRequired for the backup's id.
    EXPECT_EQ(vantorError([&] { none.storeFiles(StoreLocation{}); }), VantorError::passwordRequired("iphone-enc"));
    EXPECT_EQ(vantorError([&] { none.storeFiles(StoreLocation{}); }).message(),
              "This iPhone backup is encrypted. Enter the password chosen when \"Encrypt local backup\" was turned on in Finder.");
    const StoreFile beside{dir / "x", "HomeDomain/" + book, true};
    // A locked backup reports no companion and no store rather than throwing.
    EXPECT_FALSE(none.companionFile("AddressBookImages.sqlitedb", beside));
    EXPECT_FALSE(none.hasStore("AddressBookImages.sqlitedb", beside));

    BackupAccess wrong(summary, "guess", dir / "work", "");
    // The wrong password fails on every call, not only the first.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(vantorError([&] { wrong.storeFiles(fileLocation("HomeDomain", book)); }),
                  VantorError::wrongPassword("iphone-enc"));
    EXPECT_EQ(vantorError([&] { wrong.unlock("still wrong"); }), VantorError::wrongPassword("iphone-enc"));
    EXPECT_TRUE(wrong.source().isLocked);
    // unlock with the right password replaces the failing one. close then locks the backup again.
    wrong.unlock("open sesame");
    EXPECT_FALSE(wrong.source().isLocked);
    EXPECT_EQ(testsupport::readFile(wrong.storeFiles(fileLocation("HomeDomain", book)).at(0).url), "book");
    wrong.close();
    EXPECT_TRUE(wrong.source().isLocked);

    // An open that fails for another reason is unreadable with the backup's path.
    fs::remove(folder / "Manifest.db");
    BackupAccess broken(summary, "open sesame", dir / "work", "");
    const VantorError e = vantorError([&] { broken.storeFiles(StoreLocation{}); });
    // That failure is reported as unreadable on the backup folder, with a reason naming the
    // missing manifest.
    EXPECT_EQ(e, VantorError::unreadable(folder.string(), "missingManifest(\"Manifest.db\")"));
}

TEST(BackupAccessRealData, AddressBookWithItsLogThroughAnEncryptedBackup) {
    const fs::path contacts = testsupport::sharedDataDir() / "addressbook-ios";
    if (!fs::exists(contacts)) {
        // Under CI, missing test data fails the test instead of skipping it.
        if (std::getenv("CI")) FAIL() << "addressbook-ios is missing";
        GTEST_SKIP() << "addressbook-ios is missing";
    }
    TempDir dir;
    fs::create_directories(dir / "data");
    testsupport::copyTree(contacts, dir / "data/ab");
    BackupBuilder b;
    b.options.encrypted = true;
    b.addDatabaseFrom("HomeDomain", book, dir / "data/ab/AddressBook.sqlitedb");
    b.addDatabaseFrom("HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb",
                      dir / "data/ab/AddressBookImages.sqlitedb");
    const fs::path folder = b.write(dir / "backup");
    BackupAccess access(courtleaf::BackupLocator::readSummary(folder), "open sesame", dir / "work", "");
    const auto files = access.storeFiles(fileLocation("HomeDomain", book));
    ASSERT_EQ(files.size(), 1u);
    // Counts rows with the sqlite3 tool, read-only. It gives -1 when the program exits non-zero.
    const auto count = [](const fs::path& db, const char* table) {
        const auto r = platform::runProgram(
            {.argv = {"sqlite3", "-readonly", db.string(), std::string("SELECT count(*) FROM ") + table}, .searchPath = true});
        return r.exitStatus == 0 ? std::stoll(r.out) : -1;
    };
    const long long original = count(dir / "data/ab/AddressBook.sqlitedb", "ABPerson");
    EXPECT_GT(original, 0);
    // Equal counts show that the extracted copy, read with its log beside it, holds the same rows.
    EXPECT_EQ(count(files[0].url, "ABPerson"), original);

    // The pictures' database is a companion whose rows live only in its log.
    const auto images = access.companionFile("AddressBookImages.sqlitedb", files[0]);
    ASSERT_TRUE(images);
    const long long pictures = count(dir / "data/ab/AddressBookImages.sqlitedb", "ABThumbnailImage");
    EXPECT_GT(pictures, 0);
    // The companion's rows live only in its log, so an equal count shows the log was extracted
    // beside the copy.
    EXPECT_EQ(count(images->url, "ABThumbnailImage"), pictures);
}
