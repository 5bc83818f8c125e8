// The source catalogue on trees the tests make.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "recovery-engine/recovery/SourceCatalogue.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "support/BackupBuilder.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace vantor;
using testsupport::BackupBuilder;
using testsupport::TempDir;
using Kind = SourceCatalog::PickedFolderReading::Kind;

namespace {

// Pins the time zone, locale and directory timeout that every catalogue in these tests is built
// with.
TimeMachineLocator::Options options() {
    TimeMachineLocator::Options o;
    o.timeZone = "UTC";
    o.directoryTimeout = 5;
    o.locale = "en_US";
    return o;
}

// Writes a backup holding one HomeDomain address-book file under folder and returns the path that
// write gives back. date becomes its last-backup date, which the catalogue sorts by, newest first:
// 300 comes before 100 in the second test.
fs::path backup(const fs::path& folder, double date, bool encrypted = false) {
    BackupBuilder b;
    b.options.encrypted = encrypted;
    b.options.lastBackupDate = date;
    b.addFile("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", "book");
    return b.write(folder);
}

// Collects source ids in the order the catalogue holds its backups, so that ordering checks can
// compare whole lists.
std::vector<std::string> ids(const SourceCatalog& c) {
    std::vector<std::string> out;
    for (const auto& b : c.backups) out.push_back(b->source().id);
    return out;
}

// Short hash of the canonical path, which the catalogue appends to the ids of picked folders.
// fs::canonical throws for a path that does not exist, so call this only after the folder has been
// made.
std::string shortOf(const fs::path& p) { return VantorHash::shortID(fs::canonical(p).string()); }

// The four locations, in order: home folder, an empty second entry, the MobileSync backup root and
// the picked folders. The home folder is not created here.
SourceCatalog::Locations locations(const TempDir& dir, std::vector<fs::path> picked = {}) {
    return {dir / "home", {}, dir / "MobileSync/Backup", std::move(picked)};
}

}  // namespace

// With only an empty home folder, the catalogue still offers the live Mac as today, and it finds
// no backups, no issues and no picked readings.
TEST(SourceCatalog, NothingToFind) {
    TempDir dir;
    fs::create_directories(dir / "home");
    const auto c = SourceCatalog::make(locations(dir), options());
    ASSERT_TRUE(c.today);
    EXPECT_EQ(c.today->source().id, "live");
    EXPECT_EQ(c.today->source().title, "This Mac (today)");
    EXPECT_EQ(c.today->source().kind, VantorSourceKind::liveMac);
    EXPECT_EQ(c.today->listTimeout(), 15);
    EXPECT_TRUE(c.backups.empty());
    EXPECT_TRUE(c.issues.empty());
    EXPECT_TRUE(c.pickedReadings.empty());
}

// Two backups sit under the root and one copy of aaa is picked. The ids run newest date first, so
// bbb (300) comes before aaa (100). The picked copy follows, with an id made of its folder name
// and the short hash of its path.
TEST(SourceCatalog, BackupsOfTheMacPickedCopiesAndReuse) {
    TempDir dir;
    const fs::path root = dir / "MobileSync/Backup";
    const fs::path a = backup(root / "aaa", 100);
    backup(root / "bbb", 300, true);
    // This folder holds only a Status.plist and lacks both Info.plist and Manifest.plist, so it
    // becomes the single unreadable issue instead of a backup.
    testsupport::writeFile(root / "broken/Status.plist", "x");
    // The third argument is the map of accesses to reuse, empty on the first build; the second
    // build passes the first build's accesses in that place.
    const auto first = SourceCatalog::make(locations(dir, {a}), options(), {}, dir / "work");
    const std::string pickedID = "iphone-aaa-" + shortOf(a);
    EXPECT_EQ(ids(first), (std::vector<std::string>{"iphone-bbb", "iphone-aaa", pickedID}));
    ASSERT_EQ(first.issues.size(), 1u);
    EXPECT_EQ(first.issues[0].kind, ScanIssueKind::unreadable);
    EXPECT_EQ(first.issues[0].message,
              "The iPhone backup \"broken\" looks damaged: Info.plist and Manifest.plist are missing; the backup may be incomplete");
    ASSERT_EQ(first.pickedReadings.size(), 1u);
    EXPECT_EQ(first.pickedReadings[0].kind, Kind::iPhoneBackup);
    EXPECT_EQ(first.pickedReadings[0].sourceCount, 1);
    EXPECT_EQ(first.pickedReadings[0].sentence, "Folder \"aaa\": read as a copied iPhone or iPad backup.");
    // bbb was written encrypted, so its source stays locked until it is unlocked.
    EXPECT_TRUE(first.backups[0]->source().isLocked);

    // Unlock the encrypted one, then build again reusing it.
    auto reusing = first.backupAccesses();
    // The unlock is done on the shared access object, so the second catalogue can show bbb
    // unlocked only if it reuses this very object.
    reusing.at("iphone-bbb")->unlock("open sesame");
    const auto second = SourceCatalog::make(locations(dir, {a}), options(), reusing, dir / "work");
    // Pointer equality proves that the access was reused, not built again from disk.
    EXPECT_EQ(second.backups[0].get(), reusing.at("iphone-bbb").get());
    EXPECT_FALSE(second.backups[0]->source().isLocked);
    // Kind goes to and from JSON by the name of its enumerator.
    EXPECT_EQ(nlohmann::json(Kind::volumeCopy), "volumeCopy");
    EXPECT_EQ(nlohmann::json("notesCopy").get<Kind>(), Kind::notesCopy);
}

