/*
 * Turns model and scan data into the words and structures the views show: counts, dates, library
 * sections, row notes, scan stage sentences, overview rows, the album tree, compare sections and
 * export texts. It holds no shared state except per-thread ICU date formatters and a collator,
 * made on first use in each thread. Most functions are pure and can be called in any order.
 * `buildAlbumTree` and `makeNode` together place each shown album exactly once. `progressBarRange`
 * maps 64-bit byte counts onto a QProgressBar's int range.
 */
#include "app/views/ViewTexts.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "photo-engine/disk/ByteText.h"
#include "photo-engine/reading/ReadError.h"

namespace snapwarden::ViewTexts {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// ICU dates are milliseconds since the epoch, hence the factor of 1000. A null formatter, if ICU
// could not make one, gives an empty string.
QString formatDate(icu::DateFormat* format, platform::Date date) {
    if (!format) return {};
    icu::UnicodeString out;
    format->format(date.unixSeconds() * 1000.0, out);
    std::string utf8;
    out.toUTF8String(utf8);
    return q(utf8);
}

}  // namespace

// ---- Numbers and words

QString groupedCount(std::int64_t count) { return QLocale().toString(static_cast<qlonglong>(count)); }

// Exactly 1 gives the singular; every other count, 0 included, takes the plural. The number is not
// grouped.
QString countPhrase(std::int64_t count, const QString& singular, const QString& plural) {
    return count == 1 ? QStringLiteral("1 ") + singular : QString::number(count) + QLatin1Char(' ') + plural;
}

QString itemDateText(const std::optional<platform::Date>& date) {
    if (!date) return QStringLiteral("No date");
    // One formatter for every cell, made once per thread that draws.
    thread_local std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort));
    return formatDate(format.get(), *date);
}

QString shortDateText(platform::Date date) {
    thread_local std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium));
    return formatDate(format.get(), date);
}

