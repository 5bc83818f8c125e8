/*
 * Records a folder tree and later checks that nothing in it was read, written, added, removed or
 * changed in kind. recordTree walks the tree once and hashes file bytes and link targets first. It
 * then optionally backdates access times and records both times with lstat. expectTreeUnchanged
 * compares the times before it does anything that reads, then lists the tree and reads the files
 * again. Both use digestOf, so folders and other kinds carry an empty digest and are compared by
 * kind only.
 */
#include "support/TreeState.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Hex SHA-256 through OpenSSL's one-shot EVP_Digest. Each digest byte becomes two lowercase hex
// digits, high nibble first, so 32 bytes give 64 characters.
std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

// Reads what an entry holds: a file's bytes, a link's target, nothing else.
std::string digestOf(const fs::path& path, fs::file_type type) {
    if (type == fs::file_type::regular) return sha256(readFile(path));
    if (type == fs::file_type::symlink) {
        std::error_code error;
        return "-> " + fs::read_symlink(path, error).string();
    }
    return {};
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string timeText(const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

}  // namespace

TreeState recordTree(const fs::path& root, bool backdateAccessTimes) {
    TreeState state;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root))) << "not a folder: " << root;
    std::vector<fs::path> paths = {root};
    // The iterator does not follow links to folders, so a link is recorded as a link and what it
    // points at stays outside the tree.
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
    // Contents first: reading moves access times.
    for (const auto& p : paths) {
        auto& entry = state.entries[p];
        entry.type = fs::symlink_status(p).type();
        entry.digest = digestOf(p, entry.type);
    }
    // The second element is UTIME_OMIT, which leaves modification times as they are, so only
    // access times move.
    const timespec past[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};  // 2001-09-09
    for (const auto& p : paths) {
        if (backdateAccessTimes) {
            // AT_SYMLINK_NOFOLLOW backdates a link itself rather than its target, matching the
            // lstat below.
            EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), past, AT_SYMLINK_NOFOLLOW), 0) << "backdating " << p;
        }
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        // Times are read after backdating, so the recorded access time is the backdated one when
        // backdating is asked for.
        state.entries[p].accessed = st.st_atim;
        state.entries[p].modified = st.st_mtim;
    }
    return state;
}

void expectTreeUnchanged(const fs::path& root, const TreeState& before) {
    // Times first: listing folders and comparing contents read them.
    for (const auto& [path, entry] : before.entries) {
        struct stat st {};
        // lstat, not stat, so a link's own times are compared. A missing entry is reported here
        // once, and its later checks are skipped.
        if (::lstat(path.c_str(), &st) != 0) {
            ADD_FAILURE() << "missing: " << path;
            continue;
        }
        EXPECT_TRUE(sameTime(st.st_atim, entry.accessed))
            << "accessed: " << path << " (" << timeText(entry.accessed) << " -> " << timeText(st.st_atim) << ")";
        EXPECT_TRUE(sameTime(st.st_mtim, entry.modified))
            << "modified: " << path << " (" << timeText(entry.modified) << " -> " << timeText(st.st_mtim) << ")";
    }
    if (!before.entries.count(root)) ADD_FAILURE() << "not recorded: " << root;
    if (!fs::is_directory(fs::symlink_status(root))) {
        ADD_FAILURE() << "no longer a folder: " << root;
        return;
    }
    // Any path under root that is absent from the recording counts as new. This listing reads
    // folders, which is why times were compared first.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!before.entries.count(entry.path())) ADD_FAILURE() << "new: " << entry.path();
    for (const auto& [path, entry] : before.entries) {
        const fs::file_type type = fs::symlink_status(path).type();
        if (type == fs::file_type::not_found) continue;  // reported above
        if (type != entry.type) {
            ADD_FAILURE() << "kind changed: " << path;
            continue;
        }
        // Reading files again here moves their access times, so a second check needs a fresh
        // recording.
        EXPECT_EQ(digestOf(path, type), entry.digest) << "contents: " << path;
    }
}

}  // namespace testsupport
