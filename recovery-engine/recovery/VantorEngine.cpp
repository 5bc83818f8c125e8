/*
 * Runs each selected store reader over today's source and every other source, and gathers the
 * results into one report without ever letting an exception escape. The public scan overloads all
 * end in the raw-pointer overload, which walks the modules in their kept order, reports progress
 * and checks for cancellation between modules. For each module, scanModule reads the store from
 * today and from each source in turn, collects warnings and unknown-layout places after every
 * source, and finally hands the per-source items and today's items to MissingVsToday::compare.
 * Reader failures become ScanIssue entries through readItems and issueKind.
 */
#include "recovery-engine/recovery/VantorEngine.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>
#include <variant>

#include "recovery-engine/recovery/TodayComparison.h"
#include "recovery-engine/sources/VantorError.h"

namespace vantor {

namespace {

// What reading one app's store from one source gave.
struct NoStore {};
using SourceRead = std::variant<std::vector<StoreItem>, ScanIssue, NoStore>;

// Maps a reader error onto the issue kind the report shows; missing tables are reported as an
// unsupported version.
ScanIssueKind issueKind(VantorError::Kind kind) {
    switch (kind) {
    case VantorError::Kind::passwordRequired: return ScanIssueKind::needsPassword;
    case VantorError::Kind::wrongPassword: return ScanIssueKind::wrongPassword;
    case VantorError::Kind::permissionDenied: return ScanIssueKind::permissionDenied;
    case VantorError::Kind::unreadable: return ScanIssueKind::unreadable;
    case VantorError::Kind::missingTables: return ScanIssueKind::unsupportedVersion;
    case VantorError::Kind::cancelled: return ScanIssueKind::cancelled;
    }
    // Reached only for a kind value outside the listed enumerators, which falls back to
    // unreadable.
    return ScanIssueKind::unreadable;
}

// Turns one read into exactly one of three outcomes. An empty file list means the app keeps no
// store in this source (NoStore), which callers treat differently from a failed read. Every
// exception becomes a ScanIssue with no app or source set, so the caller must fill those in where
// it needs them.
SourceRead readItems(const VantorModule& module, const SourceAccess& source, RunControl& control) {
    try {
        const auto files = source.storeFiles(module.storeLocation());
        if (files.empty()) return NoStore{};
        return module.items(source, files, control);
    } catch (const VantorError& error) {
        // VantorError is tried first so its own kind and message are kept rather than the generic
        // unreadable kind.
        return ScanIssue{issueKind(error.kind()), std::nullopt, std::nullopt, error.message()};
    } catch (const std::exception& error) {
        return ScanIssue{ScanIssueKind::unreadable, std::nullopt, std::nullopt, error.what()};
    } catch (...) {
        return ScanIssue{ScanIssueKind::unreadable, std::nullopt, std::nullopt, "An unknown error occurred."};
    }
}

// Unknown-layout places with the sources they were found in; a place is one
// key by all three fields.
std::tuple<std::size_t, std::string, std::string, std::string> fields(const StoreLocation::MacPath& path) {
    // The variant index keeps alternatives apart even when their strings match, for example a File
    // and a FilesIn with the same directory text.
    return std::visit(
        [&](const auto& p) -> std::tuple<std::size_t, std::string, std::string, std::string> {
            using P = std::decay_t<decltype(p)>;
            // The third branch covers every remaining alternative and uses its directory and name.
            if constexpr (std::is_same_v<P, StoreLocation::MacPath::File>)
                return {path.place.index(), p.path, {}, {}};
            else if constexpr (std::is_same_v<P, StoreLocation::MacPath::FilesIn>)
                return {path.place.index(), p.directory, p.prefix, p.suffix};
            else
                return {path.place.index(), p.directory, p.name, {}};
        },
        path.place);
}

// Orders places by path, then part, then the checked location's fields, so two places are the same
// map key only when all of these match.
struct PlaceLess {
    bool operator()(const StoreLocation::UnverifiedPlace& a, const StoreLocation::UnverifiedPlace& b) const {
        return std::tie(a.path, a.part) < std::tie(b.path, b.part) ||
               (std::tie(a.path, a.part) == std::tie(b.path, b.part) && fields(a.checked) < fields(b.checked));
    }
};

}  // namespace

// Skips null modules and keeps only the first module seen for each app. For example, two contacts
// modules keep the earlier one.
VantorEngine::VantorEngine(const std::vector<Module>& modules) {
    for (const Module& module : modules) {
        if (!module) continue;
        const VantorAppID app = module->app();
        const bool known = std::any_of(modules_.begin(), modules_.end(),
                                       [&](const Module& kept) { return kept->app() == app; });
        if (!known) modules_.push_back(module);
    }
    // The sort is stable and uses the app enum's integer value, so report order follows the enum
    // rather than the order modules were passed in.
    std::stable_sort(modules_.begin(), modules_.end(), [](const Module& a, const Module& b) {
        return static_cast<int>(a->app()) < static_cast<int>(b->app());
    });
}

// Both shared-pointer overloads only borrow raw pointers and forward to the raw-pointer scan. The
// shared pointers stay alive for the whole call.
ScanReport VantorEngine::scan(const std::optional<std::set<VantorAppID>>& apps,
                              const std::shared_ptr<SourceAccess>& today,
                              const std::vector<std::shared_ptr<SourceAccess>>& sources, RunControl& control) const {
    std::vector<const SourceAccess*> others;
    others.reserve(sources.size());
    for (const auto& source : sources) others.push_back(source.get());
    return scan(apps, today.get(), others, control);
}

ScanReport VantorEngine::scan(const std::optional<std::set<VantorAppID>>& apps, const SourceAccess* today,
                              const std::vector<std::shared_ptr<SourceAccess>>& sources, RunControl& control) const {
    std::vector<const SourceAccess*> others;
    others.reserve(sources.size());
    for (const auto& source : sources) others.push_back(source.get());
    return scan(apps, today, others, control);
}

ScanReport VantorEngine::scan(const std::optional<std::set<VantorAppID>>& apps, const SourceAccess* today,
                              const std::vector<const SourceAccess*>& sources, RunControl& control) const {
    std::vector<const VantorModule*> selected;
    for (const Module& module : modules_)
        if (!apps || apps->count(module->app()) != 0) selected.push_back(module.get());
    // With no modules selected, d is 1.0 so the divisor is never zero. With 4 modules, progress
    // runs 0, 0.25, 0.5, 0.75 and then "Done" at 1.0.
    const double d = selected.empty() ? 1.0 : static_cast<double>(selected.size());

    ScanReport report;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (control.isCancelled()) {
            // Cancellation replaces the top-level issues with a single cancelled issue and stops
            // further modules, while module reports already made stay in the report.
            report.issues = {ScanIssue{ScanIssueKind::cancelled, std::nullopt, std::nullopt,
                                       VantorError::cancelled().message()}};
            break;
        }
        // Progress text is built only when a handler is set.
        if (control.handler())
            control.progress("Looking at " + std::string(displayName(selected[i]->app())),
                             static_cast<double>(i) / d);
        report.modules.push_back(scanModule(*selected[i], today, sources, control));
    }
    if (control.handler()) control.progress("Done", 1.0);

