/*
 * Builds a photo library database in an in-memory SQLite and then writes it out. The constructor
 * picks a layout from the model version, fills the entity list, creates the tables, and adds the
 * two top folders. The add methods insert rows through insert, which adds any unknown column on
 * demand and caches prepared statements by their SQL text, while nextKey hands out keys per table.
 * Most knob methods only record flags that writeDatabase reads when it copies the tables to the
 * file and adds Z_PRIMARYKEY and Z_METADATA. build then lays out the library folders and writes
 * the originals that addPhoto queued.
 */
#include "support/PhotosLibraryBuilder.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "platform/UUID.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"

namespace testsupport {

namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

// Embedded double quotes are doubled, so a"b becomes "a""b", and any table or column name can be
// used in SQL.
std::string sqlIdentifier(const std::string& identifier) {
    std::string out = "\"";
    for (char c : identifier) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Rejects an empty path, an absolute path, a path containing NUL, and any path with a ".."
// component. Each slash-separated part is compared, and `<=` lets the loop also check the final
// part after a trailing slash. "a/../b" and "a/.." fail, while "..a" and "a/b" pass.
bool isSafeRelative(const std::string& path) {
    if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// Binds one Value at a 1-based index, choosing the SQLite bind call by the variant's current type
// through std::visit. Text and blob bytes are copied by SQLite.
void bindValue(sqlite3_stmt* st, int index, const PhotosLibraryBuilder::Value& value) {
    struct Binder {
        sqlite3_stmt* st;
        int i;
        void operator()(const PhotosLibraryBuilder::Null&) const { sqlite3_bind_null(st, i); }
        void operator()(std::int64_t v) const { sqlite3_bind_int64(st, i, v); }
        void operator()(double v) const { sqlite3_bind_double(st, i, v); }
        void operator()(const std::string& v) const {
            sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        }
        void operator()(const std::vector<std::uint8_t>& v) const {
            sqlite3_bind_blob(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        }
    };
    std::visit(Binder{st, index}, value);
}

}  // namespace

// The layout follows modelVersion: below 14000 is genericAsset, 14000 to 16999 is asset, and 17000
// and up is assetForFace. For example, 16500 gives asset.
PhotosLibraryBuilder::PhotosLibraryBuilder(std::int64_t modelVersion)
    : modelVersion_(modelVersion),
      layout_(modelVersion < 14000   ? Layout::genericAsset
              : modelVersion < 17000 ? Layout::asset
                                     : Layout::assetForFace) {
    // Entity numbers as the Photos releases of each layout hand them out.
    switch (layout_) {
        // Each entry is (entity number, name, super entity), and 0 marks a root entity. These
        // numbers build the link table names: for example, Album is 26 here, so its link table is
        // Z_26ASSETS, while the asset layout gives Z_28ASSETS.
        case Layout::genericAsset:
            entities_ = {{1, "AdditionalAssetAttributes", 0}, {3, "AlbumList", 0}, {5, "AssetDescription", 0},
                         {9, "CloudMaster", 0},  {17, "DetectedFace", 0},   {23, "FileSystemBookmark", 0},
                         {24, "FileSystemVolume", 0}, {25, "GenericAlbum", 0}, {26, "Album", 25},
                         {27, "CloudSharedAlbum", 26}, {31, "FetchingAlbum", 25}, {32, "Folder", 25},
                         {33, "ImportSession", 25}, {34, "GenericAsset", 0}, {35, "Asset", 34},
                         {36, "InternalResource", 0}, {37, "Keyword", 0}, {40, "Memory", 0}, {45, "Person", 0}};
            break;
        case Layout::asset:
            entities_ = {{1, "AdditionalAssetAttributes", 0}, {2, "AlbumList", 0}, {3, "Asset", 0},
                         {6, "AssetDescription", 0}, {11, "CloudMaster", 0}, {18, "DetectedFace", 0},
                         {25, "FileSystemBookmark", 0}, {26, "FileSystemVolume", 0}, {27, "GenericAlbum", 0},
                         {28, "Album", 27}, {29, "CloudSharedAlbum", 28}, {35, "FetchingAlbum", 27},
                         {36, "Folder", 27}, {37, "ImportSession", 27}, {39, "InternalResource", 0},
                         {40, "Keyword", 0}, {44, "Memory", 0}, {47, "Person", 0}};
            break;
        case Layout::assetForFace:
            entities_ = {{1, "AdditionalAssetAttributes", 0}, {2, "AlbumList", 0}, {3, "Asset", 0},
                         {6, "AssetDescription", 0}, {11, "CloudMaster", 0}, {19, "DetectedFace", 0},
                         {26, "FileSystemBookmark", 0}, {27, "FileSystemVolume", 0}, {28, "GenericAlbum", 0},
                         {29, "Album", 28}, {30, "CloudSharedAlbum", 29}, {36, "FetchingAlbum", 28},
                         {37, "Folder", 28}, {38, "ImportSession", 28}, {40, "InternalResource", 0},
                         {41, "Keyword", 0}, {45, "Memory", 0}, {48, "Person", 0}};
            break;
    }
    // Nothing touches disk until writeDatabase, which copies these tables into a file.
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        throw std::runtime_error("builder: cannot open a memory database");
    createTables();

    // Photos' own top folders: the trash (3998) and the root (3999).
    AlbumSpec trash;
    // With no keys handed out yet, the trash gets Z_PK 1 and the root gets 2. rootPK_ is what
    // later albums take as their default parent.
    trash.kind = 3998;
    trash.noParent = true;
    AlbumSpec root;
    root.kind = 3999;
    root.noParent = true;
    addAlbum(trash);
    rootPK_ = addAlbum(root);
}

// The cached statements are finalized before the database is closed.
PhotosLibraryBuilder::~PhotosLibraryBuilder() {
    for (auto& entry : statements_) sqlite3_finalize(entry.second);
    sqlite3_close_v2(db_);
}

// Only the first 300 characters of the SQL go into the error message.
void PhotosLibraryBuilder::exec(const std::string& sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("builder SQL failed: " + msg + " in: " + sql.substr(0, 300));
    }
}

// Searches the current layout's list, and throws logic_error for a name that layout lacks, such as
// "GenericAsset" outside the genericAsset layout.
std::int64_t PhotosLibraryBuilder::ent(const std::string& name) const {
    for (const auto& e : entities_)
        if (e.name == name) return e.ent;
    throw std::logic_error("builder: no entity " + name);
}

std::int64_t PhotosLibraryBuilder::assetEnt() const { return ent("Asset"); }

// In the genericAsset layout, photos are Asset (35) under the root GenericAsset (34); elsewhere,
// Asset is both. Key columns and Z_PRIMARYKEY rows use the root entity.
std::int64_t PhotosLibraryBuilder::assetRootEnt() const {
    return layout_ == Layout::genericAsset ? ent("GenericAsset") : ent("Asset");
}

std::string PhotosLibraryBuilder::assetTable() const {
    return layout_ == Layout::genericAsset ? "ZGENERICASSET" : "ZASSET";
}

std::string PhotosLibraryBuilder::albumLinkTable() const {
    return "Z_" + std::to_string(ent("Album")) + "ASSETS";
}

// AdditionalAssetAttributes is 1 in all three layouts, so this always answers "Z_1KEYWORDS".
std::string PhotosLibraryBuilder::keywordLinkTable() const {
    return "Z_" + std::to_string(ent("AdditionalAssetAttributes")) + "KEYWORDS";
}

// The face table's column names follow the layout: assetForFace uses ZASSETFORFACE and
// ZPERSONFORFACE, and the others use ZASSET and ZPERSON.
std::string PhotosLibraryBuilder::faceAssetColumn() const {
    return layout_ == Layout::assetForFace ? "ZASSETFORFACE" : "ZASSET";
}

std::string PhotosLibraryBuilder::facePersonColumn() const {
    return layout_ == Layout::assetForFace ? "ZPERSONFORFACE" : "ZPERSON";
}

void PhotosLibraryBuilder::createTables() {
    // a is the root asset entity number (34 in genericAsset, 3 otherwise), which names the asset
    // columns of the link tables.
    const std::string a = std::to_string(assetRootEnt());
    const std::string album = std::to_string(ent("Album"));
    const std::string details = std::to_string(ent("AdditionalAssetAttributes"));
    const std::string keyword = std::to_string(ent("Keyword"));
    const std::string memory = std::to_string(ent("Memory"));
    const bool generic = layout_ == Layout::genericAsset;
    // The column that names a photo's concrete entity where photos have a super-entity.
    Columns assetRef = {{"ZASSET", "INTEGER"}};
    // In the genericAsset layout, tables that point at a photo also get Z34_ASSET, which holds the
    // concrete entity the key belongs to.
    if (generic) assetRef.push_back({"Z" + a + "_ASSET", "INTEGER"});
    // base is taken by value, so each call builds a new list and leaves head and assetRef as they
    // were.
    auto with = [](Columns base, const Columns& more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const Columns head = {{"Z_PK", "INTEGER PRIMARY KEY"}, {"Z_ENT", "INTEGER"}, {"Z_OPT", "INTEGER"}};

    // The position of each table matters: tables[1] must stay ZADDITIONALASSETATTRIBUTES, because
    // the version check below adds a column to it by index.
    std::vector<std::pair<std::string, Columns>> tables = {
        {assetTable(),
         with(head, {{"ZCLOUDLOCALSTATE", "INTEGER"}, {"ZFAVORITE", "INTEGER"}, {"ZHASADJUSTMENTS", "INTEGER"},
                     {"ZHEIGHT", "INTEGER"}, {"ZHIDDEN", "INTEGER"}, {"ZKIND", "INTEGER"},
                     {"ZKINDSUBTYPE", "INTEGER"}, {"ZSAVEDASSETTYPE", "INTEGER"}, {"ZTRASHEDSTATE", "INTEGER"},
                     {"ZVISIBILITYSTATE", "INTEGER"}, {"ZWIDTH", "INTEGER"}, {"ZMASTER", "INTEGER"},
                     {"ZADDEDDATE", "TIMESTAMP"}, {"ZCLOUDBATCHPUBLISHDATE", "TIMESTAMP"},
                     {"ZDATECREATED", "TIMESTAMP"}, {"ZLATITUDE", "FLOAT"}, {"ZLONGITUDE", "FLOAT"},
                     {"ZMODIFICATIONDATE", "TIMESTAMP"}, {"ZTRASHEDDATE", "TIMESTAMP"},
                     {"ZCLOUDASSETGUID", "VARCHAR"}, {"ZDIRECTORY", "VARCHAR"}, {"ZFILENAME", "VARCHAR"},
                     {"ZUNIFORMTYPEIDENTIFIER", "VARCHAR"}, {"ZUUID", "VARCHAR"}})},
        {"ZADDITIONALASSETATTRIBUTES",
         with(with(head, {{"ZORIGINALFILESIZE", "INTEGER"}, {"ZORIGINALHEIGHT", "INTEGER"},
                          {"ZORIGINALWIDTH", "INTEGER"}, {"ZTIMEZONEOFFSET", "INTEGER"}}),
              with(assetRef, {{"ZASSETDESCRIPTION", "INTEGER"}, {"ZMASTERFINGERPRINT", "VARCHAR"},
                              {"ZORIGINALFILENAME", "VARCHAR"}, {"ZTIMEZONENAME", "VARCHAR"},
                              {"ZTITLE", "VARCHAR"}, {"ZORIGINALHASH", "BLOB"}}))},
        {"ZASSETDESCRIPTION", with(head, {{"ZASSETATTRIBUTES", "INTEGER"}, {"ZLONGDESCRIPTION", "VARCHAR"}})},
        {"ZGENERICALBUM",
         with(head, {{"ZCACHEDCOUNT", "INTEGER"}, {"ZCUSTOMSORTASCENDING", "INTEGER"}, {"ZCUSTOMSORTKEY", "INTEGER"},
                     {"ZKIND", "INTEGER"}, {"ZTRASHEDSTATE", "INTEGER"}, {"ZPARENTFOLDER", "INTEGER"},
                     {"Z_FOK_PARENTFOLDER", "INTEGER"}, {"ZCREATIONDATE", "TIMESTAMP"},
                     {"ZIMPORTSESSIONID", "VARCHAR"}, {"ZTITLE", "VARCHAR"}, {"ZUUID", "VARCHAR"}})},
        {albumLinkTable(), {{"Z_" + album + "ALBUMS", "INTEGER"}, {"Z_" + a + "ASSETS", "INTEGER"},
                            {"Z_FOK_" + a + "ASSETS", "INTEGER"}}},
        {"ZKEYWORD", with(head, {{"ZSHORTCUT", "VARCHAR"}, {"ZTITLE", "VARCHAR"}, {"ZUUID", "VARCHAR"}})},
        {keywordLinkTable(), {{"Z_" + details + "ASSETATTRIBUTES", "INTEGER"}, {"Z_" + keyword + "KEYWORDS", "INTEGER"}}},
        {"ZPERSON",
         with(head, {{"ZFACECOUNT", "INTEGER"}, {"ZTYPE", "INTEGER"}, {"ZVERIFIEDTYPE", "INTEGER"},
                     {"ZMERGETARGETPERSON", "INTEGER"}, {"ZDISPLAYNAME", "VARCHAR"}, {"ZFULLNAME", "VARCHAR"},
                     {"ZPERSONUUID", "VARCHAR"}})},
        {"ZDETECTEDFACE",
         with(head, generic ? Columns{{"ZHIDDEN", "INTEGER"}, {"ZISINTRASH", "INTEGER"}, {"ZMANUAL", "INTEGER"},
                                      {"ZASSET", "INTEGER"}, {"Z" + a + "_ASSET", "INTEGER"},
                                      {"ZPERSON", "INTEGER"}, {"ZUUID", "VARCHAR"}}
                            : Columns{{"ZHIDDEN", "INTEGER"}, {"ZISINTRASH", "INTEGER"}, {"ZMANUAL", "INTEGER"},
                                      {faceAssetColumn(), "INTEGER"}, {facePersonColumn(), "INTEGER"},
                                      {"ZUUID", "VARCHAR"}})},
        {"ZINTERNALRESOURCE",
         with(with(head, {{"ZDATALENGTH", "INTEGER"}, {"ZDATASTORECLASSID", "INTEGER"},
                          {"ZDATASTORESUBTYPE", "INTEGER"}, {"ZLOCALAVAILABILITY", "INTEGER"},
                          {"ZREMOTEAVAILABILITY", "INTEGER"}, {"ZRESOURCETYPE", "INTEGER"},
                          {"ZTRASHEDSTATE", "INTEGER"}, {"ZVERSION", "INTEGER"}}),
              with(assetRef, {{"ZFILESYSTEMBOOKMARK", "INTEGER"}, {"ZFILESYSTEMVOLUME", "INTEGER"},
                              {"ZFINGERPRINT", "VARCHAR"}}))},
        {"ZCLOUDMASTER", with(head, {{"ZCLOUDLOCALSTATE", "INTEGER"}, {"ZCREATIONDATE", "TIMESTAMP"},
                                     {"ZCLOUDMASTERGUID", "VARCHAR"}, {"ZORIGINALFILENAME", "VARCHAR"}})},
        {"ZFILESYSTEMBOOKMARK",
         with(head, {{"ZRESOURCE", "INTEGER"}, {"ZPATHRELATIVETOVOLUME", "VARCHAR"}, {"ZBOOKMARKDATA", "BLOB"}})},
        {"ZFILESYSTEMVOLUME", with(head, {{"ZNAME", "VARCHAR"}, {"ZUUID", "VARCHAR"}, {"ZVOLUMEUUIDSTRING", "VARCHAR"}})},
        // Tables that look like link tables but are not: the resolution must pass them by.
        {"Z_" + a + "MEMORIESBEINGCURATEDASSETS",
         {{"Z_" + a + "CURATEDASSETS", "INTEGER"}, {"Z_" + memory + "MEMORIESBEINGCURATEDASSETS", "INTEGER"}}},
        {"Z_" + std::to_string(ent("GenericAlbum")) + "ALBUMLISTS",
         {{"Z_" + std::to_string(ent("GenericAlbum")) + "ALBUMS", "INTEGER"},
          {"Z_" + std::to_string(ent("AlbumList")) + "ALBUMLISTS", "INTEGER"}}},
        {"ZMEMORY", with(head, {{"ZTITLE", "VARCHAR"}, {"ZUUID", "VARCHAR"}})},
        {"Z_MODELCACHE", {{"Z_CONTENT", "BLOB"}}},
    };
    // Versions 18000 and up get ZORIGINALSTABLEHASH, and addPhoto writes fingerprints there in
    // place of ZMASTERFINGERPRINT.
    if (modelVersion_ >= 18000) {
        // Newer releases keep a stable hash of the original beside the fingerprint.
        tables[1].second.push_back({"ZORIGINALSTABLEHASH", "VARCHAR"});
    }
    // columns_ records every created column, so insert can tell which columns it still has to add.
    for (const auto& [name, columns] : tables) {
        std::string sql = "CREATE TABLE " + sqlIdentifier(name) + " (";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            sql += (i ? ", " : "") + sqlIdentifier(columns[i].first) + " " + columns[i].second;
            columns_[name].insert(columns[i].first);
        }
        exec(sql + ")");
    }
}

// A wanted key is used as given, and last keeps the highest key seen, so automatic keys continue
// above it. After 1 and 2, a wanted 10 is followed by 11, and a later wanted 5 does not pull that
// back. Reusing a key makes the INSERT hit the primary key, and insert throws.
std::int64_t PhotosLibraryBuilder::nextKey(const std::string& table, std::optional<std::int64_t> wanted) {
    auto& last = lastKey_[table];
    std::int64_t key = wanted ? *wanted : last + 1;
    last = std::max(last, key);
    return key;
}

// The column names and the bound values are taken from the same pass over values, so they stay in
// the same order. A column the table lacks is added without a type, and the table keeps it for
// every later row.
void PhotosLibraryBuilder::insert(const std::string& table, const Overrides& values) {
    auto& known = columns_[table];
    std::string names;
    std::string marks;
    for (const auto& [column, value] : values) {
        if (!known.count(column)) {
            // A column that this layout does not have: added for this database.
            exec("ALTER TABLE " + sqlIdentifier(table) + " ADD COLUMN " + sqlIdentifier(column));
            known.insert(column);
        }
        names += (names.empty() ? "" : ", ") + sqlIdentifier(column);
        marks += marks.empty() ? "?" : ", ?";
    }
    std::string sql = "INSERT INTO " + sqlIdentifier(table) + " (" + names + ") VALUES (" + marks + ")";
    // The statement is cached under its exact SQL text. A new map entry starts as null and is
    // prepared once, then reused by every later insert with the same columns.
    sqlite3_stmt*& st = statements_[sql];
    if (!st && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("builder: ") + sqlite3_errmsg(db_) + " in: " + sql);
    int i = 1;
    for (const auto& entry : values) bindValue(st, i++, entry.second);
    int rc = sqlite3_step(st);
    // The statement is reset and its bindings cleared before rc is checked, so the cached
    // statement stays usable even after a failed step.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("builder: ") + sqlite3_errmsg(db_) + " in: " + sql);
}

std::int64_t PhotosLibraryBuilder::addPhoto(Photo p) {
    const std::string T = assetTable();
    std::int64_t pk = nextKey(T, p.pk);
    // The UUID is kept in uuidByPhoto_, where uuidOf answers it even when the details rows are
    // skipped.
    std::string uuid = p.uuid ? *p.uuid : platform::newUUIDString();
    uuidByPhoto_[pk] = uuid;
    bool referenced = p.referencedPath.has_value();
    // Only the value 3 is changed for a referenced photo; any other savedAssetType given stays as
    // it is.
    if (referenced && p.savedAssetType == 3) p.savedAssetType = 10;
    std::string fileName = p.fileName ? *p.fileName : uuid + "." + p.extension;
    std::string directory;
    if (p.directory) {
        directory = *p.directory;
    } else if (referenced) {
        std::string path = *p.referencedPath;
        auto slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        directory = path.rfind("/", 0) == 0 ? parent : "/Volumes/" + p.referencedVolume.value_or("") + "/" + parent;
        if (!p.fileName && slash != std::string::npos) fileName = path.substr(slash + 1);
    } else {
        // Unreferenced originals go under the first character of their UUID; an empty UUID gives
        // "0".
        directory = uuid.empty() ? "0" : uuid.substr(0, 1);
    }
    // The length of contents is also what ZDATALENGTH and, by default, ZORIGINALFILESIZE record,
    // so the file written and the sizes stored agree.
    std::string contents = p.fileContents ? *p.fileContents : "original of " + uuid + "\n";

    // Width and height are fixed at 4032 by 3024, and kind 1 selects the movie type identifier.
    Overrides row = {{"Z_PK", pk},
                     {"Z_ENT", assetEnt()},
                     {"Z_OPT", std::int64_t{1}},
                     {"ZUUID", uuid},
                     {"ZDIRECTORY", directory},
                     {"ZFILENAME", fileName},
                     {"ZFAVORITE", std::int64_t{p.favorite}},
                     {"ZHIDDEN", std::int64_t{p.hidden}},
                     {"ZTRASHEDSTATE", std::int64_t{p.trashed}},
                     {"ZKIND", p.kind},
                     {"ZKINDSUBTYPE", p.kindSubtype},
                     {"ZSAVEDASSETTYPE", p.savedAssetType},
                     {"ZHASADJUSTMENTS", std::int64_t{p.hasAdjustments}},
                     {"ZCLOUDLOCALSTATE", std::int64_t{0}},
                     {"ZVISIBILITYSTATE", std::int64_t{0}},
                     {"ZWIDTH", std::int64_t{4032}},
                     {"ZHEIGHT", std::int64_t{3024}},
                     {"ZUNIFORMTYPEIDENTIFIER", std::string(p.kind == 1 ? "com.apple.quicktime-movie" : "public.jpeg")}};
    // Sets a column only when a value is present, so absent dates stay NULL.
    auto optionalReal = [&](const char* column, const std::optional<double>& v) {
        if (v) row[column] = *v;
    };
    optionalReal("ZDATECREATED", p.dateCreated);
    optionalReal("ZMODIFICATIONDATE", p.dateModified);
    // ZADDEDDATE falls back to the creation date when no added date is given.
    optionalReal("ZADDEDDATE", p.dateAdded ? p.dateAdded : p.dateCreated);
    optionalReal("ZLATITUDE", p.latitude ? p.latitude : std::optional<double>(-180.0));  // Photos' "none"
    optionalReal("ZLONGITUDE", p.longitude ? p.longitude : std::optional<double>(-180.0));
    optionalReal("ZCLOUDBATCHPUBLISHDATE", p.cloudBatchPublishDate);
    if (p.trashed) row["ZTRASHEDDATE"] = 700'000'000.0;
    // A cloud master row is made only when a state is given, and the photo points at it through
    // ZMASTER.
    if (p.cloudMasterState) {
        std::int64_t master = nextKey("ZCLOUDMASTER", std::nullopt);
        insert("ZCLOUDMASTER", {{"Z_PK", master},
                                {"Z_ENT", ent("CloudMaster")},
                                {"Z_OPT", std::int64_t{1}},
                                {"ZCLOUDLOCALSTATE", *p.cloudMasterState},
                                {"ZCLOUDMASTERGUID", platform::newUUIDString()},
                                {"ZORIGINALFILENAME", p.originalFileName.value_or(fileName)}});
        row["ZMASTER"] = master;
    }
    // Overrides are applied last, so they replace any computed column, Z_PK included. A column
    // unknown to the layout is added by insert.
    for (auto& [column, value] : p.overrides) row[column] = value;
    insert(T, row);

    const bool generic = layout_ == Layout::genericAsset;
    const std::string assetEntColumn = "Z" + std::to_string(assetRootEnt()) + "_ASSET";
    // Points a dependent row at this photo; in the genericAsset layout it also records the photo's
    // concrete entity number.
    auto assetRef = [&](Overrides& r) {
        r["ZASSET"] = pk;
        if (generic) r[assetEntColumn] = assetEnt();
    };

    if (p.withDetails) {
        std::int64_t details = nextKey("ZADDITIONALASSETATTRIBUTES", std::nullopt);
        // detailsByPhoto_ is what detailsKey answers, and it is filled only for photos built with
        // details.
        detailsByPhoto_[pk] = details;
        Overrides d = {{"Z_PK", details},
                       {"Z_ENT", ent("AdditionalAssetAttributes")},
                       {"Z_OPT", std::int64_t{1}},
                       {"ZORIGINALFILENAME", p.originalFileName ? *p.originalFileName : "IMG_" + std::to_string(pk) + ".JPG"},
                       {"ZORIGINALFILESIZE", p.originalFileSize ? *p.originalFileSize
                                                                : static_cast<std::int64_t>(contents.size())}};
        assetRef(d);
        if (p.title) d["ZTITLE"] = *p.title;
        if (p.timeZoneOffset) d["ZTIMEZONEOFFSET"] = *p.timeZoneOffset;
        if (p.fingerprint) d[modelVersion_ >= 18000 ? "ZORIGINALSTABLEHASH" : "ZMASTERFINGERPRINT"] = *p.fingerprint;
        std::optional<std::int64_t> description;
        if (p.caption) {
            // The description key is taken before the details row is inserted, so the two rows can
            // point at each other: the details row through ZASSETDESCRIPTION, and the description
            // row through ZASSETATTRIBUTES.
            description = nextKey("ZASSETDESCRIPTION", std::nullopt);
            d["ZASSETDESCRIPTION"] = *description;
        }
        insert("ZADDITIONALASSETATTRIBUTES", d);
        if (description)
            insert("ZASSETDESCRIPTION", {{"Z_PK", *description},
                                         {"Z_ENT", ent("AssetDescription")},
                                         {"Z_OPT", std::int64_t{1}},
                                         {"ZASSETATTRIBUTES", details},
                                         {"ZLONGDESCRIPTION", *p.caption}});
        // Keywords hang off the details row, so they are dropped when withDetails is off.
        // addKeyword reuses a title's row, so photos that share a keyword share one ZKEYWORD row.
        for (const auto& k : p.keywords) addKeywordLink(details, addKeyword(k));
    }
    // Faces are added whether or not details were written; a nullopt person leaves the face
    // without a person.
    for (auto person : p.people) addFace(pk, person);

    if (p.withResource) {
        // Up to three resource rows are made with consecutive keys: the original at version 0, the
        // derived copy at version 3, and a partner with resource type 3 when partnerSubtype is
        // given.
        std::int64_t resource = nextKey("ZINTERNALRESOURCE", std::nullopt);
        Overrides r = {{"Z_PK", resource},
                       {"Z_ENT", ent("InternalResource")},
                       {"Z_OPT", std::int64_t{1}},
                       {"ZDATASTORESUBTYPE", std::int64_t{1}},
                       {"ZDATASTORECLASSID", std::int64_t{0}},
                       {"ZRESOURCETYPE", std::int64_t{p.kind == 1 ? 1 : 0}},
                       {"ZLOCALAVAILABILITY", p.localAvailability},
                       {"ZVERSION", std::int64_t{0}},
                       {"ZTRASHEDSTATE", std::int64_t{0}},
                       {"ZDATALENGTH", static_cast<std::int64_t>(contents.size())}};
        if (p.remoteAvailability) r["ZREMOTEAVAILABILITY"] = *p.remoteAvailability;
        assetRef(r);
        if (referenced) {
            std::string volumeName = p.referencedVolume.value_or("");
            std::optional<std::int64_t> volume;
            // Volumes are kept one per name in volumeByName_, so photos on the same named volume
            // share one ZFILESYSTEMVOLUME row. A referenced photo with no volume name gets a
            // bookmark but no volume.
            if (!volumeName.empty()) {
                auto found = volumeByName_.find(volumeName);
                if (found == volumeByName_.end()) {
                    volume = nextKey("ZFILESYSTEMVOLUME", std::nullopt);
                    volumeByName_[volumeName] = *volume;
                    insert("ZFILESYSTEMVOLUME", {{"Z_PK", *volume},
                                                 {"Z_ENT", ent("FileSystemVolume")},
                                                 {"Z_OPT", std::int64_t{1}},
                                                 {"ZNAME", volumeName},
                                                 {"ZUUID", platform::newUUIDString()},
                                                 {"ZVOLUMEUUIDSTRING", platform::newUUIDString()}});
                } else {
                    volume = found->second;
                }
            }
            std::int64_t bookmark = nextKey("ZFILESYSTEMBOOKMARK", std::nullopt);
            Overrides b = {{"Z_PK", bookmark},
                           {"Z_ENT", ent("FileSystemBookmark")},
                           {"Z_OPT", std::int64_t{1}},
                           {"ZRESOURCE", resource},
                           {"ZPATHRELATIVETOVOLUME", *p.referencedPath}};
            // ZVOLUME is set only if withBookmarkVolumeColumn was called before this photo was
            // added; the resource row gets the volume either way.
            if (bookmarkVolumeColumn_ && volume) b["ZVOLUME"] = *volume;
            insert("ZFILESYSTEMBOOKMARK", b);
            r["ZFILESYSTEMBOOKMARK"] = bookmark;
            if (volume) r["ZFILESYSTEMVOLUME"] = *volume;
        }
        insert("ZINTERNALRESOURCE", r);
        // The derived version Photos keeps of every photo (not an original).
        Overrides derived = {{"Z_PK", nextKey("ZINTERNALRESOURCE", std::nullopt)},
                             {"Z_ENT", ent("InternalResource")},
                             {"Z_OPT", std::int64_t{1}},
                             {"ZDATASTORESUBTYPE", std::int64_t{0}},
                             {"ZLOCALAVAILABILITY", std::int64_t{1}},
                             {"ZREMOTEAVAILABILITY", std::int64_t{0}},
                             {"ZVERSION", std::int64_t{3}}};
        assetRef(derived);
        insert("ZINTERNALRESOURCE", derived);
        if (p.partnerSubtype) {
            Overrides partner = {{"Z_PK", nextKey("ZINTERNALRESOURCE", std::nullopt)},
                                 {"Z_ENT", ent("InternalResource")},
                                 {"Z_OPT", std::int64_t{1}},
                                 {"ZDATASTORESUBTYPE", *p.partnerSubtype},
                                 {"ZRESOURCETYPE", std::int64_t{3}},
                                 {"ZLOCALAVAILABILITY", p.localAvailability},
                                 {"ZREMOTEAVAILABILITY", p.remoteAvailability.value_or(1)},
                                 {"ZVERSION", std::int64_t{0}}};
            assetRef(partner);
            insert("ZINTERNALRESOURCE", partner);
        }
    }

    // The file is queued only for photos stored inside the library, with a non-empty directory,
    // and with a directory and file name that pass isSafeRelative. An absolute directory override
    // therefore writes no file. build writes it under originals/<directory>/<fileName>.
    if (p.writeFile && !referenced && !directory.empty() && isSafeRelative(directory) && isSafeRelative(fileName))
        files_.push_back({"originals/" + directory + "/" + fileName, contents});
    return pk;
}

std::int64_t PhotosLibraryBuilder::addPhoto() { return addPhoto(Photo{}); }

std::vector<std::int64_t> PhotosLibraryBuilder::addPhotos(int count, bool withFiles) {
    std::vector<std::int64_t> keys;
    keys.reserve(static_cast<std::size_t>(count));
    // One transaction around the whole batch avoids a commit per row. Creation dates step one
    // minute from 600000000, so the third photo gets 600000120.
    exec("BEGIN");
    for (int i = 0; i < count; ++i) {
        Photo p;
        p.writeFile = withFiles;
        p.dateCreated = 600'000'000.0 + i * 60.0;
        keys.push_back(addPhoto(p));
    }
    exec("COMMIT");
    return keys;
}

std::int64_t PhotosLibraryBuilder::addAlbum(AlbumSpec a) {
    std::int64_t pk = nextKey("ZGENERICALBUM", a.pk);
    // Picks the entity from the kind: 2 is Album; 4000, 3999 and 3998 are Folder; 1505 is
    // CloudSharedAlbum; 1506 is ImportSession; any other kind is FetchingAlbum.
    std::string entity = a.kind == 2 ? "Album"
                         : (a.kind == 4000 || a.kind == 3999 || a.kind == 3998) ? "Folder"
                         : a.kind == 1505 ? "CloudSharedAlbum"
                         : a.kind == 1506 ? "ImportSession"
                                          : "FetchingAlbum";
    Overrides row = {{"Z_PK", pk},
                     {"Z_ENT", ent(entity)},
                     {"Z_OPT", std::int64_t{1}},
                     {"ZKIND", a.kind},
                     {"ZTRASHEDSTATE", std::int64_t{a.trashed}},
                     {"ZCACHEDCOUNT", static_cast<std::int64_t>(a.photos.size())},
                     {"ZUUID", a.uuid ? *a.uuid : platform::newUUIDString()},
                     {"ZCREATIONDATE", 600'000'000.0}};
    if (a.title) row["ZTITLE"] = *a.title;
    std::optional<std::int64_t> parent = a.parent;
    // Albums without an explicit parent go under the root folder, unless noParent is set, the
    // album is itself one of the two top folders, or withoutRootFolder was called. That call
    // affects only albums added after it; the root row itself stays in the table.
    if (!parent && !a.noParent && !rootRemoved_ && a.kind != 3999 && a.kind != 3998) parent = rootPK_;
    if (parent) row["ZPARENTFOLDER"] = *parent;
    for (auto& [column, value] : a.overrides) row[column] = value;
    insert("ZGENERICALBUM", row);
    // An explicit order is used for the first photos it covers, and the rest get 1024 times their
    // 1-based position: 1024, 2048, and so on.
    for (std::size_t i = 0; i < a.photos.size(); ++i)
        addAlbumLink(pk, a.photos[i], i < a.order.size() ? a.order[i] : static_cast<std::int64_t>(1024 * (i + 1)));
    return pk;
}

std::int64_t PhotosLibraryBuilder::addAlbum(const std::string& title, std::vector<std::int64_t> photos,
                                            std::optional<std::int64_t> parent) {
    AlbumSpec a;
    a.title = title;
    a.photos = std::move(photos);
    a.parent = parent;
    return addAlbum(std::move(a));
}

std::int64_t PhotosLibraryBuilder::addFolder(const std::string& title, std::optional<std::int64_t> parent) {
    AlbumSpec a;
    a.title = title;
    a.kind = 4000;
    a.parent = parent;
    return addAlbum(std::move(a));
}

void PhotosLibraryBuilder::addAlbumLink(std::int64_t album, std::int64_t photo, std::int64_t order) {
    // In the asset layout, the columns are Z_28ALBUMS, Z_3ASSETS and Z_FOK_3ASSETS.
    const std::string a = std::to_string(assetRootEnt());
    insert(albumLinkTable(), {{"Z_" + std::to_string(ent("Album")) + "ALBUMS", album},
                              {"Z_" + a + "ASSETS", photo},
                              {"Z_FOK_" + a + "ASSETS", order}});
}

std::int64_t PhotosLibraryBuilder::addKeyword(const std::string& title) {
    // Titles are matched exactly, so "Beach" and "beach" make two keywords.
    auto found = keywordByTitle_.find(title);
    if (found != keywordByTitle_.end()) return found->second;
    std::int64_t pk = nextKey("ZKEYWORD", std::nullopt);
    insert("ZKEYWORD", {{"Z_PK", pk},
                        {"Z_ENT", ent("Keyword")},
                        {"Z_OPT", std::int64_t{1}},
                        {"ZTITLE", title},
                        {"ZUUID", platform::newUUIDString()}});
    keywordByTitle_[title] = pk;
    return pk;
}

void PhotosLibraryBuilder::addKeywordLink(std::int64_t detailsKey, std::int64_t keywordKey) {
    insert(keywordLinkTable(), {{"Z_" + std::to_string(ent("AdditionalAssetAttributes")) + "ASSETATTRIBUTES", detailsKey},
                                {"Z_" + std::to_string(ent("Keyword")) + "KEYWORDS", keywordKey}});
}

std::int64_t PhotosLibraryBuilder::addPerson(Person person) {
    std::int64_t pk = nextKey("ZPERSON", person.pk);
    Overrides row = {{"Z_PK", pk},
                     {"Z_ENT", ent("Person")},
                     {"Z_OPT", std::int64_t{1}},
                     {"ZTYPE", std::int64_t{0}},
                     {"ZVERIFIEDTYPE", std::int64_t{1}},
                     {"ZPERSONUUID", platform::newUUIDString()}};
    if (person.fullName) row["ZFULLNAME"] = *person.fullName;
    if (person.displayName) row["ZDISPLAYNAME"] = *person.displayName;
    // The merge target is stored as given; it is not checked against the person keys made so far.
    if (person.mergeTarget) row["ZMERGETARGETPERSON"] = *person.mergeTarget;
    for (auto& [column, value] : person.overrides) row[column] = value;
    insert("ZPERSON", row);
    return pk;
}

std::int64_t PhotosLibraryBuilder::addPerson(const std::string& fullName) {
    Person p;
    p.fullName = fullName;
    return addPerson(std::move(p));
}

void PhotosLibraryBuilder::addFace(std::int64_t photo, std::optional<std::int64_t> person, bool inTrash) {
    Overrides row = {{"Z_PK", nextKey("ZDETECTEDFACE", std::nullopt)},
                     {"Z_ENT", ent("DetectedFace")},
                     {"Z_OPT", std::int64_t{1}},
                     {"ZHIDDEN", std::int64_t{0}},
                     {"ZISINTRASH", std::int64_t{inTrash}},
                     {"ZMANUAL", std::int64_t{0}},
                     {"ZUUID", platform::newUUIDString()},
                     {faceAssetColumn(), photo}};
    // The genericAsset layout also records the photo's concrete entity number, as the asset rows
    // do.
    if (layout_ == Layout::genericAsset) row["Z" + std::to_string(assetRootEnt()) + "_ASSET"] = assetEnt();
    if (person) row[facePersonColumn()] = *person;
    insert("ZDETECTEDFACE", row);
}

std::optional<std::int64_t> PhotosLibraryBuilder::detailsKey(std::int64_t photo) const {
    auto found = detailsByPhoto_.find(photo);
    return found == detailsByPhoto_.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
}

std::string PhotosLibraryBuilder::uuidOf(std::int64_t photo) const {
    auto found = uuidByPhoto_.find(photo);
    // An unknown key answers an empty string rather than throwing.
    return found == uuidByPhoto_.end() ? std::string() : found->second;
}

// This and the flag setters below only record the choice; writeDatabase and addAlbum read the
// flags later, so they must be set before build.
PhotosLibraryBuilder& PhotosLibraryBuilder::withoutRootFolder() {
    rootRemoved_ = true;
    return *this;
}
PhotosLibraryBuilder& PhotosLibraryBuilder::withoutPrimaryKeyTable() {
    noPrimaryKey_ = true;
    return *this;
}
PhotosLibraryBuilder& PhotosLibraryBuilder::withoutMetadata() {
    noMetadata_ = true;
    return *this;
}
PhotosLibraryBuilder& PhotosLibraryBuilder::metadataPlist(std::string bytes) {
    plistBytes_ = std::move(bytes);
    return *this;
}
PhotosLibraryBuilder& PhotosLibraryBuilder::modelVersionAsText(bool asText) {
    versionAsText_ = asText;
    return *this;
}
PhotosLibraryBuilder& PhotosLibraryBuilder::withoutAlbumLink() {
    noAlbumLink_ = true;
    return *this;
}
PhotosLibraryBuilder& PhotosLibraryBuilder::withoutAlbumLinkOrder() {
    noAlbumLinkOrder_ = true;
    return *this;
}
// The table name must match the one created here exactly, for example "ZPERSON" or the layout's
// link table name.
PhotosLibraryBuilder& PhotosLibraryBuilder::withoutTable(const std::string& table) {
    droppedTables_.insert(table);
    return *this;
}
PhotosLibraryBuilder& PhotosLibraryBuilder::withoutColumn(const std::string& table, const std::string& column) {
    droppedColumns_.insert({table, column});
    return *this;
}
// The value replaces the Z_MAX computed from the keys handed out, for the entity with this name.
PhotosLibraryBuilder& PhotosLibraryBuilder::highestID(const std::string& entity, std::int64_t maxID) {
    highestIDs_[entity] = maxID;
    return *this;
}
// Each statement runs on the written file after the copy, in the order added, inside the WAL when
// keepChangesInWal is set.
PhotosLibraryBuilder& PhotosLibraryBuilder::afterBuild(std::string sql) {
    afterSQL_.push_back(std::move(sql));
    return *this;
}
// Unlike the other knobs, this one changes the table at once. The flag guards against a second
// ALTER, which would fail on the existing column.
PhotosLibraryBuilder& PhotosLibraryBuilder::withBookmarkVolumeColumn() {
    if (!bookmarkVolumeColumn_) {
        bookmarkVolumeColumn_ = true;
        exec("ALTER TABLE ZFILESYSTEMBOOKMARK ADD COLUMN ZVOLUME INTEGER");
        columns_["ZFILESYSTEMBOOKMARK"].insert("ZVOLUME");
    }
    return *this;
}
PhotosLibraryBuilder& PhotosLibraryBuilder::keepChangesInWal(bool keep) {
    keepWal_ = keep;
    return *this;
}

std::string PhotosLibraryBuilder::metadataBytes() const {
    // A given plist is written exactly as supplied; otherwise a binary plist is built from the
    // model version, as text when modelVersionAsText was set.
    if (plistBytes_) return *plistBytes_;
    namespace pl = testsupport::plist;
    return pl::toBinaryPlist(pl::dict({
        {"NSStoreType", pl::str("SQLite")},
        {"PLModelVersion", versionAsText_ ? pl::str(std::to_string(modelVersion_)) : pl::integer(modelVersion_)},
        {"NSPersistenceFrameworkVersion", pl::integer(1244)},
        {"PLLegacyMigrationState", pl::integer(2)},
    }));
}

void PhotosLibraryBuilder::writeDatabase(const std::filesystem::path& databasePath) const {
    std::filesystem::create_directories(databasePath.parent_path());
    // An old database and its sidecar files are removed, errors ignored, so ATTACH creates a fresh
    // file and no stale WAL is replayed into it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        std::filesystem::remove(databasePath.string() + suffix, ec);
    }
    // The path becomes an SQL string literal with single quotes doubled, so any path can be
    // attached.
    exec("ATTACH DATABASE " + [&] {
        std::string literal = "'";
        for (char c : databasePath.string()) {
            if (c == '\'') literal += '\'';
            literal += c;
        }
        return literal + "'";
    }() + " AS out");
    try {
        exec("BEGIN");
        // Every table of the content, less what the knobs leave out, with its rows.
        std::vector<std::string> names;
        sqlite3_stmt* st = nullptr;
        // Tables are listed by rowid, that is, in creation order, and with the columns as they
        // stand now, including the ones insert added.
        sqlite3_prepare_v2(db_, "SELECT name FROM main.sqlite_master WHERE type = 'table' ORDER BY rowid", -1, &st,
                           nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        for (const auto& table : names) {
            // withoutAlbumLink drops the album link table by its layout name, just as withoutTable
            // drops a table named explicitly.
            if (droppedTables_.count(table) || (noAlbumLink_ && table == albumLinkTable())) continue;
            std::vector<std::pair<std::string, std::string>> columns;
            sqlite3_prepare_v2(db_, ("SELECT name, type, pk FROM main.pragma_table_info(" + sqlIdentifier(table) + ")").c_str(),
                               -1, &st, nullptr);
            std::string primaryKey;
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
                if (droppedColumns_.count({table, name})) continue;
                if (noAlbumLinkOrder_ && table == albumLinkTable() && name.rfind("Z_FOK_", 0) == 0) continue;
                // Only the declared type is carried over, and only Z_PK gets PRIMARY KEY back; the
                // other column details are not copied.
                if (sqlite3_column_int(st, 2) == 1 && name == "Z_PK") type += " PRIMARY KEY";
                columns.push_back({name, type});
            }
            sqlite3_finalize(st);
            // A table whose columns were all dropped is left out entirely.
            if (columns.empty()) continue;
            std::string create = "CREATE TABLE out." + sqlIdentifier(table) + " (";
            std::string list;
            for (std::size_t i = 0; i < columns.size(); ++i) {
                create += (i ? ", " : "") + sqlIdentifier(columns[i].first) + " " + columns[i].second;
                list += (i ? ", " : "") + sqlIdentifier(columns[i].first);
            }
            exec(create + ")");
            exec("INSERT INTO out." + sqlIdentifier(table) + " (" + list + ") SELECT " + list + " FROM main." + sqlIdentifier(table));
        }
        if (!noPrimaryKey_) {
            exec("CREATE TABLE out.Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)");
            std::map<std::string, std::string> tableOfRoot = {{"AdditionalAssetAttributes", "ZADDITIONALASSETATTRIBUTES"},
                                                              {"AssetDescription", "ZASSETDESCRIPTION"},
                                                              {"CloudMaster", "ZCLOUDMASTER"},
                                                              {"DetectedFace", "ZDETECTEDFACE"},
                                                              {"FileSystemBookmark", "ZFILESYSTEMBOOKMARK"},
                                                              {"FileSystemVolume", "ZFILESYSTEMVOLUME"},
                                                              {"GenericAlbum", "ZGENERICALBUM"},
                                                              {"GenericAsset", "ZGENERICASSET"},
                                                              {"InternalResource", "ZINTERNALRESOURCE"},
                                                              {"Keyword", "ZKEYWORD"},
                                                              {"Person", "ZPERSON"}};
            if (layout_ != Layout::genericAsset) tableOfRoot["Asset"] = "ZASSET";
            // One row is written per entity. Z_MAX is the highest key handed out for a root
            // entity's table, and 0 for a sub-entity unless highestID sets it. With three photos
            // in the genericAsset layout, GenericAsset gets 3 and Asset gets 0.
            for (const auto& e : entities_) {
                std::int64_t maxID = 0;
                auto table = tableOfRoot.find(e.name);
                if (e.super == 0 && table != tableOfRoot.end()) {
                    auto last = lastKey_.find(table->second);
                    if (last != lastKey_.end()) maxID = last->second;
                }
                auto wanted = highestIDs_.find(e.name);
                if (wanted != highestIDs_.end()) maxID = wanted->second;
                sqlite3_prepare_v2(db_, "INSERT INTO out.Z_PRIMARYKEY VALUES (?, ?, ?, ?)", -1, &st, nullptr);
                sqlite3_bind_int64(st, 1, e.ent);
                sqlite3_bind_text(st, 2, e.name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(st, 3, e.super);
                sqlite3_bind_int64(st, 4, maxID);
                sqlite3_step(st);
                sqlite3_finalize(st);
            }
        }
        if (!noMetadata_) {
            exec("CREATE TABLE out.Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB)");
            auto bytes = metadataBytes();
            sqlite3_prepare_v2(db_, "INSERT INTO out.Z_METADATA VALUES (1, ?, ?)", -1, &st, nullptr);
            std::string uuid = platform::newUUIDString();
            sqlite3_bind_text(st, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(st, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_finalize(st);
        }
        exec("COMMIT");
    } catch (...) {
        // On failure the transaction is rolled back and the file detached, so the in-memory
        // database stays usable, and the error is thrown again.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "DETACH DATABASE out", nullptr, nullptr, nullptr);
        throw;
    }
    exec("DETACH DATABASE out");

    // The file is reopened only when there are later statements to run or the WAL is to be kept.
    if (afterSQL_.empty() && !keepWal_) return;
    sqlite3* out = nullptr;
    if (sqlite3_open_v2(databasePath.c_str(), &out, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(out);
        throw std::runtime_error("builder: cannot reopen " + databasePath.string());
    }
    auto run = [&](const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(out, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "unknown error";
            sqlite3_free(err);
            sqlite3_close_v2(out);
            throw std::runtime_error("builder SQL failed: " + msg + " in: " + sql.substr(0, 300));
        }
    };
    if (keepWal_) {
        // With automatic checkpoints off, everything afterSQL writes stays in the -wal file rather
        // than reaching the main file.
        run("PRAGMA journal_mode=WAL");
        sqlite3_wal_autocheckpoint(out, 0);
    }
    for (const auto& sql : afterSQL_) run(sql);
    if (keepWal_) {
        int on = 1;
        // Persisting the WAL and skipping the checkpoint on close keeps the -wal file and its
        // frames on disk after close, so readers see the changes only through the WAL.
        sqlite3_file_control(out, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
        sqlite3_db_config(out, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    sqlite3_close_v2(out);
}

std::filesystem::path PhotosLibraryBuilder::build(const std::filesystem::path& folder, const std::string& name) const {
    // The library is named with the .photoslibrary suffix; building twice with the same name
    // replaces the database and rewrites the queued originals.
    std::filesystem::path library = folder / (name + ".photoslibrary");
    std::filesystem::create_directories(library / "database");
    std::filesystem::create_directories(library / "originals");
    std::filesystem::create_directories(library / "resources");
    writeDatabase(library / "database" / "Photos.sqlite");
    // The queued originals are written after the database, under paths relative to the library
    // that addPhoto built as originals/<directory>/<fileName>.
    for (const auto& f : files_) writeFile(library / f.relativePath, f.contents);
    return library;
}

}  // namespace testsupport
