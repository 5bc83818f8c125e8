#pragma once

#include <string>
#include <vector>

#include "platform/ChildProcess.h"

namespace testsupport {

// Runs a script with Debian's own python3 (where python3-vobject,
// python3-icalendar and the standard csv and html.parser modules live), with
// the arguments after it; stdout and stderr are captured.
platform::RunResult runDebianPython(const std::string& script, const std::vector<std::string>& arguments = {});

}  // namespace testsupport
