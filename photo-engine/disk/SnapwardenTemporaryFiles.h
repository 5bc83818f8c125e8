#pragma once

#include <string_view>

namespace snapwarden {

// The application's temporary folders: its own root folder, named after its
// bundle identifier, in the system's temporary directory, holding one session
// folder per running process (see courtleaf::TemporaryStorage).
namespace SnapwardenTemporaryFiles {

inline constexpr std::string_view folderName = "app.snapwarden.Snapwarden";

// Sets the temporary storage's folder name to `folderName`, the first time it
// is reached in the process (safe against concurrent first use); later calls
// do nothing. The makers of private working folders call it first, so that
// their folders lie under the application's root even without a launch.
void ensureConfigured();

// At launch: configures, sets the given name (the same name again changes
// nothing) and removes the session folders that earlier runs left behind.
void prepareAtLaunch(std::string_view name);

// Ends this process's session: its folder is removed and its lock released.
void endSession();

}  // namespace SnapwardenTemporaryFiles
}  // namespace snapwarden
