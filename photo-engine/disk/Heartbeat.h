#pragma once

#include <cstdint>
#include <mutex>

namespace snapwarden {

// The sign of life of one piece of disk work. The work beats after every step
// that made progress; the guarded run that owns it measures the silence since
// the last beat and, when it stops waiting, marks the heartbeat as given up so
// that work which can stop early does so.
//
// Made by a guarded run and handed to its body as std::shared_ptr<Heartbeat>
// (the body may outlive the run). Times are on the monotonic clock.
class Heartbeat {
public:
    // `last` is now; not given up.
    Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // Records now as the last sign of progress.
    void beat();
    // True once the waiting side has stopped waiting for the work.
    bool hasGivenUp() const;

    // Seconds since the last beat. "Now" is read inside the lock, so a beat
    // racing with this read can never make the silence negative or huge.
    double silenceSeconds() const;
    // Marks the work as abandoned (the waiting side calls this when it stops).
    void giveUp();

    // The monotonic clock in nanoseconds.
    static std::uint64_t uptimeNanoseconds();

private:
    mutable std::mutex lock;
    std::uint64_t last;
    bool gaveUp = false;
};

}  // namespace snapwarden
