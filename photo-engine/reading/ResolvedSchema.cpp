/*
 * Works out where a Core Data SQLite library keeps photos and their related data, and checks that
 * it is readable. `resolve` lists the tables and reads the entity rows of Z_PRIMARYKEY. It finds
 * each entity's table by following Z_SUPER to the root entity, and falls back to fixed table names
 * when an entity is missing. It then requires the photo table's columns, samples its values
 * (`probe`) and reads the model version from Z_METADATA. Optional parts such as captions, albums,
 * keywords and people are kept only when their tables and columns are complete. Otherwise they are
 * cleared and recorded as unavailable features, and `salvaged` turns some hard failures into such
 * marks.
 */
#include "photo-engine/reading/ResolvedSchema.h"
#include "platform/Text.h"

#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "photo-engine/reading/ReadError.h"
#include "photo-engine/reading/SQLIdentifier.h"
#include "platform/Plist.h"

namespace snapwarden {

namespace {

using Feature = SchemaSummary::Feature;
using EntitySet = std::optional<std::set<std::int64_t>>;


std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An optional sign, then decimal digits only; none on overflow.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    // The `allDigits` check also rejects empty text before `text[0]` is read.
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (!allDigits(digits)) return std::nullopt;
    // `std::from_chars` accepts a leading "-" but not "+", so "+42" is parsed as "42" while "-7"
    // stays as it is.
    std::string normalized = text[0] == '+' ? std::string(digits) : std::string(text);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
    // A value outside the 64-bit range fails here: "99999999999999999999" gives none.
    if (ec != std::errc() || end != normalized.data() + normalized.size()) return std::nullopt;
    return value;
}

// Column lists of the reader; a stopped listing counts as a failed one.
std::set<std::string> columnsOf(courtleaf::SQLiteReader& reader, const std::optional<std::string>& table) {
    // No table gives no columns. Only `Cancelled` is turned into an empty set; any other exception
    // from the listing reaches the caller.
    if (!table) return {};
    try {
        return reader.columns(*table);
    } catch (const courtleaf::Cancelled&) {
        return {};
    }
}

// Returns the first name in the order given, not in the set's order.
std::optional<std::string> firstPresent(const std::set<std::string>& tables, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (tables.count(name)) return std::string(name);
    return std::nullopt;
}

void markUnavailable(std::vector<Feature>& list, Feature feature) {
    // Marks each feature at most once, keeping the order of first marking; this order later
    // decides the order of the notes.
    if (std::find(list.begin(), list.end(), feature) == list.end()) list.push_back(feature);
}

}  // namespace

// Accepts only the 8-4-4-4-12 form: 36 characters, "-" at offsets 8, 13, 18 and 23, and hex digits
// in either case everywhere else.
bool ResolvedSchema::isCanonicalUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// The chain starts with the entity itself and ends at its root, either where Z_SUPER is 0 or where
// a parent number is unknown. The limit of 33 is the entity plus 32 parents.
std::vector<CoreDataEntity> ResolvedSchema::ancestry(const CoreDataEntity& entity, const EntityIndex& byEnt) {
    std::vector<CoreDataEntity> chain{entity};
    // At most 32 parents, so that a loop of Z_SUPER values ends.
    while (chain.size() < 33) {
        std::int64_t parent = chain.back().superEnt;
        if (parent == 0) break;
        auto it = byEnt.find(parent);
        if (it == byEnt.end()) break;
        chain.push_back(it->second);
    }
    return chain;
}

std::optional<std::string> ResolvedSchema::table(std::string_view entity, const std::vector<CoreDataEntity>& entities,
                                                 const EntityIndex& byEnt, const std::set<std::string>& tables) {
    auto found = std::find_if(entities.begin(), entities.end(), [&](const auto& e) { return e.name == entity; });
    if (found == entities.end()) return std::nullopt;
    // The table is named after the root entity: an "Asset" whose parent is "GenericAsset", which
    // has no parent, maps to ZGENERICASSET. No table of that name gives none.
    std::string name = "Z" + platform::text::uppercased(ancestry(*found, byEnt).back().name);
    if (!tables.count(name)) return std::nullopt;
    return name;
}

