#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "photo-engine/disk/Heartbeat.h"
#include "photo-engine/export/ExportOptions.h"

namespace snapwarden {

// The hidden records of one export folder, which let an interrupted export
// continue where it stopped:
//   .snapwarden/state.json     which plan, library and options the folder holds
//   .snapwarden/journal.jsonl  one JSON line per finished item, appended only
//   .snapwarden/try-last.txt   item keys to copy last, appended only
//   .snapwarden/tmp/           "<UUID>.part" temporaries, moved into place by rename
// Items are identified by their key: the planned sidecar path, relative to the
// export folder. The exporter takes these as its own members
// (`Exporter::State`, `Exporter::readJournal`, ...).
//
// Readers never report errors: a missing, foreign, oversized or damaged record
// reads as none, and the export starts that part afresh. Everything here runs
// on the export's worker thread.
struct ExportFolderRecords {
    static constexpr const char* hiddenFolderName = ".snapwarden";
    static constexpr const char* stateFileName = "state.json";
    static constexpr const char* journalFileName = "journal.jsonl";
    static constexpr const char* tryLastFileName = "try-last.txt";
    static constexpr const char* tmpFolderName = "tmp";
    static constexpr std::int64_t stateVersion = 2;
    static constexpr std::int64_t maxStateBytes = 1'048'576;      // refused from here on
    static constexpr std::int64_t maxTryLastBytes = 67'108'864;   // refused from here on
    static constexpr int journalSyncInterval = 32;                 // lines between flushes
    static constexpr std::size_t recheckCount = 32;                // last keys hashed again on resume

    struct State {
        std::string planID;
        std::string library;
        std::int64_t version = stateVersion;
        std::optional<ExportOptions> options;
        friend bool operator==(const State&, const State&) = default;

        std::string encode() const;  // compact JSON
        // Nothing when the text is not an object with planID, library and
        // version of the right types, or carries options that do not decode.
        static std::optional<State> decode(std::string_view json);
    };

    struct JournalFile {
        std::string path;    // relative to the export folder, as placed
        std::int64_t size = 0;
        std::string sha256;  // 64 lower-case hexadecimal digits
        // The copy's modification time in nanoseconds since 1970 as read back
        // after its dates were set (a FAT disk keeps 2-second steps, so the
        // time set is not the time kept). Absent in entries of older runs.
        std::optional<std::int64_t> modified;
        friend bool operator==(const JournalFile&, const JournalFile&) = default;
    };

    struct JournalEntry {
        std::string key;
        std::vector<JournalFile> files;
        std::string sidecar;
        friend bool operator==(const JournalEntry&, const JournalEntry&) = default;

        std::string encode() const;  // compact JSON, without the line end
        static std::optional<JournalEntry> decode(std::string_view json);
    };

    struct Journal {
        std::unordered_map<std::string, JournalEntry> done;  // the last line of each key wins
        std::unordered_set<std::string> recheck;            // last keys by first appearance
    };

    // A fresh temporary file name: a new random UUID in upper case + ".part".
    static std::string temporaryName();

    // The state of an export folder, or nothing unless the folder, its hidden
    // folder, "tmp" and the journal are what they should be (links are never
    // followed) and "state.json" is a regular file under 1 MiB that decodes.
    static std::optional<State> readState(const std::filesystem::path& root);

    // The journal of an export folder; empty when it is not a regular file or
    // cannot be read. Torn and foreign lines are skipped. Beats `beat` every
    // 1000 lines and once at the end.
    static Journal readJournal(const std::filesystem::path& root, const std::shared_ptr<Heartbeat>& beat = nullptr);

    // The keys of the hidden folder's try-last list (empty when missing,
    // not a regular file, 64 MiB or more, or unreadable). Lines are not trimmed.
    static std::unordered_set<std::string> readTryLast(const std::filesystem::path& hidden);

    // Adds `key` to the run's set and, the first time, appends it with one
    // write and no flush: losing it loses only a hint.
    static void appendTryLast(const std::string& key, std::unordered_set<std::string>& tryLast,
                              const std::filesystem::path& hidden);

    // Creates `path` exclusively (never replacing or following anything),
    // writes all bytes and flushes them to the medium. Answers 0, or the error
    // number with nothing left behind.
    static std::int32_t writeWholeFile(std::string_view bytes, const std::filesystem::path& path);
    // The same write without its fsync, for a caller that flushes the file
    // system itself before it relies on the file.
    static std::int32_t writeWholeFileUnflushed(std::string_view bytes, const std::filesystem::path& path);

    // The open journal of one run: one write per line, flushed after every
    // 32nd line since the last flush and when closed.
    class JournalWriter {
    public:
        JournalWriter() = default;
        ~JournalWriter();
        JournalWriter(const JournalWriter&) = delete;
        JournalWriter& operator=(const JournalWriter&) = delete;

        // Opens (creating) the journal for appending, refusing a link.
        // Answers 0 or the error number (ELOOP for a link).
        std::int32_t open(const std::filesystem::path& journalPath);
        // Appends the entry and one LF in a single write. Answers 0, the error
        // number of a failed write, or ENOSPC when fewer bytes were written.
        std::int32_t append(const JournalEntry& entry);
        // The same without the flush after every 32nd line: the caller has the
        // line flushed with what it flushes next (a flush of the journal's
        // file system, or `flush`), and `close` flushes what is left.
        std::int32_t appendUnflushed(const JournalEntry& entry);
        // Flushes the lines written so far to the medium; 0 or the error number.
        std::int32_t flush();
        // Flushes to the medium and closes; nothing when not open.
        void close();

        bool isOpen() const { return fd_ >= 0; }
        int linesSinceSync() const { return linesSinceSync_; }

    private:
        int fd_ = -1;
        int linesSinceSync_ = 0;
    };
};

}  // namespace snapwarden
