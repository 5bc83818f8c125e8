// Opening the .zip of a 200 MB WhatsApp chat export (2 million messages, the
// same deterministic chat as whatsapp_read) for the import window: hashing the
// archive, reading its directory, inflating the chat text and scanning it.
// Baselines in the same run: `sha256sum` and `unzip -p` of the same archive,
// and our own read and scan of the same text. Target: open within the sum of
// those three, peak memory within 3x the text size. Then makeSource over the
// same chat (parse, messages, notes; time and memory, no target yet).
// WHATSAPP_BENCH_MESSAGES scales the chat (default 2,000,000).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench/BenchSupport.h"
#include "exhibit-engine/whatsapp/WhatsAppExportFile.h"
#include "exhibit-engine/whatsapp/WhatsAppExportSource.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "support/WhatsAppChatText.h"

using namespace benchsupport;
using namespace courtleaf;

namespace {

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return peakKiB();
}

long vmHWM() { return statusKiB("VmHWM:"); }

const char* const kNames[] = {"Anna", "Jürgen Weiß", "Алексей", "محمد", "李雷", "さくら", "Νίκος", "דנה", "Somchai"};
const char* const kWords[] = {"hello", "ok", "see you at the station", "привет, как дела?", "مرحبا كيف حالك",
                              "好的，明天见", "ありがとう", "καλημέρα", "שלום", "สวัสดีครับ", "🙂👍"};

// The chat of whatsapp_read: one message a minute from 2019 on.
std::string makeChat(std::int64_t messages) {
    testsupport::ChatTextBuilder chat;
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::int64_t t = 1546300800;
    char date[32], time[32];
    for (std::int64_t i = 0; i < messages; ++i, t += 60) {
        const std::int64_t days = t / 86400, secs = t % 86400;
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

struct Measured {
    double seconds = -1;
    double peakMB = 0;
    double extra = 0;  // what the step counts (messages, headers)
    double startMB = 0;  // resident when the step began
    double ownMB() const { return peakMB - startMB; }
};

// Runs the step in a child process so that its peak memory is its own.
template <class Step>
Measured inChild(Step step) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Measured m;
        m.startMB = statusKiB("VmRSS:") / 1024.0;
        try {
            const auto start = Clock::now();
            m.extra = step();
            m.seconds = secondsSince(start);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
        }
        m.peakMB = vmHWM() / 1024.0;
        [[maybe_unused]] auto written = ::write(fds[1], &m, sizeof m);
        ::_exit(0);
    }
    ::close(fds[1]);
    Measured m;
    [[maybe_unused]] auto got = ::read(fds[0], &m, sizeof m);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return m;
}

}  // namespace

int main() {
    const std::int64_t messages = envNumber("WHATSAPP_BENCH_MESSAGES", 2'000'000);
    ScratchFolder folder(benchBase(), "whatsapp-open-bench-");
    if (!folder) return 2;
    const auto text = folder / "_chat.txt";
    const auto zip = folder / "WhatsApp Chat - Bench.zip";
    std::int64_t size = 0;
    {
        const std::string chat = makeChat(messages);
        size = static_cast<std::int64_t>(chat.size());
        std::ofstream(text, std::ios::binary).write(chat.data(), static_cast<std::streamsize>(chat.size()));
    }
    const ToolRun zipped = timeTool({"sh", "-c", "cd \"$1\" && zip -q -X \"$2\" _chat.txt", "sh", folder.path().string(),
                                     zip.string()},
                                    ToolOutput::discard);
    if (!zipped.ok()) {
        std::printf("zip failed: %s\n", zipped.result.error.c_str());
        return 2;
    }
    const double mb = static_cast<double>(size) / 1e6;
    const double zipMB = static_cast<double>(std::filesystem::file_size(zip)) / 1e6;

    timeTool({"cat", zip.string()}, ToolOutput::discard);
    timeTool({"cat", text.string()}, ToolOutput::discard);
    const ToolRun sha = timeTool({"sha256sum", zip.string()}, ToolOutput::discard);
    const ToolRun unzip = timeTool({"unzip", "-p", zip.string(), "_chat.txt"}, ToolOutput::discard);
    if (!sha.ok() || !unzip.ok()) {
        std::printf("baseline tools failed: sha256sum %d, unzip %d\n", sha.ok(), unzip.ok());
        return 2;
    }
    const Measured reading = inChild([&] {
        std::string bytes = testsupport::readFileNoAtime(text);
        const auto raw = WhatsAppExportParser::readOwnedRawChat(std::move(bytes));
        return static_cast<double>(raw.analysis.headerCount);
    });
    const Measured opened = inChild([&] {
        auto file = WhatsAppExportFile::open(zip);
        return static_cast<double>(file->preview().analysis.headerCount);
    });
    const Measured made = inChild([&] {
        auto file = WhatsAppExportFile::open(zip);
        WhatsAppParseOptions options;
        options.timeZone = ZoneRef::named("Europe/Berlin");
        options.dateOrder = WhatsAppDateOrder::dayMonthYear;
        const auto start = Clock::now();
        auto source = file->makeSource(options, "bench", std::string("Anna"));
        const double seconds = secondsSince(start);
        std::printf("makeSource alone: %.2f s\n", seconds);
        std::fflush(stdout);
        return static_cast<double>(source->messages().size() + source->events().size());
    });

    const double baseline = sha.seconds + unzip.seconds + reading.seconds;
    std::printf("chat: %lld messages, text %.1f MB, .zip %.1f MB\n", static_cast<long long>(messages), mb, zipMB);
    std::printf("sha256sum .zip: %.2f s; unzip -p: %.2f s; read and scan of the text: %.2f s (peak %.0f MB)\n",
                sha.seconds, unzip.seconds, reading.seconds, reading.peakMB);
    std::printf("open .zip: %.2f s, %.0f headers; ratio to the three together %.2f (target <= 1)\n", opened.seconds,
                opened.extra, opened.seconds / baseline);
    std::printf("open .zip peak memory: %.0f MB over the %.0f MB the process held = %.2fx the text (target <= 3x)\n",
                opened.ownMB(), opened.startMB, opened.ownMB() * 1048576.0 / static_cast<double>(size));
    std::printf("open + makeSource: %.2f s, %.0f items, peak %.0f MB over %.0f MB = %.2fx the text (no target)\n",
                made.seconds, made.extra, made.ownMB(), made.startMB,
                made.ownMB() * 1048576.0 / static_cast<double>(size));
    return 0;
}
