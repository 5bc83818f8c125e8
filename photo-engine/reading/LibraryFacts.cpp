/*
 * Builds plain-text diagnostic lines about a library, for developers. `dump` makes a private copy
 * of the database, records the sizes of its main, -wal and -shm files, and has `readFacts` query
 * the open copy for tables, Core Data entities from Z_PRIMARYKEY, row counts, value histograms of
 * code columns, expected columns that are missing, and People counts. `compareWithJournals` reads
 * the library once through its database and once through its change journals. `compare` then
 * counts, per field, the photos whose values differ, and uses `albumContentsByPath` to count
 * albums whose paths or members differ. Row counts, the entity query and the code histograms catch
 * their own errors, so one bad table gives a zero or a short line instead of ending the dump.
 */
#include "photo-engine/reading/LibraryFacts.h"

#include <sys/stat.h>

#include <cmath>
#include <exception>
#include <unordered_map>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "exhibit-engine/sqlite/SQLiteRow.h"
#include "photo-engine/reading/JournalReader.h"
#include "photo-engine/reading/LibraryReader.h"
#include "photo-engine/reading/PrivateDatabaseCopy.h"
#include "photo-engine/reading/ResolvedSchema.h"
#include "photo-engine/reading/SQLIdentifier.h"
#include "photo-engine/reading/TextEquality.h"
#include "platform/Text.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {


// Copies the container into a vector because the joiner takes one. The text keeps the container's
// own iteration order, which is ascending for a std::set.
template <class Set>
std::string joinedSet(const Set& items, std::string_view separator) {
    return platform::text::joined(std::vector<std::string>(items.begin(), items.end()), separator);
}

