/*
 * Tests the SafeFile helpers: the error texts, classifying paths without opening them, opening
 * with and without following links, checking that a file lies inside a folder, writeAll, copy, and
 * leaving the source's access time unchanged. The helpers below keep the checks short: sys builds
 * the expected strerror text, modeOf reads permission bits, expectSafeFileError catches the thrown
 * error for inspection, and UmaskGuard sets the process umask for one scope. Each test builds its
 * own tree in a TempDir, so the tests share no files.
 */
#include "exhibit-engine/sqlite/SafeFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using courtleaf::SafeFileError;
namespace SafeFile = courtleaf::SafeFile;
using Kind = courtleaf::SafeFile::Kind;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Expected messages are built from strerror, so they match whatever wording the C library gives
// that number.
std::string sys(int errorNumber) { return std::strerror(errorNumber); }

// lstat reports the path itself, so a symlink's own mode is read, not its target's. Masking with
// 07777 drops the file-type bits: a regular file with st_mode 0100600 gives 0600.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Returns the caught error by value so the caller can check kind, errno and message. Any other
// exception type escapes and fails the test through gtest.
template <class F>
SafeFileError expectSafeFileError(F&& f) {
    try {
        f();
    } catch (const SafeFileError& e) {
        return e;
    }
    // If nothing was thrown, a failure is recorded and an error with an empty name is returned, so
    // the caller's checks still run.
    ADD_FAILURE() << "no SafeFileError thrown";
    return SafeFileError::notARegularFile("");
}

// umask returns the previous mask, which is kept and put back on destruction. Each loop iteration
// of the copy test gets its own mask and leaves the process mask as it found it.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

// Each error factory is paired with its full text. message() and what() must give the same string.
TEST(SafeFileErrorTest, TextsUseTheSystemMessage) {
    struct Case {
        SafeFileError error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {SafeFileError::notARegularFile("chat.db"), "chat.db is not a regular file"},
        {SafeFileError::cannotCreate("copy.db"), "cannot create copy.db"},
        {SafeFileError::cannotOpen("chat.db", EACCES), "cannot open chat.db (" + sys(EACCES) + ")"},
        {SafeFileError::readFailed(EIO), "read failed (" + sys(EIO) + ")"},
        {SafeFileError::writeFailed("copy.db", ENOSPC), "cannot write copy.db (" + sys(ENOSPC) + ")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

// Opening the FIFO, which has no writer, could block, so kind must classify from metadata alone.
// Links to files and folders count as their targets. A dangling link and a link loop are "other",
// not "missing". A path below a regular file also counts as missing.
TEST(SafeFileTest, KindClassifiesWithoutOpening) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "linkToFile");
    fs::create_symlink(dir / "folder", dir / "linkToFolder");
    fs::create_symlink(dir / "nowhere", dir / "linkToMissing");
    fs::create_symlink(dir / "loopB", dir / "loopA");
    fs::create_symlink(dir / "loopA", dir / "loopB");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const std::vector<std::pair<std::string, Kind>> cases = {
        {"file", Kind::regularFile},     {"folder", Kind::directory},
        {"linkToFile", Kind::regularFile}, {"linkToFolder", Kind::directory},
        {"missing", Kind::missing},      {"linkToMissing", Kind::other},
        {"loopA", Kind::other},          {"fifo", Kind::other},
        {"file/below", Kind::missing},   {"missing/below", Kind::missing},
    };
    // Comparing the toString forms makes a failure print kind names rather than enum numbers.
    for (const auto& [name, expected] : cases)
        EXPECT_STREQ(SafeFile::toString(SafeFile::kind(dir / name)), SafeFile::toString(expected)) << name;
}

// The outer folder is opened to everyone so the unprivileged child can reach "locked". "locked"
// itself is left to its owner alone, so the child may not search it, and kind must report
// permissionDenied rather than missing.
TEST(SafeFileTest, KindInAFolderThatMayNotBeSearchedIsPermissionDenied) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    writeFile(dir / "locked" / "file", "x");
    fs::permissions(dir / "locked", fs::perms::owner_all);
    const fs::path target = dir / "locked" / "file";
    // The lambda runs as another user in a child process, and its return value is the exitCode
    // checked below. The macro skips the test when that cannot be arranged.
    auto result = testsupport::runUnprivileged(
        [&] { return SafeFile::kind(target) == Kind::permissionDenied ? 0 : 1; });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(SafeFileTest, LinksAreFollowedOnlyWhereAllowed) {
    TempDir dir;
    writeFile(dir / "file.db", "content");
    fs::create_symlink(dir / "file.db", dir / "link.db");

    EXPECT_TRUE(SafeFile::isRegularFile(dir / "file.db"));
    // The one-argument isRegularFile does not follow links, so a link to a regular file is false.
    // A folder and a missing path are false too.
    EXPECT_FALSE(SafeFile::isRegularFile(dir / "link.db"));
    EXPECT_FALSE(SafeFile::isRegularFile(dir.path()));
    EXPECT_FALSE(SafeFile::isRegularFile(dir / "missing"));

    // openForReading does follow the link and reads the target's bytes.
    platform::UniqueFD fd = SafeFile::openForReading(dir / "link.db");
    ASSERT_TRUE(fd.valid());
    // The descriptor must be blocking for ordinary reads and must be close-on-exec.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "reads must block normally";
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    char buffer[16] = {};
    // "content" is 7 bytes. The zeroed 16-byte buffer keeps the result NUL-terminated for
    // EXPECT_STREQ.
    EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "content");

    EXPECT_TRUE(SafeFile::openForReadingNoFollow(dir / "file.db").valid());
    // The no-follow open refuses the link as not a regular file. The message uses only the file
    // name, not the full path.
    SafeFileError e = expectSafeFileError([&] { SafeFile::openForReadingNoFollow(dir / "link.db"); });
    EXPECT_EQ(e.kind(), SafeFileError::Case::notARegularFile);
    EXPECT_EQ(e.message(), "link.db is not a regular file");
}

