#pragma once

#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;

namespace testsupport {

// A tiny builder for SQLite fixtures: opens (creating) a database and runs SQL.
class SQLiteFixture {
public:
    explicit SQLiteFixture(const std::filesystem::path& path);
    ~SQLiteFixture();
    SQLiteFixture(const SQLiteFixture&) = delete;
    SQLiteFixture& operator=(const SQLiteFixture&) = delete;

    // Runs one or more statements; throws std::runtime_error on failure.
    SQLiteFixture& exec(std::string_view sql);
    // Switches the database into write-ahead-log mode and turns automatic
    // checkpoints off, so changes stay in the -wal until close.
    SQLiteFixture& walMode();
    // Closes the connection (a WAL database keeps its -wal only when
    // `keepWal` is set: the close then skips the checkpoint).
    void close(bool keepWal = false);
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// One-shot form: creates `path` and runs `sql`.
void makeDatabase(const std::filesystem::path& path, std::string_view sql);

// The value of a single-valued query (for checks); throws on failure.
long long queryInt(const std::filesystem::path& path, std::string_view sql);

}  // namespace testsupport
