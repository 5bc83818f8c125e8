/*
 * Builds the list of places data can be recovered from: the live home folder, Time Machine
 * backups, iPhone backups under the standard root, and each folder the user picked.
 * readPickedFolder tries a fixed series of tests on one picked folder and stops at the first that
 * fits, recording a sentence and a kind for it. make gathers all sources, drops repeated source
 * ids, and orders them newest first. The Reusing map lets make hand back existing BackupAccess
 * objects by id instead of creating new ones, and backupAccesses builds that map from a finished
 * catalogue.
 */
#include "recovery-engine/recovery/SourceCatalogue.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/Text.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorFS.h"
#include "recovery-engine/sources/VantorHash.h"

namespace fs = std::filesystem;
using courtleaf::BackupLocator;
using courtleaf::BackupLocatorError;
using courtleaf::BackupSummary;

namespace vantor {

namespace {

using Reading = SourceCatalog::PickedFolderReading;
using Kind = Reading::Kind;

// The listing timeout for the live home source, used in place of options.directoryTimeout.
constexpr double todayListTimeout = 15;

// One table serves both toString and pickedFolderKindFromString, so a kind written to JSON reads
// back as the same kind.
const std::pair<Kind, std::string_view> kindNames[] = {
    {Kind::homeCopy, "homeCopy"},       {Kind::libraryCopy, "libraryCopy"}, {Kind::iPhoneBackup, "iPhoneBackup"},
    {Kind::timeMachine, "timeMachine"}, {Kind::volumeCopy, "volumeCopy"},   {Kind::notesCopy, "notesCopy"},
    {Kind::notRecognized, "notRecognized"}, {Kind::notReadable, "notReadable"},
};

std::string pathText(const fs::path& p) { return platform::text::repairUTF8(p.native()); }

// A path ending in a separator has an empty filename(), so the parent's last component is used;
// "/Volumes/Disk/Copy/" gives "Copy".
std::string nameOf(const fs::path& p) {
    fs::path last = p.filename();
    if (last.empty()) last = p.parent_path().filename();
    return platform::text::repairUTF8(last.native());
}

// Paths are resolved before hashing so one folder reached by different paths gets the same id;
// when realPath gives nothing, the path as given is used.
std::string realPathText(const fs::path& p) {
    const auto real = VantorFS::realPath(p);
    return pathText(real ? *real : p);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

ScanIssue damagedIssue(const courtleaf::DamagedBackup& d) {
    return ScanIssue{ScanIssueKind::unreadable, std::nullopt, std::nullopt,
                     "The iPhone backup " + quoted(d.id) + " looks damaged: " + d.reason};
}

// Matching goes through canonicallyEqual rather than byte equality.
bool holds(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return platform::text::canonicallyEqual(n, name); });
}

bool isDirectory(const fs::path& p) { return VantorFS::kind(p) == VantorFS::Kind::directory; }

// Any listing failure reads as an empty folder, so the later tests simply fail instead of ending
// the classification.
std::vector<std::string> listOrEmpty(const fs::path& folder, double timeout) {
    try {
        return VantorFS::list(folder, timeout);
    } catch (const std::exception&) {
        return {};
    }
}

// A picked backup's id gets a suffix hashed from the resolved backup path, so it differs from the
// same backup found under the standard root (no suffix) or in another picked folder; the reuse
// lookup uses that full id.
std::shared_ptr<BackupAccess> pickedBackupAccess(const BackupSummary& summary, const SourceCatalog::Reusing& reusing,
                                                 const std::optional<fs::path>& temporaryRoot) {
    const std::string suffix = "-" + VantorHash::shortID(realPathText(summary.url));
    const std::string id = "iphone-" + summary.id + suffix;
    if (const auto hit = reusing.find(id); hit != reusing.end()) return hit->second;
    return std::make_shared<BackupAccess>(summary, std::nullopt, temporaryRoot, suffix);
}

std::shared_ptr<SourceAccess> folderSource(std::string id, std::string title, const fs::path& root, bool rootIsLibrary,
                                           double timeout) {
    VantorSource s;
    s.id = std::move(id);
    s.kind = VantorSourceKind::folder;
    s.title = std::move(title);
    s.location = pathText(root);
    return std::make_shared<MacTreeAccess>(std::move(s), root, timeout, rootIsLibrary);
}

}  // namespace

