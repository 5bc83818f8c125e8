#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace courtleaf {

// One private session folder per process under the system's temporary
// directory, with fresh working folders inside it for private copies:
//
//   <tmp>/<folder name>/                         0700, a real folder owned by us
//   <tmp>/<folder name>/<pid>-<8 hex>/           0700, the session
//   <tmp>/<folder name>/<pid>-<8 hex>/.session.lock   0600, flock'ed while alive
//   <tmp>/<folder name>/<pid>-<8 hex>/<prefix>-<UUID>/  0700, a working folder
//
// The lock lets a later process tell sessions of live processes from those
// left behind by dead ones. Process-wide state; any thread.
namespace TemporaryStorage {

inline constexpr std::string_view defaultFolderName = "app.snapwarden.courtleaf";

// The shared state of the process's session.
struct SessionState {
    static SessionState& shared();

    std::mutex lock;
    std::optional<std::filesystem::path> url;  // the current session folder
    int lockFD = -1;                           // the held ".session.lock", -1 for none
    std::string name{defaultFolderName};       // the root folder's name
    // A private root made in place of one that could not be used (a link or
    // another user's folder planted at the usual place).
    std::optional<std::filesystem::path> fallbackRoot;

    // Forgets the current session (unlocked, but kept on disk).
    void releaseSession();
};

// Sets the root folder's name (trimmed); an empty name, one with "/" or NUL,
// "." and ".." are ignored. A different name releases the current session.
void setFolderName(std::string_view name);
std::string folderName();

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path systemTemporaryDirectory();

// The system's temporary directory with the current folder name appended.
std::filesystem::path rootDirectory();

// The current session folder, made and locked on first use (and again when it
// has vanished). A root that is a link or another user's folder is left
// untouched: a fresh private root "<root>-XXXXXX" takes its place, and
// standard error says so. Throws std::filesystem::filesystem_error, also when
// the session folder is not a real folder owned by this user with mode 0700.
std::filesystem::path sessionDirectory();

// A new, empty folder "<prefix>-<UUID>" (0700) inside the session folder.
// Throws std::filesystem::filesystem_error.
std::filesystem::path makeWorkingDirectory(std::string_view prefix);

// Removes the session folder and releases its lock. Never fails.
void endSession();

// Removes the session folders of dead processes under the root: those whose
// lock is free and whose owner (the process number their name begins with)
// no longer runs (and, under the default name, the older engine's leftovers
// in the temporary directory).
// Answers how many entries were removed. Never fails.
int removeStaleSessions();

}  // namespace TemporaryStorage

}  // namespace courtleaf
