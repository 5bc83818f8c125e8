#include "photo-engine/disk/ChunkCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "photo-engine/disk/DiskPatience.h"
#include "platform/Files.h"
#include "platform/Thread.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace snapwarden;
using ChunkCopy::Failure;

namespace {

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::optional<double> noLimit = std::nullopt;
// Small timing so that waits in tests take a fraction of a second.
constexpr PatienceTiming fast{0.01, 0.2};

// Bytes that differ from block to block, so a misplaced chunk shows.
std::string patterned(std::size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

struct Mode {
    const char* name;
    std::optional<double> limit;
};
// Both ways of reading: on the calling thread, and behind a reader thread.
const Mode modes[] = {{"caller's thread", noLimit}, {"reader thread", 30.0}};

ChunkCopy::Result copyPlain(const fs::path& from, const fs::path& to, std::optional<double> limit,
                            const ChunkCopy::Hooks& hooks = {},
                            const std::shared_ptr<ChunkCopy::KeepGoing>& keepGoing = nullptr) {
    return ChunkCopy::copy(from, to, std::make_shared<Heartbeat>(), nullptr, hooks, false,
                           keepGoing, limit, {}, {}, fast);
}

bool overlaps(std::int64_t offset, std::size_t length, std::int64_t start, std::int64_t end) {
    return offset < end && offset + std::int64_t(length) > start;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A read-fault hook that blocks until released, as a read from a vanished
// disk does. Owned by shared_ptr: the reader thread may outlive the test body.
struct Hang {
    platform::Signal entered;
    platform::Signal release;
};

class ChunkCopyTest : public ::testing::Test {
protected:
    void SetUp() override { previousMask = ::umask(022); }
    void TearDown() override { ::umask(previousMask); }
    testsupport::TempDir dir{"chunkcopy"};
    mode_t previousMask = 0;
};

TEST_F(ChunkCopyTest, CopiesAreByteIdenticalWithMode0644) {
    const std::size_t sizes[] = {0,       1,           4095,        4096,          4097,
                                 MiB - 1, std::size_t(MiB), MiB + 1, 5 * MiB / 2, 5 * MiB + 123};
    for (const Mode& mode : modes) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::string(mode.name) + ", size " + std::to_string(size));
            const std::string bytes = patterned(size, unsigned(size));
            const fs::path from = dir / ("src-" + std::to_string(size));
            const fs::path to = dir / ("dst-" + std::to_string(size) + "-" + (mode.limit ? "r" : "c"));
            if (!fs::exists(from)) testsupport::writeFile(from, bytes);

            const auto result = copyPlain(from, to, mode.limit);
            ASSERT_TRUE(result.succeeded()) << result;
            EXPECT_EQ(result.bytes(), std::int64_t(size));
            EXPECT_TRUE(testsupport::readFile(to) == bytes);
            struct stat st {};
            ASSERT_EQ(::stat(to.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
    }
}

TEST_F(ChunkCopyTest, ReadsWholeChunksAndReportsEachOne) {
    const std::string bytes = patterned(5 * MiB / 2);
    testsupport::writeFile(dir / "src", bytes);
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        std::vector<std::pair<std::int64_t, std::size_t>> reads;
        std::vector<std::int64_t> afterChunk;
        std::vector<std::size_t> written;
        std::string seen;
        ChunkCopy::Hooks hooks;
        hooks.readFault = [&](std::int64_t offset, std::size_t length) -> std::optional<int> {
            reads.emplace_back(offset, length);
            return std::nullopt;
        };
        hooks.afterChunk = [&](std::int64_t total) { afterChunk.push_back(total); };
        const fs::path to = dir / (mode.limit ? "dst-r" : "dst-c");
        const auto result = ChunkCopy::copy(
            dir / "src", to, std::make_shared<Heartbeat>(), nullptr, hooks, true, nullptr,
            mode.limit,
            [&](std::span<const std::byte> chunk) {
                seen.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            },
            [&](std::size_t size) { written.push_back(size); }, fast);
        ASSERT_TRUE(result.succeeded()) << result;
        EXPECT_EQ(result.bytes(), 2621440);
        using Read = std::pair<std::int64_t, std::size_t>;
        EXPECT_EQ(reads, (std::vector<Read>{{0, MiB}, {MiB, MiB}, {2 * MiB, MiB}, {2621440, MiB}}));
        EXPECT_EQ(afterChunk, (std::vector<std::int64_t>{1048576, 2097152, 2621440}));
        EXPECT_EQ(written, (std::vector<std::size_t>{1048576, 1048576, 524288}));
        EXPECT_TRUE(seen == bytes);
        EXPECT_TRUE(testsupport::readFile(to) == bytes);
    }
}

TEST_F(ChunkCopyTest, RefusesSourcesThatAreNotPlainFilesAndNeverOverwrites) {
    testsupport::writeFile(dir / "src", "source");
    testsupport::writeFile(dir / "taken", "keep me");
    fs::create_symlink(dir / "src", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

    struct Case {
        const char* from;
        const char* to;
        Failure failure;
    };
    const Case cases[] = {
        {"missing", "out", Failure::read(ENOENT)},
        {"link", "out", Failure::read(ELOOP)},
        {"folder", "out", Failure::notRegular()},
        {"fifo", "out", Failure::notRegular()},  // opened without blocking, never read
        {"src", "taken", Failure::write(EEXIST)},
        {"src", "no-such-folder/out", Failure::write(ENOENT)},
    };
    for (const Mode& mode : modes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ": " + c.from + " -> " + c.to);
            const auto result = copyPlain(dir / c.from, dir / c.to, mode.limit);
            ASSERT_FALSE(result.succeeded());
            EXPECT_EQ(result.failure(), c.failure);
        }
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_EQ(testsupport::readFile(dir / "taken"), "keep me");
    }
}

TEST_F(ChunkCopyTest, SkipsUnreadableBlocksAsZerosWhenTheCallerAllows) {
    const std::string bytes = patterned(std::size_t(MiB) + 20000);
    testsupport::writeFile(dir / "src", bytes);
    int firstLooks = 0, quickLooks = 0;
    auto keepGoing = std::make_shared<ChunkCopy::KeepGoing>([&] { return ++quickLooks, true; },
                                                            [&] { return ++firstLooks, true; });
    ChunkCopy::Hooks hooks;
    // The second 4096-byte block of the file cannot be read.
    hooks.readFault = [](std::int64_t offset, std::size_t length) -> std::optional<int> {
        if (overlaps(offset, length, 4096, 8192)) return EIO;
        return std::nullopt;
    };
    const auto result = copyPlain(dir / "src", dir / "dst", noLimit, hooks, keepGoing);
    ASSERT_TRUE(result.succeeded()) << result;
    EXPECT_EQ(result.bytes(), std::int64_t(bytes.size()));
    std::string expected = bytes;
    std::memset(expected.data() + 4096, 0, 4096);
    EXPECT_TRUE(testsupport::readFile(dir / "dst") == expected);
    EXPECT_EQ(keepGoing->badBytes(), 4096);
    EXPECT_TRUE(keepGoing->looked());
    EXPECT_EQ(firstLooks, 1);
    EXPECT_EQ(quickLooks, 1);
}

TEST_F(ChunkCopyTest, RefusesUnreadableBlocksOtherwise) {
    testsupport::writeFile(dir / "src", patterned(3 * 4096));
    struct Case {
        const char* name;
        int error;
        bool allowed;            // whether a KeepGoing is given at all
        bool answer;             // what it answers
        std::optional<double> limit;
        int expectedLooks;
    };
    const Case cases[] = {
        {"no permission to skip", EIO, false, true, noLimit, 0},
        {"the caller says no", EIO, true, false, noLimit, 1},
        {"refusals are never skipped", EACCES, true, true, noLimit, 0},
        {"vanished files are never skipped", ENOENT, true, true, noLimit, 0},
        {"a copy with a limit never skips", EIO, true, true, 30.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int looks = 0;
        auto keepGoing = c.allowed ? std::make_shared<ChunkCopy::KeepGoing>(
                                         [&] { return ++looks, c.answer; },
                                         [&] { return ++looks, c.answer; })
                                   : nullptr;
        ChunkCopy::Hooks hooks;
        hooks.readFault = [&](std::int64_t, std::size_t) -> std::optional<int> { return c.error; };
        const auto result = copyPlain(dir / "src", dir / "dst", c.limit, hooks, keepGoing);
        ASSERT_FALSE(result.succeeded());
        EXPECT_EQ(result.failure(), Failure::read(c.error));
        EXPECT_EQ(looks, c.expectedLooks);
        EXPECT_FALSE(fs::exists(dir / "dst"));
    }
}

TEST_F(ChunkCopyTest, AWriteFailureRemovesTheUnfinishedCopy) {
    testsupport::writeFile(dir / "src", patterned(3 * MiB));
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        const fs::path to = dir / "dst";
        // A file-size limit makes the second chunk's write fail (EFBIG). The
        // limit is the process's, so the copy runs in a child of its own.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit small{rlim_t(MiB + MiB / 2), rlim_t(MiB + MiB / 2)};
            ::setrlimit(RLIMIT_FSIZE, &small);
            for (bool durable : {false, true}) {
                const auto result = ChunkCopy::copy(dir / "src", to, std::make_shared<Heartbeat>(), nullptr,
                                                    {}, durable, nullptr, mode.limit, {}, {}, fast);
                if (result.succeeded() || !(result.failure() == Failure::write(EFBIG))) ::_exit(1);
                if (::access(to.c_str(), F_OK) == 0) ::_exit(2);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not write(EFBIG); 2: the unfinished copy stayed";
    }
}

TEST_F(ChunkCopyTest, AHangingReadEndsAsReadHungWithTheSilenceNotice) {
    testsupport::writeFile(dir / "src", patterned(3 * MiB));
    auto hang = std::make_shared<Hang>();
    ChunkCopy::Hooks hooks;
    hooks.readFault = [hang](std::int64_t offset, std::size_t) -> std::optional<int> {
        if (offset == MiB) {  // the second chunk's read never comes back
            hang->entered.set();
            hang->release.wait();
        }
        return std::nullopt;
    };
    std::vector<bool> silence;
    hooks.onSilence = [&](bool waiting) { silence.push_back(waiting); };
    auto beat = std::make_shared<Heartbeat>();

    const auto start = std::chrono::steady_clock::now();
    const auto result =
        ChunkCopy::copy(dir / "src", dir / "dst", beat, nullptr, hooks, true, nullptr, 0.5, {}, {}, fast);
    const double took = secondsSince(start);
    hang->release.set();

    ASSERT_FALSE(result.succeeded());
    EXPECT_EQ(result.failure(), Failure::readHung());
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(silence, (std::vector<bool>{true, false}));
    EXPECT_FALSE(fs::exists(dir / "dst"));
    EXPECT_FALSE(beat->hasGivenUp());
}

TEST_F(ChunkCopyTest, ACancelEndsAHangingReadAtOnce) {
    testsupport::writeFile(dir / "src", patterned(4096));
    auto hang = std::make_shared<Hang>();
    ChunkCopy::Hooks hooks;
    hooks.readFault = [hang](std::int64_t, std::size_t) -> std::optional<int> {
        hang->entered.set();
        hang->release.wait();
        return std::nullopt;
    };
    auto cancel = std::make_shared<CancelToken>();
    std::thread canceller([hang, cancel] {
        hang->entered.wait();
        cancel->cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = ChunkCopy::copy(dir / "src", dir / "dst", std::make_shared<Heartbeat>(), cancel,
                                        hooks, false, nullptr, 60.0, {}, {}, fast);
    const double took = secondsSince(start);
    canceller.join();
    hang->release.set();

    ASSERT_FALSE(result.succeeded());
    EXPECT_EQ(result.failure(), Failure::cancelled());
    EXPECT_LT(took, 5.0);
    EXPECT_FALSE(fs::exists(dir / "dst"));
}

TEST_F(ChunkCopyTest, AGuardedRunAroundAHangingCopyStallsAndTheCopyEndsAbandoned) {
    testsupport::writeFile(dir / "src", patterned(3 * MiB));
    auto hang = std::make_shared<Hang>();
    auto outcome = std::make_shared<std::promise<ChunkCopy::Result>>();
    auto late = outcome->get_future();
    const fs::path from = dir / "src", to = dir / "dst";

    const auto run = DiskPatience::run(
        0.3, nullptr, nullptr,
        [hang, outcome, from, to](const std::shared_ptr<Heartbeat>& beat) {
            ChunkCopy::Hooks hooks;
            hooks.readFault = [hang](std::int64_t offset, std::size_t) -> std::optional<int> {
                if (offset == MiB) {
                    hang->entered.set();
                    hang->release.wait();
                }
                return std::nullopt;
            };
            auto result = ChunkCopy::copy(from, to, beat, nullptr, hooks, false, nullptr, std::nullopt);
            outcome->set_value(result);
            return result;
        },
        fast);
    EXPECT_TRUE(run.isStalled());
    EXPECT_TRUE(fs::exists(to));  // the abandoned body is still in its read

    hang->release.set();
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto result = late.get();
    ASSERT_FALSE(result.succeeded());
    EXPECT_EQ(result.failure(), Failure::abandoned());
    EXPECT_FALSE(fs::exists(to));
}

// Pages of a file that are in the page cache.
std::size_t residentPages(const fs::path& path) {
    platform::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) return 0;
    void* map = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return 0;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> present((std::size_t(st.st_size) + page - 1) / page);
    std::size_t count = 0;
    if (::mincore(map, std::size_t(st.st_size), present.data()) == 0)
        for (unsigned char p : present) count += p & 1;
    ::munmap(map, std::size_t(st.st_size));
    return count;
}

TEST_F(ChunkCopyTest, ADurableCopyIsFlushedAndLeavesNothingInTheCache) {
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
    if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the temporary folder is in memory (tmpfs)";

    const std::string bytes = patterned(8 * MiB + 5);
    testsupport::writeFile(dir / "src", bytes);
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        const fs::path to = dir / (mode.limit ? "dst-r" : "dst-c");
        const auto result = ChunkCopy::copy(dir / "src", to, std::make_shared<Heartbeat>(), nullptr, {},
                                            true, nullptr, mode.limit, {}, {}, fast);
        ASSERT_TRUE(result.succeeded()) << result;
        // Dirty pages cannot leave the cache: none left means all of the copy
        // went to the disk before the copy answered.
        EXPECT_EQ(residentPages(to), 0u);
        EXPECT_TRUE(testsupport::readFile(to) == bytes);
    }
}

TEST_F(ChunkCopyTest, ADurableCopyLetsGoOfItsPagesAsFarBehindItsWritesAsAsked) {
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
    if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the temporary folder is in memory (tmpfs)";

    const std::string bytes = patterned(24 * MiB + 7);
    testsupport::writeFile(dir / "src", bytes);
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    struct Case {
        std::int64_t releaseBehind;
        std::int64_t leastKept, mostKept;  // of the copy's first 20 MiB, once they are written
    };
    const Case cases[] = {
        {0, 0, 13 * MiB},                 // a batch or so of the write-out
        {16 * MiB, 15 * MiB, 20 * MiB},  // at least what the caller asked for
    };
    for (const Mode& mode : modes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", releaseBehind " + std::to_string(c.releaseBehind));
            const fs::path to = dir / ("dst-" + std::to_string(c.releaseBehind) + (mode.limit ? "-r" : "-c"));
            ChunkCopy::Hooks hooks;
            hooks.releaseBehind = c.releaseBehind;
            std::int64_t kept = -1;
            hooks.afterChunk = [&](std::int64_t total) {
                if (total == 20 * MiB) kept = std::int64_t(residentPages(to) * page);
            };
            const auto result = ChunkCopy::copy(dir / "src", to, std::make_shared<Heartbeat>(), nullptr, hooks,
                                                true, nullptr, mode.limit, {}, {}, fast);
            ASSERT_TRUE(result.succeeded()) << result;
            EXPECT_GE(kept, c.leastKept);
            EXPECT_LE(kept, c.mostKept);
            // At the end all of it is on the disk and out of the cache, as always.
            EXPECT_EQ(residentPages(to), 0u);
            EXPECT_TRUE(testsupport::readFile(to) == bytes);
        }
    }
}

