// Telling a disk that went away from one that failed: the volume watch and
// the classification of write errors.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "photo-engine/disk/DiskPatience.h"
#include "photo-engine/export/Exporter.h"

namespace snapwarden {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One guarded look at the volume. Absent when the look did not answer in time.
std::optional<bool> guardedLook(const VolumeWatch& watch, const std::shared_ptr<Heartbeat>& beat,
                                const ExportTuning& tuning) {
    auto shared = std::make_shared<VolumeWatch>(watch);
    // While the look waits, the export's own stall watch must not give up.
    auto keepGoing = [beat] {
        if (beat) beat->beat();
        return true;
    };
    auto guarded = DiskPatience::run(
        tuning.volumeCheckLimit, keepGoing, {},
        [shared](const std::shared_ptr<Heartbeat>&) { return shared->isStillThere(); }, tuning.patience);
    if (guarded.isStalled()) return std::nullopt;
    return guarded.value();
}

}  // namespace

bool Exporter::volumeStillThere(const VolumeWatch& watch, const std::shared_ptr<Heartbeat>& beat, double window,
                                const ExportTuning& tuning) {
    const Clock::time_point start = Clock::now();
    for (;;) {
        const auto answer = guardedLook(watch, beat, tuning);
        if (!answer) return true;  // a volume that does not answer is not taken as gone
        if (!*answer) return false;
        if (secondsSince(start) >= window) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(tuning.volumeWatchPause));
        if (beat) beat->beat();
    }
}

ExportOutcome::State Exporter::classifyWriteError(std::int32_t code, const VolumeWatch& destWatch,
                                                  const std::shared_ptr<Heartbeat>& beat, const ExportTuning& tuning) {
    using Kind = ExportOutcome::State::Kind;
    if (code == ENOSPC || code == EDQUOT) return ExportOutcome::State::of(Kind::destinationFull);
    if (!volumeStillThere(destWatch, beat, tuning.volumeWatchWindow, tuning))
        return ExportOutcome::State::of(Kind::destinationGone);
    return ExportOutcome::State::failed(std::string("writing failed: ") + std::strerror(code));
}

}  // namespace snapwarden
