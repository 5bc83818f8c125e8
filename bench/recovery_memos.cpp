// Voice Memos recordings copied by the writer (exclusive create, journal,
// copy_file_range, attributes, times, index) against `cp` of the same files,
// in the same run. Prints both times and their ratio (target: at most 1.2).
//
//   SNAPWARDEN_BENCH_RECORDINGS       number of recordings (default 20)
//   SNAPWARDEN_BENCH_RECORDING_BYTES  size of each (default 200 MB)
//   SNAPWARDEN_BENCH_ROUNDS           rounds of both (default 2; the best counts)
//   SNAPWARDEN_BENCH_DIR              folder to work in (default $TMPDIR, else /var/tmp)

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench/BenchSupport.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/VoiceMemosWriter.h"

namespace fs = std::filesystem;
using namespace benchsupport;

namespace {

// Source access for this benchmark: it lists no store files and no unverified finds, and answers
// companionFile with the named file in the folder of the given store file. That is how the writer
// finds each recording beside the memo's store path. source_ is left default-constructed.
class FolderSource : public vantor::SourceAccess {
public:
    vantor::VantorSource source() const override { return source_; }
    std::vector<vantor::StoreFile> storeFiles(const vantor::StoreLocation&) const override { return {}; }
    std::optional<vantor::StoreFile> companionFile(const std::string& name, const vantor::StoreFile& beside) const override {
        // For beside = Recordings/CloudRecordings.db and name rec3.m4a, this yields
        // Recordings/rec3.m4a, the file made in main, with the name itself as the second field.
        return vantor::StoreFile{beside.url.parent_path() / name, name, false};
    }
    std::vector<vantor::StoreLocation::UnverifiedPlace> unverifiedFinds(const vantor::StoreLocation&) const override {
        return {};
    }

private:
    vantor::VantorSource source_;
};

}  // namespace

int main() {
    const int count = int(envNumber("SNAPWARDEN_BENCH_RECORDINGS", 20));
    // The size is in decimal bytes, so the defaults come to 20 × 200,000,000 = 4 GB for each copy
    // of the whole set.
    const std::int64_t size = envNumber("SNAPWARDEN_BENCH_RECORDING_BYTES", 200LL * 1000 * 1000);
    const int rounds = int(envNumber("SNAPWARDEN_BENCH_ROUNDS", 2));
    const ScratchFolder scratch(benchBase(), "recovery-memos-bench-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path store = scratch.path() / "Recordings";
    fs::create_directories(store);
    std::vector<vantor::VoiceMemosWriter::Memo> memos;
    std::vector<std::string> cpArgs = {"cp"};
    std::printf("making %d recordings of %lld bytes in %s\n", count, (long long)size, store.c_str());
    for (int i = 0; i < count; ++i) {
        const std::string name = "rec" + std::to_string(i) + ".m4a";
        if (!writeNoiseFile(store / name, size)) {
            std::perror("source");
            return 1;
        }
        vantor::VoiceMemosWriter::Memo memo;
        memo.title = "Recording " + std::to_string(i);
        memo.audioName = name;
        // CloudRecordings.db is never created; only its folder matters, through
        // FolderSource::companionFile.
        memo.store = vantor::StoreFile{store / "CloudRecordings.db", "CloudRecordings.db", false};
        // The dates are one second apart, so no two memos share a time.
        memo.date = platform::Date::fromUnix(1700000000.0 + i);
        memos.push_back(memo);
        cpArgs.push_back((store / name).string());
    }
    const FolderSource source;
    double bestWriter = 1e300, bestCp = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const fs::path cpDir = scratch.path() / "cp";
        fs::create_directories(cpDir);
        // This copies the list so that the destination added below does not pile up in cpArgs
        // across rounds.
        auto args = cpArgs;
        args.push_back(cpDir.string());
        const ToolRun cp = timeTool(args, ToolOutput::discard);
        if (!cp.ok()) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        bestCp = std::min(bestCp, cp.seconds);
        // The copies are removed so that each round's cp creates new files instead of overwriting
        // the earlier ones.
        fs::remove_all(cpDir);

        // The clock starts before the journal begins and stops after it finishes, so both steps
        // count toward the writer's time.
        const auto start = Clock::now();
        vantor::RecoveryJournal::begin(scratch.path() / "journal");
        const vantor::RecoveryFolder folder(scratch.path() / "writer", "/nonexistent-home");
        vantor::RunControl control;
        const auto result = vantor::VoiceMemosWriter().recoverMemos(memos, source, folder, control);
        vantor::RecoveryJournal::finish();
        bestWriter = std::min(bestWriter, secondsSince(start));
        // A round with fewer copies than recordings stops the run with 1, so a ratio is printed
        // only when every memo was copied in every round.
        if (result.itemCount != count) {
            std::fprintf(stderr, "only %d copies\n", result.itemCount);
            return 1;
        }
        // The folder is cleared so that each round starts with no earlier copies in it.
        fs::remove_all(scratch.path() / "writer");
    }
    std::printf("%d recordings: cp %.3f s, Voice Memos writer %.3f s\n", count, bestCp, bestWriter);
    std::printf("ratio %.2f (target <= 1.20)\n", bestWriter / bestCp);
    return 0;
}
