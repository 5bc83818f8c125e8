/*
 * Tests TimeMachineLocator, which searches a list of roots for snapshot folders and gives one
 * access per user home in each complete snapshot. Each access has an id, title and date derived
 * from the snapshot name; listings that fail or time out become issues instead. The static helpers
 * parse snapshot names into stamps, format UTC identifier stamps, and make titles in a given zone
 * and locale. TimeMachineBuilder lays out the disk trees the tests search.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recovery-engine/sources/TimeMachineLocator.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "support/TempDir.h"
#include "support/TimeMachineBuilder.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace vantor;
using testsupport::TempDir;
using testsupport::TimeMachineBuilder;
using Stamp = TimeMachineLocator::SnapshotStamp;

namespace {

// 2024-03-05 09:30:15 UTC
const platform::Date march5 = platform::Date::fromUnix(1709631015);

// UTC and en_US are fixed so expected titles and dates do not depend on the machine; maxDepth
// bounds how many folder levels below a root are searched.
TimeMachineLocator::Options options(std::optional<std::string> preferred = std::nullopt, int maxDepth = 2) {
    TimeMachineLocator::Options o;
    o.timeZone = "UTC";
    o.locale = "en_US";
    o.preferredUserName = std::move(preferred);
    o.directoryTimeout = 10;
    o.maxDepth = maxDepth;
    return o;
}

TimeMachineLocator::Result locate(std::vector<fs::path> roots, TimeMachineLocator::Options o = options()) {
    return TimeMachineLocator(std::move(roots), std::move(o)).locate();
}

std::vector<std::string> ids(const TimeMachineLocator::Result& r) {
    std::vector<std::string> out;
    for (const auto& a : r.accesses) out.push_back(a.source().id);
    return out;
}

std::vector<std::string> titles(const TimeMachineLocator::Result& r) {
    std::vector<std::string> out;
    for (const auto& a : r.accesses) out.push_back(a.source().title);
    return out;
}

// An expected source id: "tm-", the UTC stamp, then a short hash of "user|volume". An empty volume
// gives "alice|".
std::string id(const std::string& stamp, const std::string& userAndVolume) {
    return "tm-" + stamp + "-" + VantorHash::shortID(userAndVolume);
}

}  // namespace

TEST(TimeMachineLocator, SnapshotNames) {
    const auto stamp = [](std::string_view name) { return TimeMachineLocator::snapshotStamp(name, "UTC"); };
    // The second member marks a complete snapshot; a bare name with no suffix counts as complete.
    EXPECT_EQ(stamp("2024-03-05-093015"), (Stamp{march5, true}));
    for (const char* complete : {"2024-03-05-093015.backup", "2024-03-05-093015.PREVIOUS", "2024-03-05-093015.Backup"})
        EXPECT_EQ(stamp(complete), (Stamp{march5, true})) << complete;
    // Only a single ".backup" or ".previous" suffix, in any case, marks a snapshot complete. Any
    // other suffix, an empty one or an extra part still parses, but as incomplete.
    for (const char* incomplete : {"2024-03-05-093015.inProgress", "2024-03-05-093015.", "2024-03-05-093015.backup.x"})
        EXPECT_EQ(stamp(incomplete), (Stamp{march5, false})) << incomplete;
    // Out-of-range fields (month 13, hour 24, minute 60, day 0 or 32), wrong digit counts,
    // trailing text, a missing time and other names give no stamp.
    for (const char* none : {"2024-13-05-093015", "2024-03-05-243015", "2024-03-05-096015", "2024-03-00-093015",
                             "2024-03-32-093015", "2024-3-05-093015", "2024-03-05-0930150", "2024-03-05-093015 ",
                             "2024-03-05-09301\xD9\xA5", "2024-03-05", "Latest", "2024-03-05-093015-1", ""})
        EXPECT_EQ(stamp(none), std::nullopt) << none;

    // Leniently: second 60 and 30 February carry over.
    EXPECT_EQ(stamp("2024-03-05-093060")->date, platform::Date::fromUnix(1709631060));  // 09:31:00
    // Day 32 is rejected outright, but a day valid only in a longer month rolls forward, and
    // second 60 is accepted even though minute 60 is not.
    EXPECT_EQ(stamp("2023-02-30-000000")->date, platform::Date::fromUnix(1677715200));  // 2 March 2023

    // The same name in two zones: two dates; the identifier stamp is UTC.
    const auto plusTwo = TimeMachineLocator::snapshotStamp("2024-03-05-093015", "Etc/GMT-2");
    ASSERT_TRUE(plusTwo);
    // Etc/GMT-2 is two hours ahead of UTC, so the same wall-clock name is 7200 seconds earlier in
    // absolute time, while the id stamp is still formatted in UTC.
    EXPECT_EQ(plusTwo->date, march5 + -7200.0);
    EXPECT_EQ(TimeMachineLocator::snapshotIDStamp(plusTwo->date), "20240305T073015");
    EXPECT_EQ(TimeMachineLocator::snapshotIDStamp(march5), "20240305T093015");
}

TEST(TimeMachineLocator, TitlesUseTheLocaleAndZone) {
    // ICU 72 puts a narrow no-break space (U+202F) before AM/PM.
    EXPECT_EQ(TimeMachineLocator::snapshotTitle(march5, "UTC", "en_US"), "Mar 5, 2024, 9:30\u202FAM");
    // The same instant in Berlin shows an hour later, in the German day-first format with a
    // 24-hour clock.
    EXPECT_EQ(TimeMachineLocator::snapshotTitle(march5, "Europe/Berlin", "de_DE"), "05.03.2024, 10:30");
}

TEST(TimeMachineLocator, FindsCompleteSnapshotsNewestFirst) {
    TempDir dir;
    TimeMachineBuilder disk(dir / "TM");
    disk.user("Mac", "2024-01-01-100000", "Macintosh HD", "alice");
    disk.user("Mac", "2024-03-05-093015", "Macintosh HD", "alice");
    disk.user("Mac", "2023-12-01-080000.previous", "Macintosh HD", "alice");
    disk.user("Mac", "2024-02-01-120000.inProgress", "Macintosh HD", "alice");  // passed over
    disk.latest("Mac", "2024-03-05-093015");
    // User folders named Shared or starting with a dot give no access.
    disk.user("Mac", "2024-03-05-093015", "Macintosh HD", "Shared");
    disk.user("Mac", "2024-03-05-093015", "Macintosh HD", ".hidden");

    const auto result = locate({disk.disk()});
    EXPECT_TRUE(result.issues.empty());
    // Newest first; the .previous snapshot is included and the in-progress one and Latest are not.
    EXPECT_EQ(ids(result), (std::vector<std::string>{id("20240305T093015", "alice|Macintosh HD"),
                                                     id("20240101T100000", "alice|Macintosh HD"),
                                                     id("20231201T080000", "alice|Macintosh HD")}));
    // A literal id pins the short hash, so a change in the hash function shows up here.
    EXPECT_EQ(ids(result)[0], "tm-20240305T093015-b0d51af4");
    const VantorSource& newest = result.accesses[0].source();
    EXPECT_EQ(newest.kind, VantorSourceKind::timeMachine);
    EXPECT_EQ(newest.title, "Time Machine, Mar 5, 2024, 9:30\u202FAM");
    EXPECT_EQ(newest.date, march5);
    const fs::path userFolder = disk.backupdb() / "Mac/2024-03-05-093015/Macintosh HD/Users/alice";
    EXPECT_EQ(newest.location, userFolder.native());
    EXPECT_FALSE(newest.isLocked);
    EXPECT_EQ(newest.osVersion, std::nullopt);
    // The access root is the user's home inside the snapshot, and its list timeout comes from
    // directoryTimeout.
    EXPECT_EQ(result.accesses[0].root(), userFolder);
    EXPECT_EQ(result.accesses[0].listTimeout(), 10);
    EXPECT_FALSE(result.accesses[0].rootIsLibrary());
    EXPECT_TRUE(result.accesses[0].realRoot());
}

TEST(TimeMachineLocator, SeveralUsersAndThePreferredOne) {
    TempDir dir;
    TimeMachineBuilder disk(dir / "TM");
    const std::string emile = "E\xCC\x81mile";  // "Émile", decomposed as a Mac disk stores it
    disk.user("Mac", "2024-03-05-093015", "Macintosh HD", emile);
    disk.user("Mac", "2024-03-05-093015", "Macintosh HD", "Zoe");

    // Sorted by the composed form: "Zoe" before "Émile" (U+00C9).
    EXPECT_EQ(titles(locate({disk.disk()})),
              (std::vector<std::string>{"Time Machine, Mar 5, 2024, 9:30\u202FAM (user Zoe)",
                                        "Time Machine, Mar 5, 2024, 9:30\u202FAM (user " + emile + ")"}));
    // A preferred name matches by canonical equivalence and gives a plain title.
    const auto preferred = locate({disk.disk()}, options("\xC3\x89mile"));
    // When the preferred name matches, only that user remains and the title loses its "(user …)"
    // suffix.
    EXPECT_EQ(titles(preferred), std::vector<std::string>{"Time Machine, Mar 5, 2024, 9:30\u202FAM"});
    // The id is built from the name as stored on disk, not from the preferred spelling.
    EXPECT_EQ(ids(preferred), std::vector<std::string>{id("20240305T093015", emile + "|Macintosh HD")});
    // A preferred name that matches nobody keeps every user.
    EXPECT_EQ(locate({disk.disk()}, options("nobody")).accesses.size(), 2u);

    TimeMachineBuilder single(dir / "Single");
    single.user("Mac", "2024-03-05-093015", "Macintosh HD", "alice");
    // With a single user the title is plain even if the preferred name does not match.
    EXPECT_EQ(titles(locate({single.disk()}, options("nobody"))),
              std::vector<std::string>{"Time Machine, Mar 5, 2024, 9:30\u202FAM"});
}

TEST(TimeMachineLocator, UsersInTheSnapshotAndInAVolume) {
    TempDir dir;
    TimeMachineBuilder disk(dir / "TM");
    disk.user("Mac", "2024-03-05-093015", "", "alice");
    disk.user("Mac", "2024-03-05-093015", "Data", "alice");
    const auto result = locate({disk.disk()});
    // An empty volume means Users sits directly in the snapshot. Both layouts are kept, with ids
    // that differ by the volume part.
    EXPECT_EQ(ids(result), (std::vector<std::string>{id("20240305T093015", "alice|"),
                                                     id("20240305T093015", "alice|Data")}));
}

TEST(TimeMachineLocator, SnapshotFoldersOutsideBackupsBackupdb) {
    TempDir dir;
    TimeMachineBuilder disk(dir / "Disk");
    // A picked folder of dated snapshots, one holding the real snapshot a level down.
    TimeMachineBuilder::userIn(disk.folder("Picked/2024-01-01-100000"), "HD", "alice");
    // The .backup folder one level down is found, and its id stamp matches the outer folder's.
    TimeMachineBuilder::userIn(disk.folder("Picked/2024-02-01-100000/2024-02-01-100000.backup"), "HD", "bob");
    TimeMachineBuilder::userIn(disk.folder("Picked/2024-03-01-100000.inProgress"), "HD", "carol");
    TimeMachineBuilder::userIn(disk.folder("Picked/Other"), "HD", "dave");  // not searched below a backup folder
    const auto result = locate({disk.disk()});
    // carol's in-progress folder and dave's undated folder add nothing.
    EXPECT_EQ(ids(result), (std::vector<std::string>{id("20240201T100000", "bob|HD"),
                                                     id("20240101T100000", "alice|HD")}));

    // A root that is itself a snapshot folder is added directly; an incomplete one gives nothing.
    EXPECT_EQ(locate({disk.disk() / "Picked/2024-01-01-100000"}).accesses.size(), 1u);
    const auto incomplete = locate({disk.disk() / "Picked/2024-03-01-100000.inProgress"});
    EXPECT_TRUE(incomplete.accesses.empty());
    // An incomplete root also raises no issue.
    EXPECT_TRUE(incomplete.issues.empty());
}

TEST(TimeMachineLocator, DepthLimitAndNetworkImages) {
    TempDir dir;
    TimeMachineBuilder disk(dir / "Volumes");
    TimeMachineBuilder deep(dir / "Volumes/One/Two");
    deep.user("Mac", "2024-03-05-093015", "HD", "alice");
    disk.folder("One/Office.sparsebundle");
    disk.folder("One/Two/Home.backupbundle");  // beside Backups.backupdb: no issue

    const auto message = [](const char* name) {
        return "\"" + std::string(name) +
               "\" is a Time Machine backup on a network drive. Double-click it in Finder so macOS opens it, then "
               "scan again.";
    };
    // At depth 0 only the root itself is examined, so neither the snapshot nor the sparsebundle in
    // One is seen.
    const auto shallow = locate({disk.disk()}, options(std::nullopt, 0));
    EXPECT_TRUE(shallow.accesses.empty());
    EXPECT_TRUE(shallow.issues.empty());
    // Depth 1 reaches One, which holds the sparsebundle, but not One/Two, which holds the
    // snapshot.
    const auto one = locate({disk.disk()}, options(std::nullopt, 1));
    EXPECT_TRUE(one.accesses.empty());
    ASSERT_EQ(one.issues.size(), 1u);  // at the depth limit the image is still reported
    EXPECT_EQ(one.issues[0].kind, ScanIssueKind::unreadable);
    EXPECT_EQ(one.issues[0].message, message("Office.sparsebundle"));
    // Depth 2 reaches the Backups.backupdb under One/Two.
    EXPECT_EQ(locate({disk.disk()}, options(std::nullopt, 2)).accesses.size(), 1u);

    // A start-up volume (Users and Applications) and System folders are not descended into.
    TimeMachineBuilder system(dir / "System");
    system.folder("Users");
    system.folder("Applications");
    TimeMachineBuilder(dir / "System/Library").user("Mac", "2024-03-05-093015", "HD", "alice");
    EXPECT_TRUE(locate({system.disk()}).accesses.empty());
}

TEST(TimeMachineLocator, LinksThatLeaveTheRootAreNotFollowed) {
    TempDir dir;
    TimeMachineBuilder outside(dir / "Outside");
    outside.user("Mac", "2024-03-05-093015", "HD", "alice");
    const fs::path strangerHome = outside.folder("stranger");

    TimeMachineBuilder disk(dir / "TM");
    // This link and the next two point outside the searched root and give nothing.
    disk.link("Backups.backupdb/Mac/2024-01-01-100000", outside.snapshot("Mac", "2024-03-05-093015"));
    disk.link("Backups.backupdb/Other", outside.backupdb() / "Mac");
    disk.user("Mac", "2024-02-01-100000", "HD", "bob");
    disk.link("Backups.backupdb/Mac/2024-02-01-100000/HD/Users/stranger", strangerHome);
    // Latest is not a dated name, so it is skipped even though its target lies inside the root.
    disk.link("Backups.backupdb/Mac/Latest", "2024-02-01-100000");
    // A link that stays inside the root is followed.
    disk.link("Backups.backupdb/Mac/2024-02-02-100000", disk.snapshot("Mac", "2024-02-01-100000"));

    const auto result = locate({disk.disk()});
    // The snapshot reached through an inside link gets its own id from the link's name; the
    // skipped links raise no issue.
    EXPECT_EQ(ids(result), (std::vector<std::string>{id("20240202T100000", "bob|HD"),
                                                     id("20240201T100000", "bob|HD")}));
    EXPECT_TRUE(result.issues.empty());
}

TEST(TimeMachineLocator, TheSameSnapshotThroughTwoRootsOnce) {
    TempDir dir;
    TimeMachineBuilder disk(dir / "TM");
    disk.user("Mac", "2024-03-05-093015", "HD", "alice");
    // The first two roots reach the same snapshot. The missing root and the nonexistent folder add
    // no access.
    const auto result = locate({disk.disk(), disk.backupdb() / "Mac", dir / "missing", disk.disk() / "x"});
    EXPECT_EQ(ids(result), std::vector<std::string>{id("20240305T093015", "alice|HD")});
    // The kept root is the path found through Backups.backupdb, not through the second root.
    EXPECT_EQ(result.accesses[0].root(), disk.backupdb() / "Mac/2024-03-05-093015/HD/Users/alice");
}

TEST(TimeMachineLocator, SlowListingBecomesAnIssue) {
    TempDir dir;
    TimeMachineBuilder disk(dir / "Slow");
    for (int i = 0; i < 8000; ++i) {
        // The 8000 long names sit directly in the root, so the first listing already overruns the
        // near-zero timeout.
        const std::string name = (disk.disk() / (std::string(150, 'x') + std::to_string(i))).native();
        close(open(name.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    auto o = options();
    o.directoryTimeout = 0;  // 0.01 seconds
    const auto result = locate({disk.disk()}, o);
    ASSERT_EQ(result.issues.size(), 1u);
    EXPECT_EQ(result.issues[0],
              (ScanIssue{ScanIssueKind::unreadable, std::nullopt, std::nullopt,
                         "\"" + disk.disk().native() +
                             "\" did not respond in time. If it is on a network drive, check the connection and "
                             "scan again."}));
}

TEST(TimeMachineLocator, RefusedFolderBecomesAnIssue) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    TimeMachineBuilder disk(dir / "TM");
    disk.user("Mac", "2024-03-05-093015", "HD", "alice");
    disk.user("Mac", "2024-01-01-100000", "HD", "alice");
    const fs::path closed = disk.backupdb() / "Mac/2024-01-01-100000/HD/Users";
    // Only the older snapshot's Users folder is closed to the unprivileged child.
    chmod(closed.c_str(), 0700);
    const auto result = testsupport::runUnprivileged([&] {
        const auto r = locate({disk.disk()});
        const bool found = r.accesses.size() == 1;
        // The newer snapshot is still found, and the refused folder becomes exactly one
        // permissionDenied issue carrying VantorError's message for that path.
        const bool issue = r.issues == std::vector<ScanIssue>{{ScanIssueKind::permissionDenied, std::nullopt,
                                                               std::nullopt,
                                                               VantorError::permissionDenied(closed.native()).message()}};
        // Bit 1 marks the access count failing, bit 2 the issue check.
        return (found ? 0 : 1) | (issue ? 0 : 2);
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
}
