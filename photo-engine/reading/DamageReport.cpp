/*
 * Implements DamageReport's user-facing lines, its equality and the text and JSON forms of
 * Severity and Loss::Kind. tableLossLines turns the report into lines in a fixed order: method,
 * unreadable tables, short tables, then losses. The name tables give each enum value its stored
 * text, so they must follow the enums' declared order. Texts in equality go through sameText, so
 * canonically equivalent strings count as equal.
 */
#include "photo-engine/reading/DamageReport.h"

#include <array>

#include <fmt/format.h>

#include "photo-engine/reading/EnumText.h"
#include "photo-engine/reading/TextEquality.h"

namespace snapwarden {

namespace {

// In Severity's declared order, which is also the order raise() compares by; these texts are what
// JSON stores.
constexpr std::array<std::string_view, 5> severityNames{"none", "walLost", "salvaged", "fromJournals",
                                                        "databaseLost"};
constexpr std::array<std::string_view, 16> lossKindNames{
    "albumEntriesWithoutPhoto", "photosWithoutDetails", "keywordLinksWithoutKeyword",
    "facesWithoutPerson",       "facesWithoutPhoto",    "albumsWithoutParent",
    "rowsNotAssigned",          "invalidPaths",         "walChangesLost",
    "captionsLost",             "linksLost",            "journalBytesLost",
    "databaseBytesUnreadable",  "journalPartsUnread",   "albumsWithoutKind",
    "photosAddedFromOtherSource"};

}  // namespace

// Two passes over tables keep every unreadable table before any short one. Loss messages come
// last, in the order they were added.
std::vector<std::string> DamageReport::tableLossLines() const {
    std::vector<std::string> lines;
    if (method) lines.push_back(*method);
    for (const auto& t : tables)
        if (t.unreadable) lines.push_back(t.purpose + ": nothing could be read.");
    for (const auto& t : tables) {
        // Skips tables already reported as unreadable, tables with no known highest ID, and tables
        // that read at least that many rows. Example: rowsRead 940 with highestKnownID 1000 gives
        // "<purpose>: 940 read. At most 60 more existed; …".
        if (t.unreadable || !t.highestKnownID || t.rowsRead >= *t.highestKnownID) continue;
        // Plain decimal on purpose: these lines are never locale-formatted.
        lines.push_back(fmt::format(
            "{}: {} read. At most {} more existed; some of those may have been deleted long ago.",
            t.purpose, t.rowsRead, *t.highestKnownID - t.rowsRead));
    }
    // Messages are taken as stored; count and kind are not used for the text.
    for (const auto& loss : losses) lines.push_back(loss.message);
    return lines;
}

// Table name and purpose compare by canonical equivalence; counts and the unreadable flag must
// match exactly.
bool operator==(const DamageReport::TableLoss& a, const DamageReport::TableLoss& b) {
    return detail::sameText(a.table, b.table) && detail::sameText(a.purpose, b.purpose) &&
           a.rowsRead == b.rowsRead && a.highestKnownID == b.highestKnownID && a.unreadable == b.unreadable;
}

bool operator==(const DamageReport::Loss& a, const DamageReport::Loss& b) {
    return a.kind == b.kind && a.count == b.count && detail::sameText(a.message, b.message);
}

bool operator==(const DamageReport& a, const DamageReport& b) {
    // Severity, method, every table and every loss in order, the rehomed row count and the disk
    // flag must all match.
    return a.severity == b.severity && detail::sameText(a.method, b.method) && a.tables == b.tables &&
           a.losses == b.losses && a.rowsRehomed == b.rowsRehomed && a.diskDidNotAnswer == b.diskDidNotAnswer;
}

std::string_view toString(DamageReport::Severity s) { return detail::enumText(severityNames, s); }
std::optional<DamageReport::Severity> severityFromString(std::string_view text) {
    return detail::enumFromText<DamageReport::Severity>(severityNames, text);
}
std::string_view toString(DamageReport::Loss::Kind k) { return detail::enumText(lossKindNames, k); }
std::optional<DamageReport::Loss::Kind> lossKindFromString(std::string_view text) {
    return detail::enumFromText<DamageReport::Loss::Kind>(lossKindNames, text);
}

void to_json(nlohmann::json& j, DamageReport::Severity s) { j = std::string(toString(s)); }
void from_json(const nlohmann::json& j, DamageReport::Severity& s) {
    s = detail::enumFromJSON<DamageReport::Severity>(severityNames, j, "DamageReport.Severity");
}
void to_json(nlohmann::json& j, DamageReport::Loss::Kind k) { j = std::string(toString(k)); }
void from_json(const nlohmann::json& j, DamageReport::Loss::Kind& k) {
    k = detail::enumFromJSON<DamageReport::Loss::Kind>(lossKindNames, j, "DamageReport.Loss.Kind");
}

}  // namespace snapwarden
