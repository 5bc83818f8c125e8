#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "recovery-engine/recovery/RecoveryFolder.h"
#include "recovery-engine/recovery/RecoveryResult.h"
#include "recovery-engine/sources/RunControl.h"

namespace vantor {

// Writes recovered Safari data: "Safari Bookmarks.html" (Netscape bookmark
// file; the Reading List and the tab groups as folders) and one address list
// per tab group in "Tab group URLs".
class SafariWriter {
public:
    // The fields of the Safari records that the files carry (the store
    // readers' records map onto them field by field).
    struct Tab {
        std::string title, url;
    };
    struct TabGroup {
        std::string title;
        std::optional<std::string> profile;
        std::vector<Tab> tabs;
    };
    struct Bookmark {
        std::string title, url;
        std::vector<std::string> folders;  // from the top level down
        bool isReadingList = false;
        std::optional<platform::Date> added;
    };

    // One folder of the bookmark tree being built.
    class Folder {
    public:
        struct Link {
            std::string title, url;
            std::optional<platform::Date> added;
        };
        explicit Folder(std::string name = {}) : name(std::move(name)) {}
        // The subfolder of that name (compared exactly), made on first ask.
        Folder& child(const std::string& childName);
        void render(int depth, std::string& out) const;

        std::string name;
        std::vector<std::unique_ptr<Folder>> children;
        std::vector<Link> links;
    };

    RecoveryResult recoverSafari(const std::vector<TabGroup>& tabGroups, const std::vector<Bookmark>& bookmarks,
                                 const RecoveryFolder& destination, const RunControl& control) const;
    std::string bookmarksHTML(const std::vector<TabGroup>& tabGroups, const std::vector<Bookmark>& bookmarks,
                              std::vector<RecoveryNote>& notes) const;
    std::string urlList(const std::vector<Tab>& tabs) const;

    // Whether any scalar is U+0020 or below, or U+007F.
    static bool containsSpaceOrControl(std::string_view text);
    // The trimmed address when it is a normal link (http, https, ftp, file,
    // about), else none.
    static std::optional<std::string> usableAddress(std::string_view address);
    static std::string escapeHTML(std::string_view text);
};

}  // namespace vantor
