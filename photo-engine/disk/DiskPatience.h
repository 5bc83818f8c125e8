#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/Heartbeat.h"
#include "platform/Date.h"

namespace snapwarden {

// The outcome of a guarded run: the body's value, or `stalled` when the caller
// stopped waiting for it. A stall is a result, not an error: each caller
// decides what it means.
template <typename T>
class Guarded {
public:
    enum class Kind { finished, stalled };

    static Guarded finished(T value) { return Guarded(std::move(value)); }
    static Guarded stalled() { return Guarded(); }

    Kind kind() const { return value_ ? Kind::finished : Kind::stalled; }
    bool isFinished() const { return value_.has_value(); }
    bool isStalled() const { return !value_.has_value(); }

    // Only for a finished run (throws std::bad_optional_access otherwise).
    T& value() & { return value_.value(); }
    const T& value() const& { return value_.value(); }
    T&& value() && { return std::move(value_).value(); }

private:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    std::optional<T> value_;
};

// Timing of the waiting side. The defaults are the real ones; tests pass
// smaller values so the suite stays fast.
struct PatienceTiming {
    double slice = 0.05;          // seconds between two looks at the body
    double silenceNotice = 8.0;   // silence (strictly more) that the caller is told about
};

// Guarded runs: every disk access that might hang runs as the body of
// DiskPatience::run on a thread of its own, while the caller waits in short
// slices and watches the body's heartbeat. When the heartbeat has been silent
// for more than the limit, or the keep-going test says stop, the caller gets
// `stalled` and the body is abandoned: it keeps its thread until it returns,
// and its late value is dropped. The body therefore owns everything it
// touches (capture by value or std::shared_ptr, never by reference).
namespace DiskPatience {

using KeepGoing = std::function<bool()>;
using OnSilence = std::function<void(bool)>;

inline constexpr std::size_t bodyStackSize = 4 * 1024 * 1024;
inline constexpr double cancelGrace = 2.0;  // seconds a cancelled run still waits

namespace detail {

// The type-erased body of one run. run() never throws.
class Task {
public:
    virtual ~Task() = default;
    virtual void run(const std::shared_ptr<Heartbeat>& beat) noexcept = 0;
};

template <typename T, typename Body>
class BodyTask final : public Task {
public:
    explicit BodyTask(Body body) : body(std::move(body)) {}
    void run(const std::shared_ptr<Heartbeat>& beat) noexcept override {
        try {
            value.emplace(body(beat));
        } catch (...) {
            error = std::current_exception();
        }
    }
    Body body;
    // Written once by the body's thread before it signals; read by the waiting
    // thread only after it saw the signal.
    std::optional<T> value;
    std::exception_ptr error;
};

// Starts the task on a body thread and waits for it as described above.
// True when the task completed by the last look.
bool watch(double limit, const KeepGoing& keepGoing, const OnSilence& onSilence,
           std::shared_ptr<Task> task, const PatienceTiming& timing);

}  // namespace detail

// Runs `body(std::shared_ptr<Heartbeat>)` on a body thread (4 MiB stack) and
// waits for it. `limit`: the longest tolerated silence of the heartbeat, in
// seconds (strictly more gives up). `keepGoing` (may be empty): asked at every
// look that found no value; false gives up. `onSilence` (may be empty): told
// true once the body has been silent for more than 8 seconds and false when it
// beats again or the wait ends. Both are called on the calling thread.
// An exception that escapes the body is rethrown here when the run finished.
template <typename Body>
auto run(double limit, KeepGoing keepGoing, OnSilence onSilence, Body body,
         const PatienceTiming& timing = {})
    -> Guarded<std::decay_t<std::invoke_result_t<Body&, const std::shared_ptr<Heartbeat>&>>> {
    using T = std::decay_t<std::invoke_result_t<Body&, const std::shared_ptr<Heartbeat>&>>;
    static_assert(!std::is_void_v<T>, "a guarded body returns a value");
    auto task = std::make_shared<detail::BodyTask<T, Body>>(std::move(body));
    if (!detail::watch(limit, keepGoing, onSilence, task, timing)) return Guarded<T>::stalled();
    if (task->error) std::rethrow_exception(task->error);
    return Guarded<T>::finished(std::move(*task->value));
}

// The standard keep-going test for a cancel token: true while the token is
// not set; once it is, records in `cancelSeenAt` (empty at the start of each
// run) the wall-clock date it first saw that, and answers true until `grace`
// seconds after it.
bool keepGoing(const CancelToken& cancel, std::optional<platform::Date>& cancelSeenAt,
               double grace = cancelGrace);

// The same test as a ready KeepGoing with a fresh cell of its own (use one per
// run). Empty when there is no token.
KeepGoing keepGoingFor(std::shared_ptr<CancelToken> cancel, double grace = cancelGrace);

}  // namespace DiskPatience

}  // namespace snapwarden
