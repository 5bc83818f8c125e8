/*
 * Reads the system's real-time clock as a Date.
 */
#include "platform/Date.h"

#include <ctime>

namespace platform {

Date Date::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds become the fractional part before shifting from Unix time.
    return fromUnix(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

}  // namespace platform
