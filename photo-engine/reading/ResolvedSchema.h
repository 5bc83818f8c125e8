#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "photo-engine/reading/SchemaSummary.h"

namespace courtleaf {
class SQLiteReader;
}

namespace snapwarden {

// One row of Core Data's Z_PRIMARYKEY.
struct CoreDataEntity {
    std::int64_t ent = 0;       // Z_ENT
    std::string name;           // Z_NAME, compared exactly
    std::int64_t superEnt = 0;  // Z_SUPER; 0 for none
    std::int64_t maxID = 0;     // Z_MAX

    friend bool operator==(const CoreDataEntity&, const CoreDataEntity&) = default;
};

// The tables and columns of one Photos database as resolution found them. Table
// names are spelled as sqlite_master gives them; column sets hold lower-case
// names; an absent table is empty (nullopt).
struct ResolvedSchema {
    // One many-to-many link table.
    struct Join {
        std::string table;
        std::string left;   // lower-case column naming the owner (album, or details row)
        std::string right;  // lower-case column naming the member (photo, or keyword)
        std::optional<std::string> order;  // lower-case column ordering one owner's members

        friend bool operator==(const Join&, const Join&) = default;
    };

    std::string assetTable;
    std::set<std::string> assetColumns;
    std::optional<std::string> attributesTable;
    std::set<std::string> attributesColumns;
    std::optional<std::string> descriptionTable;
    std::set<std::string> descriptionColumns;
    std::optional<std::string> albumTable;
    std::set<std::string> albumColumns;
    std::optional<Join> albumJoin;
    std::optional<std::string> keywordTable;
    std::optional<Join> keywordJoin;
    std::optional<std::string> personTable;
    std::set<std::string> personColumns;
    std::optional<std::string> faceTable;
    std::optional<std::string> faceAssetColumn;
    std::optional<std::string> facePersonColumn;
    std::optional<std::string> resourceTable;
    std::set<std::string> resourceColumns;
    std::optional<std::string> cloudMasterTable;
    std::optional<std::string> bookmarkTable;
    std::set<std::string> bookmarkColumns;
    std::optional<std::string> volumeTable;
    std::map<std::string, std::int64_t> highestIDs;  // entity name to its highest key, never below 0
    SchemaSummary summary;
    std::vector<std::string> notes;

    // Resolves the schema of an opened private copy. `salvaged` is true for a
    // rebuilt database: a missing Z_PRIMARYKEY, album table or album link then
    // makes features unavailable instead of failing. Throws ReadError
    // (unknownSchema, legacyLibrary), courtleaf::Cancelled when the probe is
    // stopped, and the reader's error when the table list cannot be read.
    static ResolvedSchema resolve(courtleaf::SQLiteReader& reader, bool salvaged);

    // 36 bytes, "-" at 8, 13, 18 and 23, ASCII hexadecimal digits elsewhere.
    static bool isCanonicalUUID(std::string_view text);

    // PLModelVersion from Z_METADATA's property list (integer or decimal text);
    // none when absent or unreadable. Never throws.
    static std::optional<std::int64_t> modelVersion(courtleaf::SQLiteReader& reader,
                                                    const std::set<std::string>& tables);

    // --- The steps, exposed for their own tests ---------------------------------

    using EntityIndex = std::map<std::int64_t, CoreDataEntity>;

    // The entity and its ancestors, at most 33 entries.
    static std::vector<CoreDataEntity> ancestry(const CoreDataEntity& entity, const EntityIndex& byEnt);
    // "Z" and the upper-cased root entity name of the first entity so named, when
    // the table set has exactly that name.
    static std::optional<std::string> table(std::string_view entity, const std::vector<CoreDataEntity>& entities,
                                            const EntityIndex& byEnt, const std::set<std::string>& tables);
    // The first column "z_<number><suffix>" (not "z_fok_...") and its number.
    static std::optional<std::pair<std::string, std::int64_t>> linkColumn(std::string_view suffix,
                                                                          const std::set<std::string>& columns);
    static std::optional<Join> linkTable(courtleaf::SQLiteReader& reader, const std::set<std::string>& tables,
                                         std::string_view tableSuffix, std::string_view leftSuffix,
                                         std::string_view rightSuffix,
                                         const std::optional<std::set<std::int64_t>>& leftEntities,
                                         const std::optional<std::set<std::int64_t>>& rightEntities,
                                         std::optional<std::int64_t> preferredLeft);
    // Checks that at most 10 % of up to 500 photo rows lack a usable id, date
    // or file name. Throws ReadError.unknownSchema, or Cancelled when stopped.
    static void probe(courtleaf::SQLiteReader& reader, const std::string& photoTable);
};

}  // namespace snapwarden
