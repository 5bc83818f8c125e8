// What an export folder says about itself: the READ ME texts, and the two
// endings through which a run that cannot finish leaves its folder.
#include <algorithm>
#include <utility>

#include "photo-engine/disk/ByteText.h"
#include "photo-engine/export/Exporter.h"
#include "photo-engine/reading/SchemaSummary.h"

namespace snapwarden {

namespace fs = std::filesystem;

// Builds the finished READ ME: a heading with the library name, the counts, a note on what the
// folder holds, then an optional notes list. An exportedItems of 1 gives "1 item", and any other
// count, zero included, gives "items".
std::string Exporter::readMeText(const ExportPlan& plan, const ExportOutcome& outcome, const LibraryScanResult& scan,
                                 const ExportOptions& options) {
    std::string text = "Snapwarden export of \"" + plan.libraryName + "\"\n\n";
    text += std::to_string(outcome.exportedItems) + (outcome.exportedItems == 1 ? " item" : " items") + " saved (" +
            ByteText::string(outcome.bytesWritten) + "). " + std::to_string(outcome.skipped.size()) +
            " not saved.\n";
    text += "\"Snapwarden report.csv\" lists every item, and for each one not saved, why.\n\n";
    text += "Each photo in an album folder is a separate full copy. The .xmp file with the same name holds its ";
    // People names drop out of the sentence when the snapshot's schema marks the people feature
    // unavailable.
    text += scan.snapshot.schema.isUnavailable(SchemaSummary::Feature::people)
                ? "caption, keywords, favourite state and dates"
                : "caption, keywords, People names, favourite state and dates";
    text += ".\n";
    text += "The library you exported from was only read; nothing in it was changed.\n";

    // Notes come in a fixed order: the plan's, then each outcome note not already among the
    // plan's, then the scan's summary lines for these options.
    std::vector<std::string> notes = plan.notes;
    for (const auto& note : outcome.notes)
        if (std::find(plan.notes.begin(), plan.notes.end(), note) == plan.notes.end()) notes.push_back(note);
    for (auto& line : scan.summaryLines(options)) notes.push_back(std::move(line));
    // With no notes at all, the text ends without the "What to know" heading.
    if (notes.empty()) return text;
    text += "\nWhat to know about this library:\n";
    // Each note gets a "- " prefix, and notes are separated by single newlines, with one newline
    // closing the list.
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) text += "\n";
        text += "- " + notes[i];
    }
    text += "\n";
    return text;
}

std::string Exporter::startReadMeText(std::string_view library) {
    return "This export of \"" + std::string(library) +
           "\" has not finished. What is here is not all of it.\nIn Snapwarden, scan the library, run the export "
           "again with the same choices, and choose the folder that contains this one. It continues where it "
           "stopped.\n";
}

// `count` is stated as "items" even when it is 1. With scanGaps the advice is to rescan and let a
// new folder start; otherwise it is to continue in this folder.
std::string Exporter::notFinishedReadMeText(std::string_view library, std::int64_t count, bool scanGaps) {
    std::string text = "This export of \"" + std::string(library) + "\" is not finished: " + std::to_string(count) +
                       " items could not be read or checked on the disk. Everything else is here, and \"Snapwarden "
                       "report (not finished).csv\" names what is left.\n";
    text += scanGaps ? "In Snapwarden, scan the library again and run the export again with the same choices. If the "
                       "scan reaches more, the export starts a new folder, and this one can then be deleted.\n"
                     : "In Snapwarden, scan the library, run the export again with the same choices, and choose the "
                       "folder that contains this one. Only what is left is tried.\n";
    return text;
}

std::string Exporter::renameFailedReadMeText(std::string_view library) {
    return "This export of \"" + std::string(library) +
           "\" has not finished. Run the export again in Snapwarden with the same choices, and choose the folder "
           "that contains this one.\n";
}

// The journal is closed first. The plan's skipped items are appended after whatever the outcome
// was built with.
ExportOutcome Exporter::unfinishedEnding(const ExportOutcome::State& state, JournalWriter& journal,
                                         const RunContext& context, const fs::path& root, const fs::path& tmp,
                                         const std::vector<ReportRow>& rows, const std::shared_ptr<Heartbeat>& beat) {
    journal.close();
    ExportOutcome outcome(*context.box, state, root);
    outcome.skipped.insert(outcome.skipped.end(), context.plan.skipped.begin(), context.plan.skipped.end());
    // Nothing more goes to a disk that is gone, or from a run that was given up.
    if (state.kind == ExportOutcome::State::Kind::destinationGone) return outcome;
    if (beat && beat->hasGivenUp()) return outcome;
    // Any exception from writing the report is swallowed so that the outcome is still returned.
    try {
        Report::write(root, Report::unfinishedName, tmp, rows, outcome.skipped, context.scan.snapshot,
                      context.scan.originals, beat);
    } catch (...) {
        // Best effort: the outcome says what happened.
    }
    return outcome;
}

// A given-up heartbeat is reported as stalled through unfinishedEnding, which then writes no
// report because the beat has given up. Otherwise the error code is classified, and only the
// finished outcome's skipped list is carried over; no report is written here.
ExportOutcome Exporter::failedFinalWrite(std::int32_t code, const std::shared_ptr<Heartbeat>& beat,
                                         JournalWriter& journal, const RunContext& context, const fs::path& root,
                                         const fs::path& tmp, const std::vector<ReportRow>& rows,
                                         const ExportOutcome& finished, const ExportTuning& tuning) {
    if (beat && beat->hasGivenUp())
        return unfinishedEnding(ExportOutcome::State::of(ExportOutcome::State::Kind::stalled), journal, context, root,
                                tmp, rows, beat);
    const ExportOutcome::State state = classifyWriteError(code, context.destWatch, beat, tuning);
    ExportOutcome outcome(*context.box, state, root);
    outcome.skipped = finished.skipped;
    return outcome;
}

}  // namespace snapwarden
