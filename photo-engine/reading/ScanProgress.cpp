/*
 * Maps each ScanStage to and from its name, as plain text and as JSON, through one name table that
 * all four functions share.
 */
#include "photo-engine/reading/ScanProgress.h"

#include <array>

#include "photo-engine/reading/EnumText.h"

namespace snapwarden {

namespace {
// Names are listed in the order ScanStage declares its cases, so adding or reordering a stage
// means changing both together.
constexpr std::array<std::string_view, 5> stageNames{"copyingDatabase", "readingDatabase", "readingJournals",
                                                     "salvaging", "checkingFiles"};
}

std::string_view toString(ScanStage stage) { return detail::enumText(stageNames, stage); }

std::optional<ScanStage> scanStageFromString(std::string_view text) {
    return detail::enumFromText<ScanStage>(stageNames, text);
}

void to_json(nlohmann::json& j, ScanStage stage) { j = std::string(toString(stage)); }
void from_json(const nlohmann::json& j, ScanStage& stage) {
    stage = detail::enumFromJSON<ScanStage>(stageNames, j, "ScanStage");
}

}  // namespace snapwarden
