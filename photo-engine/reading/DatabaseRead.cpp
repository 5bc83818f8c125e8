// The database read as a whole: its order, the photo rows, the additional
// details, the resources with their bookmarks and iCloud state, and the
// photo-level accounting. The collections are in DatabaseReadCollections.cpp.
#include "photo-engine/reading/DatabaseRead.h"

#include <fmt/format.h>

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
#include "platform/Text.h"

namespace snapwarden {

using courtleaf::Cancelled;
using courtleaf::SQLiteRow;
using detail::DatabaseReadState;
using LossKind = DamageReport::Loss::Kind;

namespace detail {

std::string countText(std::int64_t count, std::string_view text) {
    return fmt::format("{}{}", count, text);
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
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    if (*seconds < Asset::earliestPlausibleSeconds || *seconds > Asset::latestPlausibleSeconds) return std::nullopt;
    return platform::Date{*seconds};
}

// --- Phase 1: photos ---------------------------------------------------------

const std::vector<std::string>& photoColumns() {
    static const std::vector<std::string> columns = {
        "Z_PK",          "ZUUID",           "ZDIRECTORY",      "ZFILENAME",
        "ZDATECREATED",  "ZMODIFICATIONDATE", "ZADDEDDATE",    "ZFAVORITE",
        "ZHIDDEN",       "ZTRASHEDSTATE",   "ZKIND",           "ZKINDSUBTYPE",
        "ZLATITUDE",     "ZLONGITUDE",      "ZSAVEDASSETTYPE", "ZCLOUDBATCHPUBLISHDATE",
        "ZHASADJUSTMENTS", "ZADJUSTMENTSSTATE", "ZMASTER",     "ZCLOUDLOCALSTATE"};
    return columns;
}

void photoRow(DatabaseReadState& s, const SQLiteRow& row) {
    auto key = row.int64("Z_PK");
    if (!key) return;
    auto uuid = row.string("ZUUID");
    auto fileName = row.string("ZFILENAME");
    std::string directory = row.string("ZDIRECTORY").value_or(std::string());
    bool usable = uuid && ResolvedSchema::isCanonicalUUID(*uuid) && fileName && !fileName->empty() &&
                  DatabaseRead::isSafeRelativePath(*fileName) &&
                  (directory.empty() || directory.front() == '/' || DatabaseRead::isSafeRelativePath(directory));
    if (!usable) {
        ++s.context.dropped;
        return;
    }

    Asset a(*key, std::move(*uuid), std::move(directory), std::move(*fileName));
    auto created = row.real("ZDATECREATED");
    a.dateCreated = plausible(created);
    if (created && !a.dateCreated) {
        a.lostDetails.insert(Asset::LostDetail::dates);
        ++s.context.rejectedDates;
    }
    a.dateModified = plausible(row.real("ZMODIFICATIONDATE"));
    a.dateAdded = plausible(row.real("ZADDEDDATE"));

    a.isFavorite = row.boolean("ZFAVORITE");
    a.isHidden = row.boolean("ZHIDDEN");
    auto trashed = row.int64("ZTRASHEDSTATE");
    a.isTrashed = trashed && *trashed != 0;

    auto kind = row.int64("ZKIND");
    a.kind = !kind || *kind == 0 ? Asset::Kind::photo : *kind == 1 ? Asset::Kind::video : Asset::Kind::other;
    a.isLivePhoto = row.int64("ZKINDSUBTYPE") == std::optional<std::int64_t>(2);

    auto latitude = row.real("ZLATITUDE");
    auto longitude = row.real("ZLONGITUDE");
    if (latitude && longitude && std::fabs(*latitude) <= 90 && std::fabs(*longitude) <= 180 &&
        !(*latitude == 0 && *longitude == 0)) {
        a.latitude = latitude;
        a.longitude = longitude;
    }

    auto saved = row.int64("ZSAVEDASSETTYPE");
    a.isReferenced = saved == std::optional<std::int64_t>(10);
    a.isSharedAlbumItem = row.real("ZCLOUDBATCHPUBLISHDATE").has_value() || saved == std::optional<std::int64_t>(4);

    auto adjustments = row.int64("ZADJUSTMENTSSTATE");
    a.hasEdits = row.boolean("ZHASADJUSTMENTS") || (adjustments && *adjustments != 0);


    s.assetIndex[*key] = s.assets.size();
    s.assets.push_back(std::move(a));
    ++s.context.counts[s.schema.assetTable];
}

void readPhotos(DatabaseReadState& s) {
    const std::string& table = s.schema.assetTable;
    std::string sql = "SELECT " + platform::text::joined(DatabaseRead::selectList(photoColumns(), table, s.schema.assetColumns), ",") +
                      " FROM " + quotedIdentifier(table) + " ORDER BY Z_PK";
    DatabaseRead::readStep(s.context, table, [&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) { photoRow(s, row); });
    });
}

