#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/Date.h"
#include "recovery-engine/recovery/RecoveryFolder.h"
#include "recovery-engine/recovery/RecoveryHandoff.h"
#include "recovery-engine/recovery/RecoveryResult.h"
#include "recovery-engine/recovery/SafariWriter.h"
#include "recovery-engine/recovery/VCardWriter.h"
#include "recovery-engine/recovery/VoiceMemosWriter.h"
#include "recovery-engine/sources/RunControl.h"
#include "recovery-engine/sources/ScanReport.h"
#include "recovery-engine/sources/SourceAccess.h"

namespace vantor {

// The result of one recovery run.
struct RecoveryOutcome {
    VantorAppID app = VantorAppID::contacts;
    std::filesystem::path folder;
    RecoveryResult result;
    RecoveryHandoff handoff;
    int notFound = 0;  // selected items that could not be read again
};

// What the recovery run needs of the store readers and of the calendar
// writer: each app's store location and a read that hands back the records in
// the writers' terms, with what the run needs to match them to the selection.
// The engine fills it from the app modules; tests fill it with doubles.
struct RecoveryModules {
    using Keys = std::unordered_set<std::string>;

    struct ContactItem {
        std::string key;
        VCardWriter::Contact contact;
    };
    struct SafariItems {
        std::vector<SafariWriter::TabGroup> tabGroups;
        std::vector<SafariWriter::Bookmark> bookmarks;
    };
    struct CalendarEvent {
        std::string uid;
        std::optional<platform::Date> occurrence;  // the recurrence identifier
        std::any record;                            // the reader's own record, for the calendar writer
    };
    struct Reminder {
        std::string id;
        bool isFingerprintKey = false;
        std::any record;
    };
    struct CalendarItems {
        std::vector<CalendarEvent> events;
        std::vector<Reminder> reminders;
    };
    struct MemoItem {
        std::optional<std::string> uid;
        VoiceMemosWriter::Memo memo;
    };

    struct Contacts {
        StoreLocation location;
        std::function<std::vector<ContactItem>(const SourceAccess&, const std::vector<StoreFile>&, RunControl&,
                                               bool includePhotos, const Keys& only)>
            read;
    };
    struct Safari {
        StoreLocation location;
        // The source's data restricted to the tab groups and bookmarks whose keys are given.
        std::function<SafariItems(const SourceAccess&, const std::vector<StoreFile>&, RunControl&, const Keys& keys)>
            readSelecting;
    };
    struct Calendar {
        StoreLocation location;
        std::function<CalendarItems(const std::vector<StoreFile>&, RunControl&)> read;
        // Writes the calendar files and the reminders files (the iCalendar writer).
        std::function<RecoveryResult(const std::vector<CalendarEvent>&, const std::vector<Reminder>&,
                                     const RecoveryFolder&, RunControl&, platform::Date now)>
            write;
    };
    struct VoiceMemos {
        StoreLocation location;
        std::function<std::vector<MemoItem>(const SourceAccess&, const std::vector<StoreFile>&, RunControl&)> read;
    };

    std::optional<Contacts> contacts;
    std::optional<Safari> safari;
    std::optional<Calendar> calendar;
    std::optional<VoiceMemos> voiceMemos;
};

using SourceMap = std::map<std::string, std::shared_ptr<const SourceAccess>>;

// The recovery run: reads the selected items of one app again from the
// sources they were found in, hands them to the app's writer and returns the
// outcome. The caller begins a journal run before and finishes it after; a
// run that fails undoes what the current journal run recorded and throws its
// error unchanged.
namespace VantorRecovery {

RecoveryOutcome recover(VantorAppID app, const std::vector<RecoverableItem>& items, const SourceMap& sources,
                        const RecoveryFolder& into, RunControl& control, platform::Date now,
                        const RecoveryModules& modules);

// The first source among `candidates` whose store holds the recording of
// that key together with its audio; throws only VantorError::cancelled.
std::optional<std::pair<std::shared_ptr<const SourceAccess>, RecoveryModules::MemoItem>> findAudio(
    const std::string& key, const std::vector<std::string>& candidates, const SourceMap& sources,
    RunControl& control, const RecoveryModules::VoiceMemos& module);

// The item keys the store readers give these records; none when a date
// cannot form one.
std::optional<std::string> eventKey(const std::string& uid, const std::optional<platform::Date>& occurrence);
std::string reminderKey(const std::string& id, bool isFingerprintKey);
std::optional<std::string> memoKey(const RecoveryModules::MemoItem& item);

}  // namespace VantorRecovery

}  // namespace vantor
