#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "photo-engine/export/ExportOptions.h"

namespace snapwarden {

// An unfinished export folder found at a destination: "<base>… (incomplete)"
// with a readable state file. An export of a plan with the same identifier
// continues it; the options tell the user whether the choices differ.
struct UnfinishedExport {
    std::filesystem::path folder;
    std::string planID;
    std::optional<ExportOptions> options;

    friend bool operator==(const UnfinishedExport&, const UnfinishedExport&) = default;
};

}  // namespace snapwarden
