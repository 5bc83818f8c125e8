#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/DiskPatience.h"
#include "photo-engine/disk/FS.h"
#include "photo-engine/reading/Asset.h"
#include "photo-engine/reading/LibrarySnapshot.h"
#include "photo-engine/reading/ScanProgress.h"
#include "photo-engine/scan/OriginalsReport.h"

namespace snapwarden {

// The check of a library's originals folders: for every photo of a snapshot,
// which file holds its original and in what state, plus the files that belong
// to no photo. It only lists folders, reads file status and resolves paths;
// every touch of the disk runs in a guarded run, so a sleeping or vanished
// disk ends the check with a sentence instead of a hang.
class OriginalsInspector {
public:
    using Progress = std::function<void(const ScanProgress&)>;

    // The longest silence of one look before it is given up, in seconds.
    double stallTimeout = 90.0;
    // Called with a folder's full path just before it is listed (on the
    // listing's thread). The application passes none.
    std::function<void(const std::string& path)> beforeListing;

    // Test seams; the defaults are the real values.
    FS::ListHooks listHooks;                 // faults inside listings
    std::function<void(const std::string& path)> beforeOutsideCheck;  // may block, like a dead drive
    // The mount points that tell one place of files outside the library from
    // another. Empty: the mount table of this machine, read once per check.
    std::function<std::vector<std::string>()> mountPoints;
    PatienceTiming timing;
    double volumeCheckLimit = 5.0;  // seconds for one check that the library's volume is still there
    double slowLookLimit = 5.0;     // the limit of a look once the check has met two stalls

    // Blocks the calling thread until the check ended or was given up. Never
    // fails: every outcome is in the report.
    OriginalsReport inspect(const LibrarySnapshot& snapshot, std::shared_ptr<CancelToken> cancel = nullptr,
                            Progress progress = nullptr) const;

    // Library-relative folders that hold originals, and smaller copies, in the
    // order they are searched.
    static const std::array<std::string_view, 3>& originalRoots();
    static const std::array<std::string_view, 3>& smallerCopyRoots();

    // Where the walk puts its results; shared with the walk's thread, which
    // may outlive the check when it is given up.
    struct Shared {
        std::mutex lock;
        OriginalsReport report;
    };

    // The regular files of one listing, by exact name, by case-folded name
    // (a later entry replaces an earlier one) and by the upper-cased first 36
    // characters of the name (in listing order).
    struct DirIndex {
        std::unordered_map<std::string, FS::Entry> byName;
        std::unordered_map<std::string, FS::Entry> byLowerName;
        std::unordered_map<std::string, std::vector<FS::Entry>> byUUID;

        DirIndex() = default;
        explicit DirIndex(const std::vector<FS::Entry>& entries);
    };

    // Why a walk stopped before its end.
    enum class StopReason { gone, cancelled, abandoned, silent };

    // What one look at a folder gave.
    struct Looked {
        enum class Kind { list, failed, escapes };
        Kind kind = Kind::list;
        FS::PartialList list;      // for `list`
        FS::ListFailure failure;   // for `failed`
    };

    // A look made into an index, with what it says about the folder.
    struct IndexedLook {
        DirIndex index;
        bool denied = false;
        bool gone = false;
        bool incomplete = false;
        bool escapes = false;
    };

    class Walk;

    // The note for a check that ended while some places could not be read or
    // were refused; none when there is nothing to say.
    static std::optional<std::string> unreadableNote(const OriginalsReport& report, bool databaseIntact);

    // The entry of a file a library places outside itself; the path is read
    // only when the disk layer admits it. Runs on a guarded run's thread.
    static OriginalEntry outsideEntry(const Asset& asset, const std::string& path);

    // What groups files outside the library for the stall rule: the mount
    // point (of the given ones) that holds the path, found without touching
    // the disk; without a matching mount point other than "/", the first two
    // path components.
    static std::string placeKey(const std::string& path, const std::vector<std::string>& mountPoints);
};

// Case-insensitive match key of a name: composed, then lower-cased by Unicode
// rules independent of locale.
std::string foldedName(std::string_view name);
// Upper-cased by Unicode rules independent of locale.
std::string upperCased(std::string_view text);
// The upper-cased first 36 characters of a name (names of at least 36 bytes).
std::string uuidKey(std::string_view name);
// The lower-cased text after the last "." of a name (none for ".name").
std::string lowerExtension(std::string_view name);
bool isVideoExtension(std::string_view lowerExtension);

}  // namespace snapwarden
