/*
 * Gives the scan report records their behaviour: fallback-key detection, status names, pinning an
 * item to one version, counts by status, JSON conversion and hashing. Each to_json writes an
 * object keyed by field name, leaving absent optionals out. Each from_json reads through
 * jsonform's strict readers into a fresh record and assigns it only after every field succeeded,
 * so a failed read leaves the target untouched. Nested records convert through one another's
 * to_json and from_json, and the std::hash specializations fold the same fields with hashing::of.
 */
#include "recovery-engine/sources/ScanReport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "recovery-engine/sources/HashSupport.h"
#include "recovery-engine/sources/JSONSupport.h"

namespace vantor {

namespace {

// toString and itemStatusFromString map an ItemStatus to the name at its underlying value, so this
// order has to follow the enumeration's.
constexpr std::array<std::string_view, 4> statusNames = {"missing", "changed", "same", "unknown"};

// Element reader for jsonform::list; get dispatches to the type's from_json, so the strict checks
// below apply to nested records too.
template <class T>
T read(const nlohmann::json& j) {
    return j.get<T>();
}

}  // namespace

// keyIsFallback is derived from this->key because the key parameter has already been moved from by
// then; this relies on key being declared before keyIsFallback.
StoreItem::StoreItem(std::string key, std::string contentHash, std::string kind, std::string title,
                     std::optional<std::string> subtitle, std::optional<platform::Date> date,
                     std::optional<std::string> group, std::optional<bool> payloadPresent,
                     std::optional<std::string> payloadMissingNote)
    : key(std::move(key)),
      contentHash(std::move(contentHash)),
      kind(std::move(kind)),
      title(std::move(title)),
      subtitle(std::move(subtitle)),
      date(date),
      group(std::move(group)),
      keyIsFallback(isFallbackKey(this->key)),
      payloadPresent(payloadPresent),
      payloadMissingNote(std::move(payloadMissingNote)) {}

bool StoreItem::isFallbackKey(std::string_view key) {
    // Only a leading prefix counts: "memofp:12" is a fallback key, "x-memofp:12" is not.
    for (std::string_view prefix : {"fp:", "rfp:", "bmfp:", "memofp:"})
        if (key.starts_with(prefix)) return true;
    return false;
}

// at throws std::out_of_range for a value beyond the four names.
std::string_view toString(ItemStatus status) { return statusNames.at(static_cast<std::size_t>(status)); }

std::optional<ItemStatus> itemStatusFromString(std::string_view text) {
    // Exact, case-sensitive match; "Same" or any unknown text gives none.
    for (std::size_t i = 0; i < statusNames.size(); ++i)
        if (statusNames[i] == text) return static_cast<ItemStatus>(i);
    return std::nullopt;
}

// The id joins the app's text and the item key with "/"; it reads the parameter item, which the
// item initializer moves from, so id must stay declared before item.
RecoverableItem::RecoverableItem(VantorAppID app, StoreItem item, ItemStatus status, std::string sourceID,
                                 std::vector<std::string> foundIn, std::int64_t versionCount,
                                 std::vector<ItemVersion> versions, bool changedOnlyInOlderBackups,
                                 std::optional<std::string> payloadSourceID)
    : id(std::string(toString(app)) + "/" + item.key),
      app(app),
      item(std::move(item)),
      status(status),
      sourceID(std::move(sourceID)),
      foundIn(std::move(foundIn)),
      versionCount(versionCount),
      versions(std::move(versions)),
      changedOnlyInOlderBackups(changedOnlyInOlderBackups),
      payloadSourceID(std::move(payloadSourceID)) {}

// The copy takes the version's source, content hash, title and subtitle; its id, key, status, date
// and version list stay those of the item.
RecoverableItem RecoverableItem::pinned(const ItemVersion& version) const {
    RecoverableItem copy = *this;
    copy.sourceID = version.sourceID;
    copy.item.contentHash = version.contentHash;
    copy.item.title = version.title;
    copy.item.subtitle = version.subtitle;
    return copy;
}

std::int64_t ModuleReport::count(ItemStatus status) const {
    return std::count_if(items.begin(), items.end(),
                         [status](const RecoverableItem& i) { return i.status == status; });
}

// Counts every status other than same, so unknown and changed items both count as recoverable.
std::int64_t ModuleReport::recoverableCount() const {
    return std::count_if(items.begin(), items.end(),
                         [](const RecoverableItem& i) { return i.status != ItemStatus::same; });
}

// The first module for the app, or null when the report has none.
const ModuleReport* ScanReport::module(VantorAppID app) const {
    for (const ModuleReport& m : modules)
        if (m.app == app) return &m;
    return nullptr;
}

// JSON form.

void to_json(nlohmann::json& j, ItemStatus value) { j = std::string(toString(value)); }

void from_json(const nlohmann::json& j, ItemStatus& value) {
    if (!j.is_string()) throw JSONReadError("item status is not a string");
    // get_ref reads the string in place; text that names no status throws JSONReadError.
    auto status = itemStatusFromString(j.get_ref<const std::string&>());
    if (!status) throw JSONReadError("unknown item status \"" + j.get<std::string>() + "\"");
    value = *status;
}

void to_json(nlohmann::json& j, const StoreItem& v) {
    j = nlohmann::json::object();
    j["key"] = v.key;
    j["contentHash"] = v.contentHash;
    j["kind"] = v.kind;
    j["title"] = v.title;
    jsonform::putOptional(j, "subtitle", v.subtitle);
    jsonform::putOptional(j, "date", v.date);
    jsonform::putOptional(j, "group", v.group);
    // keyIsFallback is written out and, on reading, taken from the JSON as stored rather than
    // recomputed from the key.
    j["keyIsFallback"] = v.keyIsFallback;
    jsonform::putOptional(j, "payloadPresent", v.payloadPresent);
    jsonform::putOptional(j, "payloadMissingNote", v.payloadMissingNote);
}

void from_json(const nlohmann::json& j, StoreItem& v) {
    StoreItem out;
    out.key = jsonform::required<std::string>(j, "key");
    out.contentHash = jsonform::required<std::string>(j, "contentHash");
    out.kind = jsonform::required<std::string>(j, "kind");
    out.title = jsonform::required<std::string>(j, "title");
    out.subtitle = jsonform::optional<std::string>(j, "subtitle");
    out.date = jsonform::optional<platform::Date>(j, "date");
    out.group = jsonform::optional<std::string>(j, "group");
    out.keyIsFallback = jsonform::required<bool>(j, "keyIsFallback");
    out.payloadPresent = jsonform::optional<bool>(j, "payloadPresent");
    out.payloadMissingNote = jsonform::optional<std::string>(j, "payloadMissingNote");
    v = std::move(out);
}

void to_json(nlohmann::json& j, const ItemVersion& v) {
    j = nlohmann::json::object();
    j["sourceID"] = v.sourceID;
    jsonform::putOptional(j, "date", v.date);
    jsonform::putOptional(j, "oldestDate", v.oldestDate);
    j["contentHash"] = v.contentHash;
    j["title"] = v.title;
    jsonform::putOptional(j, "subtitle", v.subtitle);
    jsonform::putOptional(j, "sameAsToday", v.sameAsToday);
}

void from_json(const nlohmann::json& j, ItemVersion& v) {
    ItemVersion out;
    out.sourceID = jsonform::required<std::string>(j, "sourceID");
    out.date = jsonform::optional<platform::Date>(j, "date");
    out.oldestDate = jsonform::optional<platform::Date>(j, "oldestDate");
    out.contentHash = jsonform::required<std::string>(j, "contentHash");
    out.title = jsonform::required<std::string>(j, "title");
    out.subtitle = jsonform::optional<std::string>(j, "subtitle");
    out.sameAsToday = jsonform::optional<bool>(j, "sameAsToday");
    v = std::move(out);
}

void to_json(nlohmann::json& j, const RecoverableItem& v) {
    j = nlohmann::json::object();
    j["id"] = v.id;
    j["app"] = v.app;
    j["item"] = v.item;
    j["status"] = v.status;
    j["sourceID"] = v.sourceID;
    j["foundIn"] = v.foundIn;
    j["versionCount"] = v.versionCount;
    j["versions"] = v.versions;
    j["changedOnlyInOlderBackups"] = v.changedOnlyInOlderBackups;
    jsonform::putOptional(j, "payloadSourceID", v.payloadSourceID);
}

void from_json(const nlohmann::json& j, RecoverableItem& v) {
    RecoverableItem out;
    out.id = jsonform::required<std::string>(j, "id");
    // App, item and status go through their own from_json; status text that is no known name fails
    // the read.
    out.app = jsonform::need(j, "app").get<VantorAppID>();
    out.item = jsonform::need(j, "item").get<StoreItem>();
    out.status = jsonform::need(j, "status").get<ItemStatus>();
    out.sourceID = jsonform::required<std::string>(j, "sourceID");
    // Each element must be a string; an error names the key "foundIn".
    out.foundIn = jsonform::list<std::string>(j, "foundIn", [](const nlohmann::json& e) {
        return jsonform::as<std::string>(e, "foundIn");
    });
    // Must be a JSON integer: 3 reads, 3.0 fails with "not an integer".
    out.versionCount = jsonform::required<long long>(j, "versionCount");
    out.versions = jsonform::list<ItemVersion>(j, "versions", read<ItemVersion>);
    out.changedOnlyInOlderBackups = jsonform::required<bool>(j, "changedOnlyInOlderBackups");
    out.payloadSourceID = jsonform::optional<std::string>(j, "payloadSourceID");
    v = std::move(out);
}

void to_json(nlohmann::json& j, const SourceFinding& v) {
    j = nlohmann::json::object();
    j["sourceID"] = v.sourceID;
    j["itemCount"] = v.itemCount;
    j["storePresent"] = v.storePresent;
}

void from_json(const nlohmann::json& j, SourceFinding& v) {
    SourceFinding out;
    out.sourceID = jsonform::required<std::string>(j, "sourceID");
    out.itemCount = jsonform::required<long long>(j, "itemCount");
    out.storePresent = jsonform::required<bool>(j, "storePresent");
    v = std::move(out);
}

void to_json(nlohmann::json& j, const ModuleReport& v) {
    j = nlohmann::json::object();
    j["app"] = v.app;
    j["items"] = v.items;
    j["findings"] = v.findings;
    jsonform::putOptional(j, "todayCount", v.todayCount);
    j["issues"] = v.issues;
}

void from_json(const nlohmann::json& j, ModuleReport& v) {
    ModuleReport out;
    out.app = jsonform::need(j, "app").get<VantorAppID>();
    out.items = jsonform::list<RecoverableItem>(j, "items", read<RecoverableItem>);
    out.findings = jsonform::list<SourceFinding>(j, "findings", read<SourceFinding>);
    // An absent or null todayCount leaves the freshly made record's default.
    if (auto count = jsonform::optional<long long>(j, "todayCount")) out.todayCount = *count;
    out.issues = jsonform::list<ScanIssue>(j, "issues", read<ScanIssue>);
    v = std::move(out);
}

void to_json(nlohmann::json& j, const ScanReport& v) {
    j = nlohmann::json::object();
    j["sources"] = v.sources;
    j["modules"] = v.modules;
    j["issues"] = v.issues;
    // Written as a plain number of seconds; reading accepts any JSON number.
    j["scannedAt"] = jsonform::date(v.scannedAt);
}

void from_json(const nlohmann::json& j, ScanReport& v) {
    ScanReport out;
    out.sources = jsonform::list<VantorSource>(j, "sources", read<VantorSource>);
    out.modules = jsonform::list<ModuleReport>(j, "modules", read<ModuleReport>);
    out.issues = jsonform::list<ScanIssue>(j, "issues", read<ScanIssue>);
    out.scannedAt = jsonform::required<platform::Date>(j, "scannedAt");
    v = std::move(out);
}

}  // namespace vantor

