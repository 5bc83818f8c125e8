#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/TempDir.h"

// Tests on the real sample data (../shared/data) skip where it is missing, so
// that a checkout without it still builds and runs; in CI (the `CI`
// environment variable set) a missing sample is a failure, never a skip.
namespace testsupport {

inline bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

// A sample under the shared data folder, or an empty path where it is missing
// (recorded as a failure in CI; the caller then leaves out what needs it).
inline std::filesystem::path sampleOrEmpty(const char* relative) {
    const std::filesystem::path p = sharedDataDir() / relative;
    if (std::filesystem::exists(p)) return p;
    if (inCI()) ADD_FAILURE() << "sample data missing: " << relative;
    return {};
}

}  // namespace testsupport

// Used like GTEST_SKIP(): `if (missing) SAMPLE_DATA_MISSING() << "why";`
#define SAMPLE_DATA_MISSING()                                                                              \
    return ::testing::internal::AssertHelper(testsupport::inCI() ? ::testing::TestPartResult::kFatalFailure \
                                                                 : ::testing::TestPartResult::kSkip,     \
                                             __FILE__, __LINE__,                                            \
                                             testsupport::inCI() ? "sample data missing in CI" : "")      \
        = ::testing::Message()
