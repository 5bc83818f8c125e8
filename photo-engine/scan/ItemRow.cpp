/*
 * Builds one item-table row from an asset and the scan's originals: it picks the shown name, then
 * sets the status text and the fine flag.
 */
#include "photo-engine/scan/ItemRow.h"

#include "photo-engine/reading/Asset.h"
#include "photo-engine/scan/LibraryScanResult.h"

namespace snapwarden {

namespace {

// An empty original file name counts as absent, so the plain file name is shown.
std::string shownName(const Asset& asset) {
    return asset.originalFileName && !asset.originalFileName->empty() ? *asset.originalFileName : asset.fileName;
}

}  // namespace

ItemRow::ItemRow(const Asset& asset, const LibraryScanResult& scan)
    : id(asset.pk), name(shownName(asset)), date(asset.dateCreated) {
    // An asset with no originals entry was not checked and is never fine. One with an entry is
    // fine only when its original is present or referenced and no partner is missing.
    if (const OriginalEntry* entry = scan.originals.entry(asset.pk)) {
        status = entry->statusText();
        isFine = (entry->status == OriginalEntry::Status::present ||
                  entry->status == OriginalEntry::Status::referenced) &&
                 !entry->partnerMissing;
    } else {
        status = "Not checked";
        isFine = false;
    }
}

}  // namespace snapwarden
