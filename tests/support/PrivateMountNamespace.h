#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Runs `body` in a forked child that has a mount namespace of its own, with
// every mount made private, so that what the body mounts and unmounts is never
// seen outside it (and vanishes with the child). The body answers an empty
// text when all was as expected, or what went wrong.
struct NamespaceResult {
    bool ran = false;      // false: no private namespace here (`why` says why)
    std::string why;
    std::string failure;   // the body's answer, or how the child ended
};

NamespaceResult runInPrivateMountNamespace(const std::function<std::string()>& body);

}  // namespace testsupport

// Skips the current test when no private mount namespace can be made.
#define SNAP_PRIVATE_NAMESPACE_OR_SKIP(result)                                        \
    do {                                                                              \
        if (!(result).ran) GTEST_SKIP() << "private mount namespace: " << (result).why; \
    } while (0)
