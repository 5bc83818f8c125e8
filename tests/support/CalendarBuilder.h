#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/AddressBookBuilder.h"

// Builders of the Calendar database ("Calendar.sqlitedb": Store, Calendar,
// CalendarItem, Location, Recurrence, ExceptionDate, Alarm, Participant,
// Identity) and of Reminders' Core Data stores ("Data-*.sqlite").
namespace testsupport {

class CalendarDatabaseBuilder {
public:
    struct Options {
        std::set<std::string> omitTables;       // e.g. "Location", "Identity"
        std::set<std::string> omitItemColumns;  // CalendarItem columns left out, e.g. "UUID", "entity_type"
        std::string alarmOwner = "calendaritem_owner_id";  // or "owner_id"
        std::string locationColumn = "title";              // or "address"
        bool upperCaseUUID = true;                         // the column named "UUID" (else "uuid")
    };

    explicit CalendarDatabaseBuilder(const std::filesystem::path& path);
    CalendarDatabaseBuilder(const std::filesystem::path& path, Options options);

    // Any row of any table; columns the table lacks are dropped. Returns the ROWID.
    std::int64_t row(const std::string& table, std::map<std::string, SQLCell> columns);

    std::int64_t store(std::int64_t type) { return row("Store", {{"type", type}}); }
    std::int64_t calendar(SQLCell title, std::optional<std::int64_t> store = std::nullopt);
    // A calendar item of entity type 2 (an event): summary, start and calendar, plus more columns.
    std::int64_t event(SQLCell summary, SQLCell start, std::int64_t calendar, std::map<std::string, SQLCell> more = {});

    SQLiteFixture& db() { return *db_; }
    void close() { db_->close(); }

private:
    std::unique_ptr<SQLiteFixture> db_;
    Options options_;
    std::map<std::string, std::set<std::string>> columns_;
};

class RemindersStoreBuilder {
public:
    struct Options {
        bool reminderTable = true;  // ZREMCDREMINDER
        bool objectTable = false;   // ZREMCDOBJECT (lists, and reminders when there is no ZREMCDREMINDER)
        bool baseListTable = true;  // ZREMCDBASELIST
        std::vector<std::string> titleColumns{"ZTITLE"};           // of the reminder rows
        std::vector<std::string> listNameColumns{"ZNAME"};         // of the list tables
        std::vector<std::string> creationColumns{"ZCREATIONDATE"};
        std::set<std::string> omitColumns;  // other reminder columns left out
        bool entityColumn = true;           // Z_ENT in ZREMCDOBJECT
        std::map<std::string, std::int64_t> entities{
            {"REMCDReminder", 20}, {"REMCDList", 21}, {"REMCDBaseList", 22}, {"REMCDSmartList", 23}};
    };

    explicit RemindersStoreBuilder(const std::filesystem::path& path);
    RemindersStoreBuilder(const std::filesystem::path& path, Options options);

    // A list in ZREMCDBASELIST (or, with `inObjects`, in ZREMCDOBJECT as REMCDList).
    RemindersStoreBuilder& list(std::int64_t pk, SQLCell name, bool inObjects = false,
                                const std::string& nameColumn = "");
    // A reminder row (ZREMCDREMINDER, else ZREMCDOBJECT as REMCDReminder); the
    // title goes into the first title column.
    RemindersStoreBuilder& reminder(std::int64_t pk, SQLCell title, std::map<std::string, SQLCell> more = {});

    SQLiteFixture& db() { return *db_; }
    void close() { db_->close(); }

private:
    std::unique_ptr<SQLiteFixture> db_;
    Options options_;
};

}  // namespace testsupport