std::optional<std::pair<std::string, std::int64_t>> ResolvedSchema::linkColumn(std::string_view suffix,
                                                                               const std::set<std::string>& columns) {
    const std::string lower = lowerASCII(suffix);
    for (const auto& column : columns) {
        if (!startsWith(column, "z_") || startsWith(column, "z_fok_") || !endsWith(column, lower)) continue;
        if (column.size() <= 2 + lower.size()) continue;
        auto number = decimalInteger(std::string_view(column).substr(2, column.size() - 2 - lower.size()));
        if (number) return std::make_pair(column, *number);
    }
    return std::nullopt;
}

// Finds a link table named Z_<digits><tableSuffix>, such as Z_26ASSETS. It must hold both link
// columns, and their entity numbers must be among the given sets when those sets are known; an
// unknown set filters nothing.
std::optional<ResolvedSchema::Join> ResolvedSchema::linkTable(courtleaf::SQLiteReader& reader,
                                                              const std::set<std::string>& tables,
                                                              std::string_view tableSuffix,
                                                              std::string_view leftSuffix,
                                                              std::string_view rightSuffix,
                                                              const EntitySet& leftEntities,
                                                              const EntitySet& rightEntities,
                                                              std::optional<std::int64_t> preferredLeft) {
    struct Candidate {
        Join join;
        std::int64_t leftNumber;
    };
    std::vector<Candidate> candidates;
    for (const auto& name : tables) {  // ascending text order
        if (!startsWith(name, "Z_") || !endsWith(name, tableSuffix) || name.size() <= 2 + tableSuffix.size()) continue;
        if (!allDigits(std::string_view(name).substr(2, name.size() - 2 - tableSuffix.size()))) continue;
        auto columns = columnsOf(reader, name);
        auto left = linkColumn(leftSuffix, columns);
        auto right = linkColumn(rightSuffix, columns);
        if (!left || !right) continue;
        if (leftEntities && !leftEntities->count(left->second)) continue;
        if (rightEntities && !rightEntities->count(right->second)) continue;
        Join join{name, left->first, right->first, std::nullopt};
        // The optional order column pairs the right-hand number with the right suffix: with right
        // column "z_34assets", it looks for "z_fok_34assets".
        std::string order = "z_fok_" + std::to_string(right->second) + lowerASCII(rightSuffix);
        if (columns.count(order)) join.order = order;
        candidates.push_back({std::move(join), left->second});
    }
    // A candidate whose left number is the preferred entity wins, taking the first in name order.
    // Without one, only a single candidate is trusted, and two or more give none.
    if (preferredLeft) {
        for (const auto& c : candidates)
            if (c.leftNumber == *preferredLeft) return c.join;
    }
    if (candidates.size() == 1) return candidates.front().join;
    return std::nullopt;
}

std::optional<std::int64_t> ResolvedSchema::modelVersion(courtleaf::SQLiteReader& reader,
                                                         const std::set<std::string>& tables) {
    try {
        // Only the first row's Z_PLIST is used; `seen` ignores any further rows.
        if (!tables.count("Z_METADATA") || !reader.columns("Z_METADATA").count("z_plist")) return std::nullopt;
        std::optional<std::vector<std::uint8_t>> bytes;
        bool seen = false;
        reader.query("SELECT Z_PLIST FROM Z_METADATA LIMIT 1", {}, [&](const courtleaf::SQLiteRow& row) {
            if (seen) return;
            seen = true;
            bytes = row.data("z_plist");
        });
        if (!bytes) return std::nullopt;
        platform::plist::Value top = platform::plist::parse(std::span<const std::uint8_t>(*bytes));
        if (!top.isDict()) return std::nullopt;
        const platform::plist::Value* version = top.find("PLModelVersion");
        if (!version) return std::nullopt;
        if (version->isInteger()) {
            // An integer flagged unsigned is one above the signed 64-bit range, so it cannot be
            // held and the version stays unknown.
            if (version->integerIsUnsigned) return std::nullopt;  // beyond a 64-bit signed number
            return version->integer;
        }
        if (version->isString()) return decimalInteger(version->string);
        return std::nullopt;
    } catch (...) {
        // Metadata that cannot be read leaves the version unknown.
        return std::nullopt;
    }
}

