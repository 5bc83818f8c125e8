// The opened backup: opening, unlocking, look-ups, extraction and
// attachments on backups the builder writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "exhibit-engine/backup/BackupKeyBag.h"
#include "exhibit-engine/backup/IPhoneBackup.h"
#include "support/BackupBuilder.h"
#include "support/TempDir.h"
#include "support/TreeState.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using testsupport::BackupBuilder;
using testsupport::Bytes;
using testsupport::TempDir;

namespace {

// Runs f and returns the IPhoneBackupError it throws. If nothing is thrown it records a test
// failure and returns closed(), so the caller still has a value to compare. Other exception types
// propagate to the test.
template <class F>
IPhoneBackupError backupError(F&& f) {
    try {
        f();
    } catch (const IPhoneBackupError& e) {
        return e;
    }
    ADD_FAILURE() << "no IPhoneBackupError";
    return IPhoneBackupError::closed();
}

unsigned modeOf(const fs::path& p) {
    // lstat reports a link's own mode rather than its target's. The mask keeps only the permission
    // and special bits.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Counts the direct entries of a folder, giving 0 when the folder is missing. The tests use it to
// show that a failed open leaves no work folder behind.
std::size_t entriesIn(const fs::path& folder) {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A backup with a handful of rows that the tests below share.
void addStandardRows(BackupBuilder& b) {
    // sms.db has a -wal sibling. The two Notes names differ only where "%_" would act as LIKE
    // wildcards. "Library/notes" differs only in case. Folder rows and a non-attachment
    // MediaDomain file complete the set.
    b.addFile("HomeDomain", "Library/SMS/sms.db", "messages");
    b.addFile("HomeDomain", "Library/SMS/sms.db-wal", "wal bytes");
    b.addFile("HomeDomain", "Library/Notes/100%_done.txt", "literal");
    b.addFile("HomeDomain", "Library/Notes/100xydone.txt", "not literal");
    b.addFile("HomeDomain", "Library/notes/lower.txt", "lower");
    b.addFolder("HomeDomain", "Library/Notes");
    b.addFile("MediaDomain", "Library/SMS/Attachments/ab/12/IMG_0001.jpeg", "jpeg");
    b.addFolder("MediaDomain", "Library/SMS/Attachments/ab/12");
    b.addFile("MediaDomain", "Library/Other/x.txt", "other");
}

}  // namespace

TEST(IPhoneBackup, OpensAPlainBackupAndLooksUpFiles) {
    TempDir dir;
    BackupBuilder b;
    addStandardRows(b);
    const fs::path folder = b.write(dir / "backups/plain");
    // The tree snapshot is compared at the end to show that opening, extracting and closing never
    // write into the backup folder.
    const testsupport::TreeState before = testsupport::recordTree(dir / "backups");
    {
        auto backup = IPhoneBackup::open(folder, std::nullopt, dir / "work");
        EXPECT_TRUE(backup->isUnlocked());
        EXPECT_FALSE(backup->isEncrypted());
        EXPECT_EQ(backup->summary().deviceName, "Test iPhone");
        EXPECT_EQ(backup->sourceInfo().label, "iPhone backup");
        const fs::path work = backup->temporaryDirectory();
        EXPECT_EQ(work.parent_path(), dir / "work");
        EXPECT_EQ(work.filename().string().rfind("Courtleaf-Backup-", 0), 0u);
        // The name is the 17-character "Courtleaf-Backup-" prefix followed by a 36-character
        // unique part.
        EXPECT_EQ(work.filename().string().size(), 17u + 36u);
        EXPECT_EQ(modeOf(work), 0700u);
        EXPECT_TRUE(fs::is_regular_file(work / "Manifest.db"));

        const auto row = backup->entry("HomeDomain", "Library/SMS/sms.db");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->fileID, BackupPath::messagesDatabase().fileID());
        // 8 is the length of "messages", the file's contents.
        EXPECT_EQ(row->size, 8u);
        EXPECT_FALSE(backup->entry("HomeDomain", "library/sms/sms.db"));  // exact look-ups keep case
        // With no domain given, the look-up finds the row in whichever domain holds it.
        EXPECT_EQ(backup->entryForRelativePath("Library/Other/x.txt", std::nullopt)->domain, "MediaDomain");

        const auto names = [](const std::vector<BackupFileEntry>& rows) {
            std::vector<std::string> out;
            for (const auto& r : rows) out.push_back(r.relativePath);
            return out;
        };
        // "100xydone.txt" would also match if % and _ were treated as wildcards. Only the literal
        // name may come back.
        EXPECT_EQ(names(backup->files("Library/Notes/100%_", "HomeDomain")),
                  std::vector<std::string>{"Library/Notes/100%_done.txt"});
        // ASCII case is ignored by the prefix match; folders are left out.
        EXPECT_EQ(names(backup->files("library/notes/", std::nullopt)),
                  (std::vector<std::string>{"Library/Notes/100%_done.txt", "Library/Notes/100xydone.txt",
                                            "Library/notes/lower.txt"}));

        const fs::path copy = backup->extractDatabase("HomeDomain", "Library/SMS/sms.db");
        EXPECT_EQ(copy, work / "files/HomeDomain/Library/SMS/sms.db");
        EXPECT_EQ(testsupport::readFile(copy), "messages");
        // Extracting sms.db also copies its -wal file next to it, although only sms.db was asked
        // for.
        EXPECT_EQ(testsupport::readFile(work / "files/HomeDomain/Library/SMS/sms.db-wal"), "wal bytes");
        // Extracted files are 0600 and the folders created for them 0700.
        EXPECT_EQ(modeOf(copy), 0600u);
        EXPECT_EQ(modeOf(copy.parent_path()), 0700u);
        EXPECT_EQ(backup->extract(*row), copy);  // cached
        // extractIfPresent returns nothing for a folder row or a missing row, where extract throws
        // the matching error.
        EXPECT_FALSE(backup->extractIfPresent("HomeDomain", "Library/Notes"));
        EXPECT_FALSE(backup->extractIfPresent("HomeDomain", "nothing"));
        EXPECT_EQ(backupError([&] { backup->extract("HomeDomain", "nothing"); }),
                  IPhoneBackupError::fileNotFound("HomeDomain", "nothing"));
        EXPECT_EQ(backupError([&] { backup->extract(*backup->entry("HomeDomain", "Library/Notes")); }),
                  IPhoneBackupError::notARegularFile("HomeDomain", "Library/Notes"));

        // copyFile replaces its destination without following a link there.
        testsupport::writeFile(dir / "victim", "keep");
        fs::create_symlink(dir / "victim", dir / "out");
        // The symlink at the destination is replaced by a regular file. The file it pointed to
        // keeps "keep".
        EXPECT_TRUE(backup->copyFile(*row, dir / "out"));
        EXPECT_EQ(testsupport::readFile(dir / "out"), "messages");
        EXPECT_EQ(testsupport::readFile(dir / "victim"), "keep");

        // make opens without unlocking. Every instance gets its own work folder, even on the same
        // backup.
        auto second = IPhoneBackup::make(folder, dir / "work");
        EXPECT_NE(second->temporaryDirectory(), work);
        backup->close();
        // A second close is harmless. Closing removes the work folder and makes later look-ups
        // throw closed.
        backup->close();
        EXPECT_FALSE(fs::exists(work));
        EXPECT_FALSE(backup->isUnlocked());
        EXPECT_EQ(backupError([&] { backup->entry("HomeDomain", "Library/SMS/sms.db"); }), IPhoneBackupError::closed());
        EXPECT_EQ(backupError([&] { backup->extract(*row); }), IPhoneBackupError::closed());
        // After close, dataState answers false instead of throwing.
        EXPECT_FALSE(backup->dataState(*row));
        const fs::path secondWork = second->temporaryDirectory();
        second.reset();  // dropped without close: the folder goes too
        EXPECT_FALSE(fs::exists(secondWork));
    }
    testsupport::expectTreeUnchanged(dir / "backups", before);
}

TEST(IPhoneBackup, OpeningFailures) {
    TempDir dir;
    BackupBuilder b;
    b.addFile("HomeDomain", "a", "x");
    const fs::path good = b.write(dir / "good");

    fs::create_directories(dir / "nomanifest");
    fs::copy_file(good / "Info.plist", dir / "nomanifest/Info.plist");
    // Manifest.plist is required before Manifest.db is looked at. A failed open leaves nothing in
    // the work area.
    EXPECT_EQ(backupError([&] { IPhoneBackup::make(dir / "nomanifest", dir / "work"); }),
              IPhoneBackupError::missingManifest("Manifest.plist"));
    EXPECT_EQ(entriesIn(dir / "work"), 0u);

    fs::create_directories(dir / "nodb");
    fs::copy_file(good / "Manifest.plist", dir / "nodb/Manifest.plist");
    EXPECT_EQ(backupError([&] { IPhoneBackup::make(dir / "nodb", dir / "work"); }),
              IPhoneBackupError::missingManifest("Manifest.db"));

    // A folder, or a symlink to a real catalogue, at Manifest.db is refused with the same reason
    // as any other non-regular file.
    fs::create_directories(dir / "dbfolder/Manifest.db");
    fs::copy_file(good / "Manifest.plist", dir / "dbfolder/Manifest.plist");
    EXPECT_EQ(backupError([&] { IPhoneBackup::make(dir / "dbfolder", dir / "work"); }),
              IPhoneBackupError::manifestUnreadable("Manifest.db is not a regular file"));

    fs::create_directories(dir / "dblink");
    fs::copy_file(good / "Manifest.plist", dir / "dblink/Manifest.plist");
    fs::create_symlink(good / "Manifest.db", dir / "dblink/Manifest.db");
    EXPECT_EQ(backupError([&] { IPhoneBackup::make(dir / "dblink", dir / "work"); }),
              IPhoneBackupError::manifestUnreadable("Manifest.db is not a regular file"));

    BackupBuilder noFiles;
    noFiles.options.noFilesTable = true;
    const fs::path nf = noFiles.write(dir / "nofiles");
    EXPECT_EQ(backupError([&] { IPhoneBackup::make(nf, dir / "work"); }),
              IPhoneBackupError::manifestUnreadable("no Files table"));
    EXPECT_EQ(entriesIn(dir / "work"), 0u);

    // A folder that does not exist fails earlier, in the locator, with a BackupLocatorError rather
    // than an IPhoneBackupError.
    EXPECT_THROW(IPhoneBackup::make(dir / "missing", dir / "work"), BackupLocatorError);
}

TEST(IPhoneBackup, UnlocksAnEncryptedBackup) {
    TempDir dir;
    BackupBuilder b;
    b.options.encrypted = true;
    addStandardRows(b);
    const fs::path folder = b.write(dir / "backups/enc");
    const testsupport::TreeState before = testsupport::recordTree(dir / "backups");

    // open on an encrypted backup needs a password and must check it. Neither a missing nor a
    // wrong password may leave a work folder behind.
    EXPECT_EQ(backupError([&] { IPhoneBackup::open(folder, std::nullopt, dir / "work"); }),
              IPhoneBackupError::passwordRequired());
    EXPECT_EQ(entriesIn(dir / "work"), 0u);
    EXPECT_EQ(backupError([&] { IPhoneBackup::open(folder, "nope", dir / "work"); }), IPhoneBackupError::wrongPassword());
    EXPECT_EQ(entriesIn(dir / "work"), 0u);

    auto backup = IPhoneBackup::make(folder, dir / "work");
    EXPECT_TRUE(backup->isEncrypted());
    EXPECT_FALSE(backup->isUnlocked());
    EXPECT_EQ(backupError([&] { backup->entry("HomeDomain", "Library/SMS/sms.db"); }),
              IPhoneBackupError::passwordRequired());
    // Every catalogue look-up refuses while the backup is locked. attachmentDataState answers
    // false instead of throwing.
    EXPECT_EQ(backupError([&] { backup->files("", std::nullopt); }), IPhoneBackupError::passwordRequired());
    EXPECT_FALSE(backup->attachmentDataState("~/Library/SMS/Attachments/ab/12/IMG_0001.jpeg"));
    EXPECT_EQ(backupError([&] { backup->unlock(""); }), IPhoneBackupError::wrongPassword());
    // A failed unlock leaves no decrypted catalogue in the work folder.
    EXPECT_FALSE(fs::exists(backup->temporaryDirectory() / "Manifest.db"));
    backup->unlock("open sesame");
    EXPECT_TRUE(backup->isUnlocked());
    backup->unlock("anything else");  // already unlocked: not checked again
    EXPECT_EQ(testsupport::readFile(backup->extract("HomeDomain", "Library/SMS/sms.db")), "messages");
    EXPECT_EQ(testsupport::readFile(*backup->extractAttachment("/var/mobile/Library/SMS/Attachments/ab/12/IMG_0001.jpeg")),
              "jpeg");
    backup->close();
    EXPECT_EQ(backupError([&] { backup->unlock("open sesame"); }), IPhoneBackupError::closed());
    testsupport::expectTreeUnchanged(dir / "backups", before);

    // An unencrypted backup ignores unlock.
    BackupBuilder plain;
    plain.addFile("HomeDomain", "a", "x");
    auto p = IPhoneBackup::make(plain.write(dir / "plain"), dir / "work");
    // unlock on an unencrypted backup does nothing and does not fail, whatever the password.
    p->unlock("whatever");
    EXPECT_TRUE(p->isUnlocked());
}

// Each case damages one part of the key material. unlock must fail with the exact reason, stay
// locked, and fail the same way on a retry. A 4-byte ManifestKey fails the length check, while 5
// bytes passes it and fails only at unwrap. A plain catalogue with no ManifestKey unlocks.
TEST(IPhoneBackup, CatalogueKeyDamage) {
    struct Case {
        const char* name;
        void (*damage)(BackupBuilder::Options&);
        std::optional<IPhoneBackupError> error;
    };
    const Case cases[] = {
        {"four bytes", [](BackupBuilder::Options& o) { o.manifestKeyLength = 4; },
         IPhoneBackupError::invalidKeyBag("ManifestKey too short")},
        {"five bytes", [](BackupBuilder::Options& o) { o.manifestKeyLength = 5; },
         IPhoneBackupError::invalidKeyBag("ManifestKey could not be unwrapped")},
        {"unknown class", [](BackupBuilder::Options& o) { o.manifestKeyClass = 99; },
         IPhoneBackupError::invalidKeyBag("no key for ManifestKey class 99")},
        {"class wrapped with 3", [](BackupBuilder::Options& o) { o.manifestKeyClass = 1; },
         IPhoneBackupError::invalidKeyBag("no key for ManifestKey class 1")},
        {"corrupted wrap", [](BackupBuilder::Options& o) { o.corruptManifestKeyWrap = true; },
         IPhoneBackupError::invalidKeyBag("ManifestKey could not be unwrapped")},
        {"no keybag", [](BackupBuilder::Options& o) { o.noKeyBag = true; },
         IPhoneBackupError::invalidKeyBag("BackupKeyBag missing from Manifest.plist")},
        {"no ManifestKey over a plain catalogue", [](BackupBuilder::Options& o) { o.noManifestKey = true; },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BackupBuilder b;
        b.options.encrypted = true;
        b.addFile("HomeDomain", "a", "contents");
        c.damage(b.options);
        auto backup = IPhoneBackup::make(b.write(dir / "b"), dir / "work");
        if (!c.error) {
            backup->unlock("open sesame");
            EXPECT_EQ(testsupport::readFile(backup->extract("HomeDomain", "a")), "contents");
            continue;
        }
        EXPECT_EQ(backupError([&] { backup->unlock("open sesame"); }), *c.error);
        EXPECT_FALSE(backup->isUnlocked());
        // Still locked and ready for another try.
        EXPECT_EQ(backupError([&] { backup->unlock("open sesame"); }), *c.error);
    }
}

TEST(IPhoneBackup, StoredDataKeysAndSizes) {
    TempDir dir;
    BackupBuilder b;
    b.options.encrypted = true;
    // Each row carries one defect, set through the reference that addFile returns.
    b.addFile("D", "missing", "x").omitStoredData = true;
    {
        auto& s = b.addFile("D", "empty", "");
        s.omitStoredData = true;
        s.noEncryptionKey = true;
    }
    b.addFile("D", "nosize", "x").noSize = true;
    {
        // A row with no record and no stored data has neither size nor data.
        auto& s = b.addFile("D", "nosize-nodata", "x");  // no record: no recorded size
        s.noRecord = true;
        s.omitStoredData = true;
    }
    b.addFile("D", "link", "x").storedAsLink = true;
    b.addFile("D", "flat", "flat bytes").flat = true;
    b.addFile("D", "upper", "upper bytes").upperCaseID = true;
    b.addFile("D", "nokey", "x").noEncryptionKey = true;
    b.addFile("D", "class1", "x").protectionClass = 1;
    b.addFile("D", "badkey", "x").corruptFileKey = true;
    b.addFile("D", "keyclass", "class from key").recordClassInKeyOnly = true;
    b.addFile("D", "pad", std::string(32, 'p'));  // a full pad block
    b.addFile("D", "wrongsize", std::string(100, 'w')).recordedSize = 7;  // padding decides
    // File ids of 39 and 41 characters, and one with non-hex characters, must all be refused as
    // invalidFileID before any data is read.
    b.addFile("D", "short-id", "x").fileIDOverride = std::string(39, 'a');
    b.addFile("D", "long-id", "x").fileIDOverride = std::string(41, 'a');
    b.addFile("D", "wide-id", "x").fileIDOverride = std::string(37, 'a') + "ï¼";  // full-width 1
    auto backup = IPhoneBackup::open(b.write(dir / "b"), "open sesame", dir / "work");
    const auto row = [&](const char* path) { return *backup->entry("D", path); };

    EXPECT_EQ(backupError([&] { backup->extract(row("missing")); }),
              IPhoneBackupError::missingFileData(row("missing").fileID));
    EXPECT_FALSE(backup->extractIfPresent("D", "missing"));
    EXPECT_FALSE(backup->copyFile(row("missing"), dir / "copy"));
    EXPECT_FALSE(backup->dataState(row("missing")));
    // With no record and no stored data, dataState is false and extract throws.
    EXPECT_FALSE(backup->dataState("D", "nosize-nodata"));
    EXPECT_THROW(backup->extract(row("nosize-nodata")), IPhoneBackupError);

    // The "empty" row has a key-less record and no stored data, yet it extracts to an empty 0600
    // file and dataState is true.
    const fs::path empty = backup->extract(row("empty"));
    EXPECT_EQ(fs::file_size(empty), 0u);
    EXPECT_EQ(modeOf(empty), 0600u);
    EXPECT_TRUE(backup->dataState(row("empty")));
    // Without a recorded Size the file still decrypts to its full contents.
    EXPECT_EQ(testsupport::readFile(backup->extract(row("nosize"))), "x");

    // Stored data that is a symlink counts as absent. storedFileURL gives nothing for it.
    EXPECT_FALSE(backup->dataState(row("link")));
    EXPECT_EQ(backup->storedFileURL("D", "link"), std::nullopt);
    // Data stored flat in the backup folder, and data under an upper-case id, are both found.
    EXPECT_EQ(testsupport::readFile(backup->extract(row("flat"))), "flat bytes");
    EXPECT_EQ(testsupport::readFile(backup->extract(row("upper"))), "upper bytes");
    // A record without ProtectionClass reads class 0 (present), so the key's
    // own class bytes are not consulted.
    EXPECT_EQ(backupError([&] { backup->extract(row("keyclass")); }),
              IPhoneBackupError::fileKeyUnavailable(row("keyclass").fileID, "no key for protection class 0"));
    EXPECT_EQ(backupError([&] { backup->extract(row("nokey")); }),
              IPhoneBackupError::fileKeyUnavailable(row("nokey").fileID, "no EncryptionKey in metadata"));
    EXPECT_TRUE(backup->dataState(row("nokey")));  // data is there; the key is not looked at
    EXPECT_EQ(backupError([&] { backup->extract(row("class1")); }),
              IPhoneBackupError::fileKeyUnavailable(row("class1").fileID, "no key for protection class 1"));
    EXPECT_EQ(backupError([&] { backup->extract(row("badkey")); }),
              IPhoneBackupError::fileKeyUnavailable(row("badkey").fileID, "unwrap failed"));
    // 32 bytes fill whole cipher blocks, so the padding is a full extra block that must be
    // stripped.
    EXPECT_EQ(testsupport::readFile(backup->extract(row("pad"))), std::string(32, 'p'));
    EXPECT_EQ(testsupport::readFile(backup->extract(row("wrongsize"))), std::string(100, 'w'));
    for (const char* bad : {"short-id", "long-id", "wide-id"}) {
        SCOPED_TRACE(bad);
        // All three bad ids give invalidFileID, and dataState answers false instead of throwing.
        EXPECT_EQ(backupError([&] { backup->extract(row(bad)); }).kind(), IPhoneBackupError::Case::invalidFileID);
        EXPECT_FALSE(backup->dataState(row(bad)));
    }
    // The error carries the id exactly as it appears in the catalogue.
    EXPECT_EQ(backupError([&] { backup->extract(row("wide-id")); }),
              IPhoneBackupError::invalidFileID(std::string(37, 'a') + "ï¼"));
}

TEST(IPhoneBackup, StoredPlacesAndLinkedFolders) {
    TempDir dir;
    BackupBuilder b;
    b.addFile("D", "both", "in xx");
    b.options.xxFolderAsLink = false;
    const fs::path folder = b.write(dir / "b");
    const std::string id = BackupBuilder::fileIDOf("D", "both");
    testsupport::writeFile(folder / id, "flat copy");
    auto backup = IPhoneBackup::open(folder, std::nullopt, dir / "work");
    // When both a flat copy and the copy in the two-character subfolder exist, the subfolder copy
    // is used.
    EXPECT_EQ(backup->storedFileURL("D", "both"), folder / id.substr(0, 2) / id);
    EXPECT_EQ(testsupport::readFile(backup->extract("D", "both")), "in xx");

    BackupBuilder linked;
    linked.options.xxFolderAsLink = true;
    linked.addFile("D", "out", "outside");
    // With the two-character subfolder replaced by a symlink, the data is not followed:
    // storedFileURL gives nothing and dataState is false.
    auto l = IPhoneBackup::open(linked.write(dir / "l"), std::nullopt, dir / "work");
    EXPECT_EQ(l->storedFileURL("D", "out"), std::nullopt);
    EXPECT_FALSE(l->dataState("D", "out"));
}

// The output path is work/files/<domain>/<path>, with '/' in the domain replaced by '_'. When that
// place is already taken, as "A/B" and "A_B" both map to A_B, the later extraction goes to
// by-id/<fileID>/<last name>. Which row gets files/ depends on extraction order.
TEST(IPhoneBackup, OutputPlaces) {
    TempDir dir;
    BackupBuilder b;
    b.addFile("A/B", "same/name", "first");
    b.addFile("A_B", "same/name", "second");
    b.addFile("D", "", "empty path");
    b.addFile("D", "./../.", "dots");
    auto backup = IPhoneBackup::open(b.write(dir / "b"), std::nullopt, dir / "work");
    const fs::path work = backup->temporaryDirectory();
    const fs::path first = backup->extract("A/B", "same/name");
    const fs::path second = backup->extract("A_B", "same/name");
    EXPECT_EQ(first, work / "files/A_B/same/name");
    const std::string id2 = BackupBuilder::fileIDOf("A_B", "same/name");
    EXPECT_EQ(second, work / "by-id" / id2 / "name");
    EXPECT_EQ(testsupport::readFile(second), "second");
    const std::string idEmpty = BackupBuilder::fileIDOf("D", "");
    // A path that is empty or made only of dot components cannot form a safe path. Such a path is
    // placed at by-id/<id>/<id>.
    EXPECT_EQ(backup->extract("D", ""), work / "by-id" / idEmpty / idEmpty);
    const std::string idDots = BackupBuilder::fileIDOf("D", "./../.");
    EXPECT_EQ(backup->extract("D", "./../."), work / "by-id" / idDots / idDots);
}

TEST(IPhoneBackup, Attachments) {
    TempDir dir;
    BackupBuilder b;
    addStandardRows(b);
    auto backup = IPhoneBackup::open(b.write(dir / "b"), std::nullopt, dir / "work");
    const std::string rest = "Library/SMS/Attachments/ab/12/IMG_0001.jpeg";
    // catalogueQueryCount lets the test count catalogue round trips.
    const auto before = backup->catalogueQueryCount();
    for (const std::string prefix : {"~/", "/var/mobile/", "/private/var/mobile/", ""}) {
        const auto row = backup->attachmentEntry(prefix + rest);
        ASSERT_TRUE(row) << prefix;
        EXPECT_EQ(row->relativePath, rest);
        EXPECT_EQ(row->domain, "MediaDomain");
    }
    // All four prefixes reach the same row with a single catalogue query in total. The first
    // look-up loads the attachment rows, and the later ones are answered from that index.
    EXPECT_EQ(backup->catalogueQueryCount(), before + 1);  // one prefix query, then the index
    EXPECT_FALSE(backup->attachmentEntry("~/Library/SMS/Attachments/../x"));
    EXPECT_TRUE(backup->attachmentDataState("~/" + rest));
    EXPECT_EQ(testsupport::readFile(*backup->extractAttachment("~/" + rest)), "jpeg");

    // A folder row: not in the index, found directly, never extracted.
    const auto folderRow = backup->attachmentEntry("~/Library/SMS/Attachments/ab/12");
    ASSERT_TRUE(folderRow);
    EXPECT_TRUE(folderRow->isDirectory());
    // A folder row found this way is never extracted, and its data state is false.
    EXPECT_FALSE(backup->extractAttachment("~/Library/SMS/Attachments/ab/12"));
    EXPECT_FALSE(backup->attachmentDataState("~/Library/SMS/Attachments/ab/12"));
    // Outside the attachments folder: a direct look-up.
    EXPECT_TRUE(backup->attachmentEntry("~/Library/Other/x.txt"));
    // Look-ups outside the attachments folder go straight to the catalogue and may find nothing.
    EXPECT_FALSE(backup->attachmentEntry("~/Library/Other/none"));
    backup->close();
    // Attachment look-ups also throw closed after close.
    EXPECT_EQ(backupError([&] { backup->attachmentEntry("~/" + rest); }), IPhoneBackupError::closed());
}

TEST(IPhoneBackupThreads, ConcurrentExtractionsGiveOneCopy) {
    TempDir dir;
    BackupBuilder b;
    b.options.encrypted = true;
    // 3 << 20 is 3 MiB, which makes the decryptions overlap in time.
    b.addFile("D", "big", std::string(3 << 20, 'b'));
    auto backup = IPhoneBackup::open(b.write(dir / "b"), "open sesame", dir / "work");
    const auto row = *backup->entry("D", "big");
    std::vector<fs::path> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = backup->extract(row); });
    for (auto& t : threads) t.join();
    // Every thread gets the same path. The empty staging folder shows no partial copy was left
    // over.
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(entriesIn(backup->temporaryDirectory() / "staging"), 0u);
    EXPECT_EQ(fs::file_size(results[0]), 3u << 20);
}

