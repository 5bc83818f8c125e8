/*
 * Lists folders and classifies paths in trees on disks that may hang. list() runs readDirectory()
 * on a detached thread and shares a reference-counted ListBox with it, so the waiter can give up
 * after its limit while the thread still writes into a live box. kind(path, root) combines lstat,
 * realpath and isWithin to keep a path's resolved target inside a root. openProbe opens a path
 * without following links to test whether it can be read. Status failures map to Kind values, and
 * listing failures to ListError cases.
 */
#include "recovery-engine/sources/VantorFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Thread.h"

namespace vantor::VantorFS {

namespace {

// A listing thread only reads a folder; it needs little stack.
constexpr std::size_t listingStackSize = 512u * 1024u;

// Computed once in the ListError constructor, so the noexcept what() only returns a stored
// pointer; e.g. other with "Input/output error" prints as other("Input/output error").
std::string printedForm(ListError::Case c, const std::string& message) {
    switch (c) {
    case ListError::Case::other: return "other(\"" + message + "\")";
    case ListError::Case::denied: return "denied";
    case ListError::Case::missing: return "missing";
    case ListError::Case::timedOut: return "timedOut";
    }
    // Reached only for a value outside the enumeration.
    return "other";
}

Kind kindOfStatus(int rc, const struct stat& st) {
    // Reads errno left by the failed stat or lstat, so nothing may run between that call and this
    // one. ENOENT, ENOTDIR, ELOOP and every other non-permission error become missing.
    if (rc != 0) return (errno == EPERM || errno == EACCES) ? Kind::permissionDenied : Kind::missing;
    if (S_ISREG(st.st_mode)) return Kind::regularFile;
    if (S_ISDIR(st.st_mode)) return Kind::directory;
    return Kind::other;
}

// What the listing thread and its waiter share; the thread owns a reference,
// so an abandoned listing writes into a box that is still alive.
struct ListBox {
    platform::Signal done;
    std::optional<Listing> outcome;  // written once, before `done` is set
};

}  // namespace

ListError::ListError(Case c, std::string systemMessage)
    : case_(c), systemMessage_(std::move(systemMessage)), printed_(printedForm(case_, systemMessage_)) {}

Listing readDirectory(const std::filesystem::path& folder) {
    // With O_DIRECTORY, a path that names a non-folder fails with ENOTDIR and is reported as
    // missing below.
    const int fd = platform::openNoAtime(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == EPERM || error == EACCES) return ListError(ListError::Case::denied);
        if (error == ENOENT || error == ENOTDIR) return ListError(ListError::Case::missing);
        return ListError::other(std::strerror(error));
    }
    // On success, fdopendir takes over fd and closedir closes it; on failure the fd is still open,
    // hence the explicit close.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        close(fd);
        return ListError::other(std::strerror(error));
    }
    struct Entry {
        std::string key;  // NFC form: the sort key
        std::string name;
    };
    std::vector<Entry> entries;
    // An error while reading ends the listing with what was read so far.
    while (const dirent* e = readdir(dir)) {
        const std::string_view raw(e->d_name);
        if (raw == "." || raw == "..") continue;
        // Repaired before NFC so normalization always sees valid UTF-8; callers get the repaired
        // but uncomposed name.
        std::string name = platform::text::repairUTF8(raw);
        std::string key = platform::text::nfc(name);
        entries.push_back({std::move(key), std::move(name)});
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Ties on the NFC key, such as composed and decomposed spellings of one name, are broken
        // by the raw name, so the order never depends on readdir's order.
        return a.key != b.key ? a.key < b.key : a.name < b.name;
    });
    Names names;
    names.reserve(entries.size());
    for (Entry& e : entries) names.push_back(std::move(e.name));
    return names;
}

Names list(const std::filesystem::path& folder, double timeout) {
    // Clamps the limit to 0.01 to 1e7 seconds; NaN fails the >= test and becomes 0.01.
    if (!(timeout >= 0.01)) timeout = 0.01;  // also for NaN
    timeout = std::min(timeout, 1.0e7);
    auto box = std::make_shared<ListBox>();
    try {
        // The lambda holds its own copies of the shared pointer and the path, so neither dangles
        // when list() returns first on a time-out.
        platform::startDetachedThread(listingStackSize, [box, folder] {
            box->outcome = readDirectory(folder);
            box->done.set();
        });
    } catch (const std::system_error& e) {
        // A thread that cannot be started is reported as an `other` listing error carrying the
        // system's text.
        throw ListError::other(std::strerror(e.code().value()));
    }
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout));
    if (!box->done.waitFor(limit)) throw ListError(ListError::Case::timedOut);
    // outcome is written before done is set, so once the wait succeeds the dereference always sees
    // a value.
    if (auto* error = std::get_if<ListError>(&*box->outcome)) throw *error;
    return std::get<Names>(std::move(*box->outcome));
}

Kind kind(const std::filesystem::path& path) {
    struct stat st{};
    const int rc = ::stat(path.c_str(), &st);
    return kindOfStatus(rc, st);
}

Kind linkKind(const std::filesystem::path& path) {
    struct stat st{};
    const int rc = ::lstat(path.c_str(), &st);
    return kindOfStatus(rc, st);
}

std::optional<std::filesystem::path> realPath(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
}

bool isWithin(const std::string& resolved, const std::string& resolvedRoot) {
    // Equal paths count as inside. Otherwise '/' is appended unless present, so "/a/b" contains
    // "/a/b/c" but not "/a/bc", and root "/" contains every absolute path.
    if (resolved == resolvedRoot) return true;
    const std::string prefix = resolvedRoot.ends_with('/') ? resolvedRoot : resolvedRoot + "/";
    return resolved.starts_with(prefix);
}

Kind kind(const std::filesystem::path& path, const std::filesystem::path& resolvedRoot) {
    const Kind first = linkKind(path);
    // lstat comes first: a missing or refused final component is reported without resolving
    // anything.
    if (first == Kind::missing || first == Kind::permissionDenied) return first;
    const auto resolved = realPath(path);
    // When realpath fails, stat tells a refused component apart from a broken link or a missing
    // target; the latter two become missing.
    if (!resolved) return kind(path) == Kind::permissionDenied ? Kind::permissionDenied : Kind::missing;
    // A path whose resolved target leaves the root reads as `other`, the same answer as for
    // something that is neither file nor folder.
    if (!isWithin(resolved->native(), resolvedRoot.native())) return Kind::other;
    return kind(*resolved);
}

Kind openProbe(const std::filesystem::path& path) {
    const int fd = platform::openNoAtime(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0) {
        close(fd);
        return Kind::regularFile;
    }
    if (errno == ELOOP) return Kind::other;  // O_NOFOLLOW met a symbolic link
    if (errno == EPERM || errno == EACCES) return Kind::permissionDenied;
    return Kind::missing;
}

}  // namespace vantor::VantorFS
