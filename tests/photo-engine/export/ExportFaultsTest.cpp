// Disks that fail under a running export: a destination that fills up,
// becomes read only or disappears, a library disk that disappears, and files
// the user may not read. Each ends as the outcome says, leaves an unfinished
// folder where it can, and the next export of the same plan finishes it.
//
// Mounts happen in a private mount namespace of a forked child, which answers
// what went wrong as text (empty when all was as expected).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "photo-engine/export/Exporter.h"
#include "support/ExporterFixtures.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

using namespace snapwarden;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

using Kind = ExportOutcome::State::Kind;

// Returns an empty string on success or one line of errno text on failure. Callers add the results
// together and keep going.
std::string bindMount(const fs::path& from, const fs::path& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "bind " + to.string() + ": " + std::strerror(errno) + "\n";
    return "";
}

// MNT_DETACH unmounts lazily, so it succeeds even while the exporter still holds files open under
// the mount point. The path then shows the folder below.
std::string detach(const fs::path& mountPoint) {
    if (::umount2(mountPoint.c_str(), MNT_DETACH) != 0)
        return "umount " + mountPoint.string() + ": " + std::strerror(errno) + "\n";
    return "";
}

// Compares the whole state, kind and text, and reports the actual kind with its summary beside the
// expected one.
std::string expectState(const ExportOutcome& outcome, const ExportOutcome::State& state) {
    if (outcome.state == state) return "";
    return "state " + std::string(toString(outcome.state.kind)) + " (" + outcome.summary() + "), expected " +
           std::string(toString(state.kind)) + " " + state.text + "\n";
}

// The clean export of the same library, for comparison.
std::map<std::string, std::string> cleanExport(const LibraryScanResult& scan, const fs::path& folder) {
    fs::create_directories(folder);
    const auto outcome = testsupport::makeExporter(scan).exportTo(folder);
    // Gives an empty map when no folder was made, and that never matches a finished tree.
    if (!outcome.folder) return {};
    return testsupport::treeContents(*outcome.folder);
}

// Runs the same export again and compares the finished folder with `reference`.
std::string continuesToTheEnd(const LibraryScanResult& scan, const fs::path& destination,
                              const std::map<std::string, std::string>& reference) {
    const auto outcome = testsupport::makeExporter(scan).exportTo(destination);
    std::string problems = expectState(outcome, ExportOutcome::State::of(Kind::finished));
    // Carrying on must reuse "Holiday export" and not open a new numbered folder. The contents are
    // compared only when the folder is right.
    if (outcome.folder != destination / "Holiday export") problems += "not continued in the same folder\n";
    else if (testsupport::treeContents(*outcome.folder) != reference) problems += "the folder differs from a clean export\n";
    return problems;
}

}  // namespace

// The 3 MiB tmpfs fills up during the run, and the export must stop as destinationFull. It must
// leave an unfinished folder with a readable state file and at least one saved item.
TEST(ExportFaultsTest, DestinationThatFillsUp) {
    TempDir dir;
    testsupport::ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    const auto reference = cleanExport(scan, dir / "clean");
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);

    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", dest.c_str(), "tmpfs", 0, "size=3m") != 0)
            return std::string("mount tmpfs: ") + std::strerror(errno);
        Exporter exporter = testsupport::makeExporter(scan);
        exporter.settings.checkFreeSpace = false;  // the estimate would refuse at once
        const auto outcome = exporter.exportTo(dest);
        std::string problems = expectState(outcome, ExportOutcome::State::of(Kind::destinationFull));
        const fs::path unfinished = dest / "Holiday export (incomplete)";
        if (outcome.folder != unfinished) problems += "no unfinished folder\n";
        if (!Exporter::readState(unfinished)) problems += "no state file\n";
        if (outcome.exportedItems < 1) problems += "nothing saved before the disk was full\n";
        // MS_REMOUNT resizes the same tmpfs to 64 MiB and keeps its files, so the second run can
        // carry on from them.
        if (::mount("tmpfs", dest.c_str(), "tmpfs", MS_REMOUNT, "size=64m") != 0)
            return problems + "remount: " + std::strerror(errno);
        return problems + continuesToTheEnd(scan, dest, reference);
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}

TEST(ExportFaultsTest, DestinationThatBecomesReadOnly) {
    TempDir dir;
    testsupport::ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    const auto reference = cleanExport(scan, dir / "clean");
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);
    const fs::path root = dest / "Holiday export (incomplete)";

    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        std::string problems;
        Exporter exporter = testsupport::makeExporter(scan);
        // After the third item the export folder turns read only (a read-only
        // mount over it: the volume itself stays the one that was there).
        exporter.settings.hooks.afterItem = [&](int i) {
            // The hook gets the item index from 0, so 2 is the third item, which matches the count
            // of 3 expected below.
            if (i != 2) return;
            // Binding the folder onto itself makes it a mount of its own, so only it can be
            // remounted read only.
            problems += bindMount(root, root);
            if (::mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                problems += std::string("read-only remount: ") + std::strerror(errno) + "\n";
        };
        const auto outcome = exporter.exportTo(dest);
        problems += expectState(outcome, ExportOutcome::State::failed(std::string("writing failed: ") +
                                                                      std::strerror(EROFS)));
        if (outcome.exportedItems != 3) problems += "saved " + std::to_string(outcome.exportedItems) + " items\n";
        // Detaching removes the read-only layer and shows the writable folder below it again.
        problems += detach(root);
        return problems + continuesToTheEnd(scan, dest, reference);
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}

