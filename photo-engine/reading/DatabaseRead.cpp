// The database read as a whole: its order, the photo rows, the additional
// details, the resources with their bookmarks and iCloud state, and the
// photo-level accounting. The collections are in DatabaseReadCollections.cpp.
#include "photo-engine/reading/DatabaseRead.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "exhibit-engine/sqlite/SQLiteReaderError.h"
#include "photo-engine/disk/DiskPatience.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "photo-engine/reading/DatabaseReadState.h"
#include "photo-engine/reading/SQLIdentifier.h"
#include "platform/Memory.h"
#include "platform/Text.h"

namespace snapwarden {

using courtleaf::Cancelled;
using courtleaf::SQLiteRow;
using detail::DatabaseReadState;
using detail::RowColumns;
using detail::RowCount;
using LossKind = DamageReport::Loss::Kind;

namespace detail {

// Writes the count in plain decimal directly before the text, which supplies its own leading
// space: 12 with " photos …" gives "12 photos …".
std::string countText(std::int64_t count, std::string_view text) {
    return fmt::format("{}{}", count, text);
}

// Rebuilds the map from scratch, either as a flat array from the lowest key with one presence bit
// per slot, or as a hash map when keys are spread out. All three stores are emptied first, so
// nothing of an earlier assign remains.
void KeyMap::assign(const std::vector<Entry>& entries) {
    low_ = 0;
    values_.clear();
    present_.clear();
    spread_.clear();
    if (entries.empty()) return;
    std::int64_t low = entries.front().first, high = low;
    for (const auto& [key, value] : entries) {
        low = std::min(low, key);
        high = std::max(high, key);
    }
    // Flat while the slots stay within a few per entry.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // Example: 1,000 entries with keys 1 to 50,000 give a span of 49,999, at least 4×1000+4096 =
    // 8,096, so the hash map is used. Keys 1 to 5,000 give a span of 4,999, below 8,096, so the
    // flat array is used.
    if (span >= 4 * static_cast<std::uint64_t>(entries.size()) + 4096) {
        spread_.reserve(entries.size());
        for (const auto& [key, value] : entries) spread_[key] = value;
        return;
    }
    low_ = low;
    // One slot per key from low to high. Unused slots hold 0, so only present_ tells a stored 0
    // from an absent key.
    values_.assign(static_cast<std::size_t>(span) + 1, 0);
    // One 64-bit word per 64 slots, plus one; slot offset is bit offset%64 of word offset/64.
    present_.assign(values_.size() / 64 + 1, 0);
    // With duplicate keys the later entry overwrites the value, in both the flat and the hash
    // form, so the last of equal keys wins.
    for (const auto& [key, value] : entries) {
        const auto offset = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(low);
        values_[offset] = value;
        present_[offset / 64] |= std::uint64_t{1} << (offset % 64);
    }
}

// Follows merges from key for at most 16 hops, so a cycle cannot loop forever. Example: merges 5→7
// and 7→9 with names {9: "Ann"} give "Ann" for 5. The pointer points into names and stays valid
// only while that map is unchanged.
const std::string* personNameOf(std::int64_t key, const std::unordered_map<std::int64_t, std::int64_t>& merges,
                                const std::unordered_map<std::int64_t, std::string>& names) {
    std::int64_t current = key;
    for (int hop = 0; hop < 16; ++hop) {
        auto next = merges.find(current);
        if (next == merges.end()) break;
        current = next->second;
    }
    if (auto found = names.find(current); found != names.end()) return &found->second;
    // Key's own name is used only when the person at the chain's end has none, for example when a
    // merge points to an unnamed person.
    if (auto own = names.find(key); own != names.end()) return &own->second;
    return nullptr;
}

// Returns no count when the query fails or yields a negative number. Cancellation is rethrown so
// the whole read stops rather than treating the table as uncountable.
std::optional<std::int64_t> tableRowCount(courtleaf::SQLiteReader& reader, const std::string& table) {
    std::optional<std::int64_t> rows;
    try {
        // Counted row by row ("WHERE 1" keeps SQLite from its one-step count,
        // which the query guard's stop check and deadline cannot interrupt).
        reader.query("SELECT count(*) FROM " + quotedIdentifier(table) + " WHERE 1", {},
                     [&](const SQLiteRow& row) { rows = row.int64(0); });
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (rows && *rows < 0) return std::nullopt;
    return rows;
}

std::string quotedColumn(const std::string& table, const std::string& column) {
    // Qualified, so that a column that is not there is an error rather than
    // the text of its name (SQLite reads an unknown double-quoted name as a string).
    return quotedIdentifier(table) + "." + quotedIdentifier(column);
}

}  // namespace detail

namespace {


// A stored date in seconds since 2001 when it can be right: finite and from
// October 1002 to August 2200.
std::optional<platform::Date> plausible(std::optional<double> seconds) {
    // Same inclusive bounds as Asset::plausibleDate, applied to the raw real value before a Date
    // is made.
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    if (*seconds < Asset::earliestPlausibleSeconds || *seconds > Asset::latestPlausibleSeconds) return std::nullopt;
    return platform::Date{*seconds};
}

// --- Phase 1: photos ---------------------------------------------------------

const std::vector<std::string>& photoColumns() {
    // Order must match PhotoColumn: each enum value is a position in this list, and readPhotos
    // builds its column lookup from these names. There are 20 names, which is photoColumnCount.
    static const std::vector<std::string> columns = {
        "Z_PK",          "ZUUID",           "ZDIRECTORY",      "ZFILENAME",
        "ZDATECREATED",  "ZMODIFICATIONDATE", "ZADDEDDATE",    "ZFAVORITE",
        "ZHIDDEN",       "ZTRASHEDSTATE",   "ZKIND",           "ZKINDSUBTYPE",
        "ZLATITUDE",     "ZLONGITUDE",      "ZSAVEDASSETTYPE", "ZCLOUDBATCHPUBLISHDATE",
        "ZHASADJUSTMENTS", "ZADJUSTMENTSSTATE", "ZMASTER",     "ZCLOUDLOCALSTATE"};
    return columns;
}

// The photo columns by position, in `photoColumns()` order.
enum PhotoColumn : std::size_t {
    pk, uuidColumn, directoryColumn, fileNameColumn, dateCreated, modificationDate, addedDate, favorite, hidden,
    trashedState, kindColumn, kindSubtype, latitude, longitude, savedAssetType, cloudBatchPublishDate,
    hasAdjustments, adjustmentsState, master, cloudLocalState, photoColumnCount
};

// Appends one Asset per usable row. A row without a key is skipped without counting. A row with a
// key but an unusable id or location adds to context.dropped, which later becomes the invalidPaths
// loss. Only kept rows add to the table's row count.
void photoRow(DatabaseReadState& s, const SQLiteRow& row, const RowColumns<photoColumnCount>& c, RowCount& count) {
    auto key = row.int64(c[pk]);
    if (!key) return;
    auto uuid = row.string(c[uuidColumn]);
    auto fileName = row.string(c[fileNameColumn]);
    std::string directory = row.string(c[directoryColumn]).value_or(std::string());
    // A row is kept only with a canonical UUID, a non-empty safe relative file name, and a
    // directory that is empty, absolute, or safe relative. Example: the directory "2019/../x" is
    // refused because it has a ".." component.
    bool usable = uuid && ResolvedSchema::isCanonicalUUID(*uuid) && fileName && !fileName->empty() &&
                  DatabaseRead::isSafeRelativePath(*fileName) &&
                  (directory.empty() || directory.front() == '/' || DatabaseRead::isSafeRelativePath(directory));
    if (!usable) {
        ++s.context.dropped;
        return;
    }

    // Made in place: a photo record is large, and rows are many.
    Asset& a = s.assets.emplace_back(*key, std::move(*uuid), std::move(directory), std::move(*fileName));
    auto created = row.real(c[dateCreated]);
    a.dateCreated = plausible(created);
    // A creation date that was stored but out of range is marked lost and counted for the snapshot
    // note. A missing date is not counted here; the tolerant pass marks dateless photos later.
    if (created && !a.dateCreated) {
        a.lostDetails.insert(Asset::LostDetail::dates);
        ++s.context.rejectedDates;
    }
    // Modified and added dates are filtered the same way but never counted or marked as lost.
    a.dateModified = plausible(row.real(c[modificationDate]));
    a.dateAdded = plausible(row.real(c[addedDate]));

    a.isFavorite = row.boolean(c[favorite]);
    a.isHidden = row.boolean(c[hidden]);
    auto trashed = row.int64(c[trashedState]);
    a.isTrashed = trashed && *trashed != 0;

    auto kind = row.int64(c[kindColumn]);
    // No kind or kind 0 is a photo, 1 a video, and any other number is other.
    a.kind = !kind || *kind == 0 ? Asset::Kind::photo : *kind == 1 ? Asset::Kind::video : Asset::Kind::other;
    // Only subtype 2 marks a Live Photo; a null subtype compares unequal to optional(2).
    a.isLivePhoto = row.int64(c[kindSubtype]) == std::optional<std::int64_t>(2);

    auto lat = row.real(c[latitude]);
    auto lon = row.real(c[longitude]);
    // Both coordinates must be present and in range. Exactly 0,0 is treated as no location, so
    // neither coordinate is set.
    if (lat && lon && std::fabs(*lat) <= 90 && std::fabs(*lon) <= 180 && !(*lat == 0 && *lon == 0)) {
        a.latitude = lat;
        a.longitude = lon;
    }

    auto saved = row.int64(c[savedAssetType]);
    // Saved type 10 marks a referenced photo, which readBookmarks requires before it sets any
    // path. Type 4 or any cloud batch publish date marks a shared-album item.
    a.isReferenced = saved == std::optional<std::int64_t>(10);
    a.isSharedAlbumItem = row.real(c[cloudBatchPublishDate]).has_value() || saved == std::optional<std::int64_t>(4);

    auto adjustments = row.int64(c[adjustmentsState]);
    // Either the has-adjustments flag or a non-zero adjustments state counts as edited.
    a.hasEdits = row.boolean(c[hasAdjustments]) || (adjustments && *adjustments != 0);
    count.add();
}

// Phase 1 reads every photo row in key order, then builds the key-to-index map that later phases
// use to find a photo by Z_PK. The count pre-pass only reserves memory. A failure there or in the
// main query marks the table unreadable in tolerant mode and throws in strict mode.
void readPhotos(DatabaseReadState& s) {
    const std::string& table = s.schema.assetTable;
    DatabaseRead::readStep(s.context, table, [&] {
        if (auto rows = detail::tableRowCount(s.reader, table)) detail::reserveFresh(s.assets, static_cast<std::size_t>(*rows));
    });
    // Columns missing from the schema are selected as NULL under their own name, so every position
    // exists. ORDER BY Z_PK keeps the assets in key order.
    std::string sql = "SELECT " + platform::text::joined(DatabaseRead::selectList(photoColumns(), table, s.schema.assetColumns), ",") +
                      " FROM " + quotedIdentifier(table) + " ORDER BY Z_PK";
    std::array<std::string_view, photoColumnCount> names;
    // Names come from photoColumns(), so RowColumns positions equal the PhotoColumn values.
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = photoColumns()[i];
    RowColumns<photoColumnCount> columns(names);
    RowCount count(s.context.counts, table);
    DatabaseRead::readStep(s.context, table, [&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) { photoRow(s, row, columns.of(row), count); });
    });
    std::vector<detail::KeyMap::Entry> keys;
    keys.reserve(s.assets.size());
    // Each entry maps a photo's key to its position in s.assets; with duplicate keys the last
    // photo wins.
    for (std::size_t i = 0; i < s.assets.size(); ++i)
        keys.emplace_back(s.assets[i].pk, static_cast<std::int64_t>(i));
    s.assetIndex.assign(keys);
}

// --- Phase 2: additional details ---------------------------------------------

void readDetails(DatabaseReadState& s) {
    // Phase 2 fills the original name, title, time zone, size and fingerprint from the attributes
    // table. It records which photos got a detail row in hasDetails, and builds detailsMap (detail
    // key to asset key) and descriptionMap (description key to detail key) for later phases.
    static const std::vector<std::string> columns = {
        "Z_PK", "ZASSET", "ZORIGINALFILENAME", "ZTITLE", "ZTIMEZONEOFFSET", "ZORIGINALFILESIZE",
        "ZMASTERFINGERPRINT", "ZORIGINALSTABLEHASH", "ZASSETDESCRIPTION"};
    const std::string& table = *s.schema.attributesTable;
    std::string sql = "SELECT " + platform::text::joined(DatabaseRead::selectList(columns, table, s.schema.attributesColumns), ",") +
                      " FROM " + quotedIdentifier(table);
    // By position, in `columns` order.
    RowColumns<9> byName({"Z_PK", "ZASSET", "ZORIGINALFILENAME", "ZTITLE", "ZTIMEZONEOFFSET", "ZORIGINALFILESIZE",
                          "ZMASTERFINGERPRINT", "ZORIGINALSTABLEHASH", "ZASSETDESCRIPTION"});
    RowCount count(s.context.counts, table);
    std::vector<detail::KeyMap::Entry> details;
    details.reserve(s.assets.size());
    // Sized to s.assets before the query, so the index taken from the pointer difference below
    // always fits.
    s.hasDetails.assign(s.assets.size(), false);
    DatabaseRead::readStep(s.context, table, [&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) {
            const auto& c = byName.of(row);
            // Every row is counted, including those without keys, so the count reflects what the
            // table gave.
            count.add();
            auto key = row.int64(c[0]);
            auto assetKey = row.int64(c[1]);
            if (!key || !assetKey) return;
            // Kept even when the asset key finds no photo, so detailsMap has every detail row that
            // has both keys.
            details.emplace_back(*key, *assetKey);
            if (auto description = row.int64(c[8])) s.descriptionMap[*description] = *key;
            Asset* a = s.asset(*assetKey);
            if (!a) return;
            s.hasDetails[static_cast<std::size_t>(a - s.assets.data())] = true;
            a->originalFileName = row.repairedString(c[2]);
            a->title = row.repairedString(c[3]);
            a->timeZoneOffset = row.int64(c[4]);
            a->originalFileSize = row.int64(c[5]);
            // The stable hash is preferred; the master fingerprint is used only when the hash is
            // null.
            a->fingerprint = row.string(c[7]);
            if (!a->fingerprint) a->fingerprint = row.string(c[6]);
        });
    });
    s.detailsMap.assign(details);
}

