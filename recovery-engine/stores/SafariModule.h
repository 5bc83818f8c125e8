#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Plist.h"
#include "recovery-engine/sources/VantorModule.h"
#include "recovery-engine/stores/SafariRecords.h"

namespace courtleaf {
class SQLiteReader;
}

namespace vantor {

// The store reader of Safari: tab groups ("SafariTabs.db"), bookmarks and the
// Reading List ("Bookmarks.plist" on a Mac, "Bookmarks.db" in a backup). A
// bookmark read from either store gets the same folder path, key and hash.
class SafariModule final : public VantorModule {
public:
    VantorAppID app() const override { return VantorAppID::safari; }
    StoreLocation storeLocation() const override;
    std::vector<StoreItem> items(const SourceAccess& source, const std::vector<StoreFile>& files,
                                 RunControl& control) const override;

    // Every file by its name's ending; other names are skipped. The first tab
    // group of an identifier wins. Throws VantorError or SQLiteReaderError.
    SafariData read(const SourceAccess& source, const std::vector<StoreFile>& files, RunControl& control) const;

    // One item per group, then one per bookmark; repeated bookmark keys get
    // "#2", "#3" ... counted per key.
    static std::vector<StoreItem> items(const std::vector<SafariTabGroup>& tabGroups,
                                        const std::vector<SafariBookmark>& bookmarks);

    static std::vector<SafariTabGroup> readTabGroups(courtleaf::SQLiteReader& reader, RunControl& control);
    static std::vector<SafariBookmark> readBookmarks(courtleaf::SQLiteReader& reader, RunControl& control);
    // Throws VantorError::unreadable.
    static std::vector<SafariBookmark> readBookmarksPlist(const std::filesystem::path& path);
    // The same for the bytes of such a file named `name`.
    static std::vector<SafariBookmark> parseBookmarksPlist(std::string_view bytes, const std::string& name);
    static void walkPlistNode(const platform::plist::Value& node, const std::vector<std::string>& path,
                              bool inReadingList, int depth, std::vector<SafariBookmark>& into);

    // "Favorites" and "Bookmarks Menu" for the bar and the menu, else the title.
    static std::string folderName(const std::string& title, std::int64_t special);
    // Lower-case titles of Safari's built-in tab folders.
    static const std::set<std::string>& specialTabGroupNames();
    // 36 characters, hyphens at the 9th, 14th, 19th and 24th place, hexadecimal digits elsewhere.
    static bool parsesAsUUID(std::string_view text);

    static constexpr std::int64_t maxPlistBytes = 199999999;
    static constexpr int maxDepth = 64;
};

}  // namespace vantor
