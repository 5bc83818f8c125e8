#pragma once

#include "platform/Files.h"

// The working state of one export run, shared by the files that carry it out
// (the run, one item's copy and placement, the resume). Internal to the
// exporter: only Exporter::run makes one.

#include <cstdint>
#include <filesystem>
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

    // ---- one item (ExporterItem.cpp) ----
    ItemEnd saveItem(const PlannedItem& item, const Asset& asset, bool isTryLast);
    std::optional<ItemEnd> copyFile(const PlannedItem& item, const PlannedFile& file, bool isTryLast);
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

    // The item in work.
    std::vector<Part> parts;
    std::optional<std::filesystem::path> sidecarTemporary;
    std::unordered_set<std::string> oldPaths;
};

}  // namespace snapwarden
