#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/Files.h"

namespace courtleaf {

// A failure of a SafeFile operation. The name is the file's last path
// component (never its whole path); the error number is the errno of the
// system call that failed, 0 where none did.
class SafeFileError : public std::exception {
public:
    enum class Case { notARegularFile, cannotCreate, cannotOpen, readFailed, writeFailed };

    static SafeFileError notARegularFile(std::string name);
    static SafeFileError cannotCreate(std::string name);
    static SafeFileError cannotOpen(std::string name, int errorNumber);
    static SafeFileError readFailed(int errorNumber);
    static SafeFileError writeFailed(std::string name, int errorNumber);

    Case kind() const { return case_; }
    const std::string& name() const { return name_; }
    int errorNumber() const { return errorNumber_; }

    // The text the user reads, e.g. "cannot open chat.db (Permission denied)".
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    SafeFileError(Case c, std::string name, int errorNumber);

    Case case_;
    std::string name_;
    int errorNumber_;
    std::string message_;
};

// File operations that never let a path surprise the caller: classification
// without opening, opens of regular files only (a FIFO or device cannot block
// them), containment after resolving links, and a copy into a new private file.
// Stateless; any thread.
namespace SafeFile {

enum class Kind { missing, regularFile, directory, other, permissionDenied };
const char* toString(Kind kind);

// Classifies the path, following links. Never fails.
Kind kind(const std::filesystem::path& path);

// True only when the path itself (a link is not followed) is a regular file.
bool isRegularFile(const std::filesystem::path& path);

// True when the path itself is a regular file and its parent folder, with all
// links resolved, is `inside` or lies below it (also resolved).
bool isRegularFile(const std::filesystem::path& path, const std::filesystem::path& inside);

// Opens a regular file read-only (following links), without updating its
// access time. Throws SafeFileError (cannotOpen, notARegularFile).
platform::UniqueFD openForReading(const std::filesystem::path& path);

// The same, but a link as the last path component is refused; every failure
// is notARegularFile.
platform::UniqueFD openForReadingNoFollow(const std::filesystem::path& path);

// Writes the whole range, retrying on EINTR. Throws writeFailed(name, errno).
void writeAll(int fd, std::span<const std::uint8_t> bytes, std::string_view name);
void writeAll(int fd, std::string_view bytes, std::string_view name);

inline constexpr std::size_t defaultChunkSize = 1048576;

// Copies a regular file (a link is refused) into a new file with permissions
// 0600, replacing whatever was at the destination. Reads in pieces of at least
// 4096 bytes; never updates the source's access time. Writes under no
// temporary name, does not flush, and leaves a partial destination on failure.
// Throws SafeFileError.
void copy(const std::filesystem::path& from, const std::filesystem::path& to,
          std::size_t chunkSize = defaultChunkSize);

}  // namespace SafeFile

}  // namespace courtleaf
