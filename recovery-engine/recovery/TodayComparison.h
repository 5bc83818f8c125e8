#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "recovery-engine/sources/ScanReport.h"

// What the other sources hold of one app, set against today's data.
namespace vantor::MissingVsToday {

// The items one source gave, with that source's id and date.
struct SourceItems {
    std::string sourceID;
    std::optional<platform::Date> date;
    std::vector<StoreItem> items;
};

// One row per key found in `sources`: missing, changed, same, or unknown when
// `today` is absent (an empty `today` makes every row missing). Rows are sorted
// by status rank (missing, changed, unknown, same), group, natural title order
// and key. Works on values only and never fails.
std::vector<RecoverableItem> compare(VantorAppID app, const std::vector<SourceItems>& sources,
                                     const std::optional<std::vector<StoreItem>>& today);

// The sort key of a title: case and diacritics folded away, every run of ASCII
// digits left-padded with zeros to 12 digits, so "item 9" sorts before "Item 10".
std::string naturalSortKey(std::string_view title);

// Code-point order of the NFC forms.
bool plainLess(std::string_view a, std::string_view b);

}  // namespace vantor::MissingVsToday
