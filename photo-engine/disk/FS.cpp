/*
 * Reads the local filesystem on Linux for the photo engine: it classifies paths by stat mode or
 * errno, and it lists folders into a shared box that another thread can read while the listing
 * runs. It also sorts entries by composed-name order, decides which media files outside the
 * library may be read, and opens files or folders beneath a folder without following symbolic
 * links. Listing reports progress through an optional Heartbeat and takes test hooks that inject
 * read or stat errors. Opens prefer openat2 with RESOLVE_BENEATH and fall back to a
 * component-by-component walk when openat2 is unavailable.
 */
#include "photo-engine/disk/FS.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/Files.h"
#include "platform/Text.h"

namespace snapwarden::FS {

namespace {

// Anything that is neither a plain file nor a folder, such as a link seen through lstat, a device,
// a FIFO or a socket, is special.
Kind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return Kind::regular;
    if (S_ISDIR(mode)) return Kind::directory;
    return Kind::special;
}

// Permission errors read as denied, and absent paths (including a file used as a folder on the
// way) read as missing; every other errno, such as EIO or ELOOP, reads as unavailable.
Kind kindOfError(int code) {
    switch (code) {
    case EPERM:
    case EACCES: return Kind::denied;
    case ENOENT:
    case ENOTDIR: return Kind::missing;
    default: return Kind::unavailable;
    }
}

ListFailure failureOfError(int code) {
    switch (kindOfError(code)) {
    case Kind::denied: return ListFailure::denied();
    case Kind::missing: return ListFailure::missing();
    // Only the unavailable case keeps the errno for the caller.
    default: return ListFailure::unavailable(code);
    }
}

// Path pieces between "/", empty pieces dropped.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // For example "/a//b/" gives {"a", "b"}; the loop runs once more with start equal to the size,
    // so a trailing piece is still taken, then stops at size + 1.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool isCloudFolder(std::string_view name) {
    const auto& folders = cloudFolders();
    return std::find(folders.begin(), folders.end(), name) != folders.end();
}

