// A real export into a small disk that fills up during the run ends as a full
// disk, keeping what was saved.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "photo-engine/export/Exporter.h"
#include "photo-engine/scan/LibraryScanner.h"
#include "app/views/ViewTexts.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"

namespace {

using namespace snapwarden;
namespace fs = std::filesystem;

// A private mount namespace lets a 48 MB tmpfs be mounted without touching the rest of the system.
// The export writes into it while a hook takes all the space that remains.
TEST(ExportFullDisk, ADestinationThatFillsUpEndsAsFullWithWhatWasSaved) {
    const fs::path data = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries" / "Test-14.6.0.photoslibrary";
    if (!fs::is_directory(data)) {
        if (std::getenv("CI")) FAIL() << "sample library missing";
        GTEST_SKIP() << "no sample library";
    }
    testsupport::TempDir dir("full");
    testsupport::copyTree(data, dir / data.filename());
    // The scan runs once, before the namespace is entered, and the lambda copies the result into
    // the exporter.
    const LibraryScanResult scan = LibraryScanner(180).scan(dir / data.filename());
    const fs::path point = dir / "Small disk";
    fs::create_directories(point);

    // The lambda returns an empty string on success and a failure message otherwise, which comes
    // back as result.failure.
    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=48m") != 0)
            return std::string("mount: ") + std::strerror(errno);
        Exporter exporter;
        exporter.scan = scan;
        // After the first copy, something else takes the rest of the disk.
        const fs::path filler = point / "filler";
        // This runs only after item 0. It writes 1 MiB blocks until a write fails, then writes
        // 4096, 2048 and so on down to 1 byte until each size fails. That leaves the tmpfs with no
        // free byte, so a later copy meets a full disk.
        exporter.settings.hooks.afterItem = [filler](int index) {
            if (index != 0) return;
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            std::string block(1 << 20, 'x');
            while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
            }
            for (std::size_t size = 4096; fd >= 0 && size >= 1; size /= 2)
                while (::write(fd, block.data(), size) > 0) {
                }
            if (fd >= 0) ::close(fd);
        };
        // A pass needs all of these: the destinationFull kind, at least one item and some bytes
        // counted, a folder kept on disk, the "not finished" heading, and "full" in the summary.
        const ExportOutcome outcome = exporter.exportTo(point);
        if (outcome.state.kind != ExportOutcome::State::Kind::destinationFull)
            return "ended as " + std::string(toString(outcome.state.kind)) + ": " + outcome.summary();
        if (outcome.exportedItems < 1 || outcome.bytesWritten <= 0)
            return "nothing counted as saved: " + std::to_string(outcome.exportedItems);
        if (!outcome.folder || !fs::is_directory(*outcome.folder)) return "no folder kept";
        if (ViewTexts::outcomeHeading(outcome) != QStringLiteral("Export not finished")) return "wrong heading";
        if (outcome.summary().find("full") == std::string::npos) return "summary: " + outcome.summary();
        return {};
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    // A mount failure means tmpfs is not available here, so the test is skipped rather than
    // failed.
    if (result.failure.starts_with("mount: ")) GTEST_SKIP() << "tmpfs: " << result.failure;
    EXPECT_EQ(result.failure, "");
}

}  // namespace
