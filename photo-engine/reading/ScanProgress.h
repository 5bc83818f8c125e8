#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace snapwarden {

// The stage a scan reports.
enum class ScanStage { copyingDatabase, readingDatabase, readingJournals, salvaging, checkingFiles };

std::string_view toString(ScanStage stage);
// The stage whose name equals the text exactly; none otherwise.
std::optional<ScanStage> scanStageFromString(std::string_view text);

void to_json(nlohmann::json& j, ScanStage stage);
void from_json(const nlohmann::json& j, ScanStage& stage);

// One progress report of a scan.
struct ScanProgress {
    ScanStage stage = ScanStage::copyingDatabase;
    int done = 0;
    int total = 0;
    bool waitingForDisk = false;

    friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

}  // namespace snapwarden
