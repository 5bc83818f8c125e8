#include "photo-engine/disk/LibraryFinder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "photo-engine/disk/DiskPatience.h"
#include "photo-engine/disk/FS.h"
#include "photo-engine/disk/LockedVolumes.h"
#include "photo-engine/disk/VolumeInspector.h"
#include "photo-engine/disk/VolumeWatch.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "recovery-engine/sources/TimeMachineLocator.h"
#include "recovery-engine/sources/TmutilRoots.h"

namespace snapwarden {

namespace fs = std::filesystem;
using Origin = FoundLibrary::Origin;
using Step = FinderHooks::Step;

namespace {

constexpr std::string_view libraryExtension = "photoslibrary";

// Older library layouts, in the order they are tested.
constexpr std::array<std::string_view, 5> legacyMarkers = {
    "database/photos.db", "database/apdb/Library.apdb", "Database/apdb/Library.apdb", "Library.apdb",
    "AlbumData.xml",
};

// Searched in each home folder and each Time Machine user folder, in this
// order; the empty name is the folder itself.
constexpr std::array<std::string_view, 6> homePlaces = {"Pictures", "Desktop", "Documents",
                                                        "Movies",   "Downloads", ""};

// System and backup folders a volume walk never enters (exact names).
const std::unordered_set<std::string_view>& skippedFolderNames() {
    static const std::unordered_set<std::string_view> names{
        "Backups.backupdb", "System", "Library", "Applications", "private", "usr", "bin",
        "sbin", "cores", "Volumes", "dev", "$RECYCLE.BIN", "System Volume Information"};
    return names;
}

// Packages and bundles a volume walk never enters (lower-case extensions).
const std::unordered_set<std::string>& skippedExtensions() {
    static const std::unordered_set<std::string> extensions{
        "app", "backup", "previous", "sparsebundle", "backupbundle", "bundle", "framework", "lrdata", "fcpbundle"};
    return extensions;
}

// Time Machine origins without a date sort after every dated one: the
// calendar's first day, 1 January of the year 1 (Julian, as the platform's
// calendars count it), in seconds since 2001.
constexpr double distantPastSeconds = -63114076800.0;

std::string pathText(const fs::path& path) { return platform::text::repairUTF8(path.native()); }

// The last component of a path, ignoring trailing separators.
fs::path lastComponent(const fs::path& path) {
    std::string_view text = path.native();
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const auto slash = text.rfind('/');
    return fs::path(std::string(slash == std::string_view::npos ? text : text.substr(slash + 1)));
}

std::string lastComponentText(const fs::path& path) { return pathText(lastComponent(path)); }

// The extension of a name without its dot, as the platform's path rules see
// it (a leading dot starts no extension).
std::string extensionOf(const fs::path& name) {
    const std::string extension = name.extension().native();
    return extension.empty() ? std::string() : extension.substr(1);
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool hasLibraryExtension(const fs::path& name) {
    return equalsIgnoringASCIICase(extensionOf(lastComponent(name)), libraryExtension);
}

// "." and ".." resolved by the path's text, no trailing separator: two
// spellings of one folder give one key.
std::string standardized(const fs::path& path) {
    std::string text = path.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string inQuotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string errorText(int code) { return std::strerror(code); }

// Whether a path's own status (a link not followed) is that of a regular file.
bool isRegularFileItself(const fs::path& path) { return FS::kind(path, false) == FS::Kind::regular; }

bool hasBackupExclusion(const fs::path& folder) {
    for (const auto& name : LibraryFinder::backupExclusionAttributes()) {
        const ssize_t size = ::lgetxattr(folder.c_str(), name.c_str(), nullptr, 0);
        if (size > 0) return true;
    }
    return false;
}

bool hasJournalContent(const fs::path& library) {
    const fs::path journals = library / "resources" / "journals";
    for (const char* name : {"Asset-snapshot.plj", "Asset-change.plj"}) {
        const auto size = FS::regularFileSize(journals / name);
        if (size && *size > 0) return true;
    }
    return false;
}

// The origin's rank in the final order.
int rank(Origin::Kind kind) {
    switch (kind) {
    case Origin::Kind::picked: return 0;
    case Origin::Kind::home: return 1;
    case Origin::Kind::volume: return 2;
    case Origin::Kind::timeMachine: return 3;
    }
    return 3;
}

// Paths compare as text, canonically equivalent spellings alike (names from
// Mac disks are often decomposed); the bytes break a tie so the order is total.
bool pathPrecedes(const fs::path& a, const fs::path& b) {
    const std::string na = platform::text::nfc(a.native());
    const std::string nb = platform::text::nfc(b.native());
    if (na != nb) return na < nb;
    return a.native() < b.native();
}

bool precedes(const FoundLibrary& a, const FoundLibrary& b) {
    if (a.origin.isTimeMachine() && b.origin.isTimeMachine()) {
        return a.origin.backupDate > b.origin.backupDate;
    }
    if (rank(a.origin.kind) != rank(b.origin.kind)) return rank(a.origin.kind) < rank(b.origin.kind);
    return pathPrecedes(a.url, b.url);
}

// The messages of a search.
namespace Message {

std::string didNotAnswer(std::string_view name) {
    return inQuotes(name) + " did not answer in time. A sleeping drive can take a minute: look again, or check the "
                          "connection.";
}
std::string notALibrary(std::string_view name) {
    return inQuotes(name) + " is not a Photos library: it has no database and no originals folder.";
}
std::string pickGone(std::string_view name) {
    return inQuotes(name) + " is not there now. If it is on a drive, connect the drive and look again.";
}
std::string unfinished(std::string_view volume) {
    return inQuotes(volume) +
           " has too many folders to search in full. If your library is on it, choose the library yourself.";
}
std::string stoppedAnswering(std::string_view volume) {
    return inQuotes(volume) +
           " stopped answering, so it was not searched to the end. A sleeping drive can take a minute: look again, "
           "or check the connection.";
}
std::string volumeRefused(std::string_view volume) {
    return inQuotes(volume) +
           " could not be read. In System Settings, open Privacy & Security, then Files & Folders, and turn on "
           "Removable Volumes for Snapwarden, or turn on Full Disk Access.";
}
std::string disconnected(std::string_view volume) {
    return inQuotes(volume) + " was disconnected during the search. Connect it and look again.";
}
std::string folderUnreadable(std::string_view path, int code) {
    return inQuotes(path) + " could not be read: " + errorText(code) + ".";
}
std::string timeMachineTooLong() {
    return "Searching a Time Machine disk took too long, so its backups were not searched to the end. Look again, "
           "or choose the library yourself.";
}
std::string locked(std::string_view volume) {
    return "The encrypted volume " + inQuotes(volume) +
           " is locked. Open it in Finder or Disk Utility and enter its password, then look again.";
}
std::string placeNoAnswer(std::string_view path) { return inQuotes(path) + " did not answer in time."; }
std::string placeRefused(std::string_view path) {
    return inQuotes(path) + " could not be read. Turn on Full Disk Access for Snapwarden.";
}
std::string placeError(std::string_view path, int code) {
    return inQuotes(path) + " could not be read: " + errorText(code) + ".";
}

}  // namespace Message

using Listing = std::variant<std::vector<FS::Entry>, FS::ListFailure>;

// The walk of one volume, run in stretches. Each stretch is one guarded run
// whose body lists folder after folder, beating the heartbeat before every
// listing and inspection and after every entry, so a folder or a library that
// does not answer stalls the run just as a guarded run of that one step would.
// The body hands control back at every problem and every library found, so
// the search records it, calls its callback and deals with the problem on its
// own thread before the walk goes on. (A guarded run per folder would cost a
// hand-over between two threads for each of the hundred thousand folders of a
// large disk: several times what listing them costs.)
//
// Shared with the body (std::shared_ptr): after a stall the abandoned body
// may still be using it, and the search never touches it again.
struct VolumeWalk {
    enum class Reason { done, cancelled, overBudget, found, listFailure };

    struct Stop {
        Reason reason = Reason::done;
        std::optional<FoundLibrary> library;  // found
        FS::ListFailure failure;              // listFailure: why, of which folder at which depth
        fs::path folder;
        int depth = 0;
    };

    int maxDepth = 6;
    double budget = 90.0;
    platform::Date start;
    std::string timeZone;
    std::shared_ptr<CancelToken> cancel;
    std::shared_ptr<const FinderHooks> hooks;

    // Folders still to list, breadth first, with their depth below the root.
    std::deque<std::pair<fs::path, int>> queue;
    // The folder being gone through, and its next entry.
    fs::path folder;
    int depth = 0;
    std::vector<FS::Entry> entries;
    std::size_t next = 0;

    // Goes on until the walk ends or has something to report.
    Stop run(const std::shared_ptr<Heartbeat>& beat) {
        for (;;) {
            while (next < entries.size()) {
                const FS::Entry& entry = entries[next++];
                if (entry.kind != FS::Kind::directory) continue;
                fs::path child = folder / entry.rawName;
                if (hasLibraryExtension(entry.rawName)) {
                    beat->beat();
                    if (hooks->beforeStep) hooks->beforeStep(Step::inspect, child);
                    auto library = LibraryFinder::inspect(child, Origin::volume());
                    beat->beat();
                    // A library is never descended into.
                    if (library) return {Reason::found, std::move(library), {}, {}, 0};
                    continue;
                }
                if (depth < maxDepth && descends(entry)) queue.emplace_back(std::move(child), depth + 1);
            }
            entries.clear();
            next = 0;
            if (queue.empty()) return {Reason::done, {}, {}, {}, 0};

            std::tie(folder, depth) = std::move(queue.front());
            queue.pop_front();
            if (cancel && cancel->isCancelled()) return {Reason::cancelled, {}, {}, {}, 0};
            if (platform::Date::now() - start > budget) return {Reason::overBudget, {}, {}, {}, 0};
            beat->beat();
            if (hooks->beforeStep) hooks->beforeStep(Step::list, folder);
            auto listing = FS::list(folder, beat, hooks->list);
            if (auto* failure = std::get_if<FS::ListFailure>(&listing)) {
                return {Reason::listFailure, {}, *failure, folder, depth};
            }
            entries = std::move(std::get<std::vector<FS::Entry>>(listing));
        }
    }

    // Whether the walk enters a folder that is not a library.
    bool descends(const FS::Entry& entry) const {
        const std::string& name = entry.name;
        if (name.starts_with('.') || skippedFolderNames().contains(name)) return false;
        if (vantor::TimeMachineLocator::snapshotStamp(name, timeZone)) return false;
        const std::string extension = extensionOf(entry.rawName);
        return extension.empty() ||
               !skippedExtensions().contains(platform::text::lowercased(platform::text::repairUTF8(extension)));
    }
};

// The state of one search.
class Search {
public:
    Search(const FinderOptions& options, const std::shared_ptr<CancelToken>& cancel,
           const LibraryFinder::OnFound& onFound)
        : options(options), cancel(cancel), onFound(onFound),
          hooks(std::make_shared<FinderHooks>(options.hooks)) {}

    FindResult run() {
        searchPicked();
        searchHomes();
        searchTimeMachine();
        searchVolumes();
        reportLockedVolumes();
        std::stable_sort(result.libraries.begin(), result.libraries.end(), precedes);
        return std::move(result);
    }

private:
    bool cancelled() const { return cancel && cancel->isCancelled(); }

    void issue(FindIssue::Kind kind, std::string message) { result.issues.push_back({kind, std::move(message)}); }

    void record(FoundLibrary library) {
        if (!seen.insert(standardized(library.url)).second) return;
        result.libraries.push_back(std::move(library));
        if (onFound) onFound(result.libraries.back());
    }

    // The guarded disk steps. Their bodies own everything they touch: an
    // abandoned body may run on after the search has returned.
    Guarded<std::optional<FoundLibrary>> guardedInspect(const fs::path& candidate, const Origin& origin) {
        return DiskPatience::run(options.stallTimeout, {}, {},
                                 [hooks = hooks, candidate, origin](const std::shared_ptr<Heartbeat>&) {
                                     if (hooks->beforeStep) hooks->beforeStep(Step::inspect, candidate);
                                     return LibraryFinder::inspect(candidate, origin);
                                 });
    }

    Guarded<Listing> guardedList(const fs::path& folder) {
        return DiskPatience::run(options.stallTimeout, {}, {},
                                 [hooks = hooks, folder](const std::shared_ptr<Heartbeat>& beat) {
                                     if (hooks->beforeStep) hooks->beforeStep(Step::list, folder);
                                     return FS::list(folder, beat, hooks->list);
                                 });
    }

    // Whether the volume is still the one the walk began on; none when the
    // question itself hangs.
    std::optional<bool> guardedStillThere(const std::shared_ptr<const VolumeWatch>& watch) {
        auto answer = DiskPatience::run(options.stallTimeout, {}, {},
                                        [hooks = hooks, watch](const std::shared_ptr<Heartbeat>&) {
                                            if (hooks->beforeStep) hooks->beforeStep(Step::watch, watch->path());
                                            return watch->isStillThere();
                                        });
        if (answer.isStalled()) return std::nullopt;
        return answer.value();
    }

    // 1. The folders the user chose.
    void searchPicked() {
        for (const auto& url : options.picked) {
            if (cancelled()) return;
            const std::string name = lastComponentText(url);
            auto inspected = guardedInspect(url, Origin::picked());
            if (inspected.isStalled()) {
                issue(FindIssue::Kind::volumeUnresponsive, Message::didNotAnswer(name));
            } else if (!inspected.value()) {
                if (FS::kind(url, true) == FS::Kind::missing) {
                    issue(FindIssue::Kind::volumeGone, Message::pickGone(name));
                    result.unreachablePicks.push_back(url);
                } else {
                    issue(FindIssue::Kind::notALibrary, Message::notALibrary(name));
                }
            } else {
                record(std::move(*inspected.value()));
            }
        }
    }

    // 2. The home folders of this computer.
    void searchHomes() {
        for (const auto& home : options.homeFolders) {
            if (cancelled()) return;
            for (auto& library : searchHome(home, Origin::home())) record(std::move(library));
        }
    }

    // The libraries directly inside the home places of one home folder.
    std::vector<FoundLibrary> searchHome(const fs::path& folder, const Origin& origin) {
        std::vector<FoundLibrary> found;
        for (const auto place : homePlaces) {
            const fs::path placeFolder = place.empty() ? folder : folder / fs::path(std::string(place));
            const std::string placePath = pathText(placeFolder);
            auto listing = guardedList(placeFolder);
            if (listing.isStalled()) {
                issue(FindIssue::Kind::volumeUnresponsive, Message::placeNoAnswer(placePath));
                return found;
            }
            if (const auto* failure = std::get_if<FS::ListFailure>(&listing.value())) {
                switch (failure->kind) {
                case FS::ListFailure::Kind::denied:
                    issue(FindIssue::Kind::permissionDenied, Message::placeRefused(placePath));
                    continue;
                case FS::ListFailure::Kind::missing: continue;
                case FS::ListFailure::Kind::unavailable:
                    issue(FindIssue::Kind::volumeGone, Message::placeError(placePath, failure->code));
                    return found;
                }
                continue;
            }
            for (const auto& entry : std::get<std::vector<FS::Entry>>(listing.value())) {
                if (entry.kind != FS::Kind::directory || !hasLibraryExtension(entry.rawName)) continue;
                auto inspected = guardedInspect(placeFolder / entry.rawName, origin);
                if (inspected.isStalled()) {
                    issue(FindIssue::Kind::volumeUnresponsive, Message::placeNoAnswer(placePath));
                    return found;
                }
                if (inspected.value()) found.push_back(std::move(*inspected.value()));
            }
        }
        return found;
    }

    // 3. Time Machine backups: the given roots, the backup tool's folders,
    // and the user folders of every complete snapshot below them.
    void searchTimeMachine() {
        std::vector<fs::path> roots = options.timeMachineRoots;
        if (options.askTmutil) {
            vantor::TmutilRoots::Runner runner = options.tmutilRunner;
            // Where the tool is not installed there is nothing to ask, and
            // nothing to report either.
            if (!runner && vantor::TmutilRoots::toolExists()) runner = vantor::TmutilRoots::runTool;
            if (runner) {
                auto tool = vantor::TmutilRoots::find(15.0, runner);
                roots.insert(roots.end(), tool.roots.begin(), tool.roots.end());
                if (tool.issue) issue(FindIssue::Kind::unreadable, tool.issue->message);
            }
        }
        if (roots.empty() || cancelled()) return;

        const double limit = std::max(3.0 * options.stallTimeout, 6.0 * options.volumeBudget);
        vantor::TimeMachineLocator::Options locatorOptions;
        locatorOptions.timeZone = vantor::TimeMachineLocator::currentTimeZone();
        locatorOptions.preferredUserName = options.preferredUserName;
        locatorOptions.directoryTimeout = options.stallTimeout;
        locatorOptions.maxDepth = 2;
        auto located = DiskPatience::run(
            limit, {}, {},
            [hooks = hooks, roots, locatorOptions](const std::shared_ptr<Heartbeat>&) {
                if (hooks->beforeStep) hooks->beforeStep(Step::locate, roots.front());
                return vantor::TimeMachineLocator(roots, locatorOptions).locate();
            });
        if (located.isStalled()) {
            issue(FindIssue::Kind::volumeUnresponsive, Message::timeMachineTooLong());
            return;
        }
        const auto& found = located.value();
        for (const auto& scanIssue : found.issues) {
            issue(scanIssue.kind == vantor::ScanIssueKind::permissionDenied ? FindIssue::Kind::permissionDenied
                                                                           : FindIssue::Kind::unreadable,
                  scanIssue.message);
        }
        for (const auto& access : found.accesses) {
            if (cancelled()) return;
            const auto& source = access.source();
            const Origin origin =
                Origin::timeMachine(source.date.value_or(platform::Date{distantPastSeconds}), source.title);
            for (auto& library : searchHome(access.root(), origin)) record(std::move(library));
        }
    }

    // 4. The mounted volumes.
    void searchVolumes() {
        const std::string timeZone = vantor::TimeMachineLocator::currentTimeZone();
        for (const auto& root : options.volumeRoots) {
            if (cancelled()) return;
            searchVolume(root, timeZone);
        }
    }

    // A breadth-first walk of one volume, within its depth and time budget.
    void searchVolume(const fs::path& root, const std::string& timeZone) {
        const std::string volumeName = lastComponentText(root);
        auto made = DiskPatience::run(options.stallTimeout, {}, {},
                                      [hooks = hooks, root](const std::shared_ptr<Heartbeat>&) {
                                          if (hooks->beforeStep) hooks->beforeStep(Step::watch, root);
                                          return std::make_shared<const VolumeWatch>(root);
                                      });
        if (made.isStalled()) {
            issue(FindIssue::Kind::volumeUnresponsive, Message::didNotAnswer(volumeName));
            return;
        }
        const std::shared_ptr<const VolumeWatch> watch = made.value();

        auto walk = std::make_shared<VolumeWalk>();
        walk->maxDepth = options.maxVolumeDepth;
        walk->budget = options.volumeBudget;
        walk->start = platform::Date::now();
        walk->timeZone = timeZone;
        walk->cancel = cancel;
        walk->hooks = hooks;
        walk->queue.emplace_back(root, 0);

        for (;;) {
            auto step = DiskPatience::run(options.stallTimeout, {}, {},
                                          [walk](const std::shared_ptr<Heartbeat>& beat) { return walk->run(beat); });
            if (step.isStalled()) {
                // The body may still be at work: the walk state is its alone now.
                issue(FindIssue::Kind::volumeUnresponsive, Message::stoppedAnswering(volumeName));
                return;
            }
            auto& stop = step.value();
            switch (stop.reason) {
            case VolumeWalk::Reason::done:
            case VolumeWalk::Reason::cancelled: return;
            case VolumeWalk::Reason::overBudget:
                issue(FindIssue::Kind::unfinished, Message::unfinished(volumeName));
                return;
            case VolumeWalk::Reason::found: record(std::move(*stop.library)); continue;
            case VolumeWalk::Reason::listFailure: break;
            }

            if (stop.failure.kind == FS::ListFailure::Kind::denied) {
                if (stop.depth == 0) issue(FindIssue::Kind::permissionDenied, Message::volumeRefused(volumeName));
                continue;
            }
            const auto stillThere = guardedStillThere(watch);
            if (!stillThere) {
                issue(FindIssue::Kind::volumeUnresponsive, Message::stoppedAnswering(volumeName));
                return;
            }
            if (!*stillThere) {
                issue(FindIssue::Kind::volumeGone, Message::disconnected(volumeName));
                return;
            }
            if (stop.failure.kind == FS::ListFailure::Kind::unavailable) {
                issue(FindIssue::Kind::unreadable, Message::folderUnreadable(pathText(stop.folder), stop.failure.code));
            }
        }
    }

    // 5. Locked encrypted volumes, whether or not the search was cancelled.
    void reportLockedVolumes() {
        if (!options.lockedVolumeRunner) return;
        const auto bytes = options.lockedVolumeRunner(10.0);
        if (!bytes) return;
        for (const auto& name : LockedVolumes::lockedNames(*bytes)) {
            issue(FindIssue::Kind::lockedVolume, Message::locked(name));
        }
    }

    const FinderOptions& options;
    const std::shared_ptr<CancelToken>& cancel;
    const LibraryFinder::OnFound& onFound;
    // Shared with the step bodies, which may outlive the search.
    const std::shared_ptr<const FinderHooks> hooks;

    std::unordered_set<std::string> seen;
    FindResult result;
};

// The layout of a candidate folder and whether access to it was refused;
// none when it is not a library.
struct Layout {
    LibraryFormat format;
    bool refused = false;
};

// Older layouts, and folders whose contents cannot be examined at all.
std::optional<Layout> olderOrClosed(const fs::path& candidate) {
    const bool marked = std::any_of(legacyMarkers.begin(), legacyMarkers.end(), [&](std::string_view marker) {
        return isRegularFileItself(candidate / fs::path(std::string(marker)));
    });
    if (marked || FS::kind(candidate / "Masters", false) == FS::Kind::directory) return Layout{LibraryFormat::legacy};
    const bool closed = FS::kind(candidate, false) == FS::Kind::denied ||
                        FS::kind(candidate / "database", false) == FS::Kind::denied;
    if (closed && hasLibraryExtension(candidate)) {
        return Layout{LibraryFormat::modern, true};
    }
    return std::nullopt;
}

std::optional<Layout> decideLayout(const fs::path& candidate) {
    const fs::path database = candidate / "database" / "Photos.sqlite";
    switch (FS::kind(database, false)) {
    case FS::Kind::regular:
    case FS::Kind::unavailable: {
        // Opened only to learn whether access is refused; never read.
        const int fd = platform::openNoAtime(database, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
        if (fd >= 0) {
            ::close(fd);
            return Layout{LibraryFormat::modern};
        }
        return Layout{LibraryFormat::modern, errno == EACCES || errno == EPERM};
    }
    case FS::Kind::special:
        // A link, FIFO, socket or device: never opened (opening a device can
        // act on it), and a link would be refused by the open anyway.
        return Layout{LibraryFormat::modern};
    case FS::Kind::denied:
        // When the folder itself cannot be searched, nothing inside it can
        // be examined: only its extension can say it is a library.
        if (FS::kind(candidate / "database", false) == FS::Kind::denied) return olderOrClosed(candidate);
        return Layout{LibraryFormat::modern, true};
    case FS::Kind::missing:
    case FS::Kind::directory: break;
    }
    switch (FS::kind(candidate / "originals", false)) {
    case FS::Kind::directory: return Layout{LibraryFormat::noDatabase};
    case FS::Kind::denied: return Layout{LibraryFormat::noDatabase, true};
    default: return olderOrClosed(candidate);
    }
}

}  // namespace

FindResult LibraryFinder::find(const std::shared_ptr<CancelToken>& cancel, const OnFound& onFound) const {
    return Search(options, cancel, onFound).run();
}

const std::vector<std::string>& LibraryFinder::backupExclusionAttributes() {
    // Linux names every extended attribute with its namespace: Mac volumes
    // show theirs under "osx." (the HFS+ and APFS drivers), copies made with
    // their attributes kept carry them under "user.".
    static const std::vector<std::string> names{
        "osx.com.apple.metadata:com_apple_backup_excludeItem",
        "user.com.apple.metadata:com_apple_backup_excludeItem",
    };
    return names;
}

std::string LibraryFinder::accessRefusedMessage(const std::optional<VolumeInfo>& volume) {
    std::string message = "macOS refused access to this library. Turn on Full Disk Access for Snapwarden.";
    if (!volume || volume->isRootVolume || volume->ignoresOwnership) return message;
    return message + " If it still fails, the files belong to another user: select " + inQuotes(volume->name) +
           " in Finder, choose File > Get Info and tick " + inQuotes("Ignore ownership on this volume") + ".";
}

std::optional<FoundLibrary> LibraryFinder::inspect(const fs::path& candidate, const Origin& origin) {
    const FS::Kind own = FS::kind(candidate, true);
    if (own != FS::Kind::directory && own != FS::Kind::denied) return std::nullopt;

    const auto decision = decideLayout(candidate);
    if (!decision) return std::nullopt;

    FoundLibrary library;
    library.url = candidate;
    library.origin = origin;
    library.format = decision->format;
    library.volume = VolumeInspector::info(candidate);
    if (decision->refused) library.accessProblem = accessRefusedMessage(library.volume);

    library.name = pathText(lastComponent(candidate).stem());
    const fs::path databaseFolder = candidate / "database";
    struct stat status;
    if (::lstat((databaseFolder / "Photos.sqlite").c_str(), &status) == 0) {
        library.databaseBytes = static_cast<std::int64_t>(status.st_size);
        library.databaseModified = platform::Date::fromUnix(static_cast<double>(status.st_mtim.tv_sec));
    }
    library.databaseExcludedFromBackups = hasBackupExclusion(databaseFolder);
    library.hasJournals = hasJournalContent(candidate);
    return library;
}

}  // namespace snapwarden