// --- Phases 9 and 10: resources and bookmarks -----------------------------------

// These queries only add detail: their failures (cancellation included) are
// dropped in both modes, and what they handed stays applied.
template <typename Body>
void bestEffort(Body&& body) {
    try {
        body();
    } catch (const std::exception&) {
    }
}

// Phase 9 reads the resource rows of subtypes 1, 3 and 17, restricted to version 0 when that
// column exists. It sets isOnlyInCloud and expectsPartner, and collects bookmark keys: subtype 1
// as the main bookmark, the others as partner bookmarks in row order.
void readResources(DatabaseReadState& s) {
    const std::string& table = *s.schema.resourceTable;
    const auto& columns = s.schema.resourceColumns;
    // Optional columns become NULL under short aliases, so byName finds every position whether or
    // not the column exists. The schema's column names are checked in lower case.
    std::string sql = std::string("SELECT ZASSET AS A, ZDATASTORESUBTYPE AS S, ZLOCALAVAILABILITY AS L, ") +
                      (columns.count("zremoteavailability") ? "ZREMOTEAVAILABILITY" : "NULL") + " AS R, " +
                      (columns.count("zfilesystembookmark") ? "ZFILESYSTEMBOOKMARK" : "NULL") + " AS B FROM " +
                      quotedIdentifier(table) + " WHERE ZDATASTORESUBTYPE IN (1, 3, 17)" +
                      (columns.count("zversion") ? " AND ZVERSION = 0" : "");
    RowColumns<5> byName({"A", "S", "L", "R", "B"});
    bestEffort([&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) {
            const auto& c = byName.of(row);
            auto assetKey = row.int64(c[0]);
            if (!assetKey) return;
            Asset* a = s.asset(*assetKey);
            if (!a) return;
            auto subtype = row.int64(c[1]);
            auto local = row.int64(c[2]);
            // A local availability other than 1, with remote availability 1 or unknown, means the
            // photo is only in the cloud. A null local value leaves the flag unset.
            if (local && *local != 1) {
                auto remote = row.int64(c[3]);
                if (!remote || *remote == 1) a->isOnlyInCloud = true;
            }
            if (subtype == std::optional<std::int64_t>(17) || subtype == std::optional<std::int64_t>(3))
                a->expectsPartner = true;
            auto bookmark = row.int64(c[4]);
            if (!bookmark) return;
            // A later subtype-1 row for the same photo replaces the earlier main bookmark.
            if (subtype == std::optional<std::int64_t>(1))
                s.mainBookmarks[*assetKey] = *bookmark;
            else
                s.partnerBookmarks[*assetKey].push_back(*bookmark);
        });
    });
}

