#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/MessagesDatabaseBuilder.h"

// Call-history databases (CallHistory.storedata, a Core Data store whose calls
// stand in ZCALLRECORD) for tests.
//
//   CallHistoryBuilder calls(dir / "CallHistory.storedata");
//   calls.add({.date = Cell::real(470000000), .duration = Cell::real(61), .originated = 1,
//              .address = "+447700900123", .callType = 1});
//
// Options give the awkward variants: a table with only ZDATE, a table without
// Z_PK (rows keyed by ROWID). Values are bound as given, so dates and
// durations can be text, NULL, 0, nanoseconds or out of range.
namespace testsupport {

class CallHistoryBuilder {
public:
    struct Options {
        bool onlyDate = false;      // ZCALLRECORD (ZDATE) and nothing else
        bool noPrimaryKey = false;  // no Z_PK column
        bool noTable = false;       // no ZCALLRECORD at all
        bool noDate = false;        // every column but ZDATE
    };
    struct Row {
        Cell date = Cell::null();
        Cell duration = Cell::null();
        Cell originated = Cell::null();
        Cell answered = Cell::null();
        Cell address = Cell::null();
        Cell callType = Cell::null();
        Cell serviceProvider = Cell::null();
        Cell uniqueID = Cell::null();
        std::optional<std::int64_t> pk{};  // Z_PK; the next number when absent
    };

    explicit CallHistoryBuilder(const std::filesystem::path& path);
    CallHistoryBuilder(const std::filesystem::path& path, Options options);
    void add(const Row& row);
    SQLiteFixture& fixture() { return db_; }
    void close() { db_.close(); }

private:
    Options options_;
    SQLiteFixture db_;
    std::int64_t nextPK_ = 1;
};

}  // namespace testsupport
