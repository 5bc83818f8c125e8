/*
 * Builds the user-facing result of an export run. The constructor takes a snapshot of the run's
 * counters from a RunBox under its lock, and state holds the kind of ending with the payload that
 * kind uses. title and summary turn these into the heading and text shown, while sourceLimitNote
 * derives a note about library damage from a DamageReport. Equality and toString work on the
 * state's kind.
 */
#include "photo-engine/export/ExportOutcome.h"

#include <mutex>
#include <utility>

#include "photo-engine/disk/ByteText.h"
#include "photo-engine/reading/DamageReport.h"
#include "photo-engine/scan/CountText.h"

namespace snapwarden {

namespace {

using Kind = ExportOutcome::State::Kind;

// Appended to most stopped endings; the someNotRead text for a scan with gaps gives its own advice
// instead.
constexpr const char* runAgain =
    "Run the export again and choose the place you chose before, not the \"(incomplete)\" folder. "
    "It continues where it stopped.";

}  // namespace

// Only the payload field the kind uses is compared: two failed states with different needed values
// are equal when their text matches, and kinds without payload are equal by kind alone.
bool operator==(const ExportOutcome::State& a, const ExportOutcome::State& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::someNotRead: return a.count == b.count;
        case Kind::failed:
        case Kind::cannotStart: return a.text == b.text;
        case Kind::notEnoughSpace: return a.needed == b.needed && a.available == b.available;
        default: return true;
    }
}

std::string_view toString(ExportOutcome::State::Kind kind) {
    switch (kind) {
        case Kind::someNotRead: return "someNotRead";
        case Kind::failed: return "failed";
        case Kind::cannotStart: return "cannotStart";
        case Kind::notEnoughSpace: return "notEnoughSpace";
        case Kind::finished: return "finished";
        case Kind::cancelled: return "cancelled";
        case Kind::sourceGone: return "sourceGone";
        case Kind::sourceFailing: return "sourceFailing";
        case Kind::destinationGone: return "destinationGone";
        case Kind::destinationFull: return "destinationFull";
        case Kind::stalled: return "stalled";
    }
    // Reached only for a value outside the enumeration.
    return "finished";
}

ExportOutcome::ExportOutcome(const ExportRunRecords::RunBox& box, State givenState,
                             std::optional<std::filesystem::path> givenFolder)
    : state(std::move(givenState)), folder(std::move(givenFolder)) {
    // All four counters are copied under one lock, so they agree with one another as of one
    // moment.
    std::lock_guard<std::mutex> guard(box.lock);
    exportedItems = box.exported;
    // The asset count is the number of entries in box.assets, so it can differ from exportedItems,
    // and the finished summary shows both when they differ.
    exportedAssets = static_cast<int>(box.assets.size());
    bytesWritten = box.bytes;
    skipped = box.skips;
}

ExportOutcome ExportOutcome::cannotStart(std::string text) {
    // No RunBox is read here, so the counters stay as default-constructed.
    ExportOutcome outcome;
    outcome.state = State::cannotStart(std::move(text));
    return outcome;
}

std::string ExportOutcome::title() const {
    // The title depends only on sourceLimit and lostAllAlbums, not on state.kind.
    if (!sourceLimit) return "Export finished";
    return lostAllAlbums ? "Files saved, without albums" : "Export finished, details may be missing";
}