// Looks up the volumes once per read and caches them in the state. A lister supplied by the
// context takes the place of this machine's own lookup.
const std::vector<MountedVolume>& mountedVolumes(DatabaseReadState& s) {
    if (!s.mountedVolumes) {
        s.mountedVolumes = s.context.mountedVolumes
                               ? s.context.mountedVolumes()
                               : DatabaseRead::mountedVolumesOfThisMachine(s.context.volumeLookupLimit);
    }
    return *s.mountedVolumes;
}

// Phase 10 maps volume keys to names, then bookmark keys to absolute paths, then gives each
// referenced photo its paths. A bookmark on a named volume is resolved through the mounted
// volumes. One without a known volume is kept only if its path is already absolute.
void readBookmarks(DatabaseReadState& s) {
    bestEffort([&] {
        s.reader.query("SELECT Z_PK, ZNAME FROM " + quotedIdentifier(*s.schema.volumeTable), {},
                       [&](const SQLiteRow& row) {
                           auto key = row.int64("Z_PK");
                           auto name = row.string("ZNAME");
                           if (key && name) s.volumeNames[*key] = std::move(*name);
                       });
    });
    std::string sql = std::string("SELECT Z_PK, ZPATHRELATIVETOVOLUME AS P, ") +
                      (s.schema.bookmarkColumns.count("zvolume") ? "ZVOLUME" : "NULL") + " AS V FROM " +
                      quotedIdentifier(*s.schema.bookmarkTable);
    bestEffort([&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) {
            auto key = row.int64("Z_PK");
            auto path = row.string("P");
            if (!key || !path) return;
            auto volume = row.int64("V");
            // A null volume column and a volume key without a name both give end(), so the path
            // must then be absolute to be kept.
            auto name = volume ? s.volumeNames.find(*volume) : s.volumeNames.end();
            if (name != s.volumeNames.end())
                s.bookmarkPaths[*key] = DatabaseRead::volumePath(name->second, *path, mountedVolumes(s));
            else if (!path->empty() && path->front() == '/')
                s.bookmarkPaths[*key] = std::move(*path);
        });
    });

    // Only referenced photos receive paths; bookmarks collected for other photos are ignored.
    for (const auto& [assetKey, bookmark] : s.mainBookmarks) {
        auto path = s.bookmarkPaths.find(bookmark);
        Asset* a = s.asset(assetKey);
        if (path != s.bookmarkPaths.end() && a && a->isReferenced) a->referencedPath = path->second;
    }
    for (const auto& [assetKey, bookmarks] : s.partnerBookmarks) {
        Asset* a = s.asset(assetKey);
        if (!a || !a->isReferenced) continue;
        std::vector<std::string> paths;
        for (auto bookmark : bookmarks) {
            auto path = s.bookmarkPaths.find(bookmark);
            if (path != s.bookmarkPaths.end()) paths.push_back(path->second);
        }
        // Without a main path, the first partner path found becomes the main one. Example: partner
        // paths [a, b] and no main bookmark give referencedPath a and partners [b].
        if (a->referencedPath || paths.empty()) {
            a->referencedPartners = std::move(paths);
        } else {
            a->referencedPath = paths.front();
            a->referencedPartners.assign(paths.begin() + 1, paths.end());
        }
    }
}

