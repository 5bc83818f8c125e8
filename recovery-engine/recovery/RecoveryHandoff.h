#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recovery-engine/sources/VantorSource.h"

namespace vantor {

// What the user is shown after a recovery: where the files go, which of the
// written files to hand over, the steps to follow and the cautions to read.
struct RecoveryHandoff {
    enum class Target { contacts, calendar, safari, voiceMemos, none };

    VantorAppID app = VantorAppID::contacts;
    Target target = Target::none;
    std::vector<std::filesystem::path> files;
    std::vector<std::string> steps;
    std::vector<std::string> cautions;

    friend bool operator==(const RecoveryHandoff&, const RecoveryHandoff&) = default;

    // The first caution of every hand-off.
    static const std::string iCloudCaution;

    // For contacts, safari, calendarReminders and voiceMemos; remindersWritten
    // tells whether the calendar writer was given at least one reminder.
    static RecoveryHandoff make(VantorAppID app, const std::vector<std::filesystem::path>& files, bool remindersWritten);
};

std::string_view toString(RecoveryHandoff::Target target);
std::optional<RecoveryHandoff::Target> handoffTargetFromString(std::string_view text);

}  // namespace vantor
