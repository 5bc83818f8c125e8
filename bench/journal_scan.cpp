// The change-journal scan and decode of a synthetic "Asset-snapshot.plj" (one
// record per photo, shaped like Photos' own: about 60 properties of which the
// reader keeps 21), in MB/s, against zlib's crc32 over the same bytes in the
// same run: the scan checks every payload's CRC-32, so crc32 is its upper
// bound. Measures per size:
//   frame   records found and CRC checked, nothing decoded (the bare scan)
//   scan    the same, property lists parsed, kept keys merged into property maps
//           (up to 200,000 photos: they take about 9 kB each)
//   merge   the same, kept keys merged into the reader's compact objects
//   decode  the whole journal read from a folder: scan, merge, assets built
//           (payloads decoded on the reader's decode threads, merged in order)
//   crc32   zlib over the file's bytes
// and the peak memory (the maximum resident set of a child, taken with wait4)
// of a child that only runs the decode, of one that only merges the records
// into property maps (the records as the reader once held them), and of one
// that only reads the file; each child starts clean, forked from a process
// forked before the bench allocates anything (`PeakRunner`), with the page
// faults the decode's and the database read's children took (fresh pages are
// dear on some virtual machines: run once with
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 to see what they cost).
// The baseline of the whole read: the database read of the same library (the
// same photos with their titles, captions, keywords, places and dates, built
// with the test library builder) into a snapshot, in the same run: its time and
// the peak memory of a child that only runs it, and the journal read's ratio
// to each (targets: time at most 1.5x, peak at most 1.2x).
//
//   SNAPWARDEN_BENCH_PHOTOS   photos (default: 10000 and 100000)
//   SNAPWARDEN_BENCH_ROUNDS   rounds (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR      folder to work in (default $TMPDIR, else /var/tmp)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "photo-engine/reading/DatabaseRead.h"
#include "photo-engine/reading/LibraryReaderContext.h"
#include "photo-engine/reading/ResolvedSchema.h"
#include "photo-engine/reading/JournalObjects.h"
#include "photo-engine/reading/JournalReader.h"
#include "support/JournalWriter.h"
#include "support/PhotosLibraryBuilder.h"
#include "support/PlistWriter.h"

namespace fs = std::filesystem;
namespace pl = testsupport::plist;
namespace jw = testsupport::journal;
namespace jr = snapwarden::JournalReader;
using namespace benchsupport;

