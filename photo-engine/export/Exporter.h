#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/DiskPatience.h"
#include "photo-engine/disk/Heartbeat.h"
#include "photo-engine/disk/VolumeWatch.h"
#include "photo-engine/export/ExportFolderRecords.h"
#include "photo-engine/export/ExportOptions.h"
#include "photo-engine/export/ExportOutcome.h"
#include "photo-engine/export/ExportPlan.h"
#include "photo-engine/export/ExportReport.h"
#include "photo-engine/export/ExportRunRecords.h"
#include "photo-engine/export/UnfinishedExport.h"
#include "photo-engine/reading/Album.h"
#include "photo-engine/reading/Asset.h"
#include "photo-engine/scan/LibraryScanResult.h"

namespace snapwarden {

// Timing of the export's waits and its test points. The defaults are the real
// ones; tests pass smaller waits so the suite stays fast.
struct ExportTuning {
    double volumeCheckLimit = 5.0;    // a volume check that does not answer in this counts as "still there"
    double volumeWatchWindow = 3.0;   // how long the watch after a write or read error keeps looking
    double volumeWatchPause = 0.2;    // between two looks of that watch
    double copyLimit = 120.0;         // silence limit of one file's copy (at most the stall limit)
    double cloudCopyLimit = 15.0;     // once three cloud-folder files did not come in time
    PatienceTiming patience;          // slices and silence notice of the guarded runs
    // The group commit: the copies and sidecars of at most this many items,
    // none waiting longer than this, are flushed together.
    std::size_t groupItems = 64;
    double groupSeconds = 0.05;
    // Flush a group's files with fsync (from several threads) even where one
    // syncfs would do, as on file systems where syncfs does not reach the medium.
    bool groupFlushWithFsync = false;
    // Threads that read a flushed group's copies back at once (at least one):
    // small files are read back at the disk's pace only with several reads
    // waiting at a time.
    std::size_t readBackThreads = 4;
    // A verified copy larger than this is read back part by part while it is
    // copied: every time this many more bytes were written, they are flushed
    // (fdatasync), dropped from the cache and read back from the disk on a
    // thread of the copy's own, so that after the copy's flush only its last
    // part is left to read back. 0: every copy is read back whole after its flush.
    std::int64_t readBackPartBytes = 64 * 1024 * 1024;
    // Told the name of every step that leaves something on the disk ("state",
    // "copied", "sidecar", "placed", "journal", ...); tests stop the process there.
    std::function<void(std::string_view step)> onStep;
};

// One photo export: the scan, the user's choices and the settings. A value
// built per export; `exportTo` runs it and always answers one outcome.
//
// The export writes into a folder "<library> export (incomplete)" inside the
// destination: album folders with verified copies and XMP sidecars, a CSV
// report and a READ ME, and the hidden records of ExportFolderRecords that let
// an interrupted export continue where it stopped. The library is only read.
struct Exporter : ExportFolderRecords, ExportRunRecords {
    LibraryScanResult scan;
    ExportOptions options;
    ExportSettings settings;
    ExportTuning tuning;

    // ---- start and destination ----

    // Plans, checks the destination, names or finds the export folder, checks
    // the free space and runs the export, all under a stall watch with the
    // settings' limit. Blocks; never throws. (`export` is a C++ keyword.)
    ExportOutcome exportTo(const std::filesystem::path& destination, std::shared_ptr<CancelToken> cancel = nullptr,
                           ExportProgressCallback progress = nullptr) const;

    // The body of the export's guarded run.
    static ExportOutcome prepareDestination(const Request& request, const std::shared_ptr<Heartbeat>& beat,
                                            const ExportTuning& tuning);

    // Bytes the export still needs on a volume with that block size: 16 MiB,
    // each file rounded up to whole blocks, one block per item, half a per
    // cent more, less what is already written; never negative.
    static std::int64_t spaceNeeded(const ExportPlan& plan, std::int64_t blockSize, std::int64_t alreadyWritten);

    // "<safe library name> export"; "Photos export" for an empty name.
    static std::string folderBaseName(std::string_view libraryName);

    struct FreeFolder {
        std::filesystem::path root;  // "<base>[ n] (incomplete)"
        bool resumed = false;        // an unfinished export of the same plan
        // Set when a name could not be looked at for another reason than its
        // absence (a path too long, access refused, a failing disk): the
        // clause the export cannot start with. `root` is then empty.
        std::optional<std::string> problem;
    };
    // The first "<base> (incomplete)", "<base> 2 (incomplete)", ... that is
    // free together with its finished name, or that holds an unfinished export
    // of the same plan that is ours to continue (isOursToContinue). Beats
    // `beat` (may be null) for every name looked at.
    static FreeFolder freeFolderName(const std::filesystem::path& in, const std::string& baseName,
                                     const std::string& planID, const std::shared_ptr<Heartbeat>& beat = nullptr,
                                     bool ownershipIgnored = false);

    // Whether an unfinished export folder may be continued: it, its hidden
    // folder and the hidden temporary folder (where present) are real folders
    // owned by the running user and closed to writing by group and others. A
    // shared destination could otherwise hand us a folder another user made,
    // with links inside where our files go. On a volume that ignores
    // ownership (FAT, exFAT, NTFS: owner and mode come from its mount
    // options) only the kinds count.
    static bool isOursToContinue(const std::filesystem::path& root, bool ownershipIgnored);

    // Whether `destination` (links resolved) is the library folder or inside
    // it: by path, and by the identity of each folder on the way up to "/",
    // so another spelling of the same folder (letter case) is caught too.
    static bool isInsideLibrary(const std::filesystem::path& destination, const std::filesystem::path& library);

