#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/FindResult.h"
#include "photo-engine/disk/FinderOptions.h"
#include "photo-engine/disk/FoundLibrary.h"
#include "photo-engine/disk/LibraryFinder.h"
#include "photo-engine/scan/LibraryComparison.h"
#include "photo-engine/scan/LibraryScanResult.h"
#include "photo-engine/scan/LibraryScanner.h"

class QString;

namespace snapwarden {

// The engine calls the model makes, each a blocking call run on a worker
// thread. The live gateway calls the photo engine; tests put a scripted one
// in its place. Implementations are shared by worker threads, so they keep
// no unguarded state.
class EngineGateway {
public:
    virtual ~EngineGateway() = default;
    // Never throws.
    virtual FindResult find(const FinderOptions& options, const std::shared_ptr<CancelToken>& cancel,
                            const LibraryFinder::OnFound& onFound) = 0;
    // Throws ReadError (cancelled when the token was set).
    virtual LibraryScanResult scan(const std::filesystem::path& library, const std::shared_ptr<CancelToken>& cancel,
                                   const LibraryScanner::Progress& progress, double stallTimeout) = 0;
    virtual LibraryComparison compare(const LibraryScanResult& source, const LibraryScanResult& other) = 0;
    virtual std::optional<FoundLibrary> inspect(const std::filesystem::path& folder) = 0;

    static std::shared_ptr<EngineGateway> live();
};

// The open panel for choosing a library or a folder copied from one. On
// Linux a Photos library is a plain folder, so the live picker chooses
// folders. Runs on the GUI thread; none when the user cancels.
class LibraryPicker {
public:
    virtual ~LibraryPicker() = default;
    virtual std::optional<std::filesystem::path> chooseLibrary() = 0;
    // The folder to export into ("Choose Folder"); may make new folders.
    virtual std::optional<std::filesystem::path> chooseExportFolder() = 0;
};

// Tells assistive technology that something finished.
class Announcer {
public:
    virtual ~Announcer() = default;
    virtual void announce(const QString& text) = 0;
};

// Keeps the computer from going to sleep while long work runs. `begin`
// answers a handle that `end` releases; a missing service is a silent no-op.
class ActivityInhibitor {
public:
    virtual ~ActivityInhibitor() = default;
    virtual std::shared_ptr<void> begin(const QString& reason) = 0;
    virtual void end(std::shared_ptr<void> handle) = 0;
};

// Every time limit of the model, so that tests can shrink them.
struct AppTimings {
    using ms = std::chrono::milliseconds;
    double stallLimit = 180.0;        // seconds a scan, compare or export may wait on a silent disk
    double diskLimit = 20.0;          // seconds for one disk question while the export sheet is open
    ms stopSlowAfter = ms(3000);      // a stop still pending this long is shown as slow
    ms giveUpAfter = ms(12000);       // ... and this much later the scan is given up
    ms accessProbeInterval = ms(1500);  // the onboarding's access probe
};

}  // namespace snapwarden
