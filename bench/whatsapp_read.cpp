// Reading a 200 MB WhatsApp chat export of 2 million messages in mixed scripts
// (bracket headers with 12-hour words, a few dash headers, multi-line bodies,
// attachments, system lines): the cached file read, decoded, scanned and
// parsed, against `wc -l` and `grep -c` with a header-shaped expression over
// the same cached file. Target: within 1.3x grep's time, peak memory at most
// 3x the text size. The raw chat is handed to the parse (its text becomes the
// parsed chat's), and the peak (VmHWM, the text included) is counted from the
// read on, not from the making of the fixture. A second chat has every header
// in an hour of its own. WHATSAPP_BENCH_MESSAGES scales the chat (default
// 2,000,000). The long passes run on one thread per core (at most 8), or on
// WHATSAPP_BENCH_THREADS; the same reading on one thread is timed too.
// The first reading comes after a pause (WHATSAPP_BENCH_PAUSE seconds,
// default 4), as a program's first reading would; then the same reading
// WHATSAPP_BENCH_AGAIN times (default 5) with the memory the process just
// gave back, whose median is printed; then what making as much fresh memory
// present costs alone. The target is for the median, the reading's own
// pace: on a virtual machine that hands idle memory back to its host, the
// first reading also pays for taking it back, which varies several times
// over from run to run and which grep, holding little memory, never pays
// ("fresh memory alone" shows it). WHATSAPP_BENCH_WARM_UP=N reads a chat of
// N messages before the pause, so that what a process sets up once is not in
// the first reading's time.
// WHATSAPP_BENCH_SCAN_ONLY=N times only the scan (the text decoded and its
// lines read, without the parse), N times over, and prints each run's wall
// and CPU time and their medians: a steadier figure on a shared machine.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "exhibit-engine/whatsapp/WhatsAppExportFile.h"
#include "exhibit-engine/whatsapp/WhatsAppParallel.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "bench/WhatsAppBenchChat.h"

using namespace benchsupport;
using namespace courtleaf;

