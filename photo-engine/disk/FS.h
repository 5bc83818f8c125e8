#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "photo-engine/disk/Heartbeat.h"
#include "platform/Date.h"

namespace snapwarden {

// The photo engine's small file-system toolkit: kinds of paths, folder
// listings that survive unreadable entries, and the path tests that decide
// which places the engine may read. Everything here only reads; FIFOs and
// devices are examined by status, never opened. All calls may block on the
// disk: callers facing a possibly hanging disk call them in a guarded run.
namespace FS {

enum class Kind { missing, regular, directory, special, denied, unavailable };
std::string_view toString(Kind kind);

struct Entry {
    std::string name;             // as the folder lists it, repaired to valid UTF-8
    std::filesystem::path rawName;  // the name's own bytes, to reach it on disk
    Kind kind = Kind::special;    // regular, directory or special
    std::int64_t size = 0;        // as the file system reports it, for any kind
    platform::Date modified;      // whole seconds; the fraction is dropped
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct PartialList {
    std::vector<Entry> entries;
    int badEntries = 0;     // entries that could not be examined, not for permission
    int deniedEntries = 0;  // entries refused for permission
    bool stoppedEarly = false;  // the folder could not be read to its end
    std::int32_t code = 0;      // the last error number met; 0 when none
};

struct ListFailure {
    enum class Kind { unavailable, denied, missing };
    Kind kind = Kind::unavailable;
    std::int32_t code = 0;  // the error number, for `unavailable`

    static ListFailure unavailable(std::int32_t code) { return {Kind::unavailable, code}; }
    static ListFailure denied() { return {Kind::denied, 0}; }
    static ListFailure missing() { return {Kind::missing, 0}; }
    friend bool operator==(const ListFailure&, const ListFailure&) = default;
};

// Where a listing keeps what it found so far. Shared (std::shared_ptr) between
// the listing thread and a caller that may stop waiting for it; `list` is only
// touched under `lock`.
class ListBox {
public:
    std::mutex lock;
    PartialList list;

    // A consistent copy of what is listed so far, in folder order.
    PartialList snapshot();
};

// Test seams for listings: faults a test cannot make on a healthy disk.
struct ListHooks {
    // Called before each read of the next entry (0-based count of entries
    // read so far); a non-zero error number makes that read fail.
    std::function<int(std::size_t index)> readFault;
    // Called before an entry's status is taken; a non-zero error number makes
    // the status fail. May block, to imitate a hanging disk.
    std::function<int(std::string_view name)> statusFault;
};

Kind kind(const std::filesystem::path& path, bool followLinks);
std::optional<std::int64_t> regularFileSize(const std::filesystem::path& path);

// Lists a folder into `box`, beating `beat` (may be null) after every entry.
// Answers a copy of the box sorted by name (canonically equivalent names
// compare equal; the sort is stable), or a failure when the folder cannot be
// opened (the box is then untouched).
std::variant<PartialList, ListFailure> partialList(const std::filesystem::path& folder,
                                                   const std::shared_ptr<Heartbeat>& beat,
                                                   const std::shared_ptr<ListBox>& box,
                                                   const ListHooks& hooks = {});

// The complete listing: a bad entry or an early stop is `unavailable(code)`;
// entries refused for permission are simply absent.
std::variant<std::vector<Entry>, ListFailure> list(const std::filesystem::path& folder,
                                                   const std::shared_ptr<Heartbeat>& beat,
                                                   const ListHooks& hooks = {});

// Sorts entries by name as the listings answer them.
void sortByName(std::vector<Entry>& entries);

// 54 lower-case extensions of photos and videos. The export and the originals
// check use the same set (see photoVideoExtensions below).
const std::unordered_set<std::string>& mediaExtensions();
// System folders never read outside a library, in this order.
const std::vector<std::string>& refusedRoots();
// Places below a refused root that stay readable: /run/media and
// /run/user/<uid>/gvfs, where removable disks and network shares are mounted.
bool isReadableUnderRefusedRoot(std::string_view path);

// Opens a file for reading beneath a folder we hold open, following no link
// at any component and never leaving the folder (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; a walk one component at a time
// where the kernel lacks it). Never blocks on a FIFO; no access-time update
// where the kernel allows. A descriptor, or -1 with errno set (ELOOP for a
// link on the way, EXDEV for a way out).
int openBeneath(int folderFD, const std::filesystem::path& relative);
// The same from "/" for an absolute path: no component may be a link.
int openWithoutLinks(const std::filesystem::path& absolute);
// A folder (O_PATH, for the *at calls) reached from "/" without following a
// link at any component; -1 with errno set (ELOOP for a link on the way).
int openFolderWithoutLinks(const std::filesystem::path& absolute);
// A user's cloud-storage folders inside Library.
const std::vector<std::string>& cloudFolders();

bool isInCloudFolder(const std::filesystem::path& path);
// Whether the path, links resolved, is `root` or lies below it. `root` must
// already be a real path. A path that cannot be resolved answers true.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root);
// The resolved path of a file a library references outside itself, or
// nothing when it must not be read.
std::optional<std::filesystem::path> admittedOutsidePath(const std::filesystem::path& path);

// The last folder that admittedOutsidePath resolved, for a caller that checks
// many files of one folder in a row (one such run at a time; not shared
// between threads).
struct ResolvedFolder {
    std::string folder;
    std::optional<std::string> resolved;
    bool known = false;
};
// The same, resolving the parent folder only when it differs from the last one.
std::optional<std::filesystem::path> admittedOutsidePath(const std::filesystem::path& path, ResolvedFolder& last);

}  // namespace FS

// The photo and video extensions, under the name the export uses.
inline const std::unordered_set<std::string>& photoVideoExtensions() { return FS::mediaExtensions(); }

}  // namespace snapwarden
