// Reading a 200 MB WhatsApp chat export of 2 million messages in mixed scripts
// (bracket headers with 12-hour words, a few dash headers, multi-line bodies,
// attachments, system lines): the cached file read, decoded, scanned and
// parsed, against `wc -l` and `grep -c` with a header-shaped expression over
// the same cached file. Target: within 1.3x grep's time, peak memory at most
// 3x the text size. The raw chat is handed to the parse (its text becomes the
// parsed chat's), and the peak (VmHWM, the text included) is counted from the
// read on, not from the making of the fixture. A second chat has every header
// in an hour of its own. WHATSAPP_BENCH_MESSAGES scales the chat (default
// 2,000,000).
#include <cstdio>
#include <ctime>
#include <fstream>

#include "bench/BenchSupport.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "support/WhatsAppChatText.h"

using namespace benchsupport;
using namespace courtleaf;

namespace {

// VmHWM of this process, in KiB.
long vmHWM() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return peakKiB();
}

const char* const kNames[] = {"Anna", "Jürgen Weiß", "Алексей", "محمد", "李雷", "さくら", "Νίκος", "דנה", "Somchai"};
const char* const kWords[] = {"hello", "ok", "see you at the station", "привет, как дела?", "مرحبا كيف حالك",
                              "好的，明天见", "ありがとう", "καλημέρα", "שלום", "สวัสดีครับ", "🙂👍"};

// A deterministic chat: one message a minute (or an hour), 2019 on.
std::string makeChat(std::int64_t messages, std::int64_t stepSeconds) {
    testsupport::ChatTextBuilder chat;
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::int64_t t = stepSeconds >= 3600 ? 631152000 : 1546300800;  // 1990 or 2019, UTC
    char date[32], time[32];
    for (std::int64_t i = 0; i < messages; ++i, t += stepSeconds) {
        const std::int64_t days = t / 86400, secs = t % 86400;
        // Civil date from days since 1970.
        const std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp + (mp < 10 ? 3 : -9);
        const std::int64_t y = yoe + era * 400 + (m <= 2);
        const int hour = static_cast<int>(secs / 3600), minute = static_cast<int>(secs % 3600 / 60);
        const std::uint64_t r = next();
        const std::string name = kNames[r % 9];
        std::snprintf(date, sizeof date, "%d/%d/%02d", static_cast<int>(d), static_cast<int>(m),
                      static_cast<int>(y % 100));
        std::string header;
        if (r % 1000 == 7) {
            std::snprintf(time, sizeof time, "%02d:%02d", hour, minute);
            header = testsupport::ChatTextBuilder::dash(date, time);
        } else {
            std::snprintf(time, sizeof time, "%d:%02d:%02d\u202F%s", hour % 12 == 0 ? 12 : hour % 12, minute,
                          static_cast<int>(r % 60), hour < 12 ? "AM" : "PM");
            header = testsupport::ChatTextBuilder::bracket(date, time);
        }
        switch (r >> 20 & 31) {
            case 0: chat.message(header, "", "\u200E" + name + " added " + kNames[(r >> 8) % 9]); break;
            case 1: chat.message(header, name, "\u200E<attached: 000" + std::to_string(i) + "-PHOTO-2019.jpg>"); break;
            case 2: chat.message(header, name, "\u200Eimage omitted"); break;
            default: {
                std::string text = std::string(kWords[(r >> 12) % 11]) + " " + kWords[(r >> 16) % 11] + " " +
                                   std::to_string(r % 100000) + " " + kWords[(r >> 32) % 11];
                if ((r >> 24) % 8 == 0) text += "\n" + std::string(kWords[(r >> 28) % 11]) + " and a second line of text";
                chat.message(header, name, text);
            }
        }
    }
    return chat.take();
}

// CPU time of this process: on a busy machine it moves less than wall time.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Timed {
    double seconds = 0;
    double cpu = 0;
    double scanSeconds = 0;
    std::size_t items = 0;
};

// Starts VmHWM over from the present size, so that the peak is the reading's
// own and not the making of the fixture (Linux: "5" to clear_refs).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Timed readAndParse(const std::filesystem::path& file) {
    resetPeak();
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    std::string bytes = testsupport::readFileNoAtime(file);
    WhatsAppReadControl control;
    auto raw = WhatsAppExportParser::readOwnedRawChat(std::move(bytes), control);
    const double scanned = secondsSince(start);
    std::printf("after read and scan: VmHWM %.0f MB\n", vmHWM() / 1024.0);
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named("Europe/Berlin");
    options.dateOrder = WhatsAppDateOrder::dayMonthYear;
    // The raw chat is handed over: its text becomes the parsed chat's.
    const auto chat = WhatsAppExportParser::parse(std::move(raw), options, {}, control);
    return {secondsSince(start), cpuSeconds() - cpuStart, scanned, chat.items.size()};
}

}  // namespace

int main() {
    const std::int64_t messages = envNumber("WHATSAPP_BENCH_MESSAGES", 2'000'000);
    ScratchFolder folder(benchBase(), "whatsapp-bench-");
    if (!folder) return 2;
    const auto file = folder / "chat.txt";
    std::int64_t size = 0;
    {
        const std::string chat = makeChat(messages, 60);
        size = static_cast<std::int64_t>(chat.size());
        std::ofstream(file, std::ios::binary).write(chat.data(), static_cast<std::streamsize>(chat.size()));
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
    resetPeak();
    const long before = vmHWM();
    const Timed ours = readAndParse(file);
    const long peak = vmHWM();
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("chat: %lld messages, %.1f MB, %zu items\n", static_cast<long long>(messages), mb, ours.items);
    std::printf("read+scan+parse: %.2f s (%.0f MB/s; read and scan %.2f s, parse %.2f s)\n", ours.seconds,
                mb / ours.seconds, ours.scanSeconds, ours.seconds - ours.scanSeconds);
    std::printf("read+scan+parse CPU time: %.2f s (%.0f MB/s)\n", ours.cpu, mb / ours.cpu);
    std::printf("wc -l: %.2f s (%.0f MB/s), ratio %.2f\n", wc.seconds, mb / wc.seconds, ours.seconds / wc.seconds);
    std::printf("grep -c: %.2f s (%.0f MB/s, %lld header lines), ratio %.2f (target <= 1.3)\n", grep.seconds,
                mb / grep.seconds, std::atoll(grep.result.out.c_str()), ours.seconds / grep.seconds);
    std::printf("peak memory (VmHWM): %.0f MB = %.2fx the text (target <= 3x; %.0f MB before the read)\n", peak / 1024.0,
                peak * 1024.0 / static_cast<double>(size), before / 1024.0);
    std::filesystem::remove(file);

    // Every header in an hour of its own: the wall-time arithmetic runs once per message.
    const std::int64_t hours = std::min<std::int64_t>(messages / 2, 1'000'000);
    {
        const std::string chat = makeChat(hours, 3600);
        std::ofstream(file, std::ios::binary).write(chat.data(), static_cast<std::streamsize>(chat.size()));
        size = static_cast<std::int64_t>(chat.size());
    }
    const Timed distinct = readAndParse(file);
    std::printf("distinct hours: %lld messages, %.1f MB, %.2f s (%.0f MB/s)\n", static_cast<long long>(hours),
                static_cast<double>(size) / 1e6, distinct.seconds, static_cast<double>(size) / 1e6 / distinct.seconds);
    return 0;
}
