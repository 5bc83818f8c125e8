/*
 * Tests VantorFS against real files in a TempDir: listing, mapping list failures to ListError
 * cases, a time limit on listing, and kind checks that follow links, stop at links, or stay inside
 * a root. A listing returns every name except "." and "..", sorted by the composed form of each
 * name but keeping the bytes found on disk, with invalid UTF-8 replaced. Cases that need a refused
 * permission run the check in an unprivileged child and are skipped where that child cannot run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "recovery-engine/sources/VantorFS.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace vantor;
using Kind = VantorFS::Kind;
using Case = VantorFS::ListError::Case;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A folder whose listing takes far longer than the 0.01-second floor (many
// long decomposed names, each composed for sorting): it stands in for a disk
// that does not answer.
constexpr int slowCount = 8000;
// Builds 8000 empty files whose names share a 60-times decomposed "é" stem (180 bytes) followed by
// an index, so the files differ only at the end.
fs::path slowFolder(const TempDir& dir) {
    const fs::path folder = dir / "slow";
    fs::create_directories(folder);
    std::string stem;
    for (int i = 0; i < 60; ++i) stem += "e\xCC\x81";  // é, decomposed
    for (int i = 0; i < slowCount; ++i) {
        const std::string name = (folder / (stem + std::to_string(i))).native();
        // O_CREAT makes an empty file with mode 0644; the descriptor is closed at once because
        // only the name matters.
        close(open(name.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    return folder;
}

// Returns the case that list throws; if list returns normally the test is marked failed and
// Case::other is returned only so the caller's comparison still runs.
Case listErrorOf(const fs::path& folder, double timeout) {
    try {
        VantorFS::list(folder, timeout);
    } catch (const VantorFS::ListError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "listing did not fail";
    return Case::other;
}

}  // namespace

TEST(VantorFS, ListsSortedWithHiddenNamesAndWithoutDots) {
    TempDir dir;
    EXPECT_TRUE(VantorFS::list(dir.path(), 10).empty());
    for (const char* name : {"b", "B", "a", ".hidden"}) writeFile(dir / name, "");
    fs::create_directory(dir / "folder");
    // Sorting is by code point: '.' (0x2E) comes before 'B' (0x42), and 'B' before 'a' and 'b'.
    // The empty directory above shows that no entry is listed for "." or "..".
    EXPECT_EQ(VantorFS::list(dir.path(), 10), (VantorFS::Names{".hidden", "B", "a", "b", "folder"}));
}

TEST(VantorFS, SortsByComposedFormAndKeepsTheDiskName) {
    TempDir dir;
    const std::string decomposed = "Jo\x65\xCC\x88l";  // "Joël" as a Mac disk writes it (NFD)
    writeFile(dir / decomposed, "");
    writeFile(dir / "Jof", "");
    // The 0xFF byte is not valid UTF-8, so the listed name carries U+FFFD (EF BF BD) in its place.
    writeFile(dir / std::string("bad\xFF"), "");
    const auto names = VantorFS::list(dir.path(), 10);
    // ë (U+00EB) composed sorts after "f"; the name keeps its decomposed bytes.
    EXPECT_EQ(names, (VantorFS::Names{"Jof", decomposed, "bad\xEF\xBF\xBD"}));
}

TEST(VantorFS, ListErrors) {
    TempDir dir;
    writeFile(dir / "file", "x");
    EXPECT_EQ(listErrorOf(dir / "file", 10), Case::missing);  // ENOTDIR
    EXPECT_EQ(listErrorOf(dir / "nothing", 10), Case::missing);
    EXPECT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(listErrorOf(dir / "fifo", 10), Case::missing);  // never opened as a pipe

    // message() gives the case name; the other case also quotes the text it carries.
    EXPECT_EQ(VantorFS::ListError(Case::timedOut).message(), "timedOut");
    EXPECT_EQ(VantorFS::ListError::other("Input/output error").message(), "other(\"Input/output error\")");
    // readDirectory returns the error in a variant instead of throwing.
    const auto r = VantorFS::readDirectory(dir / "nothing");
    ASSERT_TRUE(std::holds_alternative<VantorFS::ListError>(r));
}

TEST(VantorFS, RefusedFolderIsDenied) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);  // the unprivileged child must reach the folder
    const fs::path closed = dir / "closed";
    fs::create_directory(closed);
    // Mode 0700 lets only the owner enter, so the unprivileged child must be refused.
    chmod(closed.c_str(), 0700);
    const auto result = testsupport::runUnprivileged([closed] {
        const auto r = VantorFS::readDirectory(closed);
        const auto* e = std::get_if<VantorFS::ListError>(&r);
        // The child exits 0 only when the result is a ListError of case denied; a listing or any
        // other case gives 1.
        return e != nullptr && e->kind() == Case::denied ? 0 : 1;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
}

// The waiter returns at its limit; the abandoned listing finishes on its own
// thread and writes into the box it owns.
TEST(VantorFS, ListingThatDoesNotAnswerTimesOut) {
    TempDir dir;
    const fs::path folder = slowFolder(dir);
    // A zero, negative or NaN limit counts as already spent: each call must report timedOut, and
    // must return within five seconds instead of waiting for the listing.
    for (double limit : {0.0, -1.0, std::nan("")}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(listErrorOf(folder, limit), Case::timedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // With a 60-second limit the same folder lists all 8000 names, so the time-outs above came
    // from the limit and not from a broken folder.
    EXPECT_EQ(VantorFS::list(folder, 60).size(), std::size_t(slowCount));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the abandoned listings end
}

TEST(VantorFS, Kinds) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(VantorFS::kind(dir / "file"), Kind::regularFile);
    EXPECT_EQ(VantorFS::kind(dir / "folder"), Kind::directory);
    // kind follows the link to its target, while linkKind reports the link itself as other.
    EXPECT_EQ(VantorFS::kind(dir / "link"), Kind::regularFile);
    EXPECT_EQ(VantorFS::linkKind(dir / "link"), Kind::other);
    EXPECT_EQ(VantorFS::kind(dir / "dangling"), Kind::missing);
    EXPECT_EQ(VantorFS::kind(dir / "file" / "below"), Kind::missing);  // ENOTDIR counts as missing
    EXPECT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(VantorFS::kind(dir / "fifo"), Kind::other);
}

TEST(VantorFS, KindWithinTheRoot) {
    TempDir dir;
    // The root is resolved first so that resolved link targets, which have no symlinked parts, can
    // be compared with it.
    const fs::path root = *VantorFS::realPath(dir / ".");
    fs::create_directories(root / "tree" / "inner");
    fs::create_directories(root / "treeSibling");
    writeFile(root / "tree" / "inner" / "file", "x");
    writeFile(root / "outside", "x");
    const fs::path tree = root / "tree";
    fs::create_symlink(tree / "inner" / "file", tree / "toInside");
    fs::create_symlink(root / "treeSibling", tree / "toSibling");
    fs::create_symlink(root / "outside", tree / "toOutside");
    fs::create_symlink(tree / "missing", tree / "dangling");
    fs::create_symlink(tree / "inner", tree / "linkedFolder");

    // With a root given, a path counts only if it resolves inside that root: links that leave it
    // give other, a dangling link still gives missing, and passing through a linked folder inside
    // the root is allowed.
    EXPECT_EQ(VantorFS::kind(tree / "toInside", tree), Kind::regularFile);
    EXPECT_EQ(VantorFS::kind(tree / "linkedFolder" / "file", tree), Kind::regularFile);
    EXPECT_EQ(VantorFS::kind(tree / "toSibling", tree), Kind::other);  // "/treeSibling" begins with "/tree"
    EXPECT_EQ(VantorFS::kind(tree / "toOutside", tree), Kind::other);
    EXPECT_EQ(VantorFS::kind(tree / "dangling", tree), Kind::missing);
    EXPECT_EQ(VantorFS::kind(tree, tree), Kind::directory);
    EXPECT_EQ(VantorFS::kind(tree / "toOutside", "/"), Kind::regularFile);
    // A trailing slash on the root does not change the check.
    EXPECT_EQ(VantorFS::kind(tree / "toInside", tree.native() + "/"), Kind::regularFile);

    EXPECT_TRUE(VantorFS::isWithin("/", "/"));
    EXPECT_TRUE(VantorFS::isWithin("/a/b/c", "/a/b/"));
    // The check goes by whole components, so "/a/bc" is not inside "/a/b".
    EXPECT_FALSE(VantorFS::isWithin("/a/bc", "/a/b"));
}

// openProbe does not follow a final link (the link gives other), opens a FIFO without blocking and
// reports it as regularFile, and reports an absent path as missing.
TEST(VantorFS, OpenProbe) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(VantorFS::openProbe(dir / "file"), Kind::regularFile);
    EXPECT_EQ(VantorFS::openProbe(dir / "link"), Kind::other);
    EXPECT_EQ(VantorFS::openProbe(dir / "fifo"), Kind::regularFile);  // and it did not block
    EXPECT_EQ(VantorFS::openProbe(dir / "none"), Kind::missing);

    writeFile(dir / "secret", "x");
    chmod((dir / "secret").c_str(), 0600);
    // Mode 0755 on the folder lets the child reach the file, while mode 0600 on the file refuses
    // it.
    chmod(dir.path().c_str(), 0755);
    const fs::path secret = dir / "secret";
    const auto result = testsupport::runUnprivileged(
        [secret] { return VantorFS::openProbe(secret) == Kind::permissionDenied ? 0 : 1; });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
}
