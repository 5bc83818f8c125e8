/*
 * Builds SQLite address-book fixture files for tests. insertRow turns a map of column names to
 * cells into one parameterised INSERT, and every builder method adds its rows through it. Each
 * builder creates its whole schema in the constructor from its Options. Later row calls check the
 * same options to drop omitted columns or skip omitted tables, so inserts keep matching the tables
 * that exist. The iPhone builder caches label and entry-key ids so each distinct text is inserted
 * once, and the helpers at the end make byte vectors that start with an image signature.
 */
#include "support/AddressBookBuilder.h"

#include <sqlite3.h>

#include <stdexcept>

namespace testsupport {

// Column names and placeholders are built in the map's key order, and cells are bound in that same
// order, so placeholder N always matches the Nth column. Example: {"ZOWNER": 5, "ZLABEL": "home"}
// gives ("ZLABEL", "ZOWNER") VALUES (?, ?), with "home" bound at 1 and 5 at 2. The result is the
// connection's last insert rowid, which equals an INTEGER PRIMARY KEY column's value when the
// table has one.
std::int64_t insertRow(SQLiteFixture& db, const std::string& table, const std::map<std::string, SQLCell>& row) {
    std::string names, marks;
    for (const auto& [name, cell] : row) {
        if (!names.empty()) {
            names += ", ";
            marks += ", ";
        }
        // Each column name is wrapped in double quotes so it is read as an identifier.
        names += "\"" + name + "\"";
        marks += "?";
    }
    // An empty map cannot form a column list, so DEFAULT VALUES inserts a row with every column at
    // its default. For ABPerson with every column filtered out, this still yields a new ROWID.
    const std::string sql = row.empty() ? "INSERT INTO \"" + table + "\" DEFAULT VALUES"
                                        : "INSERT INTO \"" + table + "\" (" + names + ") VALUES (" + marks + ")";
    sqlite3_stmt* statement = nullptr;
    // Length -1 makes SQLite read the SQL up to its terminating NUL. A prepare error, such as
    // naming a column the table lacks, throws with the SQL text attached.
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error("fixture insert failed: " + std::string(sqlite3_errmsg(db.handle())) + " in " + sql);
    // SQLite parameter indices start at 1.
    int index = 1;
    for (const auto& [name, cell] : row) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // Chooses the bind call from the variant's active type; the final branch takes the
                // one remaining alternative, the byte vector. SQLITE_TRANSIENT makes SQLite keep
                // its own copy of text and bytes.
                if constexpr (std::is_same_v<V, std::nullptr_t>)
                    sqlite3_bind_null(statement, index);
                else if constexpr (std::is_same_v<V, std::int64_t>)
                    sqlite3_bind_int64(statement, index, v);
                else if constexpr (std::is_same_v<V, double>)
                    sqlite3_bind_double(statement, index, v);
                else if constexpr (std::is_same_v<V, std::string>)
                    sqlite3_bind_text(statement, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                else
                    sqlite3_bind_blob64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT);
            },
            cell);
        ++index;
    }
    // The statement is finalized before rc is checked, so it is released on the error path too;
    // the message is then read from the connection.
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE)
        throw std::runtime_error("fixture insert failed: " + std::string(sqlite3_errmsg(db.handle())) + " in " + sql);
    return sqlite3_last_insert_rowid(db.handle());
}

// --- Mac ------------------------------------------------------------------------

namespace {

// Optional ZABCDRECORD columns in creation order; each is left out when listed in omitColumns.
const std::vector<std::string> macRecordColumns = {
    "ZFIRSTNAME", "ZLASTNAME", "ZMIDDLENAME", "ZORGANIZATION", "ZDEPARTMENT",  "ZJOBTITLE",   "ZNICKNAME",
    "ZTITLE",     "ZSUFFIX",   "ZBIRTHDAY",   "ZCREATIONDATE", "ZUNIQUEID",    "ZEXTERNALUUID", "ZNOTE"};

}  // namespace

CoreDataAddressBookBuilder::CoreDataAddressBookBuilder(const std::filesystem::path& path)
    : CoreDataAddressBookBuilder(path, Options{}) {}

