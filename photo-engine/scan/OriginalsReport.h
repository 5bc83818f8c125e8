#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Date.h"

namespace snapwarden {

// One file found for a photo: its absolute path as found and its size.
struct ResolvedFile {
    std::string path;
    std::int64_t size = 0;

    friend bool operator==(const ResolvedFile&, const ResolvedFile&) = default;
};

// Coded as {"path": ..., "size": ...}.
void to_json(nlohmann::json& j, const ResolvedFile& file);
void from_json(const nlohmann::json& j, ResolvedFile& file);

// What the originals check found for one photo's original.
struct OriginalEntry {
    enum class Status { present, presentSizeDiffers, referenced, derivativeOnly, missing, unchecked };
    enum class MissingReason {
        onlyInCloud,
        sharedAlbumItem,
        referencedFileGone,
        notFound,
        emptyFile,
        accessDenied,
        refusedLocation,
        folderUnreadable,
    };

    Status status = Status::unchecked;
    std::optional<MissingReason> reason;
    // The original found, or for `derivativeOnly` the smaller copy found.
    std::optional<ResolvedFile> file;
    // Files that belong with the original (Live Photo video, other files named after the photo).
    std::vector<ResolvedFile> companions;
    bool isStillOfVideo = false;
    bool isOutsideLibrary = false;
    bool partnerMissing = false;
    // For `refusedLocation`: the path the database gives, which was not read.
    std::optional<std::string> refusedPath;

    // The short phrase the user reads for this entry (no full stop).
    std::string statusText() const;

    // An entry with only a status and a reason: no file, no flags.
    static OriginalEntry bare(Status status, std::optional<MissingReason> reason = std::nullopt);

    friend bool operator==(const OriginalEntry&, const OriginalEntry&) = default;
};

std::string_view toString(OriginalEntry::Status status);
std::optional<OriginalEntry::Status> originalStatusFromString(std::string_view text);
std::string_view toString(OriginalEntry::MissingReason reason);
std::optional<OriginalEntry::MissingReason> missingReasonFromString(std::string_view text);

// Coded as their single raw text; decoding accepts exactly the raw texts.
void to_json(nlohmann::json& j, OriginalEntry::Status status);
void from_json(const nlohmann::json& j, OriginalEntry::Status& status);
void to_json(nlohmann::json& j, OriginalEntry::MissingReason reason);
void from_json(const nlohmann::json& j, OriginalEntry::MissingReason& reason);

// The result of one check of a library's originals folders.
struct OriginalsReport {
    // How the check ended. `text` says why for the two incomplete kinds and is
    // empty for `complete`.
    struct State {
        enum class Kind { interrupted, partlyUnreadable, complete };
        Kind kind = Kind::complete;
        std::string text;

        static State interrupted(std::string text) { return {Kind::interrupted, std::move(text)}; }
        static State partlyUnreadable(std::string text) { return {Kind::partlyUnreadable, std::move(text)}; }
        static State complete() { return {}; }

        bool isInterrupted() const { return kind == Kind::interrupted; }
        bool isPartlyUnreadable() const { return kind == Kind::partlyUnreadable; }
        bool isComplete() const { return kind == Kind::complete; }

        friend bool operator==(const State&, const State&) = default;
    };

    // One group of files of no photo, all named after one UUID.
    struct UnknownFile {
        std::string uuid;       // the 36-character prefix as written in the file names
        std::string directory;  // the subfolder of "originals" that holds the files
        ResolvedFile main;
        std::vector<ResolvedFile> companions;
        std::optional<platform::Date> modified;

        friend bool operator==(const UnknownFile&, const UnknownFile&) = default;
    };

    // One entry per asset, keyed by the asset's pk.
    std::map<std::int64_t, OriginalEntry> entries;
    State state;
    std::vector<UnknownFile> unknownFiles;       // groups with at least one non-empty file
    std::vector<UnknownFile> emptyUnknownFiles;  // groups whose files are all empty
    std::vector<std::string> unreadableFolders;  // library-relative, ascending, no duplicates
    std::vector<std::string> deniedFolders;      // library-relative, ascending, no duplicates

    // The entry of an asset, or null.
    const OriginalEntry* entry(std::int64_t pk) const;

    int count(OriginalEntry::Status status) const;
    int count(OriginalEntry::MissingReason reason) const;
    int onlyInCloudCount() const;
    int outsideLibraryCount() const;
    int partnerMissingCount() const;
    // Sizes of every file found, companions included.
    std::int64_t foundBytes() const;

    friend bool operator==(const OriginalsReport&, const OriginalsReport&) = default;
};

}  // namespace snapwarden
