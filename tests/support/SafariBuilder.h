#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Plist.h"
#include "support/AddressBookBuilder.h"

// Builders of Safari's stores: the tab-group database "SafariTabs.db", the
// bookmarks database "Bookmarks.db" (both a "bookmarks" table of folders and
// leaves) and the property list "Bookmarks.plist".
namespace testsupport {

class SafariTableBuilder {
public:
    // Column sets of the two databases; tests take some out.
    static std::vector<std::string> tabsColumns();       // id parent type title url hidden subtype external_uuid order_index special_id deleted
    static std::vector<std::string> bookmarksColumns();  // id parent type title url special_id external_uuid last_modified hidden order_index deleted

    // `omit`: columns of the list left out of the table.
    SafariTableBuilder(const std::filesystem::path& path, std::vector<std::string> columns,
                       const std::set<std::string>& omit = {});

    static SafariTableBuilder tabs(const std::filesystem::path& path, const std::set<std::string>& omit = {}) {
        return SafariTableBuilder(path, tabsColumns(), omit);
    }
    static SafariTableBuilder bookmarks(const std::filesystem::path& path, const std::set<std::string>& omit = {}) {
        return SafariTableBuilder(path, bookmarksColumns(), omit);
    }

    // One row; columns the table lacks are dropped.
    SafariTableBuilder& row(std::map<std::string, SQLCell> columns);
    // A folder (type 1) and a leaf (type 0), with more columns when needed.
    SafariTableBuilder& folder(std::int64_t id, std::optional<std::int64_t> parent, const std::string& title,
                               std::map<std::string, SQLCell> more = {});
    SafariTableBuilder& leaf(std::int64_t id, std::optional<std::int64_t> parent, const std::string& title,
                             const std::string& url, std::map<std::string, SQLCell> more = {});

    SQLiteFixture& db() { return *db_; }
    void close() { db_->close(); }

private:
    std::shared_ptr<SQLiteFixture> db_;
    std::set<std::string> columns_;
};

// Bookmarks.plist nodes.
namespace safariplist {

platform::plist::Value folder(const std::string& title, std::vector<platform::plist::Value> children);
platform::plist::Value leaf(const std::string& url, std::optional<std::string> title,
                            std::optional<std::string> uriTitle = std::nullopt,
                            std::optional<std::string> uuid = std::nullopt);
// A Reading List leaf with its date added.
platform::plist::Value readingListLeaf(const std::string& url, const std::string& title, double dateAdded,
                                       std::optional<std::string> uuid = std::nullopt);
// The root of a file: a list folder without title.
platform::plist::Value root(std::vector<platform::plist::Value> children);

}  // namespace safariplist
}  // namespace testsupport