// Samples up to 500 photo rows and counts three kinds of bad row: a missing or malformed UUID, a
// creation date stored as text or blob, and a null file name. Too many of any one kind means the
// table is not the expected one.
void ResolvedSchema::probe(courtleaf::SQLiteReader& reader, const std::string& photoTable) {
    std::int64_t rows = 0, badIDs = 0, badDates = 0, missingNames = 0;
    try {
        reader.query("SELECT ZUUID, ZDATECREATED, ZFILENAME FROM " + quotedIdentifier(photoTable) + " LIMIT 500", {},
                     [&](const courtleaf::SQLiteRow& row) {
                         ++rows;
                         auto uuid = row.string("zuuid");
                         if (!uuid || !isCanonicalUUID(*uuid)) ++badIDs;
                         int dateType = row.columnType("zdatecreated");
                         if (dateType == SQLITE_TEXT || dateType == SQLITE_BLOB) ++badDates;
                         if (row.isNull("zfilename")) ++missingNames;
                     });
    } catch (const courtleaf::Cancelled&) {
        // Cancellation is passed on, unlike other query failures.
        throw;
    } catch (const std::exception&) {
        // A probe that cannot run (or ran out of time) says nothing against the table.
        return;
    }
    // With 0 rows no bad value is allowed; under 10 rows, one is; otherwise a tenth is. So 7 rows
    // with 2 bad IDs fail, and 500 rows allow 50 bad IDs.
    std::int64_t allowed = rows == 0 ? 0 : rows < 10 ? 1 : rows / 10;
    if (badIDs > allowed || badDates > allowed || missingNames > allowed)
        throw ReadError::unknownSchema("the photo table does not hold the values its columns promise");
}

