#pragma once

#include <string>

namespace apptest {

// As the engines' test main: a private $TMPDIR for the run, TZ=UTC, en_US
// numbers; removed at the end. Call before the application object exists.
std::string beginTestRun();
void endTestRun(const std::string& folder);

}  // namespace apptest