TEST(SafeFileTest, OpenFailuresAndNonRegularFiles) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    // The FIFO has no writer: a blocking open would wait forever.
    for (const char* name : {"fifo", "folder"}) {
        SafeFileError e = expectSafeFileError([&] { SafeFile::openForReading(dir / name); });
        EXPECT_EQ(e.message(), std::string(name) + " is not a regular file");
        e = expectSafeFileError([&] { SafeFile::openForReadingNoFollow(dir / name); });
        EXPECT_EQ(e.kind(), SafeFileError::Case::notARegularFile) << name;
    }

    // For a missing file the following open reports cannotOpen with ENOENT kept, while the
    // no-follow open below reports "not a regular file" instead.
    SafeFileError e = expectSafeFileError([&] { SafeFile::openForReading(dir / "missing.db"); });
    EXPECT_EQ(e.kind(), SafeFileError::Case::cannotOpen);
    EXPECT_EQ(e.errorNumber(), ENOENT);
    EXPECT_EQ(e.message(), "cannot open missing.db (" + sys(ENOENT) + ")");
    e = expectSafeFileError([&] { SafeFile::openForReadingNoFollow(dir / "missing.db"); });
    EXPECT_EQ(e.message(), "missing.db is not a regular file");
}

// isRegularFile(file, folder) is true only for a regular file whose resolved location lies inside
// the resolved folder.
TEST(SafeFileTest, ContainmentResolvesLinks) {
    TempDir dir;
    const fs::path lib = dir / "lib";
    writeFile(lib / "a.db", "x");
    writeFile(lib / "sub" / "deep" / "b.db", "x");
    writeFile(dir / "lib-other" / "c.db", "x");
    writeFile(dir / "libx" / "d.db", "x");
    writeFile(dir / "elsewhere" / "e.db", "x");
    fs::create_symlink(dir / "elsewhere", lib / "out");
    fs::create_symlink(lib / "a.db", lib / "link.db");
    fs::create_symlink(lib, dir / "libLink");

    struct Case {
        fs::path file;
        fs::path folder;
        bool inside;
    };
    // lib-other and libx share the text prefix "lib" but are not inside it, so containment is by
    // path component. lib/out/e.db resolves outside lib. link.db is refused even though its target
    // is inside. A link in the folder part, on either side, is resolved. A missing folder or file
    // gives false, and "/" contains everything.
    const std::vector<Case> cases = {
        {lib / "a.db", lib, true},
        {lib / "a.db", lib.string() + "/", true},
        {lib / "sub" / "deep" / "b.db", lib, true},
        {lib / "sub" / "deep" / "b.db", lib.string() + "/", true},
        {lib / "sub" / ".." / "a.db", lib, true},
        {dir / "lib-other" / "c.db", lib, false},
        {dir / "libx" / "d.db", lib, false},
        {lib / "out" / "e.db", lib, false},
        {lib / "link.db", lib, false},
        {dir / "libLink" / "a.db", lib, true},
        {lib / "a.db", dir / "libLink", true},
        {lib / "a.db", dir / "missing", false},
        {lib / "missing.db", lib, false},
        {lib / "a.db", "/", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SafeFile::isRegularFile(c.file, c.folder), c.inside) << c.file << " in " << c.folder;
}

TEST(SafeFileTest, WriteAllWritesEverythingOrFailsWithTheName) {
    TempDir dir;
    // An empty range returns before touching the descriptor.
    EXPECT_NO_THROW(SafeFile::writeAll(-1, std::string_view(), "x"));
    EXPECT_NO_THROW(SafeFile::writeAll(-1, std::span<const std::uint8_t>(), "x"));

    // 3 MiB plus 17 bytes is more than one write call need transfer, so the whole must come out
    // across repeated partial writes.
    const std::string big(3 * 1024 * 1024 + 17, 'q');
    {
        platform::UniqueFD fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        SafeFile::writeAll(fd.get(), big, "out");
    }
    EXPECT_EQ(readFile(dir / "out"), big);

    platform::UniqueFD readOnly(::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC));
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    // Writing to a read-only descriptor fails with EBADF. The error carries the given name "out".
    SafeFileError e = expectSafeFileError([&] { SafeFile::writeAll(readOnly.get(), bytes, "out"); });
    EXPECT_EQ(e.kind(), SafeFileError::Case::writeFailed);
    EXPECT_EQ(e.message(), "cannot write out (" + sys(EBADF) + ")");
}

