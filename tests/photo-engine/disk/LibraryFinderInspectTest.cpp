/*
 * Tests LibraryFinder::inspect, which decides whether a path is a photo library and reads its
 * format, name, database size and time, journals, backup-exclusion mark, volume and any access
 * problem. Each case builds a tree with LibraryTreeBuilder in a TempDir and inspects one path of
 * it. Refusals are checked in an unprivileged child process, since the text depends on whether
 * access was denied. The rest covers the texts FoundLibrary and LibraryFinder derive from these
 * facts, the equality, hashing and string forms of the value types, and the FinderOptions defaults
 * and constructor.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "photo-engine/disk/FindResult.h"
#include "photo-engine/disk/FinderOptions.h"
#include "photo-engine/disk/LibraryFinder.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "support/LibraryTreeBuilder.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using snapwarden::FindIssue;
using snapwarden::FinderOptions;
using snapwarden::FoundLibrary;
using snapwarden::LibraryFinder;
using snapwarden::LibraryFormat;
using snapwarden::VolumeInfo;
using testsupport::LibraryTreeBuilder;
using testsupport::TempDir;
using Origin = FoundLibrary::Origin;

namespace {

const std::string refusedBase = "macOS refused access to this library. Turn on Full Disk Access for Snapwarden.";

// Fixes the origin to volume, which TellsEachLayoutApart also checks comes back unchanged.
std::optional<FoundLibrary> inspectVolume(const fs::path& candidate) {
    return LibraryFinder::inspect(candidate, Origin::volume());
}

// Sets only name and mount point and leaves every other field at its default. The text tests
// expect this to get the ownership advice, so those defaults must mark neither a root volume nor
// one that ignores ownership.
VolumeInfo externalVolume(const std::string& name) {
    VolumeInfo volume;
    volume.name = name;
    volume.mountPoint = "/media/user/" + name;
    return volume;
}

// ---------------------------------------------------------------------------
// Layouts

struct LayoutCase {
    const char* label;
    // Builds the case's tree and returns the path to inspect, which need not exist.
    std::function<fs::path(const LibraryTreeBuilder&)> make;
    // The format inspect must report, or none when it must find no library.
    std::optional<LibraryFormat> expected;  // none: not a library
};

TEST(LibraryInspection, TellsEachLayoutApart) {
    // Lambdas with a comma build a sub-folder first and return the library folder through the
    // comma operator. The last two show that a Masters folder does not outrank the layout
    // noDatabase builds, and that a folder where the database file belongs does not make a modern
    // library. A marker or database that is a folder, a plain file with the extension, and a
    // missing path yield no library.
    const std::vector<LayoutCase> cases = {
        {"database", [](auto& b) { return b.modern("A.photoslibrary"); }, LibraryFormat::modern},
        {"photos.db", [](auto& b) { return b.legacy("B.photoslibrary", "database/photos.db"); }, LibraryFormat::legacy},
        {"apdb", [](auto& b) { return b.legacy("C.photoslibrary", "database/apdb/Library.apdb"); },
         LibraryFormat::legacy},
        {"Database apdb", [](auto& b) { return b.legacy("D.photoslibrary", "Database/apdb/Library.apdb"); },
         LibraryFormat::legacy},
        {"Library.apdb", [](auto& b) { return b.legacy("E.photoslibrary", "Library.apdb"); }, LibraryFormat::legacy},
        {"iPhoto", [](auto& b) { return b.legacy("F Library", "AlbumData.xml"); }, LibraryFormat::legacy},
        {"Masters", [](auto& b) { return b.folder("G.photoslibrary/Masters"), b.root() / "G.photoslibrary"; },
         LibraryFormat::legacy},
        {"originals", [](auto& b) { return b.noDatabase("H.photoslibrary"); }, LibraryFormat::noDatabase},
        {"originals before Masters",
         [](auto& b) { return b.folder("I.photoslibrary/Masters"), b.noDatabase("I.photoslibrary"); },
         LibraryFormat::noDatabase},
        {"database folder where the file should be",
         [](auto& b) { return b.folder("J.photoslibrary/database/Photos.sqlite"), b.noDatabase("J.photoslibrary"); },
         LibraryFormat::noDatabase},
        {"marker that is a folder", [](auto& b) { return b.folder("K.photoslibrary/AlbumData.xml").parent_path(); },
         std::nullopt},
        {"only a database folder", [](auto& b) { return b.folder("L.photoslibrary/database").parent_path(); },
         std::nullopt},
        {"a file with the extension", [](auto& b) { return b.file("M.photoslibrary"); }, std::nullopt},
        {"nothing there", [](auto& b) { return b.root() / "N.photoslibrary"; }, std::nullopt},
    };
    TempDir dir;
    LibraryTreeBuilder builder(dir.path());
    // All cases share one builder; each uses its own letter for the library, so no case sees
    // another's files.
    for (const auto& c : cases) {
        const fs::path candidate = c.make(builder);
        const auto found = inspectVolume(candidate);
        // Stops at the first case whose library/no-library answer is wrong, since the later checks
        // need a result.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.label;
        if (!found) continue;
        EXPECT_EQ(found->format, *c.expected) << c.label;
        EXPECT_EQ(found->url, candidate) << c.label;
        EXPECT_FALSE(found->accessProblem) << c.label;
        EXPECT_EQ(found->origin, Origin::volume()) << c.label;
    }
}

TEST(LibraryInspection, DescribesTheDatabaseAndTheName) {
    TempDir dir;
    LibraryTreeBuilder builder(dir.path());
    const fs::path library = builder.modern("Family Photos.photoslibrary", 12345);
    const fs::path database = library / "database" / "Photos.sqlite";
    // A fraction of a second that must be dropped.
    const timespec times[2] = {{1700000000, 0}, {1700000123, 987654321}};
    // Sets the access time to the first pair and the modification time to the second, whose
    // nanoseconds inspect must drop.
    ASSERT_EQ(::utimensat(AT_FDCWD, database.c_str(), times, 0), 0);

    const auto found = LibraryFinder::inspect(library, Origin::home());
    ASSERT_TRUE(found);
    // The extension is stripped from the name.
    EXPECT_EQ(found->name, "Family Photos");
    EXPECT_EQ(found->origin, Origin::home());
    EXPECT_EQ(found->databaseBytes, 12345);
    // Only whole seconds survive: the 987654321 ns are not in the expected value.
    EXPECT_EQ(found->databaseModified, platform::Date::fromUnix(1700000123));
    ASSERT_TRUE(found->volume);
    EXPECT_EQ(found->volume->mountPoint, snapwarden::VolumeInspector::info(library)->mountPoint);
    EXPECT_FALSE(found->hasJournals);
    EXPECT_FALSE(found->databaseExcludedFromBackups);
    // The identity is the path as given.
    EXPECT_EQ(found->id(), library.native());

    // A chosen folder without the extension keeps its whole name; no database, no facts.
    const auto chosen = LibraryFinder::inspect(builder.noDatabase("Photos"), Origin::picked());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "Photos");
    EXPECT_FALSE(chosen->databaseBytes);
    EXPECT_FALSE(chosen->databaseModified);
}

TEST(LibraryInspection, ALinkToALibraryIsInspectedAsTheFolderButKeepsItsURL) {
    TempDir dir;
    LibraryTreeBuilder builder(dir.path());
    const fs::path library = builder.modern("real/Trip.photoslibrary");
    const fs::path link = dir / "Link.photoslibrary";
    fs::create_directory_symlink(library, link);
    const auto found = inspectVolume(link);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->url, link);
    // The name comes from the link, not from the target folder "Trip".
    EXPECT_EQ(found->name, "Link");
    EXPECT_EQ(found->format, LibraryFormat::modern);
    // 4096 is the size the test expects for the database that modern built in the target, showing
    // that the facts are read through the link.
    EXPECT_EQ(found->databaseBytes, 4096);
}

// A database that is a link is not followed: the library is modern without an
// access problem, and the facts are the link's own.
TEST(LibraryInspection, ADatabaseThatIsALinkIsNotFollowed) {
    TempDir dir;
    LibraryTreeBuilder builder(dir.path());
    const fs::path elsewhere = builder.file("elsewhere.sqlite", std::string(9000, 'x'));
    const fs::path library = builder.folder("Linked.photoslibrary");
    fs::create_directories(library / "database");
    fs::create_symlink(elsewhere, library / "database" / "Photos.sqlite");
    const auto found = inspectVolume(library);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->format, LibraryFormat::modern);
    EXPECT_FALSE(found->accessProblem);
    // A symlink's own size is the length of the path it stores, not the 9000 bytes of its target.
    EXPECT_EQ(found->databaseBytes, static_cast<std::int64_t>(elsewhere.native().size()));
}

// A FIFO where the database should be must neither hang the inspection nor be
// taken for a refused library.
TEST(LibraryInspection, AFifoWhereTheDatabaseShouldBeIsAModernLibrary) {
    TempDir dir;
    LibraryTreeBuilder builder(dir.path());
    const fs::path library = builder.folder("Fifo.photoslibrary");
    fs::create_directories(library / "database");
    ASSERT_EQ(::mkfifo((library / "database" / "Photos.sqlite").c_str(), 0644), 0);
    const auto found = inspectVolume(library);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->format, LibraryFormat::modern);
    EXPECT_FALSE(found->accessProblem);
    // Zero is the FIFO's own size, so its status was read without treating it as a refusal.
    EXPECT_EQ(found->databaseBytes, 0);
}

TEST(LibraryInspection, JournalsCountOnlyWhenAnAssetJournalHasContent) {
    struct Case {
        long snapshot, change;
        bool expected;
    };
    // Each pair sets the snapshot and change journals for the builder. Only the cases with a
    // positive size expect journals, so negative and zero values both count as none.
    const Case cases[] = {{-1, -1, false}, {0, 0, false}, {0, 10, true}, {10, -1, true}, {-1, 0, false}};
    TempDir dir;
    LibraryTreeBuilder builder(dir.path());
    int index = 0;
    for (const auto& c : cases) {
        const fs::path library = builder.noDatabase("J" + std::to_string(index++) + ".photoslibrary");
        builder.journals(library, c.snapshot, c.change);
        const auto found = inspectVolume(library);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->hasJournals, c.expected) << c.snapshot << " " << c.change;
    }
    // A journal that is a folder is not a journal.
    const fs::path library = builder.noDatabase("Folder.photoslibrary");
    // The snapshot journal exists only as a folder with an entry inside.
    builder.folder("Folder.photoslibrary/resources/journals/Asset-snapshot.plj/x");
    EXPECT_FALSE(inspectVolume(library)->hasJournals);
}

TEST(LibraryInspection, TheBackupExclusionMarkIsReadFromTheDatabaseFolder) {
    TempDir dir;
    LibraryTreeBuilder builder(dir.path());
    const std::string attribute = "user.com.apple.metadata:com_apple_backup_excludeItem";
    const fs::path marked = builder.modern("Marked.photoslibrary");
    const std::string value = "com.apple.backupd";
    // Skips the test where the file system takes no user extended attributes.
    if (::setxattr((marked / "database").c_str(), attribute.c_str(), value.data(), value.size(), 0) != 0) {
        GTEST_SKIP() << "extended attributes unavailable here: " << std::strerror(errno);
    }
    const fs::path empty = builder.modern("Empty.photoslibrary");
    // An empty value does not count as the mark.
    ASSERT_EQ(::setxattr((empty / "database").c_str(), attribute.c_str(), "", 0, 0), 0);
    const fs::path onFile = builder.modern("OnFile.photoslibrary");
    // The mark set on the database file instead of its folder does not count either.
    ASSERT_EQ(::setxattr((onFile / "database" / "Photos.sqlite").c_str(), attribute.c_str(), value.data(),
                         value.size(), 0),
              0);

    EXPECT_TRUE(inspectVolume(marked)->databaseExcludedFromBackups);
    EXPECT_FALSE(inspectVolume(empty)->databaseExcludedFromBackups);
    EXPECT_FALSE(inspectVolume(onFile)->databaseExcludedFromBackups);
}

// Refusals need an unprivileged child: root reads everything.
TEST(LibraryInspection, RefusedLibrariesAreFoundWithTheAccessText) {
    TempDir dir;
    // Lets the unprivileged child pass through the temporary folder to reach the libraries.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    LibraryTreeBuilder builder(dir.path());
    // The database file itself cannot be opened: its size is still known.
    const fs::path closedFile = builder.modern("ClosedFile.photoslibrary", 100);
    // Owner-only file mode: the child can still read the file's status through the open folder,
    // but cannot read the file.
    ASSERT_EQ(::chmod((closedFile / "database" / "Photos.sqlite").c_str(), 0600), 0);
    // The database folder cannot be searched: the database's status is refused.
    const fs::path closedFolder = builder.modern("ClosedFolder.photoslibrary");
    // The child can no longer look inside the database folder, so even the database's status is
    // denied.
    ASSERT_EQ(::chmod((closedFolder / "database").c_str(), 0700), 0);
    // The library folder itself is closed, in any mix of capitals; without the
    // extension a closed folder is not taken for a library.
    const fs::path closedLibrary = builder.folder("Trip.PhotosLibrary");
    // The mixed-case extension is still recognised, so this closed folder counts as a modern
    // library with the access problem.
    ASSERT_EQ(::chmod(closedLibrary.c_str(), 0700), 0);
    const fs::path closedPlain = builder.folder("Plain");
    ASSERT_EQ(::chmod(closedPlain.c_str(), 0700), 0);

    // Each failed check returns its own code, so the exit code shows which check failed.
    auto child = testsupport::runUnprivileged([&] {
        const auto volume = snapwarden::VolumeInspector::info(dir.path());
        const std::string text = LibraryFinder::accessRefusedMessage(volume);
        auto refused = [&](const fs::path& path, LibraryFormat format) {
            const auto found = inspectVolume(path);
            return found && found->format == format && found->accessProblem == text;
        };
        if (!refused(closedFile, LibraryFormat::modern)) return 1;
        if (inspectVolume(closedFile)->databaseBytes != 100) return 2;
        if (!refused(closedFolder, LibraryFormat::modern)) return 3;
        // With the folder closed, no size can be read.
        if (inspectVolume(closedFolder)->databaseBytes) return 4;
        if (!refused(closedLibrary, LibraryFormat::modern)) return 5;
        if (inspectVolume(closedLibrary)->name != "Trip") return 6;
        // A closed folder without the extension is not reported at all.
        if (inspectVolume(closedPlain)) return 7;
        return 0;
    });
    // Runs the child, or skips the test where no unprivileged child can be started.
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}

// ---------------------------------------------------------------------------
// Texts

TEST(LibraryInspection, AccessRefusedTextAdvisesOnOwnershipOnlyWhereItHelps) {
    // Without volume facts, on the root volume, or on a volume that ignores ownership, the base
    // text is the whole text.
    EXPECT_EQ(LibraryFinder::accessRefusedMessage(std::nullopt), refusedBase);
    VolumeInfo root = externalVolume("Macintosh HD");
    root.isRootVolume = true;
    EXPECT_EQ(LibraryFinder::accessRefusedMessage(root), refusedBase);
    VolumeInfo fat = externalVolume("STICK");
    fat.ignoresOwnership = true;
    EXPECT_EQ(LibraryFinder::accessRefusedMessage(fat), refusedBase);
    // Any other volume gets the ownership advice naming that volume.
    EXPECT_EQ(LibraryFinder::accessRefusedMessage(externalVolume("Photos Disk")),
              refusedBase +
                  " If it still fails, the files belong to another user: select \"Photos Disk\" in Finder, choose "
                  "File > Get Info and tick \"Ignore ownership on this volume\".");
}

// A backup origin uses its own label; the date plays no part in the text.
TEST(FoundLibraryTexts, PlaceTextFollowsTheOrigin) {
    FoundLibrary library;
    library.origin = Origin::timeMachine(platform::Date{1000}, "5 Mar 2024 at 09:30");
    EXPECT_EQ(library.placeText(), "5 Mar 2024 at 09:30");
    library.origin = Origin::volume();
    // A volume origin without volume facts gets the generic text; with them, it names the volume.
    EXPECT_EQ(library.placeText(), "On a disk");
    library.volume = externalVolume("Photos Disk");
    EXPECT_EQ(library.placeText(), "On Photos Disk");
    // Picked and home origins ignore the volume set above.
    library.origin = Origin::picked();
    EXPECT_EQ(library.placeText(), "Chosen by you");
    library.origin = Origin::home();
    EXPECT_EQ(library.placeText(), "On this Mac");
}

// Only a noDatabase library gets a note. The journals sentence is added when journals exist, and a
// backup origin changes the opening wording. Without journals, a backup gets its own text and a
// volume gets none.
TEST(FoundLibraryTexts, NoDatabaseNoteDependsOnJournalsAndOrigin) {
    const std::string journalsText =
        " Snapwarden reads albums, folders, captions, keywords, favourites and dates from the change journals "
        "Photos keeps beside it. People names are not included.";
    const Origin backup = Origin::timeMachine(platform::Date{0}, "t");
    struct Case {
        LibraryFormat format;
        Origin origin;
        bool journals;
        std::optional<std::string> note;
    };
    // The modern and legacy rows expect no note even with journals or a backup origin.
    const Case cases[] = {
        {LibraryFormat::modern, backup, true, std::nullopt},
        {LibraryFormat::legacy, Origin::volume(), false, std::nullopt},
        {LibraryFormat::noDatabase, Origin::volume(), true, "No database here." + journalsText},
        {LibraryFormat::noDatabase, backup, true, "No database here, as is normal for a Time Machine backup." +
                                                      journalsText},
        {LibraryFormat::noDatabase, Origin::volume(), false, std::nullopt},
        {LibraryFormat::noDatabase, backup, false,
         "Only photo files were found in this backup: it has no database and no change journals, so no albums, "
         "captions or names can be read from it."},
    };
    for (const auto& c : cases) {
        FoundLibrary library;
        library.format = c.format;
        library.origin = c.origin;
        library.hasJournals = c.journals;
        EXPECT_EQ(library.noDatabaseNote(), c.note) << toString(c.format) << " " << c.journals;
    }
}

// ---------------------------------------------------------------------------
// Values

TEST(FoundLibraryValues, OriginsCompareByCaseAndBackupFacts) {
    const platform::Date date{700000000};
    EXPECT_EQ(Origin::timeMachine(date, "A"), Origin::timeMachine(date, "A"));
    EXPECT_NE(Origin::timeMachine(date, "A"), Origin::timeMachine(date, "B"));
    EXPECT_NE(Origin::timeMachine(date, "A"), Origin::timeMachine(date + 1, "A"));
    EXPECT_NE(Origin::volume(), Origin::picked());
    EXPECT_EQ(Origin::home(), Origin::home());
    std::hash<Origin> hash;
    EXPECT_EQ(hash(Origin::timeMachine(date, "A")), hash(Origin::timeMachine(date, "A")));
    // Differing hashes for two different origins are checked only for this one pair.
    EXPECT_NE(hash(Origin::volume()), hash(Origin::picked()));
}

// Equality and hash cover the volume facts.
TEST(FoundLibraryValues, VolumeFactsTakePartInEqualityButNotInIdentity) {
    FoundLibrary a;
    a.url = "/media/user/Disk/Trip.photoslibrary";
    a.volume = externalVolume("Disk");
    FoundLibrary b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<FoundLibrary>{}(a), std::hash<FoundLibrary>{}(b));
    b.volume->freeBytes += 4096;
    EXPECT_NE(a, b);
    // The identity stays the same when only the volume's free space changes.
    EXPECT_EQ(a.id(), b.id());
}

// Round-trips each format through toString, libraryFormatFromString and JSON.
TEST(FoundLibraryValues, EnumerationsKeepTheirCaseNames) {
    for (const auto format : {LibraryFormat::modern, LibraryFormat::legacy, LibraryFormat::noDatabase}) {
        EXPECT_EQ(snapwarden::libraryFormatFromString(toString(format)), format);
        nlohmann::json json = format;
        EXPECT_EQ(json.get<std::string>(), toString(format));
        EXPECT_EQ(json.get<LibraryFormat>(), format);
    }
    EXPECT_EQ(toString(LibraryFormat::noDatabase), "noDatabase");
    // Parsing is case-sensitive: "Modern" is rejected, and an unknown JSON string throws instead
    // of yielding a format.
    EXPECT_FALSE(snapwarden::libraryFormatFromString("Modern"));
    EXPECT_THROW(nlohmann::json("iPhoto").get<LibraryFormat>(), nlohmann::json::exception);

    const std::vector<std::string> kinds = {"permissionDenied", "volumeUnresponsive", "volumeGone", "lockedVolume",
                                            "unfinished",       "notALibrary",        "unreadable"};
    for (const auto& name : kinds) {
        const auto kind = snapwarden::findIssueKindFromString(name);
        ASSERT_TRUE(kind) << name;
        EXPECT_EQ(toString(*kind), name);
    }
    EXPECT_FALSE(snapwarden::findIssueKindFromString("locked"));
    // A default FindResult equals one built from three empty members.
    EXPECT_EQ(snapwarden::FindResult(), (snapwarden::FindResult{{}, {}, {}}));
}

// ---------------------------------------------------------------------------
// Options

TEST(FinderOptionsTest, DefaultsAreTheDocumentedOnes) {
    // A default-built FinderOptions searches nowhere and has no runner or user name; only the
    // three limits have values.
    const FinderOptions options;
    EXPECT_TRUE(options.volumeRoots.empty());
    EXPECT_TRUE(options.timeMachineRoots.empty());
    EXPECT_TRUE(options.homeFolders.empty());
    EXPECT_TRUE(options.picked.empty());
    EXPECT_FALSE(options.preferredUserName);
    EXPECT_FALSE(options.askTmutil);
    EXPECT_FALSE(options.lockedVolumeRunner);
    EXPECT_EQ(options.maxVolumeDepth, 6);
    EXPECT_EQ(options.stallTimeout, 60.0);
    EXPECT_EQ(options.volumeBudget, 90.0);
}

TEST(FinderOptionsTest, TheApplicationsSearchWithAndWithoutFullDiskAccess) {
    const std::vector<fs::path> mounted = {"/", "/media/alice/Old Mac", "/mnt/backup"};
    const std::vector<fs::path> walked = {"/media/alice/Old Mac", "/mnt/backup"};

    // The start-up volume "/" is dropped from the roots to walk, while the other mounts keep their
    // order.
    const FinderOptions granted("/home/alice", true, mounted);
    EXPECT_EQ(granted.volumeRoots, walked);
    EXPECT_EQ(granted.timeMachineRoots, walked);
    EXPECT_EQ(granted.homeFolders, std::vector<fs::path>{"/home/alice"});
    EXPECT_TRUE(granted.askTmutil);
    EXPECT_TRUE(granted.picked.empty());
    EXPECT_EQ(granted.preferredUserName, FinderOptions::currentUserName());
    EXPECT_TRUE(granted.lockedVolumeRunner);
    EXPECT_EQ(granted.maxVolumeDepth, 6);
    EXPECT_EQ(granted.stallTimeout, 60.0);
    EXPECT_EQ(granted.volumeBudget, 90.0);

    const FinderOptions refused("/home/alice", false, mounted);
    EXPECT_EQ(refused.volumeRoots, walked);
    // Without access, only the volume walk remains; the backup roots, home folders and askTmutil
    // are off, while the user name and runner stay set.
    EXPECT_TRUE(refused.timeMachineRoots.empty());
    EXPECT_TRUE(refused.homeFolders.empty());
    EXPECT_FALSE(refused.askTmutil);
    EXPECT_EQ(refused.preferredUserName, granted.preferredUserName);
    EXPECT_TRUE(refused.lockedVolumeRunner);

    // Only the start-up volume mounted: nothing to walk.
    EXPECT_TRUE(FinderOptions("/home/alice", true, {"/"}).volumeRoots.empty());
    // The real mount table never hands "/" over.
    for (const auto& root : FinderOptions("/root", true).volumeRoots) EXPECT_NE(root, "/");
    // currentUserName must match the password entry for the real user id.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_TRUE(user);
    EXPECT_EQ(FinderOptions::currentUserName(), std::string(user->pw_name));
}

}  // namespace
