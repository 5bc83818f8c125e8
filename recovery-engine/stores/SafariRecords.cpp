/*
 * Splits SafariData's bookmarks into Reading List and plain lists, and converts every Safari
 * record to and from nlohmann JSON objects. The optional fields (tab and bookmark uuid, profile,
 * added) go through jsonform::putOptional and jsonform::optional; the other fields are read back
 * with jsonform::required.
 */
#include "recovery-engine/stores/SafariRecords.h"

#include <nlohmann/json.hpp>

#include "recovery-engine/sources/JSONSupport.h"

namespace vantor {

using nlohmann::json;

// Copies matching bookmarks in their original order; plainBookmarks returns exactly the rest, so
// the two lists together hold every bookmark once.
std::vector<SafariBookmark> SafariData::readingList() const {
    std::vector<SafariBookmark> out;
    for (const auto& b : bookmarks)
        if (b.isReadingList) out.push_back(b);
    return out;
}

std::vector<SafariBookmark> SafariData::plainBookmarks() const {
    std::vector<SafariBookmark> out;
    for (const auto& b : bookmarks)
        if (!b.isReadingList) out.push_back(b);
    return out;
}

void to_json(json& j, const SafariTab& v) {
    j = json::object();
    jsonform::putOptional(j, "uuid", v.uuid);
    j["title"] = v.title;
    j["url"] = v.url;
}

void from_json(const json& j, SafariTab& v) {
    v.uuid = jsonform::optional<std::string>(j, "uuid");
    v.title = jsonform::required<std::string>(j, "title");
    v.url = jsonform::required<std::string>(j, "url");
}

void to_json(json& j, const SafariTabGroup& v) {
    j = json::object();
    j["uuid"] = v.uuid;
    j["title"] = v.title;
    jsonform::putOptional(j, "profile", v.profile);
    j["tabs"] = v.tabs;
}

void from_json(const json& j, SafariTabGroup& v) {
    v.uuid = jsonform::required<std::string>(j, "uuid");
    v.title = jsonform::required<std::string>(j, "title");
    v.profile = jsonform::optional<std::string>(j, "profile");
    // Each element goes through e.get<SafariTab>(), which calls the SafariTab from_json above.
    v.tabs = jsonform::list<SafariTab>(j, "tabs", [](const json& e) { return e.get<SafariTab>(); });
}

void to_json(json& j, const SafariBookmark& v) {
    j = json::object();
    jsonform::putOptional(j, "uuid", v.uuid);
    j["title"] = v.title;
    j["url"] = v.url;
    j["folders"] = v.folders;
    j["isReadingList"] = v.isReadingList;
    jsonform::putOptional(j, "added", v.added);
}

void from_json(const json& j, SafariBookmark& v) {
    v.uuid = jsonform::optional<std::string>(j, "uuid");
    v.title = jsonform::required<std::string>(j, "title");
    v.url = jsonform::required<std::string>(j, "url");
    // Each folder entry is read with jsonform::as, given "folders" as its second argument.
    v.folders = jsonform::list<std::string>(j, "folders",
                                            [](const json& e) { return jsonform::as<std::string>(e, "folders"); });
    v.isReadingList = jsonform::required<bool>(j, "isReadingList");
    v.added = jsonform::optional<platform::Date>(j, "added");
}

// Both lists are always written, even when empty.
void to_json(json& j, const SafariData& v) { j = json{{"tabGroups", v.tabGroups}, {"bookmarks", v.bookmarks}}; }

// Only the two lists are read; other keys in the object are not examined.
void from_json(const json& j, SafariData& v) {
    v.tabGroups = jsonform::list<SafariTabGroup>(j, "tabGroups", [](const json& e) { return e.get<SafariTabGroup>(); });
    v.bookmarks = jsonform::list<SafariBookmark>(j, "bookmarks", [](const json& e) { return e.get<SafariBookmark>(); });
}

}  // namespace vantor