// Kinds missing from the table fall back to "notRecognized".
std::string_view toString(Kind kind) {
    for (const auto& [k, name] : kindNames)
        if (k == kind) return name;
    return "notRecognized";
}

std::optional<Kind> pickedFolderKindFromString(std::string_view text) {
    for (const auto& [k, name] : kindNames)
        if (name == text) return k;
    return std::nullopt;
}

void to_json(nlohmann::json& j, Kind kind) { j = std::string(toString(kind)); }

// An unknown string throws type_error 302, so a bad stored value fails parsing instead of turning
// into some default kind.
void from_json(const nlohmann::json& j, Kind& kind) {
    const auto k = pickedFolderKindFromString(j.get<std::string>());
    if (!k) throw nlohmann::json::type_error::create(302, "not a picked-folder kind", &j);
    kind = *k;
}

SourceCatalog::PickedFolderResult SourceCatalog::readPickedFolder(const fs::path& folder,
                                                                  const TimeMachineLocator::Options& options,
                                                                  const Reusing& reusing,
                                                                  const std::optional<fs::path>& temporaryRoot) {
    // Every folder source from this pick starts from this id; the per-user sources of a disk copy
    // add a second hash so they stay distinct.
    const std::string name = nameOf(folder);
    const std::string baseID = "folder-" + VantorHash::shortID(realPathText(folder));
    PickedFolderResult result;
    // finish counts sources at the moment it is called, so each branch must push its sources and
    // issues before calling it; it returns a copy of result.
    const auto finish = [&](Kind kind, std::string_view phrase) {
        result.reading.folder = folder;
        result.reading.kind = kind;
        result.reading.sourceCount = static_cast<int>(result.sources.size());
        result.reading.sentence = "Folder " + quoted(name) + ": " + std::string(phrase) + ".";
        return result;
    };

    // 1, 2: what the folder is.
    switch (VantorFS::kind(folder)) {
    case VantorFS::Kind::permissionDenied:
        result.issues.push_back({ScanIssueKind::permissionDenied, std::nullopt, std::nullopt,
                                 VantorError::permissionDenied(pathText(folder)).message()});
        return finish(Kind::notReadable, "Quillkeep is not allowed to read it");
    case VantorFS::Kind::directory: break;
    // Any kind other than directory or denied, such as a missing path or a plain file, is reported
    // as gone.
    default:
        result.issues.push_back({ScanIssueKind::unreadable, std::nullopt, std::nullopt,
                                 "The folder " + quoted(name) +
                                     " is not there any more. If it is on a disk, connect the disk and scan again."});
        return finish(Kind::notReadable, "it is not there any more");
    }

    // 3: a backup folder itself.
    try {
        // readSummary succeeds only when the folder itself is a backup; any exception moves on to
        // the next test.
        const BackupSummary summary = BackupLocator::readSummary(folder);
        result.sources.push_back(pickedBackupAccess(summary, reusing, temporaryRoot));
        return finish(Kind::iPhoneBackup, "read as a copied iPhone or iPad backup");
    } catch (const std::exception&) {
    }

    // 4: a folder of backups.
    try {
        const auto scan = BackupLocator{folder}.scan();
        // A scan with neither backups nor damaged entries, or one that throws, falls through to
        // the folder tests.
        if (!scan.backups.empty() || !scan.damaged.empty()) {
            for (const auto& summary : scan.backups) result.sources.push_back(pickedBackupAccess(summary, reusing, temporaryRoot));
            for (const auto& d : scan.damaged) result.issues.push_back(damagedIssue(d));
            return finish(Kind::iPhoneBackup, "read as a folder of copied iPhone or iPad backups");
        }
    } catch (const std::exception&) {
    }

    // 5-7: a copied home or Library folder.
    const double timeout = options.directoryTimeout;
    // The top-level listing is read once and reused by steps 5 to 11.
    const std::vector<std::string> names = listOrEmpty(folder, timeout);
    const bool hasUsers = holds(names, "Users");
    // A "Users" entry rules out a home copy here, so the folder is left to the disk-copy test in
    // step 9.
    if (holds(names, "Library") && isDirectory(folder / "Library") && !hasUsers) {
        result.sources.push_back(folderSource(baseID, "Folder " + quoted(name) + " (copied home folder)", folder, false, timeout));
        return finish(Kind::homeCopy, "read as a copied home folder");
    }
    // The first marker present as a directory makes the folder a Library copy; when "Users"
    // exists, the loop stops and the later tests decide.
    for (const char* marker : {"Application Support", "Group Containers", "Containers", "Safari", "Preferences",
                               "Calendars", "Reminders"}) {
        if (!holds(names, marker) || !isDirectory(folder / marker)) continue;
        if (hasUsers) break;
        result.sources.push_back(
            folderSource(baseID, "Folder " + quoted(name) + " (copy of a Library folder)", folder, true, timeout));
        return finish(Kind::libraryCopy, "read as a copy of a Library folder");
    }

    // 8: Time Machine.
    TimeMachineLocator::Result machine = TimeMachineLocator({folder}, options).locate();
    if (!machine.accesses.empty()) {
        for (auto& a : machine.accesses) result.sources.push_back(std::make_shared<MacTreeAccess>(std::move(a)));
        result.issues = std::move(machine.issues);
        return finish(Kind::timeMachine, "read as Time Machine backups");
    }

    // 9: a copied Mac disk.
    if (hasUsers && isDirectory(folder / "Users")) {
        std::vector<std::string> users;
        // Skips "Shared", empty and dot-prefixed names, and keeps only users who have a Library
        // folder.
        for (const auto& user : listOrEmpty(folder / "Users", timeout)) {
            if (user == "Shared" || user.empty() || user[0] == '.') continue;
            if (isDirectory(folder / "Users" / user / "Library")) users.push_back(user);
        }
        // The preferred user narrows the list to one only when that user was found; otherwise
        // every found user becomes a source.
        if (options.preferredUserName &&
            std::find(users.begin(), users.end(), *options.preferredUserName) != users.end())
            users = {*options.preferredUserName};
        if (!users.empty()) {
            for (const auto& user : users)
                result.sources.push_back(folderSource(baseID + "-" + VantorHash::shortID(user),
                                                      "Folder " + quoted(name) + " (user " + user + ")",
                                                      folder / "Users" / user, false, timeout));
            return finish(Kind::volumeCopy, "read as a copied Mac disk");
        }
    }

    // 10, 11.
    result.issues = std::move(machine.issues);
    // A top-level NoteStore.sqlite gives the notesCopy kind with no sources and without the
    // not-present issue below.
    if (holds(names, "NoteStore.sqlite")) return finish(Kind::notesCopy, "read by Notes. It holds no data for the other apps");
    result.issues.push_back(
        {ScanIssueKind::notPresent, std::nullopt, std::nullopt,
         "The folder " + quoted(name) +
             " does not look like a copy of a Library folder, a copied iPhone backup or a Time Machine folder, so "
             "Contacts, Safari, Calendar and Voice Memos could not read it. This does not mean the data is not "
             "there: choose the folder that holds \"Library\" or \"Manifest.db\", or the Time Machine folder with "
             "the dated backups."});
    return finish(Kind::notRecognized,
                  "not read by Contacts, Safari, Calendar or Voice Memos, because it is not one of the kinds they "
                  "understand");
}