// --- Phase 12: photo-level accounting of a tolerant read -------------------------

// Marks the photos whose detail record is lost; answers how many.
std::int64_t markPhotosWithoutDetails(DatabaseReadState& s) {
    // The per-photo check runs only when details may be incomplete: there is no attributes table,
    // the table was unreadable, it gave fewer rows than its highest known ID, or no highest IDs
    // are known at all. Otherwise nothing is marked and 0 is returned.
    const auto& table = s.schema.attributesTable;
    auto highest = s.schema.highestIDs.find("AdditionalAssetAttributes");
    // A missing highest ID for the attributes entity makes expected 0.
    std::int64_t expected = highest == s.schema.highestIDs.end() ? 0 : highest->second;
    bool check = !table || s.context.unreadable.count(*table) || s.count(table) < expected ||
                 s.schema.highestIDs.empty();
    if (!check) return 0;
    std::int64_t lost = 0;
    for (auto& a : s.assets) {
        // Whether the asset that the key finds (the last of equal keys) got a detail record.
        auto at = s.assetIndex.find(a.pk);
        // An index outside hasDetails counts as having no detail record.
        if (at && static_cast<std::size_t>(*at) < s.hasDetails.size() && s.hasDetails[static_cast<std::size_t>(*at)])
            continue;
        // Dates are not marked here; the tolerant pass marks every photo without a creation date
        // separately.
        a.lostDetails.insert(Asset::LostDetail::originalName);
        a.lostDetails.insert(Asset::LostDetail::caption);
        a.lostDetails.insert(Asset::LostDetail::keywords);
        ++lost;
    }
    return lost;
}

}  // namespace

