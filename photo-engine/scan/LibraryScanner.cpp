/*
 * Scans a library in two steps: it reads the library into a snapshot, through the replaceable read
 * step if one is set and a LibraryReader otherwise, and then checks its originals with a copy of
 * the configured inspector. After a cancellation check, files the originals check found but no
 * database record claims are either noted or, in a damaged library, turned into recovered photos
 * with their own originals entries. The snapshot, the report and the library folder's identity are
 * then packed into one result.
 */
#include "photo-engine/scan/LibraryScanner.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "photo-engine/reading/ReadError.h"

#include "photo-engine/reading/LibraryReader.h"

namespace snapwarden {

namespace {

LibrarySnapshot readWithLibraryReader(const std::filesystem::path& library, std::shared_ptr<CancelToken> cancel,
                                      const LibraryScanner::Progress& progress, double stallTimeout) {
    LibraryReader reader;
    reader.stallTimeout = stallTimeout;
    return reader.read(library, std::move(cancel), progress);
}

// An empty file stays a photo with no date, since nothing can be learned from it. Otherwise the
// lower-cased extension decides photo or video, and the file's modification date is kept.
Asset recoveredAsset(const OriginalsReport::UnknownFile& record, std::int64_t pk, bool empty) {
    Asset asset;
    asset.pk = pk;
    asset.uuid = record.uuid;
    asset.directory = record.directory;
    asset.fileName = std::filesystem::path(record.main.path).filename().native();
    asset.kind = Asset::Kind::photo;
    if (!empty) {
        const std::string ext = lowerExtension(asset.fileName);
        if (isVideoExtension(ext)) asset.kind = Asset::Kind::video;
        asset.dateModified = record.modified;
    }
    // A recovered file has no database record, so every detail that only a record holds is marked
    // as lost.
    asset.lostDetails = {Asset::LostDetail::originalName, Asset::LostDetail::caption, Asset::LostDetail::keywords,
                         Asset::LostDetail::people, Asset::LostDetail::albums, Asset::LostDetail::dates};
    asset.isRecoveredFile = true;
    return asset;
}

}  // namespace

// The originals check gets at most 90 seconds per stall: a timeout of 300 gives 90, one of 30
// stays 30.
double LibraryScanner::originalsLimit(double stallTimeout) { return std::min(stallTimeout, 90.0); }

LibraryScanResult LibraryScanner::scan(const std::filesystem::path& library, std::shared_ptr<CancelToken> cancel,
                                       Progress progress) const {
    LibrarySnapshot snapshot = readStep ? readStep(library, cancel, progress, stallTimeout)
                                        : readWithLibraryReader(library, cancel, progress, stallTimeout);

    // The inspector is copied so that this method can stay const while it sets the check's own
    // timeout and clears beforeListing.
    OriginalsInspector check = inspector;
    check.stallTimeout = originalsLimit(stallTimeout);
    check.beforeListing = nullptr;
    OriginalsReport report = check.inspect(snapshot, cancel, progress);

    // Cancellation is checked only after both steps and throws, so a cancelled scan never returns
    // a partial result.
    if (cancel && cancel->isCancelled()) throw ReadError::cancelled();

    addOriginalsNotes(snapshot, report);
    LibraryScanResult result;
    result.snapshot = std::move(snapshot);
    result.originals = std::move(report);
    result.libraryFolder = LibraryScanResult::folderIdentity(library);
    return result;
}

void LibraryScanner::addOriginalsNotes(LibrarySnapshot& snapshot, OriginalsReport& report) {
    const std::size_t n = report.unknownFiles.size();
    // In an undamaged library, unknown files are only mentioned in a note, and empty unknown files
    // are not counted in it.
    if (snapshot.damage.severity == DamageReport::Severity::none) {
        if (n == 1) {
            snapshot.notes.push_back(
                "1 file in the originals folder belongs to no photo in the database. It may be left over from a "
                "deleted photo and is not exported.");
        } else if (n >= 2) {
            snapshot.notes.push_back(fmt::format(
                "{} files in the originals folder belong to no photo in the database. They may be left over from "
                "deleted photos and are not exported.",
                n));
        }
        return;
    }

    // Recovered photos get keys counting down from -1, empty files first: two empty files and one
    // other file get -1, -2 and -3. insert_or_assign replaces any entry already stored under one
    // of those keys.
    std::int64_t pk = -1;
    auto add = [&](const OriginalsReport::UnknownFile& record, bool empty) {
        snapshot.assets.push_back(recoveredAsset(record, pk, empty));
        OriginalEntry entry;
        if (empty) {
            entry = OriginalEntry::bare(OriginalEntry::Status::missing, OriginalEntry::MissingReason::emptyFile);
        } else {
            entry.status = OriginalEntry::Status::present;
            entry.file = record.main;
            entry.companions = record.companions;
        }
        report.entries.insert_or_assign(pk, std::move(entry));
        --pk;
    };
    for (const auto& record : report.emptyUnknownFiles) add(record, true);
    for (const auto& record : report.unknownFiles) add(record, false);
    // The loss records only the non-empty unknown files, since only those are saved.
    if (n >= 1) {
        DamageReport::Loss loss;
        loss.kind = DamageReport::Loss::Kind::photosWithoutDetails;
        loss.count = static_cast<std::int64_t>(n);
        loss.message = fmt::format(
            "{} files in the originals folder have lost their database record: the files are saved, without their "
            "album, name, caption or date.",
            n);
        snapshot.damage.losses.push_back(std::move(loss));
    }
}

}  // namespace snapwarden