std::string ExportOutcome::summary() const {
    switch (state.kind) {
        case Kind::cannotStart:
            return "The export did not start: " + state.text + ". Nothing was written.";
        case Kind::notEnoughSpace:
            return "This export needs about " + ByteText::string(state.needed) + " and " +
                   ByteText::string(state.available) +
                   " is free on that disk. Nothing was written. Choose another disk, or leave out hidden photos, "
                   "Recently Deleted or smaller copies.";
        case Kind::failed:
            return "The export stopped: " + state.text + ". It is not complete. " + runAgain;
        case Kind::someNotRead: {
            const std::string n = std::to_string(state.count);
            // With no scan gaps the text advises running again with the same place; with gaps it
            // asks for a new scan first, as the export then starts a new folder. A count of 1 gets
            // the singular sentence, any other count its number.
            if (scanGaps <= 0) {
                std::string text = state.count == 1
                                       ? std::string("1 item could not be read from the disk, so this export is not finished.")
                                       : n + " items could not be read from the disk, so this export is not finished.";
                text += " Everything else is saved and checked in the \"(incomplete)\" folder, and its report names "
                        "what is left. Check the connection. ";
                text += runAgain;
                text += " Only what is left is tried. If the same files fail every time, that part of the disk may be "
                        "damaged.";
                return text;
            }
            std::string text =
                state.count == 1
                    ? std::string("1 item could not be read or checked on the disk, so this export is not finished.")
                    : n + " items could not be read or checked on the disk, so this export is not finished.";
            text += " Everything else is saved and checked in the \"(incomplete)\" folder, and its report names what "
                    "is left. Check the connection, scan the library again, then export again. If the scan reaches "
                    "more, the export starts a new folder, and this one can then be deleted. If the same folders fail "
                    "every time, that part of the disk may be damaged.";
            return text;
        }
        case Kind::finished: {
            std::string text = exportedAssets == 1 ? std::string("1 photo or video saved")
                                                   : groupedCount(exportedAssets) + " photos and videos saved";
            // The copy count is added only when it differs from the asset count; with 1 asset and
            // 1 item the text is "1 photo or video saved."
            if (exportedItems != exportedAssets)
                text += ", as " + groupedCount(exportedItems) + " copies in folders.";
            else
                text += ".";
            // Skips appear only as a count; the report names each one.
            if (!skipped.empty())
                text += " " + groupedCount(static_cast<std::int64_t>(skipped.size())) +
                        " could not be saved or were left out. The report lists each one.";
            if (sourceLimit) text += " " + *sourceLimit;
            return text;
        }
        case Kind::cancelled:
            return std::string("Stopped. What is in the folder is not complete. ") + runAgain;
        case Kind::sourceGone:
            return std::string("The disk with the library was disconnected. The export is not complete. Connect it. ") +
                   runAgain + " If the disk comes back under another name, go back to Libraries and scan it again first.";
        case Kind::sourceFailing:
            return std::string("The disk with the library keeps giving read errors or not answering, so the export "
                               "stopped. What is in the folder is not complete. Check the cable or try another port. ") +
                   runAgain + " The files that failed are tried last.";
        case Kind::destinationGone:
            return std::string("The disk you are saving to was disconnected. The export is not complete. Connect it. ") +
                   runAgain;
        case Kind::destinationFull:
            return std::string("The disk you are saving to is full. The export is not complete. Free some space. ") +
                   runAgain;
        case Kind::stalled:
            return std::string("A disk stopped answering, even after a wait of some minutes, so the export stopped "
                               "here. What is in the folder is good, but not complete. A sleeping or busy drive can "
                               "come back: wait a moment, or check the connection. ") +
                   runAgain;
    }
    // Reached only for a kind outside the enumeration.
    return {};
}

std::optional<std::string> ExportRunRecords::sourceLimitNote(const DamageReport& damage) {
    // Disk trouble means the disk did not answer or some database bytes were unreadable; it only
    // adds the advice to scan again to the two severities where the database could not be used.
    bool diskTrouble = damage.diskDidNotAnswer;
    for (const auto& loss : damage.losses)
        if (loss.kind == DamageReport::Loss::Kind::databaseBytesUnreadable) diskTrouble = true;
    switch (damage.severity) {
        case DamageReport::Severity::none: return std::nullopt;
        case DamageReport::Severity::walLost:
            return "The newest changes to the library could not be read, so recent albums, captions or other changes "
                   "may be missing.";
        case DamageReport::Severity::salvaged:
            return "The library's database was damaged and rebuilt from what could be read, so some albums or details "
                   "may be missing.";
        case DamageReport::Severity::fromJournals: {
            std::string note =
                "The library's database could not be used, so albums and details come from Photos' change journals, "
                "and some may be missing.";
            if (diskTrouble) note += " If the disk recovers, scan again for the rest.";
            return note;
        }
        case DamageReport::Severity::databaseLost: {
            std::string note =
                "The library's database could not be read, so the files are saved without albums, captions or names.";
            if (diskTrouble) note += " If the disk recovers, scan again and export again: the albums may come back.";
            return note;
        }
    }
    return std::nullopt;
}

}  // namespace snapwarden
