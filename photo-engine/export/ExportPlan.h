#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace snapwarden {

// One file of a planned copy: where it is read from and where its copy goes.
struct PlannedFile {
    std::string source;        // the path the originals check found
    std::string relativePath;  // "<folder>/<file name>", relative to the export folder
    std::int64_t size = 0;     // bytes, as the originals check found them

    friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

// One copy of one photo in one folder of the export. Its sidecar path is
// unique within a plan and serves as the item's key in the export folder's
// journal and try-last list.
struct PlannedItem {
    std::int64_t assetPK = 0;
    std::string assetUUID;
    std::optional<std::string> albumPath;  // "Folder / Album"; absent in the special folders
    std::vector<PlannedFile> files;        // main file first, then the companions in order
    std::string sidecarRelativePath;       // "<folder>/<stem>.xmp"
    bool isSmallerCopy = false;            // only Photos' smaller copy exists, and it is copied
    bool sizeDiffers = false;              // the original's size differs from what the library recorded

    const std::string& key() const { return sidecarRelativePath; }

    friend bool operator==(const PlannedItem&, const PlannedItem&) = default;
};

// A photo that has no planned copy, with the reason the user reads.
struct SkippedItem {
    std::int64_t assetPK = 0;
    std::string name;                     // original file name when known and not empty, else the file name
    std::vector<std::string> albumPaths;  // the chosen albums that list it
    std::string reason;

    friend bool operator==(const SkippedItem&, const SkippedItem&) = default;
};

// The planned folders, copies and skipped photos of one export. Plain data,
// compared by `id`: the same library, choices and files give the same id, so
// an unfinished export can be recognised and continued.
struct ExportPlan {
    std::string libraryName;
    std::vector<std::string> folders;  // relative paths to create, ascending, each once
    std::vector<PlannedItem> items;    // album items first, then the special folders
    std::vector<SkippedItem> skipped;  // in the snapshot's asset order
    std::vector<std::string> notes;    // sentences about the library's structure
    std::string id;                    // 64 lower-case hexadecimal digits

    // Bytes of every planned file; a photo copied into two folders counts twice.
    std::int64_t totalBytes() const;
    // Distinct photos among the items; a photo in several albums counts once.
    int assetCount() const;
};

}  // namespace snapwarden
