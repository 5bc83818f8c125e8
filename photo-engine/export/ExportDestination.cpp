// The front door of an export: refusals before anything is written, the
// destination checks, the naming of the export folder and the space estimate.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "photo-engine/disk/DiskPatience.h"
#include "photo-engine/disk/FS.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "photo-engine/export/ExportPlanner.h"
#include "photo-engine/export/Exporter.h"
#include "photo-engine/export/SafeNames.h"
#include "platform/Text.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {

// Fixed refusal texts passed to ExportOutcome::cannotStart; each one ends by telling the user what
// to do next.
constexpr const char* scanInterrupted =
    "the scan of this library did not finish, so what is on the disk is not known yet. Connect the drive and scan "
    "it again first";
constexpr const char* nothingSeen =
    "no photos could be seen on the disk in this scan, so there is nothing to save yet. Connect the drive, give it "
    "a moment and scan it again";
constexpr const char* insideLibrary =
    "that folder is inside the library, and Snapwarden never writes there. Choose another folder";
constexpr const char* diskUnreadable = "the disk of that folder cannot be read";
constexpr const char* libraryChanged =
    "the library's folder is no longer the one that was scanned. Scan the library again first";

// The path with its links resolved; the path itself when it cannot be resolved.
fs::path resolved(const fs::path& path) {
    // Any realpath failure, such as a missing path, returns the path as given, so the checks that
    // follow see it unresolved.
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) return fs::path(buffer);
    return path;
}

// What the user reads of an exception nothing expected: a fixed clause. The
// detail (a C++ type name such as "std::bad_alloc" means nothing to them)
// goes to standard error for whoever looks into it.
std::string unexpectedFailure(const std::exception& error) {
    // The detail goes only to standard error. The outcome carries the fixed clause.
    std::fprintf(stderr, "snapwarden: the export stopped on an unexpected error: %s\n", error.what());
    return std::string(Exporter::unexpectedErrorClause);
}

// An empty suffix always matches.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Touches the disk only through current_path; links are not resolved. Example: "photos/out/" with
// the current directory "/home/a" becomes "/home/a/photos/out". lexically_normal keeps the
// trailing slash, and the loop removes it, leaving "/" itself intact.
fs::path Exporter::standardized(const fs::path& path) {
    fs::path p = path;
    if (p.is_relative()) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (!ec) p = cwd / p;
    }
    p = p.lexically_normal();
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

// The string test works by whole components: with library "/L", "/L/x" is inside and "/Lx" is not.
bool Exporter::isInsideLibrary(const fs::path& destination, const fs::path& library) {
    const std::string dest = destination.string();
    const std::string lib = library.string();
    if (dest == lib || (dest.size() > lib.size() && dest.compare(0, lib.size(), lib) == 0 && dest[lib.size()] == '/'))
        return true;
    // Another spelling of the same folder (letter case on a case-insensitive
    // disk, a bind mount) passes the path test; the folder's identity does not.
    struct stat libraryStatus {};
    // When the library cannot be statted, only the string test decides.
    if (::stat(library.c_str(), &libraryStatus) != 0) return false;
    fs::path p = destination;
    // Climbs from the destination towards the root and compares each ancestor's device and inode
    // with the library's. Ancestors that cannot be statted are passed over, and the count of 4096
    // caps the climb.
    for (int guard = 0; guard < 4096; ++guard) {
        struct stat status {};
        if (::stat(p.c_str(), &status) == 0 && status.st_dev == libraryStatus.st_dev &&
            status.st_ino == libraryStatus.st_ino)
            return true;
        if (p == p.root_path() || !p.has_relative_path()) break;
        p = p.parent_path();
    }
    return false;
}

