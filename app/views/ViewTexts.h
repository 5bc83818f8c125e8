#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "photo-engine/disk/FoundLibrary.h"
#include "photo-engine/export/ExportOutcome.h"
#include "photo-engine/export/ExportPlan.h"
#include "photo-engine/export/ExportRunRecords.h"
#include "photo-engine/reading/Album.h"
#include "photo-engine/reading/ScanProgress.h"
#include "photo-engine/scan/LibraryComparison.h"
#include "photo-engine/scan/LibraryScanResult.h"
#include "platform/Date.h"

// The texts and lists the views show, as plain functions over engine values,
// so that they are tested without a window.
namespace snapwarden::ViewTexts {

// ---- Numbers and words

// A count with the locale's digit grouping (12,345 in English).
QString groupedCount(std::int64_t count);
// "1 item" / "0 items": the singular words for 1, the plural for every other
// count; plain digits.
QString countPhrase(std::int64_t count, const QString& singular, const QString& plural);
// A date in the locale's medium date and short time style; "No date" when absent.
QString itemDateText(const std::optional<platform::Date>& date);
// A date in the locale's abbreviated date style, without the time of day.
QString shortDateText(platform::Date date);
// Titles ordered as a file manager orders them: case-insensitive, digits by value.
bool titleLess(const QString& a, const QString& b);

// ---- The library list

struct LibrarySection {
    QString heading;
    std::vector<FoundLibrary> libraries;
};
// "Chosen by you", "On other disks", "In Time Machine backups", "On this Mac",
// in this order, each only when it has libraries; libraries in found order.
std::vector<LibrarySection> librarySections(const std::vector<FoundLibrary>& libraries);
// Place, volume, database size and date of a library, joined with " · ".
QString factsLine(const FoundLibrary& library);
// The notes of a library row, each a warning or (for a library with journals)
// an information line.
struct RowNote {
    QString text;
    bool isWarning = true;
};
std::vector<RowNote> rowNotes(const FoundLibrary& library);
bool canScan(const FoundLibrary& library);

// ---- Scanning

QString stageSentence(const std::optional<ScanProgress>& progress);
// "120 of 4000 items"; plain integers.
QString progressCountText(const ScanProgress& progress);

// ---- Overview

struct OverviewRow {
    QString title;
    QString value;
};
std::vector<OverviewRow> contentsRows(const LibraryScanResult& scan);
std::vector<OverviewRow> originalsRows(const LibraryScanResult& scan);
// The summary lines with the advice sentence for the damage, last.
std::vector<std::string> summaryLinesWithAdvice(const LibraryScanResult& scan);
std::optional<std::string> adviceSentence(const LibraryScanResult& scan);
// The check note ("" when none) and whether it offers Scan Again.
struct CheckNote {
    QString text;
    bool offersScanAgain = false;
};
std::optional<CheckNote> checkNote(const LibraryScanResult& scan);
std::optional<CheckNote> diskNote(const LibraryScanResult& scan);

// ---- Albums

inline constexpr std::int64_t allItemsID = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t inNoAlbumID = std::numeric_limits<std::int64_t>::min() + 1;
inline constexpr int maxAlbumDepth = 25;

struct AlbumNode {
    std::int64_t id = 0;
    Album album;
    QString title;
    std::vector<AlbumNode> children;
};
// The album and folder tree of a snapshot.
std::vector<AlbumNode> buildAlbumTree(const LibrarySnapshot& snapshot);
// The album's items whose original is only a smaller copy or missing (a
// repeated key counts each time).
int withoutOriginalCount(const Album& album, const OriginalsReport& originals);
// "1 item" or "<grouped> items".
QString itemCountLine(std::size_t count);

// ---- Compare

// The found libraries one can compare the scanned one with.
std::vector<FoundLibrary> otherLibraries(const std::vector<FoundLibrary>& found, const LibrarySnapshot& scanned);
QString compareMenuEntry(const FoundLibrary& library);
QString assetChangeText(LibraryComparison::AssetChange change);
QString changedAlbumLine(const LibraryComparison::ChangedAlbum& album);
QString changedAssetLine(const LibraryComparison::ChangedAsset& asset);

inline constexpr std::size_t compareRowLimit = 2000;

struct CompareRow {
    std::int64_t id = 0;
    QString text;
    QString detail;         // second line; empty for one-line rows
    bool secondary = false;  // drawn in the secondary style
};
struct CompareSection {
    QString header;
    std::vector<CompareRow> rows;
};
// The five sections of a comparison of `scan` (the source).
std::vector<CompareSection> compareSections(const LibraryComparison& comparison, const LibraryScanResult& scan);

// ---- Export sheet

// "1 copy" / "2,500 copies": the singular for 1, otherwise the grouped count and the plural.
QString countText(std::int64_t count, const QString& singular, const QString& plural);
// "<n> photos and videos, <m> copies in folders, <bytes>. A photo in two albums is copied twice."
QString planSentence(const ExportPlan& plan);
QString hiddenPhotosLabel(const LibraryScanResult* scan);
QString outsideFilesLabel(int count);
// The outcome's heading (no full stop).
QString outcomeHeading(const ExportOutcome& outcome);
// "3 of 10 items, 1.2 MB of 5 MB"
QString exportCountLine(const ExportProgress& progress);
// The byte progress scaled into a progress bar's int range: value and maximum.
std::pair<int, int> progressBarRange(std::int64_t done, std::int64_t total);
inline constexpr std::size_t skippedRowLimit = 500;

}  // namespace snapwarden::ViewTexts