// Seven picked folders cover each reading kind, and the readings keep the order in which the
// folders were picked.
TEST(SourceCatalog, PickedFolders) {
    TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "homecopy/Library");
    fs::create_directories(dir / "homecopy/Desktop");
    fs::create_directories(dir / "lib/Preferences");
    fs::create_directories(dir / "lib/Safari");
    // Under disk/Users only ben becomes a source. Shared, the hidden folder and anna (which has no
    // Library) add none, so sourceCount is 1 even though anna is the preferred user.
    fs::create_directories(dir / "disk/Users/Shared/Library");
    fs::create_directories(dir / "disk/Users/.hidden/Library");
    fs::create_directories(dir / "disk/Users/anna");
    fs::create_directories(dir / "disk/Users/ben/Library");
    // Each damaged folder has just one of the two plists, with contents that cannot be parsed. The
    // pick is still read as an iPhone backup, yields no source, and gives one "The iPhone backup"
    // issue per folder.
    testsupport::writeFile(dir / "damaged/one/Info.plist", "garbage");
    testsupport::writeFile(dir / "damaged/two/Manifest.plist", "garbage");
    fs::create_directories(dir / "empty");
    // This is a plain file, not a folder. It is read as notReadable and gets the not-there
    // sentence and issue.
    testsupport::writeFile(dir / "regular", "x");
    testsupport::writeFile(dir / "notes/NoteStore.sqlite", "x");
    auto o = options();
    o.preferredUserName = "anna";
    const auto c = SourceCatalog::make(locations(dir, {dir / "homecopy", dir / "lib", dir / "disk", dir / "damaged",
                                                       dir / "empty", dir / "regular", dir / "notes"}),
                                       o);
    ASSERT_EQ(c.pickedReadings.size(), 7u);
    const auto& r = c.pickedReadings;
    EXPECT_EQ(r[0].kind, Kind::homeCopy);
    EXPECT_EQ(r[0].sentence, "Folder \"homecopy\": read as a copied home folder.");
    EXPECT_EQ(r[1].kind, Kind::libraryCopy);
    EXPECT_EQ(r[2].kind, Kind::volumeCopy);
    EXPECT_EQ(r[2].sourceCount, 1);
    EXPECT_EQ(r[3].kind, Kind::iPhoneBackup);
    EXPECT_EQ(r[3].sourceCount, 0);
    EXPECT_EQ(r[4].kind, Kind::notRecognized);
    EXPECT_EQ(r[5].kind, Kind::notReadable);
    EXPECT_EQ(r[5].sentence, "Folder \"regular\": it is not there any more.");
    EXPECT_EQ(r[6].kind, Kind::notesCopy);
    EXPECT_EQ(r[6].sentence, "Folder \"notes\": read by Notes. It holds no data for the other apps.");

    // Indexing by id lets the test find sources without depending on their order in backups.
    std::map<std::string, const SourceAccess*> byID;
    for (const auto& b : c.backups) byID[b->source().id] = b.get();
    const std::string home = "folder-" + shortOf(dir / "homecopy");
    ASSERT_TRUE(byID.count(home));
    // Folder copies are MacTreeAccess. rootIsLibrary tells whether the tree starts at a Library
    // folder (the lib pick) or at a home folder above one.
    EXPECT_FALSE(dynamic_cast<const MacTreeAccess*>(byID[home])->rootIsLibrary());
    EXPECT_EQ(byID[home]->source().title, "Folder \"homecopy\" (copied home folder)");
    const std::string lib = "folder-" + shortOf(dir / "lib");
    EXPECT_TRUE(dynamic_cast<const MacTreeAccess*>(byID.at(lib))->rootIsLibrary());
    // A user under a picked volume gets the volume's short hash, then the short hash of the user
    // name.
    const std::string ben = "folder-" + shortOf(dir / "disk") + "-" + VantorHash::shortID("ben");
    ASSERT_TRUE(byID.count(ben));
    EXPECT_EQ(byID[ben]->source().title, "Folder \"disk\" (user ben)");
    EXPECT_EQ(byID[ben]->source().location, (dir / "disk/Users/ben").string());
    // There are three sources in all: homecopy, lib and ben. The damaged, empty, regular and notes
    // picks add none.
    EXPECT_EQ(c.backups.size(), 3u);

    std::vector<std::string> messages;
    for (const auto& i : c.issues) messages.push_back(i.message);
    EXPECT_EQ(std::count_if(c.issues.begin(), c.issues.end(),
                            [](const ScanIssue& i) { return i.message.rfind("The iPhone backup \"", 0) == 0; }),
              2);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "The folder \"regular\" is not there any more. If it is on a disk, connect the disk and scan again."),
              messages.end());
    // The empty folder gives the notPresent issue, and its message opens with the Library-copy
    // explanation.
    const auto notPresent = std::find_if(c.issues.begin(), c.issues.end(),
                                         [](const ScanIssue& i) { return i.kind == ScanIssueKind::notPresent; });
    ASSERT_NE(notPresent, c.issues.end());
    EXPECT_EQ(notPresent->message.rfind("The folder \"empty\" does not look like a copy of a Library folder", 0), 0u);
}

