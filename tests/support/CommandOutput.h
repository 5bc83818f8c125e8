// The standard output of a shell command line, for tests that check our files
// with the tools people use (sha256sum, unzip, python3 …).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace testsupport {

// Empty when the command cannot be started; the command's exit status is
// not looked at (callers check what it printed).
inline std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The SHA-256 of a file as `sha256sum` prints it (a path without quotes).
inline std::string sha256sumOf(const std::filesystem::path& path) {
    return commandOutput("sha256sum '" + path.string() + "'").substr(0, 64);
}

}  // namespace testsupport
