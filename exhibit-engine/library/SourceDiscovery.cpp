/*
 * Finds the sources a library can offer and opens them. discoverSources checks this Mac's chat.db
 * and scans the backup root and any extra folders, giving each source an entry and a fingerprint
 * built from file modification times and sizes. Backups are de-duplicated by standardized path,
 * first seen wins, and unreadable ones are listed with a reason. SourceOpening then turns a
 * discovered entry into an OpenSource: a backup is unlocked and its sms.db, contacts and call
 * history extracted before WhatsApp is attached; the Mac's chat.db is opened with its address
 * book. The system-info provider and calling-code locale are process-wide settings read under one
 * mutex.
 */
#include "exhibit-engine/library/SourceDiscovery.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "exhibit-engine/backup/IPhoneBackup.h"
#include "exhibit-engine/model/HandleIdentity.h"
#include "exhibit-engine/readers/BackupContacts.h"
#include "exhibit-engine/readers/MacContacts.h"
#include "exhibit-engine/readers/MessagesDatabase.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "exhibit-engine/sqlite/SafeFile.h"

namespace fs = std::filesystem;

namespace courtleaf {

namespace {

// Guards systemInfoProvider and callingLocale.
std::mutex settingsLock;
SystemInfoProvider systemInfoProvider;
std::string callingLocale;

const char* const homeDomain = "HomeDomain";

// "14.2.1" gives "14.2", "14" stays "14", and an empty or absent version gives none.
std::optional<std::string> majorMinor(const std::optional<std::string>& version) {
    if (!version || version->empty()) return std::nullopt;
    const auto first = version->find('.');
    if (first == std::string::npos) return *version;
    const auto second = version->find('.', first + 1);
    return second == std::string::npos ? *version : version->substr(0, second);
}

// The one name of a handle, or none when none or several match.
template <class Contacts>
void contactFunctions(const std::shared_ptr<Contacts>& contacts, OpenSource::Fields& fields) {
    // Each function captures the shared pointer, so the contacts live as long as the functions do.
    fields.contactLookup = [contacts](const std::string& handle) -> std::optional<std::string> {
        auto names = contacts->index.values(handle);
        if (names.size() != 1) return std::nullopt;
        return names.front();
    };
    // All names of a handle, so an ambiguous handle can list its candidates.
    fields.contactNames = [contacts](const std::string& handle) { return contacts->index.values(handle); };
}

}  // namespace

void setSystemInfoProvider(SystemInfoProvider provider) {
    std::lock_guard guard(settingsLock);
    systemInfoProvider = std::move(provider);
}

SystemInfo currentSystemInfo() {
    // The provider is copied under the lock and called outside it; without one a default
    // SystemInfo is returned.
    SystemInfoProvider provider;
    {
        std::lock_guard guard(settingsLock);
        provider = systemInfoProvider;
    }
    return provider ? provider() : SystemInfo{};
}

void setCallingCodeLocale(std::string locale) {
    std::lock_guard guard(settingsLock);
    callingLocale = std::move(locale);
}

std::string callingCodeLocale() {
    {
        std::lock_guard guard(settingsLock);
        if (!callingLocale.empty()) return callingLocale;
    }
    // An empty setting falls back to ICU's default locale.
    return icu::Locale::getDefault().getName();
}

namespace SourceDiscovery {

std::string secondsText(double seconds) {
    // fmt prints the shortest exact form, so a whole number such as 1700000000 gets ".0" added;
    // exponent, "nan" and "inf" forms are left as they are.
    std::string text = fmt::format("{}", seconds);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// One "seconds:size" per file, comma-joined, e.g. "1700000000.5:4096,0.0:-1" when the second file,
// such as an absent -wal, cannot be stat'ed.
std::string fingerprint(const std::vector<fs::path>& files) {
    std::string out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) out += ",";
        struct stat st {};
        if (::stat(files[i].c_str(), &st) != 0) {
            out += "0.0:-1";
            continue;
        }
        const double seconds = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        out += secondsText(seconds) + ":" + std::to_string(static_cast<long long>(st.st_size));
    }
    return out;
}

fs::path standardized(const fs::path& path) {
    // Trailing slashes are dropped so "/a/b/" and "/a/b" give the same entry id and de-duplicate.
    fs::path p = path.lexically_normal();
    std::string text = p.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

std::string backupEntryID(const fs::path& path) {
    const std::string bytes = standardized(path).native();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string id = "backup-";
    // The first 6 digest bytes give 12 hex digits after "backup-".
    for (int i = 0; i < 6; ++i) id += fmt::format("{:02x}", digest[i]);
    return id;
}

std::string backupSubtitle(const BackupSummary& summary) {
    std::vector<std::string> parts;
    if (summary.productVersion) parts.push_back("iOS " + *summary.productVersion);
    if (summary.lastBackupDate) {
        UErrorCode status = U_ZERO_ERROR;
        // en_US_POSIX fixes the month names; the date is shown in the local time zone. If the
        // formatter cannot be made, the date part is left out.
        icu::SimpleDateFormat format(icu::UnicodeString("d MMM yyyy"), icu::Locale("en_US_POSIX"), status);
        if (U_SUCCESS(status)) {
            format.adoptTimeZone(icu::TimeZone::createDefault());
            icu::UnicodeString text;
            format.format(summary.lastBackupDate->unixSeconds() * 1000.0, text);
            std::string date;
            text.toUTF8String(date);
            parts.push_back("backed up " + date);
        }
    }
    if (summary.isEncrypted) parts.push_back("encrypted");
    // With version, date and encryption all absent the subtitle is "iPhone backup"; otherwise
    // parts are joined by " · ".
    if (parts.empty()) return "iPhone backup";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " \u00b7 " : "") + parts[i];
    return out;
}

std::string macOSVersionText() {
    const auto version = majorMinor(currentSystemInfo().systemVersion);
    return version ? "macOS " + *version : "macOS";
}

FileAccess fileAccess(const fs::path& file) {
    // The file's kind is checked first; a regular file is then opened to prove it can be read.
    switch (SafeFile::kind(file)) {
    case SafeFile::Kind::missing: return FileAccess::missing;
    case SafeFile::Kind::directory:
    case SafeFile::Kind::other: return FileAccess::notRegular;
    case SafeFile::Kind::permissionDenied: return FileAccess::denied;
    case SafeFile::Kind::regularFile: break;
    }
    try {
        auto fd = SafeFile::openForReading(file);
        return FileAccess::readable;
    } catch (const SafeFileError& error) {
        if (error.kind() == SafeFileError::Case::notARegularFile) return FileAccess::notRegular;
        switch (error.errorNumber()) {
        case EPERM:
        case EACCES: return FileAccess::denied;
        case ENOENT:
        case ENOTDIR: return FileAccess::missing;
        // Open errors other than permission and missing-path ones count as readable.
        default: return FileAccess::readable;
        }
    } catch (const std::exception& error) {
        switch (BackupLocator::failureKind(error)) {
        case BackupLocator::FailureKind::missing: return FileAccess::missing;
        case BackupLocator::FailureKind::denied: return FileAccess::denied;
        case BackupLocator::FailureKind::other: return FileAccess::readable;
        }
    }
    return FileAccess::readable;
}

BackupScan backups(const fs::path& folder) {
    struct stat st {};
    // A folder that itself holds Manifest.plist or Info.plist is read as one backup; lstat lets a
    // symbolic link count. Any other folder is scanned for backups inside it.
    if (::lstat((folder / "Manifest.plist").c_str(), &st) == 0 || ::lstat((folder / "Info.plist").c_str(), &st) == 0) {
        BackupScan scan;
        try {
            scan.backups.push_back(BackupLocator::readSummary(folder));
        } catch (const BackupLocatorError& error) {
            // Permission denied propagates so the caller can flag access; other failures list the
            // folder as damaged under its own name.
            if (error.kind() == BackupLocatorError::Case::permissionDenied) throw;
            scan.damaged.push_back({folder.filename().string(), folder, BackupLocator::damageReason(error)});
        } catch (const std::exception& error) {
            scan.damaged.push_back({folder.filename().string(), folder, BackupLocator::damageReason(error)});
        }
        return scan;
    }
    return BackupLocator{folder}.scan();
}

DiscoveryResult discoverSources(const LibraryLocations& locations) {
    DiscoveryResult result;
    const fs::path chat = locations.homeDirectory / "Library" / "Messages" / "chat.db";
    SourceEntry mac{"mac", SourceEntry::Kind::macMessages(chat), "Messages on this Mac", macOSVersionText(), false,
                    std::nullopt, {}};
    switch (fileAccess(chat)) {
    case FileAccess::readable:
        // The Mac's fingerprint covers chat.db and its -wal; a missing -wal contributes "0.0:-1".
        result.sources.push_back({mac, std::nullopt, fingerprint({chat, fs::path(chat.native() + "-wal")}), std::nullopt});
        break;
    // A missing chat.db gives no entry; denied access only sets the flag.
    case FileAccess::missing: break;
    case FileAccess::denied: result.accessDenied = true; break;
    case FileAccess::notRegular: {
        const std::string reason = "chat.db is not a regular file";
        mac.unreadableReason = reason;
        // A non-regular chat.db is still listed, with the fixed fingerprint "unreadable" and its
        // reason.
        result.sources.push_back({mac, std::nullopt, "unreadable", LibraryError::messagesUnreadable(reason)});
        break;
    }
    }

    std::vector<fs::path> folders{locations.backupRoot};
    folders.insert(folders.end(), locations.extraBackupFolders.begin(), locations.extraBackupFolders.end());
    // Paths seen across all folders, so a backup reachable from two folders is listed once, from
    // the first folder in order.
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        BackupScan scan;
        try {
            scan = backups(folder);
        } catch (const BackupLocatorError& error) {
            if (error.kind() == BackupLocatorError::Case::permissionDenied)
                result.accessDenied = true;
            else
                result.problems.push_back(LibraryError::wrapping(error, true));
            continue;
        } catch (const std::exception& error) {
            result.problems.push_back(LibraryError::wrapping(error, true));
            continue;
        }
        for (const auto& summary : scan.backups) {
            const fs::path path = standardized(summary.url);
            if (!seen.insert(path.native()).second) continue;
            DiscoveredSource source;
            source.entry = SourceEntry{backupEntryID(path),
                                       SourceEntry::Kind::iPhoneBackup(summary.url, summary.isEncrypted),
                                       summary.deviceName.value_or("iPhone backup"),
                                       backupSubtitle(summary),
                                       summary.isEncrypted,
                                       std::nullopt,
                                       {}};
            source.backup = summary;
            // Last backup time, encryption and Manifest.db's stat, e.g.
            // "1700000000.0|false|1700000000.25:65536"; an absent date gives "0.0".
            source.fingerprint = secondsText(summary.lastBackupDate ? summary.lastBackupDate->unixSeconds() : 0.0) +
                                 "|" + (summary.isEncrypted ? "true" : "false") + "|" +
                                 fingerprint({summary.url / "Manifest.db"});
            result.sources.push_back(std::move(source));
        }
        for (const auto& damaged : scan.damaged) {
            const fs::path path = standardized(damaged.url);
            if (!seen.insert(path.native()).second) continue;
            DiscoveredSource source;
            source.entry = SourceEntry{backupEntryID(path),
                                       SourceEntry::Kind::iPhoneBackup(damaged.url, false),
                                       "iPhone backup",
                                       std::string(LibraryText::backupUnreadable),
                                       false,
                                       damaged.reason,
                                       {}};
            // The four files are stat'ed so a change to any of them changes the fingerprint of a
            // damaged backup.
            source.fingerprint = "unreadable|" + fingerprint({damaged.url / "Info.plist", damaged.url / "Manifest.plist",
                                                              damaged.url / "Manifest.db", damaged.url / "Status.plist"});
            source.unreadable = LibraryError::backupUnreadable(damaged.id + ": " + damaged.reason);
            result.sources.push_back(std::move(source));
        }
    }
    return result;
}

}  // namespace SourceDiscovery