// Example with blocks of 4096 bytes and one item of two files, of 1 and 5,000 bytes: 4,096 + 8,192
// + 4,096 for the item gives 16,384. The total is then 16,793,600, and the estimate is 16,877,568.
// A block size below 512 is raised to 512. Empty files cost nothing, but each item still adds one
// block.
std::int64_t Exporter::spaceNeeded(const ExportPlan& plan, std::int64_t blockSize, std::int64_t alreadyWritten) {
    const std::int64_t block = std::max<std::int64_t>(blockSize, 512);
    std::int64_t total = 16'777'216;
    for (const auto& item : plan.items) {
        for (const auto& file : item.files)
            if (file.size > 0) total += (file.size + block - 1) / block * block;
        total += block;
    }
    // Integer division adds half a percent.
    const std::int64_t estimate = total + total / 200;
    // Bytes already written are subtracted after the margin is added, and the result never goes
    // below 0.
    return std::max<std::int64_t>(estimate - alreadyWritten, 0);
}

// An empty name gives "Photos export". Any other name passes through SafeNames::safe, with
// "Untitled" as its fallback, before " export" is appended.
std::string Exporter::folderBaseName(std::string_view libraryName) {
    const std::string name = libraryName.empty() ? std::string("Photos") : SafeNames::safe(libraryName, "Untitled");
    return name + " export";
}

// lstat is used, so a link in place of any of the three folders fails the test. Unless ownership
// is ignored, each folder must belong to the effective user and must not be writable by group or
// others.
bool Exporter::isOursToContinue(const fs::path& root, bool ownershipIgnored) {
    const fs::path hidden = root / hiddenFolderName;
    const fs::path folders[] = {root, hidden, hidden / tmpFolderName};
    for (std::size_t i = 0; i < 3; ++i) {
        struct stat status {};
        if (::lstat(folders[i].c_str(), &status) != 0) {
            // Only the tmp folder may be missing, and only with ENOENT; any other error refuses.
            if (i == 2 && errno == ENOENT) continue;  // made again by the run
            return false;
        }
        if (!S_ISDIR(status.st_mode)) return false;
        if (ownershipIgnored) continue;
        if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    }
    return true;
}

// Tries "Base", "Base 2", "Base 3" and so on. A number is taken when both its unfinished name and
// its finished name are free. An existing unfinished folder is resumed only when its state has the
// same plan ID and passes isOursToContinue; otherwise the next number is tried. Example: with
// "Trip export" finished and "Trip export 2" unfinished from another plan, the answer is number 3,
// new.
Exporter::FreeFolder Exporter::freeFolderName(const fs::path& in, const std::string& baseName,
                                              const std::string& planID, const std::shared_ptr<Heartbeat>& beat,
                                              bool ownershipIgnored) {
    // Whether a name is free; an error other than absence ends the search,
    // since the next number would meet the same error for ever.
    enum class Look { free, taken, failed };
    std::optional<std::string> problem;
    auto look = [&problem](const fs::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) return Look::taken;
        const int code = errno;
        // ENOTDIR counts as free, like absence.
        if (code == ENOENT || code == ENOTDIR) return Look::free;
        problem = "the folder \"" + platform::text::repairUTF8(path.string()) + "\" cannot be used: " + std::strerror(code);
        return Look::failed;
    };
    // There is no upper bound. The loop ends only at a usable name, a resumable folder or an
    // error, and it beats on every try so the guarded run sees progress.
    for (std::uint64_t n = 1;; ++n) {
        if (beat) beat->beat();
        const std::string name = n == 1 ? baseName : baseName + " " + std::to_string(n);
        const fs::path unfinished = in / (name + incompleteSuffix);
        const Look first = look(unfinished);
        if (first == Look::failed) return {{}, false, problem};
        if (first == Look::free) {
            const Look second = look(in / name);
            if (second == Look::failed) return {{}, false, problem};
            if (second == Look::free) return {unfinished, false, std::nullopt};
            continue;
        }
        if (const auto state = readState(unfinished);
            state && state->planID == planID && isOursToContinue(unfinished, ownershipIgnored))
            return {unfinished, true, std::nullopt};
    }
}

