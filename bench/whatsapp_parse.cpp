// The parse alone of the 200 MB bench chat (2 million messages; scaled by
// WHATSAPP_BENCH_MESSAGES): the chat is read and scanned once, then each run
// parses a copy of the raw chat handed over whole (its text becomes the
// parsed chat's), on one thread and on one thread per core (at most 8, or
// WHATSAPP_BENCH_THREADS). Wall and CPU time per run, the median of
// WHATSAPP_BENCH_REPEATS runs (default 3), and nanoseconds per message.
// With WHATSAPP_PARSE_PHASES set, each parse prints on stderr the wall, user
// and system time and the page faults of each of its phases; a run with
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 against one without shows what the
// bench's own fresh memory (the copies of the raw chat) costs.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/WhatsAppBenchChat.h"
#include "exhibit-engine/whatsapp/WhatsAppParallel.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"

using namespace benchsupport;
using namespace courtleaf;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Runs {
    double wall = 0;
    double cpu = 0;
    std::size_t items = 0;
};

Runs parseRuns(const WhatsAppRawChat& raw, unsigned threads, int repeats) {
    std::vector<double> walls, cpus;
    std::size_t items = 0;
    for (int i = 0; i < repeats; ++i) {
        WhatsAppRawChat copy = raw;
        WhatsAppReadControl control;
        control.threads = threads;
        WhatsAppParseOptions options;
        options.timeZone = ZoneRef::named("Europe/Berlin");
        options.dateOrder = WhatsAppDateOrder::dayMonthYear;
        const auto start = Clock::now();
        const double cpuStart = cpuSeconds();
        {
            const auto chat = WhatsAppExportParser::parse(std::move(copy), options, {}, control);
            items = chat.items.size();
            walls.push_back(secondsSince(start));
            cpus.push_back(cpuSeconds() - cpuStart);
        }
    }
    return {median(walls), median(cpus), items};
}

}  // namespace

int main() {
    const std::int64_t messages = envNumber("WHATSAPP_BENCH_MESSAGES", 2'000'000);
    const auto threads = static_cast<unsigned>(envNumber("WHATSAPP_BENCH_THREADS", 0));
    const int repeats = static_cast<int>(std::max<std::int64_t>(1, envNumber("WHATSAPP_BENCH_REPEATS", 3)));
    const std::string only = [] {
        const char* v = std::getenv("WHATSAPP_BENCH_ONLY");  // "1" or "n": one of the two
        return std::string(v ? v : "");
    }();
    WhatsAppRawChat raw;
    {
        WhatsAppReadControl control;
        raw = WhatsAppExportParser::readOwnedRawChat(whatsAppBenchChat(messages, 60), control);
    }
    const double mb = static_cast<double>(raw.bytes.size()) / 1e6;
    std::printf("chat: %lld messages, %.1f MB, %d runs each (medians)\n", static_cast<long long>(messages), mb,
                repeats);
    const auto report = [&](const char* what, unsigned n) {
        const Runs r = parseRuns(raw, n, repeats);
        std::printf("parse, %s (%u): %.3f s wall, %.3f s CPU, %.0f ns per message wall, %zu items\n", what,
                    WhatsAppExportParser::passThreads(n), r.wall, r.cpu,
                    r.wall * 1e9 / static_cast<double>(messages), r.items);
    };
    if (only != "n") report("one thread", 1);
    if (only != "1") report("threads", threads);
    return 0;
}
