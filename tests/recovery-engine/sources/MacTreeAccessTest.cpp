/*
 * Tests MacTreeAccess, which finds the store files named by a StoreLocation inside a folder tree
 * on disk and resolves companion files beside them. Each test builds a tree in a TempDir and
 * constructs an access through the helpers below. It then checks storeFiles, companionFile,
 * hasStore, unverifiedFinds and realRoot against that tree. The cases cover result order, a root
 * that is itself a Library folder, links leading out of the tree, a missing root, a listing
 * timeout, and permission errors seen from an unprivileged child process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorFS.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace vantor;
using MacPath = StoreLocation::MacPath;
using UnverifiedPlace = StoreLocation::UnverifiedPlace;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Builds a folder-kind source whose location is the root's native path; the remaining fields hold
// fixed values.
VantorSource folderSource(const fs::path& root) {
    return {"folder-1", VantorSourceKind::folder, "Copied home", std::nullopt, root.native(), false, std::nullopt};
}

// The helper takes rootIsLibrary before timeout, while the constructor takes them the other way
// round. Every access is built here, so its source location always equals the tree root.
MacTreeAccess access(const fs::path& root, bool rootIsLibrary = false, double timeout = 10) {
    return MacTreeAccess(folderSource(root), root, timeout, rootIsLibrary);
}

// Fills only the Mac paths and the unverified places; the field between them is left empty.
StoreLocation macOnly(std::vector<MacPath> mac, std::vector<UnverifiedPlace> unverified = {}) {
    return StoreLocation{std::move(mac), {}, std::move(unverified)};
}

// Reduces results to their relative names, so one comparison checks both which files were found
// and their order.
std::vector<std::string> names(const std::vector<StoreFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
}

// Returns what storeFiles threw. If nothing was thrown, the test is marked failed and a cancelled
// error is returned so the function still has a value.
VantorError errorOf(const MacTreeAccess& a, const StoreLocation& l) {
    try {
        a.storeFiles(l);
    } catch (const VantorError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return VantorError::cancelled();
}

}  // namespace

TEST(MacTreeAccess, FindsFilesOfEveryKindOfPlaceInOrder) {
    TempDir dir;
    const fs::path home = dir / "home";
    const std::string book = "Library/Application Support/AddressBook";
    writeFile(home / book / "AddressBook-v22.abcddb", "db");
    writeFile(home / book / "Sources/B/AddressBook-v22.abcddb", "db");
    writeFile(home / book / "Sources/A/AddressBook-v22.abcddb", "db");
    fs::create_directories(home / book / "Sources/C");  // no store inside
    const std::string stores = "Library/Group Containers/group.com.apple.reminders/Container_v1/Stores";
    for (const char* n : {"Data-2.sqlite", "Data-1.sqlite", "Data-1.sqlite-wal", "Other.sqlite"})
        writeFile(home / stores / n, "db");
    fs::create_directories(home / stores / "Data-dir.sqlite");  // a folder is no store file

    const auto a = access(home);
    const auto files = a.storeFiles(macOnly({MacPath::file(book + "/AddressBook-v22.abcddb"),
                                             MacPath::nestedFile(book + "/Sources", "AddressBook-v22.abcddb"),
                                             MacPath::filesIn(stores, "Data-", ".sqlite"),
                                             MacPath::file("Library/Missing.db")}));
    // The plain file comes first, then the nested matches sorted by folder (A before B, though B
    // was written first), then the filesIn matches sorted by name. Folder C, the missing
    // Library/Missing.db, the -wal file, Other.sqlite and the Data-dir.sqlite folder add nothing,
    // and the missing file raises no error.
    EXPECT_EQ(names(files), (std::vector<std::string>{
                                book + "/AddressBook-v22.abcddb", book + "/Sources/A/AddressBook-v22.abcddb",
                                book + "/Sources/B/AddressBook-v22.abcddb", stores + "/Data-1.sqlite",
                                stores + "/Data-2.sqlite"}));
    // The url is the root joined with the relative name, and a folder source never yields a
    // private copy.
    EXPECT_EQ(files[0].url, home / book / "AddressBook-v22.abcddb");
    EXPECT_FALSE(files[0].isPrivateCopy);
}

TEST(MacTreeAccess, LibraryRootDropsTheLeadingLibrary) {
    TempDir dir;
    writeFile(dir / "Library/AddressBook/AddressBookImages.sqlitedb", "db");
    const std::string relative = "Library/AddressBook/AddressBookImages.sqlitedb";

    // With rootIsLibrary the root is dir/Library, so a name starting with "Library/" resolves to
    // the root plus the rest, while the reported name keeps the full relative path.
    const auto libraryRoot = access(dir / "Library", true);
    const auto found = libraryRoot.storeFiles(macOnly({MacPath::file(relative)}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].url, dir / "Library/AddressBook/AddressBookImages.sqlitedb");
    EXPECT_EQ(found[0].name, relative);

    // With a home root the same name resolves under the root unchanged.
    const auto homeRoot = access(dir.path());
    EXPECT_EQ(names(homeRoot.storeFiles(macOnly({MacPath::file(relative)}))), std::vector<std::string>{relative});
    // A home-folder tree does not drop the prefix.
    EXPECT_TRUE(access(dir / "Library").storeFiles(macOnly({MacPath::file(relative)})).empty());
}

TEST(MacTreeAccess, LinksAreFollowedOnlyInsideTheTree) {
    TempDir dir;
    const fs::path home = dir / "home";
    writeFile(home / "Library/real.db", "db");
    writeFile(dir / "outside.db", "secret");
    fs::create_symlink(home / "Library/real.db", home / "Library/inside.db");
    fs::create_symlink(dir / "outside.db", home / "Library/escape.db");
    fs::create_directories(dir / "elsewhere");
    writeFile(dir / "elsewhere/Data-1.sqlite", "db");
    fs::create_symlink(dir / "elsewhere", home / "Library/Stores");

    const auto a = access(home);
    // inside.db links to a file within home and is found under its link name. escape.db and the
    // Library/Stores folder link outside, so they yield nothing, and they raise no error either.
    EXPECT_EQ(names(a.storeFiles(macOnly({MacPath::file("Library/inside.db"), MacPath::file("Library/escape.db"),
                                          MacPath::filesIn("Library/Stores", "Data-", ".sqlite")}))),
              std::vector<std::string>{"Library/inside.db"});
    // A companion name that climbs out with ".." or is absolute gives no file.
    EXPECT_FALSE(a.companionFile("../outside.db", StoreFile{home / "Library/real.db", "Library/real.db", false}));
    EXPECT_FALSE(a.companionFile("/etc/passwd", StoreFile{home / "x", "x", false}));
}

TEST(MacTreeAccess, CompanionFilesAndHasStore) {
    TempDir dir;
    const fs::path home = dir / "home";
    const std::string folder = "Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings";
    writeFile(home / folder / "CloudRecordings.db", "db");
    writeFile(home / folder / "one.m4a", "1");
    writeFile(home / folder / "empty.m4a", "");
    writeFile(home / "top.txt", "t");

    const auto a = access(home);
    const StoreFile store{home / folder / "CloudRecordings.db", folder + "/CloudRecordings.db", false};
    // The companion name resolves against the folder part of the store's relative name, so
    // "one.m4a" becomes the Recordings folder plus "/one.m4a".
    const auto one = a.companionFile("one.m4a", store);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->name, folder + "/one.m4a");
    EXPECT_TRUE(a.hasStore("one.m4a", store));
    // hasStore needs the file to exist and hold at least one byte: an empty file and a missing
    // file both give false.
    EXPECT_FALSE(a.hasStore("empty.m4a", store));
    EXPECT_FALSE(a.hasStore("missing.m4a", store));
    // A store file whose name has no folder part: the companion is at the root.
    EXPECT_EQ(a.companionFile("top.txt", StoreFile{home / "x.db", "x.db", false})->name, "top.txt");
}

TEST(MacTreeAccess, UnverifiedFinds) {
    TempDir dir;
    const fs::path home = dir / "home";
    const MacPath current = MacPath::file("Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb");
    // Fields: a label, the older-layout path, and the current MacPath that is checked. A place is
    // reported when something exists at the older path and the checked path finds nothing.
    const UnverifiedPlace calendar{"Calendar", "Library/Calendars/Calendar.sqlitedb", current};
    const UnverifiedPlace reminders{"Reminders", "Library/Reminders/Container_v1/Stores",
                                    MacPath::filesIn("Library/Reminders/New", "Data-", ".sqlite")};
    const UnverifiedPlace absent{"Voice Memos", "Library/Application Support/com.apple.voicememos/Recordings",
                                 MacPath::file("Library/none")};
    const StoreLocation location = macOnly({current}, {calendar, reminders, absent});

    writeFile(home / "Library/Calendars/Calendar.sqlitedb", "old");
    fs::create_directories(home / "Library/Reminders/Container_v1/Stores");
    const auto a = access(home);
    // For calendar the old file exists and the current one does not. For reminders the old folder
    // exists (a folder is enough) and the filesIn place finds nothing. For absent, the older path
    // is missing, so it is not reported.
    EXPECT_EQ(a.unverifiedFinds(location), (std::vector<UnverifiedPlace>{calendar, reminders}));

    writeFile(home / "Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb", "new");
    // Once the current calendar file exists, that place drops out while reminders stays.
    EXPECT_EQ(a.unverifiedFinds(location), std::vector<UnverifiedPlace>{reminders});

    // An older place that leads out of the tree is not reported.
    TempDir other;
    writeFile(other / "Calendar.sqlitedb", "x");
    fs::create_directories(other / "home/Library/Calendars");
    fs::create_symlink(other / "Calendar.sqlitedb", other / "home/Library/Calendars/Calendar.sqlitedb");
    EXPECT_TRUE(access(other / "home").unverifiedFinds(macOnly({}, {calendar})).empty());
}

TEST(MacTreeAccess, RootThatDidNotResolve) {
    TempDir dir;
    const auto a = access(dir / "gone");
    // realRoot is empty when the root folder does not exist.
    EXPECT_FALSE(a.realRoot());
    // A single-file place on a missing root throws unreadable and names the root, not the file.
    EXPECT_EQ(errorOf(a, macOnly({MacPath::file("Library/x.db")})),
              VantorError::unreadable((dir / "gone").native(), "the folder is not there"));
    // A filesIn place on the same missing root gives an empty list instead of throwing.
    EXPECT_TRUE(a.storeFiles(macOnly({MacPath::filesIn("Library", "", "")})).empty());
    EXPECT_FALSE(a.companionFile("x", StoreFile{dir / "gone/y", "y", false}));
    EXPECT_TRUE(a.unverifiedFinds(StandardLocations::calendarReminders()).empty());
}

TEST(MacTreeAccess, ListingThatTimesOutIsAnError) {
    TempDir dir;
    const fs::path stores = dir / "home/Library/Stores";
    fs::create_directories(stores);
    // 8000 files with names over 150 characters make the listing long enough to overrun a
    // near-zero timeout.
    for (int i = 0; i < 8000; ++i) {
        const std::string name = (stores / ("Data-" + std::string(150, 'x') + std::to_string(i) + ".sqlite")).native();
        close(open(name.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    const auto a = access(dir / "home", false, 0);  // 0.01 seconds
    EXPECT_EQ(errorOf(a, macOnly({MacPath::filesIn("Library/Stores", "Data-", ".sqlite")})),
              VantorError::unreadable(stores.native(), "the disk did not answer in time"));
    // The same tree with the default 10-second timeout lists every one of the 8000 files.
    EXPECT_EQ(access(dir / "home").storeFiles(macOnly({MacPath::filesIn("Library/Stores", "Data-", ".sqlite")})).size(),
              8000u);
}

TEST(MacTreeAccess, RefusedPlacesArePermissionErrors) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);  // the unprivileged child must reach the tree
    const fs::path home = dir / "home";
    writeFile(home / "Library/secret.db", "db");
    // The file belongs to the test's user and has mode 0600, so the unprivileged child cannot open
    // it.
    chmod((home / "Library/secret.db").c_str(), 0600);
    fs::create_directories(home / "Library/Closed/Inner");
    writeFile(home / "Library/Closed/Inner/x.db", "db");
    // Mode 0700 on Closed blocks both listing it and reaching anything below it.
    chmod((home / "Library/Closed").c_str(), 0700);
    const auto result = testsupport::runUnprivileged([home] {
        const auto a = access(home);
        const auto failsWith = [&](const MacPath& place, const VantorError& expected) {
            try {
                a.storeFiles(macOnly({place}));
            } catch (const VantorError& e) {
                return e == expected;
            }
            return false;
        };
        const bool file = failsWith(MacPath::file("Library/secret.db"),
                                    VantorError::permissionDenied((home / "Library/secret.db").native()));
        const bool folder = failsWith(MacPath::filesIn("Library/Closed", "", ""),
                                      VantorError::permissionDenied((home / "Library/Closed").native()));
        // The error names the full requested path, not the closed folder above it.
        const bool below = failsWith(MacPath::file("Library/Closed/Inner/x.db"),
                                     VantorError::permissionDenied((home / "Library/Closed/Inner/x.db").native()));
        // hasStore on the unreadable file is expected to return false rather than throw.
        const bool quiet = !a.hasStore("secret.db", StoreFile{home / "Library/x", "Library/x", false});
        // Each failed check sets its own bit in the exit code: 1 file, 2 folder, 4 below, 8 quiet.
        return (file ? 0 : 1) | (folder ? 0 : 2) | (below ? 0 : 4) | (quiet ? 0 : 8);
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
}