ExportOutcome Exporter::exportTo(const fs::path& destination, std::shared_ptr<CancelToken> cancel,
                                 ExportProgressCallback progress) const {
    // Refusals that need no disk access come first, before the guarded run starts.
    if (scan.originals.state.isInterrupted()) return ExportOutcome::cannotStart(scanInterrupted);

    ExportPlan plan = ExportPlanner::plan(scan, options);
    // The hook, when set, replaces the plan before any check reads it.
    if (settings.hooks.rewritePlan) plan = settings.hooks.rewritePlan(std::move(plan));

    // An empty plan goes ahead only when the scan completed with no damage. The refusal carries
    // the plan's skipped items.
    if (plan.items.empty() &&
        !(scan.originals.state.isComplete() && scan.snapshot.damage.severity == DamageReport::Severity::none)) {
        ExportOutcome refusal = ExportOutcome::cannotStart(nothingSeen);
        refusal.skipped = plan.skipped;
        return refusal;
    }

    // The box is shared with the guarded body, which writes to it under the same lock. The totals
    // are set before the body starts.
    auto box = std::make_shared<RunBox>();
    {
        std::lock_guard<std::mutex> guard(box->lock);
        box->progress = ExportProgress{};
        box->progress.itemsTotal = static_cast<int>(plan.items.size());
        box->progress.bytesTotal = plan.totalBytes();
    }

    Request request{plan, standardized(destination), scan, options, settings, cancel, progress, box};
    // Kept here because the request, and the plan copied into it, move into the body.
    const std::vector<SkippedItem> planSkipped = plan.skipped;
    ExportTuning runTuning = tuning;

    auto onSilence = [progress, box](bool waiting) { reportWaiting(waiting, progress, *box); };
    auto body = [request = std::move(request), runTuning](const std::shared_ptr<Heartbeat>& beat) {
        return prepareDestination(request, beat, runTuning);
    };
    std::optional<ExportOutcome> finished;
    try {
        // DiskPatience::run returns without a finished value when the disk goes silent for too
        // long or cancellation ends the wait.
        auto guarded = DiskPatience::run(settings.stallTimeout, DiskPatience::keepGoingFor(cancel), onSilence,
                                         std::move(body), tuning.patience);
        if (guarded.isFinished()) finished = std::move(guarded).value();
    } catch (const std::exception& error) {
        // The folder is read under the lock, because the body records it under the same lock.
        std::optional<fs::path> folder;
        {
            std::lock_guard<std::mutex> guard(box->lock);
            folder = box->folder;
        }
        ExportOutcome outcome(*box, ExportOutcome::State::failed(unexpectedFailure(error)), folder);
        return outcome;
    }
    if (finished) return std::move(*finished);

    // When no outcome finished, the state is cancelled if the token says so, and stalled
    // otherwise.
    const bool cancelled = cancel && cancel->isCancelled();
    std::optional<fs::path> folder;
    {
        std::lock_guard<std::mutex> guard(box->lock);
        folder = box->folder;
    }
    ExportOutcome outcome(*box, ExportOutcome::State::of(cancelled ? ExportOutcome::State::Kind::cancelled
                                                                  : ExportOutcome::State::Kind::stalled),
                          folder);
    // The plan's skipped items are appended after those the box already holds.
    outcome.skipped.insert(outcome.skipped.end(), planSkipped.begin(), planSkipped.end());
    return outcome;
}

