// The recovery run's search for recordings whose audio is missing: every
// recording looks through the other sources that held it, reading each
// source's recordings again (nothing is cached between recordings, as the
// run is specified). Prints the time of the whole run with the given number
// of recordings and sources; the stores are in memory, so the figure is the
// run's own cost.
//
//   SNAPWARDEN_BENCH_RECORDINGS  recordings without audio (default 500)
//   SNAPWARDEN_BENCH_SOURCES     sources holding every recording (default 5)
//   SNAPWARDEN_BENCH_DIR         folder to work in (default $TMPDIR, else /var/tmp)

#include <cstdio>

#include "bench/BenchSupport.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/RecoveryRun.h"

namespace fs = std::filesystem;
using namespace benchsupport;

namespace {

class MemorySource : public vantor::SourceAccess {
public:
    explicit MemorySource(std::string id) {
        source_.id = id;
        source_.title = "Backup " + id;
        source_.kind = vantor::VantorSourceKind::iPhoneBackup;
    }
    vantor::VantorSource source() const override { return source_; }
    std::vector<vantor::StoreFile> storeFiles(const vantor::StoreLocation&) const override {
        return {vantor::StoreFile{"/nonexistent/CloudRecordings.db", source_.id, true}};
    }
    std::optional<vantor::StoreFile> companionFile(const std::string&, const vantor::StoreFile&) const override {
        return std::nullopt;
    }
    std::vector<vantor::StoreLocation::UnverifiedPlace> unverifiedFinds(const vantor::StoreLocation&) const override {
        return {};
    }

private:
    vantor::VantorSource source_;
};

}  // namespace

int main() {
    const int recordings = int(envNumber("SNAPWARDEN_BENCH_RECORDINGS", 500));
    const int sourceCount = int(envNumber("SNAPWARDEN_BENCH_SOURCES", 5));
    const ScratchFolder scratch(benchBase(), "recovery-audio-bench-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    vantor::SourceMap sources;
    std::vector<std::string> ids;
    for (int s = 0; s < sourceCount; ++s) {
        ids.push_back("source-" + std::to_string(s));
        sources[ids.back()] = std::make_shared<MemorySource>(ids.back());
    }
    long reads = 0;
    vantor::RecoveryModules modules;
    modules.voiceMemos = vantor::RecoveryModules::VoiceMemos{
        vantor::StoreLocation{}, [&](const vantor::SourceAccess&, const std::vector<vantor::StoreFile>& files, vantor::RunControl&) {
            ++reads;
            std::vector<vantor::RecoveryModules::MemoItem> out(static_cast<std::size_t>(recordings));
            for (int i = 0; i < recordings; ++i) {
                auto& item = out[static_cast<std::size_t>(i)];
                item.uid = "memo-" + std::to_string(i);
                item.memo.title = "Recording " + std::to_string(i);
                item.memo.audioName = "audio-" + std::to_string(i) + ".m4a";
                item.memo.store = files.at(0);
            }
            return out;
        }};
    std::vector<vantor::RecoverableItem> items;
    for (int i = 0; i < recordings; ++i) {
        vantor::RecoverableItem item;
        item.app = vantor::VantorAppID::voiceMemos;
        item.item.key = "memo:memo-" + std::to_string(i);
        item.status = vantor::ItemStatus::missing;
        item.sourceID = ids.front();
        item.foundIn = ids;
        items.push_back(item);
    }
    vantor::RecoveryJournal::begin(scratch.path() / "journal");
    const vantor::RecoveryFolder folder(scratch.path() / "out", "/nonexistent-home");
    vantor::RunControl control;
    const auto start = Clock::now();
    const auto outcome =
        vantor::VantorRecovery::recover(vantor::VantorAppID::voiceMemos, items, sources, folder, control, platform::Date{}, modules);
    const double seconds = secondsSince(start);
    vantor::RecoveryJournal::finish();
    std::printf("%d recordings without audio in %d sources: %.3f s, %ld store reads, %zu notes\n", recordings,
                sourceCount, seconds, reads, outcome.result.notes.size());
    return 0;
}
