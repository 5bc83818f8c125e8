#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace snapwarden {

// How damaged a library was, how it was read and what is known to be lost.
struct DamageReport {
    // Declared order is the order of gravity.
    enum class Severity { none, walLost, salvaged, fromJournals, databaseLost };

    // What one table of a rebuilt database gave.
    struct TableLoss {
        std::string table;
        std::string purpose;  // the label that starts its line
        std::int64_t rowsRead = 0;
        std::optional<std::int64_t> highestKnownID;
        bool unreadable = false;

        friend bool operator==(const TableLoss& a, const TableLoss& b);
    };

    struct Loss {
        enum class Kind {
            albumEntriesWithoutPhoto,
            photosWithoutDetails,
            keywordLinksWithoutKeyword,
            facesWithoutPerson,
            facesWithoutPhoto,
            albumsWithoutParent,
            rowsNotAssigned,
            invalidPaths,
            walChangesLost,
            captionsLost,
            linksLost,
            journalBytesLost,
            databaseBytesUnreadable,
            journalPartsUnread,
            albumsWithoutKind,
            photosAddedFromOtherSource,
        };

        Kind kind = Kind::albumEntriesWithoutPhoto;
        std::int64_t count = 0;  // 0 when no number applies
        std::string message;

        friend bool operator==(const Loss& a, const Loss& b);
    };

    Severity severity = Severity::none;
    std::optional<std::string> method;
    std::vector<TableLoss> tables;
    std::vector<Loss> losses;
    std::int64_t rowsRehomed = 0;
    bool diskDidNotAnswer = false;

    // Raises the severity to `to` unless it is already at least as grave.
    void raise(Severity to) {
        if (to > severity) severity = to;
    }

    // The lines that say how the library was read and what it lost: the method,
    // the unreadable tables, the tables that gave fewer rows than their highest
    // key, then every loss message. Counts are plain decimal.
    std::vector<std::string> tableLossLines() const;

    friend bool operator==(const DamageReport& a, const DamageReport& b);
};

std::string_view toString(DamageReport::Severity severity);
std::optional<DamageReport::Severity> severityFromString(std::string_view text);
std::string_view toString(DamageReport::Loss::Kind kind);
std::optional<DamageReport::Loss::Kind> lossKindFromString(std::string_view text);

void to_json(nlohmann::json& j, DamageReport::Severity severity);
void from_json(const nlohmann::json& j, DamageReport::Severity& severity);
void to_json(nlohmann::json& j, DamageReport::Loss::Kind kind);
void from_json(const nlohmann::json& j, DamageReport::Loss::Kind& kind);

}  // namespace snapwarden