namespace {

std::string uuidOf(std::uint64_t n, std::uint64_t salt) {
    // Spread over the text order like real UUIDs, never the same twice.
    char text[64];
    std::snprintf(text, sizeof text, "%08llX-%04llX-4%03llX-8%03llX-%012llX",
                  (unsigned long long)(n * 2654435761u % 0xFFFFFFFFu), (unsigned long long)(n & 0xFFFF),
                  (unsigned long long)(salt & 0xFFF), (unsigned long long)(n >> 16 & 0xFFF),
                  (unsigned long long)(n & 0xFFFFFFFFFFFFull));
    return text;
}

// One photo record as Photos writes it.
std::string photoRecord(std::uint64_t n) {
    const std::string uuid = uuidOf(n, 7);
    std::vector<std::pair<std::string, pl::Value>> p = {
        {"filename", pl::str(uuid + ".jpeg")},
        {"directory", pl::str(uuid.substr(0, 1))},
        {"originalFilename", pl::str("IMG_" + std::to_string(1000 + n) + ".JPG")},
        {"title", pl::str("Photo number " + std::to_string(n))},
        {"description", pl::str("A caption for photo " + std::to_string(n))},
        {"keywords", jw::uuidListValue({uuidOf(n % 50, 1), uuidOf(n % 7, 1)})},
        {"favorite", pl::integer(n % 9 == 0)},
        {"hidden", pl::integer(0)},
        {"inTrash", pl::boolean(false)},
        {"kind", pl::integer(0)},
        {"kindSubtype", pl::integer(0)},
        {"adjustmentsState", pl::integer(0)},
        {"dateCreated", pl::date(559856000.0 + double(n) * 37.5)},
        {"modificationDate", pl::date(616570000.0 + double(n))},
        {"addedDate", pl::date(585926000.0 + double(n))},
        {"timeZoneOffset", pl::integer(-14400)},
        {"latitude", pl::real(48.2 + double(n % 100) / 1000)},
        {"longitude", pl::real(16.3 + double(n % 100) / 1000)},
        {"originalFilesize", pl::integer(std::int64_t(500000 + n))},
        {"savedAssetType", pl::integer(3)},
        {"resources", pl::array({pl::dict({{"remoteAvailability", pl::integer(0)},
                                           {"fingerprint", pl::str("AUTEnaXpCRgZGfTY4wSdZ9UUf8Op")},
                                           {"version", pl::integer(0)},
                                           {"subType", pl::integer(1)},
                                           {"uti", pl::str("public.jpeg")},
                                           {"length", pl::integer(std::int64_t(500000 + n))},
                                           {"type", pl::integer(0)},
                                           {"uwidth", pl::integer(2048)},
                                           {"uheight", pl::integer(1365)}})})},
    };
    // What the reader drops: camera and display details.
    const char* dropped[] = {"avalanchePickType", "cameraCaptureDevice", "customRenderedValue", "depthStates",
                             "embeddedThumbnailHeight", "embeddedThumbnailLength", "embeddedThumbnailOffset",
                             "embeddedThumbnailWidth", "exFlashFired", "exIso", "exMeteringMode", "exWhiteBalance",
                             "groupingState", "hasAdjustments", "height", "importedBy", "orientation",
                             "originalHeight", "originalOrientation", "originalWidth", "playCount", "playbackStyle",
                             "shareCount", "viewCount", "visibilityState", "width"};
    for (const char* key : dropped) p.emplace_back(key, pl::integer(std::int64_t(n % 3)));
    p.emplace_back("exCameraMake", pl::str("Canon"));
    p.emplace_back("exCameraModel", pl::str("Canon EOS 5D Mark IV"));
    p.emplace_back("exLensModel", pl::str("EF24-105mm f/4L IS USM"));
    p.emplace_back("exAperture", pl::real(5.0));
    p.emplace_back("exShutterSpeed", pl::real(0.00625));
    p.emplace_back("timeZoneName", pl::str("GMT-0400"));
    p.emplace_back("uti", pl::str("public.jpeg"));
    p.emplace_back("sortToken", pl::real(559856000.0 + double(n)));
    return jw::record(0, uuid, pl::dict(std::move(p)));
}

// The same photos as `photoRecord` writes them, in a Photos database. Runs in
// a child process, so that the builder's memory stays out of the readers' peaks.
bool buildDatabase(const fs::path& path, std::int64_t photos) {
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            testsupport::PhotosLibraryBuilder b(16320);
            for (std::int64_t i = 0; i < photos; ++i) {
                const auto n = std::uint64_t(i);
                testsupport::PhotosLibraryBuilder::Photo p;
                p.uuid = uuidOf(n, 7);
                p.originalFileName = "IMG_" + std::to_string(1000 + n) + ".JPG";
                p.title = "Photo number " + std::to_string(n);
                p.caption = "A caption for photo " + std::to_string(n);
                p.keywords = {"Place " + std::to_string(n % 50), "Day " + std::to_string(n % 7)};
                p.favorite = n % 9 == 0;
                p.dateCreated = 559856000.0 + double(n) * 37.5;
                p.dateModified = 616570000.0 + double(n);
                p.dateAdded = 585926000.0 + double(n);
                p.timeZoneOffset = -14400;
                p.latitude = 48.2 + double(n % 100) / 1000;
                p.longitude = 16.3 + double(n % 100) / 1000;
                p.originalFileSize = std::int64_t(500000 + n);
                p.fingerprint = "AUTEnaXpCRgZGfTY4wSdZ9UUf8Op";
                p.writeFile = false;
                b.addPhoto(std::move(p));
            }
            b.writeDatabase(path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "building the database failed: %s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The database read as the library reader runs it on its private copy: open,
// resolve the schema, read into a snapshot, close.
std::size_t readDatabase(const fs::path& database, const fs::path& folder) {
    auto reader = courtleaf::SQLiteReader::inPlace(database);
    reader->setQueryTimeout(3600);
    const auto schema = snapwarden::ResolvedSchema::resolve(*reader, false);
    snapwarden::LibrarySnapshot snapshot(folder / "Bench.photoslibrary", "Bench");
    snapwarden::LibraryReaderContext context(true, nullptr);
    snapwarden::DatabaseRead::readDatabase(*reader, schema, snapshot, context);
    reader->close();
    return snapshot.assets.size();
}

jr::Copied copiedJournal(const fs::path& folder) {
    jr::Copied copied;
    copied.folder = folder;
    copied.present = {"Asset-snapshot.plj"};
    return copied;
}

// One read of a child: "plain FILE" reads the file in 1 MiB pieces, "decode
// FOLDER" runs the journal read, "database DATABASE FOLDER" the database read,
// "propertyMaps FOLDER" merges the records into property maps.
int childWork(const std::vector<std::string>& args) {
    const std::string& what = args.at(0);
    if (what == "plain") {
        std::ifstream in(args.at(1), std::ios::binary);
        std::vector<char> page(1 << 20);
        while (in.read(page.data(), std::streamsize(page.size())) || in.gcount() > 0) {
        }
    } else if (what == "decode") {
        const fs::path folder = args.at(1);
        (void)jr::readCopied(folder, "Bench", "", copiedJournal(folder), nullptr);
    } else if (what == "database") {
        (void)readDatabase(args.at(1), args.at(2));
    } else if (what == "propertyMaps") {
        std::int64_t ignored = 0;
        (void)jr::loadEntity("Asset", args.at(1), ignored, nullptr);
    } else {
        return 2;
    }
    return 0;
}

// Runs each read measured for its peak in a child of its own and answers the
// child's maximum resident set (KiB, from wait4; -1 when the read failed). The
// children are forked from a process that is itself forked before the bench
// allocates anything: a child forked from the bench would start with the
// bench's heap, whose free but resident pages the read could fill without its
// resident set growing, by an amount that depends on what ran before, not on
// the read. (Starting the child with exec would not do either: its maximum
// then includes the resident set it had before the exec, the bench's.)
class PeakRunner {
public:
    PeakRunner() {
        int requests[2], answers[2];
        if (pipe(requests) != 0 || pipe(answers) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(requests[1]);
            close(answers[0]);
            serve(requests[0], answers[1]);
            _exit(0);
        }
        close(requests[0]);
        close(answers[1]);
        requests_ = requests[1];
        answers_ = answers[0];
    }
    ~PeakRunner() {
        if (requests_ >= 0) close(requests_);
        if (answers_ >= 0) close(answers_);
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
    }
    PeakRunner(const PeakRunner&) = delete;
    PeakRunner& operator=(const PeakRunner&) = delete;

    // The peak of a child that runs `childWork(args)`; `faults` (may be
    // null) is given the page faults it took that needed no disk.
    long peakKiB(const std::vector<std::string>& args, long* faults = nullptr) {
        std::string request;
        for (const auto& a : args) request.append(a).push_back('\0');
        const std::uint64_t size = request.size();
        long answer[2] = {-1, -1};
        if (!writeAll(requests_, &size, sizeof size) || !writeAll(requests_, request.data(), request.size()) ||
            !readAll(answers_, answer, sizeof answer))
            return -1;
        if (faults) *faults = answer[1];
        return answer[0];
    }

private:
    static bool writeAll(int fd, const void* data, std::size_t size) {
        const auto* at = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = write(fd, at, size);
            if (n <= 0) return false;
            at += n;
            size -= std::size_t(n);
        }
        return true;
    }
    static bool readAll(int fd, void* data, std::size_t size) {
        auto* at = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = read(fd, at, size);
            if (n <= 0) return false;
            at += n;
            size -= std::size_t(n);
        }
        return true;
    }
    static void serve(int requests, int answers) {
        std::uint64_t size = 0;
        while (readAll(requests, &size, sizeof size)) {
            std::string request(size, '\0');
            if (!readAll(requests, request.data(), size)) return;
            long answer[2] = {-1, -1};  // peak KiB, page faults
            const pid_t pid = fork();
            if (pid == 0) {
                std::vector<std::string> args;
                for (std::size_t at = 0; at < request.size();) {
                    const std::size_t end = request.find('\0', at);
                    args.push_back(request.substr(at, end - at));
                    at = end + 1;
                }
                int code = 1;
                try {
                    code = childWork(args);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "the measured read failed: %s\n", e.what());
                }
                _exit(code);
            }
            int status = 0;
            struct rusage usage {};
            if (pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                answer[0] = usage.ru_maxrss, answer[1] = usage.ru_minflt;
            if (!writeAll(answers, answer, sizeof answer)) return;
        }
    }

    pid_t pid_ = -1;
    int requests_ = -1, answers_ = -1;
};

constexpr std::int64_t propertyMapLimit = 200000;

void runSize(PeakRunner& runner, const fs::path& work, std::int64_t photos, int rounds) {
    const fs::path folder = work / ("journal-scan-" + std::to_string(photos));
    fs::create_directories(folder);
    const fs::path database = folder / "Photos.sqlite";
    {
        const auto start = Clock::now();
        if (!buildDatabase(database, photos)) std::exit(1);
        std::printf("photos=%lld database=%.1f MB (made in %.1f s)\n", (long long)photos,
                    double(fs::file_size(database)) / 1e6, secondsSince(start));
    }
    std::string bytes;
    {
        const auto start = Clock::now();
        for (std::int64_t n = 0; n < photos; ++n) bytes += photoRecord(std::uint64_t(n));
        jw::writeJournal(folder / "Asset-snapshot.plj", bytes);
        std::printf("photos=%lld journal=%.1f MB (made in %.1f s)\n", (long long)photos, double(bytes.size()) / 1e6,
                    secondsSince(start));
    }
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const double mb = double(bytes.size()) / 1e6;

    // Property maps take about 9 kB per photo: measured only up to this size.
    const bool withPropertyMaps = photos <= propertyMapLimit;
    std::size_t records = 0;
    std::int64_t bad = 0;
    const double scan = !withPropertyMaps ? 0 : bestOf(rounds, [&] {
        jr::Records objects;
        bad = jr::scanRecords(span, nullptr, &jr::entityKeys().at("Asset"),
                              [&](std::uint64_t kind, const std::string& uuid, jr::Properties&& p) {
                                  jr::applyRecord(kind, uuid, std::move(p), objects);
                              },
                              jr::FileKind::snapshot);
        records = objects.size();
    });

    const jr::Copied copied = copiedJournal(folder);
    std::size_t assets = 0;
    const double decode = bestOf(rounds, [&] {
        auto r = jr::readCopied(folder, "Bench", "", copied, nullptr);
        assets = r.snapshot.assets.size();
    });

    std::size_t databaseAssets = 0;
    const double databaseRead = bestOf(rounds, [&] { databaseAssets = readDatabase(database, folder); });

    std::size_t framed = 0;
    const double frame = bestOf(rounds, [&] {
        framed = 0;
        jr::scanPayloads(
            span, nullptr,
            [&framed](const jr::RecordHeader&, std::span<const std::uint8_t>) {
                ++framed;
                return true;
            },
            jr::FileKind::snapshot);
    });

    std::size_t merged = 0;
    const double merge = bestOf(rounds, [&] {
        jr::Objects<jr::AssetObject> objects;
        jr::mergeRecords(span, nullptr, jr::FileKind::snapshot, objects);
        merged = objects.size();
    });

    uLong crc = 0;
    const double crcTime = bestOf(rounds, [&] { crc = jr::crc32(span); });

    std::printf("  frame   %8.1f MB/s  (%zu records; %.2fx crc32)\n", mb / frame, framed, crcTime / frame);
    if (withPropertyMaps)
        std::printf("  scan    %8.1f MB/s  (%zu records, %lld bad bytes)\n", mb / scan, records, (long long)bad);
    std::printf("  merge   %8.1f MB/s  (%zu objects)\n", mb / merge, merged);
    std::printf("  decode  %8.1f MB/s  (%zu assets)\n", mb / decode, assets);
    std::printf("  crc32   %8.1f MB/s  (zlib, crc %08lx)\n", mb / crcTime, crc);
    std::printf("  journal read %.3f s (%zu assets, payloads decoded on %u threads), database read %.3f s (%zu "
                "assets): ratio %.2f (target <= 1.5)\n",
                decode, assets, jr::decodeThreads(), databaseRead, databaseAssets, decode / databaseRead);
    std::printf("  frame at %.1f%%, merge at %.1f%% and decode at %.1f%% of crc32's speed\n", 100.0 * crcTime / frame,
                100.0 * crcTime / merge, 100.0 * crcTime / decode);

    // Peak memory: the decode against a plain read of the file in 1 MiB
    // pieces, each in a child of its own that starts clean (`PeakRunner`).
    std::string().swap(bytes);
    malloc_trim(0);
    const fs::path file = folder / "Asset-snapshot.plj";
    const long mapped = runner.peakKiB({"plain", file.string()});
    long decodingFaults = -1, databaseFaults = -1;
    const long decoding = runner.peakKiB({"decode", folder.string()}, &decodingFaults);
    const long databaseReading = runner.peakKiB({"database", database.string(), folder.string()}, &databaseFaults);
    const long propertyMaps = !withPropertyMaps ? 0 : runner.peakKiB({"propertyMaps", folder.string()});
    std::printf("  peak memory: decode %ld KiB, plain read %ld KiB, so the decode holds %.1f MB for a %.1f MB journal\n",
                decoding, mapped, double(decoding - mapped) * 1024 / 1e6, mb);
    std::printf("  peak memory: journal read %ld KiB, database read %ld KiB: ratio %.2f (target <= 1.2); above the "
                "plain read %.1f MB against %.1f MB\n",
                decoding, databaseReading, double(decoding) / double(databaseReading),
                double(decoding - mapped) * 1024 / 1e6, double(databaseReading - mapped) * 1024 / 1e6);
    std::printf("  peak memory: %.0f bytes per photo (decode, above the plain read)\n",
                double(decoding - mapped) * 1024 / double(photos));
    // Each fresh page costs a fault; on some virtual machines a dear one.
    std::printf("  page faults: journal read %ld, database read %ld\n", decodingFaults, databaseFaults);
    if (withPropertyMaps)
        std::printf("  peak memory: the records merged into property maps alone %ld KiB (%.1f MB above the plain "
                    "read)\n",
                    propertyMaps, double(propertyMaps - mapped) * 1024 / 1e6);

    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

int main() {
    PeakRunner runner;  // first: it forks before anything is allocated
    const fs::path work = benchBase();
    const int rounds = int(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const std::int64_t only = envNumber("SNAPWARDEN_BENCH_PHOTOS", 0);
    std::vector<std::int64_t> sizes = only ? std::vector<std::int64_t>{only} : std::vector<std::int64_t>{10000, 100000};
    for (auto n : sizes) runSize(runner, work, n, rounds);
    return 0;
}