// --- The read ---------------------------------------------------------------------

void DatabaseRead::readDatabase(courtleaf::SQLiteReader& reader, const ResolvedSchema& schema,
                                LibrarySnapshot& snapshot, Context& context) {
    // Runs the phases in order on one shared state. Strict mode lets a table error end the read;
    // tolerant mode records unreadable tables, rehomes orphan albums and then accounts for what
    // was lost.
    DatabaseReadState s(reader, schema, snapshot, context);
    const bool tolerant = !context.strict;

    // Must come first: later phases find photos through the index built here.
    readPhotos(s);                                                                   // 1
    if (schema.attributesTable) readDetails(s);                                      // 2
    if (schema.descriptionTable) detail::readCaptions(s);                            // 3
    if (schema.keywordTable && schema.keywordJoin) detail::readKeywords(s);          // 4
    if (schema.personTable && schema.faceTable && schema.faceAssetColumn && schema.facePersonColumn)
        detail::readPeople(s);                                                       // 5
    if (schema.albumTable) detail::readAlbums(s);                                    // 6
    if (schema.albumJoin) detail::readAlbumContents(s);                              // 7
    // Only a tolerant read moves albums whose parent is missing.
    if (tolerant) detail::rehomeOrphanAlbums(s);                                     // 8

    const auto& resources = schema.resourceColumns;
    // Resources need the asset, subtype and local availability columns; remote availability,
    // bookmark and version are optional.
    if (schema.resourceTable && resources.count("zasset") && resources.count("zdatastoresubtype") &&
        resources.count("zlocalavailability"))
        readResources(s);                                                            // 9
    // Skipped when no resource row carried a bookmark, so the mounted volumes are then never
    // looked up.
    if ((!s.mainBookmarks.empty() || !s.partnerBookmarks.empty()) && schema.bookmarkTable &&
        schema.bookmarkColumns.count("zpathrelativetovolume") && schema.volumeTable)
        readBookmarks(s);                                                            // 10
    // A cloud master's state never decides where an original is: a real iCloud
    // library marks every master 3, also those whose originals are on this disk
    // or missing altogether. The original's resource row alone tells.

    if (tolerant) {                                                                  // 12
        detail::accountLostLinks(s);
        std::int64_t withoutDetails = markPhotosWithoutDetails(s);
        detail::accountUnreadableCollections(s);
        // Every photo still without a creation date, whether it was missing or rejected, is marked
        // as having lost its dates.
        for (auto& a : s.assets)
            if (!a.dateCreated) a.lostDetails.insert(Asset::LostDetail::dates);
        // The loss is added only when at least one photo lost its detail record.
        if (withoutDetails >= 1)
            s.addLoss(LossKind::photosWithoutDetails, withoutDetails,
                      detail::countText(withoutDetails,
                                        " photos lost their detail record: original file name, caption and keywords "
                                        "are gone for them. The photos themselves are not affected."));
        detail::accountAlbumsWithoutKind(s);
    }

    // Added in both modes; the count of rejected dates comes from phase 1.
    if (context.rejectedDates >= 1)                                                  // 13
        snapshot.notes.push_back(detail::countText(
            context.rejectedDates,
            " items have a date in the library that cannot be right, so they are treated as having no date."));

    // Dropped rows become a loss only in a tolerant read; a strict read leaves them out without a
    // loss entry.
    if (tolerant && context.dropped >= 1)                                            // 14
        s.addLoss(LossKind::invalidPaths, context.dropped,
                  detail::countText(context.dropped,
                                    " damaged photo rows had no usable id or file location and were left out."));

    // Assets and albums are moved out, so the state's vectors are empty afterwards.
    snapshot.assets = std::move(s.assets);                                           // 15
    snapshot.albums = std::move(s.albums);
}

