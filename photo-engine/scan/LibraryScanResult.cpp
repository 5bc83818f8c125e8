/*
 * Answers questions about one finished scan without changing it: counts over the snapshot's photos
 * and albums, the summary sentences shown to the user, ordered lists of item rows and the device
 * and inode of a folder. Most summary sentences come from the originals report's per-status counts
 * and are pushed in a fixed order: scan-state warnings first, then counts of what can and cannot
 * be saved, then fixed notes on what an export leaves out, then schema, damage and snapshot notes.
 * Each ItemRow is built from one asset together with the whole result, so the row lists depend on
 * both the snapshot and the originals report.
 */
#include "photo-engine/scan/LibraryScanResult.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "photo-engine/scan/CountText.h"
#include "platform/Text.h"

namespace snapwarden {

namespace {

using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

// "<one>" for exactly 1, "<N> <many>" otherwise, N grouped by the locale.
std::string countSentence(int n, std::string_view one, std::string_view many) {
    // For exactly one, the singular text is used whole and must carry its own "1"; otherwise the
    // number is put in front, so n = 3 with "items are gone." gives "3 items are gone.".
    return n == 1 ? std::string(one) : fmt::format("{} {}", groupedCount(n), many);
}

}  // namespace

int LibraryScanResult::albumCount() const { return static_cast<int>(snapshot.userAlbums().size()); }
int LibraryScanResult::folderCount() const { return static_cast<int>(snapshot.userFolders().size()); }

// A caption counts only when it is present and not empty, so an empty caption string is not
// counted.
int LibraryScanResult::captionedCount() const {
    return static_cast<int>(std::count_if(snapshot.assets.begin(), snapshot.assets.end(),
                                          [](const Asset& a) { return a.caption && !a.caption->empty(); }));
}

// Keywords are composed before they go into the set, so two spellings that differ only in
// composition count once; case is not folded, so "Tree" and "tree" count twice.
int LibraryScanResult::keywordCount() const {
    std::unordered_set<std::string> keywords;
    for (const Asset& asset : snapshot.assets)
        for (const std::string& keyword : asset.keywords) keywords.insert(platform::text::nfc(keyword));
    return static_cast<int>(keywords.size());
}

int LibraryScanResult::favouriteCount() const {
    return static_cast<int>(std::count_if(snapshot.assets.begin(), snapshot.assets.end(),
                                          [](const Asset& a) { return a.isFavorite; }));
}

int LibraryScanResult::hiddenCount() const {
    return static_cast<int>(std::count_if(snapshot.assets.begin(), snapshot.assets.end(),
                                          [](const Asset& a) { return a.isHidden; }));
}

int LibraryScanResult::trashedCount() const {
    return static_cast<int>(std::count_if(snapshot.assets.begin(), snapshot.assets.end(),
                                          [](const Asset& a) { return a.isTrashed; }));
}

std::vector<std::string> LibraryScanResult::summaryLines(const std::optional<ExportOptions>& options) const {
    const OriginalsReport& report = originals;
    // An item counts as having its original when the file is present, is present with a different
    // size, or is referenced.
    const int withOriginal =
        report.count(Status::present) + report.count(Status::presentSizeDiffers) + report.count(Status::referenced);
    const int assetTotal = static_cast<int>(snapshot.assets.size());
    const int uncheckedCount = report.count(Status::unchecked);
    const int smallerCount = report.count(Status::derivativeOnly);
    int stillCount = 0;
    int deniedCount = 0;
    // Still pictures of videos are counted over every entry whatever its status; denied items are
    // only missing entries whose reason is access denied.
    for (const auto& [pk, e] : report.entries) {
        stillCount += e.isStillOfVideo;
        deniedCount += e.status == Status::missing && e.reason == Reason::accessDenied;
    }
    const int refusedCount = report.count(Reason::refusedLocation);
    // Refused and denied items are taken out of the missing count because they get sentences of
    // their own; 10 missing, 2 refused and 3 denied leave 5 reported as gone.
    const int goneCount = report.count(Status::missing) - refusedCount - deniedCount;
    const int inCloudCount = report.onlyInCloudCount();
    const int partnerCount = report.partnerMissingCount();
    const int outsideCount = report.outsideLibraryCount();
    // Without options the defaults are assumed: smaller copies are saved and files outside the
    // library are not.
    const bool saveSmaller = !options || options->includeSmallerCopies;
    const bool outsideSaved = options && options->includeOutsideFiles;
    const bool peopleUnavailable = snapshot.schema.isUnavailable(SchemaSummary::Feature::people);

    std::vector<std::string> lines;
    // Warnings about the scan state come first and begin with the state's own text.
    if (report.state.isInterrupted()) lines.push_back(report.state.text + " The numbers below are not final.");
    if (report.state.isPartlyUnreadable()) lines.push_back(report.state.text + " The rest can be saved.");

    // An empty library gets no originals sentence at all; when some entries are still unchecked,
    // the softer "so far" wording is used instead of a final count.
    if (assetTotal > 0) {
        if (uncheckedCount > 0) {
            lines.push_back(fmt::format(
                "So far, {} of {} items were seen to have their original file in this copy. The rest were not "
                "checked, so they may be there too.",
                groupedCount(withOriginal), groupedCount(assetTotal)));
        } else {
            lines.push_back(fmt::format(
                "{} of {} items have their original file in this copy. Only those can be saved at full quality.",
                groupedCount(withOriginal), groupedCount(assetTotal)));
        }
    }
    if (smallerCount > 0) {
        std::string line = countSentence(
            smallerCount,
            "1 item only has a smaller copy here. The full originals cannot be got from this copy of the library. ",
            "items only have a smaller copy here. The full originals cannot be got from this copy of the library. ");
        line += saveSmaller ? "The export saves the smaller copy and marks it." : "They were left out, as you chose.";
        lines.push_back(std::move(line));
    }
    if (stillCount > 0) {
        lines.push_back(stillCount == 1
                            ? std::string("1 of those is a video with only a still picture here. The video itself "
                                          "is not in this copy.")
                            : fmt::format("{} of those are videos with only a still picture here. The videos "
                                          "themselves are not in this copy.",
                                          stillCount));
    }
    if (goneCount >= 1) {
        lines.push_back(countSentence(
            goneCount,
            "1 item has no file here at all and cannot be saved. It is listed in the report so you know what is gone.",
            "items have no file here at all and cannot be saved. They are listed in the report so you know what is "
            "gone."));
    }
    if (refusedCount > 0) {
        lines.push_back(countSentence(
            refusedCount,
            "1 item is stored in a place Snapwarden does not read: a system, hidden or private folder, a link out of "
            "the library, or a file that is not a photo or video. The file may be fine, but it is not exported. The "
            "report gives where the library says each one is, so you can copy it yourself in Finder.",
            "items are stored in a place Snapwarden does not read: a system, hidden or private folder, a link out of "
            "the library, or a file that is not a photo or video. The files may be fine, but they are not exported. "
            "The report gives where the library says each one is, so you can copy it yourself in Finder."));
    }
    // The access-denied sentence is only added when the report lists no denied folders.
    if (deniedCount > 0 && report.deniedFolders.empty()) {
        lines.push_back(countSentence(
            deniedCount,
            "1 item could not be read because macOS refused access. This is about permissions, not damage. Check "
            "that Snapwarden has Full Disk Access in System Settings, then scan again.",
            "items could not be read because macOS refused access. This is about permissions, not damage. Check "
            "that Snapwarden has Full Disk Access in System Settings, then scan again."));
    }
    if (inCloudCount > 0) {
        lines.push_back(countSentence(
            inCloudCount,
            "1 item was kept only in iCloud by Optimize Storage, so the original is not in this copy.",
            "items were kept only in iCloud by Optimize Storage, so the original is not in this copy."));
    }
    if (partnerCount > 0) {
        lines.push_back(countSentence(
            partnerCount,
            "1 item has lost a Live Photo video or a paired file: the photo is here, its partner is not.",
            "items have lost a Live Photo video or a paired file: the photo is here, its partner is not."));
    }
    if (outsideCount > 0) {
        std::string line = countSentence(outsideCount, "1 item is stored outside this library, elsewhere on a disk. ",
                                         "items are stored outside this library, elsewhere on a disk. ");
        line += outsideSaved ? "They were saved, as you chose." : "They are only saved if you tick that in the export.";
        lines.push_back(std::move(line));
    }
    // When the schema marks People as unavailable, the sentence leaves People names out of the
    // list of what sidecar files hold, and the next line explains why.
    lines.push_back(peopleUnavailable
                        ? "Snapwarden does not write anything into Photos, so albums and People do not go back there "
                          "through it. You get folders named after your albums, your original files and sidecar "
                          "files with captions, keywords, favourites and dates."
                        : "Snapwarden does not write anything into Photos, so albums and People do not go back there "
                          "through it. You get folders named after your albums, your original files and sidecar "
                          "files with captions, keywords, People names, favourites and dates.");
    if (peopleUnavailable)
        lines.push_back("People names are not read from this source, so sidecar files and the report do not have them.");
    // Smart albums are looked for among all albums, trashed ones included, while the shared count
    // below skips trashed albums.
    const bool hasSmart = std::any_of(snapshot.albums.begin(), snapshot.albums.end(),
                                      [](const Album& a) { return a.kind.is(Album::Kind::Case::smart); });
    if (hasSmart)
        lines.push_back("Smart albums are rules, not contents. They are named in the READ ME but not exported as folders.");
    lines.push_back("Edits made in Photos are not exported: you get the original file as it was imported.");
    const auto sharedCount = std::count_if(snapshot.albums.begin(), snapshot.albums.end(), [](const Album& a) {
        return a.kind.is(Album::Kind::Case::shared) && !a.isTrashed;
    });
    if (sharedCount == 1) {
        lines.push_back("This library has 1 shared album. It is not exported.");
    } else if (sharedCount > 1) {
        lines.push_back(fmt::format("This library has {} shared albums. They are not exported.", sharedCount));
    }
    lines.push_back("Photos in an album are saved as files in its folder, without the album's order.");
    const auto severity = snapshot.damage.severity;
    // Lines about features the schema lacks are left out when the snapshot was rebuilt from
    // journals or its database was lost.
    if (severity != DamageReport::Severity::fromJournals && severity != DamageReport::Severity::databaseLost) {
        for (auto feature : snapshot.schema.unavailable)
            lines.emplace_back(SchemaSummary::unavailableText(feature));
    }
    // Damage lines come after the schema lines, each moved out of the returned list; snapshot
    // notes, including those the scanner adds about unknown files, come last.
    for (std::string& line : snapshot.damage.tableLossLines()) lines.push_back(std::move(line));
    for (const std::string& note : snapshot.notes) lines.push_back(note);
    return lines;
}

// For an album, a lookup from key to asset is built on each call. Album keys with no matching
// asset are skipped, and a key listed twice gives two rows.
std::vector<ItemRow> LibraryScanResult::itemRows(std::optional<std::int64_t> albumPK) const {
    std::vector<ItemRow> rows;
    if (albumPK) {
        auto album = snapshot.album(*albumPK);
        if (!album) return rows;
        std::unordered_map<std::int64_t, const Asset*> byPK;
        byPK.reserve(snapshot.assets.size());
        for (const Asset& asset : snapshot.assets) byPK.emplace(asset.pk, &asset);
        rows.reserve(album->assetPKs.size());
        for (std::int64_t pk : album->assetPKs) {
            auto it = byPK.find(pk);
            if (it != byPK.end()) rows.emplace_back(*it->second, *this);
        }
        return rows;
    }
    std::vector<const Asset*> order;
    order.reserve(snapshot.assets.size());
    for (const Asset& asset : snapshot.assets) order.push_back(&asset);
    // Undated photos sort as minus infinity, so they come before every dated one. Ties, including
    // all undated photos, are broken by UUID: two undated photos with UUIDs "B" and "A" come out
    // A, B, ahead of any dated photo.
    constexpr double earliest = -std::numeric_limits<double>::infinity();
    std::stable_sort(order.begin(), order.end(), [&](const Asset* a, const Asset* b) {
        double da = a->dateCreated ? a->dateCreated->seconds : earliest;
        double db = b->dateCreated ? b->dateCreated->seconds : earliest;
        if (da != db) return da < db;
        return a->uuid < b->uuid;
    });
    rows.reserve(order.size());
    for (const Asset* asset : order) rows.emplace_back(*asset, *this);
    return rows;
}

// Only user albums count as filing a photo. Each row's id is compared against every key those
// albums list.
std::vector<ItemRow> LibraryScanResult::unfiledItemRows() const {
    std::unordered_set<std::int64_t> filed;
    for (const Album& album : snapshot.userAlbums()) filed.insert(album.assetPKs.begin(), album.assetPKs.end());
    std::vector<ItemRow> rows = itemRows();
    std::erase_if(rows, [&](const ItemRow& row) { return filed.count(row.id) > 0; });
    return rows;
}

// Photos with no entry in the originals report are skipped. The rest are kept only when their row
// is not marked fine, in snapshot order.
std::vector<ItemRow> LibraryScanResult::missingOrLimitedItemRows() const {
    std::vector<ItemRow> rows;
    for (const Asset& asset : snapshot.assets) {
        const OriginalEntry* entry = originals.entry(asset.pk);
        if (!entry) continue;
        ItemRow row(asset, *this);
        if (!row.isFine) rows.push_back(std::move(row));
    }
    return rows;
}

// stat follows links, so a link to a folder gives the folder's identity. A failed stat or anything
// that is not a directory gives no identity, and device and inode are widened to 64 bits.
std::optional<LibraryScanResult::FolderIdentity> LibraryScanResult::folderIdentity(const std::filesystem::path& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace snapwarden