namespace SourceOpening {

std::shared_ptr<OpenSource> openBackup(const DiscoveredSource& discovered, const BackupSummary& summary,
                                       SecretBytes password) {
    std::shared_ptr<IPhoneBackup> backup;
    try {
        backup = IPhoneBackup::make(summary.url);
    } catch (const std::exception& error) {
        // The password is wiped on every path: here, after unlocking, and in the failure handler
        // below.
        password.wipe();
        throw LibraryError::wrapping(error, true);
    }
    OpenSource::Fields fields;
    try {
        if (backup->isEncrypted()) {
            if (password.empty()) throw LibraryError::passwordRequired();
            backup->unlock(std::string_view(reinterpret_cast<const char*>(password.data()), password.size()));
        }
        password.wipe();
        const BackupSummary opened = backup->summary();
        const fs::path messages = backup->extractDatabase(homeDomain, "Library/SMS/sms.db");
        const auto callingCode = HandleIdentity::callingCode(opened.phoneNumber, callingCodeLocale());

        std::shared_ptr<BackupContacts> contacts;
        try {
            const fs::path book = backup->extractDatabase(homeDomain, "Library/AddressBook/AddressBook.sqlitedb");
            // The reader is closed whether or not the contacts load, and a loading failure is
            // rethrown to the handlers below.
            auto reader = SQLiteReader::inPlace(book);
            try {
                contacts = std::make_shared<BackupContacts>(*reader, callingCode);
            } catch (...) {
                reader->close();
                throw;
            }
            reader->close();
        } catch (const IPhoneBackupError& error) {
            // An absent address book, by file or by data, passes silently; other contact failures
            // become warnings and the source still opens.
            if (error.kind() != IPhoneBackupError::Case::fileNotFound &&
                error.kind() != IPhoneBackupError::Case::missingFileData)
                fields.warnings.push_back(LibraryError::backupUnreadable("contacts: " + errorText(error)));
        } catch (const std::exception& error) {
            fields.warnings.push_back(LibraryError::backupUnreadable("contacts: " + errorText(error)));
        }
        // An empty book installs no lookup functions, so no names are shown.
        if (contacts && !contacts->isEmpty()) contactFunctions(contacts, fields);

        SourceInfo info;
        info.kind = SourceKind::iPhoneBackup;
        info.label = opened.isEncrypted ? "iPhone backup (encrypted)" : "iPhone backup";
        info.path = opened.url.string();
        info.deviceName = opened.deviceName;
        if (opened.productVersion) info.systemVersion = BackupSummary::versionNumber(*opened.productVersion);
        info.capturedAt = opened.lastBackupDate;
        info.ownerHandle = opened.phoneNumber;

        auto database = MessagesDatabase::inPlace(messages);
        // The owner handle comes from the backup's phone number, else from the database itself.
        std::optional<std::string> owner = opened.phoneNumber ? opened.phoneNumber : database->ownHandle();
        std::weak_ptr<IPhoneBackup> weak = backup;
        // Held weakly, so a dropped backup reports every attachment missing.
        MessagesDBSource::AttachmentLocator locator = [weak](const std::string& storedPath) {
            auto strong = weak.lock();
            if (strong && strong->attachmentDataState(storedPath)) return MessagesDBSource::AttachmentLocation::available();
            return MessagesDBSource::AttachmentLocation::missing();
        };
        fields.source = MessagesDBSource::make(std::move(database), std::move(info), owner, fields.contactLookup,
                                               std::move(locator));

        try {
            // Call history is optional: any failure leaves none, and the extracted copy is marked
            // private.
            fields.callHistoryURL = backup->extractDatabase(homeDomain, "Library/CallHistoryDB/CallHistory.storedata");
            fields.callHistoryIsPrivate = true;
        } catch (const std::exception&) {
            fields.callHistoryURL.reset();
        }
    } catch (const std::exception& error) {
        password.wipe();
        // The backup is closed on failure before the error is wrapped as a backup failure.
        backup->close();
        throw LibraryError::wrapping(error, true);
    }
    fields.entryID = discovered.entry.id;
    fields.fingerprint = discovered.fingerprint;
    fields.backup = std::move(backup);
    auto source = std::make_shared<OpenSource>(std::move(fields));
    // WhatsApp is attached after construction; attachWhatsApp records its own failures and never
    // throws.
    source->attachWhatsApp();
    return source;
}

std::shared_ptr<OpenSource> openMac(const DiscoveredSource& discovered, const fs::path& homeDirectory) {
    // Any entry that is not this Mac's Messages is refused as not found.
    if (discovered.entry.kind.kind != SourceEntry::Kind::Case::macMessages) throw LibraryError::sourceNotFound();
    OpenSource::Fields fields;
    try {
        auto contacts = std::make_shared<MacContacts>(MacContacts::load(
            homeDirectory / "Library" / "Application Support" / "AddressBook",
            HandleIdentity::callingCode(std::nullopt, callingCodeLocale())));
        if (!contacts->names.empty()) contactFunctions(contacts, fields);
    } catch (const std::exception&) {
        // The address book only names people; without it the messages still read.
    }
    const SystemInfo system = currentSystemInfo();
    SourceInfo info;
    info.kind = SourceKind::macMessages;
    info.label = "Messages on this Mac";
    info.path = discovered.entry.kind.url.string();
    info.deviceName = system.hostName;
    info.systemVersion = majorMinor(system.systemVersion);
    // The Mac's messages are captured as of opening.
    info.capturedAt = platform::Date::now();
    fields.attachmentResolver = MessagesDBSource::defaultAttachmentLocator(homeDirectory);
    try {
        fields.source = MessagesDBSource::open(discovered.entry.kind.url, std::move(info), fields.contactLookup,
                                               fields.attachmentResolver);
    } catch (const std::exception& error) {
        // An open failure is wrapped as a non-backup failure.
        throw LibraryError::wrapping(error, false);
    }
    const fs::path calls = homeDirectory / "Library" / "Application Support" / "CallHistoryDB" / "CallHistory.storedata";
    // The call history is used only when it is a regular file; the Mac's file is never private.
    if (SafeFile::isRegularFile(calls)) fields.callHistoryURL = calls;
    fields.callHistoryIsPrivate = false;
    fields.entryID = discovered.entry.id;
    fields.fingerprint = discovered.fingerprint;
    return std::make_shared<OpenSource>(std::move(fields));
}

}  // namespace SourceOpening

}  // namespace courtleaf