// The whole schema is created here, before any row, so Options fix which tables and columns exist
// for the builder's lifetime. WAL mode is switched on before the first CREATE TABLE.
CoreDataAddressBookBuilder::CoreDataAddressBookBuilder(const std::filesystem::path& path, Options options)
    : db_(std::make_unique<SQLiteFixture>(path)), options_(std::move(options)) {
    if (options_.walMode) db_->walMode();
    auto wanted = [&](const std::string& table) { return options_.omitTables.count(table) == 0; };
    if (wanted("Z_PRIMARYKEY")) {
        db_->exec("CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)");
        // One Z_PRIMARYKEY row per Options::entities entry, with the mapped number as Z_ENT and
        // Z_SUPER 0; Z_MAX is never set and stays NULL.
        for (const auto& [name, entity] : options_.entities)
            insertRow(*db_, "Z_PRIMARYKEY", {{"Z_ENT", entity}, {"Z_NAME", name}, {"Z_SUPER", std::int64_t{0}}});
    }
    if (wanted("ZABCDRECORD")) {
        // Z_PK, Z_ENT and Z_OPT are always created because record() always fills them; only
        // columns from macRecordColumns can be omitted.
        std::string sql = "CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER";
        for (const auto& column : macRecordColumns)
            if (options_.omitColumns.count(column) == 0)
                sql += ", " + column + (column == "ZBIRTHDAY" || column == "ZCREATIONDATE" ? " TIMESTAMP" : " VARCHAR");
        db_->exec(sql + ")");
    }
    // Every value table starts with the same five columns (Z_PK, Z_ENT, Z_OPT, ZOWNER, ZLABEL),
    // followed by the table-specific ones listed here. value() never sets Z_ENT or Z_OPT, so they
    // stay NULL.
    const std::map<std::string, std::string> valueTables = {
        {"ZABCDPHONENUMBER", "ZFULLNUMBER VARCHAR"},
        {"ZABCDEMAILADDRESS", "ZADDRESS VARCHAR"},
        {"ZABCDURLADDRESS", "ZURL VARCHAR"},
        {"ZABCDPOSTALADDRESS",
         "ZSTREET VARCHAR, ZSUBLOCALITY VARCHAR, ZCITY VARCHAR, ZSTATE VARCHAR, ZZIPCODE VARCHAR, ZCOUNTRYNAME VARCHAR"},
        {"ZABCDMESSAGINGADDRESS", "ZSERVICE VARCHAR, ZADDRESS VARCHAR"},
        {"ZABCDCONTACTDATE", "ZDATE TIMESTAMP"},
    };
    for (const auto& [table, columns] : valueTables)
        if (wanted(table))
            db_->exec("CREATE TABLE " + table +
                      " (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER INTEGER, ZLABEL VARCHAR, " +
                      columns + ")");
}

// The caller's columns pass through omitColumns, so one column map works against stores built
// without some columns. Z_PK, Z_ENT and Z_OPT are then set last and overwrite any same-named
// caller entries; Z_OPT is always 1.
CoreDataAddressBookBuilder& CoreDataAddressBookBuilder::record(std::int64_t pk, std::map<std::string, SQLCell> columns,
                                                     std::int64_t entity) {
    std::map<std::string, SQLCell> row;
    for (auto& [name, cell] : columns)
        if (options_.omitColumns.count(name) == 0) row.emplace(name, std::move(cell));
    row["Z_PK"] = pk;
    row["Z_ENT"] = entity;
    row["Z_OPT"] = std::int64_t{1};
    insertRow(*db_, "ZABCDRECORD", row);
    return *this;
}

// Tables listed in omitTables are skipped silently, so phone() or email() calls still work against
// a store without that table. Z_PK comes from one counter shared by all value tables: a first
// phone then a first email get 1 and 2. A skipped table does not advance the counter.
CoreDataAddressBookBuilder& CoreDataAddressBookBuilder::value(const std::string& table, std::map<std::string, SQLCell> row) {
    if (options_.omitTables.count(table) != 0) return *this;
    row["Z_PK"] = nextValuePK_++;
    insertRow(*db_, table, row);
    return *this;
}

CoreDataAddressBookBuilder& CoreDataAddressBookBuilder::phone(std::int64_t owner, SQLCell label, SQLCell number) {
    return value("ZABCDPHONENUMBER", {{"ZOWNER", owner}, {"ZLABEL", std::move(label)}, {"ZFULLNUMBER", std::move(number)}});
}

CoreDataAddressBookBuilder& CoreDataAddressBookBuilder::email(std::int64_t owner, SQLCell label, SQLCell address) {
    return value("ZABCDEMAILADDRESS", {{"ZOWNER", owner}, {"ZLABEL", std::move(label)}, {"ZADDRESS", std::move(address)}});
}

CoreDataAddressBookBuilder& CoreDataAddressBookBuilder::url(std::int64_t owner, SQLCell label, SQLCell url) {
    return value("ZABCDURLADDRESS", {{"ZOWNER", owner}, {"ZLABEL", std::move(label)}, {"ZURL", std::move(url)}});
}

