#include "photo-engine/reading/Salvager.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <signal.h>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "photo-engine/disk/FS.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "photo-engine/reading/RecoveryFilter.h"
#include "photo-engine/reading/SQLIdentifier.h"
#include "platform/ChildProcess.h"
#include "platform/Files.h"
#include "platform/Text.h"

// The build makes the shell and names it; Debian's own shell cannot recover,
// so there is nothing to fall back on.
#ifndef SNAPWARDEN_RECOVERY_SHELL
#error "SNAPWARDEN_RECOVERY_SHELL must name the recovery-capable SQLite shell"
#endif

namespace fs = std::filesystem;

namespace snapwarden {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(s, 0.0)));
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

// lstat's size of a regular file; 0 for anything else.
std::int64_t sizeOrZero(const fs::path& path) { return FS::regularFileSize(path).value_or(0); }

// Carries the rebuild's output from the reading shell to the writing one
// through the statement filter, on a thread of its own. Joined on every way
// out; a shell that ends closes its pipe, which ends the relay.
class Relay {
public:
    Relay(platform::UniqueFD from, platform::UniqueFD to)
        : thread_([from = std::move(from), to = std::move(to)]() mutable { run(from.get(), to.get()); }) {}
    ~Relay() {
        if (thread_.joinable()) thread_.join();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

private:
    static bool writeAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    static void run(int from, int to) {
        // A writer that ended early must not end this process with SIGPIPE.
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
        RecoveryFilter::StreamFilter filter;
        std::vector<char> buffer(1 << 16);
        bool open = true;
        for (;;) {
            const ssize_t n = ::read(from, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (open) open = writeAll(to, filter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
        }
        if (open) writeAll(to, filter.finish());
        const struct timespec zero {};
        while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
    }

    std::thread thread_;
};

bool isExecutableFile(const fs::path& path) {
    if (path.empty()) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A path the shell cannot mistake for an option.
std::string argumentPath(const fs::path& path) {
    std::error_code ignored;
    fs::path absolute = fs::absolute(path, ignored);
    return (absolute.empty() ? path : absolute).string();
}

// The start of every shell's arguments: safe mode, no start-up file, batch.
std::vector<std::string> shellArguments(const fs::path& tool) {
    return {tool.string(), "-safe", "-init", "/dev/null", "-batch"};
}

bool endedBadly(const platform::ChildProcess& child) { return !child.exited() || child.exitStatus() != 0; }

// --- First page -------------------------------------------------------------

constexpr std::array<unsigned char, 16> headerMagic = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                       'o', 'r', 'm', 'a', 't', ' ', '3', 0};

bool plausiblePageSize(const unsigned char* header, std::size_t length) {
    if (length < 18) return false;
    const unsigned size = (static_cast<unsigned>(header[16]) << 8) | header[17];
    if (size == 1) return true;  // 65,536
    return header[16] >= 2 && (size & (size - 1)) == 0 && size <= 32768;
}

// --- Re-homing --------------------------------------------------------------

struct Table {
    std::string name;
    std::vector<std::string> columns;
    std::vector<std::string> types;
};

struct Entity {
    std::string name;
    std::int64_t parent = 0;
};

using Row = std::vector<std::optional<std::string>>;

// Runs one statement to its end: 0 when done, the step's code otherwise, 1
// when it cannot be prepared.
int runToEnd(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return 1;
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? 0 : rc;
}

// Every row as optional texts (NULL absent); no rows when the statement
// cannot be prepared, the rows so far when a step fails. The texts are the
// file's own bytes: they only go back into SQL as names, never to the user.
std::vector<Row> fetchRows(sqlite3* db, const std::string& sql) {
    std::vector<Row> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const int count = sqlite3_column_count(statement);
        Row row;
        row.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
                row.emplace_back();
                continue;
            }
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            const int length = sqlite3_column_bytes(statement, i);
            row.emplace_back(std::string(text ? text : "", text ? static_cast<std::size_t>(length) : 0));
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
}

std::optional<std::int64_t> decimal(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// ASCII upper case: Core Data's table and entity names are ASCII, and the
// comparison must not depend on a locale.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

int interruptWhenCancelled(void* token) { return static_cast<CancelToken*>(token)->isCancelled() ? 1 : 0; }

// The entity numbers whose root entity is stored in `table`.
std::vector<std::int64_t> entitiesOf(const std::string& table, const std::map<std::int64_t, Entity>& entities) {
    std::vector<std::int64_t> numbers;
    for (const auto& [number, entity] : entities) {
        const Entity* root = &entity;
        for (int step = 0; step < 32; ++step) {
            const auto parent = entities.find(root->parent);
            if (parent == entities.end()) break;
            root = &parent->second;
        }
        if ("Z" + upper(root->name) == table) numbers.push_back(number);
    }
    return numbers;
}

// The condition under which a lost row of the table's shape could be one of
// its rows; none when the table can never take lost rows.
std::optional<std::string> conditionOf(const Table& table, const std::map<std::int64_t, Entity>& entities) {
    if (table.columns.empty() || upper(table.columns.front()) != "Z_PK") return std::nullopt;
    std::vector<std::string> conditions;
    for (std::size_t i = 1; i < table.columns.size(); ++i) {
        const std::string column = "c" + std::to_string(i);
        if (upper(table.columns[i]) == "Z_ENT" && !entities.empty()) {
            const auto numbers = entitiesOf(table.name, entities);
            if (numbers.empty()) return std::nullopt;
            std::string list;
            for (std::int64_t n : numbers) list += (list.empty() ? "" : ",") + std::to_string(n);
            conditions.push_back(column + " IN (" + list + ")");
            continue;
        }
        const std::string type = upper(table.types[i]);
        const char* allowed = nullptr;
        if (contains(type, "INT"))
            allowed = "'integer','null'";
        else if (contains(type, "CHAR") || contains(type, "TEXT"))
            allowed = "'text','null'";
        else if (contains(type, "FLOAT") || contains(type, "REAL") || contains(type, "TIMESTAMP"))
            allowed = "'real','integer','null'";
        else if (contains(type, "BLOB"))
            allowed = "'blob','text','null'";
        if (allowed) conditions.push_back("typeof(" + column + ") IN (" + allowed + ")");
    }
    if (conditions.empty()) return std::nullopt;
    std::string joined;
    for (const auto& c : conditions) joined += (joined.empty() ? "" : " AND ") + c;
    return joined;
}

std::int64_t countOf(sqlite3* db, const std::string& sql) {
    const auto rows = fetchRows(db, sql);
    if (rows.empty() || rows.front().empty()) return 0;
    return decimal(rows.front().front()).value_or(0);
}

class Connection {
public:
    explicit Connection(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
        }
    }
    ~Connection() {
        if (db_) sqlite3_close_v2(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace

std::string_view toString(Salvager::Failure::Kind kind) {
    switch (kind) {
        case Salvager::Failure::Kind::noSpace: return "noSpace";
        case Salvager::Failure::Kind::unusable: return "unusable";
        case Salvager::Failure::Kind::toolRefused: return "toolRefused";
        case Salvager::Failure::Kind::cancelled: return "cancelled";
    }
    return "unusable";
}

fs::path Salvager::installedToolPath(const fs::path& executable) {
    return executable.parent_path().parent_path() / "libexec" / "snapwarden" / "sqlite3-recover";
}

fs::path Salvager::defaultToolPath() {
    // An installed program finds the shell installed with it; a program run
    // from the build folder uses the one the build made.
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = installedToolPath(executable);
        if (isExecutableFile(installed)) return installed;
    }
    return fs::path(SNAPWARDEN_RECOVERY_SHELL);
}

Salvager::FreeBytes Salvager::standardFreeBytes() {
    return [](const fs::path& path) { return VolumeInspector::freeBytes(path); };
}

double Salvager::stallLimit(double stallTimeout, std::int64_t total, double floor) {
    return std::max(stallTimeout, floor) + static_cast<double>(std::max<std::int64_t>(total, 0) / bytesPerExtraSecond);
}

Salvager::Result Salvager::salvage(const fs::path& database, const fs::path& into,
                                   const std::shared_ptr<CancelToken>& cancel, double stallTimeout) const {
    if (!isExecutableFile(toolPath)) return Failure::toolRefused();

    const std::int64_t total = sizeOrZero(database) + sizeOrZero(withSuffix(database, "-wal"));
    const std::int64_t needed = total + headroom;
    if (freeBytes) {
        if (const auto available = freeBytes(into); available && *available < needed)
            return Failure::noSpace(needed, *available);
    }

    const fs::path rebuilt = into / rebuiltName;
    ::unlink(rebuilt.c_str());

    // The rebuild runs each schema entry's text: what a crafted library
    // holds beyond one safe statement is taken out of the private copy first.
    neutralizeSchema(database);

    // Two pipes: from the reader's output to the filter, and from the filter
    // to the writer's input. All ends are close-on-exec: each child gets only
    // its own end, as a standard stream.
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return Failure::toolRefused();
    platform::UniqueFD readEnd(fds[0]), writeEnd(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) return Failure::toolRefused();
    platform::UniqueFD filteredRead(fds[0]), filteredWrite(fds[1]);

    // Both shells may read the programs and the system's libraries, and
    // read and write the private copy's folder; nothing else. They end with
    // the thread that waits for them.
    platform::SpawnOptions::Confinement confinement;
    confinement.readable = {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/etc", "/bin", "/sbin",
                            toolPath.parent_path().string(), defaultToolPath().parent_path().string()};
    confinement.writable = {into.string()};
    auto confined = [&](platform::SpawnOptions options) {
        options.confinement = confinement;
        options.dieWithParent = true;
        options.extraEnvironment.push_back("SQLITE_TMPDIR=" + into.string());
        return options;
    };

    std::optional<platform::ChildProcess> writer, reader;
    try {
        platform::SpawnOptions options;
        options.argv = shellArguments(toolPath);
        options.argv.push_back(argumentPath(rebuilt));
        options.inFD = filteredRead.get();
        options.out = platform::Stdio::null;
        options.err = platform::Stdio::null;
        writer.emplace(confined(options));
    } catch (const std::exception&) {
        return Failure::toolRefused();
    }
    const auto grace = seconds(timing.terminateGrace);
    try {
        platform::SpawnOptions options;
        options.argv = shellArguments(toolPath);
        options.argv.push_back(argumentPath(database));
        options.argv.push_back(".recover --ignore-freelist");
        options.in = platform::Stdio::null;
        options.outFD = writeEnd.get();
        options.err = platform::Stdio::null;
        reader.emplace(confined(options));
    } catch (const std::exception&) {
        writer->terminate(grace);
        return Failure::toolRefused();
    }
    // The writer sees the end of its input only when no one else holds the
    // pipe's writing end: the relay alone keeps it.
    filteredRead.reset();
    writeEnd.reset();
    Relay relay(std::move(readEnd), std::move(filteredWrite));

    // Every wait on a shell is bounded: a shell that ignores the request to
    // stop is killed after the grace time.
    const auto stopBoth = [&] {
        reader->terminate(grace);
        writer->terminate(grace);
    };

    const auto limit = seconds(stallLimit(stallTimeout, total, timing.stallFloor));
    const auto poll = seconds(timing.poll);
    auto lastChange = Clock::now();
    std::int64_t lastSize = -1;
    for (;;) {
        reader->waitFor(Clock::duration::zero());
        writer->waitFor(Clock::duration::zero());
        if (reader->finished() && writer->finished()) break;
        if (cancel && cancel->isCancelled()) {
            stopBoth();
            return Failure::cancelled();
        }
        const std::int64_t size = sizeOrZero(rebuilt);
        const auto now = Clock::now();
        if (size != lastSize) {
            lastSize = size;
            lastChange = now;
        }
        if (now - lastChange > limit) {
            stopBoth();
            return Failure::unusable();
        }
        // Waiting on the writer wakes us as soon as the rebuild ends.
        if (!writer->finished())
            writer->waitFor(poll);
        else
            reader->waitFor(poll);
    }

    if (endedBadly(*reader) || endedBadly(*writer)) {
        if (freeBytes) {
            if (const auto available = freeBytes(into); available && *available < headroom)
                return Failure::noSpace(needed, *available);
        }
    }

    const auto size = FS::regularFileSize(rebuilt);
    if (!size || *size < 1) return toolWorks(into) ? Failure::unusable() : Failure::toolRefused();

    const auto [rehomed, unassigned] = rehomeLostRows(rebuilt, cancel);
    if (cancel && cancel->isCancelled()) return Failure::cancelled();
    return Output{rebuilt, rehomed, unassigned, endedBadly(*reader)};
}

int Salvager::neutralizeSchema(const fs::path& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return 0;
    }
    // Nothing of the library's runs here: no attached files, triggers, views
    // or schema functions; the schema text is only read and rewritten.
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    std::vector<std::pair<std::int64_t, std::string>> unsafe;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_exec(db, "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT rowid, sql FROM sqlite_schema WHERE sql IS NOT NULL", -1, &statement,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            const std::string sql = text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)))
                                         : std::string();
            if (!RecoveryFilter::isSafeSchemaText(sql))
                unsafe.emplace_back(sqlite3_column_int64(statement, 0), RecoveryFilter::safeFirstStatement(sql));
        }
    }
    sqlite3_finalize(statement);
    int changed = 0;
    for (const auto& [rowid, first] : unsafe) {
        sqlite3_stmt* change = nullptr;
        const char* sql = first.empty() ? "DELETE FROM sqlite_schema WHERE rowid = ?1"
                                        : "UPDATE sqlite_schema SET sql = ?2 WHERE rowid = ?1";
        if (sqlite3_prepare_v2(db, sql, -1, &change, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(change, 1, rowid);
            if (!first.empty()) sqlite3_bind_text(change, 2, first.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(change) == SQLITE_DONE) ++changed;
        }
        sqlite3_finalize(change);
    }
    sqlite3_exec(db, "PRAGMA writable_schema = OFF", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    return changed;
}

bool Salvager::toolWorks(const fs::path& folder) const {
    if (!isExecutableFile(toolPath)) return false;
    const fs::path check = folder / toolCheckName;
    ::unlink(check.c_str());
    struct Removal {
        const fs::path& path;
        ~Removal() { ::unlink(path.c_str()); }
    } removal{check};

    {
        sqlite3* db = nullptr;
        const int opened = sqlite3_open_v2(check.c_str(), &db,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
        const bool made = opened == SQLITE_OK &&
                          sqlite3_exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1);", nullptr, nullptr,
                                       nullptr) == SQLITE_OK;
        sqlite3_close_v2(db);
        // What could not be tested is not blamed on the tool.
        if (!made) return true;
    }

    platform::RunOptions options;
    options.argv = shellArguments(toolPath);
    options.argv.push_back(argumentPath(check));
    options.argv.push_back(".recover --ignore-freelist");
    options.timeout = seconds(timing.toolCheckLimit);
    options.terminateGrace = seconds(timing.terminateGrace);
    options.maxOutput = 1u << 20;
    const platform::RunResult run = platform::runProgram(options);
    if (!run.started || run.timedOut || !run.exited || run.exitStatus != 0) return false;
    return contains(platform::text::repairUTF8(run.out), "CREATE TABLE");
}

