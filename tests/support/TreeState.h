#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// What a folder tree was: every path in it (the root included), its kind,
// access and modification times, and a digest of each file's bytes (a link's
// target for links).
struct TreeState {
    struct Entry {
        std::filesystem::file_type type = std::filesystem::file_type::none;
        std::string digest;
        timespec accessed{};
        timespec modified{};
    };
    std::map<std::filesystem::path, Entry> entries;
};

// Records the tree under root. With backdateAccessTimes every access time is
// first put far into the past, so that any later read moves it even on a
// relatime mount; the recording's own reads happen before that.
TreeState recordTree(const std::filesystem::path& root, bool backdateAccessTimes = true);

// Adds a test failure for every change since before: moved access or
// modification times, changed bytes or kinds, and new or missing entries.
// The check lists folders and reads files itself: record again before
// checking a second time.
void expectTreeUnchanged(const std::filesystem::path& root, const TreeState& before);

}  // namespace testsupport