// parts carries the table-specific columns (ZSTREET, ZCITY, ...); ZOWNER and ZLABEL overwrite any
// same-named entries in it.
CoreDataAddressBookBuilder& CoreDataAddressBookBuilder::postal(std::int64_t owner, SQLCell label,
                                                     std::map<std::string, SQLCell> parts) {
    parts["ZOWNER"] = owner;
    parts["ZLABEL"] = std::move(label);
    return value("ZABCDPOSTALADDRESS", std::move(parts));
}

CoreDataAddressBookBuilder& CoreDataAddressBookBuilder::messaging(std::int64_t owner, SQLCell label, SQLCell service,
                                                        SQLCell address) {
    return value("ZABCDMESSAGINGADDRESS", {{"ZOWNER", owner},
                                           {"ZLABEL", std::move(label)},
                                           {"ZSERVICE", std::move(service)},
                                           {"ZADDRESS", std::move(address)}});
}

CoreDataAddressBookBuilder& CoreDataAddressBookBuilder::date(std::int64_t owner, SQLCell label, SQLCell date) {
    return value("ZABCDCONTACTDATE", {{"ZOWNER", owner}, {"ZLABEL", std::move(label)}, {"ZDATE", std::move(date)}});
}

void CoreDataAddressBookBuilder::close(bool keepWal) { db_->close(keepWal); }

// --- iPhone ---------------------------------------------------------------------

namespace {

// ABPerson's optional columns with their SQL types; any of them can be dropped through
// omitColumns, but ROWID cannot.
const std::vector<std::pair<std::string, std::string>> personColumns = {
    {"First", "TEXT"},        {"Last", "TEXT"},        {"Middle", "TEXT"},       {"Organization", "TEXT"},
    {"Department", "TEXT"},   {"Note", "TEXT"},        {"Kind", "INTEGER"},      {"Birthday", "TEXT"},
    {"JobTitle", "TEXT"},     {"Nickname", "TEXT"},    {"Prefix", "TEXT"},       {"Suffix", "TEXT"},
    {"CreationDate", "INTEGER"}, {"ModificationDate", "INTEGER"}, {"ExternalUUID", "TEXT"}};

}  // namespace

IPhoneAddressBookBuilder::IPhoneAddressBookBuilder(const std::filesystem::path& path)
    : IPhoneAddressBookBuilder(path, Options{}) {}

// Only tables not named in omitTables are created. ABPerson's ROWID uses AUTOINCREMENT, so
// person() without an explicit rowID gets an id larger than any used before.
IPhoneAddressBookBuilder::IPhoneAddressBookBuilder(const std::filesystem::path& path, Options options)
    : db_(std::make_unique<SQLiteFixture>(path)), options_(std::move(options)) {
    if (options_.walMode) db_->walMode();
    auto wanted = [&](const std::string& table) { return options_.omitTables.count(table) == 0; };
    if (wanted("ABPerson")) {
        std::string sql = "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT";
        for (const auto& [column, type] : personColumns)
            if (options_.omitColumns.count(column) == 0) sql += ", " + column + " " + type;
        db_->exec(sql + ")");
    }
    if (wanted("ABMultiValue"))
        db_->exec(
            "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, identifier "
            "INTEGER, label INTEGER, value TEXT)");
    // UNIQUE(value) on the label and key tables makes a second insert of the same text fail, which
    // is why labelID and keyID cache ids.
    if (wanted("ABMultiValueLabel")) db_->exec("CREATE TABLE ABMultiValueLabel (value TEXT, UNIQUE(value))");
    if (wanted("ABMultiValueEntry"))
        db_->exec("CREATE TABLE ABMultiValueEntry (parent_id INTEGER, key INTEGER, value TEXT, UNIQUE(parent_id, key))");
    if (wanted("ABMultiValueEntryKey")) db_->exec("CREATE TABLE ABMultiValueEntryKey (value TEXT, UNIQUE(value))");
}

// Columns are filtered through omitColumns as in record(). When rowID is given it is inserted as
// ROWID; otherwise SQLite assigns one. Either way the returned value is that row's ROWID.
std::int64_t IPhoneAddressBookBuilder::person(std::map<std::string, SQLCell> columns,
                                              std::optional<std::int64_t> rowID) {
    std::map<std::string, SQLCell> row;
    for (auto& [name, cell] : columns)
        if (options_.omitColumns.count(name) == 0) row.emplace(name, std::move(cell));
    if (rowID) row["ROWID"] = *rowID;
    return insertRow(*db_, "ABPerson", row);
}

