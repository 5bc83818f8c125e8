/*
 * Runs the system's Time Machine tool and turns its "listbackups" output into root folders for the
 * locator. find() asks a Runner for the output and hands the text to parse(). The default Runner
 * calls runTool, which calls runExecutable with the fixed tool path. Any exception on that path
 * becomes an empty root list with one unreadable issue, so callers of find() never see a throw.
 * parse() splits the text on every line break breakAt() recognizes and keeps each absolute line
 * once.
 */
#include "recovery-engine/sources/TmutilRoots.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "platform/ChildProcess.h"
#include "platform/Text.h"

namespace vantor::TmutilRoots {

namespace {

// Turns seconds into a steady-clock duration. Negative, zero and NaN give 0, and values above 1e7
// seconds are capped so the nanosecond count stays well inside its range.
std::chrono::steady_clock::duration limitOf(double seconds) {
    if (!(seconds > 0)) seconds = 0;  // also for NaN: no minimum
    seconds = std::min(seconds, 1.0e7);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The length of the line break at `i` (LF, VT, FF, CR, CR LF, NEL, LS, PS), or 0.
std::size_t breakAt(const std::string& s, std::size_t i) {
    // Reads past the end as 0, so a CR, C2 or E2 as the last byte never indexes out of range and
    // matches no multi-byte break.
    const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    switch (byte(i)) {
    case '\n': case '\v': case '\f': return 1;
    // CR LF counts as one break of length 2, so "a\r\nb" gives the two lines "a" and "b", not an
    // empty line between them.
    case '\r': return byte(i + 1) == '\n' ? 2 : 1;
    case 0xC2: return byte(i + 1) == 0x85 ? 2 : 0;
    case 0xE2: return byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9) ? 3 : 0;
    default: return 0;
    }
}

}  // namespace

TmutilError::TmutilError(int status)
    : status_(status), message_("tmutil failed with status " + std::to_string(status)) {}

std::string runExecutable(const std::string& executable, const std::vector<std::string>& arguments,
                          double timeout) {
    platform::RunOptions options;
    options.argv.push_back(executable);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.timeout = limitOf(timeout);
    options.captureStderr = false;  // /dev/null: a chatty tool never blocks on an unread pipe
    const platform::RunResult result = platform::runProgram(options);
    if (!result.started) throw std::runtime_error(result.error);
    // A time-out is reported as status -1, with the same exception type as a non-zero exit.
    if (result.timedOut) throw TmutilError(-1);
    if (result.exitStatus != 0) throw TmutilError(result.exitStatus);
    return platform::text::repairUTF8(result.out);
}

std::string runTool(const std::vector<std::string>& arguments, double timeout) {
    return runExecutable(toolPath, arguments, timeout);
}

const Runner defaultRunner = runTool;

bool toolExists() { return platform::programExists(toolPath); }

Result find(double timeout, const Runner& run) {
    try {
        // catch(...) also covers the runtime_error from a tool that cannot start, and anything an
        // injected runner throws.
        return Result{parse(run({"listbackups"}, timeout)), std::nullopt};
    } catch (...) {
        return Result{{},
                      ScanIssue{ScanIssueKind::unreadable, std::nullopt, std::nullopt,
                                "Time Machine did not list its backups. Connected backup disks are still scanned; "
                                "a backup on a network drive must be opened in Finder first."}};
    }
}

std::vector<std::filesystem::path> parse(const std::string& output) {
    // Repaired here as well because an injected runner's output need not pass through
    // runExecutable.
    const std::string text = platform::text::repairUTF8(output);
    std::vector<std::filesystem::path> roots;
    std::unordered_set<std::string> kept;
    std::size_t start = 0;
    const auto take = [&](std::size_t end) {
        const std::string line = platform::text::trimWhitespaceAndNewlines(text.substr(start, end - start));
        // Only lines that start with '/' after trimming are kept; the set drops later duplicates,
        // so the first occurrence fixes the order.
        if (line.starts_with('/') && kept.insert(line).second) roots.emplace_back(line);
    };
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = breakAt(text, i)) {
            take(i);
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    // The text after the last break is a line too; after a trailing break it is empty and the '/'
    // test drops it.
    take(text.size());
    return roots;
}

}  // namespace vantor::TmutilRoots
