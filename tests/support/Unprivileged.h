#pragma once

#include <functional>
#include <string>

namespace testsupport {

// CI runs as root, which ignores file permissions. Permission-refused cases run
// their body in a forked child that first drops to an unprivileged user
// ("nobody"). The body's return value becomes the child's exit status (0..255).
struct ChildResult {
    bool ran = false;        // false: the child could not drop privileges; see `why`
    int exitCode = -1;       // the body's return value, or 128+signal
    std::string why;
};

ChildResult runUnprivileged(const std::function<int()>& body);

// Whether an unprivileged child can be made here at all.
bool canDropPrivileges();

// The uid/gid the child runs as (so a test can chown its fixture to it).
unsigned unprivilegedUid();
unsigned unprivilegedGid();

}  // namespace testsupport

// Skips the current test when the body could not run unprivileged.
#define SNAP_RUN_UNPRIVILEGED_OR_SKIP(result)                                   \
    do {                                                                        \
        if (!(result).ran) GTEST_SKIP() << "unprivileged child: " << (result).why; \
    } while (0)