    // "." and ".." removed, made absolute, no trailing separator.
    static std::filesystem::path standardized(const std::filesystem::path& path);

    // ---- unfinished exports ----

    // The unfinished exports of a library at a destination, or nothing when
    // the disk did not answer within `timeLimit` seconds.
    static std::optional<std::vector<UnfinishedExport>> findUnfinishedExports(
        const std::filesystem::path& in, std::string_view libraryName, double timeLimit,
        const PatienceTiming& timing = {});
    static std::vector<UnfinishedExport> unfinishedExports(const std::filesystem::path& under,
                                                           const std::string& baseName);

    // ---- the run ----

    static ExportOutcome run(RunContext context, const std::shared_ptr<Heartbeat>& beat, const ExportTuning& tuning);

    // The name shown for an item in work: its first file's name.
    static std::string currentName(const PlannedItem& item);
    // Makes each missing folder of `relative` under `base` (mode 0755).
    // Answers 0, ELOOP when something other than a folder stands in the way,
    // or the error number.
    static std::int32_t makeFolders(const std::filesystem::path& base, std::string_view relative,
                                    std::unordered_set<std::string>& made);
    static ExportOutcome linkRefusal(const std::filesystem::path& root);

    // ---- one item ----

    enum class ReadBack { match, mismatch, cancelled, failed };
    struct ReadBackResult {
        ReadBack kind = ReadBack::failed;
        std::int32_t code = 0;  // for `failed`
    };
    // Reads a file back past the cache and compares its SHA-256.
    static ReadBackResult readBack(const std::filesystem::path& path, std::string_view expected,
                                   const std::shared_ptr<Heartbeat>& beat, const std::shared_ptr<CancelToken>& cancel);
    // Moves a temporary into place without ever replacing anything. 0 or the error number.
    static std::int32_t place(const std::filesystem::path& temporary, const std::filesystem::path& final);
    // Renames a stale file to "<stem> (not used[ n]).<ext>" beside it.
    static bool setAside(const std::filesystem::path& path);
    // Gives a copy the photo's modification date (Linux keeps no settable creation date).
    static void applyDates(const std::filesystem::path& path, const Asset& asset);
    static std::optional<std::string> sidecarAlbumPath(std::int64_t albumPK, const LibrarySnapshot& snapshot,
                                                       const LibrarySnapshot::AlbumMap& albumsByPK);
    static std::string sha256Hex(std::string_view data);

    // ---- resuming ----

    // A relative path that stays inside the export folder.
    static bool isSafeRelativePath(std::string_view path);
    static bool journalPathsAreSafe(const std::vector<JournalFile>& files);
    static bool everyFile(const std::vector<JournalFile>& files, const std::function<bool(const JournalFile&)>& check);
    // Size, kind and, where the entry recorded one, the exact modification time.
    static bool sizeStillMatches(const JournalFile& file, const std::filesystem::path& root,
                                 std::vector<std::uint64_t>& inodes);
    static std::int64_t modificationNanoseconds(const struct stat& status);
    static bool contentStillMatches(const JournalFile& file, const std::filesystem::path& root,
                                    const std::shared_ptr<Heartbeat>& beat);

    // ---- failures ----

    // ENOSPC and EDQUOT: destinationFull; a destination that goes away within
    // the watch window: destinationGone; otherwise failed("writing failed: ...").
    static ExportOutcome::State classifyWriteError(std::int32_t code, const VolumeWatch& destWatch,
                                                   const std::shared_ptr<Heartbeat>& beat,
                                                   const ExportTuning& tuning = {});
    // Asks whether the volume is still there, every pause until `window`
    // seconds passed; a check that does not answer counts as "still there".
    static bool volumeStillThere(const VolumeWatch& watch, const std::shared_ptr<Heartbeat>& beat, double window,
                                 const ExportTuning& tuning = {});

    // ---- READ ME and the unfinished ending ----

    static constexpr const char* readMeName = "READ ME.txt";
    static constexpr const char* notFinishedReadMeName = "READ ME - NOT FINISHED.txt";
    static constexpr const char* incompleteSuffix = " (incomplete)";
    // The reason of a run ended by an exception nothing expected.
    static constexpr std::string_view unexpectedErrorClause = "an unexpected error";

    static std::string readMeText(const ExportPlan& plan, const ExportOutcome& outcome, const LibraryScanResult& scan,
                                  const ExportOptions& options);
    // The READ ME written when a run starts.
    static std::string startReadMeText(std::string_view library);
    // The READ ME of a run that went through the plan but could not read everything.
    static std::string notFinishedReadMeText(std::string_view library, std::int64_t count, bool scanGaps);
    // The READ ME of a finished export whose folder could not be renamed.
    static std::string renameFailedReadMeText(std::string_view library);

    static ExportOutcome unfinishedEnding(const ExportOutcome::State& state, JournalWriter& journal,
                                          const RunContext& context, const std::filesystem::path& root,
                                          const std::filesystem::path& tmp, const std::vector<ReportRow>& rows,
                                          const std::shared_ptr<Heartbeat>& beat);
    static ExportOutcome failedFinalWrite(std::int32_t code, const std::shared_ptr<Heartbeat>& beat,
                                          JournalWriter& journal, const RunContext& context,
                                          const std::filesystem::path& root, const std::filesystem::path& tmp,
                                          const std::vector<ReportRow>& rows, const ExportOutcome& finished,
                                          const ExportTuning& tuning);
};

}  // namespace snapwarden
