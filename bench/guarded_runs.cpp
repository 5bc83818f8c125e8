// 10,000 empty guarded runs, one after another, as the library finder's walk
// makes them (one per folder it lists). Target: under 1 second in all.
// For comparison the same number of bare 4 MiB threads started and joined,
// which is what a fresh thread per run would cost at least.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/BenchSupport.h"
#include "photo-engine/disk/DiskPatience.h"
#include "platform/Thread.h"

using namespace benchsupport;

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10000;
    using snapwarden::Heartbeat;
    namespace DiskPatience = snapwarden::DiskPatience;

    // Warm up (first thread, lazy set-up).
    (void)DiskPatience::run(60.0, {}, {}, [](const std::shared_ptr<Heartbeat>&) { return 0; });

    int failed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) {
        auto result = DiskPatience::run(60.0, {}, {}, [i](const std::shared_ptr<Heartbeat>&) { return i; });
        if (!result.isFinished() || result.value() != i) ++failed;
    }
    const double guarded = secondsSince(start);

    const auto bareStart = Clock::now();
    for (int i = 0; i < runs; ++i) {
        platform::Thread thread(DiskPatience::bodyStackSize, [] {});
    }
    const double bare = secondsSince(bareStart);

    std::printf("%d empty guarded runs: %.3f s (%.1f us each); target under 1 s: %s\n", runs, guarded,
                guarded / runs * 1e6, guarded < 1.0 ? "met" : "MISSED");
    std::printf("%d bare 4 MiB threads started and joined: %.3f s; ratio guarded/bare %.2f\n", runs, bare,
                bare > 0 ? guarded / bare : 0.0);
    if (failed) std::printf("%d runs did not finish with their value\n", failed);
    return failed == 0 && guarded < 1.0 ? 0 : 1;
}
