#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Builders of damaged databases: each breaks a file in place the way a failing
// disk or an interrupted copy would. Only ever used on copies.
namespace testsupport {

// Overwrites the first `length` bytes with zeros (100: the SQLite header only;
// a page size: the whole first page).
void zeroFirstBytes(const std::filesystem::path& file, std::size_t length);

// Overwrites `length` bytes at `offset` with pseudo-random bytes from `seed`.
void writeGarbage(const std::filesystem::path& file, std::int64_t offset, std::size_t length, std::uint32_t seed);

// Overwrites one page (numbered from 1, as SQLite counts) with garbage.
void corruptPage(const std::filesystem::path& database, std::int64_t page, std::size_t pageSize,
                 std::uint32_t seed);

// Cuts the file to `size` bytes.
void truncateFile(const std::filesystem::path& file, std::int64_t size);

// Moves a write-ahead log's content into the database, so that the database
// file alone holds everything and its pages can be damaged on purpose.
void checkpoint(const std::filesystem::path& database);

// One b-tree page of a table, as SQLite's dbstat table reports it.
struct TablePage {
    std::int64_t page = 0;
    std::string type;       // "leaf", "internal" or "overflow"
    std::int64_t cells = 0; // rows, for a leaf page
};
std::vector<TablePage> pagesOf(const std::filesystem::path& database, const std::string& table);
std::int64_t pageSizeOf(const std::filesystem::path& database);

// SHA-256 (lower-case hex) of every regular file below `root`, by path.
std::map<std::filesystem::path, std::string> fileDigests(const std::filesystem::path& root);

}  // namespace testsupport