    // Sources are listed with today first, then the others in the order given, whether or not any
    // module read them.
    if (today != nullptr) report.sources.push_back(today->source());
    for (const SourceAccess* source : sources) report.sources.push_back(source->source());
    report.scannedAt = platform::Date::now();
    return report;
}

ModuleReport VantorEngine::scanModule(const VantorModule& module, const SourceAccess* today,
                                      const std::vector<const SourceAccess*>& sources, RunControl& control) const {
    ModuleReport report;
    report.app = module.app();
    // Stays empty when today is absent, has no store, or fails, which is different from a store
    // that was read and held no items.
    std::optional<std::vector<StoreItem>> todayItems;
    std::vector<MissingVsToday::SourceItems> perSource;
    // Shared across all sources of this module, so a warning text repeated by several sources is
    // reported once, under the first source that raised it.
    std::unordered_set<std::string> warningsMet;
    std::map<StoreLocation::UnverifiedPlace, std::vector<VantorSource>, PlaceLess> places;
    const StoreLocation location = module.storeLocation();

    auto collectUnverified = [&](const SourceAccess& source) {
        // The same place found in several sources collects all of them under one key, and yields
        // one notice.
        for (const auto& place : source.unverifiedFinds(location)) places[place].push_back(source.source());
    };
    auto takeWarnings = [&](const std::string& sourceID) {
        // Called right after each source is read, so the warnings drained from control belong to
        // that source's id.
        for (std::string& text : control.takeWarnings()) {
            if (!warningsMet.insert(text).second) continue;
            report.issues.push_back(ScanIssue{ScanIssueKind::unreadable, module.app(), sourceID, std::move(text)});
        }
    };

    if (today != nullptr) {
        SourceRead read = readItems(module, *today, control);
        // A today that has no store adds neither an issue nor a finding.
        if (auto* items = std::get_if<std::vector<StoreItem>>(&read)) {
            todayItems = std::move(*items);
        } else if (auto* issue = std::get_if<ScanIssue>(&read)) {
            report.issues.push_back(std::move(*issue));
        }
        collectUnverified(*today);
        takeWarnings(today->source().id);
    }

    for (const SourceAccess* access : sources) {
        if (control.isCancelled()) {
            report.issues.push_back(
                ScanIssue{ScanIssueKind::cancelled, module.app(), std::nullopt, VantorError::cancelled().message()});
            break;
        }
        const VantorSource& source = access->source();
        SourceRead read = readItems(module, *access, control);
        if (auto* items = std::get_if<std::vector<StoreItem>>(&read)) {
            // Each source gets exactly one finding. The count and the true flag appear only when
            // its store was read.
            report.findings.push_back(SourceFinding{source.id, static_cast<std::int64_t>(items->size()), true});
            perSource.push_back(MissingVsToday::SourceItems{source.id, source.date, std::move(*items)});
        } else if (auto* issue = std::get_if<ScanIssue>(&read)) {
            // readItems leaves app and source unset, so they are filled in here for the other
            // sources.
            issue->app = module.app();
            issue->sourceID = source.id;
            report.issues.push_back(std::move(*issue));
            report.findings.push_back(SourceFinding{source.id, 0, false});
        } else {
            report.findings.push_back(SourceFinding{source.id, 0, false});
        }
        collectUnverified(*access);
        takeWarnings(source.id);
    }

    // Unknown-layout notices, by path in code-point order of the NFC forms.
    std::vector<std::pair<StoreLocation::UnverifiedPlace, std::vector<VantorSource>>> notices(places.begin(),
                                                                                            places.end());
    // Map order already puts the keys in order; the stable sort by plainLess on path keeps that
    // order among notices with equal paths.
    std::stable_sort(notices.begin(), notices.end(), [](const auto& a, const auto& b) {
        return MissingVsToday::plainLess(a.first.path, b.first.path);
    });
    for (const auto& [place, found] : notices)
        report.issues.push_back(
            ScanIssue{ScanIssueKind::unsupportedVersion, module.app(), std::nullopt, unknownLayoutNotice(place, found)});

    if (todayItems) report.todayCount = static_cast<std::int64_t>(todayItems->size());
    // Compares only the sources whose store was read. todayItems is passed as nullopt when today
    // gave nothing.
    report.items = MissingVsToday::compare(module.app(), perSource, todayItems);
    return report;
}

std::string VantorEngine::unknownLayoutNotice(const StoreLocation::UnverifiedPlace& place,
                                              const std::vector<VantorSource>& sources) {
    // A single source is named by its title; several are counted, for example three sources give
    // "3 backups".
    const std::string who =
        sources.size() == 1 ? sources.front().title : std::to_string(sources.size()) + " backups";
    return who + ": " + place.part + " is kept in \"" + place.path +
           "\", the way an older macOS does it. Quillkeep has not been checked against that layout yet, so it "
           "could not read " +
           place.part + " from there. This does not mean the data is gone. Please email " + supportEmailAddress +
           " with the macOS version of that Mac.";
}

}  // namespace vantor
