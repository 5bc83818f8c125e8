// The counting pass of the message pages: 100,000 synthetic messages (mixed
// lengths, 5 % photos, right-to-left text, emoji) streamed with the tape
// recording, blocks built in parallel batches on all cores, against the same
// blocks built one after the other on one thread in the same run. Target: a
// speed-up of at least half the core count. Peak RSS is printed (bounded by
// one batch of 256 blocks and the tape).
//   SNAPWARDEN_BENCH_BLOCK_MESSAGES (default 100,000)
#include <cstdio>
#include <thread>

#include "BenchSupport.h"
#include "exhibit-engine/document/DocumentBuilder.h"

using namespace benchsupport;
using namespace courtleaf;

namespace {

RenderInput inputOf(std::int64_t count, const std::filesystem::path& photo) {
    RenderInput input;
    input.options.timeZone = ZoneRef::named("Europe/Berlin");
    const char* pieces[] = {"See you at the station at eight. ", "\u05e9\u05dc\u05d5\u05dd \u05dc\u05db\u05dd ",
                            "\u0645\u0631\u062d\u0628\u0627 \u0628\u0643 ", "\U0001F44D\U0001F3FD great ",
                            "Bring the documents and the keys, please. "};
    for (std::int64_t i = 0; i < count; ++i) {
        Message m;
        m.id = "m" + std::to_string(i);
        m.date = platform::Date{7e8 + double(i) * 97};
        m.isFromMe = i % 2 == 0;
        m.sender = m.isFromMe ? Participant{"me@example.com", std::nullopt, true}
                              : Participant{"+4917612345678", "Ann", false};
        m.service = Service::iMessage;
        const int parts = 1 + static_cast<int>(i % 13 == 0 ? 30 : i % 5);
        for (int k = 0; k < parts; ++k) m.text += pieces[(i + k) % 5];
        if (i % 20 == 0) m.attachments = {Attachment("a" + std::to_string(i), "IMG.png", "image/png", 100, photo)};
        input.selection.messages.push_back(std::move(m));
    }
    return input;
}

}  // namespace

int main() {
    const std::int64_t count = envNumber("SNAPWARDEN_BENCH_BLOCK_MESSAGES", 100'000);
    const ScratchFolder scratch(benchBase(), "blocks-bench-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    // A photo file the block probes (never decodes): a PNG header is enough.
    const auto photo = scratch / "IMG.png";
    {
        const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                     0, 0, 0x07, 0xD0, 0, 0, 0x03, 0xE8, 8, 6, 0, 0, 0, 0, 0, 0, 0};
        FILE* f = std::fopen(photo.c_str(), "wb");
        std::fwrite(png, 1, sizeof png, f);
        std::fclose(f);
    }
    const RenderInput input = inputOf(count, photo);

    DocumentBuilder parallel(input, PageGeometry::a4());
    parallel.tape.mode = LayoutTape::Mode::record;
    std::size_t rows = 0;
    auto start = Clock::now();
    parallel.streamMessages([](double) {}, [&](std::vector<Row> r) { rows += r.size(); });
    const double parallelSeconds = secondsSince(start);
    std::printf("counting pass, parallel batches: %lld messages, %zu rows in %.2f s; peak RSS %ld KiB\n",
                (long long)count, rows, parallelSeconds, peakKiB());

    DocumentBuilder single(input, PageGeometry::a4());
    single.tape.mode = LayoutTape::Mode::record;
    std::size_t singleRows = 0;
    start = Clock::now();
    for (std::size_t i = 0; i < input.selection.messages.size(); ++i) {
        auto [blockRows, tape] = single.recordedBlock(i, input.selection.messages);
        single.tape.append(tape);
        singleRows += blockRows.size();
    }
    const double singleSeconds = secondsSince(start);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("same blocks on one thread: %zu rows in %.2f s\n", singleRows, singleSeconds);
    std::printf("speed-up %.2f on %u cores (target >= %.1f)\n", singleSeconds / parallelSeconds, cores, cores / 2.0);
    return 0;
}
