// Error texts, paths and file ids, metadata records and the catalogue
// connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "exhibit-engine/backup/BackupErrors.h"
#include "exhibit-engine/backup/BackupPath.h"
#include "exhibit-engine/backup/BackupSQLite.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "support/BackupFormats.h"
#include "support/PlistWriter.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

using namespace courtleaf;
using testsupport::Bytes;
using testsupport::MBFileSpec;
namespace pl = testsupport::plist;

// Each error factory is checked twice: once for its user-facing message, and further down for its
// caseText form. Messages put the arguments into the text verbatim. So a path that ends in a dot,
// as here, gives the doubled ".." with no clean-up.
TEST(BackupErrors, MessagesAndCaseForms) {
    EXPECT_EQ(BackupLocatorError::permissionDenied("/a/b.").message(),
              "Courtleaf is not allowed to read /a/b.. Grant Full Disk Access in System Settings > Privacy & "
              "Security, or choose a copy of the backup folder.");
    EXPECT_EQ(BackupLocatorError::unreadable("/x/Info.plist", "not a property list").message(),
              "The backup folder /x/Info.plist could not be read: not a property list");
    EXPECT_EQ(BackupLocatorError::notABackup("/x").message(), "/x is not an iPhone backup folder.");
    // Equality compares the arguments as well as the case. Two unreadable errors on the same path
    // are unequal when their reasons differ.
    EXPECT_NE(BackupLocatorError::unreadable("/x", "a"), BackupLocatorError::unreadable("/x", "b"));

    EXPECT_EQ(IPhoneBackupError::fileNotFound("HomeDomain", "Library/SMS/sms.db").message(),
              "The backup does not contain HomeDomain/Library/SMS/sms.db.");
    // An empty relative path still keeps the slash after the domain, giving "HomeDomain/.".
    EXPECT_EQ(IPhoneBackupError::fileNotFound("HomeDomain", "").message(), "The backup does not contain HomeDomain/.");
    EXPECT_EQ(IPhoneBackupError::invalidKeyBag("missing SALT").message(),
              "The backup encryption data is not valid: missing SALT");
    EXPECT_EQ(IPhoneBackupError::missingManifest("Manifest.db").message(),
              "The backup is incomplete: Manifest.db is missing.");
    EXPECT_EQ(IPhoneBackupError::manifestUnreadable("no Files table").message(),
              "The backup file index could not be read: no Files table");
    EXPECT_EQ(IPhoneBackupError::notARegularFile("D", "p").message(), "D/p is not a regular file.");
    EXPECT_EQ(IPhoneBackupError::missingFileData("ab").message(), "The backup is missing the data for file ab.");
    EXPECT_EQ(IPhoneBackupError::invalidFileID("zz").message(), "The backup contains an invalid file ID: zz");
    EXPECT_EQ(IPhoneBackupError::fileKeyUnavailable("ab", "unwrap failed").message(),
              "The key for file ab is not available: unwrap failed");
    EXPECT_EQ(IPhoneBackupError::extractionFailed("ab", "r").message(), "File ab could not be extracted: r");
    EXPECT_EQ(IPhoneBackupError::passwordRequired().message(),
              "This backup is encrypted. Enter the backup password set on the iPhone.");
    EXPECT_EQ(IPhoneBackupError::wrongPassword().message(), "The backup password is not correct.");
    EXPECT_EQ(IPhoneBackupError::closed().message(), "The backup has been closed.");
    // Cases with no arguments compare equal to themselves and unequal to each other. The
    // backupError helper in the extraction tests depends on this comparison.
    EXPECT_EQ(IPhoneBackupError::passwordRequired(), IPhoneBackupError::passwordRequired());
    EXPECT_NE(IPhoneBackupError::passwordRequired(), IPhoneBackupError::wrongPassword());

    // caseText writes labelled arguments as name: "value" pairs. Only quotes are added, so spaces
    // inside a value stay as they are.
    EXPECT_EQ(IPhoneBackupError::fileNotFound("HomeDomain", "a b").caseText(),
              "fileNotFound(domain: \"HomeDomain\", relativePath: \"a b\")");
    EXPECT_EQ(IPhoneBackupError::invalidKeyBag("x").caseText(), "invalidKeyBag(\"x\")");
    EXPECT_EQ(IPhoneBackupError::wrongPassword().caseText(), "wrongPassword");
    EXPECT_EQ(BackupLocatorError::unreadable("/p", "r").caseText(), "unreadable(path: \"/p\", reason: \"r\")");
    // Integer arguments, negative ones included, are written bare. String arguments are quoted.
    EXPECT_EQ(BackupCryptoError::commonCrypto(-4300).caseText(), "commonCrypto(-4300)");
    EXPECT_EQ(BackupCryptoError::integrityCheckFailed().caseText(), "integrityCheckFailed");
    EXPECT_EQ(BackupCryptoError::io("cannot create x").caseText(), "io(\"cannot create x\")");
    EXPECT_EQ(BackupCryptoError::invalidKeyLength(20).caseText(), "invalidKeyLength(20)");
    // describeError on a SQLite failure gives back only the stored text, with no case wrapper
    // around it.
    EXPECT_EQ(describeError(BackupSQLiteFailure("disk I/O error")), "disk I/O error");
}

