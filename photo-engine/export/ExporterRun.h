#pragma once

#include "platform/Files.h"

// The working state of one export run, shared by the files that carry it out
// (the run, one item's copy and placement, the resume). Internal to the
// exporter: only Exporter::run makes one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "photo-engine/disk/ChunkCopy.h"
#include "photo-engine/export/Exporter.h"

namespace snapwarden {

class ExportRun {
public:
    ExportRun(Exporter::RunContext context, std::shared_ptr<Heartbeat> beat, const ExportTuning& tuning);
    ExportOutcome run();

private:
    using Part = Exporter::Part;
    using Kind = ExportOutcome::State::Kind;

    // How dealing with one item ended.
    struct ItemEnd {
        enum class Kind { saved, skipped, diskFailure, ending };
        Kind kind = Kind::saved;
        std::string reason;            // skipped, diskFailure
        bool countsAsUnread = false;   // skipped
        ExportOutcome::State state;    // ending
        ReportRow row;                 // saved

        static ItemEnd saved(ReportRow row) { return {Kind::saved, {}, false, {}, std::move(row)}; }
        static ItemEnd skipped(std::string reason, bool unread) { return {Kind::skipped, std::move(reason), unread, {}, {}}; }
        static ItemEnd diskFailure(std::string reason) { return {Kind::diskFailure, std::move(reason), false, {}, {}}; }
        static ItemEnd ending(ExportOutcome::State state) { return {Kind::ending, {}, false, std::move(state), {}}; }
        static ItemEnd ending(ExportOutcome::State::Kind kind) { return ending(ExportOutcome::State::of(kind)); }
    };

    // ---- start and end (ExporterRun.cpp) ----
    std::optional<ExportOutcome> start();
    ExportOutcome finish();
    ExportOutcome ending(const ExportOutcome::State& state);
    ExportOutcome ending(Kind kind) { return ending(ExportOutcome::State::of(kind)); }
    ExportOutcome endingForWriteError(std::int32_t code);
    void step(std::string_view name) const;
    bool cancelled() const;
    void skipItem(const PlannedItem& item, const Asset* asset, int index, const std::string& reason, bool unread);
    void reportCurrent();

    // An item copied and given its sidecar, waiting for the flush of its group.
    struct Pending {
        const PlannedItem* item = nullptr;
        const Asset* asset = nullptr;
        int index = 0;               // in the order
        bool isTryLast = false;
        std::vector<Part> parts;
        std::optional<std::filesystem::path> sidecarTemporary;
        std::string sidecarData;
        std::unordered_set<std::string> oldPaths;
    };

    // What became of one item, as the item loop counts it; an outcome when
    // the run ends.
    std::optional<ExportOutcome> dealtWith(const PlannedItem& item, const Asset& asset, int index, bool isTryLast,
                                           ItemEnd end);

    // ---- one item (ExporterItem.cpp) ----
    // Copies the item's files and writes its sidecar, none of it flushed yet;
    // an end when the item went no further.
    std::optional<ItemEnd> prepareItem(const PlannedItem& item, const Asset& asset, bool isTryLast,
                                       std::string& sidecarData);
    // Reads the item's flushed copies back and places the group.
    ItemEnd verifyAndPlace(const PlannedItem& item, const Asset& asset, const std::string& sidecarData,
                           const std::vector<Exporter::ReadBackResult>& checks);
    // The group commit: once the group before it is done with, the pending
    // items go to a thread of their own that flushes them (one flush of the
    // destination's file system; a group of large copies is flushed before it
    // goes) and then reads their copies back, while the run copies on. An
    // outcome when the run ends.
    std::optional<ExportOutcome> commitGroup();
    // Waits for the flush and the read-back of the group handed over and
    // places and journals its items in order.
    std::optional<ExportOutcome> finishVerifying();
    // Both: nothing is left pending. Before anything that must come after
    // every earlier item (an item taken from the journal, a skip, the end).
    std::optional<ExportOutcome> drainGroups();
    // 0 or the error number of the flush of a group whose files are `paths`
    // (used only where there is no syncfs), with the journal's lines before
    // it. On the group's own thread: nothing else uses the journal meanwhile.
    int flushGroup(const std::vector<std::string>& paths);
    // Whether syncfs of the file system holding the open folder flushes
    // written files to the medium as fsync would.
    static bool syncfsReachesTheMedium(int folder);
    // Deletes the pending items' temporaries and takes back their bytes.
    void discardGroup();
    std::optional<ItemEnd> copyFile(const PlannedItem& item, const PlannedFile& file, bool isTryLast);
    // Opens an original for reading: beneath the library's folder held open,
    // or from the root, never following a link.
    std::function<int(const std::filesystem::path&)> sourceOpener() const;
    // Has the page cache read the originals of the items to come after
    // `position` (in `order`), never waiting for them: their reads then
    // overlap this item's writes.
    void readAheadFrom(std::size_t position);
    ItemEnd copyFailed(const PlannedItem& item, const PlannedFile& file, const ChunkCopy::Failure& failure,
                       bool isTryLast);
    ItemEnd placeGroup(const PlannedItem& item, const Asset& asset, const std::string& sidecarData);
    void takeBackCopied(std::int64_t copied);
    void takeBackParts();
    void discardParts();

