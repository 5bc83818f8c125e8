#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace courtleaf {

// The deadline, time budget and stop check that a connection's progress
// handler consults every 1000 virtual-machine steps. Shared (std::shared_ptr)
// between a reader and its connection for the connection's whole life.
// `deadline` and `stop` are touched only by the thread running the statement;
// `timeout` and `stopCheck` are changed between queries.
class SQLiteQueryGuard {
public:
    using Clock = std::chrono::steady_clock;
    enum class Stop { none, cancelled, timedOut };

    static constexpr double defaultTimeout = 120;
    static constexpr int progressInterval = 1000;

    Clock::time_point deadline = farFuture();
    Stop stop = Stop::none;
    double timeout = defaultTimeout;  // seconds; may be 0 or infinite
    // The caller's own reason to stop (a cancel token's check). Called on the
    // querying thread; must be safe to call from any thread.
    std::function<bool()> stopCheck;

    static Clock::time_point farFuture() { return Clock::time_point::max(); }

    // A statement starts: the deadline becomes now plus the budget, stop none.
    void begin();
    // No statement runs: the deadline goes back to the far future.
    void end() { deadline = farFuture(); }

    // Whether the running statement is to be interrupted; records why.
    bool shouldInterrupt();

    // The C progress callback: 0 (go on) without a context, 1 to interrupt.
    static int progressHandler(void* context) noexcept;

    // "the query took longer than N seconds and was stopped" for this budget.
    std::string timeoutMessage() const;
};

}  // namespace courtleaf