// Uses lstat, so a symbolic link is not followed and reports -1, just as a missing file or a
// non-regular file does. A missing -wal therefore prints "wal=-1", not 0.
std::int64_t fileSize(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

// The query must name its count column N. The last row read wins. A failing query and a NULL count
// both give 0, so a 0 cannot tell an empty table from an unreadable one.
std::int64_t countRows(courtleaf::SQLiteReader& reader, const std::string& sql) {
    std::int64_t n = 0;
    try {
        reader.query(sql, {}, [&](const courtleaf::SQLiteRow& row) { n = row.int64("N").value_or(0); });
    } catch (const std::exception&) {
        return 0;
    }
    return n;
}

// Converts ASCII letters only. That is enough for UUID text, which is hex digits and dashes, so
// UUIDs from the database and from the journals match whatever case each side used.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Fixes the order of the "entity" lines. A name that Z_PRIMARYKEY lacks produces no line.
const std::vector<std::string> entityNames = {
    "Asset",  "GenericAsset", "Album",  "GenericAlbum", "Folder",          "Keyword",
    "Person", "DetectedFace", "AdditionalAssetAttributes", "AssetDescription", "InternalResource"};

// Each table here that the database has gets a "table" line with its row count and column names.
// Tables it lacks are skipped silently.
const std::vector<std::string> countedTables = {
    "ZASSET",   "ZGENERICASSET", "ZADDITIONALASSETATTRIBUTES", "ZASSETDESCRIPTION", "ZGENERICALBUM", "ZKEYWORD",
    "ZPERSON",  "ZDETECTEDFACE", "ZINTERNALRESOURCE",          "ZCLOUDMASTER",      "ZFILESYSTEMBOOKMARK",
    "ZFILESYSTEMVOLUME"};

// For each column here, the distinct integer values and their counts are listed. For example, 120
// rows of 0 and 8 of 1 in ZASSET.ZKIND print as "codes ZASSET.ZKIND: 0:120 1:8".
const std::vector<std::pair<std::string, std::vector<std::string>>> codeColumns = {
    {"ZASSET",
     {"ZKIND", "ZKINDSUBTYPE", "ZSAVEDASSETTYPE", "ZTRASHEDSTATE", "ZHIDDEN", "ZFAVORITE", "ZVISIBILITYSTATE",
      "ZCLOUDLOCALSTATE", "ZADJUSTMENTSSTATE", "ZHASADJUSTMENTS"}},
    {"ZGENERICALBUM", {"ZKIND", "ZTRASHEDSTATE"}},
    {"ZINTERNALRESOURCE",
     {"ZRESOURCETYPE", "ZDATASTORESUBTYPE", "ZVERSION", "ZLOCALAVAILABILITY", "ZREMOTEAVAILABILITY"}},
    {"ZDETECTEDFACE", {"ZMANUAL", "ZHIDDEN", "ZISINTRASH"}},
};

// Only checked for presence: a table's absent columns are listed on its "not in" line, and "-"
// when none are missing.
const std::vector<std::pair<std::string, std::vector<std::string>>> expectedColumns = {
    {"ZASSET",
     {"ZKIND", "ZKINDSUBTYPE", "ZMODIFICATIONDATE", "ZADDEDDATE", "ZFAVORITE", "ZHIDDEN", "ZTRASHEDSTATE",
      "ZLATITUDE", "ZLONGITUDE", "ZSAVEDASSETTYPE", "ZCLOUDBATCHPUBLISHDATE", "ZADJUSTMENTSSTATE",
      "ZHASADJUSTMENTS", "ZMASTER", "ZCLOUDLOCALSTATE", "ZDUPLICATEASSETVISIBILITYSTATE", "ZVISIBILITYSTATE"}},
    {"ZADDITIONALASSETATTRIBUTES",
     {"ZASSET", "ZORIGINALFILENAME", "ZTITLE", "ZTIMEZONEOFFSET", "ZORIGINALFILESIZE", "ZMASTERFINGERPRINT",
      "ZORIGINALSTABLEHASH", "ZASSETDESCRIPTION", "ZEXIFTIMESTAMPSTRING"}},
    {"ZASSETDESCRIPTION", {"ZASSETATTRIBUTES", "ZLONGDESCRIPTION"}},
    {"ZGENERICALBUM", {"ZUUID", "ZTITLE", "ZKIND", "ZPARENTFOLDER", "ZTRASHEDSTATE"}},
    {"ZPERSON", {"ZFULLNAME", "ZDISPLAYNAME", "ZMERGETARGETPERSON"}},
    {"ZDETECTEDFACE", {"ZASSETFORFACE", "ZPERSONFORFACE", "ZISINTRASH"}},
    {"ZINTERNALRESOURCE",
     {"ZASSET", "ZDATASTORESUBTYPE", "ZLOCALAVAILABILITY", "ZREMOTEAVAILABILITY", "ZVERSION",
      "ZFILESYSTEMBOOKMARK"}},
};

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The facts that need the open reader; the caller owns the copy.
std::vector<std::string> readFacts(courtleaf::SQLiteReader& reader) {
    std::vector<std::string> lines;

    // A std::set, so the table names come out sorted and deduplicated. Only names that
    // `repairedString` yields are kept.
    std::set<std::string> tables;
    reader.query("SELECT name FROM sqlite_master WHERE type = 'table'", {}, [&](const courtleaf::SQLiteRow& row) {
        if (auto name = row.repairedString("name")) tables.insert(*name);
    });
    lines.push_back("tables: " + std::to_string(tables.size()));

    std::vector<CoreDataEntity> entities;
    // Without Z_PRIMARYKEY the entity count is 0 and no "entity" lines follow.
    if (tables.count("Z_PRIMARYKEY")) {
        try {
            reader.query("SELECT Z_ENT, Z_NAME, Z_SUPER, Z_MAX FROM Z_PRIMARYKEY", {},
                         [&](const courtleaf::SQLiteRow& row) {
                             CoreDataEntity e;
                             e.ent = row.int64("Z_ENT").value_or(0);
                             e.name = row.repairedString("Z_NAME").value_or("");
                             e.superEnt = row.int64("Z_SUPER").value_or(0);
                             e.maxID = row.int64("Z_MAX").value_or(0);
                             entities.push_back(std::move(e));
                         });
        } catch (const std::exception&) {
            // A failure part way through discards every row read so far, so the entity count is
            // either complete or 0.
            entities.clear();
        }
    }
    lines.push_back("entities: " + std::to_string(entities.size()));

    const auto model = ResolvedSchema::modelVersion(reader, tables);
    lines.push_back("model version: " + (model ? std::to_string(*model) : std::string("none")));

    // The outer loop over `entityNames` sets the output order. The `break` keeps only the first
    // entity with each name.
    for (const auto& name : entityNames) {
        for (const auto& e : entities) {
            if (e.name != name) continue;
            lines.push_back("entity " + name + "=" + std::to_string(e.ent) + " super=" + std::to_string(e.superEnt));
            break;
        }
    }

    // The label separates plain tables ("table ") from join tables ("join "). The row count comes
    // from `countRows`, so an unreadable table shows rows=0.
    const auto tableLine = [&](std::string_view label, const std::string& table) {
        const auto rows = countRows(reader, "SELECT count(*) AS N FROM " + quotedIdentifier(table));
        lines.push_back(std::string(label) + table + ": rows=" + std::to_string(rows) +
                        " columns=" + joinedSet(reader.columns(table), ","));
    };
    for (const auto& table : countedTables)
        if (tables.count(table)) tableLine("table ", table);
    for (const auto& table : tables)  // a std::set: ascending
        if (table.rfind("Z_", 0) == 0 && (endsWith(table, "ASSETS") || endsWith(table, "KEYWORDS")))
            tableLine("join ", table);

    for (const auto& [table, columns] : codeColumns) {
        if (!tables.count(table)) continue;
        const auto present = reader.columns(table);
        for (const auto& column : columns) {
            // The column set is keyed by lower-case names, so each expected name is lowered before
            // the lookup. Absent columns get no "codes" line at all.
            if (!present.count(courtleaf::SQLiteRow::lowercased(column))) continue;
            const std::string c = quotedIdentifier(column);
            std::vector<std::string> items;
            try {
                reader.query("SELECT " + c + " AS V, count(*) AS N FROM " + quotedIdentifier(table) + " GROUP BY " +
                                 c + " ORDER BY " + c,
                             {}, [&](const courtleaf::SQLiteRow& row) {
                                 // A NULL value is printed as "null". Because of ORDER BY it comes
                                 // first, since SQLite sorts NULL lowest in ascending order.
                                 const auto v = row.int64("V");
                                 items.push_back((v ? std::to_string(*v) : std::string("null")) + ":" +
                                                 std::to_string(row.int64("N").value_or(0)));
                             });
            } catch (const std::exception&) {
                // the items read so far stand
            }
            // A column whose query failed still gets its line, holding the values read before the
            // failure, possibly none.
            lines.push_back("codes " + table + "." + column + ": " + platform::text::joined(items, " "));
        }
    }

    for (const auto& [table, columns] : expectedColumns) {
        if (!tables.count(table)) continue;
        const auto present = reader.columns(table);
        std::vector<std::string> missing;
        for (const auto& column : columns)
            if (!present.count(courtleaf::SQLiteRow::lowercased(column))) missing.push_back(column);
        lines.push_back("not in " + table + ": " + (missing.empty() ? std::string("-") : platform::text::joined(missing, ",")));
    }

    // Both tables are required because one of the counts joins them.
    if (tables.count("ZPERSON") && tables.count("ZDETECTEDFACE")) {
        const auto named = countRows(reader,
                                     "SELECT count(*) AS N FROM ZPERSON WHERE coalesce(ZFULLNAME,'') != '' OR "
                                     "coalesce(ZDISPLAYNAME,'') != ''");
        // Counts distinct persons, so a named person with five faces counts once.
        const auto namedWithFace =
            countRows(reader,
                      "SELECT count(DISTINCT p.Z_PK) AS N FROM ZPERSON p JOIN ZDETECTEDFACE f ON f.ZPERSONFORFACE = "
                      "p.Z_PK WHERE coalesce(p.ZFULLNAME,'') != '' OR coalesce(p.ZDISPLAYNAME,'') != ''");
        const auto facesWithPerson =
            countRows(reader, "SELECT count(*) AS N FROM ZDETECTEDFACE WHERE ZPERSONFORFACE IS NOT NULL");
        const auto merged = countRows(reader, "SELECT count(*) AS N FROM ZPERSON WHERE ZMERGETARGETPERSON IS NOT NULL");
        lines.push_back("people: named=" + std::to_string(named) + " namedWithFace=" + std::to_string(namedWithFace) +
                        " facesWithPerson=" + std::to_string(facesWithPerson) + " merged=" + std::to_string(merged));
    }
    return lines;
}

}  // namespace