// --- Steps, select lists, paths, the quick check ------------------------------------

void DatabaseRead::readStep(Context& context, const std::string& table, const std::function<void()>& body) {
    // Cancellation is checked before each step. The Cancelled clause comes first, so a
    // cancellation inside the body is never treated as an unreadable table. Any other exception
    // propagates in strict mode, or marks the table unreadable in tolerant mode.
    if (context.cancel && context.cancel->isCancelled()) throw Cancelled();
    try {
        body();
    } catch (const Cancelled&) {
        throw Cancelled();
    } catch (const std::exception&) {
        if (context.strict) throw;
        context.unreadable.insert(table);
    }
}

// Gives one select item per requested column, in the same order: the table-qualified column when
// its lower-case name is available, otherwise NULL under the same alias. Example: [Z_PK, ZTITLE]
// with only "z_pk" available gives the quoted table with ".Z_PK AS Z_PK", then "NULL AS ZTITLE".
std::vector<std::string> DatabaseRead::selectList(const std::vector<std::string>& columns, std::string_view qualifier,
                                                  const std::set<std::string>& available) {
    std::vector<std::string> items;
    items.reserve(columns.size());
    const std::string quoted = quotedIdentifier(qualifier);
    for (const auto& column : columns) {
        if (available.count(SQLiteRow::lowercased(column)))
            items.push_back(quoted + "." + column + " AS " + column);
        else
            items.push_back("NULL AS " + column);
    }
    return items;
}

