#pragma once

#include <array>
#include <cstdint>
#include <deque>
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
        // The entries decided so far, in the order they were decided (a later
        // one for the same key replaces an earlier one). Kept as a list while
        // the walk runs; the check makes them the report's entries in one go,
        // which is much cheaper than growing a sorted map one entry at a time.
        std::vector<std::pair<std::int64_t, OriginalEntry>> decided;

        // A copy of the report with the decided entries in it; when `take`,
        // the shared object is emptied instead of copied.
        OriginalsReport collect(bool take);
    };

    // The regular files of one listing (kept in listing order), by exact
    // name, by case-folded name (a later entry replaces an earlier one) and
    // by the upper-cased first 36 characters of the name (in listing order).
    // The lookups point into `files`, so an index is moved, never copied.
    class DirIndex {
    public:
        DirIndex() = default;
        explicit DirIndex(std::vector<FS::Entry> entries);
        DirIndex(DirIndex&&) = default;
        DirIndex& operator=(DirIndex&&) = default;
        DirIndex(const DirIndex&) = delete;
        DirIndex& operator=(const DirIndex&) = delete;

        const FS::Entry* byName(std::string_view name) const;
        const FS::Entry* byLowerName(std::string_view foldedName) const;
        // The entries under a key made by uuidKey(), in listing order.
        std::vector<const FS::Entry*> byUUID(std::string_view key) const;
        // The same without collecting them.
        template <typename Visit>
        void forEachWithUUID(std::string_view key, Visit visit) const {
            for (std::uint32_t i = firstWithUUID(key); i != noFile; i = nextOfUUID[i]) visit(files[i]);
        }
        // uuidKey() of an asset's UUID: a view of the UUID itself when it is
        // already upper case, else of `storage`.
        static std::string_view uuidKeyOf(const Asset& asset, std::string& storage);

        const std::vector<FS::Entry>& entries() const { return files; }
        // Hands the regular files over; the index is empty afterwards.
        std::vector<FS::Entry> takeEntries();

    private:
        static constexpr std::uint32_t noFile = UINT32_MAX;
        std::uint32_t firstWithUUID(std::string_view key) const;

        // Open-addressed tables of file numbers plus one (0: empty slot); no
        // allocation per file, which matters for folders of many thousands.
        std::vector<FS::Entry> files;
        std::vector<std::uint32_t> nameSlots;
        std::vector<std::uint32_t> uuidSlots;     // the first file of each UUID
        std::vector<std::string_view> uuidKeys;  // per file; empty for names under 36 bytes
        std::vector<std::uint32_t> nextOfUUID;   // per file: the next file of its UUID, or none
        std::vector<std::uint32_t> lastOfUUID;   // per first file: the last file of its UUID
        // Folded names are made on the first lookup that needs them: most
        // originals are found under their exact name. An ASCII name is its
        // own key, folded while hashing and comparing.
        mutable std::vector<std::uint32_t> lowerSlots;
        mutable std::vector<std::string_view> lowerKeys;
        mutable std::vector<char> lowerIsName;
        mutable bool madeLowerNames = false;
        // Keys that are not the names themselves; a deque keeps their places
        // when it grows.
        mutable std::deque<std::string> madeKeys;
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
        bool complete = false;  // a listing without bad, refused or missed entries
    };

    class Walk;

    // The note for a check that ended while some places could not be read or
    // were refused; none when there is nothing to say.
    static std::optional<std::string> unreadableNote(const OriginalsReport& report, bool databaseIntact);

    // The entry of a file a library places outside itself; the path is read
    // only when the disk layer admits it. Runs on a guarded run's thread.
    static OriginalEntry outsideEntry(const Asset& asset, const std::string& path);
    // The same for one of many files checked in a row: folders resolved for
    // the previous file are not resolved again.
    static OriginalEntry outsideEntry(const Asset& asset, const std::string& path, FS::ResolvedFolder& lastFolder);

    // What groups files outside the library for the stall rule: the mount
    // point (of the given ones) that holds the path, found without touching
    // the disk; without a matching mount point other than "/", the first two
    // path components.
    static std::string placeKey(const std::string& path, const std::vector<std::string>& mountPoints);
    // The same with each mount point already split by pathComponents().
    static std::string placeKey(const std::string& path, const std::vector<std::string>& mountPoints,
                                const std::vector<std::vector<std::string>>& splitMountPoints);
};

// The non-empty components of a path.
std::vector<std::string> pathComponents(std::string_view path);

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
