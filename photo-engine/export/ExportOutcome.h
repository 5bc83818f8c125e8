#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "photo-engine/export/ExportPlan.h"
#include "photo-engine/export/ExportRunRecords.h"

namespace snapwarden {

// The single result of an export: refused before it started, stopped
// part-way, finished with items missing, or finished. Export failures are
// never thrown; they are states of this value. Plain value, safe to pass
// between threads.
struct ExportOutcome {
    struct State {
        enum class Kind {
            someNotRead,      // `count` items could not be read or checked
            failed,           // `text`: why the run stopped (a lower-case clause)
            cannotStart,      // `text`: why it was refused; nothing written
            notEnoughSpace,   // `needed` and `available` bytes; nothing written
            finished,
            cancelled,
            sourceGone,
            sourceFailing,
            destinationGone,
            destinationFull,
            stalled,
        };

        Kind kind = Kind::finished;
        std::int64_t count = 0;
        std::string text;
        std::int64_t needed = 0;
        std::int64_t available = 0;

        static State someNotRead(std::int64_t count) { return {Kind::someNotRead, count, {}, 0, 0}; }
        static State failed(std::string text) { return {Kind::failed, 0, std::move(text), 0, 0}; }
        static State cannotStart(std::string text) { return {Kind::cannotStart, 0, std::move(text), 0, 0}; }
        static State notEnoughSpace(std::int64_t needed, std::int64_t available) {
            return {Kind::notEnoughSpace, 0, {}, needed, available};
        }
        static State of(Kind kind) { return {kind, 0, {}, 0, 0}; }

        // The same case with equal payloads; fields a case does not carry do not count.
        friend bool operator==(const State& a, const State& b);
    };

    State state;
    std::optional<std::filesystem::path> folder;  // the export folder, finished or "(incomplete)"
    int exportedItems = 0;                        // copies saved (a photo in three albums: three)
    int exportedAssets = 0;                       // distinct photos saved
    std::int64_t bytesWritten = 0;
    std::vector<SkippedItem> skipped;
    std::vector<std::string> notes;
    std::optional<std::filesystem::path> reportCSV;
    std::optional<std::string> sourceLimit;  // what a damaged library could not give
    bool lostAllAlbums = false;              // the database could not be read at all
    int scanGaps = 0;                        // items whose originals the scan could not check

    ExportOutcome() = default;
    // Counts from the box, read under its lock; every other field empty.
    ExportOutcome(const ExportRunRecords::RunBox& box, State state, std::optional<std::filesystem::path> folder);

    static ExportOutcome cannotStart(std::string text);

    bool isFinished() const { return state.kind == State::Kind::finished; }
    // The heading of a finished export.
    std::string title() const;
    // One paragraph that explains the outcome.
    std::string summary() const;
};

std::string_view toString(ExportOutcome::State::Kind kind);

}  // namespace snapwarden