// Whether `path` is `root` or lies below it ("/" boundary).
bool isAtOrBelow(std::string_view path, std::string_view root) {
    if (path == root) return true;
    if (!root.empty() && root.back() == '/') return path.starts_with(root);
    // The byte after the root must be '/', so "/various" is not below "/var" while "/var/log" is;
    // a root ending in '/', such as "/", needs only the prefix.
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::optional<std::string> realPath(const std::filesystem::path& path) {
    // With a null buffer realpath allocates the result, which is copied and then freed; failure
    // gives nullopt.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

bool isASCII(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::string_view toString(Kind kind) {
    switch (kind) {
    case Kind::missing: return "missing";
    case Kind::regular: return "regular";
    case Kind::directory: return "directory";
    case Kind::special: return "special";
    case Kind::denied: return "denied";
    case Kind::unavailable: return "unavailable";
    }
    // Reached only for a value outside the enumerators.
    return "unavailable";
}

PartialList ListBox::snapshot() {
    // Copies under the lock, so a reader on another thread gets a consistent list while
    // partialList is still appending.
    std::lock_guard<std::mutex> guard(lock);
    return list;
}

Kind kind(const std::filesystem::path& path, bool followLinks) {
    struct stat st;
    // With followLinks false the link itself is classified, which kindOfMode reports as special.
    const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return kindOfError(errno);
    return kindOfMode(st.st_mode);
}

std::optional<std::int64_t> regularFileSize(const std::filesystem::path& path) {
    struct stat st;
    // Uses lstat, so a link to a file gives no size; anything other than a regular file gives
    // nullopt.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

void sortByName(std::vector<Entry>& entries) {
    // Code-point order of the composed forms: canonically equivalent names
    // compare equal, and UTF-8 byte order is code-point order. An ASCII name
    // is its own composed form, so only other names need composing.
    std::vector<std::string> composed(entries.size());  // sized once: the keys below point into it
    std::vector<std::string_view> keys(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (isASCII(entries[i].name)) {
            keys[i] = entries[i].name;
        } else {
            composed[i] = platform::text::nfc(entries[i].name);
            keys[i] = composed[i];
        }
    }
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The stable sort keeps names that compose to the same key in listing order, so "é" written as
    // e plus a combining accent and as one code point sort together in the order readdir gave
    // them.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

std::variant<PartialList, ListFailure> partialList(const std::filesystem::path& folder,
                                                   const std::shared_ptr<Heartbeat>& beat,
                                                   const std::shared_ptr<ListBox>& box,
                                                   const ListHooks& hooks) {
    // O_DIRECTORY refuses anything but a folder before it is opened, and
    // O_NONBLOCK keeps even that refusal from waiting on a FIFO.
    const int fd = platform::openNoAtime(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd < 0) return failureOfError(errno);
    // On success the DIR owns fd and closedir closes it; on failure fd is still ours, hence the
    // explicit close after errno is saved.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        const int code = errno;
        ::close(fd);
        return failureOfError(code);
    }
    // Entries are stat'ed relative to this descriptor, so they resolve inside the opened folder
    // even if its path changes meanwhile.
    const int dirFD = ::dirfd(dir.get());

    std::size_t index = 0;
    int readError = 0;
    for (;;) {
        // readdir returns null both at the end and on error; clearing errno first tells them
        // apart, with 0 meaning the end.
        errno = 0;
        if (hooks.readFault) {
            // A test hook can fail the read before the index-th item, where the count includes "."
            // and "..".
            if (const int fault = hooks.readFault(index)) {
                readError = fault;
                break;
            }
        }
        const dirent* item = ::readdir(dir.get());
        if (!item) {
            readError = errno;
            break;
        }
        ++index;
        const std::string_view raw(item->d_name);
        if (raw == "." || raw == "..") continue;

        struct stat st;
        int statusError = hooks.statusFault ? hooks.statusFault(raw) : 0;
        // AT_SYMLINK_NOFOLLOW makes a link an entry of its own, classified as special, rather than
        // its target.
        if (statusError == 0 && ::fstatat(dirFD, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            statusError = errno;
        }
        if (statusError == 0) {
            Entry entry;
            // The display name goes through repairUTF8 only when non-ASCII, while rawName keeps
            // the bytes exactly as read for reopening.
            entry.name = isASCII(raw) ? std::string(raw) : platform::text::repairUTF8(raw);
            entry.rawName = std::filesystem::path(raw);
            entry.kind = kindOfMode(st.st_mode);
            entry.size = static_cast<std::int64_t>(st.st_size);
            // Only whole seconds of the modification time are kept; tv_nsec is dropped.
            entry.modified = platform::Date::fromUnix(static_cast<double>(st.st_mtim.tv_sec));
            std::lock_guard<std::mutex> guard(box->lock);
            // Each entry is published to the box as soon as it is read, so snapshot() shows the
            // progress of a listing that later stalls.
            box->list.entries.push_back(std::move(entry));
        } else if (statusError != ENOENT && statusError != ENOTDIR) {
            // An entry that vanished meanwhile is simply left out.
            std::lock_guard<std::mutex> guard(box->lock);
            // Each failing entry overwrites box->list.code, so the last error code wins.
            if (statusError == EPERM || statusError == EACCES) {
                ++box->list.deniedEntries;
            } else {
                ++box->list.badEntries;
            }
            box->list.code = statusError;
        }
        // Beats once per entry that got this far, so a large folder that keeps progressing does
        // not look silent.
        if (beat) beat->beat();
    }

    PartialList answer;
    {
        std::lock_guard<std::mutex> guard(box->lock);
        if (readError != 0) {
            // The entries read so far stay; stoppedEarly and the code tell the caller that the
            // list is incomplete.
            box->list.stoppedEarly = true;
            box->list.code = readError;
        }
        answer = box->list;
    }
    // Sorting happens on the copy, so the box keeps listing order.
    sortByName(answer.entries);
    return answer;
}

std::variant<std::vector<Entry>, ListFailure> list(const std::filesystem::path& folder,
                                                   const std::shared_ptr<Heartbeat>& beat,
                                                   const ListHooks& hooks) {
    auto box = std::make_shared<ListBox>();
    auto result = partialList(folder, beat, box, hooks);
    if (auto* failure = std::get_if<ListFailure>(&result)) return *failure;
    auto& partial = std::get<PartialList>(result);
    // Stricter than partialList: an entry that failed with a non-permission error, or an early
    // stop, fails the whole listing, while entries that were only denied are left out silently.
    if (partial.badEntries > 0 || partial.stoppedEarly) return ListFailure::unavailable(partial.code);
    return std::move(partial.entries);
}

const std::unordered_set<std::string>& mediaExtensions() {
    static const std::unordered_set<std::string> extensions{
        "jpg", "jpeg", "jpe", "heic", "heif", "hif", "png", "gif", "tif", "tiff", "bmp",
        "webp", "avif", "jp2", "psd", "pdf", "dng", "cr2", "cr3", "crw", "nef", "nrw",
        "arw", "srf", "sr2", "raf", "orf", "rw2", "pef", "srw", "x3f", "erf", "mrw",
        "dcr", "kdc", "3fr", "mef", "mos", "rwl", "iiq", "mov", "mp4", "m4v", "avi",
        "3gp", "3g2", "mpg", "mpeg", "mts", "m2ts", "mkv", "webm", "dv", "wmv"};
    return extensions;
}

const std::vector<std::string>& refusedRoots() {
    // Paths at or below these roots are refused by admittedOutsidePath unless
    // isReadableUnderRefusedRoot exempts them.
    static const std::vector<std::string> roots{
        "/Library", "/System", "/usr", "/bin", "/sbin", "/etc", "/dev", "/cores",
        "/Applications", "/private/etc", "/private/var/db", "/private/var/root",
        "/private/var/log",
        // The Linux system's own folders: kernel views (/proc/self/cwd leads
        // anywhere), boot files, root's home, variable and run-time state,
        // libraries.
        "/proc", "/sys", "/boot", "/root", "/var", "/run", "/lib", "/lib32", "/lib64", "/libx32", "/snap",
        "/efi", "/lost+found"};
    return roots;
}

bool isReadableUnderRefusedRoot(std::string_view path) {
    // Removable disks and network shares are mounted below /run.
    if (isAtOrBelow(std::string(path), "/run/media")) return true;
    const std::string_view user = "/run/user/";
    if (path.rfind(user, 0) != 0) return false;
    // For "/run/user/1000/gvfs/share/a.jpg" the digits "1000" are read and the path is checked
    // against "/run/user/1000/gvfs"; "/run/user/x/gvfs" has no digits and is not exempt.
    std::size_t at = user.size();
    const std::size_t digits = at;
    while (at < path.size() && path[at] >= '0' && path[at] <= '9') ++at;
    if (at == digits) return false;
    return isAtOrBelow(std::string(path), std::string(path.substr(0, at)) + "/gvfs");
}

const std::vector<std::string>& cloudFolders() {
    static const std::vector<std::string> folders{"CloudStorage", "Mobile Documents"};
    return folders;
}

bool isInCloudFolder(const std::filesystem::path& path) {
    const auto parts = components(path.native());
    // Looks for Users/<name>/Library/<cloud folder> anywhere in the path, so i starts at 2 and
    // Library is never the last piece.
    for (std::size_t i = 2; i + 1 < parts.size(); ++i) {
        if (parts[i] == "Library" && parts[i - 2] == "Users" && isCloudFolder(parts[i + 1])) return true;
    }
    return false;
}

bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root) {
    const auto real = realPath(path);
    if (!real) return true;
    return isAtOrBelow(*real, root.native());
}

std::optional<std::filesystem::path> admittedOutsidePath(const std::filesystem::path& path) {
    ResolvedFolder none;
    // Without a caller's cache, each call resolves the parent folder afresh.
    return admittedOutsidePath(path, none);
}

std::optional<std::filesystem::path> admittedOutsidePath(const std::filesystem::path& path, ResolvedFolder& last) {
    const std::string extension = path.extension().native();
    // extension() includes the dot, so fewer than two characters means no usable extension;
    // "IMG_1.JPG" gives ".JPG", which is looked up as "jpg".
    if (extension.size() < 2) return std::nullopt;
    if (!mediaExtensions().contains(platform::text::lowercased(std::string_view(extension).substr(1)))) {
        return std::nullopt;
    }
    // The path as given counts as well as the resolved one: the kernel's
    // views resolve elsewhere (/proc/self/cwd is the current folder).
    const std::string given = path.lexically_normal().native();
    if (!isReadableUnderRefusedRoot(given)) {
        for (const auto& root : refusedRoots()) {
            if (isAtOrBelow(given, root)) return std::nullopt;
        }
    }

    const std::string folder = path.parent_path().native();
    // Caches the parent's resolution, failures included, so a run of files from one folder calls
    // realpath only once.
    if (!last.known || last.folder != folder) {
        last.folder = folder;
        last.resolved = realPath(folder);
        last.known = true;
    }
    const auto& parent = last.resolved;
    if (!parent) return std::nullopt;
    // Only the parent is resolved; the file name is appended as given, so a link in the last
    // component is not resolved here.
    std::string resolved = *parent;
    if (resolved.empty() || resolved.back() != '/') resolved += '/';
    resolved += path.filename().native();

    // Checked again after resolution, since a link in the parent can lead into a refused root.
    if (!isReadableUnderRefusedRoot(resolved)) {
        for (const auto& root : refusedRoots()) {
            if (isAtOrBelow(resolved, root)) return std::nullopt;
        }
    }

    const auto parts = components(resolved);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // A hidden component refuses the path unless it is .timemachine;
        // Users/<name>/Library/CloudStorage/x.jpg is admitted, but
        // Users/<name>/Library/Caches/x.jpg and a path ending at Library are refused.
        if (parts[i].starts_with('.') && parts[i] != ".timemachine") return std::nullopt;
        if (i >= 2 && parts[i] == "Library" && parts[i - 2] == "Users") {
            if (i + 1 == parts.size() || !isCloudFolder(parts[i + 1])) return std::nullopt;
        }
    }
    return std::filesystem::path(resolved);
}

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// One component at a time, each opened without following a link; ".." and
// empty components are refused.
int walkBeneath(int folderFD, const std::filesystem::path& relative, int flags) {
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        const std::string name = part.native();
        if (name.empty() || name == "/" || name == ".") continue;
        // ".." is refused with EXDEV, the error openat2 gives for an escape under RESOLVE_BENEATH,
        // and a path with no components gives EISDIR.
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        parts.push_back(name);
    }
    if (parts.empty()) {
        errno = EISDIR;
        return -1;
    }
    int at = folderFD;
    int owned = -1;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // Each intermediate folder is opened as O_PATH without following links, and the previous
        // one is closed, so at most one owned descriptor is held; "a/b/c.jpg" opens a, then b
        // closing a, then c.jpg closing b.
        const int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        if (owned >= 0) ::close(owned);
        if (next < 0) {
            // O_NOFOLLOW with O_DIRECTORY on a link fails with ENOTDIR, reported here as ELOOP.
            errno = error == ENOTDIR ? ELOOP : error;  // a link on the way reads as "not a folder"
            return -1;
        }
        owned = at = next;
    }
    const int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW);
    const int error = errno;
    if (owned >= 0) ::close(owned);
    // close may change errno, so the open's errno is restored for the caller.
    errno = error;
    return fd;
}

