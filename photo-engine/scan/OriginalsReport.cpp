/*
 * Provides JSON coding for found files, statuses and reasons, with each enum written as one fixed
 * name from a table. Also builds the sentence the user reads for an entry, and the counts and byte
 * totals over a report's entries. Text decoding returns nullopt on unknown names, and JSON
 * decoding goes through `enumFromJSON` with a label naming the type.
 */
#include "photo-engine/scan/OriginalsReport.h"

#include <array>

#include <nlohmann/json.hpp>

#include "photo-engine/reading/EnumText.h"

namespace snapwarden {

namespace {

// One name per `Status` enumerator (six), listed in declaration order.
constexpr std::array<std::string_view, 6> statusNames = {
    "present", "presentSizeDiffers", "referenced", "derivativeOnly", "missing", "unchecked"};

// One name per `MissingReason` enumerator (eight), listed in declaration order.
constexpr std::array<std::string_view, 8> reasonNames = {
    "onlyInCloud", "sharedAlbumItem", "referencedFileGone", "notFound",
    "emptyFile",   "accessDenied",    "refusedLocation",    "folderUnreadable"};

}  // namespace

void to_json(nlohmann::json& j, const ResolvedFile& file) {
    j = nlohmann::json{{"path", file.path}, {"size", file.size}};
}

// `at` throws when "path" or "size" is absent, so a partial object is never decoded silently.
void from_json(const nlohmann::json& j, ResolvedFile& file) {
    file.path = j.at("path").get<std::string>();
    file.size = j.at("size").get<std::int64_t>();
}

std::string_view toString(OriginalEntry::Status status) { return detail::enumText(statusNames, status); }
std::optional<OriginalEntry::Status> originalStatusFromString(std::string_view text) {
    return detail::enumFromText<OriginalEntry::Status>(statusNames, text);
}
std::string_view toString(OriginalEntry::MissingReason reason) { return detail::enumText(reasonNames, reason); }
std::optional<OriginalEntry::MissingReason> missingReasonFromString(std::string_view text) {
    return detail::enumFromText<OriginalEntry::MissingReason>(reasonNames, text);
}

void to_json(nlohmann::json& j, OriginalEntry::Status status) { j = std::string(toString(status)); }
void from_json(const nlohmann::json& j, OriginalEntry::Status& status) {
    status = detail::enumFromJSON<OriginalEntry::Status>(statusNames, j, "OriginalEntry.Status");
}
void to_json(nlohmann::json& j, OriginalEntry::MissingReason reason) { j = std::string(toString(reason)); }
void from_json(const nlohmann::json& j, OriginalEntry::MissingReason& reason) {
    reason = detail::enumFromJSON<OriginalEntry::MissingReason>(reasonNames, j, "OriginalEntry.MissingReason");
}

// Companions stay empty and all flags stay false.
OriginalEntry OriginalEntry::bare(Status status, std::optional<MissingReason> reason) {
    OriginalEntry entry;
    entry.status = status;
    entry.reason = reason;
    return entry;
}

// `isStillOfVideo` is tested before the status and overrides it. Reasons without a phrase of their
// own fall back to the plain missing text. For example, `derivativeOnly` with `sharedAlbumItem`
// reads "…the original is missing", and `missing` without a reason reads the same as `notFound`.
// The final return covers values outside the enum.
std::string OriginalEntry::statusText() const {
    using R = MissingReason;
    if (isStillOfVideo) {
        return reason == R::onlyInCloud ? "Only a still picture of this video here: the video stayed in iCloud (Optimize Storage)"
                                        : "Only a still picture of this video here: the video is missing";
    }
    switch (status) {
        case Status::present:
            return partnerMissing ? "Original present, but its Live Photo video or paired file is not in this copy"
                                  : "Original present";
        case Status::presentSizeDiffers:
            return "Original present, but its size differs from the database, so it may be damaged";
        case Status::referenced:
            return "Original present outside the library";
        case Status::derivativeOnly:
            if (reason == R::onlyInCloud) return "Only a smaller copy here: the original stayed in iCloud (Optimize Storage)";
            if (reason == R::emptyFile) return "Only a smaller copy here: the original file is there but empty";
            if (reason == R::accessDenied) return "Only a smaller copy found: macOS refused access to the folder of the original";
            if (reason == R::folderUnreadable) return "Only a smaller copy found: the folder of the original could not be read";
            return "Only a smaller copy here: the original is missing";
        case Status::missing:
            if (!reason) return "Missing: not in this copy of the library";
            switch (*reason) {
                case R::onlyInCloud:
                    return "Missing: the original stayed in iCloud (Optimize Storage) and is not in this copy";
                case R::sharedAlbumItem:
                    return "Missing: this is a shared album item, which is not stored as an original";
                case R::referencedFileGone:
                    return "Missing: the library only pointed at a file elsewhere, and that file is not there";
                case R::emptyFile:
                    return "Missing: the file is there but empty";
                case R::accessDenied:
                    return "Not read: macOS refused access to the file or its folder. This can usually be fixed";
                case R::refusedLocation:
                    return "Not read: the library points at a file outside itself, in a place or of a type Snapwarden does not read";
                case R::folderUnreadable:
                    return "Not checked: its folder could not be read";
                case R::notFound:
                    break;
            }
            return "Missing: not in this copy of the library";
        case Status::unchecked:
            return reason == R::folderUnreadable ? "Not checked: its folder could not be read" : "Not checked";
    }
    return "Not checked";
}

// The pointer refers into `entries` and is valid only until the map changes.
const OriginalEntry* OriginalsReport::entry(std::int64_t pk) const {
    auto it = entries.find(pk);
    return it == entries.end() ? nullptr : &it->second;
}

int OriginalsReport::count(OriginalEntry::Status status) const {
    int n = 0;
    for (const auto& [pk, e] : entries) n += e.status == status;
    return n;
}

// Entries with no reason never match.
int OriginalsReport::count(OriginalEntry::MissingReason reason) const {
    int n = 0;
    for (const auto& [pk, e] : entries) n += e.reason == reason;
    return n;
}

int OriginalsReport::onlyInCloudCount() const { return count(OriginalEntry::MissingReason::onlyInCloud); }

int OriginalsReport::outsideLibraryCount() const {
    int n = 0;
    for (const auto& [pk, e] : entries) n += e.isOutsideLibrary;
    return n;
}

int OriginalsReport::partnerMissingCount() const {
    int n = 0;
    for (const auto& [pk, e] : entries) n += e.partnerMissing;
    return n;
}

// Adds the size of `file` for every status, including the smaller copy of `derivativeOnly`
// entries, plus all companions, in 64 bits.
std::int64_t OriginalsReport::foundBytes() const {
    std::int64_t total = 0;
    for (const auto& [pk, e] : entries) {
        if (e.file) total += e.file->size;
        for (const auto& c : e.companions) total += c.size;
    }
    return total;
}

}  // namespace snapwarden
