#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/TimeMachineLocator.h"

// The sources of an end-to-end recovery scan: the snapshots of a Time Machine
// disk made by TimeMachineBuilder, located with fixed zone and locale, and a
// home folder read as this Mac's live data.
namespace testsupport {

inline vantor::TimeMachineLocator::Result locateSnapshots(const std::filesystem::path& disk) {
    vantor::TimeMachineLocator::Options options;
    options.timeZone = "UTC";
    options.locale = "en_US";
    options.directoryTimeout = 10;
    return vantor::TimeMachineLocator({disk}, options).locate();
}

inline std::vector<std::shared_ptr<vantor::SourceAccess>> snapshotSources(
    const vantor::TimeMachineLocator::Result& located) {
    std::vector<std::shared_ptr<vantor::SourceAccess>> sources;
    for (const auto& access : located.accesses) sources.push_back(std::make_shared<vantor::MacTreeAccess>(access));
    return sources;
}

inline std::shared_ptr<vantor::MacTreeAccess> liveMacAccess(const std::filesystem::path& home) {
    return std::make_shared<vantor::MacTreeAccess>(
        vantor::VantorSource{"live", vantor::VantorSourceKind::liveMac, "This Mac", std::nullopt, home.native(), false,
                             std::nullopt},
        home, 10, false);
}

}  // namespace testsupport
