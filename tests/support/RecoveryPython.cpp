/*
 * Runs a Python snippet through the system python3 as a child process and returns its run result,
 * with any extra arguments passed after the script.
 */
#include "support/RecoveryPython.h"

#include <chrono>

namespace testsupport {

platform::RunResult runDebianPython(const std::string& script, const std::vector<std::string>& arguments) {
    platform::RunOptions options;
    // With "-c" python3 takes the script text itself, so the arguments appended next reach the
    // script as sys.argv[1:].
    options.argv = {"/usr/bin/python3", "-c", script};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.captureStderr = true;
    options.timeout = std::chrono::seconds(120);
    return platform::runProgram(options);
}

}  // namespace testsupport
