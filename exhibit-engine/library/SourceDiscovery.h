#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exhibit-engine/backup/BackupLocator.h"
#include "exhibit-engine/backup/SecretBytes.h"
#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/library/LibraryTypes.h"
#include "exhibit-engine/library/OpenSource.h"

// Finding the Messages sources of the person at the desk without opening them
// (this Mac's chat.db and every backup in the standard and the added folders),
// and opening one into an OpenSource. Plain synchronous calls, run by the
// library off its main executor; they hold no lock of the library.
namespace courtleaf {

// Facts about the machine that Linux does not answer the way the source list
// words them: the host's name and the system version shown for this Mac. The
// host application supplies them; without a provider both are absent.
struct SystemInfo {
    std::optional<std::string> hostName;
    std::optional<std::string> systemVersion;  // "14.5.1"
};
using SystemInfoProvider = std::function<SystemInfo()>;
void setSystemInfoProvider(SystemInfoProvider provider);
SystemInfo currentSystemInfo();

// The locale whose region gives the calling code of local numbers: ICU's
// default unless one was set (an ICU id such as "en_GB"; empty to reset).
void setCallingCodeLocale(std::string locale);
std::string callingCodeLocale();

struct DiscoveredSource {
    SourceEntry entry;
    std::optional<BackupSummary> backup;  // readable backups only
    std::string fingerprint;
    std::optional<LibraryError> unreadable;
};

struct DiscoveryResult {
    std::vector<DiscoveredSource> sources;
    bool accessDenied = false;
    std::vector<LibraryError> problems;
};

enum class FileAccess { readable, missing, denied, notRegular };

namespace SourceDiscovery {

// Never fails: refusals set accessDenied, other unreadable folders become problems.
DiscoveryResult discoverSources(const LibraryLocations& locations);

// A folder that is itself a backup (it holds Manifest.plist or Info.plist), or a folder of backups.
BackupScan backups(const std::filesystem::path& folder);
FileAccess fileAccess(const std::filesystem::path& file);
// "<mtime seconds since 1970>:<size>" per file, joined by ","; "0.0:-1" for one that is missing.
std::string fingerprint(const std::vector<std::filesystem::path>& files);
// The shortest text that reads back as the same double, with at least one decimal.
std::string secondsText(double seconds);
// The path made lexical (no links resolved) without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path);
// "backup-" + the first 6 bytes of the SHA-256 of the standardized path's bytes, in hex.
std::string backupEntryID(const std::filesystem::path& path);
std::string backupSubtitle(const BackupSummary& summary);
// "macOS 14.5", or "macOS" when the system version is unknown.
std::string macOSVersionText();

}  // namespace SourceDiscovery

namespace SourceOpening {

// Opens, unlocks (an encrypted backup needs a non-empty password, which is
// wiped when this returns), extracts sms.db, the address book and the call
// history, and looks for WhatsApp. Throws LibraryError; the backup is closed
// (its working folder deleted) on failure.
std::shared_ptr<OpenSource> openBackup(const DiscoveredSource& discovered, const BackupSummary& summary,
                                       SecretBytes password = {});
// Reads the address book, copies chat.db privately, notes the call history
// and the attachment folder. Throws LibraryError.
std::shared_ptr<OpenSource> openMac(const DiscoveredSource& discovered, const std::filesystem::path& homeDirectory);

}  // namespace SourceOpening

}  // namespace courtleaf
