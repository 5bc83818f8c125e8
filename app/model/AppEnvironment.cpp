/*
 * Supplies the user's home folder, a probe that tries to open one protected file read-only, and
 * the live environment the model queries for search options and access. live() builds its two
 * functions once, and the finder captures the home folder found at that moment.
 */
#include "app/model/AppEnvironment.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace snapwarden {

namespace fs = std::filesystem;

fs::path userHomeFolder() {
    // An unset or empty HOME falls back to the password database, and if that lookup also fails
    // the root folder is used.
    if (const char* home = ::getenv("HOME"); home && *home) return fs::path(home);
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it gives no size, so a 16384-byte buffer is used instead.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
    return fs::path("/");
}

bool probeFullDiskAccess(const fs::path& home) {
    const fs::path privacy = home / "Library/Application Support/com.apple.TCC/TCC.db";
    const fs::path tabs = home / "Library/Safari/CloudTabs.db";
    std::error_code ec;
    fs::path chosen = privacy;
    // The second file is used only when the first is absent and the second exists; otherwise the
    // first is tried, so when neither exists the probe returns false.
    if (!fs::exists(privacy, ec) && fs::exists(tabs, ec)) chosen = tabs;
    int fd;
    do {
        fd = ::open(chosen.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

const AppEnvironment& AppEnvironment::live() {
    static const AppEnvironment environment = [] {
        const fs::path home = userHomeFolder();
        AppEnvironment env;
        // Linux has no privacy gate in front of the home folder: whatever the
        // literal probe would say about macOS files, access counts as given.
        env.finder = [home] { return FinderOptions(home, true); };
        env.fullDiskAccess = [] { return true; };
        return env;
    }();
    return environment;
}

void openFullDiskAccessSettings() {}

}  // namespace snapwarden
