/*
 * Sets up and tears down one test process. beginTestRun fixes the umask, time zone and locale, and
 * picks Qt's offscreen platform unless one is already set. It then makes a private folder that
 * becomes TMPDIR and the root of the XDG config, cache and runtime folders. endTestRun deletes
 * that folder and ignores any error.
 */
#include "AppTestMain.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <ctime>
#include <filesystem>

namespace apptest {

std::string beginTestRun() {
    umask(022);
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("LC_ALL", "en_US.UTF-8", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/snapwarden-apptests-XXXXXX";
    // When mkdtemp fails, the empty result makes endTestRun do nothing.
    if (!mkdtemp(pattern.data())) return {};
    chmod(pattern.c_str(), 0755);
    setenv("TMPDIR", pattern.c_str(), 1);
    // Settings and caches of Qt stay inside the run's folder.
    setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (pattern + "/cache").c_str(), 1);
    const std::string runtime = pattern + "/runtime";
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    return pattern;
}

void endTestRun(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace apptest