// Rejects an absolute path, any NUL byte and any ".." component; empty and "." components pass.
// Example: "a//b/." passes, while "a/../b" and ".." fail.
bool DatabaseRead::isSafeRelativePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // Looping while start <= size also checks the final component, even an empty one after a
    // trailing slash. start = end + 1 past the end stops the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// Runs quick_check limited to one result row; any answer other than "ok" is a failure.
// Cancellation propagates. A step that failed for taking too long counts as passing, and any other
// reader error is rethrown.
bool DatabaseRead::quickCheck(courtleaf::SQLiteReader& reader) {
    bool ok = true;
    try {
        reader.query("PRAGMA quick_check(1)", {}, [&](const SQLiteRow& row) {
            if (row.string("quick_check") != std::optional<std::string>("ok")) ok = false;
        });
    } catch (const Cancelled&) {
        throw Cancelled();
    } catch (const courtleaf::SQLiteReaderError& error) {
        // A check that ran out of time has found nothing wrong so far.
        if (error.kind() == courtleaf::SQLiteReaderError::Case::stepFailed &&
            error.detail().find("took longer") != std::string::npos)
            return true;
        throw;
    }
    return ok;
}

std::optional<std::string> DatabaseRead::personName(std::int64_t key,
                                                    const std::unordered_map<std::int64_t, std::int64_t>& merges,
                                                    const std::unordered_map<std::int64_t, std::string>& names) {
    const std::string* name = detail::personNameOf(key, merges, names);
    // Copies the found name, so the result outlives the maps.
    return name ? std::optional<std::string>(*name) : std::nullopt;
}

