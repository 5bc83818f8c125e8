#include "photo-engine/disk/DiskPatience.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/Thread.h"

namespace snapwarden::DiskPatience {

namespace {

// One guarded run as its body thread sees it. Owned jointly by the waiting
// side and the body thread, so an abandoned body that ends later still finds
// everything it touches.
struct RunState {
    std::shared_ptr<detail::Task> task;
    std::shared_ptr<Heartbeat> beat;
    platform::Signal done;
};

// The body thread's part of a run. Linux has no per-thread switch for access
// times: every source file and folder is opened with O_NOATIME instead
// (platform::openNoAtime), so nothing needs to happen here first.
void threadBody(const std::shared_ptr<RunState>& run) {
    run->task->run(run->beat);
    run->done.set();
}

// Body threads are kept for reuse: the library finder runs one guarded run per
// folder it lists, and a fresh 4 MiB thread for each would dominate a walk of
// many small folders. A thread goes back to the pool only when its body
// returned to a run that was still waiting; a thread whose body was abandoned
// is never reused, it ends when its body returns. Parked threads end by
// themselves after a while without work.
class BodyThreads {
public:
    static BodyThreads& shared() {
        // Never destroyed: parked threads may still wait on it at exit.
        static BodyThreads* const threads = [] {
            made = new BodyThreads;
            pthread_atfork([] { made->lock.lock(); },
                           [] { made->lock.unlock(); },
                           [] {
                               // Only the forking thread lives on in a child.
                               made->idle.clear();
                               made->lock.unlock();
                           });
            return made;
        }();
        return *threads;
    }

    void start(std::shared_ptr<RunState> run) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!idle.empty()) {
                std::shared_ptr<Slot> slot = std::move(idle.back());
                idle.pop_back();
                slot->job = std::move(run);
                slot->wake.notify_one();
                return;
            }
        }
        platform::startDetachedThread(bodyStackSize, [this, run = std::move(run)]() mutable {
            work(std::make_shared<Slot>(), std::move(run));
        });
    }

private:
    static constexpr std::size_t maxIdle = 8;
    static constexpr std::chrono::seconds idleTime{30};

    struct Slot {
        std::condition_variable wake;
        std::shared_ptr<RunState> job;  // under the pool's lock
    };

    void work(const std::shared_ptr<Slot>& slot, std::shared_ptr<RunState> run) {
        for (;;) {
            threadBody(run);
            const bool abandoned = run->beat->hasGivenUp();
            run.reset();
            if (abandoned) return;

            std::unique_lock<std::mutex> guard(lock);
            if (idle.size() >= maxIdle) return;
            idle.push_back(slot);
            // Handing out a job removes the slot from `idle` under the same
            // lock, so a slot that is still listed after the wait has no job.
            if (!slot->wake.wait_for(guard, idleTime, [&] { return slot->job != nullptr; })) {
                idle.erase(std::find(idle.begin(), idle.end(), slot));
                return;
            }
            run = std::move(slot->job);
        }
    }

    static inline BodyThreads* made = nullptr;
    std::mutex lock;
    std::vector<std::shared_ptr<Slot>> idle;
};

}  // namespace

namespace detail {

bool watch(double limit, const KeepGoing& keepGoing, const OnSilence& onSilence,
           std::shared_ptr<Task> task, const PatienceTiming& timing) {
    auto run = std::make_shared<RunState>();
    run->task = std::move(task);
    run->beat = std::make_shared<Heartbeat>();
    const std::shared_ptr<Heartbeat> beat = run->beat;
    platform::Signal* done = &run->done;  // kept alive by `run` below
    BodyThreads::shared().start(run);

    // Whatever ends the wait, the body must learn that nobody waits any more.
    struct GiveUpOnExit {
        Heartbeat& beat;
        bool armed = true;
        ~GiveUpOnExit() {
            if (armed) beat.giveUp();
        }
    } giveUpOnExit{*beat};

    const auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timing.slice));
    bool waiting = false;
    for (;;) {
        if (done->waitFor(slice)) {
            giveUpOnExit.armed = false;
            if (waiting && onSilence) onSilence(false);
            return true;
        }
        const double silence = beat->silenceSeconds();
        if (silence > limit) break;
        if (keepGoing && !keepGoing()) break;
        if (onSilence && waiting != (silence > timing.silenceNotice)) {
            waiting = !waiting;
            onSilence(waiting);
        }
    }

    giveUpOnExit.armed = false;
    beat->giveUp();
    // A body that ended just now still counts.
    const bool finished = done->isSet();
    if (waiting && onSilence) onSilence(false);
    return finished;
}

}  // namespace detail

bool keepGoing(const CancelToken& cancel, std::optional<platform::Date>& cancelSeenAt,
               double grace) {
    if (!cancel.isCancelled()) return true;
    if (!cancelSeenAt) cancelSeenAt = platform::Date::now();
    return platform::Date::now() - *cancelSeenAt < grace;
}

KeepGoing keepGoingFor(std::shared_ptr<CancelToken> cancel, double grace) {
    if (!cancel) return {};
    auto seenAt = std::make_shared<std::optional<platform::Date>>();
    return [cancel = std::move(cancel), seenAt, grace] { return keepGoing(*cancel, *seenAt, grace); };
}

}  // namespace snapwarden::DiskPatience
