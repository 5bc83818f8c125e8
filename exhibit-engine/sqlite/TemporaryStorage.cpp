#include "exhibit-engine/sqlite/TemporaryStorage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/UUID.h"

namespace courtleaf::TemporaryStorage {

namespace fs = std::filesystem;

namespace {

constexpr const char* lockFileName = ".session.lock";
constexpr const char* legacyPrefixes[] = {"Courtleaf-Backup-", "courtleaf-sqlite-"};

[[noreturn]] void fail(const char* what, const fs::path& path, int errorNumber) {
    throw fs::filesystem_error(what, path, std::error_code(errorNumber, std::generic_category()));
}

// The temporary directory is shared between users: a folder we keep private
// copies in must be a real folder (not a link someone planted), ours, and
// closed to everyone else, or another user could read or swap what we write.
// `fd` is the folder opened without following a link.
void requirePrivateFolder(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot inspect temporary folder", path, errno);
    if (!S_ISDIR(st.st_mode)) fail("temporary folder is not a folder", path, ENOTDIR);
    // Only our own folder is tightened: run as root, a mode change would
    // succeed on another user's folder, which is not ours to change.
    if (st.st_uid != ::geteuid()) fail("temporary folder is not private to this user", path, EPERM);
    if ((st.st_mode & 07777) != 0700) {
        ::fchmod(fd, 0700);  // a folder of ours left wider
        if (::fstat(fd, &st) != 0) fail("cannot inspect temporary folder", path, errno);
    }
    if ((st.st_mode & 07777) != 0700) fail("temporary folder is not private to this user", path, EPERM);
}

// Opens a folder we just made or found, refusing a link in its place.
platform::UniqueFD openFolder(int dirfd, const fs::path& name, const fs::path& shownPath) {
    platform::UniqueFD fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            fail("temporary folder is a link, not a folder", shownPath, ELOOP);
        fail("cannot open temporary folder", shownPath, err);
    }
    return fd;
}

// The root: made with its intermediate folders when missing, then checked.
platform::UniqueFD makeRoot(const fs::path& root) {
    fs::create_directories(root.parent_path());
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create temporary folder", root, errno);
    platform::UniqueFD fd = openFolder(AT_FDCWD, root, root);
    requirePrivateFolder(fd.get(), root);
    return fd;
}

bool ownedFolderOrEntry(const fs::path& path, bool mustBeFolder) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (mustBeFolder && !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == ::geteuid();
}

std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    return entries;
}

