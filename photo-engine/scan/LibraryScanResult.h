#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "photo-engine/export/ExportOptions.h"
#include "photo-engine/reading/LibrarySnapshot.h"
#include "photo-engine/scan/ItemRow.h"
#include "photo-engine/scan/OriginalsReport.h"

namespace snapwarden {

// What one scan of a library found: the snapshot as read (with the scan's
// notes and recovered files added) and the check of its originals. Plain value;
// the views, the comparison and the export only read it.
struct LibraryScanResult {
    LibrarySnapshot snapshot;
    OriginalsReport originals;

    // The library folder as the scan found it (device and inode, links
    // followed), so that an export can tell the folder was swapped since.
    struct FolderIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
    };
    std::optional<FolderIdentity> libraryFolder;
    // The identity of a folder now; absent when it is not a folder.
    static std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& folder);

    // Counts over the snapshot.
    int albumCount() const;
    int folderCount() const;
    int captionedCount() const;
    int keywordCount() const;
    int favouriteCount() const;
    int hiddenCount() const;
    int trashedCount() const;

    // The sentences that explain what the scan found and what an export can
    // save, one per line. Without options the default export choices are assumed.
    std::vector<std::string> summaryLines(const std::optional<ExportOptions>& options = std::nullopt) const;

    // With an album key: that album's photos in album order (none for an
    // unknown album). Without: every photo, oldest first, then by UUID.
    std::vector<ItemRow> itemRows(std::optional<std::int64_t> albumPK = std::nullopt) const;
    // Every photo (as itemRows()) that is in no user album.
    std::vector<ItemRow> unfiledItemRows() const;
    // The photos whose original is not fine, in snapshot order.
    std::vector<ItemRow> missingOrLimitedItemRows() const;

    friend bool operator==(const LibraryScanResult&, const LibraryScanResult&) = default;
};

}  // namespace snapwarden