namespace LibraryFacts {

std::vector<std::string> dump(const fs::path& library) {
    // Passes no cancel token. The copy lives until the function returns, and the database path
    // below points inside it.
    PrivateDatabaseCopy copy(library, 30.0, nullptr, 3, {}, {});
    std::vector<std::string> lines;
    const fs::path& db = copy.database();
    // Each size is -1 when that file is absent from the copy.
    lines.push_back("database bytes: main=" + std::to_string(fileSize(db)) +
                    " wal=" + std::to_string(fileSize(fs::path(db.string() + "-wal"))) +
                    " shm=" + std::to_string(fileSize(fs::path(db.string() + "-shm"))));
    auto reader = courtleaf::SQLiteReader::inPlace(db);
    try {
        auto facts = readFacts(*reader);
        lines.insert(lines.end(), facts.begin(), facts.end());
    } catch (...) {
        // Closes the reader before rethrowing, so neither way out leaves the copied database open.
        reader->close();
        throw;  // the copy removes its folder as it goes
    }
    reader->close();
    return lines;
}

// Any std::exception from the database read is treated like an empty answer, so both become the
// "not readable here" line.
std::vector<std::string> compareWithJournals(const fs::path& library, const DatabaseReader& readDatabase) {
    const std::string name = LibraryReader::libraryName(library);
    std::optional<LibrarySnapshot> database;
    try {
        if (readDatabase) {
            database = readDatabase(library);
        } else {
            LibraryReader reader;
            reader.stallTimeout = 180.0;
            database = reader.read(library);
        }
    } catch (const std::exception&) {
        database.reset();
    }
    // Only a read with damage severity `none` is compared. Gaps in a salvaged or partly lost read
    // would otherwise count as journal differences.
    if (!database || database->damage.severity != DamageReport::Severity::none)
        return {"journals vs database: database not readable here"};

    // No note, a 30-second stall limit, no cancel token and default copy hooks. Every result kind
    // other than `read`, including stalled and no space, becomes the single "no usable journals"
    // line.
    auto journals = JournalReader::read(library, name, "", 30.0, nullptr, {});
    if (journals.kind != JournalReader::ReadResult::Kind::read) return {"journals vs database: no usable journals"};
    return JournalReader::compare(*database, journals.snapshot);
}

}  // namespace LibraryFacts