bool titleLess(const QString& a, const QString& b) {
    // Numeric mode sorts "Trip 2" before "Trip 10", and the comparison ignores case.
    thread_local QCollator collator = [] {
        QCollator c{QLocale()};
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator.compare(a, b) < 0;
}

// ---- The library list

std::vector<LibrarySection> librarySections(const std::vector<FoundLibrary>& libraries) {
    using K = FoundLibrary::Origin::Kind;
    // This array fixes the section order and the heading text. `SourcesView` matches the Time
    // Machine heading by its exact string.
    const std::pair<K, const char*> order[] = {{K::picked, "Chosen by you"},
                                               {K::volume, "On other disks"},
                                               {K::timeMachine, "In Time Machine backups"},
                                               {K::home, "On this Mac"}};
    std::vector<LibrarySection> sections;
    for (const auto& [kind, heading] : order) {
        LibrarySection section{QString::fromUtf8(heading), {}};
        for (const auto& library : libraries)
            if (library.origin.kind == kind) section.libraries.push_back(library);
        // Empty sections are dropped; inside a section libraries keep their input order.
        if (!section.libraries.empty()) sections.push_back(std::move(section));
    }
    return sections;
}

QString factsLine(const FoundLibrary& library) {
    QStringList parts{q(library.placeText())};
    if (library.volume) parts << q(library.volume->summaryText());
    if (library.databaseBytes) parts << QStringLiteral("database ") + q(ByteText::string(*library.databaseBytes));
    if (library.databaseModified) parts << QStringLiteral("last changed ") + shortDateText(*library.databaseModified);
    return parts.join(QStringLiteral(" \u00B7 "));
}

std::vector<RowNote> rowNotes(const FoundLibrary& library) {
    std::vector<RowNote> notes;
    const auto note = library.noDatabaseNote();
    // The no-database note counts as a warning only when the library has no change journals to
    // read from.
    if (note) notes.push_back({q(*note), !library.hasJournals});
    if (library.format == LibraryFormat::legacy) notes.push_back({q(ReadError::legacyLibrary().message()), true});
    // The generic no-database warning appears only if the library gave no note of its own, so the
    // two never show together.
    if (library.format == LibraryFormat::noDatabase && !note)
        notes.push_back({QStringLiteral("This library has no database file. Only its photo files can be saved."), true});
    if (library.accessProblem) notes.push_back({q(*library.accessProblem), true});
    return notes;
}

bool canScan(const FoundLibrary& library) {
    return library.format != LibraryFormat::legacy && !library.accessProblem;
}

// ---- Scanning

QString stageSentence(const std::optional<ScanProgress>& progress) {
    // Without progress yet, the first stage is assumed.
    const ScanStage stage = progress ? progress->stage : ScanStage::copyingDatabase;
    switch (stage) {
    case ScanStage::copyingDatabase:
        return QStringLiteral("Copying the library's database to a private place. The library itself is not opened.");
    case ScanStage::readingDatabase: return QStringLiteral("Reading albums, captions, keywords and People names.");
    case ScanStage::readingJournals:
        return QStringLiteral(
            "Reading albums, captions, keywords and favourites from the change journals Photos keeps in the library.");
    case ScanStage::salvaging:
        return QStringLiteral("The database is damaged. Reading what can still be read; this can take a while.");
    case ScanStage::checkingFiles: return QStringLiteral("Checking which original files are there.");
    }
    return {};
}

QString progressCountText(const ScanProgress& progress) {
    // Plain numbers with no locale grouping, for the fixed-width count label.
    return QString::number(progress.done) + QStringLiteral(" of ") + QString::number(progress.total) +
           QStringLiteral(" items");
}

// ---- Overview

std::vector<OverviewRow> contentsRows(const LibraryScanResult& scan) {
    const auto& s = scan.snapshot;
    // When the schema marks People as unavailable, the row says so instead of showing a misleading
    // 0.
    const QString people = s.schema.isUnavailable(SchemaSummary::Feature::people)
                               ? QStringLiteral("Not read from this source")
                               : groupedCount(static_cast<std::int64_t>(s.people.size()));
    return {
        {QStringLiteral("Photos and videos"), groupedCount(static_cast<std::int64_t>(s.assets.size()))},
        {QStringLiteral("Albums"), groupedCount(scan.albumCount())},
        {QStringLiteral("Folders"), groupedCount(scan.folderCount())},
        {QStringLiteral("People with names"), people},
        {QStringLiteral("Keywords"), groupedCount(scan.keywordCount())},
        {QStringLiteral("Items with captions"), groupedCount(scan.captionedCount())},
        {QStringLiteral("Favourites"), groupedCount(scan.favouriteCount())},
        {QStringLiteral("Hidden"), groupedCount(scan.hiddenCount())},
        {QStringLiteral("In Recently Deleted"), groupedCount(scan.trashedCount())},
    };
}

std::vector<OverviewRow> originalsRows(const LibraryScanResult& scan) {
    using S = OriginalEntry::Status;
    const auto& o = scan.originals;
    std::vector<OverviewRow> rows{
        {QStringLiteral("Original file present"), groupedCount(o.count(S::present) + o.count(S::referenced))},
        {QStringLiteral("Original present, size differs from the database"), groupedCount(o.count(S::presentSizeDiffers))},
        {QStringLiteral("Only a smaller copy, the original stayed in iCloud or is lost"),
         groupedCount(o.count(S::derivativeOnly))},
        {QStringLiteral("No file at all"), groupedCount(o.count(S::missing))},
    };
    // The not-checked row appears only when some entries were not checked.
    if (const int unchecked = o.count(S::unchecked); unchecked > 0)
        rows.push_back({QStringLiteral("Not checked"), groupedCount(unchecked)});
    rows.push_back({QStringLiteral("Size of the files present"), q(ByteText::string(o.foundBytes()))});
    return rows;
}

std::optional<std::string> adviceSentence(const LibraryScanResult& scan) {
    using Severity = DamageReport::Severity;
    // Damaged or lost databases get no advice sentence. The none and WAL-lost cases share one
    // sentence, and the journals case has its own.
    switch (scan.snapshot.damage.severity) {
    case Severity::none:
    case Severity::walLost:
        return "Photos itself can open a library on another disk: hold Option while Photos opens and choose it. "
               "Photos upgrades an older library when it opens it, so open a copy of this library, not the only one.";
    case Severity::fromJournals:
        return "A copy of this library with its database folder deleted, opened in Photos, gets its albums, captions, "
               "keywords and favourites rebuilt from the same journals. Snapwarden adds seeing and comparing first, "
               "and folders with sidecar files, without changing anything.";
    case Severity::salvaged:
    case Severity::databaseLost: return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> summaryLinesWithAdvice(const LibraryScanResult& scan) {
    auto lines = scan.summaryLines();
    if (auto advice = adviceSentence(scan)) lines.push_back(std::move(*advice));
    return lines;
}

std::optional<CheckNote> checkNote(const LibraryScanResult& scan) {
    const auto& state = scan.originals.state;
    // An interrupted check is checked first and is marked with true in the second field. A partly
    // unreadable check is marked with false.
    if (state.isInterrupted())
        return CheckNote{q(state.text) + QStringLiteral(" Connect the disk and scan again before relying on these numbers."),
                         true};
    if (state.isPartlyUnreadable())
        return CheckNote{q(state.text) + QStringLiteral(" What was found can still be saved."), false};
    return std::nullopt;
}

std::optional<CheckNote> diskNote(const LibraryScanResult& scan) {
    if (!scan.snapshot.damage.diskDidNotAnswer) return std::nullopt;
    return CheckNote{QStringLiteral("The disk did not answer for this library's database, so this result is not the "
                                    "whole library. It does not mean the library is damaged."),
                     true};
}

// ---- Albums

namespace {

using ChildMap = std::unordered_map<std::int64_t, std::vector<const Album*>>;

void sortByTitle(std::vector<const Album*>& albums) {
    // A stable sort, so albums whose titles compare equal keep their order.
    std::stable_sort(albums.begin(), albums.end(), [](const Album* a, const Album* b) {
        return titleLess(q(a->displayTitle()), q(b->displayTitle()));
    });
}

// Marks the album placed before looking at its children, so a parent-child loop stops when it
// meets an album already placed. Below `maxAlbumDepth` children are not attached here;
// `buildAlbumTree` appends them later at the top level.
AlbumNode makeNode(const Album& album, int depth, std::unordered_set<std::int64_t>& placed, const ChildMap& children) {
    placed.insert(album.pk);
    AlbumNode node;
    node.id = album.pk;
    node.album = album;
    node.title = q(album.displayTitle());
    if (depth < maxAlbumDepth) {
        std::vector<const Album*> kids;
        if (auto it = children.find(album.pk); it != children.end()) kids = it->second;
        sortByTitle(kids);
        std::vector<const Album*> remaining;
        for (const Album* kid : kids)
            if (!placed.count(kid->pk)) remaining.push_back(kid);
        for (const Album* kid : remaining) node.children.push_back(makeNode(*kid, depth + 1, placed, children));
    }
    return node;
}

}  // namespace

std::vector<AlbumNode> buildAlbumTree(const LibrarySnapshot& snapshot) {
    using Case = Album::Kind::Case;
    std::unordered_map<std::int64_t, const Album*> byPK;
    for (const auto& album : snapshot.albums) byPK.emplace(album.pk, &album);

    std::vector<const Album*> shown;
    for (const auto& album : snapshot.albums)
        if ((album.kind.is(Case::album) || album.kind.is(Case::folder)) && !album.isTrashed) shown.push_back(&album);

    std::vector<const Album*> top;
    ChildMap children;
    for (const Album* album : shown) {
        const Album* parent = nullptr;
        if (album->parentPK)
            if (auto it = byPK.find(*album->parentPK); it != byPK.end()) parent = it->second;
        // An album goes to the top level when it has no parent, its parent is unknown, is not a
        // folder or is trashed. Such a parent is a shown folder, so it is placed in the tree.
        if (!parent || !parent->kind.is(Case::folder) || parent->isTrashed)
            top.push_back(album);
        else
            children[parent->pk].push_back(album);
    }
    sortByTitle(top);
    std::unordered_set<std::int64_t> placed;
    std::vector<AlbumNode> tree;
    for (const Album* album : top) tree.push_back(makeNode(*album, 0, placed, children));
    // A second pass adds every shown album still unplaced. Example: folders A and B name each
    // other as parent, so neither is top level. Here A is placed with B under it, and B's child A
    // is skipped because it is placed.
    sortByTitle(shown);
    for (const Album* album : shown)
        if (!placed.count(album->pk)) tree.push_back(makeNode(*album, 0, placed, children));
    return tree;
}

int withoutOriginalCount(const Album& album, const OriginalsReport& originals) {
    int count = 0;
    for (const auto pk : album.assetPKs) {
        const OriginalEntry* entry = originals.entry(pk);
        // Counts only items whose file is a smaller copy or gone; items with no entry are not
        // counted.
        if (entry && (entry->status == OriginalEntry::Status::derivativeOnly ||
                      entry->status == OriginalEntry::Status::missing))
            ++count;
    }
    return count;
}

QString itemCountLine(std::size_t count) {
    return count == 1 ? QStringLiteral("1 item")
                      : groupedCount(static_cast<std::int64_t>(count)) + QStringLiteral(" items");
}

// ---- Compare

std::vector<FoundLibrary> otherLibraries(const std::vector<FoundLibrary>& found, const LibrarySnapshot& scanned) {
    std::vector<FoundLibrary> out;
    for (const auto& library : found) {
        // Leaves out the scanned library itself and any library that cannot be scanned, including
        // one with neither a database nor journals.
        if (library.url == scanned.libraryURL) continue;
        if (library.format == LibraryFormat::legacy || library.accessProblem) continue;
        if (library.format == LibraryFormat::noDatabase && !library.hasJournals) continue;
        out.push_back(library);
    }
    return out;
}

QString compareMenuEntry(const FoundLibrary& library) {
    return q(library.name) + QStringLiteral(", ") + q(library.placeText());
}

QString assetChangeText(LibraryComparison::AssetChange change) {
    using C = LibraryComparison::AssetChange;
    switch (change) {
    case C::caption: return QStringLiteral("caption differs");
    case C::keywords: return QStringLiteral("keywords differ");
    case C::people: return QStringLiteral("People differ");
    case C::favourite: return QStringLiteral("favourite differs");
    case C::hidden: return QStringLiteral("hidden differs");
    case C::title: return QStringLiteral("title differs");
    case C::date: return QStringLiteral("date differs");
    case C::trashedInOther: return QStringLiteral("in Recently Deleted there");
    case C::originalMissingInOther: return QStringLiteral("original missing there");
    }
    return {};
}

QString changedAlbumLine(const LibraryComparison::ChangedAlbum& album) {
    QStringList parts;
    if (album.renamedFrom) parts << QStringLiteral("called \"") + q(*album.renamedFrom) + QStringLiteral("\" there");
    if (album.movedFrom) {
        // An empty string here means the album sits at the top level in the other library.
        if (album.movedFrom->empty())
            parts << QStringLiteral("at the top level there");
        else
            parts << QStringLiteral("in \"") + q(*album.movedFrom) + QStringLiteral("\" there");
    }
    if (album.photosMissingInOther >= 1)
        parts << countPhrase(album.photosMissingInOther, QStringLiteral("item"), QStringLiteral("items")) +
                     QStringLiteral(" missing there");
    if (album.photosOnlyInOther >= 1)
        parts << countPhrase(album.photosOnlyInOther, QStringLiteral("item"), QStringLiteral("items")) +
                     QStringLiteral(" only there");
    return parts.join(QStringLiteral(", "));
}

QString changedAssetLine(const LibraryComparison::ChangedAsset& asset) {
    QStringList parts;
    for (const auto change : asset.changes) parts << assetChangeText(change);
    return parts.join(QStringLiteral(", "));
}

std::vector<CompareSection> compareSections(const LibraryComparison& c, const LibraryScanResult& scan) {
    std::vector<CompareSection> sections;
    const auto moreRow = [](std::size_t n) {
        // Used only when n exceeds `compareRowLimit`; for example 130 rows with a limit of 100
        // give "And 30 more."
        return CompareRow{0, QStringLiteral("And ") + QString::number(n - compareRowLimit) + QStringLiteral(" more."),
                          {}, true};
    };

    // Albums and folders missing there.
    CompareSection albums;
    albums.header = QStringLiteral("Albums missing there (") + QString::number(c.missingAlbumPKs.size()) +
                    QStringLiteral("), folders missing there (") + QString::number(c.missingFolderPKs.size()) +
                    QStringLiteral(")");
    const auto albumsByPK = scan.snapshot.albumsByPK();
    // Missing albums and folders are listed in full with no row limit. A key not found in this
    // snapshot shows as "Album".
    for (const auto* keys : {&c.missingAlbumPKs, &c.missingFolderPKs}) {
        for (const auto pk : *keys) {
            QString text = QStringLiteral("Album");
            if (auto it = albumsByPK.find(pk); it != albumsByPK.end()) {
                QStringList path;
                for (const auto& title : scan.snapshot.albumPath(it->second, &albumsByPK)) path << q(title);
                text = path.join(QStringLiteral(" / "));
            }
            albums.rows.push_back({pk, text, {}, false});
        }
    }
    sections.push_back(std::move(albums));

    CompareSection changedAlbums;
    changedAlbums.header = QStringLiteral("Albums that differ (") + QString::number(c.changedAlbums.size()) + QStringLiteral(")");
    for (const auto& album : c.changedAlbums)
        changedAlbums.rows.push_back({album.sourcePK, q(album.title), changedAlbumLine(album), false});
    sections.push_back(std::move(changedAlbums));

    CompareSection missingItems;
    missingItems.header = QStringLiteral("Items missing there (") + QString::number(c.missingAssetPKs.size()) + QStringLiteral(")");
    std::unordered_map<std::int64_t, std::string> names;
    for (const auto& asset : scan.snapshot.assets) {
        const std::string& name =
            asset.originalFileName && !asset.originalFileName->empty() ? *asset.originalFileName : asset.fileName;
        names.emplace(asset.pk, name);
    }
    // Only the first `compareRowLimit` missing items get rows; a summary row follows if more are
    // left.
    for (std::size_t i = 0; i < c.missingAssetPKs.size() && i < compareRowLimit; ++i) {
        const auto pk = c.missingAssetPKs[i];
        auto it = names.find(pk);
        missingItems.rows.push_back({pk, it != names.end() ? q(it->second) : QStringLiteral("Item"), {}, false});
    }
    if (c.missingAssetPKs.size() > compareRowLimit) missingItems.rows.push_back(moreRow(c.missingAssetPKs.size()));
    sections.push_back(std::move(missingItems));

    CompareSection changedItems;
    changedItems.header = QStringLiteral("Items that differ (") + QString::number(c.changedAssets.size()) + QStringLiteral(")");
    for (std::size_t i = 0; i < c.changedAssets.size() && i < compareRowLimit; ++i) {
        const auto& asset = c.changedAssets[i];
        changedItems.rows.push_back({asset.sourcePK, q(asset.name), changedAssetLine(asset), false});
    }
    if (c.changedAssets.size() > compareRowLimit) changedItems.rows.push_back(moreRow(c.changedAssets.size()));
    sections.push_back(std::move(changedItems));

    CompareSection same;
    same.header = QStringLiteral("The same in both");
    // This summary row is always present; the notes after it appear only when their count is at
    // least 1.
    same.rows.push_back({0,
                         countPhrase(c.sameAssetCount, QStringLiteral("item"), QStringLiteral("items")) +
                             QStringLiteral(" and ") +
                             countPhrase(c.sameAlbumCount, QStringLiteral("album or folder"),
                                         QStringLiteral("albums and folders")) +
                             QStringLiteral(". ") +
                             countPhrase(c.onlyInOtherAssetCount, QStringLiteral("item is"), QStringLiteral("items are")) +
                             QStringLiteral(" only in the other library."),
                         {},
                         false});
    if (c.originalInCloudInOtherCount >= 1)
        same.rows.push_back({0,
                             countPhrase(c.originalInCloudInOtherCount, QStringLiteral("item has"),
                                         QStringLiteral("items have")) +
                                 QStringLiteral(" the original in iCloud there, not on its disk. Nothing is lost, so "
                                                "these do not count as differences."),
                             {},
                             true});
    if (c.deletedHereOnlyCount >= 1)
        same.rows.push_back({0,
                             countPhrase(c.deletedHereOnlyCount, QStringLiteral("item is"), QStringLiteral("items are")) +
                                 QStringLiteral(" in Recently Deleted here and not in the other library, so not "
                                                "listed as missing."),
                             {},
                             true});
    if (c.matchedByNameAndDate >= 1)
        same.rows.push_back({0,
                             QString::number(c.matchedByNameAndDate) +
                                 QStringLiteral(" items could only be matched by name, date and size."),
                             {},
                             true});
    sections.push_back(std::move(same));
    return sections;
}

// ---- Export sheet

QString countText(std::int64_t count, const QString& singular, const QString& plural) {
    // Like `countPhrase`, but groups the number by locale.
    return count == 1 ? QStringLiteral("1 ") + singular : groupedCount(count) + QLatin1Char(' ') + plural;
}

QString planSentence(const ExportPlan& plan) {
    return countText(plan.assetCount(), QStringLiteral("photo or video"), QStringLiteral("photos and videos")) +
           QStringLiteral(", ") +
           countText(static_cast<std::int64_t>(plan.items.size()), QStringLiteral("copy"), QStringLiteral("copies")) +
           QStringLiteral(" in folders, ") + q(ByteText::string(plan.totalBytes())) +
           QStringLiteral(". A photo in two albums is copied twice.");
}

QString hiddenPhotosLabel(const LibraryScanResult* scan) {
    // A null scan or no hidden items gives the label without a count.
    if (scan && scan->hiddenCount() >= 1)
        return QStringLiteral("Hidden photos (") + groupedCount(scan->hiddenCount()) +
               QStringLiteral("): saved in their albums or in a Hidden folder, no longer hidden");
    return QStringLiteral("Hidden photos: saved in their albums or in a Hidden folder, no longer hidden");
}

QString outsideFilesLabel(int count) {
    return countText(count, QStringLiteral("file"), QStringLiteral("files")) +
           QStringLiteral(" stored outside this library, elsewhere on a disk");
}

QString outcomeHeading(const ExportOutcome& outcome) {
    using Kind = ExportOutcome::State::Kind;
    switch (outcome.state.kind) {
    case Kind::finished:
        // A finished export with a source limit reads differently depending on whether every album
        // was lost.
        if (!outcome.sourceLimit) return QStringLiteral("Export finished");
        return outcome.lostAllAlbums ? QStringLiteral("Files saved, without albums")
                                     : QStringLiteral("Export finished, details may be missing");
    case Kind::someNotRead:
        return outcome.state.count == 1 ? QStringLiteral("1 item is not saved yet")
                                        : groupedCount(outcome.state.count) + QStringLiteral(" items are not saved yet");
    case Kind::cannotStart:
    case Kind::notEnoughSpace: return QStringLiteral("Export not started");
    // All remaining kinds share this heading.
    default: return QStringLiteral("Export not finished");
    }
}

QString exportCountLine(const ExportProgress& p) {
    return groupedCount(p.itemsDone) + QStringLiteral(" of ") +
           countText(p.itemsTotal, QStringLiteral("item"), QStringLiteral("items")) + QStringLiteral(", ") +
           q(ByteText::string(p.bytesDone)) + QStringLiteral(" of ") + q(ByteText::string(p.bytesTotal));
}

// Maps byte counts onto 0 to 1,000,000 because QProgressBar takes int. Example: 3 GB done of 12 GB
// gives 250,000.
std::pair<int, int> progressBarRange(std::int64_t done, std::int64_t total) {
    constexpr int scale = 1'000'000;
    // A total below 1 becomes 1, so there is never a division by zero; `done` is clamped into 0 to
    // total.
    if (total < 1) total = 1;
    if (done < 0) done = 0;
    if (done > total) done = total;
    // Exact integer arithmetic: monotonic in `done`, whatever the size.
    const auto value = static_cast<int>(static_cast<__int128>(done) * scale / total);
    return {value, scale};
}

}  // namespace snapwarden::ViewTexts