TEST_F(ChunkCopyTest, LeavesTheSourceAccessTimeAlone) {
    const fs::path from = dir / "src";
    testsupport::writeFile(from, patterned(2 * MiB));
    // An access time older than the modification time: a relatime mount
    // updates it on the next ordinary read.
    const timespec past[2] = {{::time(nullptr) - 3 * 86400, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), past, 0), 0);

    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        const fs::path to = dir / (mode.limit ? "dst-r" : "dst-c");
        ASSERT_TRUE(copyPlain(from, to, mode.limit).succeeded());
        struct stat st {};
        ASSERT_EQ(::stat(from.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, past[0].tv_sec);
    }

    // The check above means something only where reads do update access times.
    (void)testsupport::readFile(from);
    struct stat after {};
    ASSERT_EQ(::stat(from.c_str(), &after), 0);
    if (after.st_atim.tv_sec == past[0].tv_sec)
        GTEST_SKIP() << "this file system does not update access times on reads";
}

TEST_F(ChunkCopyTest, CopiesASparseFileOverFourGiB) {
    constexpr std::int64_t size = 4 * 1024 * MiB + 12345;
    const fs::path from = dir / "sparse", to = dir / "copy";
    {
        platform::UniqueFD fd(::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);
        for (std::int64_t offset : {std::int64_t(0), 3 * MiB + 17, 2048 * MiB, 4096 * MiB - 4096, size - 100}) {
            const std::string block = patterned(4096, unsigned(offset));
            const std::size_t length = std::min<std::int64_t>(4096, size - offset);
            ASSERT_EQ(::pwrite(fd.get(), block.data(), length, offset), ssize_t(length));
        }
    }
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
    if (std::int64_t(where.f_bavail) * std::int64_t(where.f_bsize) < size + 1024 * MiB)
        GTEST_SKIP() << "not enough free space for a copy of 4 GiB";

    // The exporter's way: durable, with a limit, looking at every chunk. The
    // chunks are compared with the source as they pass (reading the source's
    // holes costs nothing; reading 4 GiB of the copy back would cost a lot).
    platform::UniqueFD original(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(original);
    std::int64_t seen = 0;
    std::int64_t mismatches = 0;
    std::vector<char> expected(std::size_t(ChunkCopy::chunkSize));
    const auto start = std::chrono::steady_clock::now();
    const auto result = ChunkCopy::copy(
        from, to, std::make_shared<Heartbeat>(), nullptr, {}, true, nullptr, 30.0,
        [&](std::span<const std::byte> chunk) {
            const ssize_t n = ::pread(original.get(), expected.data(), chunk.size(), seen);
            if (n != ssize_t(chunk.size()) || std::memcmp(expected.data(), chunk.data(), chunk.size()) != 0)
                ++mismatches;
            seen += std::int64_t(chunk.size());
        },
        {}, fast);
    const double took = secondsSince(start);
    ASSERT_TRUE(result.succeeded()) << result;
    EXPECT_EQ(result.bytes(), size);
    EXPECT_EQ(seen, size);
    EXPECT_EQ(mismatches, 0);
    EXPECT_LT(took, 45.0);
    std::cout << "[          ] copy of " << size << " bytes took " << took << " s\n";

    // What the chunks said is what the copy holds: its size and its written blocks.
    platform::UniqueFD copied(::open(to.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(copied);
    struct stat st {};
    ASSERT_EQ(::fstat(copied.get(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    for (std::int64_t offset : {std::int64_t(0), 3 * MiB, 2048 * MiB - 4096, 4096 * MiB - 8192, size - 9000}) {
        std::string a(9000, '\0'), b(9000, '\0');
        ASSERT_EQ(::pread(original.get(), a.data(), a.size(), offset), ssize_t(a.size()));
        ASSERT_EQ(::pread(copied.get(), b.data(), b.size(), offset), ssize_t(b.size()));
        EXPECT_TRUE(a == b) << "at offset " << offset;
    }
}

}  // namespace

namespace {

// Waits (up to ten seconds) for `done`; false when it never came.
template <typename Done>
bool eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST_F(ChunkCopyTest, ReadAheadFillsTheCacheWithoutTouchingTheSource) {
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
    if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the temporary folder is in memory (tmpfs)";

    const fs::path from = dir / "src";
    testsupport::writeFile(from, patterned(3 * MiB));
    {
        // Written out, so that the cache can let go of it.
        platform::UniqueFD fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::fsync(fd.get()), 0);
        ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    ASSERT_EQ(residentPages(from), 0u);
    // Set after that look: mapping a file counts as an access.
    const timespec past[2] = {{::time(nullptr) - 3 * 86400, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), past, 0), 0);

    ChunkCopy::Hooks hooks;
    hooks.readers = std::make_shared<ChunkCopy::ReaderThreads>();
    ASSERT_TRUE(ChunkCopy::readAhead(from, hooks, MiB));
    ASSERT_TRUE(eventually([&] { return hooks.readers->readAheadsAway() == 0; }));
    struct stat st {};
    ASSERT_EQ(::stat(from.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, past[0].tv_sec);
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    EXPECT_TRUE(eventually([&] { return residentPages(from) >= std::size_t(MiB) / page; }));

    // Nothing to read ahead with: no reader threads, nothing asked for.
    EXPECT_FALSE(ChunkCopy::readAhead(from, {}, MiB));
    EXPECT_FALSE(ChunkCopy::readAhead(from, hooks, 0));
}

TEST_F(ChunkCopyTest, ReadAheadNeverHoldsTheCallerAndKeepsTwoAwayAtMost) {
    testsupport::writeFile(dir / "src", patterned(4096));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    auto hang = std::make_shared<Hang>();
    auto opens = std::make_shared<std::atomic<int>>(0);
    ChunkCopy::Hooks hanging;
    hanging.readers = std::make_shared<ChunkCopy::ReaderThreads>();
    // Opens that do not come back until released, as on a vanished disk.
    hanging.openSource = [hang, opens](const fs::path&) {
        ++*opens;
        hang->entered.set();
        hang->release.wait();
        errno = EIO;
        return -1;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ChunkCopy::readAhead(dir / "src", hanging, MiB));
    EXPECT_TRUE(ChunkCopy::readAhead(dir / "src", hanging, MiB));
    EXPECT_FALSE(ChunkCopy::readAhead(dir / "src", hanging, MiB));  // two are away
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(hanging.readers->readAheadsAway(), 2u);
    ASSERT_TRUE(eventually([&] { return opens->load() == 2; }));

    hang->release.set();
    ASSERT_TRUE(eventually([&] { return hanging.readers->readAheadsAway() == 0; }));
    EXPECT_TRUE(ChunkCopy::readAhead(dir / "src", hanging, MiB));
    ASSERT_TRUE(eventually([&] { return hanging.readers->readAheadsAway() == 0; }));
    EXPECT_EQ(opens->load(), 3);

    // A FIFO is opened without blocking and never read.
    ChunkCopy::Hooks plain;
    plain.readers = std::make_shared<ChunkCopy::ReaderThreads>();
    EXPECT_TRUE(ChunkCopy::readAhead(dir / "fifo", plain, MiB));
    EXPECT_TRUE(eventually([&] { return plain.readers->readAheadsAway() == 0; }));
}
