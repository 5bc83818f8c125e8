/*
 * Converts find-issue kinds to and from their text names, and hashes an issue by its kind and
 * message. findIssueKindFromString inverts toString by trying each kind in allKinds in turn, so
 * the two stay in step only while allKinds lists every kind.
 */
#include "photo-engine/disk/FindResult.h"

#include <functional>

namespace snapwarden {

namespace {

constexpr FindIssue::Kind allKinds[] = {
    FindIssue::Kind::permissionDenied, FindIssue::Kind::volumeUnresponsive, FindIssue::Kind::volumeGone,
    FindIssue::Kind::lockedVolume,     FindIssue::Kind::unfinished,         FindIssue::Kind::notALibrary,
    FindIssue::Kind::unreadable,
};

}  // namespace

std::string_view toString(FindIssue::Kind kind) {
    switch (kind) {
    case FindIssue::Kind::permissionDenied: return "permissionDenied";
    case FindIssue::Kind::volumeUnresponsive: return "volumeUnresponsive";
    case FindIssue::Kind::volumeGone: return "volumeGone";
    case FindIssue::Kind::lockedVolume: return "lockedVolume";
    case FindIssue::Kind::unfinished: return "unfinished";
    case FindIssue::Kind::notALibrary: return "notALibrary";
    case FindIssue::Kind::unreadable: return "unreadable";
    }
    // A value outside the enumerators, as a cast could make, reads as unreadable.
    return "unreadable";
}

std::optional<FindIssue::Kind> findIssueKindFromString(std::string_view text) {
    for (const auto kind : allKinds) {
        // Matching is exact and case-sensitive, so "PermissionDenied" answers none.
        if (toString(kind) == text) return kind;
    }
    return std::nullopt;
}

}  // namespace snapwarden

std::size_t std::hash<snapwarden::FindIssue>::operator()(const snapwarden::FindIssue& issue) const noexcept {
    const std::size_t seed = static_cast<std::size_t>(issue.kind);
    // Mixes the kind with the message's hash, the two fields the defaulted equality compares, so
    // equal issues hash alike.
    return seed ^ (std::hash<std::string>{}(issue.message) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
