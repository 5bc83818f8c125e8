#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "recovery-engine/sources/VantorSource.h"

// What the store readers find and what a scan reports.
namespace vantor {

// One item read from one source, reduced to what the comparison needs.
struct StoreItem {
    std::string key;          // identity across sources; "fp:"... for a fingerprint key
    std::string contentHash;  // VantorHash::contentHash of the item's content parts
    std::string kind;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<platform::Date> date;
    std::optional<std::string> group;
    bool keyIsFallback = false;  // set from the key when built; read as stored from JSON
    std::optional<bool> payloadPresent;
    std::optional<std::string> payloadMissingNote;

    StoreItem() = default;
    StoreItem(std::string key, std::string contentHash, std::string kind, std::string title,
              std::optional<std::string> subtitle, std::optional<platform::Date> date,
              std::optional<std::string> group, std::optional<bool> payloadPresent,
              std::optional<std::string> payloadMissingNote);

    // True when the key begins with "fp:", "rfp:", "bmfp:" or "memofp:" (case matters).
    static bool isFallbackKey(std::string_view key);

    friend bool operator==(const StoreItem&, const StoreItem&) = default;
};

// Where a found item stands against today's data.
enum class ItemStatus { missing, changed, same, unknown };

std::string_view toString(ItemStatus status);
std::optional<ItemStatus> itemStatusFromString(std::string_view text);

// One distinct content of an item; identified by `sourceID`.
struct ItemVersion {
    std::string sourceID;  // the newest source holding this content
    std::optional<platform::Date> date;
    std::optional<platform::Date> oldestDate;
    std::string contentHash;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<bool> sameAsToday;  // none when today's data could not be read

    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// An item found in the sources, as offered for recovery; identified by `id`.
struct RecoverableItem {
    std::string id;  // the app's text value, "/", the item's key
    VantorAppID app = VantorAppID::notes;
    StoreItem item;
    ItemStatus status = ItemStatus::unknown;
    std::string sourceID;
    std::vector<std::string> foundIn;
    std::int64_t versionCount = 0;
    std::vector<ItemVersion> versions;
    bool changedOnlyInOlderBackups = false;
    std::optional<std::string> payloadSourceID;

    RecoverableItem() = default;
    RecoverableItem(VantorAppID app, StoreItem item, ItemStatus status, std::string sourceID,
                    std::vector<std::string> foundIn, std::int64_t versionCount,
                    std::vector<ItemVersion> versions, bool changedOnlyInOlderBackups,
                    std::optional<std::string> payloadSourceID);

    // A copy taken from the given version: its source, content hash, title and
    // subtitle; everything else (id, key, date, status, ...) unchanged.
    RecoverableItem pinned(const ItemVersion& version) const;

    friend bool operator==(const RecoverableItem&, const RecoverableItem&) = default;
};

// What one app's reader found in one source.
struct SourceFinding {
    std::string sourceID;
    std::int64_t itemCount = 0;
    bool storePresent = false;

    friend bool operator==(const SourceFinding&, const SourceFinding&) = default;
};

// The result of one app over all sources.
struct ModuleReport {
    VantorAppID app = VantorAppID::notes;
    std::vector<RecoverableItem> items;
    std::vector<SourceFinding> findings;
    std::optional<std::int64_t> todayCount;  // none when today's data could not be read
    std::vector<ScanIssue> issues;

    std::int64_t count(ItemStatus status) const;
    std::int64_t missingCount() const { return count(ItemStatus::missing); }
    std::int64_t changedCount() const { return count(ItemStatus::changed); }
    std::int64_t recoverableCount() const;  // every status but `same`

    friend bool operator==(const ModuleReport&, const ModuleReport&) = default;
};

// The result of a whole scan.
struct ScanReport {
    std::vector<VantorSource> sources;
    std::vector<ModuleReport> modules;
    std::vector<ScanIssue> issues;
    platform::Date scannedAt;

    // The first module report of that app, or none.
    const ModuleReport* module(VantorAppID app) const;

    friend bool operator==(const ScanReport&, const ScanReport&) = default;
};

void to_json(nlohmann::json& j, ItemStatus value);
void from_json(const nlohmann::json& j, ItemStatus& value);
void to_json(nlohmann::json& j, const StoreItem& value);
void from_json(const nlohmann::json& j, StoreItem& value);
void to_json(nlohmann::json& j, const ItemVersion& value);
void from_json(const nlohmann::json& j, ItemVersion& value);
void to_json(nlohmann::json& j, const RecoverableItem& value);
void from_json(const nlohmann::json& j, RecoverableItem& value);
void to_json(nlohmann::json& j, const SourceFinding& value);
void from_json(const nlohmann::json& j, SourceFinding& value);
void to_json(nlohmann::json& j, const ModuleReport& value);
void from_json(const nlohmann::json& j, ModuleReport& value);
void to_json(nlohmann::json& j, const ScanReport& value);
void from_json(const nlohmann::json& j, ScanReport& value);

}  // namespace vantor

#define VANTOR_DECLARE_HASH(T)                            \
    template <>                                           \
    struct std::hash<T> {                                 \
        std::size_t operator()(const T& value) const;     \
    };
VANTOR_DECLARE_HASH(vantor::StoreItem)
VANTOR_DECLARE_HASH(vantor::ItemVersion)
VANTOR_DECLARE_HASH(vantor::RecoverableItem)
VANTOR_DECLARE_HASH(vantor::SourceFinding)
VANTOR_DECLARE_HASH(vantor::ModuleReport)
VANTOR_DECLARE_HASH(vantor::ScanReport)
#undef VANTOR_DECLARE_HASH