// The dated backup sorts first. The two undated folder copies keep the order they were picked in,
// y before x, instead of being reordered by id.
TEST(SourceCatalog, UndatedSourcesKeepTheirOrderAfterDatedOnes) {
    TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "x/Library");
    fs::create_directories(dir / "y/Library");
    backup(dir / "dated", 10);
    const auto c = SourceCatalog::make(locations(dir, {dir / "y", dir / "dated", dir / "x"}), options());
    EXPECT_EQ(ids(c), (std::vector<std::string>{"iphone-dated-" + shortOf(dir / "dated"), "folder-" + shortOf(dir / "y"),
                                                "folder-" + shortOf(dir / "x")}));
}

// The backup root is made readable only by its owner, so a run without privileges cannot list it.
// The catalogue must report this as one permissionDenied issue, with the message VantorError
// builds for that path, and no backups.
TEST(SourceCatalog, ARefusedBackupFolderIsAnIssue) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path root = dir / "MobileSync/Backup";
    backup(root / "aaa", 100);
    ::chmod((dir / "MobileSync").c_str(), 0755);
    ::chmod(root.c_str(), 0700);
    const fs::path home = dir / "home";
    fs::create_directories(home);
    const std::string expected = VantorError::permissionDenied(root.string()).message();
    // The lambda runs without privileges and reports through its exit code: 0 passes, 2 means the
    // wrong counts, 3 the wrong issue kind or message.
    const auto result = testsupport::runUnprivileged([&] {
        const auto c = SourceCatalog::make({home, {}, root, {}}, options());
        if (!c.backups.empty() || c.issues.size() != 1) return 2;
        return c.issues[0].kind == ScanIssueKind::permissionDenied && c.issues[0].message == expected ? 0 : 3;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
}