using vantor::hashing::of;

// Arguments mix in this order, so reordering them changes every hash; optionals add a presence
// flag first, so an absent subtitle feeds a different sequence into the seed than an empty one.
std::size_t std::hash<vantor::StoreItem>::operator()(const vantor::StoreItem& v) const {
    return of(v.key, v.contentHash, v.kind, v.title, v.subtitle, v.date, v.group, v.keyIsFallback,
              v.payloadPresent, v.payloadMissingNote);
}
std::size_t std::hash<vantor::ItemVersion>::operator()(const vantor::ItemVersion& v) const {
    return of(v.sourceID, v.date, v.oldestDate, v.contentHash, v.title, v.subtitle, v.sameAsToday);
}
std::size_t std::hash<vantor::RecoverableItem>::operator()(const vantor::RecoverableItem& v) const {
    // The nested item and versions hash through their own specializations via the generic addOne;
    // vectors mix their length before their elements.
    return of(v.id, v.app, v.item, v.status, v.sourceID, v.foundIn, v.versionCount, v.versions,
              v.changedOnlyInOlderBackups, v.payloadSourceID);
}
std::size_t std::hash<vantor::SourceFinding>::operator()(const vantor::SourceFinding& v) const {
    return of(v.sourceID, v.itemCount, v.storePresent);
}
std::size_t std::hash<vantor::ModuleReport>::operator()(const vantor::ModuleReport& v) const {
    return of(v.app, v.items, v.findings, v.todayCount, v.issues);
}
std::size_t std::hash<vantor::ScanReport>::operator()(const vantor::ScanReport& v) const {
    // scannedAt hashes its seconds through the Date overload.
    return of(v.sources, v.modules, v.issues, v.scannedAt);
}
