/*
 * Tests copyWholeFile. A copy of random data must match byte for byte, have mode 0600 and a new
 * inode, and leave the source's size, modification time and contents unchanged, both within one
 * file system and across two. It must also refuse, with WholeFileCopyError, an existing target, a
 * symlink target, a FIFO source and a missing source. expectCopied holds the shared checks, and
 * noise supplies data that repeats from run to run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "exhibit-engine/sqlite/WholeFileCopy.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using courtleaf::copyWholeFile;
using courtleaf::WholeFileCopyError;
using testsupport::TempDir;

namespace {

std::string noise(std::size_t size) {
    // The fixed seed makes every run produce the same bytes. Because each call restarts the
    // generator, data of different sizes shares one prefix.
    std::mt19937_64 rng(27);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// Copies `bytes` from `from` to `to` and checks the copy: the same bytes,
// mode 0600, a file of its own; the original unchanged.
void expectCopied(const fs::path& from, const fs::path& to, const std::string& bytes) {
    testsupport::writeFile(from, bytes);
    ::chmod(from.c_str(), 0644);
    // The source was set to 0644 just before, so a 0600 copy shows that the mode comes from the
    // copy itself and not from the source.
    struct stat before {};
    ASSERT_EQ(::stat(from.c_str(), &before), 0);
    copyWholeFile(from, to);
    EXPECT_EQ(testsupport::readFile(to), bytes) << to;
    struct stat copied {}, after {};
    ASSERT_EQ(::stat(to.c_str(), &copied), 0);
    ASSERT_EQ(::stat(from.c_str(), &after), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0600u);
    // A different inode shows a separate file rather than a second link to the source.
    EXPECT_NE(copied.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    // Seconds and nanoseconds of the modification time are both compared, so even a touch within
    // the same second would be caught.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(testsupport::readFile(from), bytes);
}

}  // namespace

// Sizes around the buffer and the in-kernel chunks, on one file system.
TEST(WholeFileCopyTest, CopiesEveryByteIntoAPrivateFile) {
    TempDir dir("copy");
    // The sizes are 0, 1, 131072 and 3145735 bytes, the last being 3 MiB plus 7, so it does not
    // end on a chunk boundary.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{128 << 10}, std::size_t{(3 << 20) + 7}}) {
        const std::string name = std::to_string(size);
        expectCopied(dir / ("from-" + name), dir / ("to-" + name), noise(size));
    }
}

// Between two file systems copy_file_range declines and sendfile moves the data.
TEST(WholeFileCopyTest, CopiesAcrossFileSystems) {
    const fs::path shm = "/dev/shm";
    TempDir dir("copy-across");
    struct stat a {}, b {};
    // The test runs only when /dev/shm exists, is writable, and sits on a different device from
    // the temporary folder.
    if (::stat(shm.c_str(), &b) != 0 || ::access(shm.c_str(), W_OK) != 0 || ::stat(dir.path().c_str(), &a) != 0 ||
        a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second writable file system at " << shm;
    // The process id in the name keeps parallel runs apart. The target is removed before and after
    // the copy, and removal errors are ignored.
    const fs::path to = shm / ("snapwarden-copy-test-" + std::to_string(::getpid()));
    std::error_code ignored;
    fs::remove(to, ignored);
    expectCopied(dir / "from", to, noise((5 << 20) + 3));
    fs::remove(to, ignored);
}

TEST(WholeFileCopyTest, RefusesWhatItMustNotCopyOrOverwrite) {
    TempDir dir("copy-refused");
    testsupport::writeFile(dir / "from", "new");
    testsupport::writeFile(dir / "there", "kept");
    EXPECT_THROW(copyWholeFile(dir / "from", dir / "there"), WholeFileCopyError);
    // The refused copy leaves the existing target's contents as they were.
    EXPECT_EQ(testsupport::readFile(dir / "there"), "kept");
    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_THROW(copyWholeFile(dir / "from", dir / "link"), WholeFileCopyError);
    // The link is not followed, so its missing target is never created.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    try {
        copyWholeFile(dir / "fifo", dir / "from-fifo");
        ADD_FAILURE() << "a FIFO was copied";
    } catch (const WholeFileCopyError& e) {
        // The message names the source by its file name only, not by its full path.
        EXPECT_EQ(e.message(), "fifo is not a regular file");
    }
    EXPECT_THROW(copyWholeFile(dir / "missing", dir / "from-missing"), WholeFileCopyError);
}
