#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Date.h"

// What the Safari readers find: tab groups with their tabs, bookmarks and
// Reading List items. A recovery writes bookmark files from these fields alone.
namespace vantor {

struct SafariTab {
    std::optional<std::string> uuid;
    std::string title;
    std::string url;  // never empty in what the readers produce
    friend bool operator==(const SafariTab&, const SafariTab&) = default;
};

struct SafariTabGroup {
    std::string uuid;  // the store's identifier, or "row-" and a content hash
    std::string title;
    std::optional<std::string> profile;  // none for the default profile
    std::vector<SafariTab> tabs;
    friend bool operator==(const SafariTabGroup&, const SafariTabGroup&) = default;
};

struct SafariBookmark {
    std::optional<std::string> uuid;
    std::string title;
    std::string url;
    std::vector<std::string> folders;  // outermost first; "Favorites", "Bookmarks Menu" for the special ones
    bool isReadingList = false;
    std::optional<platform::Date> added;
    friend bool operator==(const SafariBookmark&, const SafariBookmark&) = default;
};

struct SafariData {
    std::vector<SafariTabGroup> tabGroups;
    std::vector<SafariBookmark> bookmarks;

    std::vector<SafariBookmark> readingList() const;
    std::vector<SafariBookmark> plainBookmarks() const;

    // The groups and bookmarks whose item keys (as SafariModule::items makes
    // them from this data) are in `keys`, in their order.
    SafariData selecting(const std::set<std::string>& keys) const;

    friend bool operator==(const SafariData&, const SafariData&) = default;
};

void to_json(nlohmann::json& j, const SafariTab& value);
void from_json(const nlohmann::json& j, SafariTab& value);
void to_json(nlohmann::json& j, const SafariTabGroup& value);
void from_json(const nlohmann::json& j, SafariTabGroup& value);
void to_json(nlohmann::json& j, const SafariBookmark& value);
void from_json(const nlohmann::json& j, SafariBookmark& value);
void to_json(nlohmann::json& j, const SafariData& value);
void from_json(const nlohmann::json& j, SafariData& value);

}  // namespace vantor
