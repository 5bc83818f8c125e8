// The exhibit bundle's attachment copying (each file read once, hashed while
// it is copied) against `cp -r` of the same files followed by `sha256sum` of
// the copies, in the same run. The sources are dropped from the page cache
// before every run of either. Target: no slower than cp and sha256sum together.
//
//   SNAPWARDEN_BENCH_ATTACHMENTS      number of attachments (default 2000)
//   SNAPWARDEN_BENCH_ATTACHMENT_KIB   size of each in KiB (default 1024)
//   SNAPWARDEN_BENCH_ROUNDS           rounds of both, alternating which goes first; the best of each counts (default 3)
//   SNAPWARDEN_BENCH_DIR              folder to work in (default $TMPDIR, else /var/tmp)

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "exhibit-engine/bundle/AttachmentCopy.h"

using namespace benchsupport;
using namespace courtleaf;
namespace fs = std::filesystem;

int main() {
    const std::int64_t count = envNumber("SNAPWARDEN_BENCH_ATTACHMENTS", 2000);
    const std::int64_t size = envNumber("SNAPWARDEN_BENCH_ATTACHMENT_KIB", 1024) * 1024;
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const ScratchFolder scratch(benchBase(), "bundle-copy-bench-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }

    // The sources, and one message per ten attachments.
    const fs::path sources = scratch / "src";
    fs::create_directories(sources);
    BundleRequest request;
    request.options.timeZone = ZoneRef::named("UTC");
    std::vector<fs::path> files;
    for (std::int64_t i = 0; i < count; ++i) {
        const fs::path file = sources / ("IMG_" + std::to_string(10000 + i) + ".jpg");
        if (!writeNoiseFile(file, size)) {
            std::perror("writing the sources");
            return 1;
        }
        files.push_back(file);
        if (i % 10 == 0) {
            Message m;
            m.id = "m" + std::to_string(i);
            m.date = platform::Date::fromUnix(1704067200.0 + double(i) * 60);
            m.sender = {"+15550100", "Ann", false};
            request.selection.messages.push_back(m);
        }
        request.selection.messages.back().attachments.push_back(
            Attachment("a" + std::to_string(i), file.filename().string(), "image/jpeg", size, file, true));
    }
    const auto dropSources = [&] {
        for (const fs::path& f : files) dropFromCache(f);
    };

    double ours = 1e300, theirs = 1e300;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursNow = (turn == 0) == (round % 2 == 0);
            const fs::path out = scratch / "out";
            fs::remove_all(out);
            fs::create_directories(out);
            ::sync();
            dropSources();
            if (oursNow) {
                const auto start = Clock::now();
                const auto records = BundleExporter::copyAttachments(request, out);
                ours = std::min(ours, secondsSince(start));
                if (static_cast<std::int64_t>(records.size()) != count || !records.back().sha256) {
                    std::fprintf(stderr, "copyAttachments copied %zu of %lld\n", records.size(), (long long)count);
                    return 1;
                }
            } else {
                const auto start = Clock::now();
                const ToolRun cp = timeTool({"cp", "-r", sources.string(), (out / "copy").string()}, ToolOutput::discard);
                // sha256sum reads the copies, as a check of the copy would.
                const ToolRun sum = timeTool({"sh", "-c", "cd \"$1\" && sha256sum -- * > /dev/null", "sh",
                                              (out / "copy").string()},
                                             ToolOutput::discard);
                theirs = std::min(theirs, secondsSince(start));
                if (!cp.ok() || !sum.ok()) {
                    std::fprintf(stderr, "cp or sha256sum failed\n");
                    return 1;
                }
            }
        }
    }
    const double megabytes = double(count) * double(size) / 1048576.0;
    std::printf("%lld attachments of %lld KiB (%.0f MiB), best of %d rounds\n", (long long)count,
                (long long)(size / 1024), megabytes, rounds);
    std::printf("copyAttachments (copy + SHA-256): %.2f s (%.0f MiB/s)\n", ours, megabytes / ours);
    std::printf("cp -r then sha256sum:             %.2f s (%.0f MiB/s)\n", theirs, megabytes / theirs);
    std::printf("ratio: %.2f (target at most 1.0: no slower than the two together)\n", ours / theirs);
    return 0;
}
