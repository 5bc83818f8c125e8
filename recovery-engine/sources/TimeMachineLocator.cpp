/*
 * Finds Time Machine snapshots under the given root folders and turns each user folder of a
 * complete snapshot into a MacTreeAccess. locate creates one Walk for the whole search, and that
 * Walk searches each root in turn. The Walk descends through folders looking for Backups.backupdb
 * trees and folders named by a snapshot stamp, and it records an issue for each folder that times
 * out or refuses access. For each snapshot it lists the volumes and their Users folders. locate
 * then sorts the accesses newest first and keeps only the first access for each id. snapshotStamp
 * parses stamp names, and snapshotTitle and snapshotIDStamp format a snapshot date for titles and
 * ids.
 */
#include "recovery-engine/sources/TimeMachineLocator.h"

#include <sys/stat.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "platform/Calendar.h"
#include "platform/Text.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorFS.h"
#include "recovery-engine/sources/VantorHash.h"

namespace vantor {

namespace {

using Kind = VantorFS::Kind;
namespace fs = std::filesystem;

icu::UnicodeString toICU(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string fromICU(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// ICU's UDate counts milliseconds since the Unix epoch, so 1.5 seconds becomes 1500.0.
double toUDate(platform::Date date) { return date.unixSeconds() * 1000.0; }

// Native paths are byte strings, so the text goes through repairUTF8 before it appears in messages
// and source fields.
std::string pathText(const fs::path& path) { return platform::text::repairUTF8(path.native()); }

// The last component of a path, ignoring trailing separators.
std::string lastComponent(const fs::path& path) {
    // For "/Volumes/TM/2024-03-05-093015/" the trailing slash is dropped and "2024-03-05-093015"
    // is returned. The loop keeps one character, so "/" yields the empty text after its slash.
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const auto slash = text.rfind('/');
    return platform::text::repairUTF8(slash == std::string::npos ? text : text.substr(slash + 1));
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool isDigits(std::string_view piece, std::size_t length) {
    return piece.size() == length &&
           std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// No overflow check; callers pass at most six digits, so the largest result is 999999.
int number(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

ScanIssue issue(ScanIssueKind kind, std::string message) {
    return ScanIssue{kind, std::nullopt, std::nullopt, std::move(message)};
}

// One user folder found in a snapshot.
struct UserFolder {
    fs::path url;
    std::string name;
    std::optional<std::string> volume;  // none when the snapshot folder itself holds "Users"
};

// The state of one search.
class Walk {
public:
    // Keeps a reference to options, so the Walk must not outlive them; locate keeps both alive for
    // the whole search.
    Walk(const TimeMachineLocator::Options& options, std::string locale)
        : options_(options), locale_(std::move(locale)) {}

    // Roots that do not resolve, or that are not directories, are skipped silently. Only a stat
    // refused with EPERM or EACCES becomes an issue.
    void searchRoot(const fs::path& root) {
        const auto resolved = VantorFS::realPath(root);
        if (!resolved) return;
        struct stat st{};
        if (::stat(root.c_str(), &st) != 0) {
            if (errno == EPERM || errno == EACCES)
                issues.push_back(issue(ScanIssueKind::permissionDenied,
                                       VantorError::permissionDenied(pathText(root)).message()));
            return;
        }
        if (!S_ISDIR(st.st_mode)) return;
        // Set before scanRoot, because isFolder and listFolder pass this path to VantorFS for
        // every later check. Each root replaces it.
        confinement_ = *resolved;
        scanRoot(root, 0);
    }

    std::vector<MacTreeAccess> accesses;
    std::vector<ScanIssue> issues;

private:
    bool isFolder(const fs::path& path) const { return VantorFS::kind(path, confinement_) == Kind::directory; }

    // Parses in the options' time zone, so every date in one search uses the same zone.
    std::optional<TimeMachineLocator::SnapshotStamp> stamp(std::string_view name) const {
        return TimeMachineLocator::snapshotStamp(name, options_.timeZone);
    }

    // A listing confined to the root; none when the folder is not a folder
    // inside the root or could not be listed.
    std::optional<std::vector<std::string>> listFolder(const fs::path& folder) {
        if (!isFolder(folder)) return std::nullopt;
        try {
            std::vector<std::string> names = VantorFS::list(folder, options_.directoryTimeout);
            // Hidden names are dropped except ".timemachine", which stays in the listing and so
            // can be searched like any other folder.
            std::erase_if(names, [](const std::string& n) { return n.starts_with('.') && n != ".timemachine"; });
            return names;
        } catch (const VantorFS::ListError& e) {
            // Only a timeout or a denial is reported. A missing folder or any other failure is
            // dropped silently, and every case returns none.
            switch (e.kind()) {
            case VantorFS::ListError::Case::timedOut:
                issues.push_back(issue(ScanIssueKind::unreadable,
                                       "\"" + pathText(folder) +
                                           "\" did not respond in time. If it is on a network drive, check the "
                                           "connection and scan again."));
                break;
            case VantorFS::ListError::Case::denied:
                issues.push_back(issue(ScanIssueKind::permissionDenied,
                                       VantorError::permissionDenied(pathText(folder)).message()));
                break;
            case VantorFS::ListError::Case::missing:
            case VantorFS::ListError::Case::other:
                break;
            }
            return std::nullopt;
        }
    }

    // Searches one folder at `depth`, where 0 is the root. A Backups.backupdb tree or a
    // stamp-named child marks a backup folder, and a backup folder is not searched further. Any
    // other folder has its bundles reported and its subfolders searched, up to options_.maxDepth.
    void scanRoot(const fs::path& folder, int depth) {
        // A folder whose own name is a stamp is a snapshot itself. A complete one is added, an
        // incomplete one is skipped, and in both cases nothing below it is searched.
        if (const auto own = stamp(lastComponent(folder))) {
            if (own->complete) addSnapshot(folder, own->date);
            return;
        }
        const auto names = listFolder(folder);
        if (!names || names->empty()) return;

        bool backupFolder = false;
        // Backups.backupdb holds one folder per machine, and each machine folder holds stamp-named
        // snapshots.
        if (contains(*names, "Backups.backupdb")) {
            const fs::path backupdb = folder / "Backups.backupdb";
            if (const auto machines = listFolder(backupdb)) {
                // Set as soon as backupdb lists, even when no machine holds a snapshot.
                backupFolder = true;
                for (const std::string& machine : *machines) {
                    const fs::path machineFolder = backupdb / machine;
                    const auto snapshots = listFolder(machineFolder);
                    if (!snapshots) continue;
                    for (const std::string& name : *snapshots) {
                        if (name == "Latest") continue;  // a link to the newest, not a snapshot
                        const auto s = stamp(name);
                        // Entries with an incomplete stamp, and entries that are not folders, are
                        // skipped.
                        if (s && s->complete && isFolder(machineFolder / name))
                            addSnapshot(machineFolder / name, s->date);
                    }
                }
            }
        }
        for (const std::string& name : *names) {
            const auto s = stamp(name);
            if (!s) continue;
            // Any stamp-named entry, even an incomplete one or a plain file, marks this folder as
            // a backup folder.
            backupFolder = true;
            if (s->complete && isFolder(folder / name)) addSnapshot(folder / name, s->date);
        }
        if (backupFolder) return;

        // Reached only when nothing above marked a backup folder; each bundle name gives one
        // issue.
        for (const std::string& name : *names) {
            if (name.ends_with(".sparsebundle") || name.ends_with(".backupbundle"))
                issues.push_back(issue(ScanIssueKind::unreadable,
                                       "\"" + name +
                                           "\" is a Time Machine backup on a network drive. Double-click it in "
                                           "Finder so macOS opens it, then scan again."));
        }
        // With maxDepth 2, a folder at depth 2 is still listed and checked for snapshots and
        // bundles, but its subfolders are not searched.
        if (depth >= options_.maxDepth) return;
        // A folder holding System, or a root holding both Users and Applications, is not searched
        // further.
        if (contains(*names, "System")) return;
        if (depth == 0 && contains(*names, "Users") && contains(*names, "Applications")) return;
        for (const std::string& name : *names) {
            // Skips every name ending in bundle, including the .sparsebundle and .backupbundle
            // entries reported above.
            if (name.ends_with("bundle")) continue;
            if (isFolder(folder / name)) scanRoot(folder / name, depth + 1);
        }
    }

    // Makes one access per user folder found in the volumes of a complete snapshot. `date` comes
    // from the outer stamp and is kept when the walk moves into a nested snapshot.
    void addSnapshot(const fs::path& folder, platform::Date date) {
        const auto names = listFolder(folder);
        if (!names || names->empty()) return;

        // A snapshot folder may hold the real snapshot one level down.
        for (const std::string& name : *names) {
            const auto s = stamp(name);
            if (!s || !s->complete) continue;
            if (isFolder(folder / name)) {
                addSnapshot(folder / name, date);
                return;
            }
            break;
        }

        // The snapshot folder counts as a volume (with no name) when it holds Users directly.
        // Every other child folder is tried as a volume, and those without a listable Users folder
        // drop out below.
        std::vector<std::pair<fs::path, std::optional<std::string>>> volumes;
        if (contains(*names, "Users")) volumes.emplace_back(folder, std::nullopt);
        for (const std::string& name : *names)
            if (name != "Users" && isFolder(folder / name)) volumes.emplace_back(folder / name, name);

        std::vector<UserFolder> users;
        for (const auto& [volume, volumeName] : volumes) {
            const fs::path usersFolder = volume / "Users";
            const auto entries = listFolder(usersFolder);
            if (!entries) continue;
            for (const std::string& entry : *entries) {
                // listFolder has already dropped most hidden names; this check also skips
                // ".timemachine".
                if (entry == "Shared" || entry.starts_with('.')) continue;
                if (isFolder(usersFolder / entry)) users.push_back({usersFolder / entry, entry, volumeName});
            }
        }

        // With two or more users, counted across all volumes, each title names its user. When a
        // preferred user name matches one or more folders by canonical equality, only those
        // folders stay and the names are left out of the titles. When none match, every user
        // stays.
        bool titlesNameUser = users.size() >= 2;
        if (options_.preferredUserName) {
            std::vector<UserFolder> preferred;
            for (const UserFolder& u : users)
                if (platform::text::canonicallyEqual(u.name, *options_.preferredUserName)) preferred.push_back(u);
            if (!preferred.empty()) {
                users = std::move(preferred);
                titlesNameUser = false;
            }
        }

        for (const UserFolder& user : users) {
            // Builds "tm-", the UTC stamp, "-" and a short ID of name "|" volume, so a snapshot
            // dated 2024-03-05 09:30:15 UTC gives an id starting "tm-20240305T093015-". The same
            // user on two volumes gets two ids, while the same snapshot reached through two roots
            // gives one id, which locate keeps once.
            const std::string id = "tm-" + TimeMachineLocator::snapshotIDStamp(date) + "-" +
                                   VantorHash::shortID(user.name + "|" + user.volume.value_or(""));
            std::string title =
                "Time Machine, " + TimeMachineLocator::snapshotTitle(date, options_.timeZone, locale_);
            if (titlesNameUser) title += " (user " + user.name + ")";
            VantorSource source{id, VantorSourceKind::timeMachine, std::move(title), date, pathText(user.url),
                                false, std::nullopt};
            accesses.emplace_back(std::move(source), user.url, options_.directoryTimeout, false);
        }
    }

    const TimeMachineLocator::Options& options_;
    const std::string locale_;
    // The resolved path of the root being searched.
    fs::path confinement_;
};

}  // namespace

TimeMachineLocator::Result TimeMachineLocator::locate() const {
    // An empty locale option means ICU's default locale, which is used only for titles.
    const std::string locale = options.locale.empty() ? icu::Locale::getDefault().getName() : options.locale;
    Walk walk(options, locale);
    for (const fs::path& root : roots) walk.searchRoot(root);

    // Newest first; an access without a date counts as the most distant past.
    std::stable_sort(walk.accesses.begin(), walk.accesses.end(),
                     [](const MacTreeAccess& a, const MacTreeAccess& b) { return a.source().date > b.source().date; });
    Result result;
    // The sort is stable and runs before deduplication, so for each id the access kept is the
    // newest. Among equal dates, the one kept comes from the earlier root.
    std::unordered_set<std::string> seen;
    for (MacTreeAccess& access : walk.accesses)
        if (seen.insert(access.source().id).second) result.accesses.push_back(std::move(access));
    result.issues = std::move(walk.issues);
    return result;
}

// Splits at the first dot. With no extension, or with "backup" or "previous" in any case, the
// stamp is complete; "2024-03-05-093015.a.backup" has the extension "a.backup" and so is
// incomplete.
std::optional<TimeMachineLocator::SnapshotStamp> TimeMachineLocator::snapshotStamp(std::string_view name,
                                                                                  const std::string& timeZone) {
    std::string_view base = name;
    bool complete = true;
    if (const auto dot = name.find('.'); dot != std::string_view::npos) {
        base = name.substr(0, dot);
        const std::string extension = platform::text::lowercased(name.substr(dot + 1));
        complete = extension == "backup" || extension == "previous";
    }
    // Exactly four pieces of 4, 2, 2 and 6 ASCII digits, e.g. "2024-03-05-093015".
    if (base.size() != 17 || base[4] != '-' || base[7] != '-' || base[10] != '-') return std::nullopt;
    if (!isDigits(base.substr(0, 4), 4) || !isDigits(base.substr(5, 2), 2) || !isDigits(base.substr(8, 2), 2) ||
        !isDigits(base.substr(11, 6), 6))
        return std::nullopt;
    const int year = number(base.substr(0, 4));
    const int month = number(base.substr(5, 2));
    const int day = number(base.substr(8, 2));
    const int hhmmss = number(base.substr(11, 6));
    const int hour = hhmmss / 10000, minute = (hhmmss / 100) % 100, second = hhmmss % 100;
    // Day 31 is allowed in any month and second 60 is allowed. The lenient calendar rolls these
    // over, so 2023-02-30 becomes March 2.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;

    // The calendar is lenient: day 30 of February and second 60 carry over.
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone(toICU(timeZone)), status);
    if (U_FAILURE(status)) return std::nullopt;
    calendar.setLenient(true);
    // Clears the fields that were set from the current time at construction, so none of them, such
    // as milliseconds, is carried into the result.
    calendar.clear();
    calendar.set(UCAL_ERA, icu::GregorianCalendar::AD);
    // ICU months start at 0, so the month "03" is passed as 2.
    calendar.set(year, month - 1, day, hour, minute, second);
    const UDate udate = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    // ICU returns milliseconds; dividing by 1000 gives seconds.
    return SnapshotStamp{platform::Date::fromUnix(udate / 1000.0), complete};
}

std::string TimeMachineLocator::snapshotTitle(platform::Date date, const std::string& timeZone,
                                              const std::string& locale) {
    // A medium date and a short time, in the given locale, shown in the given time zone.
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort,
                                                icu::Locale(locale.c_str())));
    if (!format) return {};
    format->adoptTimeZone(icu::TimeZone::createTimeZone(toICU(timeZone)));
    icu::UnicodeString text;
    format->format(toUDate(date), text);
    return fromICU(text);
}

std::string TimeMachineLocator::snapshotIDStamp(platform::Date date) {
    UErrorCode status = U_ZERO_ERROR;
    // A fixed POSIX locale and UTC keep ids independent of the user's settings. The quoted 'T' is
    // a literal, so 2024-03-05 09:30:15 UTC gives "20240305T093015".
    icu::SimpleDateFormat format(icu::UnicodeString(u"yyyyMMdd'T'HHmmss"), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return {};
    format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString(u"UTC")));
    icu::UnicodeString text;
    format.format(toUDate(date), text);
    return fromICU(text);
}

std::string TimeMachineLocator::currentTimeZone() { return platform::calendar::currentZone(); }

}  // namespace vantor
