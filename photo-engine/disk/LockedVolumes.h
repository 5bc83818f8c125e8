#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace snapwarden {

// Encrypted APFS volumes that are attached but locked, from the disk tool's
// listing of APFS containers as a property list. The runner is injectable:
// where the tool is absent (as on Linux) it answers nothing, so no volume is
// reported locked; tests feed recorded listings.
namespace LockedVolumes {

using Bytes = std::vector<std::uint8_t>;
// Runs a listing with a time limit in seconds; nothing on any failure.
using Runner = std::function<std::optional<Bytes>(double seconds)>;

inline constexpr const char* diskutilPath = "/usr/sbin/diskutil";

// The default runner: "diskutil apfs list -plist".
std::optional<Bytes> diskutil(double seconds);

// Runs a listing program (argument vector, never a shell) and answers its
// standard output when it exits with status 0 within the limit; nothing when
// it is absent, cannot start, runs out of time (it is then terminated) or
// fails.
std::optional<Bytes> runListing(const std::vector<std::string>& argv, double seconds);

// The names of the locked volumes in a listing, in its order ("Unnamed
// volume" for one without a name); empty for anything unreadable.
std::vector<std::string> lockedNames(std::span<const std::uint8_t> plist);

// run(timeout), then the locked names of what it gave.
std::vector<std::string> names(double timeout, const Runner& run);

}  // namespace LockedVolumes
}  // namespace snapwarden
