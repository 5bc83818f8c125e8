#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// A fresh folder under $TMPDIR, removed with everything in it when released.
class TempDir {
public:
    explicit TempDir(std::string_view label = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Writes a whole file (creating parent folders).
void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);

// Copies a folder tree (links copied as links). Used to copy real sample data
// out of ../shared/data before a test touches it.
void copyTree(const std::filesystem::path& from, const std::filesystem::path& to);

// The folder of real sample data; empty when it is not there.
std::filesystem::path sharedDataDir();

}  // namespace testsupport
