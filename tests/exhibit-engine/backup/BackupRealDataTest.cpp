// Real databases carried through an encrypted backup the builder writes: the
// extracted copies are byte-identical, side by side with their companions,
// and the sqlite3 shell sees the same rows in copy and original.
#include <gtest/gtest.h>

#include "exhibit-engine/backup/IPhoneBackup.h"
#include "platform/ChildProcess.h"
#include "support/BackupBuilder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using testsupport::BackupBuilder;
using testsupport::TempDir;

namespace {

// An empty path signals missing sample data to the caller.
fs::path sample(const char* relative) {
    const fs::path p = testsupport::sharedDataDir() / relative;
    return fs::exists(p) ? p : fs::path();
}

std::string sha256sum(const fs::path& file) {
    // The first 64 characters of sha256sum's output are the hex digest; -b reads the file in
    // binary mode.
    const auto r = platform::runProgram({.argv = {"sha256sum", "-b", file.string()}, .searchPath = true});
    return r.out.substr(0, 64);
}

long long shellCount(const fs::path& database, const std::string& sql) {
    // -readonly keeps the shell from writing to the database; -1 marks a shell that failed or did
    // not exit normally.
    const auto r = platform::runProgram({.argv = {"sqlite3", "-readonly", database.string(), sql}, .searchPath = true});
    if (!r.exited || r.exitStatus != 0) return -1;
    return std::stoll(r.out);
}

const std::string whatsAppDomain = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";

}  // namespace

TEST(BackupRealData, DatabasesThroughAnEncryptedBackup) {
    // These samples are shared test data, so the test skips locally and fails under CI when any of
    // them is missing.
    const fs::path messages = sample("messages"), contacts = sample("addressbook-ios"), whatsapp = sample("whatsapp");
    if (messages.empty() || contacts.empty() || whatsapp.empty()) {
        if (std::getenv("CI")) FAIL() << "real sample data is missing";
        GTEST_SKIP() << "real sample data is missing";
    }
    TempDir dir;
    fs::create_directories(dir / "data");
    testsupport::copyTree(messages, dir / "data/messages");
    testsupport::copyTree(contacts, dir / "data/addressbook-ios");
    testsupport::copyTree(whatsapp, dir / "data/whatsapp");

    BackupBuilder b;
    b.options.encrypted = true;
    // The messages database is added with addFileFrom, while the other three go through
    // addDatabaseFrom.
    b.addFileFrom("HomeDomain", "Library/SMS/sms.db", dir / "data/messages/chat.db");
    b.addDatabaseFrom("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", dir / "data/addressbook-ios/AddressBook.sqlitedb");
    b.addDatabaseFrom("HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb",
                      dir / "data/addressbook-ios/AddressBookImages.sqlitedb");
    b.addDatabaseFrom(whatsAppDomain, "ChatStorage.sqlite", dir / "data/whatsapp/ChatStorage.sqlite");
    const fs::path folder = b.write(dir / "backup");

    auto backup = IPhoneBackup::open(folder, "open sesame", dir / "work");
    struct Check {
        fs::path copy, original;
    };
    std::vector<Check> checks;
    checks.push_back({backup->extractMessagesDatabase(), dir / "data/messages/chat.db"});
    checks.push_back({backup->extractAddressBook(), dir / "data/addressbook-ios/AddressBook.sqlitedb"});
    // AddressBookImages was added above, so the optional is expected to hold a path.
    checks.push_back({*backup->extractAddressBookImagesIfPresent(), dir / "data/addressbook-ios/AddressBookImages.sqlitedb"});
    checks.push_back({backup->extractDatabase(whatsAppDomain, "ChatStorage.sqlite"), dir / "data/whatsapp/ChatStorage.sqlite"});
    for (const auto& c : checks) {
        SCOPED_TRACE(c.original.filename().string());
        EXPECT_EQ(sha256sum(c.copy), sha256sum(c.original));
        // Each -wal and -shm companion must exist next to the copy exactly when it exists next to
        // the original, with identical bytes.
        for (const char* suffix : {"-wal", "-shm"}) {
            fs::path original = c.original, copy = c.copy;
            original += suffix;
            copy += suffix;
            EXPECT_EQ(fs::exists(copy), fs::exists(original)) << suffix;
            if (fs::exists(original)) {
                EXPECT_EQ(sha256sum(copy), sha256sum(original)) << suffix;
            }
        }
    }
    // checks[3] is ChatStorage.sqlite; its extracted -wal must exist and be empty, since file_size
    // throws on a missing file.
    EXPECT_EQ(fs::file_size(checks[3].copy.string() + "-wal"), 0u);

    // The shell on the copies (they are ours) and on fresh copies of the originals.
    fs::create_directories(dir / "shell");
    testsupport::copyTree(dir / "data/addressbook-ios", dir / "shell/addressbook-ios");
    // The expected counts come from the sample databases.
    EXPECT_EQ(shellCount(checks[0].copy, "SELECT count(*) FROM message"), 10);
    EXPECT_EQ(shellCount(checks[3].copy, "SELECT count(*) FROM ZWAMESSAGE"), 32);
    const long long persons = shellCount(dir / "shell/addressbook-ios/AddressBook.sqlitedb", "SELECT count(*) FROM ABPerson");
    EXPECT_GT(persons, 0);
    // The extracted AddressBook copy must show the same number of ABPerson rows as a fresh copy of
    // the original.
    EXPECT_EQ(shellCount(checks[1].copy, "SELECT count(*) FROM ABPerson"), persons);
}