// A file id is the lowercase hex SHA-1 of domain + "-" + relativePath. The fixed hex string pins
// the sms.db id, so a change that altered both the helper and the code under test would still be
// caught.
TEST(BackupPath, FileIDsAreSHA1OfDomainDashPath) {
    const auto sha1 = [](const std::string& s) {
        unsigned char d[20];
        unsigned int n = 0;
        // EVP_Digest writes the digest into d and stores its length (20 for SHA-1) in n. The Bytes
        // range therefore covers exactly the digest.
        EVP_Digest(s.data(), s.size(), d, &n, EVP_sha1(), nullptr);
        return testsupport::toHex(Bytes(d, d + n));
    };
    EXPECT_EQ(BackupPath::messagesDatabase().fileID(), sha1("HomeDomain-Library/SMS/sms.db"));
    EXPECT_EQ(BackupPath::messagesDatabase().fileID(), "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    // When both parts are empty the dash is still hashed. The join never collapses to an empty
    // string.
    EXPECT_EQ((BackupPath{"", ""}).fileID(), sha1("-"));
    // text() joins domain and path with a slash, whereas fileID joins them with a dash.
    EXPECT_EQ(BackupPath::addressBook().text(), "HomeDomain/Library/AddressBook/AddressBook.sqlitedb");
}

// fromMessagesPath turns an attachment path as Messages records it into a MediaDomain path. It
// trims surrounding whitespace and removes one leading prefix ("~/", "/private/var/mobile/",
// "/var/mobile/"), then any remaining leading slashes. It rejects an empty result and any path
// with a ".." component.
TEST(BackupPath, MessagesPaths) {
    const std::string rest = "Library/SMS/Attachments/ab/12/IMG_0001.jpeg";
    const std::optional<BackupPath> expected = BackupPath{"MediaDomain", rest};
    struct Case {
        std::string in;
        std::optional<BackupPath> out;
    };
    // Prefixes are matched case-sensitively, so "/Private/..." keeps its text. ".." must be a
    // whole component to be rejected, so "..b" passes. Inner double slashes are kept. After "~/"
    // is removed, the leftover leading slash goes, but "var/mobile/" is not removed a second time.
    const Case cases[] = {
        {"~/" + rest, expected},
        {"/private/var/mobile/" + rest, expected},
        {"/var/mobile/" + rest, expected},
        {" \n~/" + rest + "\t ", expected},
        {rest, expected},
        {"~/Library/../x", std::nullopt},
        {"~/..", std::nullopt},
        {"~/", std::nullopt},
        {"", std::nullopt},
        {"///name", BackupPath{"MediaDomain", "name"}},
        {"~/a//b", BackupPath{"MediaDomain", "a//b"}},
        {"~/..b/c", BackupPath{"MediaDomain", "..b/c"}},
        {"/Private/var/mobile/x", BackupPath{"MediaDomain", "Private/var/mobile/x"}},
        {"~//var/mobile/x", BackupPath{"MediaDomain", "var/mobile/x"}},  // first match only
    };
    for (const auto& c : cases) EXPECT_EQ(BackupPath::fromMessagesPath(c.in), c.out) << c.in;
}

// decode returns nullopt for anything that is not a keyed archive whose root object has the MBFile
// class, and for a Size that is not an integer. An absent Size or ProtectionClass reads as 0. A
// key that cannot be resolved to data becomes an absent key, while the rest of the record still
// decodes.
TEST(BackupMBFileRecord, ArchivesOfEveryShape) {
    // Random key bytes ensure a decoder that drops, truncates or reorders the key fails the
    // comparison.
    const Bytes key = testsupport::randomBytes(44);
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<BackupMBFileRecord> out;
    };
    std::vector<Case> cases;
    cases.push_back({"binary NSData", testsupport::mbFileArchive({.size = 10, .protectionClass = 3, .encryptionKey = key}),
                     BackupMBFileRecord{10, 3, key}});
    cases.push_back({"XML NSMutableData",
                     testsupport::mbFileArchive(
                         {.size = 10, .protectionClass = 3, .encryptionKey = key, .keyAsMutableData = true, .xml = true}),
                     BackupMBFileRecord{10, 3, key}});
    cases.push_back({"bare data key",
                     testsupport::mbFileArchive({.size = 1, .protectionClass = 4, .encryptionKey = key, .bareKey = true}),
                     BackupMBFileRecord{1, 4, key}});
    // With neither Size nor key in the archive, the record is {0, class, no key}. It is not
    // rejected.
    cases.push_back({"no Size, no key", testsupport::mbFileArchive({.protectionClass = 3}), BackupMBFileRecord{0, 3, {}}});
    cases.push_back({"other root class", testsupport::mbFileArchive({.size = 1, .className = "MBFolder"}), std::nullopt});
    cases.push_back({"size of another type",
                     testsupport::mbFileArchive({.extra = {}}), BackupMBFileRecord{0, 0, {}}});
    {
        // mbFileArchiveValue returns the plist tree before encoding, so a single node can be
        // patched. The indices address positions in the tree as the support writer lays it out.
        pl::Value v = testsupport::mbFileArchiveValue({.size = 1});
        v.dict[3].second.array[1].dict[1].second = pl::str("big");  // Size as text
        cases.push_back({"Size is text", pl::toBinaryPlist(v), std::nullopt});
    }
    {
        pl::Value v = testsupport::mbFileArchiveValue({.size = 1});
        // The root reference now points past the end of the object table. The whole archive must
        // then be rejected, not partly read.
        v.dict[2].second.dict[0].second = pl::uid(99);
        cases.push_back({"root UID out of range", pl::toBinaryPlist(v), std::nullopt});
    }
    {
        // The key's NS.data names the key object itself: a cycle.
        pl::Value v = testsupport::mbFileArchiveValue({.size = 1, .encryptionKey = key});
        // Making NS.data point back at its own object must not make the decoder recurse forever.
        // This case is checked directly, and only for the key: the cycle leaves the key absent
        // while the record as a whole still decodes.
        v.dict[3].second.array[3].dict[0].second = pl::uid(3);
        const auto r = BackupMBFileRecord::decode(testsupport::bytesOf(pl::toXMLPlist(v)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->encryptionKey, std::nullopt);
    }
    {
        pl::Value v = testsupport::mbFileArchiveValue({.size = 1, .encryptionKey = key});
        // Once the key object's class no longer names a data class, the key is dropped but Size
        // still decodes. The class reads 0 because the spec gave none.
        v.dict[3].second.array[4].dict[0].second = pl::str("NSString");
        cases.push_back({"key of another class", pl::toBinaryPlist(v), BackupMBFileRecord{1, 0, {}}});
    }
    {
        pl::Value v = testsupport::mbFileArchiveValue({.size = 1});
        // Swapping the archiver name is enough for rejection: only the keyed archiver format is
        // read.
        v.dict[1].second = pl::str("NSArchiver");
        cases.push_back({"other archiver", pl::toBinaryPlist(v), std::nullopt});
    }
    cases.push_back({"garbage", "not an archive at all", std::nullopt});
    // Empty input must give nullopt, not throw.
    cases.push_back({"empty", "", std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BackupMBFileRecord::decode(testsupport::bytesOf(c.bytes)), c.out);
    }
}

// makeFileEntry takes a catalogue row: file id, domain, path, flags and the optional record blob.
// Flags 1 gives a regular file and flags 2 a directory. Size, class and key come only from a
// record that decodes.
TEST(BackupFileEntry, RowsWithAndWithoutRecords) {
    const Bytes key = testsupport::randomBytes(44);
    // These values test how out-of-range integers are narrowed. A size of -1 wraps to the largest
    // uint64. The class keeps only its low 32 bits, so 0x100000003 becomes 3.
    const auto archive = testsupport::bytesOf(testsupport::mbFileArchive({.size = -1, .protectionClass = 0x100000003LL, .encryptionKey = key}));
    const BackupFileEntry e = makeFileEntry("id", "D", "p", 1, archive);
    EXPECT_EQ(e.size, std::uint64_t(-1));
    EXPECT_EQ(e.protectionClass, 3u);
    EXPECT_EQ(e.encryptionKey, key);
    EXPECT_TRUE(e.isRegularFile());
    // Three inputs give an entry with no metadata rather than an error: a missing blob, an empty
    // blob, and two bytes that are no archive.
    for (const auto& record : {std::optional<Bytes>(), std::optional<Bytes>(Bytes{}), std::optional<Bytes>(Bytes{1, 2})}) {
        const BackupFileEntry none = makeFileEntry("id", "D", "p", 2, record);
        EXPECT_EQ(none.size, std::nullopt);
        EXPECT_EQ(none.protectionClass, std::nullopt);
        EXPECT_EQ(none.encryptionKey, std::nullopt);
        EXPECT_TRUE(none.isDirectory());
    }
    // Entries built from the same inputs hash the same, so they can key unordered containers.
    EXPECT_EQ(std::hash<BackupFileEntry>()(e), std::hash<BackupFileEntry>()(makeFileEntry("id", "D", "p", 1, archive)));
}

// query binds the parameters in order and calls the callback once per result row. The query guard
// holds a deadline, a timeout in seconds and an optional stop check.
TEST(BackupSQLite, QueriesAndFailures) {
    testsupport::TempDir dir;
    testsupport::makeDatabase(dir / "Manifest.db",
                              "CREATE TABLE Files (fileID TEXT, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
                              "INSERT INTO Files VALUES ('a', 'D', 'x', 1, NULL), ('b', 'D', 'y', 1, x'');");
    // One row has a NULL blob and the other a zero-length blob, so columnData must tell the two
    // apart.
    BackupSQLite db(dir / "Manifest.db");
    std::vector<std::string> ids;
    std::vector<std::optional<Bytes>> blobs;
    db.query("SELECT fileID, file FROM Files WHERE domain = ? ORDER BY fileID", {"D"}, [&](sqlite3_stmt* s) {
        ids.push_back(BackupSQLite::columnText(s, 0));
        blobs.push_back(BackupSQLite::columnData(s, 1));
    });
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(blobs[0], std::nullopt);
    // A zero-length blob reads as empty bytes, never as nullopt. Only NULL reads as nullopt.
    EXPECT_EQ(blobs[1], Bytes{});

    // A throwing callback finalises the statement and resets the deadline.
    EXPECT_THROW(db.query("SELECT 1 FROM Files", {}, [](sqlite3_stmt*) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    // The guard's deadline must go back to farFuture even after the callback throws. Otherwise a
    // later query could hit a leftover deadline and fail at once.
    EXPECT_EQ(db.queryGuard().deadline, SQLiteQueryGuard::farFuture());
    // SQL that fails to prepare is reported as BackupSQLiteFailure.
    EXPECT_THROW(db.query("SELEKT", {}, [](sqlite3_stmt*) {}), BackupSQLiteFailure);

    // A stop check ends a long statement as a cancellation.
    db.queryGuard().stopCheck = [] { return true; };
    // The recursive CTE never ends by itself, so only the guard can stop it. A true stop check
    // must surface as Cancelled, not as a SQLite failure.
    EXPECT_THROW(db.query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                          {}, [](sqlite3_stmt*) {}),
                 Cancelled);
    db.queryGuard().stopCheck = nullptr;
    // With the stop check cleared, the 0.05-second timeout ends the same endless query, and this
    // time it is reported as BackupSQLiteFailure.
    db.queryGuard().timeout = 0.05;
    EXPECT_THROW(db.query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                          {}, [](sqlite3_stmt*) {}),
                 BackupSQLiteFailure);

    EXPECT_THROW(BackupSQLite(dir / "missing.db"), BackupSQLiteFailure);
    // Opening a missing catalogue must fail without creating an empty database file on the way.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}
