// The ZIP writers against Info-ZIP's zip on the same files, in the same run:
// ZipFileWriter (deflate, streamed) against `zip -1`, ZipWriter storing
// against `zip -0`. A mix of text and incompressible files, 500 MB by default.
// Target: at least 0.8 times the tool's throughput each. Sizes are printed.
//   SNAPWARDEN_BENCH_ZIP_BYTES (default 500,000,000)
#include <cstdio>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "exhibit-engine/bundle/ZipFileWriter.h"
#include "exhibit-engine/bundle/ZipWriter.h"

using namespace benchsupport;
namespace fs = std::filesystem;

namespace {

// Reads the whole file into one string, so the stored benchmark hands each entry to the writer
// whole.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
    const std::int64_t total = envNumber("SNAPWARDEN_BENCH_ZIP_BYTES", 500'000'000);
    const ScratchFolder scratch(benchBase(), "zip-bench-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path input = scratch / "in";
    fs::create_directories(input);
    // Half text, half noise, in files of 4 MB.
    std::vector<std::string> names;
    // A file size of 4 MiB, which is 4,194,304 bytes. The loop runs while fewer bytes than the
    // total have been made, so the default 500,000,000 gives 120 files and 503,316,480 bytes.
    const std::int64_t fileSize = 4 << 20;
    std::string text;
    // Lines are appended until the text reaches a file's size, and then the text is cut to exactly
    // that size, possibly in the middle of a line.
    while (std::int64_t(text.size()) < fileSize)
        text += "Message " + std::to_string(text.size()) + ": see you at the station at eight, bring the documents.\n";
    text.resize(fileSize);
    // Even indices are text files and odd ones are noise: text-0.txt, noise-1.bin, text-2.txt, and
    // so on.
    for (std::int64_t made = 0, i = 0; made < total; made += fileSize, ++i) {
        const std::string name = (i % 2 ? "noise-" : "text-") + std::to_string(i) + (i % 2 ? ".bin" : ".txt");
        if (i % 2) {
            if (!writeNoiseFile(input / name, fileSize)) return 1;
        } else {
            std::ofstream(input / name, std::ios::binary) << text;
        }
        names.push_back(name);
    }
    std::printf("%zu files, %lld bytes\n", names.size(), (long long)(names.size() * fileSize));

    const platform::Date now = platform::Date::now();
    // A 1 MiB buffer, so each 4 MiB file is passed in four full reads.
    std::vector<char> chunk(1 << 20);
    const double streamed = bestOf(2, [&] {
        courtleaf::ZipFileWriter zip(scratch / "streamed.zip", "UTC");
        for (const auto& name : names) {
            zip.beginEntry(name, now);
            std::ifstream in(input / name, std::ios::binary);
            // A final short read fails but leaves gcount() above zero, so its bytes are still
            // written; a read that returns nothing ends the loop.
            while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0)
                zip.write(std::string_view(chunk.data(), std::size_t(in.gcount())));
            zip.finishEntry();
        }
        zip.finish();
    });
    // The stored archive is built in memory from whole files and written out at the end. The write
    // and flushFile are inside the timed part, just as flushFile is for zip's archives.
    const double stored = bestOf(2, [&] {
        courtleaf::ZipWriter zip("UTC");
        for (const auto& name : names) zip.add(name, readAll(input / name), courtleaf::ZipWriter::Method::stored, now);
        std::string bytes = zip.finish();
        std::ofstream out(scratch / "stored.zip", std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        out.close();
        flushFile(scratch / "stored.zip");
    });
    auto timeZip = [&](const char* level, const char* archive) {
        return bestOf(2, [&] {
            // Removes the previous round's archive, because zip given an existing archive updates
            // it instead of starting a new one.
            fs::remove(scratch / archive);
            std::vector<std::string> argv = {"zip", "-q", level, (scratch / archive).string()};
            for (const auto& n : names) argv.push_back("in/" + n);
            platform::RunOptions options;
            options.argv = argv;
            options.searchPath = true;
            options.timeout = std::chrono::minutes(30);
            // zip works from the scratch folder so that entry names match ours.
            const fs::path before = fs::current_path();
            // zip is given paths relative to the scratch folder, so it runs from there, and the
            // process-wide working directory is restored right after.
            fs::current_path(scratch.path());
            (void)platform::runProgram(options);
            fs::current_path(before);
            flushFile(scratch / archive);
        });
    };
    const double zip1 = timeZip("-1", "zip1.zip");
    const double zip0 = timeZip("-0", "zip0.zip");
    // Megabytes per second over all input bytes: 503,316,480 bytes in 2 s is about 252 MB/s.
    auto mbps = [&](double s) { return double(names.size() * fileSize) / s / 1e6; };
    std::printf("ZipFileWriter (deflate level %d): %.2f s, %.0f MB/s, %lld bytes\n",
                courtleaf::ZipFileWriter::deflateLevel, streamed, mbps(streamed),
                (long long)fs::file_size(scratch / "streamed.zip"));
    std::printf("zip -1:                           %.2f s, %.0f MB/s, %lld bytes\n", zip1, mbps(zip1),
                (long long)fs::file_size(scratch / "zip1.zip"));
    std::printf("ZipWriter (stored):               %.2f s, %.0f MB/s, %lld bytes\n", stored, mbps(stored),
                (long long)fs::file_size(scratch / "stored.zip"));
    std::printf("zip -0:                           %.2f s, %.0f MB/s, %lld bytes\n", zip0, mbps(zip0),
                (long long)fs::file_size(scratch / "zip0.zip"));
    // Each ratio is the tool's time divided by ours, which equals our throughput divided by the
    // tool's. A ratio of 0.8 means ours takes 1.25 times as long.
    std::printf("throughput ratios: streamed/zip -1 %.2f, stored/zip -0 %.2f (target at least 0.8 each)\n",
                zip1 / streamed, zip0 / stored);
    return 0;
}