namespace JournalReader {

// Pairs photos by upper-case UUID and counts, for each field, the pairs that disagree. Database
// photos with no journal match count as missing. Journal UUIDs the database lacks count as extra.
std::vector<std::string> compare(const LibrarySnapshot& database, const LibrarySnapshot& journals) {
    std::unordered_map<std::string, const Asset*> journalByUUID;
    // If two journal photos share a UUID, `emplace` keeps the first.
    for (const auto& a : journals.assets) journalByUUID.emplace(upper(a.uuid), &a);

    std::int64_t missing = 0, name = 0, caption = 0, title = 0, keywords = 0, favourite = 0, hidden = 0, trashed = 0,
                 date = 0, kind = 0, location = 0;
    std::set<std::string> databaseUUIDs;
    // Comparing NFC-normalised sets means keyword order, duplicates and composed versus decomposed
    // spellings are not counted as differences.
    const auto keywordSet = [](const Asset& a) {
        std::set<std::string> set;
        for (const auto& k : a.keywords) set.insert(platform::text::nfc(k));
        return set;
    };
    for (const auto& d : database.assets) {
        const std::string key = upper(d.uuid);
        databaseUUIDs.insert(key);
        auto found = journalByUUID.find(key);
        if (found == journalByUUID.end()) {
            ++missing;
            continue;
        }
        const Asset& j = *found->second;
        if (!detail::sameText(d.originalFileName, j.originalFileName)) ++name;
        // An absent caption and an empty caption compare equal, and titles work the same way.
        if (!detail::sameText(d.caption.value_or(""), j.caption.value_or(""))) ++caption;
        if (!detail::sameText(d.title.value_or(""), j.title.value_or(""))) ++title;
        if (keywordSet(d) != keywordSet(j)) ++keywords;
        if (d.isFavorite != j.isFavorite) ++favourite;
        if (d.isHidden != j.isHidden) ++hidden;
        if (d.isTrashed != j.isTrashed) ++trashed;
        // Dates differ when only one side has a date, or when both do and they are more than one
        // second apart. So 100.0 against 100.8 agree, and 100.0 against 101.5 differ.
        if (d.dateCreated.has_value() != j.dateCreated.has_value() ||
            (d.dateCreated && std::fabs(d.dateCreated->seconds - j.dateCreated->seconds) > 1.0))
            ++date;
        if (d.kind != j.kind) ++kind;
        if (!detail::sameText(d.directory, j.directory) || !detail::sameText(d.fileName, j.fileName)) ++location;
    }
    std::int64_t extra = 0;
    // Checks against the set of database UUIDs, so a journal photo whose UUID the database also
    // has is never extra, even with duplicates.
    for (const auto& [key, asset] : journalByUUID)
        if (!databaseUUIDs.count(key)) ++extra;

    const auto dbAlbums = albumContentsByPath(database);
    const auto journalAlbums = albumContentsByPath(journals);
    std::int64_t onlyDb = 0, onlyJournals = 0, membershipDiffers = 0;
    // Albums are matched by path text alone. Their member sets, as upper-case UUIDs, are compared
    // only when both sides have the path.
    for (const auto& [path, members] : dbAlbums) {
        auto other = journalAlbums.find(path);
        if (other == journalAlbums.end())
            ++onlyDb;
        else if (other->second != members)
            ++membershipDiffers;
    }
    for (const auto& [path, members] : journalAlbums)
        if (!dbAlbums.count(path)) ++onlyJournals;

    const auto n = [](std::int64_t v) { return std::to_string(v); };
    return {
        "journals vs database: assets db=" + n(std::int64_t(database.assets.size())) +
            " journals=" + n(std::int64_t(journals.assets.size())) + " missingInJournals=" + n(missing) +
            " extraInJournals=" + n(extra),
        "journals vs database differ: name=" + n(name) + " caption=" + n(caption) + " title=" + n(title) +
            " keywords=" + n(keywords) + " favourite=" + n(favourite) + " hidden=" + n(hidden) +
            " trashed=" + n(trashed) + " date=" + n(date) + " kind=" + n(kind) + " location=" + n(location),
        "journals vs database albums: db=" + n(std::int64_t(dbAlbums.size())) +
            " journals=" + n(std::int64_t(journalAlbums.size())) + " onlyDb=" + n(onlyDb) +
            " onlyJournals=" + n(onlyJournals) + " membershipDiffers=" + n(membershipDiffers),
    };
}

std::map<std::string, std::set<std::string>> albumContentsByPath(const LibrarySnapshot& snapshot) {
    std::unordered_map<std::int64_t, std::string> uuidByKey;
    // Asset primary key to upper-case UUID. For a repeated key the first asset is kept.
    for (const auto& a : snapshot.assets) uuidByKey.emplace(a.pk, upper(a.uuid));
    const auto albums = snapshot.albumsByPK();

    std::map<std::string, std::set<std::string>> contents;
    for (const auto& album : snapshot.albums) {
        // Trashed albums are skipped, and so is every kind other than album and folder.
        if (album.isTrashed || !(album.kind == Album::Kind::album() || album.kind == Album::Kind::folder())) continue;
        // The joined path is NFC-normalised, so titles stored in different Unicode forms still
        // give one key.
        const std::string path = platform::text::nfc(platform::text::joined(snapshot.albumPath(album, &albums), albumPathSeparator));
        std::set<std::string> members;
        for (std::int64_t key : album.assetPKs) {
            auto it = uuidByKey.find(key);
            // Keys with no asset in this snapshot are dropped from the member set.
            if (it != uuidByKey.end()) members.insert(it->second);
        }
        // The later album replaces the earlier one's members rather than merging with them.
        contents.insert_or_assign(path, std::move(members));
    }
    return contents;
}

}  // namespace JournalReader
}  // namespace snapwarden
