#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/FindResult.h"
#include "photo-engine/disk/FinderOptions.h"
#include "photo-engine/disk/FoundLibrary.h"
#include "photo-engine/disk/VolumeInfo.h"

namespace snapwarden {

// Finds the Photos libraries a person may want to save: in chosen folders, in
// the home folders, in Time Machine backups and on the mounted volumes. Every
// disk step is a guarded run, so a sleeping or vanished disk becomes a message
// instead of a frozen search. Never writes, never reads a file's contents.
class LibraryFinder {
public:
    using OnFound = std::function<void(const FoundLibrary&)>;

    FinderOptions options;

    explicit LibraryFinder(FinderOptions options) : options(std::move(options)) {}

    // Searches on the calling thread until done or cancelled (the token is
    // read between steps). `onFound` is called on this thread for each library
    // as it is recorded, in discovery order; the result holds them in their
    // final order. Never throws.
    FindResult find(const std::shared_ptr<CancelToken>& cancel = nullptr, const OnFound& onFound = {}) const;

    // Whether a folder is a Photos library, of which layout, and whether the
    // system lets us at it. Looks at names, kinds, sizes, dates and one
    // extended attribute; opens nothing but the database (and closes it at
    // once). No time limit of its own: callers facing a possibly hanging disk
    // run it in a guarded run.
    static std::optional<FoundLibrary> inspect(const std::filesystem::path& candidate,
                                               const FoundLibrary::Origin& origin);

    // The sentences for a library the system refused access to, with advice
    // about the volume's ownership setting where that can help.
    static std::string accessRefusedMessage(const std::optional<VolumeInfo>& volume);

    // The extended attribute that marks a folder as excluded from backups, as
    // Linux shows a Mac volume's attribute (its namespace first).
    static const std::vector<std::string>& backupExclusionAttributes();
};

}  // namespace snapwarden