TEST(ExportFaultsTest, DestinationThatDisappears) {
    TempDir dir;
    testsupport::ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    const auto reference = cleanExport(scan, dir / "clean");
    const fs::path disk = dir / "disk";
    const fs::path dest = dir / "dest";
    fs::create_directories(disk);
    fs::create_directories(dest);

    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        // dest shows the disk folder only through this bind. After the detach on the third item,
        // dest is an empty plain folder.
        std::string problems = bindMount(disk, dest);
        Exporter exporter = testsupport::makeExporter(scan);
        exporter.settings.hooks.afterItem = [&](int i) {
            if (i == 2) problems += detach(dest);
        };
        const auto outcome = exporter.exportTo(dest);
        problems += expectState(outcome, ExportOutcome::State::of(Kind::destinationGone));
        // Nothing more was written to the disk that went away.
        if (fs::exists(disk / "Holiday export (incomplete)" / "Snapwarden report (not finished).csv"))
            problems += "an unfinished report was written to a disk that is gone\n";
        // Binding again brings the unfinished folder back at dest for the second run.
        problems += bindMount(disk, dest);
        return problems + continuesToTheEnd(scan, dest, reference);
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}

TEST(ExportFaultsTest, LibraryDiskThatDisappears) {
    TempDir dir;
    const fs::path disk = dir / "disk";
    const fs::path volume = dir / "volume";
    const fs::path dest = dir / "dest";
    fs::create_directories(disk);
    fs::create_directories(volume);
    fs::create_directories(dest);

    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        // The library itself sits on the bind mount, so the scan and the clean reference are both
        // made inside the namespace.
        std::string problems = bindMount(disk, volume);
        testsupport::ExportLibrary lib(volume);
        const auto scan = lib.scan();
        const auto reference = cleanExport(scan, dir / "clean");
        Exporter exporter = testsupport::makeExporter(scan);
        exporter.settings.hooks.afterItem = [&](int i) {
            if (i == 2) problems += detach(volume);
        };
        const auto outcome = exporter.exportTo(dest);
        problems += expectState(outcome, ExportOutcome::State::of(Kind::sourceGone));
        // The destination is still present here, so an unfinished report is required.
        if (!fs::exists(dest / "Holiday export (incomplete)" / "Snapwarden report (not finished).csv"))
            problems += "no unfinished report\n";
        problems += bindMount(disk, volume);
        return problems + continuesToTheEnd(scan, dest, reference);
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}

TEST(ExportFaultsTest, UnreadableFileIsSkippedAndTheExportFinishes) {
    TempDir dir;
    testsupport::ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);
    // Others get read and search rights on the whole tree so that the unprivileged user can reach
    // the library. After that, one original is cut back to owner-only read, so reading it fails
    // with EACCES.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const Asset& secret = scan.snapshot.assets[1];  // IMG_0002.HEIC
    fs::permissions(lib.path() / "originals" / secret.directory / secret.fileName, fs::perms::owner_read,
                    fs::perm_options::replace);
    // The destination belongs to the unprivileged user so that the export can write there.
    ASSERT_EQ(::chown(dest.c_str(), testsupport::unprivilegedUid(), testsupport::unprivilegedGid()), 0);

    const auto result = testsupport::runUnprivileged([&] {
        // Each failed check sets its own bit in the exit code, and the message below says which
        // bit means what.
        const auto outcome = testsupport::makeExporter(scan).exportTo(dest);
        int failures = 0;
        if (!outcome.isFinished()) failures |= 1;
        const std::string reason = std::string("Could not read the file: ") + std::strerror(EACCES);
        bool named = false;
        for (const auto& skipped : outcome.skipped) named |= skipped.reason == reason && skipped.name == "IMG_0002.HEIC";
        if (!named) failures |= 2;
        if (testsupport::readFile(dest / "Holiday export" / "Snapwarden report.csv").find(reason) == std::string::npos)
            failures |= 4;
        // The skipped file must not reach its album path as a copy.
        if (fs::exists(dest / "Holiday export" / "Albums/Trips/Summer/IMG_0002.HEIC")) failures |= 8;
        return failures;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0) << "1: not finished, 2: not skipped with its reason, 4: not in the report, "
                                     "8: a copy was made";
}

// Another path to the library folder (here a bind mount; on a case-insensitive
// disk, another letter case) is still the library.
TEST(ExportFaultsTest, LibraryReachedThroughAnotherPathIsRefused) {
    TempDir dir;
    testsupport::ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    const fs::path alias = dir / "alias";
    fs::create_directories(alias);
    // The "inside" subfolder lets a destination below the library be tried through the alias too.
    fs::create_directories(lib.path() / "inside");

    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        std::string problems = bindMount(lib.path(), alias);
        // Both the alias itself and a folder inside it must be refused before anything is written.
        for (const fs::path& destination : {alias, alias / "inside"}) {
            const auto outcome = testsupport::makeExporter(scan).exportTo(destination);
            problems += expectState(outcome, ExportOutcome::State::cannotStart(
                                                 "that folder is inside the library, and Snapwarden never writes "
                                                 "there. Choose another folder"));
        }
        // This confirms that the refusal left no unfinished folder inside the library.
        if (fs::exists(lib.path() / "inside" / "Holiday export (incomplete)")) problems += "wrote into the library\n";
        return problems;
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}
