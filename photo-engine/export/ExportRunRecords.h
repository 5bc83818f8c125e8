#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/VolumeWatch.h"
#include "photo-engine/export/ExportFolderRecords.h"
#include "photo-engine/export/ExportOptions.h"
#include "photo-engine/export/ExportPlan.h"
#include "photo-engine/scan/LibraryScanResult.h"

namespace snapwarden {

// The part-by-part read-back of one large copy (defined with the export of an item).
class PartwiseReadBack;

// The running counts of an export, handed to the progress callback as a copy.
struct ExportProgress {
    int itemsDone = 0;           // planned items dealt with: saved, taken from the journal or skipped
    int itemsTotal = 0;          // planned items (copies, not photos)
    std::int64_t bytesDone = 0;  // bytes of copies written and kept
    std::int64_t bytesTotal = 0;
    int skipped = 0;
    std::string currentName;
    int resumedItems = 0;        // items taken from the journal of an earlier run
    bool waitingForDisk = false;

    friend bool operator==(const ExportProgress&, const ExportProgress&) = default;
};

using ExportProgressCallback = std::function<void(const ExportProgress&)>;

// Callbacks for tests; all absent in the application. Each may be called
// from a worker thread.
struct ExportHooks {
    std::function<void(std::int64_t)> afterChunk;                                       // every chunk copied
    // The item's index. A run with this hook deals with one item at a time (no
    // group commit, no read-back beside the next copy), so that what the hook
    // does falls between two items.
    std::function<void(int)> afterItem;
    std::function<std::optional<std::int32_t>(const std::string&, std::int64_t)> readFault;  // path, offset -> errno
    std::function<ExportPlan(ExportPlan)> rewritePlan;                                  // replaces the fresh plan
};

struct ExportSettings {
    bool verifyCopies = true;
    double stallTimeout = 180.0;  // seconds of silence before the export is given up
    bool checkFreeSpace = true;
    ExportHooks hooks;
};

// The records one export run shares between its start, its run, its failure
// handling and its outcome. The exporter takes them as its own members
// (`Exporter::RunBox`, `Exporter::Request`, ...).
struct ExportRunRecords {
    // What the run reports through, shared by the run's thread, the export
    // start and the silence handlers. Every field is read and written only
    // with `lock` held.
    class RunBox {
    public:
        RunBox() = default;
        RunBox(const RunBox&) = delete;
        RunBox& operator=(const RunBox&) = delete;

        mutable std::mutex lock;
        ExportProgress progress;
        int exported = 0;                         // items saved or taken from the journal
        std::unordered_set<std::int64_t> assets;  // their photos; a photo in several folders once
        std::int64_t bytes = 0;                   // bytes of their copies (sidecars not counted)
        std::vector<SkippedItem> skips;           // in the order they were skipped
        std::optional<std::filesystem::path> folder;

        // A copy of the progress.
        ExportProgress snapshot() const;
        // One more item saved or taken from the journal.
        void record(std::int64_t assetPK, std::int64_t bytes);
    };

    // Everything one export needs, owned by the body of its guarded run.
    struct Request {
        ExportPlan plan;
        std::filesystem::path destination;
        LibraryScanResult scan;
        ExportOptions options;
        ExportSettings settings;
        std::shared_ptr<CancelToken> cancel;
        ExportProgressCallback progress;
        std::shared_ptr<RunBox> box;
    };

    // What the run receives once the destination is prepared.
    struct RunContext {
        ExportPlan plan;
        std::filesystem::path root;    // the folder written into; its name ends in " (incomplete)"
        std::string finalBase;         // the export folder's base name
        std::filesystem::path parent;  // the destination folder that holds `root`
        std::unordered_map<std::string, ExportFolderRecords::JournalEntry> done;  // by item key
        std::unordered_set<std::string> recheck;  // item keys whose copies are hashed again
        bool resumed = false;
        LibraryScanResult scan;
        ExportOptions options;
        ExportSettings settings;
        VolumeWatch sourceWatch{std::filesystem::path()};
        VolumeWatch destWatch{std::filesystem::path()};
        std::shared_ptr<CancelToken> cancel;
        ExportProgressCallback progress;
        std::shared_ptr<RunBox> box;
    };

    // One verified copy of one planned file waiting in ".snapwarden/tmp".
    struct Part {
        std::string path;         // the temporary file
        std::string hash;         // lower-case hexadecimal SHA-256 of the bytes copied
        std::int64_t size = 0;    // bytes copied
        std::string plannedName;  // last component of the planned file's relative path
        // A large copy's read-back done part by part while it was copied; the
        // rest is read back after its flush. Null: the whole copy is read back then.
        std::shared_ptr<PartwiseReadBack> readBackSoFar = nullptr;

        friend bool operator==(const Part&, const Part&) = default;
    };

    using Clock = std::chrono::steady_clock;
    // The last report time before the first report: long enough ago.
    static constexpr Clock::time_point distantPast = Clock::time_point::min();
    // Progress reports are at least this far apart (waiting changes excepted).
    static constexpr std::chrono::milliseconds progressInterval{100};

    // Export folders being written by a run of this process, including runs
    // whose guarded thread was given up; guarded by `foldersInUseLock()`.
    static std::unordered_set<std::string>& foldersInUse();
    static std::mutex& foldersInUseLock();
    // Inserts the path; false when a run already holds it.
    static bool holdFolder(const std::string& path);
    static void releaseFolder(const std::string& path);

    // The silence handler of the export and of every copy: sets or clears
    // `waitingForDisk` and reports at once (not throttled). Nothing without a
    // callback. The callback is called without the box's lock held.
    static void reportWaiting(bool waiting, const ExportProgressCallback& progress, RunBox& box);

    // Calls the context's callback with `progress` when more than 0.1 s have
    // passed since `last`, and sets `last` to now.
    static void reportProgress(const ExportProgress& progress, Clock::time_point& last, const RunContext& context);

    // What a damaged library could not give, for the outcome; none for an
    // undamaged one.
    static std::optional<std::string> sourceLimitNote(const DamageReport& damage);
};

}  // namespace snapwarden
