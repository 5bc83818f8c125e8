#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "photo-engine/disk/FoundLibrary.h"

namespace snapwarden {

// One problem met while looking for libraries, with the sentence the user reads.
struct FindIssue {
    enum class Kind {
        permissionDenied,    // the system refused to list a folder
        volumeUnresponsive,  // a disk or a backup search did not answer in time
        volumeGone,          // a chosen folder, a home's disk or a walked volume is not there
        lockedVolume,        // an encrypted volume is locked
        unfinished,          // a volume has too many folders for the time budget
        notALibrary,         // a chosen folder is not a Photos library
        unreadable,          // a folder or a backup list could not be read otherwise
    };

    Kind kind = Kind::unreadable;
    std::string message;

    friend bool operator==(const FindIssue&, const FindIssue&) = default;
};

std::string_view toString(FindIssue::Kind kind);
std::optional<FindIssue::Kind> findIssueKindFromString(std::string_view text);

// What one search found.
struct FindResult {
    std::vector<FoundLibrary> libraries;              // each once, in the search's final order
    std::vector<FindIssue> issues;                    // in the order they were met
    std::vector<std::filesystem::path> unreachablePicks;  // chosen folders that are not there now

    friend bool operator==(const FindResult&, const FindResult&) = default;
};

}  // namespace snapwarden

template <>
struct std::hash<snapwarden::FindIssue> {
    std::size_t operator()(const snapwarden::FindIssue& issue) const noexcept;
};