// --- Phase 2: additional details ---------------------------------------------

void readDetails(DatabaseReadState& s) {
    static const std::vector<std::string> columns = {
        "Z_PK", "ZASSET", "ZORIGINALFILENAME", "ZTITLE", "ZTIMEZONEOFFSET", "ZORIGINALFILESIZE",
        "ZMASTERFINGERPRINT", "ZORIGINALSTABLEHASH", "ZASSETDESCRIPTION"};
    const std::string& table = *s.schema.attributesTable;
    std::string sql = "SELECT " + platform::text::joined(DatabaseRead::selectList(columns, table, s.schema.attributesColumns), ",") +
                      " FROM " + quotedIdentifier(table);
    DatabaseRead::readStep(s.context, table, [&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) {
            ++s.context.counts[table];
            auto key = row.int64("Z_PK");
            auto assetKey = row.int64("ZASSET");
            if (!key || !assetKey) return;
            s.detailsMap[*key] = *assetKey;
            if (auto description = row.int64("ZASSETDESCRIPTION")) s.descriptionMap[*description] = *key;
            Asset* a = s.asset(*assetKey);
            if (!a) return;
            s.assetsWithDetails.insert(*assetKey);
            a->originalFileName = row.repairedString("ZORIGINALFILENAME");
            a->title = row.repairedString("ZTITLE");
            a->timeZoneOffset = row.int64("ZTIMEZONEOFFSET");
            a->originalFileSize = row.int64("ZORIGINALFILESIZE");
            a->fingerprint = row.string("ZORIGINALSTABLEHASH");
            if (!a->fingerprint) a->fingerprint = row.string("ZMASTERFINGERPRINT");
        });
    });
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

void readResources(DatabaseReadState& s) {
    const std::string& table = *s.schema.resourceTable;
    const auto& columns = s.schema.resourceColumns;
    std::string sql = std::string("SELECT ZASSET AS A, ZDATASTORESUBTYPE AS S, ZLOCALAVAILABILITY AS L, ") +
                      (columns.count("zremoteavailability") ? "ZREMOTEAVAILABILITY" : "NULL") + " AS R, " +
                      (columns.count("zfilesystembookmark") ? "ZFILESYSTEMBOOKMARK" : "NULL") + " AS B FROM " +
                      quotedIdentifier(table) + " WHERE ZDATASTORESUBTYPE IN (1, 3, 17)" +
                      (columns.count("zversion") ? " AND ZVERSION = 0" : "");
    bestEffort([&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) {
            auto assetKey = row.int64("A");
            if (!assetKey) return;
            Asset* a = s.asset(*assetKey);
            if (!a) return;
            auto subtype = row.int64("S");
            auto local = row.int64("L");
            if (local && *local != 1) {
                auto remote = row.int64("R");
                if (!remote || *remote == 1) a->isOnlyInCloud = true;
            }
            if (subtype == std::optional<std::int64_t>(17) || subtype == std::optional<std::int64_t>(3))
                a->expectsPartner = true;
            auto bookmark = row.int64("B");
            if (!bookmark) return;
            if (subtype == std::optional<std::int64_t>(1))
                s.mainBookmarks[*assetKey] = *bookmark;
            else
                s.partnerBookmarks[*assetKey].push_back(*bookmark);
        });
    });
}