// Inserts a label only on first use and remembers its id in labels_, so the UNIQUE constraint is
// never hit. ABMultiValueLabel has no INTEGER PRIMARY KEY, so the id is the implicit rowid: the
// first distinct label in an empty table gets 1, the next one 2.
std::int64_t IPhoneAddressBookBuilder::labelID(const std::string& label) {
    const auto found = labels_.find(label);
    if (found != labels_.end()) return found->second;
    const std::int64_t id = insertRow(*db_, "ABMultiValueLabel", {{"value", label}});
    labels_.emplace(label, id);
    return id;
}

// Same caching as labelID, for ABMultiValueEntryKey rows kept in keys_.
std::int64_t IPhoneAddressBookBuilder::keyID(const std::string& key) {
    const auto found = keys_.find(key);
    if (found != keys_.end()) return found->second;
    const std::int64_t id = insertRow(*db_, "ABMultiValueEntryKey", {{"value", key}});
    keys_.emplace(key, id);
    return id;
}

// label is stored as the integer id from labelID, not as text; with no label the column stays
// NULL. The returned UID is the INTEGER PRIMARY KEY SQLite assigns to the new row.
std::int64_t IPhoneAddressBookBuilder::value(std::int64_t person, std::int64_t property,
                                             std::optional<std::string> label, SQLCell value) {
    std::map<std::string, SQLCell> row{{"record_id", person}, {"property", property}, {"value", std::move(value)}};
    if (label) row["label"] = labelID(*label);
    return insertRow(*db_, "ABMultiValue", row);
}

// keyID runs only after the omit check, so no key row is inserted when entries are skipped.
IPhoneAddressBookBuilder& IPhoneAddressBookBuilder::entry(std::int64_t valueUID, const std::string& key,
                                                          SQLCell value) {
    if (options_.omitTables.count("ABMultiValueEntry") != 0 || options_.omitTables.count("ABMultiValueEntryKey") != 0)
        return *this;  // a store without address parts
    insertRow(*db_, "ABMultiValueEntry", {{"parent_id", valueUID}, {"key", keyID(key)}, {"value", std::move(value)}});
    return *this;
}

void IPhoneAddressBookBuilder::close(bool keepWal) { db_->close(keepWal); }

// ABFullSizeImage is always created. ABThumbnailImage is created only when withThumbnails is true;
// otherwise thumbnail() throws from insertRow.
IPhoneImagesBuilder::IPhoneImagesBuilder(const std::filesystem::path& path, bool withThumbnails)
    : db_(std::make_unique<SQLiteFixture>(path)) {
    db_->exec(
        "CREATE TABLE ABFullSizeImage (ROWID INTEGER PRIMARY KEY, record_id INTEGER, crop_x INTEGER, crop_y INTEGER, "
        "crop_width INTEGER, data BLOB)");
    if (withThumbnails)
        db_->exec(
            "CREATE TABLE ABThumbnailImage (ROWID INTEGER PRIMARY KEY, record_id INTEGER, format INTEGER, "
            "derived_from_format INTEGER, data BLOB)");
}

IPhoneImagesBuilder& IPhoneImagesBuilder::fullSize(std::int64_t person, const std::vector<std::uint8_t>& bytes) {
    insertRow(*db_, "ABFullSizeImage", {{"record_id", person}, {"data", bytes}});
    return *this;
}

IPhoneImagesBuilder& IPhoneImagesBuilder::thumbnail(std::int64_t person, const std::vector<std::uint8_t>& bytes) {
    // format is always 0; derived_from_format and the ROWID come from SQLite defaults.
    insertRow(*db_, "ABThumbnailImage", {{"record_id", person}, {"format", std::int64_t{0}}, {"data", bytes}});
    return *this;
}

// Returns exactly size bytes. The first two, as many as fit, are overwritten with the signature
// and the rest keep fill. size 0 gives an empty vector; size 1 keeps only the first signature
// byte.
std::vector<std::uint8_t> jpegBytes(std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> out(size, fill);
    if (size >= 1) out[0] = 0xFF;
    if (size >= 2) out[1] = 0xD8;
    return out;
}

// Same pattern with a four-byte signature; for size 3 only the first three signature bytes are
// written.
std::vector<std::uint8_t> pngBytes(std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> out(size, fill);
    const std::uint8_t signature[] = {0x89, 0x50, 0x4E, 0x47};
    for (std::size_t i = 0; i < 4 && i < size; ++i) out[i] = signature[i];
    return out;
}

// Writes the six header characters, cut short when size is below 6; any remaining bytes are 0x33.
std::vector<std::uint8_t> gifBytes(std::size_t size) {
    std::vector<std::uint8_t> out(size, 0x33);
    const char signature[] = "GIF89a";
    for (std::size_t i = 0; i < 6 && i < size; ++i) out[i] = static_cast<std::uint8_t>(signature[i]);
    return out;
}

}  // namespace testsupport
