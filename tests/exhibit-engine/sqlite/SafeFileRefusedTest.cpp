#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "exhibit-engine/sqlite/SafeFile.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using courtleaf::SafeFileError;
namespace SafeFile = courtleaf::SafeFile;

// A file the user may not read is refused as such by both opens and by the
// copy: the error keeps its errno, so callers can ask for access instead of
// calling the file "not a regular file".
TEST(SafeFileRefused, RefusedOpensKeepTheirErrno) {
    testsupport::TempDir dir{"safefile-refused"};
    const fs::path file = dir / "Manifest.db";
    std::ofstream(file) << "catalogue";
    ::chmod(file.c_str(), 0);
    for (fs::path p = dir.path();; p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
        if (p == p.parent_path() || p == fs::temp_directory_path()) break;
    }
    const auto child = testsupport::runUnprivileged([&] {
        const auto refusal = [](const auto& open) -> int {
            try {
                open();
            } catch (const SafeFileError& e) {
                if (e.kind() != SafeFileError::Case::cannotOpen) return 10;
                if (e.errorNumber() != EACCES) return 11;
                return 0;
            } catch (...) {
                return 12;
            }
            return 13;
        };
        if (int r = refusal([&] { SafeFile::openForReading(file); })) return r;
        if (int r = refusal([&] { SafeFile::openForReadingNoFollow(file); })) return 20 + r;
        if (int r = refusal([&] { SafeFile::copy(file, "/dev/null", SafeFile::defaultChunkSize); })) return 40 + r;
        return 0;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}