// Links count as lost when the table exists and either could not be read, or counted no rows
// although expected is positive. Example: 0 rows with expected 12 gives true; 5 rows gives false;
// no table gives false.
bool DatabaseRead::linksLost(const std::optional<std::string>& table, std::int64_t expected, const Context& context) {
    if (!table) return false;
    if (context.unreadable.count(*table)) return true;
    auto counted = context.counts.find(*table);
    // A table missing from the counts falls through to the expected check.
    if (counted != context.counts.end() && counted->second != 0) return false;
    return expected > 0;
}

// The first mounted volume whose name matches exactly or by canonical equivalence gives the
// prefix. Example: mount point "/Volumes/Disk" and path "a/b.jpg" give "/Volumes/Disk/a/b.jpg",
// and a root mount gives "/a/b.jpg". Without a usable match the path falls back to
// /Volumes/<name>/<path>.
std::string DatabaseRead::volumePath(const std::string& volumeName, const std::string& relativePath,
                                     const std::vector<MountedVolume>& mounted) {
    for (const auto& volume : mounted) {
        if (volume.name != volumeName && !platform::text::canonicallyEqual(volume.name, volumeName)) continue;
        const std::string& mountPoint = volume.mountPoint.native();
        // A mount point that is not valid text cannot be written into the
        // snapshot's paths without changing where they lead.
        if (mountPoint.empty() || !platform::text::isValidUTF8(mountPoint)) continue;
        return (mountPoint == "/" ? std::string() : mountPoint) + "/" + relativePath;
    }
    return "/Volumes/" + volumeName + "/" + relativePath;
}

// Lists the mounted volumes under DiskPatience with a time limit, beating once per volume. It
// returns an empty list when the run did not finish or threw, so bookmark paths then take the
// /Volumes fallback.
std::vector<MountedVolume> DatabaseRead::mountedVolumesOfThisMachine(double limit) {
    try {
        auto run = DiskPatience::run(limit, {}, {}, [](const std::shared_ptr<Heartbeat>& beat) {
            std::vector<MountedVolume> volumes;
            for (const auto& mountPoint : VolumeInspector::mountedVolumes()) {
                // Volumes whose info cannot be read are left out.
                if (auto info = VolumeInspector::info(mountPoint)) volumes.push_back({info->name, mountPoint});
                beat->beat();
            }
            return volumes;
        });
        if (run.isFinished()) return std::move(run).value();
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace snapwarden