bool removeEntry(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

// The process that made a session: the number its name begins with
// ("<pid>-<8 hex>"); none for another name.
std::optional<pid_t> ownerOf(const fs::path& session) {
    const std::string name = session.filename().native();
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 10) return std::nullopt;
    long long pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        pid = pid * 10 + (name[i] - '0');
    }
    if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool processIsRunning(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether a session may still be in use. Its lock is the first sign; but a
// session that a live process released (a new folder name) or is still
// setting up holds no lock while its working folders are in use, so a
// session whose owner still runs stays too. A session whose lock file cannot
// be opened (none, a link, not a folder at all) and whose owner is gone is
// not alive.
bool isLiveSession(const fs::path& session) {
    platform::UniqueFD fd(::open((session / lockFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
        ::flock(fd.get(), LOCK_UN);
    }
    const auto owner = ownerOf(session);
    return owner && *owner != ::getpid() && processIsRunning(*owner);
}

// A fresh private root when the usual one cannot be used (a link or another
// user's folder planted there): "<tmp>/<name>-XXXXXX", 0700.
platform::UniqueFD makeFallbackRoot(const fs::path& usual, const std::string& why, fs::path& root) {
    std::string pattern = usual.native() + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) fail("cannot create temporary folder", fs::path(pattern), errno);
    root = fs::path(pattern);
    std::fprintf(stderr, "snapwarden: the temporary folder %s cannot be used (%s); using %s instead\n",
                 usual.c_str(), why.c_str(), root.c_str());
    platform::UniqueFD fd = openFolder(AT_FDCWD, root, root);
    requirePrivateFolder(fd.get(), root);
    return fd;
}

}  // namespace

SessionState& SessionState::shared() {
    // Never destroyed: a detached thread may still ask for a folder at exit.
    static SessionState* state = new SessionState;
    return *state;
}

void SessionState::releaseSession() {
    std::lock_guard guard(lock);
    if (lockFD >= 0) {
        ::flock(lockFD, LOCK_UN);
        ::close(lockFD);
    }
    lockFD = -1;
    url.reset();
}

void setFolderName(std::string_view name) {
    std::string trimmed = platform::text::trimWhitespaceAndNewlines(name);
    if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
        trimmed.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return;
    SessionState& state = SessionState::shared();
    {
        std::lock_guard guard(state.lock);
        if (state.name == trimmed) return;
        state.name = std::move(trimmed);
    }
    state.releaseSession();
}

std::string folderName() {
    SessionState& state = SessionState::shared();
    std::lock_guard guard(state.lock);
    return state.name;
}

fs::path systemTemporaryDirectory() {
    const char* tmp = ::getenv("TMPDIR");
    return fs::path(tmp && *tmp ? tmp : "/tmp");
}

fs::path rootDirectory() { return systemTemporaryDirectory() / folderName(); }

namespace {

// The session folder, made and locked when there is none; the caller holds
// the state's lock.
fs::path sessionLocked(SessionState& state) {
    struct stat st {};
    if (state.url && ::lstat(state.url->c_str(), &st) == 0) return *state.url;

    fs::path root = systemTemporaryDirectory() / state.name;
    platform::UniqueFD rootFD;
    if (state.fallbackRoot && state.fallbackRoot->parent_path() == root.parent_path()) {
        try {
            rootFD = openFolder(AT_FDCWD, *state.fallbackRoot, *state.fallbackRoot);
            requirePrivateFolder(rootFD.get(), *state.fallbackRoot);
            root = *state.fallbackRoot;
        } catch (const fs::filesystem_error&) {
            rootFD = platform::UniqueFD();
            state.fallbackRoot.reset();
        }
    }
    if (!rootFD) {
        try {
            rootFD = makeRoot(root);
        } catch (const fs::filesystem_error& error) {
            // Something planted at the root (a link, another user's folder)
            // must neither stop every read nor be changed: a private folder
            // of our own takes its place.
            const int code = error.code().value();
            if (code != ELOOP && code != EPERM && code != ENOTDIR) throw;
            fs::path fallback;
            rootFD = makeFallbackRoot(root, error.code().message(), fallback);
            state.fallbackRoot = fallback;
            root = fallback;
        }
    }

    const std::string sessionName = std::to_string(::getpid()) + "-" + platform::newUUIDString().substr(0, 8);
    const fs::path session = root / sessionName;
    if (::mkdirat(rootFD.get(), sessionName.c_str(), 0700) != 0)
        fail("cannot create session folder", session, errno);
    platform::UniqueFD sessionFD = openFolder(rootFD.get(), sessionName, session);
    requirePrivateFolder(sessionFD.get(), session);

    if (state.lockFD >= 0) ::close(state.lockFD);
    int lockFD = ::openat(sessionFD.get(), lockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFD >= 0) {
        ::fchmod(lockFD, 0600);
        ::flock(lockFD, LOCK_EX | LOCK_NB);
    }
    state.lockFD = lockFD;
    state.url = session;
    return session;
}

}  // namespace

fs::path sessionDirectory() {
    SessionState& state = SessionState::shared();
    std::lock_guard guard(state.lock);
    return sessionLocked(state);
}

fs::path makeWorkingDirectory(std::string_view prefix) {
    // Made through the session folder's descriptor under the lock: a session
    // folder that vanished is made again as a locked, private session, never
    // recreated on the way with the umask's mode and no lock.
    SessionState& state = SessionState::shared();
    std::lock_guard guard(state.lock);
    const std::string name = std::string(prefix) + "-" + platform::newUUIDString();
    for (int attempt = 0;; ++attempt) {
        const fs::path session = sessionLocked(state);
        platform::UniqueFD sessionFD(::open(session.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sessionFD || ::mkdirat(sessionFD.get(), name.c_str(), 0700) != 0) {
            const int code = errno;
            if ((code == ENOENT || code == ENOTDIR || code == ELOOP) && attempt == 0) {
                state.url.reset();  // gone between the look and the open: a new session
                continue;
            }
            fail("cannot create working folder", session / name, code);
        }
        platform::UniqueFD folderFD = openFolder(sessionFD.get(), name, session / name);
        ::fchmod(folderFD.get(), 0700);
        return session / name;
    }
}

void endSession() {
    SessionState& state = SessionState::shared();
    std::lock_guard guard(state.lock);
    // The folder goes first, so that no other process sweeps it while we still remove it.
    if (state.url) removeEntry(*state.url);
    if (state.lockFD >= 0) {
        ::flock(state.lockFD, LOCK_UN);
        ::close(state.lockFD);
    }
    state.lockFD = -1;
    state.url.reset();
}

int removeStaleSessions() {
    SessionState& state = SessionState::shared();
    std::optional<fs::path> current;
    {
        std::lock_guard guard(state.lock);
        if (state.url) current = state.url->lexically_normal();
    }
    fs::path root;
    {
        std::lock_guard guard(state.lock);
        root = systemTemporaryDirectory() / state.name;
    }

    int removed = 0;
    // Only a root that is really ours is swept: a link planted in its place
    // must not make us delete what it leads to.
    if (ownedFolderOrEntry(root, true)) {
        for (const fs::path& entry : entriesOf(root)) {
            if (current && entry.lexically_normal() == *current) continue;
            if (isLiveSession(entry)) continue;
            if (removeEntry(entry)) ++removed;
        }
    }

    bool underDefaultName;
    {
        std::lock_guard guard(state.lock);
        underDefaultName = state.name == defaultFolderName;
    }
    if (underDefaultName) {
        // Leftovers of the older engine, which kept its copies directly in the
        // temporary directory. Another user's are not ours to remove.
        for (const fs::path& entry : entriesOf(systemTemporaryDirectory())) {
            const std::string name = entry.filename().native();
            bool legacy = false;
            for (const char* prefix : legacyPrefixes) legacy = legacy || name.starts_with(prefix);
            if (legacy && ownedFolderOrEntry(entry, false) && removeEntry(entry)) ++removed;
        }
    }
    return removed;
}

}  // namespace courtleaf::TemporaryStorage
