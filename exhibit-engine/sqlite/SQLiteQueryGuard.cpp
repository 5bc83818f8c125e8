#include "exhibit-engine/sqlite/SQLiteQueryGuard.h"

#include <cmath>

#include <fmt/format.h>

namespace courtleaf {

namespace {

// now + seconds without overflowing the clock: budgets beyond a few thousand
// years (and an infinite or NaN budget) never run out.
SQLiteQueryGuard::Clock::time_point deadlineAfter(double seconds) {
    using namespace std::chrono;
    if (std::isnan(seconds) || seconds > 1e11) return SQLiteQueryGuard::farFuture();
    if (seconds < -1e11) seconds = -1e11;
    auto now = SQLiteQueryGuard::Clock::now();
    return now + duration_cast<SQLiteQueryGuard::Clock::duration>(duration<double>(seconds));
}

}  // namespace

void SQLiteQueryGuard::begin() {
    deadline = deadlineAfter(timeout);
    stop = Stop::none;
}

bool SQLiteQueryGuard::shouldInterrupt() {
    if (stopCheck) {
        bool stopNow = true;  // a stop check that fails cannot vouch for going on
        try {
            stopNow = stopCheck();
        } catch (...) {
        }
        if (stopNow) {
            stop = Stop::cancelled;
            return true;
        }
    }
    if (Clock::now() > deadline) {
        stop = Stop::timedOut;
        return true;
    }
    return false;
}

int SQLiteQueryGuard::progressHandler(void* context) noexcept {
    if (!context) return 0;
    return static_cast<SQLiteQueryGuard*>(context)->shouldInterrupt() ? 1 : 0;
}

std::string SQLiteQueryGuard::timeoutMessage() const {
    double t = std::isfinite(timeout) ? timeout : 0;
    if (t < 0) t = 0;
    if (t > 1e9) t = 1e9;
    auto whole = static_cast<long long>(std::trunc(t));
    return fmt::format("the query took longer than {} seconds and was stopped", whole);
}

}  // namespace courtleaf
