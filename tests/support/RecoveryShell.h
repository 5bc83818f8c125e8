#pragma once

#include <sys/stat.h>

#include "photo-engine/reading/Salvager.h"

namespace testsupport {

// Whether the build made the recovery-capable SQLite shell the salvager runs.
inline bool recoveryShellBuilt() {
    struct stat st {};
    return ::stat(snapwarden::Salvager::defaultToolPath().c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

}  // namespace testsupport

// Skips the current test when there is no recovery shell to salvage with.
#define REQUIRE_SHELL()                       \
    if (!testsupport::recoveryShellBuilt()) \
    GTEST_SKIP() << "the recovery shell is not built (ninja recovery_shell)"
