#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// File-system operations of the recovery engine for trees that may sit on a
// slow, sleeping or vanished disk: a folder listing with a time limit, path
// kinds, kinds confined to a root after link resolution, and an open probe.
namespace vantor::VantorFS {

// The kind of a path. Every status failure other than EPERM and EACCES counts
// as missing here.
enum class Kind { missing, regularFile, directory, other, permissionDenied };

// Why a listing failed.
class ListError : public std::exception {
public:
    enum class Case { other, denied, missing, timedOut };

    explicit ListError(Case c, std::string systemMessage = {});
    static ListError other(std::string systemMessage) { return ListError(Case::other, std::move(systemMessage)); }

    Case kind() const { return case_; }
    const std::string& systemMessage() const { return systemMessage_; }  // `other` only
    // The printed form: the case name, and for `other` the message as
    // other("...").
    const std::string& message() const { return printed_; }
    const char* what() const noexcept override { return printed_.c_str(); }

    friend bool operator==(const ListError& a, const ListError& b) {
        return a.case_ == b.case_ && a.systemMessage_ == b.systemMessage_;
    }

private:
    Case case_;
    std::string systemMessage_;
    std::string printed_;
};

// The names of a folder (without "." and "..", hidden names included), as valid
// UTF-8, sorted by the Unicode scalars of their composed (NFC) form.
using Names = std::vector<std::string>;
using Listing = std::variant<Names, ListError>;

// Lists on the calling thread, without a time limit.
Listing readDirectory(const std::filesystem::path& folder);

// Lists on a detached thread of its own and waits at most `timeout` seconds
// (at least 0.01). On a time-out the thread is abandoned: it finishes whenever
// the disk answers, and its outcome is dropped. Throws ListError.
Names list(const std::filesystem::path& folder, double timeout);

Kind kind(const std::filesystem::path& path);      // stat: links followed
Kind linkKind(const std::filesystem::path& path);  // lstat: a link is `other`

// The kind of `path` when, after every link is resolved, it lies inside
// `resolvedRoot` (a path already fully resolved); `other` when it lies outside.
Kind kind(const std::filesystem::path& path, const std::filesystem::path& resolvedRoot);

// Whether the file itself (not a link) can be opened for reading, without
// blocking on a FIFO: regularFile when it opened, other for a link,
// permissionDenied when refused, missing otherwise.
Kind openProbe(const std::filesystem::path& path);

// Whether `resolved` is `resolvedRoot` or lies below it ("/a/bc" is not inside "/a/b").
bool isWithin(const std::string& resolved, const std::string& resolvedRoot);

// realpath(3); none when it fails.
std::optional<std::filesystem::path> realPath(const std::filesystem::path& path);

}  // namespace vantor::VantorFS