namespace {

struct Timed {
    double seconds = 0;
    double cpu = 0;
    double readSeconds = 0;
    double scanSeconds = 0;
    std::size_t items = 0;
};

// The load average over the last minute (other programs sharing the cores).
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

// The cached file read as the export reader reads a chat text (on the
// reading's threads for a long one), without touching its access time.
std::string readCachedFile(const std::filesystem::path& file, const WhatsAppReadControl& control) {
    return WhatsAppExportFile::readChatText(file, control).first;
}

// Seconds to make `bytes` of fresh memory present on `threads` threads, under
// large pages as the reading's long buffers are: what a reading pays for its
// memory before it writes a byte of its own.
double freshMemorySeconds(std::size_t bytes, unsigned threads) {
    if (bytes == 0) return 0;
    void* room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return 0;
    const auto start = Clock::now();
    WhatsAppExportParser::populatePagesWhile(room, bytes, threads, [] {});
    const double seconds = secondsSince(start);
    ::munmap(room, bytes);
    return seconds;
}

// Starts VmHWM over from the present size, so that the peak is the reading's
// own and not the making of the fixture (Linux: "5" to clear_refs).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `threads` 0: one per core (at most 8), as the reader chooses by default.
Timed readAndParse(const std::filesystem::path& file, unsigned threads = 0, bool quiet = false) {
    resetPeak();
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    WhatsAppReadControl control;
    control.threads = threads;
    std::string bytes = readCachedFile(file, control);
    const double read = secondsSince(start);
    auto raw = WhatsAppExportParser::readOwnedRawChat(std::move(bytes), control);
    const double scanned = secondsSince(start);
    if (!quiet) std::printf("after read and scan: VmHWM %.0f MB\n", vmHWM() / 1024.0);
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named("Europe/Berlin");
    options.dateOrder = WhatsAppDateOrder::dayMonthYear;
    // The raw chat is handed over: its text becomes the parsed chat's.
    const auto chat = WhatsAppExportParser::parse(std::move(raw), options, {}, control);
    return {secondsSince(start), cpuSeconds() - cpuStart, read, scanned, chat.items.size()};
}

// The scan alone, `repeats` times over the cached text: wall and CPU seconds of each.
int scanOnly(const std::filesystem::path& file, std::int64_t repeats, unsigned threads) {
    WhatsAppReadControl control;
    control.threads = threads;
    const std::string text = readCachedFile(file, control);
    std::vector<double> wall, cpu;
    std::size_t headers = 0;
    for (std::int64_t i = 0; i < repeats; ++i) {
        std::string bytes = text;
        const auto start = Clock::now();
        const double cpuStart = cpuSeconds();
        const auto raw = WhatsAppExportParser::readOwnedRawChat(std::move(bytes), control);
        cpu.push_back(cpuSeconds() - cpuStart);
        wall.push_back(secondsSince(start));
        headers = raw.candidates.size();
        std::printf("scan %lld: %.3f s, CPU %.3f s\n", static_cast<long long>(i + 1), wall.back(), cpu.back());
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("scan only (%u threads, %zu headers): median %.3f s, CPU %.3f s\n",
                WhatsAppExportParser::passThreads(threads), headers, median(wall), median(cpu));
    return 0;
}

// WHATSAPP_BENCH_PARSE_ONLY=N: the parse alone, N times over one chat read and
// scanned once, on one thread (or WHATSAPP_BENCH_THREADS): the wall, CPU and
// user seconds of each and their medians, and a digest of every item's fields
// (equal digests, equal items).
int parseOnly(const std::filesystem::path& file, std::int64_t repeats, unsigned threads) {
    WhatsAppReadControl control;
    control.threads = threads == 0 ? 1 : threads;
    const WhatsAppRawChat scanned = WhatsAppExportParser::readOwnedRawChat(
        readCachedFile(file, control), control);
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named("Europe/Berlin");
    options.dateOrder = WhatsAppDateOrder::dayMonthYear;
    // User time apart: the system time (fresh pages) varies most on a shared machine.
    const auto userSeconds = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    };
    std::vector<double> wall, cpu, user;
    for (std::int64_t i = 0; i < repeats; ++i) {
        WhatsAppRawChat raw = scanned;
        const auto start = Clock::now();
        const double cpuStart = cpuSeconds(), userStart = userSeconds();
        const auto chat = WhatsAppExportParser::parse(std::move(raw), options, {}, control);
        cpu.push_back(cpuSeconds() - cpuStart);
        user.push_back(userSeconds() - userStart);
        wall.push_back(secondsSince(start));
        std::uint64_t digest = 0xCBF29CE484222325ull;
        const auto mix = [&](std::string_view bytes) {
            for (const char c : bytes) digest = (digest ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
            digest = (digest ^ 0xFF) * 0x100000001B3ull;
        };
        const auto mixOptional = [&](const OptionalTextView& text) { text ? mix(*text) : mix("\x01(none)"); };
        for (const auto& item : chat.items) {
            const double date = item.date.unixSeconds();
            const std::int64_t numbers[] = {item.index, item.line, static_cast<std::int64_t>(item.kind.kind),
                                            item.isEdited, item.markedText, item.minuteOnly, item.wasTruncated};
            mix({reinterpret_cast<const char*>(&date), sizeof date});
            mix({reinterpret_cast<const char*>(numbers), sizeof numbers});
            mixOptional(item.sender);
            mix(item.text);
            mixOptional(item.attachmentName);
            mix(item.writtenTime);
            mixOptional(item.readerNote);
            mix(item.kind.placeholder);
        }
        for (const auto* list : {&chat.participants, &chat.notes, &chat.warnings})
            for (const auto& text : *list) mix(text);
        std::printf("parse %lld: %.3f s, CPU %.3f s, user %.3f s (%zu items, digest %016llx)\n",
                    static_cast<long long>(i + 1), wall.back(), cpu.back(), user.back(), chat.items.size(),
                    static_cast<unsigned long long>(digest));
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("parse only (%u threads, %zu headers): median %.3f s, CPU %.3f s, user %.3f s\n",
                WhatsAppExportParser::passThreads(control.threads), scanned.candidates.size(), median(wall),
                median(cpu), median(user));
    return 0;
}

}  // namespace

int main() {
    const std::int64_t messages = envNumber("WHATSAPP_BENCH_MESSAGES", 2'000'000);
    const auto threads = static_cast<unsigned>(envNumber("WHATSAPP_BENCH_THREADS", 0));
    ScratchFolder folder(benchBase(), "whatsapp-bench-");
    if (!folder) return 2;
    const auto file = folder / "chat.txt";
    std::int64_t size = 0;
    {
        const std::string chat = whatsAppBenchChat(messages, 60);
        size = static_cast<std::int64_t>(chat.size());
        std::ofstream(file, std::ios::binary).write(chat.data(), static_cast<std::streamsize>(chat.size()));
    }
    if (const std::int64_t repeats = envNumber("WHATSAPP_BENCH_SCAN_ONLY", 0); repeats > 0) {
        const int status = scanOnly(file, repeats, threads);
        std::filesystem::remove(file);
        return status;
    }
    if (const std::int64_t repeats = envNumber("WHATSAPP_BENCH_PARSE_ONLY", 0); repeats > 0) {
        const int status = parseOnly(file, repeats, threads);
        std::filesystem::remove(file);
        return status;
    }
    // Warm the cache, then time the baselines and the reader on the cached file.
    timeTool({"cat", file.string()}, ToolOutput::discard);
    const ToolRun wc = timeTool({"wc", "-l", file.string()}, ToolOutput::discard);
    const ToolRun grep = timeTool({"env", "LC_ALL=C.UTF-8", "grep", "-c", "-E",
                                   "^\\[?[0-9]{1,4}[/.-][0-9]{1,2}[/.-][0-9]{1,4},? [0-9]{1,2}[:.][0-9]{2}",
                                   file.string()},
                                  ToolOutput::keep);
    if (!wc.ok() || !grep.ok()) {
        std::printf("baseline tools failed: wc %d, grep %d (%s)\n", wc.ok(), grep.ok(), grep.result.error.c_str());
        return 2;
    }
    // A pause first: memory the fixture and the tools used, left idle, goes
    // back to the host on some virtual machines (after about two seconds), as
    // it would before a program's first reading; read at once, the reading
    // would find some of it still at hand, more or less from run to run.
    const auto pause = std::chrono::seconds(envNumber("WHATSAPP_BENCH_PAUSE", 4));
    if (const std::int64_t small = envNumber("WHATSAPP_BENCH_WARM_UP", 0); small > 0) {
        // A short chat read first: what a process sets up once (time zones,
        // tables, threads) is then out of the first reading's time.
        const auto warmUp = folder / "warm-up.txt";
        {
            const std::string chat = whatsAppBenchChat(small, 60);
            std::ofstream(warmUp, std::ios::binary).write(chat.data(), static_cast<std::streamsize>(chat.size()));
        }
        const Timed warm = readAndParse(warmUp, threads, true);
        std::printf("warm-up: %lld messages read in %.3f s\n", static_cast<long long>(small), warm.seconds);
        std::filesystem::remove(warmUp);
    }
    std::this_thread::sleep_for(pause);
    const std::string loadAtStart = loadAverage();
    resetPeak();
    const long before = vmHWM();
    const Timed ours = readAndParse(file, threads);
    const long peak = vmHWM();
    // Again on as many threads, several times, with memory the process has
    // just given back: on some virtual machines memory left idle for a few
    // seconds goes back to the host, and taking it again costs the first
    // reading more than from one run to the next (see "fresh memory alone"
    // below); a program that reads chats one after another reads like this.
    // The median of these readings is the reading's own pace.
    std::vector<Timed> again;
    for (std::int64_t i = envNumber("WHATSAPP_BENCH_AGAIN", 5); i > 0; --i) again.push_back(readAndParse(file, threads, true));
    std::sort(again.begin(), again.end(), [](const Timed& a, const Timed& b) { return a.seconds < b.seconds; });
    // The same on the calling thread alone (its peak is not the one reported).
    const Timed single = readAndParse(file, 1, true);
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("chat: %lld messages, %.1f MB, %zu items\n", static_cast<long long>(messages), mb, ours.items);
    std::printf("threads: %u of %u cores (load average %s at the start, %s now)\n",
                WhatsAppExportParser::passThreads(threads), std::thread::hardware_concurrency(), loadAtStart.c_str(),
                loadAverage().c_str());
    std::printf("read+scan+parse: %.2f s (%.0f MB/s; file read %.2f s, scan %.2f s, parse %.2f s)\n", ours.seconds,
                mb / ours.seconds, ours.readSeconds, ours.scanSeconds - ours.readSeconds,
                ours.seconds - ours.scanSeconds);
    std::printf("read+scan+parse CPU time: %.2f s (%.0f MB/s)\n", ours.cpu, mb / ours.cpu);
    std::printf("wc -l: %.2f s (%.0f MB/s), ratio %.2f\n", wc.seconds, mb / wc.seconds, ours.seconds / wc.seconds);
    std::printf("grep -c: %.2f s (%.0f MB/s, %lld header lines), ratio %.2f (first reading)\n", grep.seconds,
                mb / grep.seconds, std::atoll(grep.result.out.c_str()), ours.seconds / grep.seconds);
    if (!again.empty()) {
        const Timed& median = again[again.size() / 2];
        std::printf("again, memory recently used (median of %zu, fastest %.2f s, slowest %.2f s): %.2f s (%.0f MB/s; "
                    "file read %.2f s, scan %.2f s, parse %.2f s), ratio to grep %.2f (target <= 1.3)\n",
                    again.size(), again.front().seconds, again.back().seconds, median.seconds, mb / median.seconds,
                    median.readSeconds, median.scanSeconds - median.readSeconds, median.seconds - median.scanSeconds,
                    median.seconds / grep.seconds);
    }
    std::printf("one thread: %.2f s (%.0f MB/s; file read %.2f s, scan %.2f s, parse %.2f s), ratio to grep %.2f\n",
                single.seconds, mb / single.seconds, single.readSeconds, single.scanSeconds - single.readSeconds,
                single.seconds - single.scanSeconds, single.seconds / grep.seconds);
    std::printf("peak memory (VmHWM): %.0f MB = %.2fx the text (target <= 3x; %.0f MB before the read)\n", peak / 1024.0,
                peak * 1024.0 / static_cast<double>(size), before / 1024.0);
    // What the first reading's memory alone costs: as many bytes as its peak,
    // mapped anew after the same pause and made present on as many threads.
    std::this_thread::sleep_for(pause);
    const auto freshBytes = static_cast<std::size_t>(std::max(0L, peak - before)) * 1024;
    const double fresh = freshMemorySeconds(freshBytes, WhatsAppExportParser::passThreads(threads));
    std::printf("fresh memory alone: %.0f MB made present on %u threads after the same pause: %.2f s, "
                "ratio to grep %.2f\n",
                static_cast<double>(freshBytes) / 1e6, WhatsAppExportParser::passThreads(threads), fresh,
                fresh / grep.seconds);
    std::filesystem::remove(file);

    // Every header in an hour of its own: the wall-time arithmetic runs once per message.
    const std::int64_t hours = std::min<std::int64_t>(messages / 2, 1'000'000);
    {
        const std::string chat = whatsAppBenchChat(hours, 3600);
        std::ofstream(file, std::ios::binary).write(chat.data(), static_cast<std::streamsize>(chat.size()));
        size = static_cast<std::int64_t>(chat.size());
    }
    const Timed distinct = readAndParse(file, threads);
    std::printf("distinct hours: %lld messages, %.1f MB, %.2f s (%.0f MB/s)\n", static_cast<long long>(hours),
                static_cast<double>(size) / 1e6, distinct.seconds, static_cast<double>(size) / 1e6 / distinct.seconds);
    return 0;
}