ExportOutcome Exporter::prepareDestination(const Request& request, const std::shared_ptr<Heartbeat>& beat,
                                           const ExportTuning& tuning) {
    using Kind = ExportOutcome::State::Kind;
    const ExportPlan& plan = request.plan;

    // The library folder must be the one the scan read: one swapped for a
    // link (or another folder) since would have the export copy files from
    // elsewhere.
    if (const auto& scanned = request.scan.libraryFolder) {
        // The library folder's current identity must equal the one recorded at scan time. A scan
        // with no recorded identity skips this check.
        if (LibraryScanResult::folderIdentity(request.scan.snapshot.libraryURL) != scanned)
            return ExportOutcome::cannotStart(libraryChanged);
    }
    // Both sides are standardized with links resolved, so a link that leads into the library is
    // caught.
    const fs::path library = resolved(standardized(request.scan.snapshot.libraryURL));
    fs::path destination = resolved(request.destination);
    if (isInsideLibrary(destination, library)) return ExportOutcome::cannotStart(insideLibrary);

    // Anything that is not a directory, a missing path included, refuses.
    if (FS::kind(destination, true) != FS::Kind::directory)
        return ExportOutcome::cannotStart("the folder \"" + request.destination.string() +
                                          "\" is not there. Choose another folder");

    // The user picked an unfinished export folder itself: work beside it.
    if (endsWith(destination.filename().string(), incompleteSuffix) && readState(destination))
        destination = destination.parent_path();

    // Reads the volume of the destination as it may have been adjusted above, the parent of a
    // chosen unfinished folder.
    const auto volume = VolumeInspector::info(destination);
    if (!volume) return ExportOutcome::cannotStart(diskUnreadable);
    if (volume->isReadOnly)
        return ExportOutcome::cannotStart("\"" + volume->name + "\" is read only. Choose a folder on another disk");

    const std::string base = folderBaseName(plan.libraryName);
    // Volumes that ignore ownership skip the owner and mode checks in isOursToContinue.
    const FreeFolder free = freeFolderName(destination, base, plan.id, beat, volume->ignoresOwnership);
    if (free.problem) return ExportOutcome::cannotStart(*free.problem);
    {
        std::lock_guard<std::mutex> guard(request.box->lock);
        // Recorded before holding, so a stalled or failed outcome can still name the folder.
        request.box->folder = free.root;
    }
    if (!holdFolder(free.root.string())) return ExportOutcome(*request.box, ExportOutcome::State::of(Kind::stalled), free.root);
    beat->beat();

    Journal journal;
    // The journal is read only when resuming. The loop below totals the sizes of the files of
    // items it records as done, and the space check subtracts that total.
    if (free.resumed) journal = readJournal(free.root, beat);

    std::int64_t alreadyWritten = 0;
    for (const auto& item : plan.items) {
        const auto found = journal.done.find(item.key());
        if (found == journal.done.end()) continue;
        for (const auto& file : found->second.files) alreadyWritten += file.size;
    }

    // When free space cannot be read, the check is skipped and the export goes ahead.
    if (request.settings.checkFreeSpace) {
        if (const auto freeBytes = VolumeInspector::freeBytes(destination)) {
            const std::int64_t needed = spaceNeeded(plan, volume->blockSize, alreadyWritten);
            if (*freeBytes < needed) {
                // The refusal releases the held folder, and its outcome carries only the space
                // state.
                releaseFolder(free.root.string());
                ExportOutcome outcome;
                outcome.state = ExportOutcome::State::notEnoughSpace(needed, *freeBytes);
                return outcome;
            }
        }
    }

    // The two VolumeWatch objects record the mounts of the library and the destination as they are
    // now, at the start of the run.
    RunContext context{plan,
                       free.root,
                       base,
                       destination,
                       std::move(journal.done),
                       std::move(journal.recheck),
                       free.resumed,
                       request.scan,
                       request.options,
                       request.settings,
                       VolumeWatch(request.scan.snapshot.libraryURL),
                       VolumeWatch(destination),
                       request.cancel,
                       request.progress,
                       request.box};
    beat->beat();
    ExportOutcome outcome;
    try {
        outcome = run(std::move(context), beat, tuning);
    } catch (const std::exception& error) {
        // Only memory exhaustion and the like get here; the folder stays unfinished.
        outcome = ExportOutcome(*request.box, ExportOutcome::State::failed(unexpectedFailure(error)), free.root);
    }
    // Reached whether run returned or threw, so the folder is released on both paths.
    releaseFolder(free.root.string());
    return outcome;
}

}  // namespace snapwarden
