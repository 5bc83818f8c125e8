#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

// Wall-clock marks between the phases of a long reading, printed to stderr
// when WHATSAPP_PHASE_TIMES is set (for benchmarks; otherwise nothing is
// measured or printed).
namespace courtleaf::WhatsAppExportParser {

class PhaseClock {
public:
    explicit PhaseClock(const char* pass) : pass_(pass), on_(enabled()) {
        if (on_) last_ = std::chrono::steady_clock::now();
    }
    void mark(const char* phase) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        std::fprintf(stderr, "  [%s] %-28s %7.1f ms\n", pass_, phase,
                     std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }

private:
    static bool enabled() {
        static const bool on = std::getenv("WHATSAPP_PHASE_TIMES") != nullptr;
        return on;
    }
    const char* pass_;
    bool on_;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace courtleaf::WhatsAppExportParser