const std::vector<MountedVolume>& mountedVolumes(DatabaseReadState& s) {
    if (!s.mountedVolumes) {
        s.mountedVolumes = s.context.mountedVolumes
                               ? s.context.mountedVolumes()
                               : DatabaseRead::mountedVolumesOfThisMachine(s.context.volumeLookupLimit);
    }
    return *s.mountedVolumes;
}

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
            auto name = volume ? s.volumeNames.find(*volume) : s.volumeNames.end();
            if (name != s.volumeNames.end())
                s.bookmarkPaths[*key] = DatabaseRead::volumePath(name->second, *path, mountedVolumes(s));
            else if (!path->empty() && path->front() == '/')
                s.bookmarkPaths[*key] = std::move(*path);
        });
    });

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
    const auto& table = s.schema.attributesTable;
    auto highest = s.schema.highestIDs.find("AdditionalAssetAttributes");
    std::int64_t expected = highest == s.schema.highestIDs.end() ? 0 : highest->second;
    bool check = !table || s.context.unreadable.count(*table) || s.count(table) < expected ||
                 s.schema.highestIDs.empty();
    if (!check) return 0;
    std::int64_t lost = 0;
    for (auto& a : s.assets) {
        if (s.assetsWithDetails.count(a.pk)) continue;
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
    DatabaseReadState s(reader, schema, snapshot, context);
    const bool tolerant = !context.strict;

    readPhotos(s);                                                                   // 1
    if (schema.attributesTable) readDetails(s);                                      // 2
    if (schema.descriptionTable) detail::readCaptions(s);                            // 3
    if (schema.keywordTable && schema.keywordJoin) detail::readKeywords(s);          // 4
    if (schema.personTable && schema.faceTable && schema.faceAssetColumn && schema.facePersonColumn)
        detail::readPeople(s);                                                       // 5
    if (schema.albumTable) detail::readAlbums(s);                                    // 6
    if (schema.albumJoin) detail::readAlbumContents(s);                              // 7
    if (tolerant) detail::rehomeOrphanAlbums(s);                                     // 8

    const auto& resources = schema.resourceColumns;
    if (schema.resourceTable && resources.count("zasset") && resources.count("zdatastoresubtype") &&
        resources.count("zlocalavailability"))
        readResources(s);                                                            // 9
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
        for (auto& a : s.assets)
            if (!a.dateCreated) a.lostDetails.insert(Asset::LostDetail::dates);
        if (withoutDetails >= 1)
            s.addLoss(LossKind::photosWithoutDetails, withoutDetails,
                      detail::countText(withoutDetails,
                                        " photos lost their detail record: original file name, caption and keywords "
                                        "are gone for them. The photos themselves are not affected."));
        detail::accountAlbumsWithoutKind(s);
    }

    if (context.rejectedDates >= 1)                                                  // 13
        snapshot.notes.push_back(detail::countText(
            context.rejectedDates,
            " items have a date in the library that cannot be right, so they are treated as having no date."));

    if (tolerant && context.dropped >= 1)                                            // 14
        s.addLoss(LossKind::invalidPaths, context.dropped,
                  detail::countText(context.dropped,
                                    " damaged photo rows had no usable id or file location and were left out."));

    snapshot.assets = std::move(s.assets);                                           // 15
    snapshot.albums = std::move(s.albums);
}

// --- Steps, select lists, paths, the quick check ------------------------------------

void DatabaseRead::readStep(Context& context, const std::string& table, const std::function<void()>& body) {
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

bool DatabaseRead::isSafeRelativePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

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
    std::int64_t current = key;
    for (int hop = 0; hop < 16; ++hop) {
        auto next = merges.find(current);
        if (next == merges.end()) break;
        current = next->second;
    }
    if (auto found = names.find(current); found != names.end()) return found->second;
    if (auto own = names.find(key); own != names.end()) return own->second;
    return std::nullopt;
}

bool DatabaseRead::linksLost(const std::optional<std::string>& table, std::int64_t expected, const Context& context) {
    if (!table) return false;
    if (context.unreadable.count(*table)) return true;
    auto counted = context.counts.find(*table);
    if (counted != context.counts.end() && counted->second != 0) return false;
    return expected > 0;
}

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

std::vector<MountedVolume> DatabaseRead::mountedVolumesOfThisMachine(double limit) {
    try {
        auto run = DiskPatience::run(limit, {}, {}, [](const std::shared_ptr<Heartbeat>& beat) {
            std::vector<MountedVolume> volumes;
            for (const auto& mountPoint : VolumeInspector::mountedVolumes()) {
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
