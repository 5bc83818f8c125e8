#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recovery-engine/sources/VantorSource.h"

// The backup folders the system's Time Machine tool knows ("tmutil
// listbackups"), as roots for the Time Machine locator. The tool does not exist
// on Linux: ask it only when toolExists(); tests pass recorded outputs through
// an injected runner.
namespace vantor::TmutilRoots {

inline constexpr const char* toolPath = "/usr/bin/tmutil";

// One failed run of the tool: its non-zero exit status, or -1 when the time
// limit ran out.
class TmutilError : public std::exception {
public:
    explicit TmutilError(int status);
    int status() const { return status_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int status_;
    std::string message_;
};

struct Result {
    std::vector<std::filesystem::path> roots;  // in the tool's order, each once
    std::optional<ScanIssue> issue;            // set when the tool did not answer
};

// Runs the tool with these arguments and a time limit in seconds; answers its
// standard output as text, or throws.
using Runner = std::function<std::string(const std::vector<std::string>& arguments, double timeout)>;

// The tool's output as (repaired) text. Throws TmutilError; std::runtime_error
// when the tool cannot be started.
std::string runTool(const std::vector<std::string>& arguments, double timeout);

// The same for any executable: the child's standard error goes to /dev/null,
// its output is read as it comes, and on a time-out it is terminated and reaped.
std::string runExecutable(const std::string& executable, const std::vector<std::string>& arguments,
                          double timeout);

// The default runner.
extern const Runner defaultRunner;

bool toolExists();

// Asks the runner for "listbackups"; any failure gives no roots and an issue.
Result find(double timeout, const Runner& run = defaultRunner);

// The lines that begin with "/", trimmed, each once, in order of first appearance.
std::vector<std::filesystem::path> parse(const std::string& output);

}  // namespace vantor::TmutilRoots