int openHow(int folderFD, const char* path, int flags, std::uint64_t resolve) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
    how.resolve = resolve;
    long fd;
    do {
        // Retried while a signal interrupts the call; O_NOFOLLOW is added to the flags as well as
        // the resolve restrictions.
        fd = ::syscall(SYS_openat2, folderFD, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
#else
    (void)folderFD, (void)path, (void)flags, (void)resolve;
    // Without openat2 at build time the call reports ENOSYS, which sends callers to walkBeneath.
    errno = ENOSYS;
    return -1;
#endif
}

template <class Open>
int withoutAccessTimes(Open&& open) {
    // O_NOATIME is refused (EPERM) on files that are not ours.
    int fd = open(readFlags | O_NOATIME);
    // O_NOATIME needs ownership of the file or privilege, so EPERM retries once without it.
    if (fd < 0 && errno == EPERM) fd = open(readFlags);
    return fd;
}

}  // namespace

int openBeneath(int folderFD, const std::filesystem::path& relative) {
    const std::string path = relative.relative_path().native();
    int fd = withoutAccessTimes([&](int flags) {
        return openHow(folderFD, path.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    });
    // ENOSYS means no openat2 and E2BIG means the kernel rejects this open_how size; either falls
    // back to the walk.
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG))
        fd = withoutAccessTimes([&](int flags) { return walkBeneath(folderFD, relative, flags); });
    return fd;
}

int openFolderWithoutLinks(const std::filesystem::path& absolute) {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return -1;
    const std::string path = absolute.relative_path().native();
    int fd;
    // An empty relative path means the absolute path was "/", so "/" is simply opened again.
    if (path.empty()) {
        fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        fd = openHow(root, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
        if (fd < 0 && (errno == ENOSYS || errno == E2BIG))
            fd = walkBeneath(root, absolute.relative_path(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    const int error = errno;
    ::close(root);
    errno = error;
    return fd;
}

int openWithoutLinks(const std::filesystem::path& absolute) {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return -1;
    // The root descriptor is closed whatever the outcome, with the open's errno kept for the
    // caller.
    const int fd = openBeneath(root, absolute.relative_path());
    const int error = errno;
    ::close(root);
    errno = error;
    return fd;
}

}  // namespace snapwarden::FS
