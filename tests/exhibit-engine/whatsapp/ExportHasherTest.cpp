/*
 * Checks that ExportHasher's SHA-256 of a string and of a file agree with each other and with the
 * sha256sum tool. The inputs are empty input, which gives the well-known empty digest, and
 * patterned files of 1048576, 1048577 and 3 bytes. A directory or a missing path must throw
 * SafeFileError.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/whatsapp/ExportHasher.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;

namespace {

// Runs sha256sum through a shell with the path in single quotes and keeps the first 64 characters
// of its output, the hex digest. If the pipe cannot be opened, the result is empty.
std::string sha256sum(const fs::path& path) {
    std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    char buffer[200] = {};
    std::string out;
    if (std::fgets(buffer, sizeof buffer, pipe)) out = buffer;
    ::pclose(pipe);
    return out.substr(0, 64);
}

}  // namespace

TEST(ExportHasherTest, EmptyInputAndChunkBoundariesMatchSha256sum) {
    testsupport::TempDir dir("hasher");
    const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(ExportHasher::sha256Data(std::string_view()), emptyDigest);
    testsupport::writeFile(dir / "empty", "");
    EXPECT_EQ(ExportHasher::sha256File(dir / "empty"), emptyDigest);

    for (std::size_t size : {std::size_t{1048576}, std::size_t{1048577}, std::size_t{3}}) {
        std::string bytes(size, '\0');
        // The pattern (i × 131 + 7) % 251 starts at 7, then 138, and repeats every 251 bytes, so
        // it does not line up with a power-of-two chunk.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
        const fs::path file = dir / ("f" + std::to_string(size));
        testsupport::writeFile(file, bytes);
        const std::string digest = ExportHasher::sha256File(file);
        EXPECT_EQ(digest, ExportHasher::sha256Data(bytes));
        EXPECT_EQ(digest, sha256sum(file));
        // The digest must be lowercase hex only.
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_THROW(ExportHasher::sha256File(dir.path()), SafeFileError);
    EXPECT_THROW(ExportHasher::sha256File(dir / "missing"), SafeFileError);
}
