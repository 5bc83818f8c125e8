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
#include "bench/WhatsAppBenchChat.h"

using namespace benchsupport;
using namespace courtleaf;

namespace {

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
        const std::string chat = whatsAppBenchChat(messages);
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
