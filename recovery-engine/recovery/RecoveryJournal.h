#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor {

// The journal of what a recovery run creates: one JSON-lines file per run,
// "run-<pid>-<UUID>.jsonl" in a folder the application chooses, listing every
// created file and folder with its device and inode numbers (and its birth
// time where the file system keeps one). A run cut short is undone by the next
// sweep; an undo removes only items whose numbers still match, and folders
// only when they are empty.
//
// Process-wide state, one run at a time, guarded by one mutex: writers on
// several threads may record at the same time. No operation throws.
namespace RecoveryJournal {

struct Entry {
    std::string kind;                      // "file" or "dir"
    std::string path;                      // absolute path (raw bytes)
    std::optional<std::int64_t> dev;       // st_dev, bit-cast to signed
    std::optional<std::uint64_t> ino;
    std::optional<std::int64_t> btime;     // birth time in nanoseconds, when known

    friend bool operator==(const Entry&, const Entry&) = default;

    // One line of the journal file (without its line feed): members in the
    // order kind, path, dev, ino, btime; no spaces; "/" written as "\/".
    // Bytes of the path that are not UTF-8 are written as "\udcXX" escapes.
    std::string encoded() const;
    // Reads a line; needs "kind" and "path" as strings, takes numbers that fit
    // and ignores anything else. None when the line is not such an object.
    static std::optional<Entry> decode(std::string_view line);
};

struct Recovery {
    std::vector<std::string> removed;      // names of the files removed, in order
    std::vector<std::string> failed;       // names of the files whose removal failed
    std::vector<std::string> unreachable;  // missing folders that held recorded files, each once

    bool isEmpty() const { return removed.empty() && failed.empty() && unreachable.empty(); }
    friend bool operator==(const Recovery&, const Recovery&) = default;
};

// Starts a run with a new journal file in the folder (made when missing).
void begin(const std::filesystem::path& folder);
// Appends the entry to the current run; nothing without a run.
void record(const Entry& entry);
// Reads the item's status without following a link and records it.
void record(const std::filesystem::path& item, const std::string& kind);
void recordFile(const std::filesystem::path& file);
void recordFolder(const std::filesystem::path& folder);
// Records an item this process has open (numbers from the descriptor).
void recordOpen(int fd, const std::filesystem::path& path, const std::string& kind);
// Ends the run and removes its journal file.
void finish();
bool isActive();
// The current run's journal file, when a run is current.
std::optional<std::filesystem::path> currentFile();
// A copy of the current run's entries.
std::vector<Entry> currentEntries();
// Undoes what the current run recorded; the run and its file stay.
int undoCurrentRun();
// Removes the recorded files (newest first) whose numbers match, then the
// recorded folders that match and are empty (deepest first).
std::pair<Recovery, bool> undo(const std::vector<Entry>& entries);
// How many times this process flushed a journal file to stable storage.
long flushCount();
// Undoes the runs of processes that are gone; a run undone completely loses
// its journal file.
Recovery sweep(const std::filesystem::path& folder);

}  // namespace RecoveryJournal

// The identity of a file system item: device, inode and, when the file system
// reports it, birth time in nanoseconds.
struct ItemIdentity {
    std::int64_t dev = 0;
    std::uint64_t ino = 0;
    std::optional<std::int64_t> btime;
};
// Without following a link at the last component; relative to dirfd
// (AT_FDCWD for a path), or the descriptor itself with an empty name.
std::optional<ItemIdentity> identityOf(int dirfd, const char* name);
std::optional<ItemIdentity> identityOfOpen(int fd);

}  // namespace vantor
