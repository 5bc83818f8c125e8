/*
 * Creates Safari-style "bookmarks" tables with a chosen subset of columns and fills them with
 * rows, folders and leaves, and builds the dictionary nodes of a Bookmarks.plist tree. The table
 * builder remembers which columns it created, so row() quietly drops values for omitted ones and
 * one test body can run against several schemas. The plist helpers nest: leaves and folders go
 * into folders, and folders into a root.
 */
#include "support/SafariBuilder.h"

#include "support/PlistWriter.h"

namespace testsupport {

std::vector<std::string> SafariTableBuilder::tabsColumns() {
    return {"id", "parent", "type", "title", "url", "hidden", "subtype", "external_uuid", "order_index", "special_id",
            "deleted"};
}

std::vector<std::string> SafariTableBuilder::bookmarksColumns() {
    return {"id",           "parent",        "type",   "title",       "url",    "special_id",
            "external_uuid", "last_modified", "hidden", "order_index", "deleted"};
}

SafariTableBuilder::SafariTableBuilder(const std::filesystem::path& path, std::vector<std::string> columns,
                                       const std::set<std::string>& omit)
    : db_(std::make_shared<SQLiteFixture>(path)) {
    // Column types come from the names: title, url and external_uuid are TEXT, last_modified is
    // REAL, all others INTEGER. With tabs and omit {"hidden"} this gives "CREATE TABLE bookmarks
    // (id INTEGER, parent INTEGER, type INTEGER, title TEXT, url TEXT, subtype INTEGER, ...)".
    std::string sql = "CREATE TABLE bookmarks (";
    bool first = true;
    for (const auto& column : columns) {
        if (omit.count(column) != 0) continue;
        // Only columns actually created are recorded; row() filters against this set.
        columns_.insert(column);
        if (!first) sql += ", ";
        first = false;
        sql += column;
        if (column == "title" || column == "url" || column == "external_uuid") sql += " TEXT";
        else if (column == "last_modified") sql += " REAL";
        else sql += " INTEGER";
    }
    db_->exec(sql + ")");
}

SafariTableBuilder& SafariTableBuilder::row(std::map<std::string, SQLCell> columns) {
    std::map<std::string, SQLCell> kept;
    // Values for columns the table lacks are dropped rather than making the insert fail, so a
    // folder still inserts when, say, "title" was omitted.
    for (auto& [name, cell] : columns)
        if (columns_.count(name) != 0) kept.emplace(name, std::move(cell));
    insertRow(*db_, "bookmarks", kept);
    return *this;
}

SafariTableBuilder& SafariTableBuilder::folder(std::int64_t id, std::optional<std::int64_t> parent,
                                               const std::string& title, std::map<std::string, SQLCell> more) {
    // These assignments overwrite same-named entries in `more`, so id, parent, type and title
    // always come from the arguments.
    more["id"] = id;
    // No parent becomes SQL NULL, the marker of a top-level entry.
    more["parent"] = parent ? SQLCell(*parent) : SQLCell(nullptr);
    more["type"] = std::int64_t{1};
    more["title"] = title;
    return row(std::move(more));
}

SafariTableBuilder& SafariTableBuilder::leaf(std::int64_t id, std::optional<std::int64_t> parent,
                                             const std::string& title, const std::string& url,
                                             std::map<std::string, SQLCell> more) {
    more["id"] = id;
    more["parent"] = parent ? SQLCell(*parent) : SQLCell(nullptr);
    more["type"] = std::int64_t{0};
    more["title"] = title;
    // emplace, unlike the assignments above, keeps a "url" the caller already put in `more`, which
    // then wins over the `url` argument.
    more.emplace("url", url);
    return row(std::move(more));
}

namespace safariplist {

using namespace testsupport::plist;

platform::plist::Value folder(const std::string& title, std::vector<platform::plist::Value> children) {
    return dict({{"WebBookmarkType", str("WebBookmarkTypeList")},
                 {"Title", str(title)},
                 {"WebBookmarkUUID", str("F-" + title)},
                 {"Children", array(std::move(children))}});
}

platform::plist::Value leaf(const std::string& url, std::optional<std::string> title,
                            std::optional<std::string> uriTitle, std::optional<std::string> uuid) {
    std::vector<std::pair<std::string, platform::plist::Value>> entries = {
        {"WebBookmarkType", str("WebBookmarkTypeLeaf")}, {"URLString", str(url)}};
    // Each optional key is left out of the dictionary when its value is absent, rather than
    // written empty.
    if (title) entries.emplace_back("Title", str(*title));
    if (uriTitle) entries.emplace_back("URIDictionary", dict({{"title", str(*uriTitle)}}));
    if (uuid) entries.emplace_back("WebBookmarkUUID", str(*uuid));
    return dict(std::move(entries));
}

platform::plist::Value readingListLeaf(const std::string& url, const std::string& title, double dateAdded,
                                       std::optional<std::string> uuid) {
    // A Reading List leaf has no top-level Title; its title goes only into URIDictionary.
    platform::plist::Value node = leaf(url, std::nullopt, title, std::move(uuid));
    // Appends to the dictionary that leaf() built, adding DateAdded and a fixed PreviewText of
    // "...".
    node.dict.emplace_back("ReadingList", dict({{"DateAdded", date(dateAdded)}, {"PreviewText", str("...")}}));
    return node;
}

platform::plist::Value root(std::vector<platform::plist::Value> children) {
    return dict({{"WebBookmarkType", str("WebBookmarkTypeList")},
                 {"Title", str("")},
                 {"WebBookmarkFileVersion", integer(1)},
                 {"Children", array(std::move(children))}});
}

}  // namespace safariplist
}  // namespace testsupport
