/*
 * Points the shared temporary storage at the application's folder name once per process, so launch
 * cleanup and session end act under the application's own root folder.
 */
#include "photo-engine/disk/SnapwardenTemporaryFiles.h"

#include <mutex>

#include "exhibit-engine/sqlite/TemporaryStorage.h"

namespace snapwarden::SnapwardenTemporaryFiles {

void ensureConfigured() {
    static std::once_flag configured;
    // std::call_once makes concurrent first callers wait until one of them has set the name, and
    // later calls do nothing.
    std::call_once(configured, [] { courtleaf::TemporaryStorage::setFolderName(folderName); });
}

void prepareAtLaunch(std::string_view name) {
    ensureConfigured();
    // Set after ensureConfigured, so the name given at launch replaces the default, and stale
    // sessions are then looked for under it. The result of removeStaleSessions is discarded.
    courtleaf::TemporaryStorage::setFolderName(name);
    (void)courtleaf::TemporaryStorage::removeStaleSessions();
}

void endSession() { courtleaf::TemporaryStorage::endSession(); }

}  // namespace snapwarden::SnapwardenTemporaryFiles
