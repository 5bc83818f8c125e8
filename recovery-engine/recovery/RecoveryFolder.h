#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantor {

// The next number to try for each requested file name (lower-cased) of one
// destination folder; shared by every copy of the folder value.
struct NameCounter {
    std::mutex lock;
    std::map<std::string, int> next;
};

// A checked destination folder that hands out free file names and writes new
// files exclusively, recording everything it creates in the recovery journal.
class RecoveryFolder {
public:
    // Checks the destination (never inside the home folder's Library, except
    // iCloud Drive, nor inside the XDG data, configuration and cache folders),
    // creates it with its missing parents and records the folders it made.
    // Throws RecoveryError.
    RecoveryFolder(const std::filesystem::path& destination, const std::filesystem::path& home);

    // The folder exactly as the caller gave it.
    const std::filesystem::path& url() const { return url_; }

    // A name that is free in the folder: the name itself, else "base 2.ext",
    // "base 3.ext" and so on, counted per requested name.
    std::filesystem::path uniqueURL(std::string_view name) const;

    // Creates a new file under a free name in one exclusive write, recorded in
    // the journal as soon as it exists; a failed write removes the file again.
    // Throws RecoveryError::cannotWrite.
    std::filesystem::path write(std::string_view bytes, std::string_view name) const;

    // The current user's home folder: $HOME, else the password database.
    static std::filesystem::path currentHome();

    // Resolves a path as the kernel walks it: the real path of the longest
    // existing prefix, then the missing rest with "." and ".." removed.
    static std::filesystem::path resolved(const std::filesystem::path& path);

private:
    std::filesystem::path url_;
    std::shared_ptr<NameCounter> used_;
};

// Splits a file name at the last "." of its last component.
std::pair<std::string, std::string> splitExtension(std::string_view name);

}  // namespace vantor
