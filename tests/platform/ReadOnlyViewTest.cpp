// Reading files that are not ours keeps their access times: O_NOATIME is
// refused there, so the read goes through a read-only view. Tried as an
// unprivileged user on a strictatime tmpfs, where every plain read moves the
// access time.
#include <gtest/gtest.h>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Files.h"
#include "platform/ReadOnlyView.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;

namespace {

timespec accessTime(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_atim;
}

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void ageAccessTime(const fs::path& path) {
    timespec times[2];
    times[0].tv_sec = 1'000'000'000;
    times[0].tv_nsec = 0;
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_OMIT;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// 0: read, and its content was right; other values say what went wrong.
int readAll(int fd, const std::string& expected) {
    if (fd < 0) return 10;
    char buffer[64] = {};
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    return got >= 0 && std::string(buffer, std::size_t(got)) == expected ? 0 : 11;
}

}  // namespace

TEST(ReadOnlyView, ReadsOfAnotherUsersFilesKeepTheirAccessTimes) {
    if (!testsupport::canDropPrivileges()) GTEST_SKIP() << "cannot run a child unprivileged here";
    testsupport::TempDir dir("atime");
    const fs::path mountPoint = dir / "strict";
    fs::create_directories(mountPoint);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);  // the child must reach it

    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_STRICTATIME, "mode=0755,size=1m") != 0)
            return std::string("mount: ") + std::strerror(errno);
        const fs::path folder = mountPoint / "library";
        fs::create_directories(folder);
        const fs::path file = folder / "photo.jpg";
        testsupport::writeFile(file, "pixels");
        ::chmod(file.c_str(), 0644);

        std::string problems;
        // A plain read moves the access time here: the setting is right.
        ageAccessTime(file);
        const timespec before = accessTime(file);
        auto plain = testsupport::runUnprivileged([&] {
            return readAll(::open(file.c_str(), O_RDONLY | O_CLOEXEC), "pixels");
        });
        if (!plain.ran) return "unprivileged: " + plain.why;
        if (plain.exitCode != 0) problems += "plain read failed\n";
        if (same(accessTime(file), before)) problems += "a plain read kept the access time: not strictatime\n";

        // Through the engine's open: kept.
        ageAccessTime(file);
        const timespec aged = accessTime(file);
        auto kept = testsupport::runUnprivileged([&] {
            if (!platform::ReadOnlyView::available()) return 20;
            const int fd = platform::openNoAtime(file, O_RDONLY | O_NOFOLLOW);
            const int read = readAll(fd, "pixels");
            if (read != 0) return read;
            // A folder listing too.
            const int folderFD = platform::openNoAtime(folder, O_RDONLY | O_DIRECTORY);
            if (folderFD < 0) return 12;
            ::close(folderFD);
            return 0;
        });
        if (!kept.ran) return "unprivileged: " + kept.why;
        if (kept.exitCode == 20) return "no view";
        if (kept.exitCode != 0) problems += "read through the view failed: " + std::to_string(kept.exitCode) + "\n";
        if (!same(accessTime(file), aged)) problems += "the read changed the access time\n";
        return problems;
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    if (result.failure.rfind("mount: ", 0) == 0) GTEST_SKIP() << "tmpfs: " << result.failure;
    if (result.failure == "no view")
        GTEST_SKIP() << "user namespaces are not available here: plain reads change access times";
    EXPECT_EQ(result.failure, "");
}
