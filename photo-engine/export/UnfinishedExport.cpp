// The search for unfinished exports of a library at a destination, which the
// export sheet makes before an export starts.
#include "photo-engine/export/UnfinishedExport.h"

#include <variant>

#include "photo-engine/disk/DiskPatience.h"
#include "photo-engine/disk/FS.h"
#include "photo-engine/export/Exporter.h"
#include "platform/Text.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {

// A prefix and suffix test on whole names, under canonical equivalence.
bool isUnfinishedName(std::string_view name, const std::string& baseNameNFC) {
    // Name and base are compared in NFC, so a decomposed folder name still matches a composed
    // base; the suffix is compared byte for byte.
    const std::string composed = platform::text::nfc(name);
    const std::string_view suffix = Exporter::incompleteSuffix;
    return composed.size() >= baseNameNFC.size() && composed.compare(0, baseNameNFC.size(), baseNameNFC) == 0 &&
           composed.size() >= suffix.size() &&
           composed.compare(composed.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<UnfinishedExport> Exporter::unfinishedExports(const fs::path& under, const std::string& baseName) {
    const std::string base = platform::text::nfc(baseName);
    std::vector<UnfinishedExport> found;
    // The destination folder itself is checked first, its name repaired to valid UTF-8, so
    // choosing an unfinished folder as destination still finds it.
    if (isUnfinishedName(platform::text::repairUTF8(under.filename().string()), base))
        if (const auto state = readState(under)) found.push_back({under, state->planID, state->options});

    // A failed listing returns what was found so far, at most the destination itself.
    const auto listing = FS::list(under, nullptr);
    if (!std::holds_alternative<std::vector<FS::Entry>>(listing)) return found;
    for (const auto& entry : std::get<std::vector<FS::Entry>>(listing)) {
        // Only immediate subfolders are examined; entry.name is matched, but entry.rawName builds
        // the path.
        if (entry.kind != FS::Kind::directory || !isUnfinishedName(entry.name, base)) continue;
        const fs::path folder = under / entry.rawName;
        // Folders without a readable state are skipped.
        if (const auto state = readState(folder)) found.push_back({folder, state->planID, state->options});
    }
    return found;
}

std::optional<std::vector<UnfinishedExport>> Exporter::findUnfinishedExports(const fs::path& in,
                                                                            std::string_view libraryName,
                                                                            double timeLimit,
                                                                            const PatienceTiming& timing) {
    std::string base = folderBaseName(libraryName);
    fs::path folder = standardized(in);
    // The scan runs under DiskPatience with timeLimit; folder and base are captured by copy.
    auto guarded = DiskPatience::run(
        timeLimit, {}, {},
        [folder, base](const std::shared_ptr<Heartbeat>&) { return unfinishedExports(folder, base); }, timing);
    // A stall gives nullopt, distinct from an empty vector, which means the disk answered and
    // nothing matched.
    if (guarded.isStalled()) return std::nullopt;
    return std::move(guarded).value();
}

}  // namespace snapwarden
