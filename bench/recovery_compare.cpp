// The comparison with today's data: 30 sources of 20,000 items each (most
// items in every source, some changed, some only in older sources) against
// today's 20,000, timed against `LC_ALL=C sort` of the same rows (one line per
// item of every source) in the same run. Prints both times, the ratio (compare
// / sort; the target is at most 3) and the peak memory.
//
//   SNAPWARDEN_BENCH_SOURCES  sources (default 30)
//   SNAPWARDEN_BENCH_ITEMS    items per source (default 20000)
//   SNAPWARDEN_BENCH_ROUNDS   rounds (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR      folder to work in (default $TMPDIR, else /var/tmp)

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "recovery-engine/recovery/TodayComparison.h"

using namespace benchsupport;
using namespace vantor;

int main() {
    const std::int64_t sourceCount = envNumber("SNAPWARDEN_BENCH_SOURCES", 30);
    const std::int64_t itemCount = envNumber("SNAPWARDEN_BENCH_ITEMS", 20000);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const ScratchFolder work(benchBase(), "snapwarden-bench-compare-");
    if (!work) {
        std::perror("mkdtemp");
        return 1;
    }

    auto item = [](std::int64_t i, std::int64_t version) {
        const std::string n = std::to_string(i);
        return StoreItem("uid:" + n, "h" + std::to_string(version), "contact", "Contact n\xC2\xB0 " + n,
                         "+1 555 " + n, platform::Date{static_cast<double>(i)},
                         i % 7 == 0 ? std::optional<std::string>("Group " + std::to_string(i % 13)) : std::nullopt,
                         std::nullopt, std::nullopt);
    };
    std::vector<MissingVsToday::SourceItems> sources;
    const std::string rowsPath = (work / "rows.txt").string();
    {
        std::ofstream rows(rowsPath);
        for (std::int64_t s = 0; s < sourceCount; ++s) {
            MissingVsToday::SourceItems source{"tm-" + std::to_string(s), platform::Date{1e6 - static_cast<double>(s)}, {}};
            source.items.reserve(static_cast<std::size_t>(itemCount));
            for (std::int64_t i = 0; i < itemCount; ++i) {
                source.items.push_back(item(i + s * (itemCount / 100), (i + s) % 50 == 0 ? s : 0));
                const StoreItem& it = source.items.back();
                rows << it.key << '\t' << it.group.value_or("") << '\t' << it.title << '\t' << it.contentHash << '\t'
                     << source.sourceID << '\n';
            }
            sources.push_back(std::move(source));
        }
    }
    std::vector<StoreItem> today;
    for (std::int64_t i = itemCount / 10; i < itemCount; ++i) today.push_back(item(i, 0));

    std::size_t rowsOut = 0;
    const double compare = bestOf(rounds, [&] {
        rowsOut = MissingVsToday::compare(VantorAppID::contacts, sources, today).size();
    });
    double sort = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const ToolRun run = timeTool({"env", "LC_ALL=C", "sort", "-o", "/dev/null", rowsPath}, ToolOutput::discard);
        if (!run.ok()) {
            std::fprintf(stderr, "sort failed\n");
            return 1;
        }
        sort = std::min(sort, run.seconds);
    }
    std::printf("comparison: %lld sources x %lld items -> %zu rows\n", static_cast<long long>(sourceCount),
                static_cast<long long>(itemCount), rowsOut);
    std::printf("compare: %.3f s   LC_ALL=C sort of the same rows: %.3f s   ratio: %.2f (target <= 3)\n", compare,
                sort, compare / sort);
    std::printf("peak memory: %.1f MiB\n", static_cast<double>(peakKiB()) / 1024.0);
    return 0;
}
