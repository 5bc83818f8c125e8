/*
 * Lists the backup folders directly under a root, summarizes each one from its Info.plist and
 * Manifest.plist, and splits the results into readable and damaged backups. It also converts
 * summaries to and from JSON and hashes them. scan opens the root once and checks each entry
 * through that descriptor without following links, then calls readSummary, which uses
 * readPropertyList and fill. failureKind classes read errors by errno. A permission refusal aborts
 * the whole scan. Any other failure turns a folder that has a backup marker into a DamagedBackup,
 * and folders with no marker are skipped.
 */
#include "exhibit-engine/backup/BackupLocator.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "exhibit-engine/sqlite/SafeFile.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace courtleaf {

namespace {

using platform::plist::Value;

// Path bytes need not be valid UTF-8, so the text used for ids, JSON and messages is repaired
// first.
std::string pathText(const fs::path& path) { return platform::text::repairUTF8(path.native()); }

// Drops trailing slashes and returns the part after the last slash, so "/a/b//" gives "b" and "/"
// gives "". A path with no slash is returned whole.
std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A null list yields null, so lookups can run against a property list that is absent.
const Value* member(const Value* list, std::string_view key) { return list ? list->find(key) : nullptr; }

// A member that asString cannot turn into text counts as absent.
std::optional<std::string> text(const Value* list, std::string_view key) {
    const Value* v = member(list, key);
    return v ? v->asString() : std::nullopt;
}

// An implausible date is treated as absent, which lets firstOf fall back to the next candidate.
std::optional<platform::Date> plausibleDate(const Value* list, std::string_view key) {
    const Value* v = member(list, key);
    if (!v) return std::nullopt;
    const auto date = v->asDate();
    if (!date || !BackupSummary::isPlausible(*date)) return std::nullopt;
    return date;
}

// All candidates are evaluated before the call, because they are arguments; the first one present
// wins.
template <class T>
std::optional<T> firstOf(std::initializer_list<std::optional<T>> candidates) {
    for (const auto& c : candidates)
        if (c) return c;
    return std::nullopt;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are trimmed; newlines stay.
std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// ---- BackupSummary

bool BackupSummary::isPlausible(platform::Date date) {
    // NaN and infinities fail the finiteness test, and both bounds are inclusive.
    return std::isfinite(date.seconds) && date.seconds >= -978307200.0 && date.seconds <= 3187296000.0;
}

// For example, "  iOS 17.2\t" gives "17.2". Matching is case-sensitive and only the first matching
// prefix is removed, so "ios 17.2" stays unchanged.
std::string BackupSummary::versionNumber(std::string_view text) {
    const std::string_view trimmed = trimSpacesAndTabs(text);
    for (const std::string_view prefix : {"iOS ", "iPadOS ", "macOS "})
        if (trimmed.substr(0, prefix.size()) == prefix) return std::string(trimmed.substr(prefix.size()));
    return std::string(trimmed);
}

SourceInfo BackupSummary::sourceInfo() const {
    SourceInfo info;
    info.kind = SourceKind::iPhoneBackup;
    info.label = isEncrypted ? "iPhone backup (encrypted)" : "iPhone backup";
    info.path = pathText(url);
    info.deviceName = deviceName;
    if (productVersion) info.systemVersion = versionNumber(*productVersion);
    info.capturedAt = lastBackupDate;
    info.ownerHandle = phoneNumber;
    return info;
}

// Values from Info.plist win. The Lockdown dictionary in Manifest.plist is the second source, and
// a Lockdown that is not a dictionary is ignored.
BackupSummary BackupSummary::fill(const fs::path& folder, const Value* info, const Value* manifest) {
    const Value* lockdown = member(manifest, "Lockdown");
    if (lockdown && !lockdown->isDict()) lockdown = nullptr;

    BackupSummary s;
    s.id = lastComponent(pathText(folder));
    s.url = folder;
    s.deviceName = firstOf({text(info, "Device Name"), text(info, "Display Name"), text(lockdown, "DeviceName")});
    s.productType = firstOf({text(info, "Product Type"), text(lockdown, "ProductType")});
    s.productVersion = firstOf({text(info, "Product Version"), text(lockdown, "ProductVersion")});
    s.buildVersion = firstOf({text(info, "Build Version"), text(lockdown, "BuildVersion")});
    // An implausible Info date falls back to the Manifest's Date.
    s.lastBackupDate = firstOf({plausibleDate(info, "Last Backup Date"), plausibleDate(manifest, "Date")});
    // IsEncrypted may be a boolean or a number, where any nonzero number means true. Any other
    // kind, or an absent key, leaves the value false.
    if (const Value* e = member(manifest, "IsEncrypted")) {
        if (e->kind == Value::Kind::boolean) s.isEncrypted = e->boolean;
        else if (e->kind == Value::Kind::integer) s.isEncrypted = e->integer != 0;
        else if (e->kind == Value::Kind::real) s.isEncrypted = e->real != 0;
    }
    // A phone number made only of spaces and tabs is dropped. Any other number is kept untrimmed.
    if (auto phone = text(info, "Phone Number"); phone && !trimSpacesAndTabs(*phone).empty()) s.phoneNumber = phone;
    return s;
}

void to_json(nlohmann::json& j, const BackupSummary& s) {
    j = nlohmann::json::object();
    j["id"] = s.id;
    j["url"] = pathText(s.url);
    if (s.deviceName) j["deviceName"] = *s.deviceName;
    if (s.productType) j["productType"] = *s.productType;
    if (s.productVersion) j["productVersion"] = *s.productVersion;
    if (s.buildVersion) j["buildVersion"] = *s.buildVersion;
    if (s.lastBackupDate) j["lastBackupDate"] = s.lastBackupDate->seconds;
    j["isEncrypted"] = s.isEncrypted;
    if (s.phoneNumber) j["phoneNumber"] = *s.phoneNumber;
}

// The summary is reset first, so optional keys missing from the JSON leave it empty instead of
// keeping stale values. at() throws when a required key is missing.
void from_json(const nlohmann::json& j, BackupSummary& s) {
    s = BackupSummary{};
    s.id = j.at("id").get<std::string>();
    s.url = j.at("url").get<std::string>();
    s.isEncrypted = j.at("isEncrypted").get<bool>();
    const auto optionalText = [&](const char* key, std::optional<std::string>& into) {
        if (j.contains(key)) into = j.at(key).get<std::string>();
    };
    optionalText("deviceName", s.deviceName);
    optionalText("productType", s.productType);
    optionalText("productVersion", s.productVersion);
    optionalText("buildVersion", s.buildVersion);
    optionalText("phoneNumber", s.phoneNumber);
    if (j.contains("lastBackupDate")) s.lastBackupDate = platform::Date{j.at("lastBackupDate").get<double>()};
}

// ---- BackupLocator

fs::path BackupLocator::defaultRoot() {
    // When HOME is unset or empty, the path is built under "/".
    const char* home = ::getenv("HOME");
    fs::path base = home && *home ? fs::path(home) : fs::path("/");
    return base / "Library/Application Support/MobileSync/Backup";
}

// An errno of 0, or any errno not listed here, maps to other.
BackupLocator::FailureKind BackupLocator::failureKind(int errorNumber) {
    switch (errorNumber) {
    case EPERM:
    case EACCES: return FailureKind::denied;
    case ENOENT:
    case ENOTDIR: return FailureKind::missing;
    default: return FailureKind::other;
    }
}

// Error codes from categories other than generic and system are not treated as errno values, so
// they fall through as 0 and map to other.
BackupLocator::FailureKind BackupLocator::failureKind(const std::exception& error) {
    int code = 0;
    if (const auto* e = dynamic_cast<const std::system_error*>(&error)) {
        const auto& category = e->code().category();
        if (category == std::generic_category() || category == std::system_category()) code = e->code().value();
    } else if (const auto* e = dynamic_cast<const SafeFileError*>(&error)) {
        code = e->errorNumber();
    } else if (const auto* e = dynamic_cast<const platform::plist::PlistFileError*>(&error)) {
        code = e->errorNumber();
    }
    return failureKind(code);
}

bool BackupLocator::hasBackupMarker(const fs::path& folder) {
    for (const char* name : {"Info.plist", "Manifest.plist", "Manifest.db", "Status.plist"}) {
        struct stat st {};
        // lstat does not follow links, so a dangling link still counts as a marker.
        if (::lstat((folder / name).c_str(), &st) == 0) return true;
    }
    return false;
}

std::optional<Value> BackupLocator::readPropertyList(const fs::path& file) {
    const std::string path = pathText(file);
    struct stat st {};
    // The file is checked with lstat before parsing, so a link, a folder or a device is refused. A
    // file that does not exist passes this check and is handled by the parse error below.
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw BackupLocatorError::unreadable(path, "not a regular file");
    Value list;
    try {
        list = platform::plist::parseFile(file);
    } catch (const platform::plist::PlistFileError& e) {
        switch (failureKind(e.errorNumber())) {
        // A missing file is the only failure that returns instead of throwing.
        case FailureKind::missing: return std::nullopt;
        case FailureKind::denied: throw BackupLocatorError::permissionDenied(path);
        case FailureKind::other: throw BackupLocatorError::unreadable(path, std::strerror(e.errorNumber()));
        }
    } catch (const platform::plist::PlistError&) {
        throw BackupLocatorError::unreadable(path, "not a property list");
    }
    // The file parsed as a property list, but its root is not a dictionary.
    if (!list.isDict()) throw BackupLocatorError::unreadable(path, "not a property list");
    return list;
}

BackupSummary BackupLocator::readSummary(const fs::path& folder) {
    const auto info = readPropertyList(folder / "Info.plist");
    const auto manifest = readPropertyList(folder / "Manifest.plist");
    // One of the two lists is enough to make a summary; only when both are missing is the folder
    // not a backup.
    if (!info && !manifest) throw BackupLocatorError::notABackup(pathText(folder));
    return BackupSummary::fill(folder, info ? &*info : nullptr, manifest ? &*manifest : nullptr);
}

std::string BackupLocator::damageReason(const std::exception& error) {
    if (const auto* e = dynamic_cast<const BackupLocatorError*>(&error)) {
        const std::string name = lastComponent(e->path());
        switch (e->kind()) {
        case BackupLocatorError::Case::unreadable:
            // These strings must match the reasons that readPropertyList throws, or the message
            // falls back to "could not be read".
            if (e->reason() == "not a regular file") return name + " is not a regular file";
            if (e->reason() == "not a property list") return name + " is damaged";
            return name + " could not be read";
        case BackupLocatorError::Case::notABackup:
            return "Info.plist and Manifest.plist are missing; the backup may be incomplete";
        case BackupLocatorError::Case::permissionDenied: return e->message();
        }
    }
    if (const auto* e = dynamic_cast<const IPhoneBackupError*>(&error)) return e->message();
    if (const auto* e = dynamic_cast<const std::system_error*>(&error)) return e->code().message();
    return error.what();
}

BackupScan BackupLocator::scan() const {
    const std::string rootText = pathText(root);
    platform::UniqueFD fd(platform::openNoAtime(root, O_RDONLY | O_DIRECTORY));
    if (!fd) {
        const int code = errno;
        switch (failureKind(code)) {
        // A missing root gives an empty scan instead of an error.
        case FailureKind::missing: return {};
        case FailureKind::denied: throw BackupLocatorError::permissionDenied(rootText);
        case FailureKind::other: throw BackupLocatorError::unreadable(rootText, std::strerror(code));
        }
    }
    // fdopendir takes ownership of the descriptor it is given and closedir closes it. The
    // duplicate keeps fd open for the fstatat calls below.
    const int listFD = ::dup(fd.get());
    DIR* dir = listFD >= 0 ? ::fdopendir(listFD) : nullptr;
    if (!dir) {
        const int code = errno;
        if (listFD >= 0) ::close(listFD);
        throw BackupLocatorError::unreadable(rootText, std::strerror(code));
    }
    std::vector<std::string> names;
    // errno is cleared because readdir returns null both at the end of the listing and on an
    // error. Only errno tells the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Skips every name that starts with a dot, which includes "." and "..".
        if (name.empty() || name[0] == '.') continue;
        names.push_back(name);
    }
    const int listError = errno;
    ::closedir(dir);
    if (listError != 0) throw BackupLocatorError::unreadable(rootText, std::strerror(listError));
    // Sorting the names gives a fixed order, which the stable sort below keeps for backups whose
    // dates and ids tie.
    std::sort(names.begin(), names.end());

    BackupScan result;
    for (const auto& name : names) {
        // A link is not followed, even to a folder under the root.
        struct stat st {};
        // The entry is checked relative to the open root with AT_SYMLINK_NOFOLLOW, so links and
        // non-folders are skipped.
        if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        const fs::path folder = root / name;
        try {
            result.backups.push_back(readSummary(folder));
        } catch (const BackupLocatorError& e) {
            // A permission refusal on any backup ends the whole scan.
            if (e.kind() == BackupLocatorError::Case::permissionDenied) throw;
            // A folder with no marker file is not reported at all.
            if (hasBackupMarker(folder))
                result.damaged.push_back({lastComponent(pathText(folder)), folder, damageReason(e)});
        } catch (const std::exception& e) {
            if (hasBackupMarker(folder))
                result.damaged.push_back({lastComponent(pathText(folder)), folder, damageReason(e)});
        }
    }
    // Newest first. A missing date counts as minus infinity, so undated backups come last, and
    // equal dates fall back to id in descending order.
    std::stable_sort(result.backups.begin(), result.backups.end(), [](const BackupSummary& a, const BackupSummary& b) {
        const double da = a.lastBackupDate ? a.lastBackupDate->seconds : -INFINITY;
        const double db = b.lastBackupDate ? b.lastBackupDate->seconds : -INFINITY;
        if (da != db) return da > db;
        return a.id > b.id;
    });
    std::sort(result.damaged.begin(), result.damaged.end(),
              [](const DamagedBackup& a, const DamagedBackup& b) { return a.id < b.id; });
    return result;
}

}  // namespace courtleaf

namespace {

// Folds h into seed, and the result depends on the order of the calls.
void mix(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <class T>
void mixOptional(std::size_t& seed, const std::optional<T>& v) {
    // The presence mark separates an absent value from a present value whose hash happens to be 0.
    mix(seed, v ? 1 : 0);
    if (v) mix(seed, std::hash<T>()(*v));
}

}  // namespace

std::size_t std::hash<courtleaf::BackupSummary>::operator()(const courtleaf::BackupSummary& s) const {
    std::size_t seed = 0;
    mix(seed, std::hash<std::string>()(s.id));
    mix(seed, std::hash<std::string>()(s.url.native()));
    mixOptional(seed, s.deviceName);
    mixOptional(seed, s.productType);
    mixOptional(seed, s.productVersion);
    mixOptional(seed, s.buildVersion);
    mix(seed, s.lastBackupDate ? 1 : 0);
    if (s.lastBackupDate) mix(seed, std::hash<double>()(s.lastBackupDate->seconds));
    mix(seed, std::hash<bool>()(s.isEncrypted));
    mixOptional(seed, s.phoneNumber);
    return seed;
}