    // ---- resume (ExporterResume.cpp) ----
    bool claimsScan();  // false when cancelled
    bool journalCheckPasses(const PlannedItem& item, const Exporter::JournalEntry& entry,
                            std::vector<std::uint64_t>& inodes);
    void takeFromJournal(const PlannedItem& item, const Exporter::JournalEntry& entry,
                         const std::vector<std::uint64_t>& inodes);
    void staleFiles(const Exporter::JournalEntry& entry);

    Exporter::RunContext context;
    std::shared_ptr<Heartbeat> beat;
    ExportTuning tuning;

    std::filesystem::path root, hidden, tmp;
    // The library's folder, held open: originals inside it are opened beneath
    // it without following any link.
    std::shared_ptr<platform::UniqueFD> libraryFolder;
    std::unordered_map<std::int64_t, const Asset*> assetsByPK;
    LibrarySnapshot::AlbumMap albumsByPK;
    Exporter::JournalWriter journal;

    std::unordered_set<std::string> madeFolders;
    std::unordered_map<std::string, std::string> folderReplacements;
    std::unordered_set<std::uint64_t> claimedInodes;
    std::unordered_map<std::uint64_t, std::string> inodeOwner;
    // The same claims by relative path: FAT and exFAT have no stable inode
    // numbers on Linux (they are made up per mount, and again when an inode
    // leaves the cache), so a claim must hold by name as well.
    std::unordered_set<std::string> claimedPaths;
    std::unordered_map<std::string, std::string> pathOwner;
    std::unordered_set<std::string> tryLast;
    std::unordered_set<std::string> deferredKeys;
    std::vector<std::size_t> order;  // indices into the plan's items
    std::size_t firstPart = 0;

    int failuresInARow = 0, stallsInARow = 0, tryLastStalls = 0, cloudTimeouts = 0;
    int renamedItems = 0, setAsideFiles = 0, stoppedOnRetry = 0, unreadItems = 0;
    std::vector<std::string> runNotes;
    std::vector<SkippedItem> runSkips;
    std::vector<ReportRow> rows;
    Exporter::Clock::time_point lastReport = Exporter::distantPast;

    // The temporary folder, held open for flushing its file system; with
    // syncfs only where that reaches the medium (else fsyncs from threads).
    // Before the group in work below, which may still use it when the run goes.
    platform::UniqueFD flushHandle;
    bool flushBySyncfs = false;
    // Items waiting for their group's flush, in order (see ExportTuning).
    std::vector<Pending> group;
    // The group before it, while it is flushed and its copies are read back:
    // the flush's error number, then the read-back's results per part, item
    // after item; fewer when the read-back stopped at a failure (none without
    // verification).
    struct Verifying {
        struct Done {
            int flushError = 0;
            std::vector<Exporter::ReadBackResult> checks;
        };
        std::vector<Pending> items;
        std::future<Done> done;
    };
    std::optional<Verifying> verifying;
    std::chrono::steady_clock::time_point groupStart;
    // The copies' reader threads, kept from one copy to the next.
    std::shared_ptr<ChunkCopy::ReaderThreads> readers = std::make_shared<ChunkCopy::ReaderThreads>();
    // The next position in `order` to read ahead, and how much of each file.
    std::size_t readAheadNext = 0;
    static constexpr std::int64_t readAheadBytes = 4 * 1024 * 1024;
    // Groups of copies of at least this size are flushed on the run's thread.
    static constexpr std::int64_t flushHereBytes = 64 * 1024 * 1024;

    // The item in work.
    std::vector<Part> parts;
    std::optional<std::filesystem::path> sidecarTemporary;
    std::unordered_set<std::string> oldPaths;
};

}  // namespace snapwarden
