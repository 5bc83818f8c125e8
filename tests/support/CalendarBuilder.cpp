/*
 * Creates Calendar and Reminders SQLite fixtures whose schemas vary with Options, then inserts
 * rows through small helpers. CalendarDatabaseBuilder creates its tables in its constructor and
 * remembers which columns each got, so row() can drop anything a test passes that the chosen
 * schema lacks. RemindersStoreBuilder fills Z_PRIMARYKEY with the entity numbers from Options and
 * sends lists and reminders to whichever tables were created.
 */
#include "support/CalendarBuilder.h"

namespace testsupport {

namespace {

// The key clause comes first and the columns carry no types: ("Store", {"name", "type"}) gives
// CREATE TABLE Store (ROWID INTEGER PRIMARY KEY, name, type).
std::string createTable(const std::string& table, const std::vector<std::string>& columns, const char* key) {
    std::string sql = "CREATE TABLE " + table + " (" + key;
    for (const auto& c : columns) sql += ", " + c;
    return sql + ")";
}

}  // namespace

CalendarDatabaseBuilder::CalendarDatabaseBuilder(const std::filesystem::path& path)
    : CalendarDatabaseBuilder(path, Options{}) {}

CalendarDatabaseBuilder::CalendarDatabaseBuilder(const std::filesystem::path& path, Options options)
    : db_(std::make_unique<SQLiteFixture>(path)), options_(std::move(options)) {
    std::vector<std::string> item = {"summary",      "location_id",   "description", "start_date",  "start_tz",
                                     "end_date",     "end_tz",        "all_day",     "calendar_id", "unique_identifier",
                                     "orig_item_id", "orig_date",     "status",      "url",         "organizer_id",
                                     "last_modified", "entity_type",  options_.upperCaseUUID ? "UUID" : "uuid"};
    const std::map<std::string, std::vector<std::string>> tables = {
        {"Store", {"name", "type"}},
        {"Calendar", {"title", "store_id"}},
        {"CalendarItem", item},
        {"Location", {options_.locationColumn}},
        {"Recurrence", {"owner_id", "frequency", "interval", "count", "end_date", "specifier"}},
        {"ExceptionDate", {"owner_id", "date"}},
        {"Alarm", {options_.alarmOwner, "trigger_interval", "trigger_date"}},
        {"Participant", {"owner_id", "entity_type", "email", "status", "role", "identity_id"}},
        {"Identity", {"display_name", "address", "first_name", "last_name"}},
    };
    // The std::map runs in table-name order; omitted tables get no entry in columns_, and
    // omitItemColumns applies only to CalendarItem.
    for (const auto& [table, all] : tables) {
        if (options_.omitTables.count(table) != 0) continue;
        std::vector<std::string> kept;
        for (const auto& c : all)
            if (table != "CalendarItem" || options_.omitItemColumns.count(c) == 0) kept.push_back(c);
        db_->exec(createTable(table, kept, "ROWID INTEGER PRIMARY KEY"));
        columns_[table] = std::set<std::string>(kept.begin(), kept.end());
    }
}

std::int64_t CalendarDatabaseBuilder::row(const std::string& table, std::map<std::string, SQLCell> columns) {
    // at() throws std::out_of_range for a table that was omitted or never created.
    const auto& known = columns_.at(table);
    std::map<std::string, SQLCell> kept;
    for (auto& [name, cell] : columns) {
        std::string column = name;
        // A "UUID" key is renamed when the schema uses "uuid"; a "uuid" key while upperCaseUUID is
        // on is unknown and dropped. ROWID is kept for every table.
        if (column == "UUID" && !options_.upperCaseUUID) column = "uuid";
        if (name == "ROWID" || known.count(column) != 0) kept.emplace(column, std::move(cell));
    }
    return insertRow(*db_, table, kept);
}

std::int64_t CalendarDatabaseBuilder::calendar(SQLCell title, std::optional<std::int64_t> store) {
    std::map<std::string, SQLCell> columns{{"title", std::move(title)}};
    // store_id goes into the row only when a store is given.
    if (store) columns["store_id"] = *store;
    return row("Calendar", std::move(columns));
}

std::int64_t CalendarDatabaseBuilder::event(SQLCell summary, SQLCell start, std::int64_t calendar,
                                            std::map<std::string, SQLCell> more) {
    // emplace leaves keys already in `more` alone, so a caller's own entity_type (say 3) or
    // summary wins over these values.
    more.emplace("summary", std::move(summary));
    more.emplace("start_date", std::move(start));
    more.emplace("calendar_id", calendar);
    more.emplace("entity_type", std::int64_t{2});
    return row("CalendarItem", std::move(more));
}

RemindersStoreBuilder::RemindersStoreBuilder(const std::filesystem::path& path)
    : RemindersStoreBuilder(path, Options{}) {}

RemindersStoreBuilder::RemindersStoreBuilder(const std::filesystem::path& path, Options options)
    : db_(std::make_unique<SQLiteFixture>(path)), options_(std::move(options)) {
    // One Z_PRIMARYKEY row per entry of entities, with Z_SUPER and Z_MAX left out.
    db_->exec("CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)");
    for (const auto& [name, entity] : options_.entities)
        insertRow(*db_, "Z_PRIMARYKEY", {{"Z_ENT", entity}, {"Z_NAME", name}});
    // Column order: title columns, then the fixed columns not in omitColumns, then creation
    // columns, which omitColumns does not filter.
    std::vector<std::string> reminderColumns = options_.titleColumns;
    for (const char* c : {"ZNOTES", "ZDUEDATE", "ZALLDAY", "ZTIMEZONE", "ZCOMPLETED", "ZCOMPLETIONDATE", "ZPRIORITY",
                          "ZFLAGGED", "ZLIST", "ZPARENTREMINDER", "ZCKIDENTIFIER", "ZDACALENDARITEMUNIQUEIDENTIFIER",
                          "ZMARKEDFORDELETION"})
        if (options_.omitColumns.count(c) == 0) reminderColumns.emplace_back(c);
    for (const auto& c : options_.creationColumns) reminderColumns.push_back(c);
    if (options_.reminderTable)
        db_->exec(createTable("ZREMCDREMINDER", reminderColumns, "Z_PK INTEGER PRIMARY KEY, Z_OPT INTEGER"));
    if (options_.objectTable) {
        // ZREMCDOBJECT can hold reminder and list rows alike, so it takes both column sets, plus
        // Z_ENT when entityColumn is on.
        std::vector<std::string> objectColumns = reminderColumns;
        for (const auto& c : options_.listNameColumns) objectColumns.push_back(c);
        if (options_.entityColumn) objectColumns.emplace_back("Z_ENT");
        db_->exec(createTable("ZREMCDOBJECT", objectColumns, "Z_PK INTEGER PRIMARY KEY, Z_OPT INTEGER"));
    }
    if (options_.baseListTable)
        db_->exec(createTable("ZREMCDBASELIST", options_.listNameColumns, "Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER"));
}

RemindersStoreBuilder& RemindersStoreBuilder::list(std::int64_t pk, SQLCell name, bool inObjects,
                                                   const std::string& nameColumn) {
    // An empty nameColumn means the first list name column.
    const std::string column = nameColumn.empty() ? options_.listNameColumns.front() : nameColumn;
    std::map<std::string, SQLCell> row{{"Z_PK", pk}, {column, std::move(name)}};
    if (inObjects) {
        // at() throws if entities has no REMCDList.
        if (options_.entityColumn) row["Z_ENT"] = options_.entities.at("REMCDList");
        insertRow(*db_, "ZREMCDOBJECT", row);
    } else {
        // Base-list rows get no Z_ENT value here.
        insertRow(*db_, "ZREMCDBASELIST", row);
    }
    return *this;
}

RemindersStoreBuilder& RemindersStoreBuilder::reminder(std::int64_t pk, SQLCell title,
                                                       std::map<std::string, SQLCell> more) {
    std::map<std::string, SQLCell> row;
    // Omitted columns are dropped from `more` first; Z_PK and the title are then set over any
    // same-named entries.
    for (auto& [name, cell] : more)
        if (options_.omitColumns.count(name) == 0) row.emplace(name, std::move(cell));
    row["Z_PK"] = pk;
    row[options_.titleColumns.front()] = std::move(title);
    if (options_.reminderTable) {
        insertRow(*db_, "ZREMCDREMINDER", row);
    } else {
        // Without ZREMCDREMINDER the reminder goes to ZREMCDOBJECT, tagged with the REMCDReminder
        // entity number, or 99 when entities has none.
        if (options_.entityColumn) row["Z_ENT"] = options_.entities.count("REMCDReminder") != 0
                                                       ? options_.entities.at("REMCDReminder")
                                                       : std::int64_t{99};
        insertRow(*db_, "ZREMCDOBJECT", row);
    }
    return *this;
}

}  // namespace testsupport
