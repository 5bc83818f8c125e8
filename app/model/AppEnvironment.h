#pragma once

#include <filesystem>
#include <functional>

#include "photo-engine/disk/FinderOptions.h"

namespace snapwarden {

// What the model asks of the system for two decisions: where to look for
// libraries, and whether the program may read everything in the home folder.
// Both functions may be called on any thread, any number of times; nothing is
// cached.
struct AppEnvironment {
    std::function<FinderOptions()> finder;
    std::function<bool()> fullDiskAccess;

    // The one live environment of the process (made once, thread-safe).
    // Linux has no Full Disk Access gate: the live answer is always true, so
    // the home folder and the backup folders of every volume are searched.
    static const AppEnvironment& live();
};

// The home folder of the user this program runs as ($HOME, else the password
// database).
std::filesystem::path userHomeFolder();

// The macOS-style probe: tries to open one file that only Full Disk Access
// opens ("Library/Application Support/com.apple.TCC/TCC.db", else
// "Library/Safari/CloudTabs.db" when only that exists). True when the open
// succeeds; reads nothing. Opened non-blocking and without becoming a
// controlling terminal, so a FIFO or device at that path cannot hang the caller.
bool probeFullDiskAccess(const std::filesystem::path& home);

// The address of macOS's Full Disk Access settings. Kept for the texts that
// name it; nothing on Linux opens it.
inline constexpr const char* fullDiskAccessSettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// Does nothing on Linux: there is no such settings pane, and the views hide
// the buttons that would call it.
void openFullDiskAccessSettings();

// Whether this platform has a Full Disk Access gate the user could change
// (false on Linux; the views hide what only makes sense with one).
inline constexpr bool platformHasFullDiskAccessGate = false;

}  // namespace snapwarden
