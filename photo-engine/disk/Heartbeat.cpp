#include "photo-engine/disk/Heartbeat.h"

#include <chrono>

namespace snapwarden {

// steady_clock is CLOCK_MONOTONIC on Linux, which, like the uptime clock the
// design asks for, does not count time asleep.
std::uint64_t Heartbeat::uptimeNanoseconds() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

Heartbeat::Heartbeat() : last(uptimeNanoseconds()) {}

void Heartbeat::beat() {
    std::lock_guard<std::mutex> guard(lock);
    last = uptimeNanoseconds();
}

bool Heartbeat::hasGivenUp() const {
    std::lock_guard<std::mutex> guard(lock);
    return gaveUp;
}

double Heartbeat::silenceSeconds() const {
    std::lock_guard<std::mutex> guard(lock);
    const std::uint64_t now = uptimeNanoseconds();
    // Under the lock `now` is never before `last`; stay safe regardless.
    if (now <= last) return 0.0;
    return static_cast<double>(now - last) / 1e9;
}

void Heartbeat::giveUp() {
    std::lock_guard<std::mutex> guard(lock);
    gaveUp = true;
}

}  // namespace snapwarden
