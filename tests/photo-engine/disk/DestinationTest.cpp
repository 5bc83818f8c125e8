/*
 * Tests DiskLook, which describes a destination folder's volume and free space and tells whether a
 * path is a reachable folder, each bounded by a silence limit. Results from the standard probes
 * are checked against VolumeInspector on a real temporary folder. Swapped-in probes fake an
 * unknown free space or a disk that never answers. The hanging probes block on a shared Hang
 * signal, which each such test sets at its end so the abandoned bodies can return.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "photo-engine/disk/DiskLook.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "platform/Thread.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace snapwarden;

namespace {

// Short timing for the looks, so the tests that expect an answer are not slowed by the polling.
constexpr PatienceTiming fast{0.01, 0.2};
// A silence limit far above what a local temporary folder needs, so tests that expect an answer do
// not stall on a slow machine.
constexpr double generous = 20.0;

// Probes whose disk never answers until released. Shared: the abandoned body
// of a look still holds them after the look has answered.
struct Hang {
    platform::Signal release;
};

// Starts from the standard probes and replaces only volumeInfo and kind. A look that reaches
// either one blocks until release is set. Each lambda holds its own copy of the shared_ptr, so the
// Hang outlives the test body.
DiskLook::Probes hangingProbes(const std::shared_ptr<Hang>& hang) {
    auto probes = DiskLook::Probes::standard();
    probes.volumeInfo = [hang](const fs::path&) -> std::optional<VolumeInfo> {
        hang->release.wait();
        return std::nullopt;
    };
    probes.kind = [hang](const fs::path&, bool) {
        hang->release.wait();
        return FS::Kind::directory;
    };
    return probes;
}

// Uses the steady clock, so wall-clock adjustments cannot skew the limit checks.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(DiskLook, DescribesTheVolumeOfADestinationAndItsFreeSpace) {
    testsupport::TempDir dir("look");
    const auto look = DiskLook::destination(dir.path(), generous, fast);
    ASSERT_TRUE(look.has_value());
    const auto volume = VolumeInspector::info(dir.path());
    ASSERT_TRUE(volume.has_value());
    EXPECT_EQ(look->volume.mountPoint, volume->mountPoint);
    EXPECT_EQ(look->volume.rawFileSystemName, volume->rawFileSystemName);
    EXPECT_EQ(look->volume.fileSystem, volume->fileSystem);
    ASSERT_TRUE(look->freeBytes.has_value());
    EXPECT_GT(*look->freeBytes, 0);

    // A path that does not exist yields no destination at all, not one with empty facts.
    EXPECT_FALSE(DiskLook::destination(dir / "missing", generous, fast).has_value());
}

TEST(DiskLook, KeepsTheVolumeWhenTheFreeSpaceIsUnknown) {
    testsupport::TempDir dir("look");
    auto probes = DiskLook::Probes::standard();
    // Only free space fails here; the volume probe stays standard, so the look must still succeed.
    probes.freeBytes = [](const fs::path&) -> std::optional<std::int64_t> { return std::nullopt; };
    const auto look = DiskLook::destination(dir.path(), generous, fast, probes);
    ASSERT_TRUE(look.has_value());
    EXPECT_FALSE(look->freeBytes.has_value());

    // A known zero must differ from unknown free space, which shows that equality compares
    // presence as well as value.
    DiskLook::Destination known = *look;
    known.freeBytes = 0;
    EXPECT_NE(known, *look);  // absent and present are not equal
    EXPECT_EQ(*look, *look);
}

TEST(DiskLook, ADiskThatDoesNotAnswerGivesNothingAfterTheLimit) {
    testsupport::TempDir dir("look");
    auto hang = std::make_shared<Hang>();
    const auto probes = hangingProbes(hang);

    auto start = std::chrono::steady_clock::now();
    // With a 0.3 s limit and probes that never answer, the call must come back empty no sooner
    // than the limit and well before 5 s. So it gives up on the hung probe instead of waiting for
    // it.
    EXPECT_FALSE(DiskLook::destination(dir.path(), 0.3, fast, probes).has_value());
    double took = secondsSince(start);
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 5.0);

    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DiskLook::isReachableFolder(dir.path(), 0.3, fast, probes));
    took = secondsSince(start);
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 5.0);

    // Lets the abandoned probe bodies of both calls return, so their threads end.
    hang->release.set();
}

TEST(DiskLook, ReachableFolders) {
    testsupport::TempDir dir("look");
    fs::create_directory(dir / "folder");
    testsupport::writeFile(dir / "file", "x");
    // The symlinks check that links are followed to what they name: a link to a folder counts,
    // while links to a file or to nothing do not.
    fs::create_directory_symlink(dir / "folder", dir / "link-to-folder");
    fs::create_symlink(dir / "file", dir / "link-to-file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    const struct {
        const char* name;
        bool reachable;
    } cases[] = {
        {"folder", true},        {"link-to-folder", true}, {"file", false},
        {"link-to-file", false}, {"dangling", false},      {"missing", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiskLook::isReachableFolder(dir / c.name, generous, fast), c.reachable) << c.name;
}

}  // namespace
