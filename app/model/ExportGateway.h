#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/DiskLook.h"
#include "photo-engine/export/ExportOptions.h"
#include "photo-engine/export/ExportOutcome.h"
#include "photo-engine/export/ExportPlan.h"
#include "photo-engine/export/ExportRunRecords.h"
#include "photo-engine/export/UnfinishedExport.h"
#include "photo-engine/scan/LibraryScanResult.h"

namespace snapwarden {

// The export engine calls the model makes, each blocking, each run on a
// worker thread. Tests put a scripted one in place of the live one.
class ExportGateway {
public:
    // What a look at a destination found.
    struct DestinationLook {
        std::optional<DiskLook::Destination> facts;  // none: no answer within the limit
        // The unfinished exports of the library there, in the exporter's
        // order. An entry of the looked-at plan is kept only when it is the
        // very folder the exporter would continue.
        std::vector<UnfinishedExport> unfinished;
    };

    virtual ~ExportGateway() = default;
    virtual ExportPlan plan(const LibraryScanResult& scan, const ExportOptions& options) = 0;
    virtual DestinationLook lookAt(const std::filesystem::path& destination, const std::string& libraryName,
                                   const std::string& planID, double limit) = 0;
    virtual bool isReachableFolder(const std::filesystem::path& folder, double limit) = 0;
    virtual ExportOutcome exportTo(const LibraryScanResult& scan, const ExportOptions& options,
                                   const std::filesystem::path& destination, const std::shared_ptr<CancelToken>& cancel,
                                   const ExportProgressCallback& progress) = 0;

    static std::shared_ptr<ExportGateway> live();

    // The folder the exporter would write into for this destination, library
    // and plan, and whether it would continue it; none when the disk did not
    // answer within `limit` seconds.
    struct FolderChoice {
        std::filesystem::path root;
        bool resumed = false;
    };
    static std::optional<FolderChoice> folderChoice(const std::filesystem::path& destination,
                                                    const std::string& libraryName, const std::string& planID,
                                                    double limit);
};

// Which volume holds a folder, as a text that stays the same across mounts of
// the same disk: its file-system UUID where udev knows one, else the device
// with the mount point. Empty when the path cannot be reached.
std::string volumeIdentity(const std::filesystem::path& folder);

}  // namespace snapwarden
