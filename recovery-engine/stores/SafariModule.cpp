/*
 * Reads tab groups from SafariTabs.db and bookmarks and Reading List items from Bookmarks.db or
 * Bookmarks.plist, then turns them into store items with keys and content hashes. read routes each
 * file by the ending of its name and merges the results into one SafariData. Both database readers
 * first load the whole bookmarks table into a map by id, then follow parent ids to decide which
 * rows count and where they sit. items lists all tab groups before all bookmarks, and
 * SafariData::selecting depends on that order.
 */
#include "recovery-engine/stores/SafariModule.h"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/Text.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/CachedColumns.h"

namespace vantor {

namespace {

// Accepted range for last_modified seconds; readBookmarks leaves added empty outside it, and also
// for zero or non-finite values.
constexpr double earliestStoreTime = -63113904000.0;
constexpr double latestStoreTime = 3187296000.0;

// Closes the reader when the scope ends, also when reading throws, so no opened database is left
// open.
struct ClosingReader {
    std::shared_ptr<courtleaf::SQLiteReader> reader;
    ~ClosingReader() {
        if (reader) reader->close();
    }
};

bool endsWith(const std::string& text, std::string_view end) { return text.ends_with(end); }

// "name" when the table has it, else "NULL AS name".
std::string optionalColumns(const std::set<std::string>& columns, std::initializer_list<const char*> names) {
    std::string out;
    // For columns {url} and names {url, hidden} the result is "url, NULL AS hidden", so the
    // selected column names stay fixed and the NULL reads back as an absent value.
    for (const char* name : names) {
        if (!out.empty()) out += ", ";
        if (columns.count(name) == 0) out += "NULL AS ";
        out += name;
    }
    return out;
}

// Throws if the bookmarks table is missing, or names the first missing required column as
// "bookmarks.<column>"; otherwise leaves the table's columns in `columns` for optionalColumns and
// queryTail.
void requireColumns(courtleaf::SQLiteReader& reader, std::initializer_list<const char*> required,
                    std::set<std::string>& columns) {
    const auto missing = reader.missingTables({"bookmarks"});
    if (!missing.empty()) throw VantorError::missingTables(VantorAppID::safari, missing);
    columns = reader.columns("bookmarks");
    for (const char* column : required)
        if (columns.count(column) == 0)
            throw VantorError::missingTables(VantorAppID::safari, {std::string("bookmarks.") + column});
}

// Rows with deleted NULL are kept, and without a deleted column no row is filtered. Without an
// order_index column the select list holds "NULL AS order_index", so the ORDER BY still resolves
// and rows fall back to id order.
std::string queryTail(const std::set<std::string>& columns) {
    return std::string(" FROM bookmarks ") + (columns.count("deleted") != 0 ? "WHERE deleted = 0 OR deleted IS NULL" : "") +
           " ORDER BY order_index, id";
}

// An empty string counts as absent, so a url of "" is skipped just like NULL.
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

}  // namespace

StoreLocation SafariModule::storeLocation() const { return StandardLocations::safari(); }

const std::set<std::string>& SafariModule::specialTabGroupNames() {
    static const std::set<std::string> names = {"pinned", "privatepinned", "recentlyclosed", "recovered",
                                                "local",  "private",       "root"};
    return names;
}

// Positions 8, 13, 18 and 23 are zero-based here; hex digits of either case pass, and no version
// digit is checked.
bool SafariModule::parsesAsUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::vector<StoreItem> SafariModule::items(const SourceAccess& source, const std::vector<StoreFile>& files,
                                           RunControl& control) const {
    const SafariData data = read(source, files, control);
    return items(data.tabGroups, data.bookmarks);
}

SafariData SafariModule::read(const SourceAccess&, const std::vector<StoreFile>& files, RunControl& control) const {
    SafariData data;
    // Exact, case-sensitive uuids across all files; bookmarks are not deduplicated here, and their
    // repeats get "#n" keys in items.
    std::unordered_set<std::string> groupIDs;
    for (const StoreFile& file : files) {
        control.checkCancelled();
        if (endsWith(file.name, "SafariTabs.db")) {
            ClosingReader db{file.openReader()};
            for (SafariTabGroup& group : readTabGroups(*db.reader, control))
                if (groupIDs.insert(group.uuid).second) data.tabGroups.push_back(std::move(group));
        } else if (endsWith(file.name, "Bookmarks.db")) {
            ClosingReader db{file.openReader()};
            for (SafariBookmark& bookmark : readBookmarks(*db.reader, control))
                data.bookmarks.push_back(std::move(bookmark));
        } else if (endsWith(file.name, "Bookmarks.plist")) {
            for (SafariBookmark& bookmark : readBookmarksPlist(file.url)) data.bookmarks.push_back(std::move(bookmark));
        }
    }
    return data;
}

std::vector<StoreItem> SafariModule::items(const std::vector<SafariTabGroup>& tabGroups,
                                           const std::vector<SafariBookmark>& bookmarks) {
    std::vector<StoreItem> out;
    out.reserve(tabGroups.size() + bookmarks.size());
    for (const SafariTabGroup& group : tabGroups) {
        // NFC normalization, sorting and deduplication make the hash ignore tab order and repeated
        // URLs, while count below still counts every tab, so two tabs with one URL give "2 tabs".
        std::vector<std::string> urls;
        urls.reserve(group.tabs.size());
        for (const SafariTab& tab : group.tabs) urls.push_back(platform::text::nfc(tab.url));
        std::sort(urls.begin(), urls.end());
        urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
        std::vector<std::optional<std::string>> parts = {group.title, group.profile};
        for (auto& url : urls) parts.emplace_back(std::move(url));
        const std::size_t count = group.tabs.size();
        out.emplace_back("tabgroup:" + lowercasedKey(group.uuid), VantorHash::contentHash(parts),
                         "tabGroup", group.title.empty() ? "Untitled tab group" : group.title,
                         count == 1 ? std::string("1 tab") : std::to_string(count) + " tabs", std::nullopt,
                         group.profile ? std::optional<std::string>("Profile: " + *group.profile) : std::nullopt,
                         std::nullopt, std::nullopt);
    }

    // occurrences counts bookmarks per base key; used holds every key handed out so far, suffixed
    // or not.
    std::unordered_map<std::string, std::int64_t> occurrences;
    std::unordered_set<std::string> used;
    for (const SafariBookmark& bookmark : bookmarks) {
        std::vector<std::string> names;
        if (bookmark.isReadingList) names.emplace_back("Reading List");
        for (const auto& folder : bookmark.folders)
            if (!folder.empty()) names.push_back(folder);
        const std::string folderPath = platform::text::joined(names, "/");
        // A non-empty uuid gives "bm:" and the lower-cased uuid; otherwise "bmfp:" and a hash of
        // folder path (empty names dropped) and URL, so two uuid-less bookmarks with the same path
        // and URL share a base.
        const std::string base = bookmark.uuid && !bookmark.uuid->empty()
                                     ? "bm:" + lowercasedKey(*bookmark.uuid)
                                     : "bmfp:" + VantorHash::contentHash({folderPath, bookmark.url});
        std::int64_t& n = occurrences[base];
        ++n;
        std::string key = n == 1 ? base : base + "#" + std::to_string(n);
        while (used.count(key) != 0) key = base + "#" + std::to_string(++n);
        used.insert(key);

        // The display group joins all folder names with " / ", empty ones included, unlike
        // folderPath; Reading List items show only "Reading List".
        std::optional<std::string> group;
        if (bookmark.isReadingList) {
            group = "Reading List";
        } else if (!bookmark.folders.empty()) {
            group = platform::text::joined(bookmark.folders, " / ");
        }
        // The hash covers title, URL and folder path, not the uuid or added date; an empty title
        // shows the URL instead.
        out.emplace_back(std::move(key), VantorHash::contentHash({bookmark.title, bookmark.url, folderPath}),
                         bookmark.isReadingList ? "readingList" : "bookmark",
                         bookmark.title.empty() ? bookmark.url : bookmark.title, bookmark.url, bookmark.added,
                         std::move(group), std::nullopt, std::nullopt);
    }
    return out;
}

// Building items from this same data gives the same keys, "#n" suffixes included; items lists
// groups first, so item i is group i and item tabGroups.size()+j is bookmark j.
SafariData SafariData::selecting(const std::set<std::string>& keys) const {
    const auto made = SafariModule::items(tabGroups, bookmarks);
    SafariData out;
    for (std::size_t i = 0; i < tabGroups.size(); ++i)
        if (keys.count(made[i].key) != 0) out.tabGroups.push_back(tabGroups[i]);
    for (std::size_t j = 0; j < bookmarks.size(); ++j)
        if (keys.count(made[tabGroups.size() + j].key) != 0) out.bookmarks.push_back(bookmarks[j]);
    return out;
}

// --- Tab groups ---------------------------------------------------------------

namespace {

struct TabRow {
    std::optional<std::int64_t> parent;
    std::int64_t type = 0;
    std::string title;
    std::optional<std::string> url;
    bool hidden = false;
    std::int64_t subtype = 0;
    std::optional<std::string> uuid;
    std::int64_t special = 0;
};

}  // namespace

std::vector<SafariTabGroup> SafariModule::readTabGroups(courtleaf::SQLiteReader& reader, RunControl& control) {
    std::set<std::string> columns;
    requireColumns(reader, {"id", "parent", "type", "title"}, columns);
    const std::string sql =
        "SELECT id, parent, type, title, " +
        optionalColumns(columns, {"url", "hidden", "subtype", "external_uuid", "order_index", "special_id"}) +
        queryTail(columns);

    // The whole table is read before grouping: rows by id, ids in query order, and each parent's
    // child ids in query order, recorded even when the parent row never appears.
    std::unordered_map<std::int64_t, TabRow> rows;
    std::vector<std::int64_t> ids;
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
    ColumnCache cache;
    reader.query(sql, {}, [&](const courtleaf::SQLiteRow& sqlRow) {
        const CachedRow r(sqlRow, cache);
        const auto id = r.int64("id");
        if (!id) return;
        if (ids.size() % 512 == 0) control.checkCancelled();
        TabRow row;
        row.parent = r.int64("parent");
        row.type = r.int64("type").value_or(0);
        row.title = r.string("title").value_or("");
        row.url = r.string("url");
        row.hidden = r.boolean("hidden");
        row.subtype = r.int64("subtype").value_or(0);
        row.uuid = r.string("external_uuid");
        row.special = r.int64("special_id").value_or(0);
        if (row.parent) children[*row.parent].push_back(*id);
        rows[*id] = std::move(row);
        ids.push_back(*id);
    });

    std::vector<SafariTabGroup> groups;
    for (const std::int64_t id : ids) {
        const TabRow& row = rows.at(id);
        // A group is a type 1 row that is not hidden, not subtype 2 (the profile rows checked
        // below), not id 0 and has no nonzero special_id.
        if (row.type != 1 || row.hidden || row.subtype == 2 || id == 0 || row.special != 0) continue;
        // A built-in title such as "Pinned" or "ROOT" drops the row unless external_uuid is a
        // well-formed UUID, so a user group with such a title and a real UUID is kept.
        if (specialTabGroupNames().count(platform::text::lowercased(row.title)) != 0 &&
            (!row.uuid || !parsesAsUUID(*row.uuid)))
            continue;

        std::optional<std::string> profile;
        // No parent, parent 0 or a self-parent means top level in the default profile; a parent id
        // with no row drops the group.
        if (row.parent && *row.parent != 0 && *row.parent != id) {
            const auto found = rows.find(*row.parent);
            if (found == rows.end()) continue;
            const TabRow& parent = found->second;
            // Under a profile row the profile is that row's title, unless its uuid or title is
            // "DefaultProfile".
            if (parent.type == 1 && parent.subtype == 2) {
                if (parent.uuid != std::optional<std::string>("DefaultProfile") && parent.title != "DefaultProfile")
                    profile = parent.title;
            } else {
                // Under any other parent the group is kept only if that parent is top level:
                // titled root in any case, parentless, or its own parent; groups inside nested
                // folders are skipped.
                const bool topLevel = platform::text::lowercased(parent.title) == "root" || !parent.parent ||
                                      *parent.parent == *row.parent;
                if (!topLevel) continue;
            }
        }

        std::vector<SafariTab> tabs;
        const auto kids = children.find(id);
        if (kids != children.end()) {
            for (const std::int64_t child : kids->second) {
                const auto found = rows.find(child);
                if (found == rows.end() || found->second.type != 0 || !nonEmpty(found->second.url)) continue;
                tabs.push_back(SafariTab{found->second.uuid, found->second.title, *found->second.url});
            }
        }
        // Without external_uuid the identifier hashes title and profile, so such groups with equal
        // title and profile share one identifier and read keeps only the first.
        std::string identifier = row.uuid && !row.uuid->empty()
                                     ? *row.uuid
                                     : "row-" + VantorHash::contentHash({row.title, profile});
        groups.push_back(SafariTabGroup{std::move(identifier), row.title, std::move(profile), std::move(tabs)});
    }
    return groups;
}

// --- Bookmarks database -------------------------------------------------------

namespace {

struct BookmarkRow {
    std::optional<std::int64_t> parent;
    std::int64_t type = 0;
    std::string title;
    std::optional<std::string> url;
    std::int64_t special = 0;
    std::optional<std::string> uuid;
    std::optional<double> added;
    bool hidden = false;
    std::string name;  // a folder's name in paths
};


}  // namespace

std::vector<SafariBookmark> SafariModule::readBookmarks(courtleaf::SQLiteReader& reader, RunControl& control) {
    std::set<std::string> columns;
    requireColumns(reader, {"id", "parent", "type", "title", "url"}, columns);
    const std::string sql =
        "SELECT id, parent, type, title, url, " +
        optionalColumns(columns, {"special_id", "external_uuid", "last_modified", "hidden", "order_index"}) +
        queryTail(columns);

    std::unordered_map<std::int64_t, BookmarkRow> rows;
    std::vector<std::int64_t> ids;
    ColumnCache cache;
    reader.query(sql, {}, [&](const courtleaf::SQLiteRow& sqlRow) {
        const CachedRow r(sqlRow, cache);
        const auto id = r.int64("id");
        if (!id) return;
        if (ids.size() % 512 == 0) control.checkCancelled();
        BookmarkRow row;
        row.parent = r.int64("parent");
        row.type = r.int64("type").value_or(0);
        row.title = r.string("title").value_or("");
        row.url = r.string("url");
        row.special = r.int64("special_id").value_or(0);
        row.uuid = r.string("external_uuid");
        row.added = r.real("last_modified");
        row.hidden = r.boolean("hidden");
        rows[*id] = std::move(row);
        ids.push_back(*id);
    });

    std::vector<SafariBookmark> out;
    std::vector<const std::string*> names;
    // Folder names are computed once; names below points into rows, whose values stay in place
    // because rows gets no insertions after this.
    for (auto& [id, row] : rows)
        if (row.type != 0) row.name = folderName(row.title, row.special);
    for (const std::int64_t id : ids) {
        const BookmarkRow& row = rows.at(id);
        // Only type 0 rows with a non-empty URL become bookmarks; folder rows are only walked
        // through.
        if (row.type != 0 || !nonEmpty(row.url)) continue;
        names.clear();  // innermost first while walking
        bool readingList = false, dropped = false;
        if (row.parent && *row.parent != 0) {
            std::int64_t folderID = *row.parent;
            // At most maxDepth ancestors; the walk stops at an unknown id or a missing, zero or
            // self parent, and longer parent cycles end at the limit.
            for (int walked = 0; walked < maxDepth; ++walked) {
                const auto found = rows.find(folderID);
                if (found == rows.end()) break;
                const BookmarkRow& folder = found->second;
                // The Reading List folder, found by its title or special_id 3, adds no name, and
                // its items get no folders at all.
                if (folder.title == "com.apple.ReadingList" || folder.special == 3) {
                    readingList = true;
                } else {
                    // A hidden ancestor anywhere on the path drops the bookmark.
                    if (folder.hidden) dropped = true;
                    names.push_back(&folder.name);
                }
                if (!folder.parent || *folder.parent == folderID || *folder.parent == 0) break;
                folderID = *folder.parent;
            }
        }
        if (dropped) continue;
        SafariBookmark bookmark;
        bookmark.uuid = row.uuid;
        bookmark.title = row.title;
        bookmark.url = *row.url;
        if (!readingList) {
            bookmark.folders.reserve(names.size());
            // names runs innermost first, so reverse iteration gives folders outermost first.
            for (auto it = names.rbegin(); it != names.rend(); ++it) bookmark.folders.push_back(**it);
        }
        bookmark.isReadingList = readingList;
        if (row.added && std::isfinite(*row.added) && *row.added != 0 && *row.added >= earliestStoreTime &&
            *row.added <= latestStoreTime)
            bookmark.added = platform::Date{*row.added};
        out.push_back(std::move(bookmark));
    }
    return out;
}

}  // namespace vantor
