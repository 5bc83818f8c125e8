#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recovery-engine/sources/RunControl.h"
#include "recovery-engine/sources/ScanReport.h"
#include "recovery-engine/sources/SourceAccess.h"
#include "recovery-engine/sources/VantorModule.h"

namespace vantor {

// The scan: runs every store reader over today's data and every other source,
// and compares what the other sources hold with today's. A scan never throws:
// whatever a source or a reader throws becomes an issue of the report.
// Immutable once made; any number of scans, from any thread.
class VantorEngine final {
public:
    using Module = std::shared_ptr<const VantorModule>;

    // Keeps the first module of each app, ordered by app (contacts, safari,
    // calendarReminders, voiceMemos).
    explicit VantorEngine(const std::vector<Module>& modules);

    const std::vector<Module>& modules() const { return modules_; }

    // `apps`: none scans every module; `today`: this Mac now, or none;
    // `sources`: every other source, in the order they are read and listed.
    ScanReport scan(const std::optional<std::set<VantorAppID>>& apps, const SourceAccess* today,
                    const std::vector<const SourceAccess*>& sources, RunControl& control) const;
    ScanReport scan(const std::optional<std::set<VantorAppID>>& apps, const std::shared_ptr<SourceAccess>& today,
                    const std::vector<std::shared_ptr<SourceAccess>>& sources, RunControl& control) const;
    // A catalogue's `today` (an optional access held by value) and `backups`.
    ScanReport scan(const std::optional<std::set<VantorAppID>>& apps, const SourceAccess* today,
                    const std::vector<std::shared_ptr<SourceAccess>>& sources, RunControl& control) const;

    // The notice for an older layout found in these sources.
    static std::string unknownLayoutNotice(const StoreLocation::UnverifiedPlace& place,
                                           const std::vector<VantorSource>& sources);

private:
    ModuleReport scanModule(const VantorModule& module, const SourceAccess* today,
                            const std::vector<const SourceAccess*>& sources, RunControl& control) const;

    std::vector<Module> modules_;
};

}  // namespace vantor
