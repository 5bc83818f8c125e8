/*
 * Damages files in place at the byte level and reports where a table's pages lie, so that damage
 * can be aimed at known rows. A typical order is to checkpoint a WAL database, read pageSizeOf and
 * pagesOf to find a table's leaf pages, then corruptPage one of them. Each SQLite helper opens its
 * own connection, which closes when the call returns. fileDigests hashes a whole tree for
 * before-and-after comparisons.
 */
#include "support/DamageTools.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

void writeAt(const fs::path& file, std::int64_t offset, const std::string& bytes) {
    // No O_CREAT or O_TRUNC: the file must already exist, and bytes outside the written range stay
    // as they were.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string() + " for damage");
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    // A short write also counts as failure; the descriptor is already closed before the throw.
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot damage " + file.string());
}

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

std::unique_ptr<sqlite3, Closer> open(const fs::path& database, int flags) {
    sqlite3* db = nullptr;
    // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed here
    // before throwing.
    if (sqlite3_open_v2(database.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        throw std::runtime_error("cannot open " + database.string());
    }
    return std::unique_ptr<sqlite3, Closer>(db);
}

}  // namespace

void zeroFirstBytes(const fs::path& file, std::size_t length) { writeAt(file, 0, std::string(length, '\0')); }

void writeGarbage(const fs::path& file, std::int64_t offset, std::size_t length, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    // std::mt19937 output is fixed by the standard, so the same seed writes the same bytes on
    // every run and machine.
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    writeAt(file, offset, bytes);
}

void corruptPage(const fs::path& database, std::int64_t page, std::size_t pageSize, std::uint32_t seed) {
    // Pages count from 1 at offset 0. With 4096-byte pages, page 3 starts at offset 8192.
    writeGarbage(database, (page - 1) * static_cast<std::int64_t>(pageSize), pageSize, seed);
}

void truncateFile(const fs::path& file, std::int64_t size) {
    if (::truncate(file.c_str(), static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot truncate " + file.string());
}

void checkpoint(const fs::path& database) {
    auto db = open(database, SQLITE_OPEN_READWRITE);
    // TRUNCATE mode also empties the -wal file after copying its content into the database.
    if (sqlite3_exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot checkpoint " + database.string());
}

std::vector<TablePage> pagesOf(const fs::path& database, const std::string& table) {
    auto db = open(database, SQLITE_OPEN_READONLY);
    sqlite3_stmt* statement = nullptr;
    // dbstat is a virtual table that only some SQLite builds include; without it, prepare fails
    // and this throws.
    const char* sql = "SELECT pageno, pagetype, ncell FROM dbstat WHERE name = ?1 ORDER BY pageno";
    if (sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error("no dbstat in this SQLite");
    sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<TablePage> pages;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        // A NULL pagetype becomes an empty string.
        pages.push_back({sqlite3_column_int64(statement, 0), type ? type : "", sqlite3_column_int64(statement, 2)});
    }
    sqlite3_finalize(statement);
    return pages;
}

std::int64_t pageSizeOf(const fs::path& database) {
    auto db = open(database, SQLITE_OPEN_READONLY);
    sqlite3_stmt* statement = nullptr;
    std::int64_t size = 0;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA page_size", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        size = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return size;
}

std::map<fs::path, std::string> fileDigests(const fs::path& root) {
    std::map<fs::path, std::string> digests;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // Each file is read whole into memory before it is hashed.
        const std::string bytes = readFile(entry.path());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        static constexpr char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            // High nibble first, giving 64 lower-case hex characters for a SHA-256 digest.
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 0xf];
        }
        digests[entry.path()] = text;
    }
    return digests;
}

}  // namespace testsupport
