#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace courtleaf {

// A failed whole-file copy; `message()` describes it with the system's text.
class WholeFileCopyError : public std::exception {
public:
    WholeFileCopyError(std::string message, int errorNumber)
        : message_(std::move(message)), errorNumber_(errorNumber) {}
    const std::string& message() const { return message_; }
    int errorNumber() const { return errorNumber_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    int errorNumber_;
};

// Copies a regular file (links followed) into a new file with permissions
// 0600. The destination must not exist: nothing placed there meanwhile is ever
// written through. The source is opened without updating its access time and
// without blocking on a FIFO; a copy-on-write file system clones it (FICLONE,
// as cp does), else the data moves in the kernel where it can
// (copy_file_range, then sendfile between file systems), else through one
// 128 KiB buffer. A partial destination is left for the caller to remove.
// Throws WholeFileCopyError.
void copyWholeFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace courtleaf
