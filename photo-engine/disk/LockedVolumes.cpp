/*
 * Lists the names of locked APFS volumes by running diskutil under a time limit and reading its
 * property-list output. names takes the runner as a parameter, so a caller can supply diskutil or
 * another source. A program that fails to start, times out or exits nonzero, or a malformed plist,
 * yields an empty list rather than an error.
 */
#include "photo-engine/disk/LockedVolumes.h"

#include <chrono>

#include "platform/ChildProcess.h"
#include "platform/Plist.h"

namespace snapwarden::LockedVolumes {

namespace {

using platform::plist::Value;

// An array whose elements are all dictionaries; null otherwise.
const std::vector<Value>* dictionaries(const Value* value) {
    if (!value || !value->isArray()) return nullptr;
    for (const auto& element : value->array)
        if (!element.isDict()) return nullptr;
    return &value->array;
}

}  // namespace

std::optional<Bytes> runListing(const std::vector<std::string>& argv, double seconds) {
    if (argv.empty() || !platform::programExists(argv.front())) return std::nullopt;
    platform::RunOptions options;
    options.argv = argv;
    options.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    const auto result = platform::runProgram(options);
    if (!result.started || result.timedOut || !result.exited || result.exitStatus != 0) return std::nullopt;
    return Bytes(result.out.begin(), result.out.end());
}

std::optional<Bytes> diskutil(double seconds) {
    return runListing({diskutilPath, "apfs", "list", "-plist"}, seconds);
}

std::vector<std::string> lockedNames(std::span<const std::uint8_t> plist) {
    Value top;
    try {
        top = platform::plist::parse(plist);
    } catch (const platform::plist::PlistError&) {
        return {};
    }
    if (!top.isDict()) return {};
    const auto* containers = dictionaries(top.find("Containers"));
    // A bad top-level shape ends the scan; a single container without a proper Volumes array is
    // only skipped.
    if (!containers) return {};

    std::vector<std::string> names;
    for (const auto& container : *containers) {
        const auto* volumes = dictionaries(container.find("Volumes"));
        if (!volumes) continue;
        for (const auto& volume : *volumes) {
            const Value* locked = volume.find("Locked");
            // Only a boolean true counts; a missing key or a non-boolean value such as the string
            // "true" leaves the volume out.
            if (!locked || locked->kind != Value::Kind::boolean || !locked->boolean) continue;
            const Value* name = volume.find("Name");
            // A locked volume is still listed under a fixed placeholder when its name is missing
            // or is not a string.
            names.push_back(name && name->isString() ? name->string : std::string("Unnamed volume"));
        }
    }
    return names;
}

std::vector<std::string> names(double timeout, const Runner& run) {
    if (!run) return {};
    const auto bytes = run(timeout);
    if (!bytes) return {};
    return lockedNames(*bytes);
}

}  // namespace snapwarden::LockedVolumes
