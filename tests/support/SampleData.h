#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// Tests on the real sample data (../shared/data) skip where it is missing, so
// that a checkout without it still builds and runs; in CI (the `CI`
// environment variable set) a missing sample is a failure, never a skip.
namespace testsupport {

inline bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

}  // namespace testsupport

// Used like GTEST_SKIP(): `if (missing) SAMPLE_DATA_MISSING() << "why";`
#define SAMPLE_DATA_MISSING()                                                                              \
    return ::testing::internal::AssertHelper(testsupport::inCI() ? ::testing::TestPartResult::kFatalFailure \
                                                                 : ::testing::TestPartResult::kSkip,     \
                                             __FILE__, __LINE__,                                            \
                                             testsupport::inCI() ? "sample data missing in CI" : "")      \
        = ::testing::Message()
