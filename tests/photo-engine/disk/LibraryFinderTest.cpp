/*
 * Tests for LibraryFinder that build small fake disks, home folders and Time Machine backups in a
 * temporary folder, run a search, and check the libraries found and the issues reported. The
 * search helper records the order in which the onFound callback sees each library, alongside the
 * returned FindResult. Tests can therefore check both the order of discovery and the final order
 * of the result. Hooks in FinderOptions inject sleeps, listing faults or a volume rename at chosen
 * steps, which simulates sleeping, failing or unplugged drives. Permission tests run the search in
 * an unprivileged child process and turn each failed check into a distinct exit code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/FindResult.h"
#include "photo-engine/disk/FinderOptions.h"
#include "photo-engine/disk/LibraryFinder.h"
#include "recovery-engine/sources/TimeMachineLocator.h"
#include "recovery-engine/sources/TmutilRoots.h"
#include "support/SampleData.h"
#include "support/LibraryTreeBuilder.h"
#include "support/TempDir.h"
#include "support/TimeMachineBuilder.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using snapwarden::CancelToken;
using snapwarden::FindIssue;
using snapwarden::FindResult;
using snapwarden::FinderHooks;
using snapwarden::FinderOptions;
using snapwarden::FoundLibrary;
using snapwarden::LibraryFinder;
using snapwarden::LibraryFormat;
using testsupport::LibraryTreeBuilder;
using testsupport::TempDir;
using testsupport::TimeMachineBuilder;
using Kind = FindIssue::Kind;
using Origin = FoundLibrary::Origin;

namespace {

// Pairs a search's returned result with the libraries in the order they were reported during the
// search. The result's own list comes back in its final sorted order, so the two can differ.
struct Search {
    FindResult result;
    std::vector<fs::path> discovered;  // in the order onFound saw them
};

// Makes a fresh LibraryFinder for each call and passes the cancel token straight through. The
// callback appends the URL before it forwards to alsoOnFound. A library that triggers a cancel
// from alsoOnFound is therefore still recorded in discovered.
Search search(const FinderOptions& options, const std::shared_ptr<CancelToken>& cancel = nullptr,
              const std::function<void(const FoundLibrary&)>& alsoOnFound = {}) {
    Search run;
    // The callback captures run by reference, so discovered fills during find; result is assigned
    // only once find returns.
    run.result = LibraryFinder(options).find(cancel, [&](const FoundLibrary& library) {
        run.discovered.push_back(library.url);
        if (alsoOnFound) alsoOnFound(library);
    });
    return run;
}

// Options for a plain volume walk. The five-second stall timeout leaves ordinary listings plenty
// of room; tests that simulate a hang lower it to 0.1 or 0.2 so a one-second sleep counts as
// stalled.
FinderOptions walking(std::vector<fs::path> volumes) {
    FinderOptions options;
    options.volumeRoots = std::move(volumes);
    options.stallTimeout = 5.0;
    return options;
}

// Lists the URLs in the result's final order, so whole orderings can be compared with one
// EXPECT_EQ.
std::vector<fs::path> urls(const FindResult& result) {
    std::vector<fs::path> paths;
    for (const auto& library : result.libraries) paths.push_back(library.url);
    return paths;
}

// Returns the first library with that name, or nullptr. Names come without the extension, as the
// tests show: "Old.photoslibrary" is found as "Old". Some callers dereference the pointer
// unchecked, so a missing library crashes that test rather than failing it softly.
const FoundLibrary* findByName(const FindResult& result, const std::string& name) {
    for (const auto& library : result.libraries) {
        if (library.name == name) return &library;
    }
    return nullptr;
}

// Folder-level messages name the full path in double quotes, and this builds that form.
// Volume-level messages name only the last component, such as "\"Closed Disk\"", so those are
// written out literally.
std::string quoted(const fs::path& path) { return "\"" + path.native() + "\""; }

// A step hook that holds one path's step up for `seconds`, as a sleeping
// disk would.
std::function<void(FinderHooks::Step, const fs::path&)> hangAt(FinderHooks::Step step, fs::path at,
                                                                double seconds = 1.0) {
    // Compares the path exactly, element by element. "Disk/./Sleepy.photoslibrary" therefore does
    // not match "Disk/Sleepy.photoslibrary", so only one spelling of a library is held up.
    return [step, at = std::move(at), seconds](FinderHooks::Step s, const fs::path& path) {
        if (s == step && path == at) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
}

// Wraps a plist body in the XML header and root element, giving the byte form a locked-volume
// runner returns.
std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// ---------------------------------------------------------------------------
// The volume walk

TEST(LibraryFinderWalk, FindsLibrariesDownToTheDepthLimitAndSkipsWhatItMust) {
    TempDir dir;
    const fs::path volume = dir / "Photo Disk";
    LibraryTreeBuilder disk(volume);
    // Each builder call returns the library's path. The list is kept in creation order so that
    // expected[2], the deepest library, can be checked as the last one discovered.
    const std::vector<fs::path> expected = {
        disk.modern("Root.photoslibrary"),
        disk.modern(LibraryTreeBuilder::atDepth(3, "Three.photoslibrary")),
        disk.modern(LibraryTreeBuilder::atDepth(6, "Seven.photoslibrary")),  // 7 levels below the root
        disk.legacy(LibraryTreeBuilder::atDepth(2, "Old.photoslibrary"), "AlbumData.xml"),
        disk.noDatabase("Trip.PHOTOSLIBRARY"),
        disk.modern("library/Lower.photoslibrary"),  // only "Library" is skipped
        disk.modern("Outer.photoslibrary"),
    };
    // One level deeper than Seven. The default depth limit admits Seven but not this one, so it is
    // not in expected.
    disk.modern(LibraryTreeBuilder::atDepth(7, "Eight.photoslibrary"));
    disk.modern("Outer.photoslibrary/Inner.photoslibrary");  // a library is never entered
    // Each of these names is a folder the walk must not enter, whatever its case-sensitive
    // spelling, including snapshot-style names and bundle extensions. A library placed inside each
    // one must stay unfound.
    for (const char* skipped : {".Trashes", "Library", "Backups.backupdb", "2023-05-01-120000",
                                "2023-05-01-120000.inProgress", "Photos.app", "Backup.sparsebundle", "X.fcpbundle",
                                "Y.Bundle", "System Volume Information", "$RECYCLE.BIN"}) {
        disk.modern(fs::path(skipped) / "Hidden.photoslibrary");
    }
    // Links are not followed: neither a link to a folder nor a link that looks like a library.
    const fs::path outside = dir / "outside";
    LibraryTreeBuilder(outside).modern("Away.photoslibrary");
    fs::create_directory_symlink(outside, volume / "linked");
    fs::create_directory_symlink(outside / "Away.photoslibrary", volume / "Link.photoslibrary");
    // Not a library: an ordinary folder with the extension, and a file with it.
    disk.folder("Empty.photoslibrary/database");
    // A plain file with the library extension is not a library and must not be reported.
    disk.file("File.photoslibrary");

    // None of the skipped folders, links or look-alikes may produce an issue: they are silently
    // passed over.
    const auto run = search(walking({volume}));
    EXPECT_TRUE(run.result.issues.empty());
    // The result lists libraries sorted by path, so a sorted copy of expected is compared with it.
    // The unsorted order is only used for the discovery check.
    std::vector<fs::path> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(urls(run.result), sorted);
    for (const auto& library : run.result.libraries) EXPECT_EQ(library.origin, Origin::volume()) << library.url;
    EXPECT_EQ(findByName(run.result, "Old")->format, LibraryFormat::legacy);
    EXPECT_EQ(findByName(run.result, "Trip")->format, LibraryFormat::noDatabase);
    // Breadth first: the shallow libraries are met before the deep ones.
    EXPECT_EQ(run.discovered.back(), expected[2]);

    // A smaller depth limit leaves the deeper ones out.
    auto shallow = walking({volume});
    // With a limit of 2, Old, built with atDepth(2), is still found, while Three, built with
    // atDepth(3), is not.
    shallow.maxVolumeDepth = 2;
    const auto limited = search(shallow);
    EXPECT_FALSE(findByName(limited.result, "Three"));
    EXPECT_TRUE(findByName(limited.result, "Old"));
}

TEST(LibraryFinderWalk, OddDatabasesNeitherHangNorStopTheWalk) {
    TempDir dir;
    LibraryTreeBuilder disk(dir / "Disk");
    // A FIFO named as the database would block a reader that opened it. The walk must classify the
    // library without waiting on it.
    const fs::path fifo = disk.folder("Fifo.photoslibrary/database").parent_path();
    ASSERT_EQ(::mkfifo((fifo / "database" / "Photos.sqlite").c_str(), 0644), 0);
    const fs::path linked = disk.folder("Linked.photoslibrary/database").parent_path();
    // A database linked to an endless device must not be read to the end either.
    fs::create_symlink("/dev/zero", linked / "database" / "Photos.sqlite");
    disk.modern("Plain.photoslibrary");

    const auto run = search(walking({disk.root()}));
    // All three are counted as modern, with no access problem and no issue. An odd file type in
    // place of the database changes neither the format nor the walk.
    ASSERT_EQ(run.result.libraries.size(), 3u);
    for (const auto& library : run.result.libraries) {
        EXPECT_EQ(library.format, LibraryFormat::modern) << library.url;
        EXPECT_FALSE(library.accessProblem) << library.url;
    }
    EXPECT_TRUE(run.result.issues.empty());
}

TEST(LibraryFinderWalk, ARefusedRootIsReportedARefusedFolderDeeperIsNot) {
    TempDir dir;
    // Makes the temporary folder traversable, so the unprivileged child can reach both disks while
    // the 0700 folders stay closed to it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    LibraryTreeBuilder open(dir / "Open Disk");
    open.modern("Before.photoslibrary");
    open.modern("Private/Hidden.photoslibrary");
    open.modern("Zebra/After.photoslibrary");
    // Only the owner can enter Private, so the unprivileged child is refused there but nowhere
    // else on this disk.
    ASSERT_EQ(::chmod((open.root() / "Private").c_str(), 0700), 0);
    LibraryTreeBuilder closed(dir / "Closed Disk");
    closed.modern("Any.photoslibrary");
    ASSERT_EQ(::chmod(closed.root().c_str(), 0700), 0);

    // The closed disk is listed first. Its refused root is the only issue, and Private on the open
    // disk is skipped without one. The walk still reaches Zebra after Private.
    const auto options = walking({closed.root(), open.root()});
    // The lambda runs in a child process. Returning 1 or 2 tells which check failed, because gtest
    // expectations inside the child would not reach the parent.
    auto child = testsupport::runUnprivileged([&] {
        const auto run = search(options);
        const std::vector<FindIssue> issues = {
            {Kind::permissionDenied,
             "\"Closed Disk\" could not be read. In System Settings, open Privacy & Security, then Files & Folders, "
             "and turn on Removable Volumes for Snapwarden, or turn on Full Disk Access."}};
        if (run.result.issues != issues) return 1;
        const std::vector<fs::path> found = {open.root() / "Before.photoslibrary",
                                             open.root() / "Zebra/After.photoslibrary"};
        return urls(run.result) == found ? 0 : 2;
    });
    // Skips the test when no unprivileged child could be run; otherwise the parent checks only the
    // exit code.
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}

TEST(LibraryFinderWalk, AnUnreadableFolderIsReportedAndTheWalkGoesOn) {
    TempDir dir;
    LibraryTreeBuilder disk(dir / "Disk");
    disk.file("Broken/bad", "x");
    disk.modern("Broken/Lost.photoslibrary");
    disk.modern("Fine/Kept.photoslibrary");
    auto options = walking({disk.root()});
    // The fault hook makes the status of the entry named "bad" fail with EIO, while 0 leaves every
    // other entry alone. The whole Broken folder is then reported as unreadable, so Lost inside it
    // is never found, but the sibling Fine is still walked.
    options.hooks.list.statusFault = [](std::string_view name) { return name == "bad" ? EIO : 0; };

    const auto run = search(options);
    const std::vector<FindIssue> issues = {
        {Kind::unreadable, quoted(disk.root() / "Broken") + " could not be read: " + std::strerror(EIO) + "."}};
    EXPECT_EQ(run.result.issues, issues);
    EXPECT_EQ(urls(run.result), std::vector<fs::path>{disk.root() / "Fine/Kept.photoslibrary"});
}

TEST(LibraryFinderWalk, AVolumeThatGoesAwayEndsOnlyItsOwnWalk) {
    TempDir dir;
    LibraryTreeBuilder first(dir / "Unplugged");
    first.modern("A.photoslibrary");
    first.modern("Sub/B.photoslibrary");
    LibraryTreeBuilder second(dir / "Second");
    second.modern("C.photoslibrary");
    auto options = walking({first.root(), second.root()});
    const fs::path away = dir / "gone";
    // Just before Sub is listed, the volume root is moved away, as if the drive were unplugged
    // mid-walk. A at the root has already been reported; B under Sub is lost.
    options.hooks.beforeStep = [sub = first.root() / "Sub", root = first.root(), away](FinderHooks::Step step,
                                                                                     const fs::path& path) {
        if (step == FinderHooks::Step::list && path == sub) fs::rename(root, away);
    };

    const auto run = search(options);
    const std::vector<FindIssue> issues = {
        {Kind::volumeGone, "\"Unplugged\" was disconnected during the search. Connect it and look again."}};
    EXPECT_EQ(run.result.issues, issues);
    // A comes from the first volume before it vanished and C from the second. This shows the walk
    // of the second volume is unaffected.
    EXPECT_EQ(run.discovered,
              (std::vector<fs::path>{first.root() / "A.photoslibrary", second.root() / "C.photoslibrary"}));
}

TEST(LibraryFinderWalk, AVolumeThatStopsAnsweringKeepsWhatWasFound) {
    TempDir dir;
    LibraryTreeBuilder first(dir / "Sleepy");
    first.modern("A.photoslibrary");
    first.modern("Sub/B.photoslibrary");
    first.modern("Sub/Deeper/D.photoslibrary");
    LibraryTreeBuilder second(dir / "Awake");
    second.modern("C.photoslibrary");
    const std::vector<FindIssue> issues = {
        {Kind::volumeUnresponsive,
         "\"Sleepy\" stopped answering, so it was not searched to the end. A sleeping drive can take a minute: look "
         "again, or check the connection."}};
    // A folder listing that hangs, and a library whose inspection hangs.
    const std::pair<FinderHooks::Step, fs::path> hangs[] = {
        {FinderHooks::Step::list, first.root() / "Sub"},
        {FinderHooks::Step::inspect, first.root() / "Sub/B.photoslibrary"},
    };
    // Runs twice: once with the listing of Sub held up and once with the inspection of B held up.
    // Both must give the same single issue and the same libraries.
    for (const auto& [step, at] : hangs) {
        auto options = walking({first.root(), second.root()});
        // A stall timeout of 0.2 s is below hangAt's one-second default, so the held-up step
        // counts as a stall.
        options.stallTimeout = 0.2;
        options.hooks.beforeStep = hangAt(step, at);
        const auto run = search(options);
        EXPECT_EQ(run.result.issues, issues) << at;
        // "Awake" comes before "Sleepy" by path.
        EXPECT_EQ(urls(run.result),
                  (std::vector<fs::path>{second.root() / "C.photoslibrary", first.root() / "A.photoslibrary"}))
            << at;
    }
}

TEST(LibraryFinderWalk, AVolumeOverItsBudgetIsUnfinished) {
    TempDir dir;
    LibraryTreeBuilder disk(dir / "Huge");
    disk.modern("Top.photoslibrary");
    disk.modern("a/Deep.photoslibrary");
    auto options = walking({disk.root()});
    // Every listing sleeps 30 ms, so the 0.01 s budget is spent by the root listing. Top, found
    // there, is kept; the folder "a" is not listed, so Deep is missing and the volume is reported
    // as unfinished.
    options.volumeBudget = 0.01;
    options.hooks.beforeStep = [](FinderHooks::Step step, const fs::path&) {
        if (step == FinderHooks::Step::list) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };

    const auto run = search(options);
    const std::vector<FindIssue> issues = {
        {Kind::unfinished,
         "\"Huge\" has too many folders to search in full. If your library is on it, choose the library yourself."}};
    EXPECT_EQ(run.result.issues, issues);
    EXPECT_EQ(urls(run.result), std::vector<fs::path>{disk.root() / "Top.photoslibrary"});
}

// ---------------------------------------------------------------------------
// Chosen folders and home folders

TEST(LibraryFinderPicks, ChosenFoldersAreInspectedAndTheirProblemsNamed) {
    TempDir dir;
    LibraryTreeBuilder disk(dir / "Disk");
    disk.modern("Sub/Both.photoslibrary");
    const fs::path notLibrary = disk.folder("Just a folder");
    const fs::path sleepy = disk.modern("Sleepy.photoslibrary");
    // Only the chosen spelling hangs; the walk meets the library as usual.
    const fs::path sleepyPick = disk.root() / "." / "Sleepy.photoslibrary";
    auto options = walking({disk.root()});
    options.stallTimeout = 0.2;
    options.hooks.beforeStep = hangAt(FinderHooks::Step::inspect, sleepyPick);
    const fs::path missing = dir / "Unplugged" / "Gone.photoslibrary";
    // Another spelling of the library the walk also meets.
    const fs::path spelled = disk.root() / "Sub" / "." / ".." / "Sub" / "Both.photoslibrary/";
    // The issues come out in the order of these picks. The spelled pick is a real library and adds
    // none.
    options.picked = {spelled, missing, notLibrary, sleepyPick};

    const auto run = search(options);
    const std::vector<FindIssue> issues = {
        {Kind::volumeGone, "\"Gone.photoslibrary\" is not there now. If it is on a drive, connect the drive and look "
                           "again."},
        {Kind::notALibrary,
         "\"Just a folder\" is not a Photos library: it has no database and no originals folder."},
        {Kind::volumeUnresponsive, "\"Sleepy.photoslibrary\" did not answer in time. A sleeping drive can take a "
                                   "minute: look again, or check the connection."},
    };
    EXPECT_EQ(run.result.issues, issues);
    // Only the missing pick is unreachable. The pick that timed out is reported as unresponsive
    // but is not listed here.
    EXPECT_EQ(run.result.unreachablePicks, std::vector<fs::path>{missing});
    // One entry for the library both steps found, with the origin of the first.
    ASSERT_EQ(run.result.libraries.size(), 2u);
    EXPECT_EQ(run.result.libraries[0].url, spelled);
    EXPECT_EQ(run.result.libraries[0].origin, Origin::picked());
    EXPECT_EQ(run.result.libraries[0].name, "Both");
    EXPECT_EQ(run.result.libraries[1].url, sleepy);
    EXPECT_EQ(run.result.libraries[1].origin, Origin::volume());
    // Two callbacks for two libraries: a library found a second time by the walk is not reported
    // again.
    EXPECT_EQ(run.discovered.size(), 2u);
}

TEST(LibraryFinderHome, LooksDirectlyInsideTheHomePlacesOnly) {
    TempDir dir;
    LibraryTreeBuilder home(dir / "alice");
    home.modern("Pictures/Photos Library.photoslibrary");
    home.modern("Desktop/Desk.photoslibrary");
    home.noDatabase("Downloads/Copy.photoslibrary");
    home.modern("Home.photoslibrary");
    // Only the top level of each home place is looked at, so a library one folder further down is
    // not found.
    home.modern("Pictures/Old/Deeper.photoslibrary");  // one level too deep
    home.modern("Music/Elsewhere.photoslibrary");      // not a home place
    home.file("Documents/File.photoslibrary");
    FinderOptions options;
    options.homeFolders = {home.root()};

    const auto run = search(options);
    EXPECT_TRUE(run.result.issues.empty());  // no "Movies": nothing to say
    // Discovery follows the order of the places, and the home folder itself is looked at last.
    EXPECT_EQ(run.discovered, (std::vector<fs::path>{home.root() / "Pictures/Photos Library.photoslibrary",
                                                     home.root() / "Desktop/Desk.photoslibrary",
                                                     home.root() / "Downloads/Copy.photoslibrary",
                                                     home.root() / "Home.photoslibrary"}));
    for (const auto& library : run.result.libraries) EXPECT_EQ(library.origin, Origin::home());
}

TEST(LibraryFinderHome, APlaceThatHangsOrFailsEndsThatHomeOnly) {
    TempDir dir;
    LibraryTreeBuilder hanging(dir / "hanging");
    hanging.modern("Pictures/First.photoslibrary");
    hanging.modern("Home.photoslibrary");
    LibraryTreeBuilder failing(dir / "failing");
    failing.file("Documents/bad");
    failing.modern("Desktop/Kept.photoslibrary");
    failing.modern("Downloads/Skipped.photoslibrary");
    LibraryTreeBuilder fine(dir / "fine");
    fine.modern("Fine.photoslibrary");
    FinderOptions options;
    options.homeFolders = {hanging.root(), failing.root(), fine.root()};
    options.stallTimeout = 0.2;
    // The Desktop listing in the first home sleeps one second against a 0.2 s stall timeout. The
    // rest of that home, including its top-level Home.photoslibrary, is then skipped, but Pictures
    // was already searched.
    options.hooks.beforeStep = hangAt(FinderHooks::Step::list, hanging.root() / "Desktop");
    // In the second home, Documents holds "bad", so listing it fails with EIO. Desktop comes
    // before Documents and is kept; Downloads comes after it and is skipped.
    options.hooks.list.statusFault = [](std::string_view name) { return name == "bad" ? EIO : 0; };

    const auto run = search(options);
    // A hung place gets a short message with the quoted full path. A failed listing in a home is
    // reported with the volumeGone kind, and the third home is searched as usual.
    const std::vector<FindIssue> issues = {
        {Kind::volumeUnresponsive, quoted(hanging.root() / "Desktop") + " did not answer in time."},
        {Kind::volumeGone,
         quoted(failing.root() / "Documents") + " could not be read: " + std::strerror(EIO) + "."},
    };
    EXPECT_EQ(run.result.issues, issues);
    EXPECT_EQ(run.discovered, (std::vector<fs::path>{hanging.root() / "Pictures/First.photoslibrary",
                                                     failing.root() / "Desktop/Kept.photoslibrary",
                                                     fine.root() / "Fine.photoslibrary"}));
}

TEST(LibraryFinderHome, ARefusedPlaceIsNamedAndTheOthersAreStillSearched) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    LibraryTreeBuilder home(dir / "alice");
    home.modern("Documents/Secret.photoslibrary");
    home.modern("Downloads/Open.photoslibrary");
    home.modern("Home.photoslibrary");
    // Unlike a hang or a failure, a refused place ends only itself: Downloads and the home folder
    // itself are still searched afterwards.
    ASSERT_EQ(::chmod((home.root() / "Documents").c_str(), 0700), 0);
    FinderOptions options;
    options.homeFolders = {home.root()};

    auto child = testsupport::runUnprivileged([&] {
        const auto run = search(options);
        const std::vector<FindIssue> issues = {
            {Kind::permissionDenied,
             quoted(home.root() / "Documents") + " could not be read. Turn on Full Disk Access for Snapwarden."}};
        if (run.result.issues != issues) return 1;
        return run.discovered == std::vector<fs::path>{home.root() / "Downloads/Open.photoslibrary",
                                                       home.root() / "Home.photoslibrary"}
                   ? 0
                   : 2;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}

// ---------------------------------------------------------------------------
// Time Machine

struct BackupDisk {
    fs::path disk;
    // Dates of the two complete snapshots, parsed from their folder stamps in the current time
    // zone, just as the finder sees them. They are used to build the expected origins.
    platform::Date newer, older;
};

// A backup disk with two complete snapshots, one in progress, a "Latest"
// link, and one library outside the backups.
BackupDisk makeBackupDisk(const fs::path& disk) {
    // Each tm.user call yields a folder inside one snapshot, which a LibraryTreeBuilder then
    // fills. The last user argument is the home folder's name.
    TimeMachineBuilder tm(disk);
    LibraryTreeBuilder newer(tm.user("Old Mac", "2024-03-05-093015", "Macintosh HD", "alice"));
    // The newer snapshot holds a library without a database but with journals. The tests check
    // that it is found as noDatabase and has hasJournals set.
    newer.journals(newer.noDatabase("Pictures/Photos Library.photoslibrary"), 100, 0);
    LibraryTreeBuilder older(tm.user("Old Mac", "2023-01-10-120000", "Macintosh HD", "alice"));
    older.modern("Pictures/Photos Library.photoslibrary");
    // A snapshot still in progress. The tests expect its library never to be found.
    LibraryTreeBuilder running(tm.user("Old Mac", "2024-06-01-080000.inProgress", "Macintosh HD", "alice"));
    running.modern("Pictures/Unfinished.photoslibrary");
    tm.latest("Old Mac", "2024-03-05-093015");
    // A library at an ordinary place on the backup disk, outside any snapshot, which only a volume
    // walk can find.
    LibraryTreeBuilder(disk).modern("Archive/Loose.photoslibrary");
    const std::string zone = vantor::TimeMachineLocator::currentTimeZone();
    // snapshotStamp is dereferenced unchecked: both stamps are well formed.
    return {disk, vantor::TimeMachineLocator::snapshotStamp("2024-03-05-093015", zone)->date,
            vantor::TimeMachineLocator::snapshotStamp("2023-01-10-120000", zone)->date};
}

// Builds the origin the finder should give a snapshot's library: "Time Machine, " followed by the
// locator's title for that date. The title uses the same time zone and the default locale, so the
// test does not depend on the machine's language.
Origin backupOrigin(platform::Date date) {
    const std::string zone = vantor::TimeMachineLocator::currentTimeZone();
    // The locator titles snapshots in the user's locale of the moment.
    const std::string locale = icu::Locale::getDefault().getName();
    return Origin::timeMachine(date,
                               "Time Machine, " + vantor::TimeMachineLocator::snapshotTitle(date, zone, locale));
}

TEST(LibraryFinderTimeMachine, SnapshotsOnABackupDiskAreSearchedNewestFirst) {
    TempDir dir;
    const auto backup = makeBackupDisk(dir / "TM Disk");
    auto options = walking({backup.disk});
    // The backup disk is both walked and searched as a Time Machine root. Loose comes from the
    // walk; the two snapshot libraries come from the backup search.
    options.timeMachineRoots = {backup.disk};
    options.preferredUserName = "alice";

    const auto run = search(options);
    EXPECT_TRUE(run.result.issues.empty());
    // Three libraries: Loose first, then the snapshots newest first. The in-progress snapshot adds
    // nothing.
    ASSERT_EQ(run.result.libraries.size(), 3u);
    const auto& loose = run.result.libraries[0];
    EXPECT_EQ(loose.url, backup.disk / "Archive/Loose.photoslibrary");
    EXPECT_EQ(loose.origin, Origin::volume());
    const auto& newest = run.result.libraries[1];
    EXPECT_EQ(newest.origin, backupOrigin(backup.newer));
    EXPECT_EQ(newest.format, LibraryFormat::noDatabase);
    EXPECT_TRUE(newest.hasJournals);
    // For a snapshot library, the place text is the origin's title rather than a volume name.
    EXPECT_EQ(newest.placeText(), newest.origin.title);
    EXPECT_TRUE(newest.url.native().find("2024-03-05-093015") != std::string::npos) << newest.url;
    const auto& oldest = run.result.libraries[2];
    EXPECT_EQ(oldest.origin, backupOrigin(backup.older));
    EXPECT_EQ(oldest.format, LibraryFormat::modern);
    // Found through the backups, before the walk: the Time Machine search
    // records them first.
    EXPECT_EQ(run.discovered.back(), loose.url);
}

TEST(LibraryFinderTimeMachine, TheBackupToolIsAskedOnlyThroughItsRunner) {
    TempDir dir;
    const auto backup = makeBackupDisk(dir / "TM Disk");
    FinderOptions options;
    options.askTmutil = true;

    int calls = 0;
    // Stands in for the system backup tool. It must be called once, with "listbackups" and a
    // 15-second timeout, and it answers with the disk path as one line of output. The finder then
    // searches that root and finds the two snapshot libraries. Loose is not among them, because no
    // volume is walked.
    options.tmutilRunner = [&](const std::vector<std::string>& arguments, double timeout) {
        ++calls;
        EXPECT_EQ(arguments, std::vector<std::string>{"listbackups"});
        EXPECT_EQ(timeout, 15.0);
        return backup.disk.native() + "\n";
    };
    auto run = search(options);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(run.result.issues.empty());
    EXPECT_EQ(run.result.libraries.size(), 2u);

    // A failing tool costs one issue with its own message; given roots are still searched.
    const vantor::TmutilRoots::Runner failing = [](const std::vector<std::string>&, double) -> std::string {
        // A throwing runner makes the tool fail. The exact message is taken from TmutilRoots::find
        // with the same runner, so the test does not repeat its wording.
        throw vantor::TmutilRoots::TmutilError(1);
    };
    options.tmutilRunner = failing;
    options.timeMachineRoots = {backup.disk};
    run = search(options);
    const auto toolIssue = vantor::TmutilRoots::find(15.0, failing).issue;
    ASSERT_TRUE(toolIssue);
    EXPECT_EQ(run.result.issues, (std::vector<FindIssue>{{Kind::unreadable, toolIssue->message}}));
    // The explicit root still yields both snapshot libraries despite the tool's failure.
    EXPECT_EQ(run.result.libraries.size(), 2u);

    // Without a runner the system's tool is asked only where it is installed.
    if (!vantor::TmutilRoots::toolExists()) {
        options.tmutilRunner = nullptr;
        options.timeMachineRoots.clear();
        run = search(options);
        EXPECT_TRUE(run.result.issues.empty());
        EXPECT_TRUE(run.result.libraries.empty());
    }
}

TEST(LibraryFinderTimeMachine, ABackupSearchThatTakesTooLongIsReported) {
    TempDir dir;
    const auto backup = makeBackupDisk(dir / "TM Disk");
    FinderOptions options;
    options.timeMachineRoots = {backup.disk};
    options.stallTimeout = 0.1;
    options.volumeBudget = 0.01;  // the limit is 3 × 0.1 s
    // The locate step on the backup disk sleeps 1.5 s, far beyond the 0.3 s limit. The backup
    // search is cut off with one issue and no libraries.
    options.hooks.beforeStep = hangAt(FinderHooks::Step::locate, backup.disk, 1.5);

    const auto run = search(options);
    EXPECT_EQ(run.result.issues,
              (std::vector<FindIssue>{
                  {Kind::volumeUnresponsive,
                   "Searching a Time Machine disk took too long, so its backups were not searched to the end. Look "
                   "again, or choose the library yourself."}}));
    EXPECT_TRUE(run.result.libraries.empty());
}

// ---------------------------------------------------------------------------
// Locked volumes, cancelling, order

snapwarden::LockedVolumes::Runner listing(const std::optional<std::string>& xml) {
    // Fake locked-volume tool that checks its 10-second timeout. A missing XML stands for a tool
    // that gave no answer, which the finder must take as no locked volumes.
    return [xml](double seconds) -> std::optional<snapwarden::LockedVolumes::Bytes> {
        EXPECT_EQ(seconds, 10.0);
        if (!xml) return std::nullopt;
        return snapwarden::LockedVolumes::Bytes(xml->begin(), xml->end());
    };
}

// One container with two volumes, one locked and one not. Only the locked one, Vault, may be
// reported.
const std::string oneLockedVolume = xmlPlist(
    "<dict><key>Containers</key><array><dict><key>Volumes</key><array>"
    "<dict><key>Name</key><string>Vault</string><key>Locked</key><true/></dict>"
    "<dict><key>Name</key><string>Open</string><key>Locked</key><false/></dict>"
    "</array></dict></array></dict>");

const FindIssue vaultLocked = {
    Kind::lockedVolume,
    "The encrypted volume \"Vault\" is locked. Open it in Finder or Disk Utility and enter its password, then look "
    "again."};

TEST(LibraryFinderSearch, LockedVolumesAreReportedWhenTheDiskToolAnswers) {
    FinderOptions options;
    options.lockedVolumeRunner = listing(oneLockedVolume);
    EXPECT_EQ(search(options).result.issues, std::vector<FindIssue>{vaultLocked});
    options.lockedVolumeRunner = listing(std::nullopt);
    EXPECT_TRUE(search(options).result.issues.empty());
}

TEST(LibraryFinderSearch, ACancelEndsTheSearchAtTheNextCheckButLockedVolumesAreStillAsked) {
    TempDir dir;
    LibraryTreeBuilder first(dir / "First");
    first.modern("A.photoslibrary");
    first.modern("Sub/B.photoslibrary");
    LibraryTreeBuilder second(dir / "Second");
    second.modern("C.photoslibrary");
    LibraryTreeBuilder home(dir / "home");
    home.modern("H.photoslibrary");
    auto options = walking({first.root(), second.root()});
    options.lockedVolumeRunner = listing(oneLockedVolume);
    bool toolAsked = false;
    options.askTmutil = true;
    options.tmutilRunner = [&](const std::vector<std::string>&, double) {
        toolAsked = true;
        return std::string();
    };

    // Cancelled while the first volume is walked: the walk ends before its
    // next folder and the second volume is skipped.
    auto cancel = std::make_shared<CancelToken>();
    // Cancels from inside the callback for the first library found, A at the first volume's root.
    // A is still recorded, Sub is never listed and the second volume is skipped. The locked-volume
    // issue is reported regardless.
    auto run = search(options, cancel, [&](const FoundLibrary&) { cancel->cancel(); });
    EXPECT_EQ(urls(run.result), std::vector<fs::path>{first.root() / "A.photoslibrary"});
    EXPECT_EQ(run.result.issues, std::vector<FindIssue>{vaultLocked});

    // Cancelled before it starts: nothing is searched, the backup tool is
    // still asked (its roots are then left alone), locked volumes reported.
    toolAsked = false;
    // The same token is reused and is already cancelled, so this second search starts cancelled.
    // The home folder and the pick added here are never searched.
    options.homeFolders = {home.root()};
    options.picked = {home.root() / "H.photoslibrary"};
    run = search(options, cancel);
    EXPECT_TRUE(run.result.libraries.empty());
    EXPECT_TRUE(toolAsked);
    EXPECT_EQ(run.result.issues, std::vector<FindIssue>{vaultLocked});
}

TEST(LibraryFinderSearch, DuplicatesKeepTheFirstOriginAndTheResultHasItsFinalOrder) {
    TempDir dir;
    const auto backup = makeBackupDisk(dir / "TM Disk");
    LibraryTreeBuilder home(dir / "home" / "alice");
    const fs::path homeB = home.modern("Pictures/B.photoslibrary");
    const fs::path homeA = home.modern("A.photoslibrary");
    LibraryTreeBuilder disk(dir / "Disk");
    const fs::path volZ = disk.modern("Z.photoslibrary");
    const fs::path volY = disk.modern("Sub/Y.photoslibrary");
    const fs::path pickedM = disk.modern("Picked/M.photoslibrary");
    const fs::path pickedK = disk.modern("Other/K.photoslibrary");
    // The home folder is also walked as a volume, so homeA and homeB are met twice. Each keeps the
    // origin of its first discovery, and onFound reports it only once.
    auto options = walking({backup.disk, disk.root(), home.root()});
    options.timeMachineRoots = {backup.disk};
    options.homeFolders = {home.root()};
    // homeA is both picked and in a home place; picks are handled first, so it ends up with the
    // picked origin.
    options.picked = {pickedM, pickedK, homeA};

    const auto run = search(options);
    EXPECT_TRUE(run.result.issues.empty());
    // Discovery: chosen, home, Time Machine, then the walks.
    const fs::path newest = run.result.libraries.at(run.result.libraries.size() - 2).url;
    const fs::path oldest = run.result.libraries.back().url;
    EXPECT_EQ(run.discovered, (std::vector<fs::path>{pickedM, pickedK, homeA, homeB, newest, oldest,
                                                     backup.disk / "Archive/Loose.photoslibrary", volZ, volY}));
    // Final: chosen, home, volume (each by path), then Time Machine, newest first.
    std::vector<std::pair<Origin::Kind, fs::path>> order;
    for (const auto& library : run.result.libraries) order.emplace_back(library.origin.kind, library.url);
    const std::vector<std::pair<Origin::Kind, fs::path>> expected = {
        {Origin::Kind::picked, pickedK},
        {Origin::Kind::picked, pickedM},
        {Origin::Kind::picked, homeA},
        {Origin::Kind::home, homeB},
        {Origin::Kind::volume, backup.disk / "Archive/Loose.photoslibrary"},
        {Origin::Kind::volume, volY},
        {Origin::Kind::volume, volZ},
        {Origin::Kind::timeMachine, newest},
        {Origin::Kind::timeMachine, oldest},
    };
    std::vector<std::pair<Origin::Kind, fs::path>> sortedExpected = expected;
    // Paths within one origin are in plain text order.
    std::sort(sortedExpected.begin(), sortedExpected.begin() + 3,
              [](const auto& a, const auto& b) { return a.second < b.second; });
    std::sort(sortedExpected.begin() + 4, sortedExpected.begin() + 7,
              [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(order, sortedExpected);
    // Index 7 is the newer snapshot and index 8 the older, which shows that Time Machine libraries
    // are ordered by date.
    EXPECT_EQ(run.result.libraries[7].origin, backupOrigin(backup.newer));
    EXPECT_EQ(run.result.libraries[8].origin, backupOrigin(backup.older));
}

// ---------------------------------------------------------------------------
// Real libraries made by Photos

TEST(LibraryFinderRealData, EachSampleLibraryIsFoundWithItsLayout) {
    const fs::path samples = testsupport::sharedDataDir() / "photos-libraries";
    // Reports missing sample data when the shared folder of real libraries is absent, instead of
    // failing on it.
    if (!fs::is_directory(samples)) SAMPLE_DATA_MISSING() << "no sample libraries here";
    TempDir dir;
    const fs::path volume = dir / "Old Mac HD";
    struct Sample {
        const char* name;
        fs::path at;  // where it goes on the fake volume
        LibraryFormat format;
        bool journals;
    };
    // Each sample goes to its own place on the fake volume. An empty place means the volume root,
    // and "a/b/c/d/e/f" is six folders deep, still within the default depth limit.
    const Sample samplesTable[] = {
        {"Test-10.14.6", "Users/alice/Pictures", LibraryFormat::legacy, false},
        {"Test-10.15.7", "Users/alice/Pictures/Archive/2020", LibraryFormat::modern, true},
        {"Test-13.0.0", "", LibraryFormat::modern, true},
        {"Test-14.6.0", "Photos/Current", LibraryFormat::modern, true},
        {"Test-Empty-Library-Ventura-13-5", "a/b/c/d/e/f", LibraryFormat::modern, false},
    };
    for (const auto& sample : samplesTable) {
        const std::string folder = std::string(sample.name) + ".photoslibrary";
        fs::create_directories(volume / sample.at);
        testsupport::copyTree(samples / folder, volume / sample.at / folder);
    }

    const auto run = search(walking({volume}));
    EXPECT_TRUE(run.result.issues.empty());
    ASSERT_EQ(run.result.libraries.size(), std::size(samplesTable));
    for (const auto& sample : samplesTable) {
        const FoundLibrary* found = findByName(run.result, sample.name);
        ASSERT_TRUE(found) << sample.name;
        EXPECT_EQ(found->url, volume / sample.at / (std::string(sample.name) + ".photoslibrary"));
        EXPECT_EQ(found->format, sample.format) << sample.name;
        EXPECT_EQ(found->hasJournals, sample.journals) << sample.name;
        EXPECT_FALSE(found->accessProblem) << sample.name;
        const fs::path database = found->url / "database" / "Photos.sqlite";
        if (sample.format == LibraryFormat::modern) {
            // A modern library reports its database size as exactly the file's size on disk; a
            // legacy one reports no size.
            EXPECT_EQ(found->databaseBytes, static_cast<std::int64_t>(fs::file_size(database))) << sample.name;
        } else {
            EXPECT_FALSE(found->databaseBytes) << sample.name;
        }
        // For a library found by walking a volume, the place text is "On " followed by the
        // volume's name.
        EXPECT_EQ(found->placeText(), "On " + found->volume->name) << sample.name;
    }
}

}  // namespace