SourceCatalog SourceCatalog::make(const Locations& locations, const TimeMachineLocator::Options& options,
                                  const Reusing& reusing, const std::optional<fs::path>& temporaryRoot) {
    SourceCatalog catalog;
    VantorSource today;
    today.id = "live";
    today.kind = VantorSourceKind::liveMac;
    today.title = "This Mac (today)";
    today.location = pathText(locations.home);
    // The live source is built first and kept apart from backups, so deduplication and sorting
    // never touch it.
    catalog.today.emplace(std::move(today), locations.home, todayListTimeout, false);

    TimeMachineLocator::Result machine = TimeMachineLocator(locations.timeMachineRoots, options).locate();
    for (auto& issue : machine.issues) catalog.issues.push_back(std::move(issue));
    for (auto& a : machine.accesses) catalog.backups.push_back(std::make_shared<MacTreeAccess>(std::move(a)));

    // Backups under the standard root get ids without a suffix, so they can be reused across runs
    // by that plain id.
    try {
        const auto scan = BackupLocator{locations.iPhoneBackupRoot}.scan();
        for (const auto& summary : scan.backups) {
            const std::string id = "iphone-" + summary.id;
            if (const auto hit = reusing.find(id); hit != reusing.end())
                catalog.backups.push_back(hit->second);
            else
                catalog.backups.push_back(std::make_shared<BackupAccess>(summary, std::nullopt, temporaryRoot, ""));
        }
        for (const auto& d : scan.damaged) catalog.issues.push_back(damagedIssue(d));
    } catch (const BackupLocatorError& e) {
        // Told, not hidden: a refused folder hides every backup in it.
        if (e.kind() == BackupLocatorError::Case::permissionDenied)
            catalog.issues.push_back({ScanIssueKind::permissionDenied, std::nullopt, std::nullopt,
                                      VantorError::permissionDenied(e.path()).message()});
        else
            catalog.issues.push_back({ScanIssueKind::unreadable, std::nullopt, std::nullopt,
                                      VantorError::unreadable(e.path(), e.kind() == BackupLocatorError::Case::unreadable
                                                                           ? e.reason()
                                                                           : e.message())
                                          .message()});
    } catch (const std::exception& e) {
        // Failures other than BackupLocatorError are reported against the backup root path.
        catalog.issues.push_back({ScanIssueKind::unreadable, std::nullopt, std::nullopt,
                                  VantorError::unreadable(pathText(locations.iPhoneBackupRoot), e.what()).message()});
    }

    // Picked folders come after Time Machine and the standard root, so when ids repeat, the
    // earlier entry is the one kept.
    for (const auto& folder : locations.pickedFolders) {
        PickedFolderResult picked = readPickedFolder(folder, options, reusing, temporaryRoot);
        for (auto& issue : picked.issues) catalog.issues.push_back(std::move(issue));
        catalog.pickedReadings.push_back(std::move(picked.reading));
        for (auto& s : picked.sources) catalog.backups.push_back(std::move(s));
    }

    // Only the first access for each source id is kept, in the order they were added.
    std::set<std::string> seen;
    std::vector<std::shared_ptr<SourceAccess>> unique;
    for (auto& access : catalog.backups)
        if (seen.insert(access->source().id).second) unique.push_back(std::move(access));
    // Newest first; undated sources get -INFINITY and sink to the end, and the stable sort keeps
    // equal dates in their added order. Dates 100, none, 200 become 200, 100, none.
    std::stable_sort(unique.begin(), unique.end(), [](const auto& a, const auto& b) {
        const auto da = a->source().date, db = b->source().date;
        const double x = da ? da->seconds : -INFINITY, y = db ? db->seconds : -INFINITY;
        return x > y;
    });
    catalog.backups = std::move(unique);
    return catalog;
}

// Only BackupAccess entries are collected, keyed by sourceID(), for a later make call to reuse;
// MacTreeAccess sources are left out.
SourceCatalog::Reusing SourceCatalog::backupAccesses() const {
    Reusing out;
    for (const auto& access : backups)
        if (auto b = std::dynamic_pointer_cast<BackupAccess>(access)) out[b->sourceID()] = b;
    return out;
}

}  // namespace vantor