bool Salvager::repairFirstPage(const fs::path& database) {
    const int fd = ::open(database.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    platform::UniqueFD file(fd);

    unsigned char old[100] = {};
    std::size_t got = 0;
    while (got < sizeof old) {
        const ssize_t n = ::pread(fd, old + got, sizeof old - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) return false;

    const bool plausible = plausiblePageSize(old, got);
    if (plausible && got >= headerMagic.size() && std::memcmp(old, headerMagic.data(), headerMagic.size()) == 0)
        return false;

    unsigned char header[100] = {};
    std::memcpy(header, headerMagic.data(), headerMagic.size());
    header[16] = plausible ? old[16] : 0x10;  // 4096 big-endian
    header[17] = plausible ? old[17] : 0x00;
    header[18] = 1;   // legacy write version: no write-ahead log
    header[19] = 1;   // legacy read version
    header[21] = 64;  // maximum embedded payload fraction
    header[22] = 32;  // minimum embedded payload fraction
    header[23] = 32;  // leaf payload fraction
    header[47] = 4;   // schema format 4
    header[59] = 1;   // UTF-8

    std::size_t written = 0;
    while (written < sizeof header) {
        const ssize_t n = ::pwrite(fd, header + written, sizeof header - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    // A log written for the old header does not belong to the new one.
    ::unlink(withSuffix(database, "-wal").c_str());
    ::unlink(withSuffix(database, "-shm").c_str());
    return true;
}

std::pair<std::int64_t, std::int64_t> Salvager::rehomeLostRows(const fs::path& rebuilt,
                                                               const std::shared_ptr<CancelToken>& cancel) {
    Connection connection(rebuilt);
    sqlite3* db = connection.get();
    if (!db) return {0, 0};
    courtleaf::SQLiteReader::harden(db);
    if (cancel) sqlite3_progress_handler(db, 10'000, &interruptWhenCancelled, cancel.get());

    if (fetchRows(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='lost_and_found'").empty())
        return {0, 0};

    // Triggers of the damaged file must not run on the rows put back.
    for (const Row& row : fetchRows(db, "SELECT name FROM sqlite_master WHERE type='trigger'"))
        if (!row.empty() && row[0]) runToEnd(db, "DROP TRIGGER IF EXISTS " + quotedIdentifier(*row[0]));

    std::vector<Table> tables;
    bool hasPrimaryKeyTable = false;
    for (const Row& row : fetchRows(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                        "'sqlite_%' AND name != 'lost_and_found'")) {
        if (row.empty() || !row[0]) continue;
        Table table{*row[0], {}, {}};
        for (const Row& column : fetchRows(db, "PRAGMA table_info(" + quotedIdentifier(table.name) + ")")) {
            if (column.size() < 3 || !column[1]) continue;
            table.columns.push_back(*column[1]);
            table.types.push_back(column[2].value_or(""));
        }
        if (table.name == "Z_PRIMARYKEY") hasPrimaryKeyTable = true;
        tables.push_back(std::move(table));
    }

    std::map<std::int64_t, Entity> entities;
    if (hasPrimaryKeyTable) {
        for (const Row& row : fetchRows(db, "SELECT Z_ENT, Z_NAME, Z_SUPER FROM Z_PRIMARYKEY")) {
            if (row.size() < 3) continue;
            const auto number = decimal(row[0]);
            if (!number || !row[1]) continue;
            entities[*number] = Entity{*row[1], decimal(row[2]).value_or(0)};
        }
    }

    std::vector<std::optional<std::string>> conditions;
    conditions.reserve(tables.size());
    for (const Table& table : tables) conditions.push_back(conditionOf(table, entities));

    const auto groups =
        fetchRows(db, "SELECT nfield, rootpgno, count(*) FROM lost_and_found GROUP BY nfield, rootpgno");
    std::int64_t rehomed = 0, unassigned = 0;
    for (const Row& group : groups) {
        if (group.size() < 3) continue;
        const auto nfield = decimal(group[0]);
        const auto count = decimal(group[2]);
        if (!nfield || !count) continue;
        // Rows whose tree is unknown form a group of their own: "= 0" would
        // never find them again.
        const auto root = decimal(group[1]);
        const std::string filter = "nfield = " + std::to_string(*nfield) + " AND rootpgno " +
                                   (group[1] ? "= " + std::to_string(root.value_or(0)) : std::string("IS NULL"));

        std::vector<std::size_t> candidates;
        for (std::size_t t = 0; t < tables.size(); ++t) {
            if (static_cast<std::int64_t>(tables[t].columns.size()) != *nfield || !conditions[t]) continue;
            const std::int64_t fitting =
                countOf(db, "SELECT count(*) FROM lost_and_found WHERE " + filter + " AND " + *conditions[t]);
            if (fitting == *count) candidates.push_back(t);
        }
        if (candidates.size() != 1) {
            unassigned += *count;
            continue;
        }
        if (cancel && cancel->isCancelled()) return {rehomed, unassigned};

        const Table& table = tables[candidates.front()];
        std::string columns, select = "coalesce(c0, id)";
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            columns += (i ? "," : "") + quotedIdentifier(table.columns[i]);
            if (i > 0) select += ",c" + std::to_string(i);
        }
        const std::string insert = "INSERT OR IGNORE INTO " + quotedIdentifier(table.name) + " (" + columns +
                                   ") SELECT " + select + " FROM lost_and_found WHERE " + filter;
        if (runToEnd(db, insert) == 0) {
            const std::int64_t moved = sqlite3_changes64(db);
            rehomed += moved;
            unassigned += *count - moved;
        } else {
            unassigned += *count;
        }
    }
    return {rehomed, unassigned};
}

}  // namespace snapwarden