// Each copy of an empty file must end at exactly 0600. Under umask 0277 a plain create with 0600
// would give 0400, so the result shows the copy does not rely on the umask.
TEST(SafeFileTest, CopyMakesAPrivateFileWhateverTheUmask) {
    TempDir dir;
    writeFile(dir / "empty.db", "");
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        UmaskGuard guard(mask);
        const fs::path to = dir / ("copy-" + std::to_string(mask));
        SafeFile::copy(dir / "empty.db", to);
        EXPECT_EQ(fs::file_size(to), 0u);
        EXPECT_EQ(modeOf(to), 0600u) << "umask " << mask;
    }
}

TEST(SafeFileTest, CopyWithASmallChunkSizeAndAReplacedDestination) {
    TempDir dir;
    std::string content;
    // A pattern of i*7%251 makes misplaced or repeated chunks visible. With a chunk size of 100,
    // the 20000 bytes take 200 chunks.
    for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>(i * 7 % 251));
    writeFile(dir / "source.db", content);
    // The old destination is longer, at 50000 bytes, and has mode 0704. The copy must leave no
    // trailing 'z' bytes and must reset the mode to 0600.
    writeFile(dir / "copy.db", std::string(50000, 'z'));
    fs::permissions(dir / "copy.db", fs::perms::owner_all | fs::perms::others_read);

    SafeFile::copy(dir / "source.db", dir / "copy.db", 100);
    EXPECT_EQ(readFile(dir / "copy.db"), content);
    EXPECT_EQ(modeOf(dir / "copy.db"), 0600u);

    // A link planted at the destination is replaced, never written through.
    writeFile(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "planted.db");
    // The copy takes the link's place instead of opening through it, so "victim" keeps its
    // contents.
    SafeFile::copy(dir / "source.db", dir / "planted.db");
    EXPECT_FALSE(fs::is_symlink(dir / "planted.db"));
    EXPECT_EQ(readFile(dir / "planted.db"), content);
    EXPECT_EQ(readFile(dir / "victim"), "keep");
}

TEST(SafeFileTest, CopyRefusesBeforeCreatingAnything) {
    TempDir dir;
    writeFile(dir / "source.db", "data");
    fs::create_symlink(dir / "source.db", dir / "link.db");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    // A link, a folder, a FIFO and a missing file are all refused as "not a regular file".
    // symlink_status also catches a dangling link, so nothing at all may exist at the destination.
    for (const char* source : {"link.db", "folder", "fifo", "missing.db"}) {
        const fs::path to = dir / (std::string(source) + ".copy");
        SafeFileError e = expectSafeFileError([&] { SafeFile::copy(dir / source, to); });
        EXPECT_EQ(e.message(), std::string(source) + " is not a regular file");
        EXPECT_FALSE(fs::exists(fs::symlink_status(to))) << source;
    }

    // A destination in a folder that does not exist fails with cannotCreate, naming only the file.
    SafeFileError e = expectSafeFileError([&] { SafeFile::copy(dir / "source.db", dir / "no" / "copy.db"); });
    EXPECT_EQ(e.message(), "cannot create copy.db");
    // An existing folder at the destination is refused with cannotCreate and is not replaced.
    e = expectSafeFileError([&] { SafeFile::copy(dir / "source.db", dir / "folder"); });
    EXPECT_EQ(e.kind(), SafeFileError::Case::cannotCreate);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(SafeFileTest, ReadingLeavesTheSourceAccessTimeAlone) {
    TempDir dir;
    const fs::path source = dir / "source.db";
    writeFile(source, std::string(10000, 'a'));
    // An access time older than the modification time is updated by any
    // read under relatime, so a read that is not O_NOATIME shows.
    const timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    // Access time is set to 1000000000 seconds and the modification time is left at the moment of
    // writing, so the access time is the older of the two.
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    // The copy and both opens read the source. The access time must still read 1000000000
    // afterwards.
    SafeFile::copy(source, dir / "copy.db");
    for (bool noFollow : {false, true}) {
        platform::UniqueFD fd = noFollow ? SafeFile::openForReadingNoFollow(source) : SafeFile::openForReading(source);
        char buffer[100];
        ASSERT_EQ(::read(fd.get(), buffer, sizeof buffer), 100);
    }

    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(readFile(dir / "copy.db"), readFile(source));
}
