#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/ChunkCopy.h"
#include "photo-engine/disk/DiskPatience.h"

namespace snapwarden {

// Waits of the private database copy. The defaults are the real ones; tests pass smaller.
struct DatabaseCopyTiming {
    PatienceTiming patience;
    double pauseSlice = 0.1;       // the one pause before a copy is made again...
    int pauseSlices = 20;          // ...in slices, looking at the cancel token
    double volumeLookSpan = 3.0;   // how long a look at a read error watches the volume
    double volumeLookPause = 0.2;  // between two looks
    double volumeLookLimit = 5.0;  // the stall limit of one look
};

// What the private database copy asks outside the library; tests put their
// own in place.
struct DatabaseCopyProbes {
    // Free bytes for new files where the path lies; absent skips the check.
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> freeBytes;

    static DatabaseCopyProbes standard();
};

// The private copy of one library's database: "database/Photos.sqlite" with
// its "-wal" and "-shm" files, copied into a new working folder of the
// temporary storage, where every later step (opening, checking, salvaging)
// works. The library is only examined (lstat, statvfs, realpath) and read by
// chunked copies, each under a guarded run, and never written; a database
// that Photos keeps changing is copied again, up to `attempts` times.
//
// Failures that stop the copy are thrown as ReadError, and leave no working
// folder behind; milder trouble is recorded on the copy (notes, badBytes,
// walUnreadable, didNotSettle). The copy owns its folder: it is removed with
// the object. Used by one reader at a time; the fields never change after
// construction.
class PrivateDatabaseCopy final {
public:
    using Timing = DatabaseCopyTiming;
    using Probes = DatabaseCopyProbes;

    static constexpr std::int64_t headroom = 67'108'864;  // 64 MiB kept free beyond the files
    static constexpr std::string_view folderPrefix = "photos-db";

    // `library`: the library package folder. `stallTimeout`: the stall limit
    // of every guarded run. `cancel` may be null. `attempts`: copies made
    // while the database keeps changing (below 1 counts as 1). `hooks` go to
    // every file copy. `onSilence` (may be empty) is told when the copy starts
    // and stops waiting for the disk. Throws ReadError.
    PrivateDatabaseCopy(const std::filesystem::path& library, double stallTimeout,
                        std::shared_ptr<CancelToken> cancel, int attempts, ChunkCopy::Hooks hooks,
                        std::function<void(bool)> onSilence, const Timing& timing = {},
                        const Probes& probes = Probes::standard());
    ~PrivateDatabaseCopy();
    PrivateDatabaseCopy(const PrivateDatabaseCopy&) = delete;
    PrivateDatabaseCopy& operator=(const PrivateDatabaseCopy&) = delete;

    // The working folder "photos-db-<UUID>" and the copied database in it.
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& database() const { return database_; }
    // Sentences for the user about what the copy lacks, in the order they arose.
    const std::vector<std::string>& notes() const { return notes_; }
    // Bytes of the database file that could not be read; zeros in the copy.
    std::int64_t badBytes() const { return badBytes_; }
    // The library's "-wal" file could not be read: the newest changes are missing.
    bool walUnreadable() const { return walUnreadable_; }
    // The database changed during every copy that was made.
    bool didNotSettle() const { return didNotSettle_; }

    // Removes the working folder with everything in it (a rebuilt database
    // too). Throws std::filesystem::filesystem_error when that fails.
    void remove();

    static constexpr std::string_view changingNote =
        "Photos kept changing this library while it was read, so the newest changes may be missing. "
        "Quit Photos and scan again for an exact result.";
    static constexpr std::string_view walNote =
        "The library's -wal file could not be read, so the newest changes are missing.";

private:
    class Maker;

    std::filesystem::path folder_;
    std::filesystem::path database_;
    std::vector<std::string> notes_;
    std::int64_t badBytes_ = 0;
    bool walUnreadable_ = false;
    bool didNotSettle_ = false;
};

}  // namespace snapwarden
