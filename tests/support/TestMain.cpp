// The main of every test binary: each run gets a private temporary directory
// ($TMPDIR), so that sweeps of the temporary directory and the fixtures of one
// run never meet another's, and a fixed umask so that mode checks are exact.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    umask(022);
    setenv("TZ", "UTC", 1);
    tzset();

    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/snapwarden-tests-XXXXXX";
    if (!mkdtemp(pattern.data())) return 2;
    // The unprivileged child of permission tests must be able to reach fixtures.
    chmod(pattern.c_str(), 0755);
    setenv("TMPDIR", pattern.c_str(), 1);

    int rc = RUN_ALL_TESTS();

    std::error_code ec;
    std::filesystem::path root(pattern);
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(root, ec);
    return rc;
}
