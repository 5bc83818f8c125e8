/*
 * Answers two questions about an export destination, its volume facts with free space and whether
 * it is a reachable folder, by running the disk probes as a DiskPatience body on another thread. A
 * disk that stops answering then yields an empty or false result after `limit` seconds of silence
 * instead of blocking the caller.
 */
#include "photo-engine/disk/DiskLook.h"

#include "photo-engine/disk/VolumeInspector.h"

namespace snapwarden::DiskLook {

Probes Probes::standard() {
    return Probes{
        [](const std::filesystem::path& path) { return VolumeInspector::info(path); },
        [](const std::filesystem::path& path) { return VolumeInspector::freeBytes(path); },
        [](const std::filesystem::path& path, bool followLinks) { return FS::kind(path, followLinks); },
    };
}

std::optional<Destination> destination(const std::filesystem::path& folder, double limit,
                                       const PatienceTiming& timing, const Probes& probes) {
    // The body may outlive this call: it owns copies of what it uses.
    auto run = DiskPatience::run(
        limit, nullptr, nullptr,
        [folder, probes](const std::shared_ptr<Heartbeat>&) -> std::optional<Destination> {
            auto volume = probes.volumeInfo(folder);
            if (!volume) return std::nullopt;
            // Free space may be empty while the volume facts are present; that still counts as a
            // destination.
            return Destination{std::move(*volume), probes.freeBytes(folder)};
        },
        timing);
    if (run.isStalled()) return std::nullopt;
    return std::move(run).value();
}

bool isReachableFolder(const std::filesystem::path& folder, double limit, const PatienceTiming& timing,
                       const Probes& probes) {
    auto run = DiskPatience::run(
        limit, nullptr, nullptr,
        [folder, probes](const std::shared_ptr<Heartbeat>&) {
            return probes.kind(folder, true) == FS::Kind::directory;
        },
        timing);
    // A stalled run counts as unreachable; isFinished is checked first because value() throws on a
    // stalled run.
    return run.isFinished() && run.value();
}

}  // namespace snapwarden::DiskLook
