/*
 * Checks a chosen destination folder, creates its missing parts and writes files into it under
 * names that do not collide. The constructor resolves the destination through symbolic links. It
 * refuses a non-folder, the home's Library (except iCloud Drive), and the XDG data, config and
 * cache folders. It then makes the missing folders top down and records them in RecoveryJournal.
 * uniqueURL picks a free name from a per-name counter held in used_, a shared_ptr, so copies of a
 * folder share one counter. write creates the file exclusively, journals it before its bytes, and
 * on failure unlinks it only while it is still the same inode.
 */
#include "recovery-engine/recovery/RecoveryFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/Files.h"
#include "platform/Text.h"
#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/RecoverySeams.h"

namespace vantor {

namespace fs = std::filesystem;

namespace {

// realpath with a null buffer allocates the result, which is copied and then freed. It gives
// nullopt when the path does not exist or cannot be resolved.
std::optional<fs::path> realPath(const fs::path& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    fs::path out(real);
    std::free(real);
    return out;
}

fs::path absoluteOf(const fs::path& path) {
    std::error_code ec;
    fs::path made = fs::absolute(path, ec);
    // If the working directory cannot be read, the path comes back unchanged and may stay
    // relative.
    return ec ? path : made;
}

// "." components and empty ones dropped, ".." kept: the path the kernel walks.
fs::path withoutDots(const fs::path& path) {
    fs::path out = path.root_path();
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

// Lower case in the root locale; plain ASCII without a round trip through ICU.
std::string lowerText(std::string_view text) {
    // ASCII text is lowered byte by byte. Any byte of 0x80 or above sends the whole text to the
    // platform's Unicode lowercasing. Path checks are therefore case-insensitive:
    // "/Users/A/Library" matches "/users/a/library".
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    return platform::text::lowercased(text);
}

std::string lowerPath(const fs::path& path) { return lowerText(path.string()); }

bool equalsOrBelow(const std::string& path, const std::string& folder) {
    // The match must end at a component boundary: "/h/library/x" is below "/h/library", but
    // "/h/library2" is not.
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The folders where a Linux desktop keeps the apps' own data.
std::vector<std::string> xdgDataFolders(const fs::path& home) {
    const std::pair<const char*, const char*> folders[] = {
        {"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_CACHE_HOME", ".cache"}};
    std::vector<std::string> out;
    for (const auto& [variable, fallback] : folders) {
        const char* value = std::getenv(variable);
        // The XDG rules ignore a relative value.
        const fs::path folder = value != nullptr && value[0] == '/' ? fs::path(value) : home / fallback;
        out.push_back(lowerPath(RecoveryFolder::resolved(folder)));
    }
    return out;
}

// lstat does not follow links, so a dangling symbolic link counts as existing and its name is
// never reused.
bool existsNoFollow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Resolves each component with realpath while the growing prefix exists. At the first missing
// component, walking stops and the rest is appended as text, then normalized lexically. Example:
// /tmp/link/new/a with link pointing to /data gives /data/new/a. Trailing slashes are trimmed,
// except on the root.
fs::path RecoveryFolder::resolved(const fs::path& path) {
    const fs::path absolute = withoutDots(absoluteOf(path));
    fs::path prefix = absolute.root_path();
    fs::path real = prefix;
    fs::path rest;
    bool walking = true;
    for (const fs::path& part : absolute.relative_path()) {
        if (walking) {
            const auto next = realPath(prefix / part);
            if (next) {
                prefix /= part;
                real = *next;
                continue;
            }
            walking = false;
        }
        rest /= part;
    }
    fs::path out = (real / rest).lexically_normal();
    std::string text = out.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

// Uses HOME when it is set and non-empty, otherwise the password database entry, otherwise "/".
fs::path RecoveryFolder::currentHome() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
    // If the entry does not fit in 16384 bytes, getpwuid_r fails and the result is "/".
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return fs::path(found->pw_dir);
    return fs::path("/");
}

RecoveryFolder::RecoveryFolder(const fs::path& destination, const fs::path& home)
    : url_(destination), used_(std::make_shared<NameCounter>()) {
    const std::string shown = destination.string();

    struct stat st {};
    // stat follows links, so a link to a file is refused. A missing destination passes here and is
    // created below.
    if (::stat(destination.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) throw RecoveryError::destinationNotAFolder(shown);

    const fs::path target = resolved(destination);
    const std::string dest = lowerPath(target);
    const std::string homePath = lowerPath(resolved(home));
    // All comparisons use lowercased resolved paths. iCloud Drive, which lies under Library, stays
    // allowed.
    const std::string library = homePath + "/library";
    const std::string iCloud = library + "/mobile documents/com~apple~clouddocs";
    if (equalsOrBelow(dest, library) && !equalsOrBelow(dest, iCloud)) throw RecoveryError::destinationInsideAppData(shown);
    for (const std::string& data : xdgDataFolders(home)) {
        if (equalsOrBelow(dest, data)) throw RecoveryError::destinationInsideAppData(shown);
    }

    // The folders to make: the missing part of the resolved path, top down.
    std::vector<fs::path> missing;
    // Climbs from the target until an entry exists, collecting the deepest first. The list is
    // reversed so parents are made before children.
    for (fs::path p = target; p != p.root_path() && !p.empty() && !existsNoFollow(p); p = p.parent_path())
        missing.push_back(p);
    std::reverse(missing.begin(), missing.end());

    std::vector<std::pair<fs::path, platform::UniqueFD>> made;
    // Runs on failure as well as on success, so folders made before an error are still journaled.
    const auto recordMade = [&] {
        // Deepest first, from the descriptors, so that a folder renamed or
        // replaced meanwhile is still recorded as the one we made.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if (it->second) RecoveryJournal::recordOpen(it->second.get(), it->first, "dir");
            else RecoveryJournal::recordFolder(it->first);
        }
    };
    for (const fs::path& folder : missing) {
        if (::mkdir(folder.c_str(), 0777) != 0) {
            int error = errno;
            struct stat there {};
            // A folder that appeared meanwhile is not put in made, so it is never journaled.
            if (error == EEXIST && ::stat(folder.c_str(), &there) == 0 && S_ISDIR(there.st_mode))
                continue;  // made by someone else meanwhile: used, never ours to remove
            // An existing non-folder is reported as ENOTDIR, so the message reads "Not a
            // directory" rather than "File exists".
            if (error == EEXIST) error = ENOTDIR;
            recordMade();
            throw RecoveryError::cannotWrite(shown, error);
        }
        // If this O_PATH open fails, the descriptor is empty and recordMade falls back to
        // recording the folder by path.
        made.emplace_back(folder, platform::UniqueFD(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
        recoverySeam(RecoverySeam::folderCreated);
    }
    recordMade();

    // Resolves again after creating folders. If the destination now resolves into the home's
    // Library, it is refused; the folders already made stay journaled.
    const std::string again = lowerPath(resolved(destination));
    if (again != dest && (again == homePath + "/library" || again.starts_with(homePath + "/library/")))
        throw RecoveryError::destinationInsideAppData(shown);
}

// The dot must come after the last slash and must not be the first character: "notes.ics" gives
// ("notes", "ics"), ".hidden" gives (".hidden", ""), and "a.b/c" gives ("a.b/c", "").
std::pair<std::string, std::string> splitExtension(std::string_view name) {
    const std::size_t slash = name.find_last_of('/');
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot < start || dot == start) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// The key is the lowercased full name. Counting starts at the number stored for that key, or 1.
// Number 1 is the name unchanged; a higher number N gives "base N.ext". Example: with "Work.ics"
// on disk, the first call returns "Work 2.ics" and stores 3, so the next call skips it even before
// it is written. The lock covers only the map.
fs::path RecoveryFolder::uniqueURL(std::string_view name) const {
    const auto [base, extension] = splitExtension(name);
    const std::string key = lowerText(name);
    int n = 1;
    {
        std::lock_guard guard(used_->lock);
        if (const auto it = used_->next.find(key); it != used_->next.end()) n = it->second;
    }
    const auto candidate = [&, &base = base, &extension = extension](int number) {
        if (number == 1) return std::string(name);
        std::string text = base + " " + std::to_string(number);
        if (!extension.empty()) text += "." + extension;
        return text;
    };
    std::string chosen = candidate(n);
    while (existsNoFollow(url_ / chosen)) chosen = candidate(++n);
    {
        std::lock_guard guard(used_->lock);
        used_->next[key] = n + 1;
    }
    return url_ / chosen;
}

fs::path RecoveryFolder::write(std::string_view bytes, std::string_view name) const {
    const fs::path target = uniqueURL(name);
    recoverySeam(RecoverySeam::nameChosen);
    // O_EXCL and O_NOFOLLOW mean an existing file or link at the chosen name is never overwritten
    // or followed; the open fails with errno instead.
    platform::UniqueFD fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) throw RecoveryError::cannotWrite(target.string(), errno);
    // Recorded before its bytes: a crash mid-write leaves a file the journal names.
    const auto ours = identityOfOpen(fd.get());
    // Without an identity for the open file, nothing is journaled, and the cleanup below never
    // unlinks.
    if (ours) RecoveryJournal::record(RecoveryJournal::Entry{"file", fs::absolute(target).string(), ours->dev, ours->ino, ours->btime});

    int error = 0;
    std::string_view rest = bytes;
    // When a seam is installed, the first write is half the total, at least 1 byte, so
    // fileHalfWritten fires mid-file. Example: 10 bytes go as 5, then 5.
    bool halfReported = !recoverySeamInstalled();
    while (!rest.empty()) {
        std::size_t chunk = rest.size();
        if (!halfReported) chunk = std::max<std::size_t>(1, bytes.size() / 2);
        // A partial write only advances rest by n. An EINTR failure retries the same chunk.
        const ssize_t n = ::write(fd.get(), rest.data(), chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
        if (!halfReported) {
            halfReported = true;
            recoverySeam(RecoverySeam::fileHalfWritten);
        }
    }
    // A close failure counts only when no write error came first, and an EINTR from close is
    // ignored.
    if (::close(fd.release()) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) {
        // Remove the file only while it is still the one we made.
        const auto now = identityOf(AT_FDCWD, target.c_str());
        // The file is unlinked only if device and inode still match the one opened; a file
        // replaced meanwhile is left alone.
        if (ours && now && now->dev == ours->dev && now->ino == ours->ino) (void)::unlink(target.c_str());
        throw RecoveryError::cannotWrite(target.string(), error);
    }
    return target;
}

}  // namespace vantor