ResolvedSchema ResolvedSchema::resolve(courtleaf::SQLiteReader& reader, bool salvaged) {
    ResolvedSchema s;
    std::vector<Feature> unavailable;

    // 1. Table set; its failure is the caller's.
    std::set<std::string> tables;
    // Only rows of type "table" count; views and indexes are not candidates. A failure of this
    // query is not caught.
    reader.query("SELECT name FROM sqlite_master WHERE type = 'table'", {}, [&](const courtleaf::SQLiteRow& row) {
        if (auto name = row.string("name")) tables.insert(*name);
    });

    // 2. Entities.
    std::vector<CoreDataEntity> entities;
    if (tables.count("Z_PRIMARYKEY")) {
        try {
            reader.query("SELECT Z_ENT, Z_NAME, Z_SUPER, Z_MAX FROM Z_PRIMARYKEY", {},
                         [&](const courtleaf::SQLiteRow& row) {
                             auto ent = row.int64("z_ent");
                             auto name = row.string("z_name");
                             if (!ent || !name) return;
                             entities.push_back({*ent, *name, row.int64("z_super").value_or(0),
                                                 row.int64("z_max").value_or(0)});
                         });
        } catch (...) {
            // Any exception while reading, including a partial read, clears the list, so no
            // half-read entity set is used.
            entities.clear();  // unreadable bookkeeping counts as none
        }
    }
    // A salvaged library may go on with no entities. Then every entity lookup gives none, and only
    // the fixed table names below can be found.
    if (entities.empty() && !salvaged) throw ReadError::unknownSchema("no Core Data table Z_PRIMARYKEY");

    // 3. Entity index: the first of a number stays.
    EntityIndex byEnt;
    for (const auto& e : entities) byEnt.try_emplace(e.ent, e);
    auto tableFor = [&](std::string_view entity) { return table(entity, entities, byEnt, tables); };
    // Numbers of the entities that descend from (or are) one of the named ones;
    // unknown without entities.
    auto descendants = [&](std::initializer_list<std::string_view> names) -> EntitySet {
        if (entities.empty()) return std::nullopt;
        std::set<std::int64_t> found;
        for (const auto& e : entities)
            for (const auto& a : ancestry(e, byEnt))
                if (std::find(names.begin(), names.end(), a.name) != names.end()) {
                    found.insert(e.ent);
                    break;
                }
        return found;
    };

    // 6. Photo table.
    auto photoTable = tableFor("Asset");
    if (!photoTable) photoTable = tableFor("GenericAsset");
    // Fixed names are the last resort, tried in the order listed.
    if (!photoTable) photoTable = firstPresent(tables, {"ZASSET", "ZGENERICASSET"});
    if (!photoTable) throw ReadError::unknownSchema("no photo table");
    s.assetTable = *photoTable;

    // 7. Required photo columns.
    s.assetColumns = columnsOf(reader, s.assetTable);
    std::string missing;
    for (const char* column : {"z_pk", "zuuid", "zfilename", "zdirectory", "zdatecreated"})
        if (!s.assetColumns.count(column)) missing += (missing.empty() ? "" : ", ") + std::string(column);
    if (!missing.empty()) throw ReadError::unknownSchema("the photo table has no " + missing + " column");

    // 8. Probe.
    probe(reader, s.assetTable);

    // 9. Version.
    s.summary.modelVersion = modelVersion(reader, tables);
    auto version = SchemaSummary::photosVersion(s.summary.modelVersion);
    s.summary.photosVersionText = version.text;
    s.summary.isTestedVersion = version.isTested;
    // The note is added only when a version was read but is not a tested one; an unknown version
    // adds no note.
    if (s.summary.modelVersion && !version.isTested)
        s.notes.push_back("This library was written by " + version.text +
                          ", which Snapwarden has not been tested with yet. Its layout passed every check, but "
                          "compare a few photos with what you expect.");
    // A model version of 12999 or below is refused as a legacy library, salvaged or not.
    if (s.summary.modelVersion && *s.summary.modelVersion <= 12999) throw ReadError::legacyLibrary();

    // 10. Highest keys.
    for (const auto& e : entities) {
        // Several entities may share a name, so the highest Z_MAX among them is kept.
        auto& highest = s.highestIDs[e.name];  // 0 when new
        highest = std::max(highest, e.maxID);
    }

    // 11. Detail records.
    s.attributesTable = tableFor("AdditionalAssetAttributes");
    if (!s.attributesTable) s.attributesTable = firstPresent(tables, {"ZADDITIONALASSETATTRIBUTES"});
    s.attributesColumns = columnsOf(reader, s.attributesTable);
    // Detail records are usable only if they link to photos through ZASSET; without that column
    // the table is dropped entirely.
    if (!s.attributesColumns.count("zasset")) {
        s.attributesTable.reset();
        s.attributesColumns.clear();
    }
    const bool hasDetails = s.attributesTable.has_value();

    // 12. Captions.
    s.descriptionTable = tableFor("AssetDescription");
    if (!s.descriptionTable) s.descriptionTable = firstPresent(tables, {"ZASSETDESCRIPTION"});
    s.descriptionColumns = columnsOf(reader, s.descriptionTable);
    // Captions need ZLONGDESCRIPTION and a link. That link is either the description's
    // ZASSETATTRIBUTES pointing at usable detail records, or the detail records' ZASSETDESCRIPTION
    // pointing at the description.
    bool captionsReadable =
        s.descriptionTable &&
        ((hasDetails && s.descriptionColumns.count("zlongdescription") && s.descriptionColumns.count("zassetattributes")) ||
         (s.attributesColumns.count("zassetdescription") && s.descriptionColumns.count("zlongdescription")));
    if (!captionsReadable) {
        s.descriptionTable.reset();
        s.descriptionColumns.clear();
        markUnavailable(unavailable, Feature::captions);
    }

    // 13. Albums and folders.
    s.albumTable = tableFor("GenericAlbum");
    if (!s.albumTable) s.albumTable = tableFor("Album");
    if (!s.albumTable) s.albumTable = firstPresent(tables, {"ZGENERICALBUM"});
    s.albumColumns = columnsOf(reader, s.albumTable);
    bool albumTableUsable = s.albumTable && s.albumColumns.count("z_pk") && s.albumColumns.count("zkind") &&
                            s.albumColumns.count("ztitle");
    if (!albumTableUsable) {
        // An unusable album table fails a normal library. A salvaged one loses both albums and
        // folders instead, since folders live in the same table.
        if (!salvaged) throw ReadError::unknownSchema("the album table is not as expected");
        s.albumTable.reset();
        s.albumColumns.clear();
        s.albumJoin.reset();
        markUnavailable(unavailable, Feature::albums);
        markUnavailable(unavailable, Feature::folders);
    } else {
        if (!s.albumColumns.count("zparentfolder")) markUnavailable(unavailable, Feature::folders);

        // 14. Album contents.
        std::optional<std::int64_t> preferred;
        auto albumEntity = std::find_if(entities.begin(), entities.end(), [](const auto& e) { return e.name == "Album"; });
        // The entity named "Album" is preferred as the left side when several link tables match.
        if (albumEntity != entities.end()) preferred = albumEntity->ent;
        s.albumJoin = linkTable(reader, tables, "ASSETS", "ALBUMS", "ASSETS", descendants({"GenericAlbum"}),
                                descendants({"Asset", "GenericAsset"}), preferred);
        if (!s.albumJoin) {
            // Without a link table, albums cannot be listed. A salvaged library keeps the album
            // table for folders and marks only albums unavailable.
            if (!salvaged) throw ReadError::unknownSchema("no table links albums to photos");
            markUnavailable(unavailable, Feature::albums);
        }
    }

    // 15. Keywords.
    s.keywordTable = tableFor("Keyword");
    if (!s.keywordTable) s.keywordTable = firstPresent(tables, {"ZKEYWORD"});
    s.keywordJoin = linkTable(reader, tables, "KEYWORDS", "ASSETATTRIBUTES", "KEYWORDS",
                              descendants({"AdditionalAssetAttributes"}), descendants({"Keyword"}), std::nullopt);
    bool keywordsReadable =
        s.keywordTable && s.keywordJoin && hasDetails && columnsOf(reader, s.keywordTable).count("ztitle");
    if (!keywordsReadable) {
        s.keywordTable.reset();
        s.keywordJoin.reset();
        markUnavailable(unavailable, Feature::keywords);
    }

    // 16. People.
    s.personTable = tableFor("Person");
    if (!s.personTable) s.personTable = firstPresent(tables, {"ZPERSON"});
    s.personColumns = columnsOf(reader, s.personTable);
    s.faceTable = tableFor("DetectedFace");
    if (!s.faceTable) s.faceTable = firstPresent(tables, {"ZDETECTEDFACE"});
    auto faceColumns = columnsOf(reader, s.faceTable);
    for (const char* c : {"zassetforface", "zasset"})
        if (!s.faceAssetColumn && faceColumns.count(c)) s.faceAssetColumn = c;
    for (const char* c : {"zpersonforface", "zperson"})
        if (!s.facePersonColumn && faceColumns.count(c)) s.facePersonColumn = c;
    bool peopleReadable = s.personTable && s.faceTable && s.faceAssetColumn && s.facePersonColumn &&
                          (s.personColumns.count("zfullname") || s.personColumns.count("zdisplayname"));
    if (!peopleReadable) {
        s.personTable.reset();
        s.faceTable.reset();
        markUnavailable(unavailable, Feature::people);
    }

    // 17 to 19. Resources, cloud masters, referenced files.
    s.resourceTable = tableFor("InternalResource");
    if (!s.resourceTable) s.resourceTable = firstPresent(tables, {"ZINTERNALRESOURCE"});
    s.resourceColumns = columnsOf(reader, s.resourceTable);
    s.cloudMasterTable = tableFor("CloudMaster");
    if (!s.cloudMasterTable) s.cloudMasterTable = firstPresent(tables, {"ZCLOUDMASTER"});
    // Bookmark and volume tables are found only by their fixed names, not through entities.
    s.bookmarkTable = firstPresent(tables, {"ZFILESYSTEMBOOKMARK"});
    s.bookmarkColumns = columnsOf(reader, s.bookmarkTable);
    s.volumeTable = firstPresent(tables, {"ZFILESYSTEMVOLUME"});

    // 20. Favourites and hidden.
    if (!s.assetColumns.count("zfavorite")) markUnavailable(unavailable, Feature::favourites);
    if (!s.assetColumns.count("zhidden")) markUnavailable(unavailable, Feature::hidden);

    // 21, 22. Summary and notes.
    s.summary.assetTable = s.assetTable;
    s.summary.unavailable = unavailable;
    // One note per unavailable feature, in the order the features were marked.
    for (auto feature : unavailable) s.notes.emplace_back(SchemaSummary::unavailableText(feature));
    return s;
}

}  // namespace snapwarden
