/*
 * Reads Safari's bookmarks property list from disk and flattens its folder tree into
 * SafariBookmark values. readBookmarksPlist bounds and loads the file, parseBookmarksPlist parses
 * it under an object limit, and walkPlistNode recurses from the root dict, carrying the folder
 * path and whether the subtree belongs to the reading list. Failures up to the root check are
 * reported as VantorError::unreadable; malformed nodes inside the tree are skipped silently.
 */
#include "recovery-engine/stores/SafariModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "platform/Text.h"
#include "recovery-engine/sources/VantorError.h"

// Safari's bookmarks property list, read on its own so that the parser and the
// walk can be fuzzed without a database.
namespace vantor {

namespace {

// The one reason given for every refusal that is not an operating-system error.
const std::string notABookmarksFile = "it is not a bookmarks file";

}  // namespace

// Special numbers take precedence; walkPlistNode passes 0, so there only the two titles are
// renamed.
std::string SafariModule::folderName(const std::string& title, std::int64_t special) {
    if (special == 1 || title == "BookmarksBar") return "Favorites";
    if (special == 2 || title == "BookmarksMenu") return "Bookmarks Menu";
    return title;
}

std::vector<SafariBookmark> SafariModule::readBookmarksPlist(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // Opened without updating the access time; O_NONBLOCK keeps the open from waiting on a special
    // file, which the S_ISREG check then refuses.
    const platform::UniqueFD fd(platform::openNoAtime(path, O_RDONLY | O_NONBLOCK));
    if (!fd) throw VantorError::unreadable(name, platform::text::repairUTF8(std::strerror(errno)));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw VantorError::unreadable(name, platform::text::repairUTF8(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) throw VantorError::unreadable(name, notABookmarksFile);
    // Refused from its size before a byte is read.
    if (st.st_size > maxPlistBytes) throw VantorError::unreadable(name, notABookmarksFile);

    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // Reads until the buffer is full or end of file, retrying on EINTR; if the file shrank the
    // buffer is cut to what arrived, and growth past st_size is not read.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw VantorError::unreadable(name, platform::text::repairUTF8(std::strerror(errno)));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return parseBookmarksPlist(bytes, name);
}

std::vector<SafariBookmark> SafariModule::parseBookmarksPlist(std::string_view bytes, const std::string& name) {
    // The same size cap is checked again for callers that pass bytes directly.
    if (bytes.size() > static_cast<std::size_t>(maxPlistBytes)) throw VantorError::unreadable(name, notABookmarksFile);
    platform::plist::Value root;
    try {
        platform::plist::Limits limits;
        // Every object costs at least one byte of the file; the decoded text
        // keeps the layer's own cap (shared strings are decoded once per use).
        limits.maxObjects = std::max<std::size_t>(bytes.size(), 1);
        root = platform::plist::parse(bytes, limits);
    } catch (const std::exception&) {
        throw VantorError::unreadable(name, notABookmarksFile);
    }
    if (!root.isDict()) throw VantorError::unreadable(name, notABookmarksFile);
    std::vector<SafariBookmark> out;
    // The root is depth 0 and starts outside the reading list with an empty path.
    walkPlistNode(root, {}, false, 0, out);
    return out;
}

void SafariModule::walkPlistNode(const platform::plist::Value& node, const std::vector<std::string>& path,
                                 bool inReadingList, int depth, std::vector<SafariBookmark>& into) {
    // Nodes at maxDepth or deeper are ignored, which bounds the recursion.
    if (depth >= maxDepth || !node.isDict()) return;
    const auto* type = node.find("WebBookmarkType");
    if (type == nullptr || !type->isString()) return;
    auto text = [&](const platform::plist::Value* v) -> std::optional<std::string> {
        if (v != nullptr && v->isString()) return v->string;
        return std::nullopt;
    };

    if (type->string == "WebBookmarkTypeList") {
        const std::string title = text(node.find("Title")).value_or("");
        bool childrenInReadingList = inReadingList;
        std::vector<std::string> childPath = path;
        // A list titled com.apple.ReadingList marks its whole subtree as the reading list and adds
        // no folder; the root list at depth 0 adds none either, so a "BookmarksBar" list directly
        // under it gives its leaves the path "Favorites".
        if (inReadingList || title == "com.apple.ReadingList") {
            childrenInReadingList = true;
        } else if (depth >= 1) {
            childPath.push_back(folderName(title, 0));
        }
        const auto* children = node.find("Children");
        if (children == nullptr || !children->isArray()) return;
        for (const auto& child : children->array)
            if (!child.isDict()) return;  // one stray element empties the folder
        for (const auto& child : children->array)
            walkPlistNode(child, childPath, childrenInReadingList, depth + 1, into);
        return;
    }
    if (type->string != "WebBookmarkTypeLeaf") return;

    SafariBookmark bookmark;
    const auto* uri = node.find("URIDictionary");
    // The title inside URIDictionary wins over the node's own Title.
    if (auto title = uri != nullptr ? text(uri->find("title")) : std::nullopt) {
        bookmark.title = *title;
    } else {
        bookmark.title = text(node.find("Title")).value_or("");
    }
    bookmark.url = text(node.find("URLString")).value_or("");
    // A leaf without a URL string is dropped.
    if (bookmark.url.empty()) return;
    if (const auto* list = node.find("ReadingList"); list != nullptr && list->isDict()) {
        // DateAdded is read only from a ReadingList dict and only when it holds a date.
        if (const auto* added = list->find("DateAdded"); added != nullptr && added->kind == platform::plist::Value::Kind::date)
            bookmark.added = added->date;
    }
    bookmark.uuid = text(node.find("WebBookmarkUUID"));
    // Reading-list items carry no folder path.
    if (!inReadingList) bookmark.folders = path;
    bookmark.isReadingList = inReadingList;
    into.push_back(std::move(bookmark));
}

}  // namespace vantor