TEST(IPhoneBackupThreads, LookUpsWaitForAnUnlock) {
    TempDir dir;
    BackupBuilder b;
    b.options.encrypted = true;
    // A high iteration count keeps the unlock slow enough for the look-up below to overlap it.
    b.options.dpIterations = 400000;  // an unlock that takes a while
    b.addFile("D", "a", "x");
    auto backup = IPhoneBackup::make(b.write(dir / "b"), dir / "work");
    std::atomic<bool> started{false};
    std::thread unlocker([&] {
        started = true;
        backup->unlock("open sesame");
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Either the look-up came first (locked) or it waited for the unlock.
    try {
        // The outcome depends on timing, so either result is accepted. A wrong-password or closed
        // error would fail the test.
        EXPECT_TRUE(backup->entry("D", "a"));
    } catch (const IPhoneBackupError& e) {
        EXPECT_EQ(e, IPhoneBackupError::passwordRequired());
    }
    unlocker.join();
    EXPECT_TRUE(backup->entry("D", "a"));
}

// Eight 1 MiB extractions race a close. A thread may only see closed or extractionFailed. After
// the joins, no regular file may remain anywhere under the work area, whether finished or half
// written.
TEST(IPhoneBackupThreads, CloseRacingExtractionsLeavesNoPlainBytes) {
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        BackupBuilder b;
        b.options.encrypted = true;
        for (int i = 0; i < 8; ++i) b.addFile("D", "f" + std::to_string(i), std::string(1 << 20, static_cast<char>('a' + i)));
        auto backup = IPhoneBackup::open(b.write(dir / "b"), "open sesame", dir / "work");
        std::vector<BackupFileEntry> rows;
        for (int i = 0; i < 8; ++i) rows.push_back(*backup->entry("D", "f" + std::to_string(i)));
        std::vector<std::thread> threads;
        std::atomic<int> unexpected{0};
        for (const auto& r : rows)
            threads.emplace_back([&, r] {
                try {
                    backup->extract(r);
                } catch (const IPhoneBackupError& e) {
                    if (e.kind() != IPhoneBackupError::Case::closed && e.kind() != IPhoneBackupError::Case::extractionFailed)
                        ++unexpected;
                }
            });
        // The delay grows from 0 to 8 ms over the rounds, so close lands at different points of
        // the extractions.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 2));
        backup->close();
        for (auto& t : threads) t.join();
        EXPECT_EQ(unexpected.load(), 0);
        std::size_t files = 0;
        if (fs::exists(dir / "work"))
            for (const auto& e : fs::recursive_directory_iterator(dir / "work"))
                if (!e.is_directory()) ++files;
        EXPECT_EQ(files, 0u) << "round " << round;
    }
}

// Four workers keep calling look-ups, extraction, copy and state checks. The main thread opens a
// new backup every 15 ms, swaps it in and closes the old one. Calls that are in flight on a closed
// instance may only fail with closed or extractionFailed.
TEST(IPhoneBackupThreads, Hammer) {
    TempDir dir;
    BackupBuilder b;
    b.options.encrypted = true;
    for (int i = 0; i < 6; ++i) b.addFile("D", "f" + std::to_string(i), std::string(20000 + i, 'h'));
    const fs::path folder = b.write(dir / "b");
    std::shared_ptr<IPhoneBackup> backup = IPhoneBackup::open(folder, "open sesame", dir / "work");
    std::mutex holder;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            int n = 0;
            while (!stop) {
                std::shared_ptr<IPhoneBackup> mine;
                {
                    std::lock_guard<std::mutex> g(holder);
                    // Copying the shared_ptr under the lock keeps the instance alive for the whole
                    // iteration, even after the main thread swaps it out.
                    mine = backup;
                }
                try {
                    const std::string path = "f" + std::to_string((n++ + t) % 6);
                    if (auto row = mine->entry("D", path)) {
                        mine->extract(*row);
                        mine->copyFile(*row, dir / ("copy" + std::to_string(t)));
                        mine->dataState(*row);
                    }
                    mine->files("f", std::nullopt);
                } catch (const IPhoneBackupError& e) {
                    EXPECT_TRUE(e.kind() == IPhoneBackupError::Case::closed ||
                                e.kind() == IPhoneBackupError::Case::extractionFailed)
                        << e.message();
                }
            }
        });
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        std::shared_ptr<IPhoneBackup> next = IPhoneBackup::open(folder, "open sesame", dir / "work");
        std::shared_ptr<IPhoneBackup> old;
        {
            std::lock_guard<std::mutex> g(holder);
            old = std::exchange(backup, next);
        }
        // close runs outside the lock. Workers still holding the old instance then meet closed,
        // while new iterations pick up the fresh one.
        old->close();
    }
    stop = true;
    for (auto& t : threads) t.join();
    // The last instance is closed after the workers stop, so its work folder is removed before the
    // test ends.
    backup->close();
}
