#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/reading/LibrarySnapshot.h"
#include "photo-engine/reading/ScanProgress.h"
#include "photo-engine/scan/LibraryScanResult.h"
#include "photo-engine/scan/OriginalsInspector.h"

namespace snapwarden {

// The engine's single entry for looking at one library: reads it, checks its
// originals and joins both into one result. Blocks the calling thread.
class LibraryScanner {
public:
    using Progress = std::function<void(const ScanProgress&)>;
    // The read step: the library folder, the token, the progress function and
    // the stall limit; answers the snapshot or throws ReadError.
    using ReadStep = std::function<LibrarySnapshot(const std::filesystem::path& library,
                                                   std::shared_ptr<CancelToken> cancel, const Progress& progress,
                                                   double stallTimeout)>;

    // The stall limit handed to the library reader; the application uses 180.
    double stallTimeout = 180.0;
    // Replaces the library reader (tests, or a build without it). Empty: the
    // library reader of the reading engine.
    ReadStep readStep;
    // The originals check; its stall limit is set from `stallTimeout` by every
    // scan. The other fields are test seams.
    OriginalsInspector inspector;

    LibraryScanner() = default;
    explicit LibraryScanner(double stallTimeout) : stallTimeout(stallTimeout) {}

    // Throws ReadError (ReadError::cancelled() when the token is set once the
    // check has returned).
    LibraryScanResult scan(const std::filesystem::path& library, std::shared_ptr<CancelToken> cancel = nullptr,
                           Progress progress = nullptr) const;

    // The stall limit of the originals check for a scanner limit.
    static double originalsLimit(double stallTimeout);

    // Words for the files of no photo of an intact library, or recovered
    // photos made from them when the database was damaged.
    static void addOriginalsNotes(LibrarySnapshot& snapshot, OriginalsReport& report);
};

}  // namespace snapwarden
