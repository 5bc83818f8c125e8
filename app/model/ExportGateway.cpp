/*
 * Implements the live export gateway over the photo engine's planner and exporter, and adds two
 * helpers for the model. lookAt gathers a destination's disk facts and its unfinished exports, and
 * calls folderChoice so that an unfinished export of the current plan is kept only when it is the
 * exact folder the exporter would resume. folderChoice does its disk work on a detached thread and
 * gives up after the limit, so a hanging disk costs the caller at most that long. volumeIdentity
 * names a folder's volume in a way that survives remounts.
 */
#include "app/model/ExportGateway.h"

#include <sys/stat.h>

#include <system_error>

#include "photo-engine/export/ExportPlanner.h"
#include "photo-engine/export/Exporter.h"
#include "platform/Mounts.h"
#include "platform/Thread.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {

class LiveExport final : public ExportGateway {
public:
    ExportPlan plan(const LibraryScanResult& scan, const ExportOptions& options) override {
        return ExportPlanner::plan(scan, options);
    }

    DestinationLook lookAt(const fs::path& destination, const std::string& libraryName, const std::string& planID,
                           double limit) override {
        DestinationLook look;
        look.facts = DiskLook::destination(destination, limit);
        auto found = Exporter::findUnfinishedExports(destination, libraryName, limit);
        // When the unfinished exports cannot be listed, the look carries only the facts and an
        // empty list.
        if (!found) return look;
        // Only the folder the exporter itself would pick can be continued.
        const auto choice = folderChoice(destination, libraryName, planID, limit);
        // Entries of other plans are kept. An entry of this plan stays only if the exporter would
        // resume that same folder, compared after standardizing both paths, and a timed-out
        // folderChoice drops every such entry.
        for (auto& entry : *found) {
            if (entry.planID == planID) {
                if (!choice || !choice->resumed) continue;
                if (Exporter::standardized(entry.folder) != Exporter::standardized(choice->root)) continue;
            }
            look.unfinished.push_back(std::move(entry));
        }
        return look;
    }

    bool isReachableFolder(const fs::path& folder, double limit) override {
        return DiskLook::isReachableFolder(folder, limit);
    }

    ExportOutcome exportTo(const LibraryScanResult& scan, const ExportOptions& options, const fs::path& destination,
                           const std::shared_ptr<CancelToken>& cancel, const ExportProgressCallback& progress) override {
        // A fresh exporter per run shares no state with other runs. Copies are verified, free
        // space is checked, and the stall limit is fixed at 180 seconds here.
        Exporter exporter;
        exporter.scan = scan;
        exporter.options = options;
        exporter.settings.verifyCopies = true;
        exporter.settings.stallTimeout = 180.0;
        exporter.settings.checkFreeSpace = true;
        return exporter.exportTo(destination, cancel, progress);
    }
};

}  // namespace

std::shared_ptr<ExportGateway> ExportGateway::live() {
    static const auto gateway = std::make_shared<LiveExport>();
    return gateway;
}

std::optional<ExportGateway::FolderChoice> ExportGateway::folderChoice(const fs::path& destination,
                                                                      const std::string& libraryName,
                                                                      const std::string& planID, double limit) {
    // Co-owned by the caller and the thread, so a thread still running after the caller gave up
    // writes into memory it still holds.
    struct Shared {
        platform::Signal done;
        std::mutex lock;
        FolderChoice choice;
    };
    auto shared = std::make_shared<Shared>();
    platform::startDetachedThread(1024 * 1024, [shared, destination, libraryName, planID] {
        fs::path in = destination;
        // As the exporter: an unfinished export folder chosen itself is worked beside.
        const std::string name = in.filename().string();
        const std::string suffix = Exporter::incompleteSuffix;
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            Exporter::readState(in))
            in = in.parent_path();
        const auto free = Exporter::freeFolderName(in, Exporter::folderBaseName(libraryName), planID);
        {
            std::lock_guard guard(shared->lock);
            shared->choice = {free.root, free.resumed};
        }
        shared->done.set();
    });
    // limit is in seconds: 20 becomes a 20000 ms wait. On timeout the thread keeps running, and
    // its answer is never read.
    if (!shared->done.waitFor(std::chrono::milliseconds(static_cast<long long>(limit * 1000)))) return std::nullopt;
    std::lock_guard guard(shared->lock);
    return shared->choice;
}

std::string volumeIdentity(const fs::path& folder) {
    const auto mount = platform::mountOf(folder);
    if (!mount) return {};
    // udev's by-uuid links name the file system, whatever it is mounted as.
    std::error_code ec;
    struct stat device {};
    // Only a mount whose source is a block device is looked up. The by-uuid link with the same
    // device number names it; anything else falls back to source, mount point and device numbers.
    const bool hasDevice = ::stat(mount->source.c_str(), &device) == 0 && S_ISBLK(device.st_mode);
    if (hasDevice) {
        for (const auto& link : fs::directory_iterator("/dev/disk/by-uuid", ec)) {
            struct stat target {};
            if (::stat(link.path().c_str(), &target) == 0 && S_ISBLK(target.st_mode) && target.st_rdev == device.st_rdev)
                return "uuid:" + link.path().filename().string();
        }
    }
    return "device:" + mount->source + "@" + mount->mountPoint.string() + "#" + std::to_string(mount->major) + ":" +
           std::to_string(mount->minor);
}

}  // namespace snapwarden
