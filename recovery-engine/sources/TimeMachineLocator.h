#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/VantorSource.h"

namespace vantor {

// Finds the Time Machine snapshots below a set of root folders (backup disks,
// the backup tool's folders, a folder the user picked) and opens the user
// folders of every complete snapshot as sources. The walk never writes, never
// leaves its root (every folder is tested against the root's resolved path)
// and lists every folder under a time limit. What cannot be read becomes an
// issue; the search itself never fails.
class TimeMachineLocator {
public:
    struct Options {
        // The ICU zone in which snapshot folder names are read and titles show
        // their date, e.g. "Europe/Berlin".
        std::string timeZone = currentTimeZone();
        // A user folder name to prefer when a snapshot holds several.
        std::optional<std::string> preferredUserName;
        // The time limit of every listing, and the list time limit of every
        // access produced, in seconds.
        double directoryTimeout = 60.0;
        // How many folder levels below a root the search may descend.
        int maxDepth = 2;
        // The ICU locale of the titles ("en_US"); empty: the user's current
        // locale, as it is when locate() runs.
        std::string locale;
    };

    struct Result {
        std::vector<MacTreeAccess> accesses;  // newest snapshot first, one per source id
        std::vector<ScanIssue> issues;        // in the order they were met
    };

    // A dated snapshot folder name read: its date, and whether the snapshot is
    // complete (no extension, or "backup" or "previous").
    struct SnapshotStamp {
        platform::Date date;
        bool complete = false;
        friend bool operator==(const SnapshotStamp&, const SnapshotStamp&) = default;
    };

    std::vector<std::filesystem::path> roots;
    Options options;

    TimeMachineLocator(std::vector<std::filesystem::path> roots, Options options)
        : roots(std::move(roots)), options(std::move(options)) {}

    Result locate() const;

    // Reads "YYYY-MM-DD-HHMMSS" with an optional extension, in `timeZone`.
    // Leniently: a day past the end of its month or second 60 carries over.
    // None when the name is not a snapshot name.
    static std::optional<SnapshotStamp> snapshotStamp(std::string_view name, const std::string& timeZone);

    // The date as titles show it: medium date and short time in that zone and locale.
    static std::string snapshotTitle(platform::Date date, const std::string& timeZone, const std::string& locale);

    // The date as identifiers carry it: "yyyyMMdd'T'HHmmss" in UTC.
    static std::string snapshotIDStamp(platform::Date date);

    // The ICU ID of the current time zone.
    static std::string currentTimeZone();
};

}  // namespace vantor
