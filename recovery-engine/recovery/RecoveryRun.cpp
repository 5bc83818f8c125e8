/*
 * Runs the recovery of one app. recover keeps the items of that app and hands them to body. body
 * groups them by the source they were found in, reads each group's records again through the app's
 * module into one Collected, and passes that to the app's writer. The keys built by eventKey,
 * reminderKey and memoKey match the records a reader yields to the selected item keys. Notes from
 * reading come before the writer's notes in the outcome. Once the module check is reached, any
 * exception, cancellation included, first undoes what the current journal run recorded and is then
 * rethrown unchanged.
 */
#include "recovery-engine/recovery/RecoveryRun.h"

#include <cmath>

#include "platform/Text.h"
#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"

namespace vantor::VantorRecovery {

namespace {

using Severity = RecoveryNote::Severity;

// Only a VantorError of kind cancelled counts. Every other exception raised while reading a group
// becomes a warning note instead of ending the run.
bool isCancellation(const std::exception& error) {
    const auto* vantor = dynamic_cast<const VantorError*>(&error);
    return vantor != nullptr && vantor->kind() == VantorError::Kind::cancelled;
}

// Whole seconds since 1970, cut toward zero; none when not representable.
std::optional<long long> wholeUnixSeconds(const platform::Date& date) {
    // Truncation is toward zero: 90.7 gives 90 and -1.5 gives -1.
    const double seconds = std::trunc(date.unixSeconds());
    // The bounds are -2^63 and 2^63 as doubles. -2^63 fits a long long and 2^63 does not, hence
    // one inclusive and one exclusive bound; NaN and infinities give none as well.
    if (!std::isfinite(seconds) || seconds < -9223372036854775808.0 || seconds >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<long long>(seconds);
}

using AccessPtr = std::shared_ptr<const SourceAccess>;

// Recordings whose audio is read through one source's access; the writer is called once per group
// with that access.
struct MemoGroup {
    AccessPtr access;
    std::vector<VoiceMemosWriter::Memo> memos;
};

// What the reading part of the run collects.
struct Collected {
    std::vector<RecoveryNote> notes;
    // Selected items that could not be read again, counted per key rather than per item.
    int notFound = 0;
    std::vector<VCardWriter::Contact> contacts;
    std::vector<SafariWriter::TabGroup> tabGroups;
    std::vector<SafariWriter::Bookmark> bookmarks;
    std::vector<RecoveryModules::CalendarEvent> events;
    std::vector<RecoveryModules::Reminder> reminders;
    std::vector<MemoGroup> memoGroups;
};

// Only reached after hasModule succeeded, so the optional module dereferenced here is present;
// notes has no location and throws.
const StoreLocation& locationOf(VantorAppID app, const RecoveryModules& modules) {
    switch (app) {
        case VantorAppID::contacts: return modules.contacts->location;
        case VantorAppID::safari: return modules.safari->location;
        case VantorAppID::calendarReminders: return modules.calendar->location;
        case VantorAppID::voiceMemos: return modules.voiceMemos->location;
        case VantorAppID::notes: break;
    }
    throw RecoveryError::nothingToWrite();
}

// Each app needs its optional module and every function the run calls on it; calendar needs both
// read and write.
bool hasModule(VantorAppID app, const RecoveryModules& modules) {
    switch (app) {
        case VantorAppID::contacts: return modules.contacts && modules.contacts->read;
        case VantorAppID::safari: return modules.safari && modules.safari->readSelecting;
        case VantorAppID::calendarReminders: return modules.calendar && modules.calendar->read && modules.calendar->write;
        case VantorAppID::voiceMemos: return modules.voiceMemos && modules.voiceMemos->read;
        case VantorAppID::notes: return false;
    }
    return false;
}

// Reads one source's records of the group's keys; answers how many it gave.
std::size_t readGroup(VantorAppID app, const std::vector<const RecoverableItem*>& kept,
                      const std::string& sourceID, const RecoveryModules::Keys& keys,
                      const RecoveryModules::Keys& existingKeys, const AccessPtr& access, const SourceMap& sources,
                      RunControl& control, const RecoveryModules& modules, Collected& out) {
    // Store files are listed before any reading; an exception from here is handled in body like a
    // failed read.
    const std::vector<StoreFile> files = access->storeFiles(locationOf(app, modules));
    switch (app) {
        case VantorAppID::contacts: {
            auto records = modules.contacts->read(*access, files, control, true, keys);
            for (auto& record : records) {
                // A card whose item is not missing today is written without its uid.
                if (existingKeys.count(record.key)) record.contact.uid.reset();
            }
            // Applies to any source kind other than an iPhone backup, and only when that source
            // yielded cards.
            if (access->source().kind != VantorSourceKind::iPhoneBackup && !records.empty()) {
                out.notes.push_back({Severity::warning, std::nullopt,
                                     std::to_string(records.size()) +
                                         " card(s) come from a Mac copy (Time Machine or a folder). Photos, notes and "
                                         "related names are not read from those copies yet, so these cards come back "
                                         "without them."});
            }
            for (auto& record : records) out.contacts.push_back(std::move(record.contact));
            // The count covers every record the reader returned for these keys.
            return records.size();
        }
        case VantorAppID::safari: {
            auto selected = modules.safari->readSelecting(*access, files, control, keys);
            const std::size_t count = selected.tabGroups.size() + selected.bookmarks.size();
            for (auto& group : selected.tabGroups) out.tabGroups.push_back(std::move(group));
            for (auto& bookmark : selected.bookmarks) out.bookmarks.push_back(std::move(bookmark));
            return count;
        }
        case VantorAppID::calendarReminders: {
            // The calendar reader gets no access and returns all events, so selection by key
            // happens here.
            auto data = modules.calendar->read(files, control);
            std::vector<RecoveryModules::CalendarEvent> events;
            std::unordered_set<std::string> existingUIDs;
            for (auto& event : data.events) {
                const auto key = eventKey(event.uid, event.occurrence);
                // An event whose occurrence cannot form a key is skipped and so ends up counted as
                // not found.
                if (!key || !keys.count(*key)) continue;
                if (existingKeys.count(*key)) existingUIDs.insert(event.uid);
                events.push_back(std::move(event));
            }
            std::vector<RecoveryModules::Reminder> reminders;
            for (auto& reminder : data.reminders) {
                if (keys.count(reminderKey(reminder.id, reminder.isFingerprintKey))) reminders.push_back(std::move(reminder));
            }
            // Every occurrence of an event that still exists today gets a uid of its own.
            for (auto& event : events) {
                // Example: uid "A" has occurrences @100 (still present) and @200 (missing), both
                // selected; both are written as "A-recovered".
                if (existingUIDs.count(event.uid)) event.uid += "-recovered";
            }
            const std::size_t count = events.size() + reminders.size();
            for (auto& event : events) out.events.push_back(std::move(event));
            for (auto& reminder : reminders) out.reminders.push_back(std::move(reminder));
            return count;
        }
        case VantorAppID::voiceMemos: {
            auto records = modules.voiceMemos->read(*access, files, control);
            std::vector<VoiceMemosWriter::Memo> staying;
            std::vector<MemoGroup> moved;
            std::size_t selected = 0;
            for (auto& record : records) {
                // A memo whose date cannot form a key can never match the selection.
                const auto key = memoKey(record);
                if (!key || !keys.count(*key)) continue;
                ++selected;
                const auto& memo = record.memo;
                // The audio is in this source, so the memo stays with this access.
                if (memo.audioName && memo.store && access->hasStore(*memo.audioName, *memo.store)) {
                    staying.push_back(std::move(record.memo));
                    continue;
                }
                // Other sources holding the same item, taken from the first kept item with this
                // key; the current source is left out.
                std::vector<std::string> candidates;
                for (const RecoverableItem* item : kept) {
                    if (item->item.key != *key) continue;
                    for (const std::string& id : item->foundIn) {
                        if (id != sourceID) candidates.push_back(id);
                    }
                    break;
                }
                if (auto found = findAudio(*key, candidates, sources, control, *modules.voiceMemos)) {
                    out.notes.push_back({Severity::info, memo.title,
                                         "The audio came from an older copy: " + found->first->source().title + "."});
                    // Each memo found elsewhere forms a group of its own with the access where its
                    // audio was found.
                    moved.push_back({found->first, {std::move(found->second.memo)}});
                } else {
                    // No source has the audio; the memo is still handed to the writer with this
                    // source.
                    staying.push_back(std::move(record.memo));
                }
            }
            // Groups for moved memos come before the group of memos staying with this source.
            for (auto& group : moved) out.memoGroups.push_back(std::move(group));
            if (!staying.empty()) out.memoGroups.push_back({access, std::move(staying)});
            // Counts every selected memo, whether or not its audio was found.
            return selected;
        }
        case VantorAppID::notes: break;
    }
    return 0;
}

RecoveryOutcome body(VantorAppID app, const std::vector<const RecoverableItem*>& kept, const SourceMap& sources,
                     const RecoveryFolder& into, RunControl& control, platform::Date now,
                     const RecoveryModules& modules) {
    Collected collected;
    // Keys of kept items, from every source, that are not missing; readers use them to keep
    // recovered copies apart from items that still exist.
    RecoveryModules::Keys existingKeys;
    for (const RecoverableItem* item : kept) {
        if (item->status != ItemStatus::missing) existingKeys.insert(item->item.key);
    }
    // std::map iterates source ids in ascending order, which fixes the order of reading and of
    // notes.
    std::map<std::string, std::vector<const RecoverableItem*>> groups;  // ascending source ids
    for (const RecoverableItem* item : kept) groups[item->sourceID].push_back(item);

    const std::string appName(displayName(app));
    for (const auto& [sourceID, group] : groups) {
        // Cancellation is checked before each group, so a cancelled run stops between sources.
        control.checkCancelled();
        RecoveryModules::Keys keys;
        for (const RecoverableItem* item : group) keys.insert(item->item.key);
        const auto found = sources.find(sourceID);
        // A source id absent from the map, or mapped to a null access, counts all of the group's
        // items as not found.
        if (found == sources.end() || !found->second) {
            collected.notFound += static_cast<int>(group.size());
            collected.notes.push_back({Severity::warning, std::nullopt,
                                       std::to_string(group.size()) +
                                           " item(s) were found in a backup that is no longer connected, so they were "
                                           "left out."});
            continue;
        }
        const AccessPtr& access = found->second;
        control.progress("Reading " + appName + " from " + access->source().title);
        std::size_t yielded = 0;
        try {
            yielded = readGroup(app, kept, sourceID, keys, existingKeys, access, sources, control, modules, collected);
        } catch (const std::exception& error) {
            // A cancellation must reach recover so that it undoes the journal run and rethrows.
            if (isCancellation(error)) throw;
            // Counts distinct keys: a group of three items sharing two keys adds 2.
            collected.notFound += static_cast<int>(keys.size());
            collected.notes.push_back({Severity::warning, std::nullopt,
                                       std::to_string(keys.size()) + " item(s) could not be read again from " +
                                           access->source().title + " (" + platform::text::repairUTF8(error.what()) +
                                           "), so they were left out."});
            continue;
        }
        // Only a shortfall counts: 5 keys and 3 records add 2, while more records than keys add
        // nothing.
        if (keys.size() > yielded) collected.notFound += static_cast<int>(keys.size() - yielded);
    }
    control.checkCancelled();
    // The run fails only when every kept item was counted as not found; some were read, so writing
    // goes on.
    if (!kept.empty() && collected.notFound == static_cast<int>(kept.size())) throw RecoveryError::backupsGone();

    control.progress("Writing files");
    RecoveryOutcome outcome;
    outcome.app = app;
    outcome.folder = into.url();
    outcome.notFound = collected.notFound;
    RecoveryResult written;
    // Tells the handoff whether reminders were written.
    bool remindersWritten = false;
    switch (app) {
        case VantorAppID::contacts:
            // A vCard 3 file titled with the day stamp of now.
            written = VCardWriter(VCardWriter::Version::v3, true)
                          .recoverContacts(collected.contacts, into, "Recovered Contacts " + recoveryDayStamp(now), true,
                                           control);
            break;
        case VantorAppID::safari:
            written = SafariWriter().recoverSafari(collected.tabGroups, collected.bookmarks, into, control);
            break;
        case VantorAppID::calendarReminders:
            remindersWritten = !collected.reminders.empty();
            written = modules.calendar->write(collected.events, collected.reminders, into, control, now);
            if (remindersWritten) {
                written.notes.push_back({Severity::warning, std::nullopt,
                                         "Reminders that repeated come back as one-time reminders: their repeat rule is "
                                         "not read from the backup."});
            }
            break;
        case VantorAppID::voiceMemos:
            // Voice memos with nothing collected fail here, while the other writers are called
            // even with empty input.
            if (collected.memoGroups.empty()) throw RecoveryError::nothingToWrite();
            // Each group is written through its own access; files, notes and counts are joined in
            // group order.
            for (const MemoGroup& group : collected.memoGroups) {
                RecoveryResult part = VoiceMemosWriter().recoverMemos(group.memos, *group.access, into, control);
                written.files.insert(written.files.end(), part.files.begin(), part.files.end());
                written.notes.insert(written.notes.end(), part.notes.begin(), part.notes.end());
                written.itemCount += part.itemCount;
            }
            break;
        case VantorAppID::notes: throw RecoveryError::nothingToWrite();
    }
    outcome.result.files = written.files;
    outcome.result.itemCount = written.itemCount;
    outcome.result.notes = std::move(collected.notes);
    outcome.result.notes.insert(outcome.result.notes.end(), written.notes.begin(), written.notes.end());
    // The handoff is built from the written files and from whether reminders were written.
    outcome.handoff = RecoveryHandoff::make(app, written.files, remindersWritten);
    return outcome;
}

}  // namespace

// Example: uid "ABC" with an occurrence at 90.7 seconds gives "event:abc@90"; with no occurrence
// it gives "event:abc".
std::optional<std::string> eventKey(const std::string& uid, const std::optional<platform::Date>& occurrence) {
    std::string key = "event:" + platform::text::lowercased(uid);
    if (occurrence) {
        const auto seconds = wholeUnixSeconds(*occurrence);
        if (!seconds) return std::nullopt;
        key += "@" + std::to_string(*seconds);
    }
    return key;
}

std::string reminderKey(const std::string& id, bool isFingerprintKey) {
    // Fingerprint keys are used as given; other ids are lower-cased and prefixed, so "X1" gives
    // "reminder:x1".
    return isFingerprintKey ? id : "reminder:" + platform::text::lowercased(id);
}

std::optional<std::string> memoKey(const RecoveryModules::MemoItem& item) {
    // An empty uid counts as absent, so the key falls back to the content fingerprint.
    if (item.uid && !item.uid->empty()) return "memo:" + platform::text::lowercased(*item.uid);
    std::optional<std::string> seconds;
    if (item.memo.date) {
        const auto whole = wholeUnixSeconds(*item.memo.date);
        // An unrepresentable date gives no key at all rather than a fingerprint without seconds.
        if (!whole) return std::nullopt;
        seconds = std::to_string(*whole);
    }
    // The fingerprint hashes the audio name, the whole seconds (none when there is no date) and
    // the title.
    return "memofp:" + VantorHash::contentHash({item.memo.audioName, seconds, item.memo.title});
}

std::optional<std::pair<std::shared_ptr<const SourceAccess>, RecoveryModules::MemoItem>> findAudio(
    const std::string& key, const std::vector<std::string>& candidates, const SourceMap& sources,
    RunControl& control, const RecoveryModules::VoiceMemos& module) {
    // Candidates are tried in the order given; the first whose store holds the audio wins.
    for (const std::string& id : candidates) {
        control.checkCancelled();
        const auto found = sources.find(id);
        if (found == sources.end() || !found->second) continue;
        const AccessPtr& access = found->second;
        std::vector<StoreFile> files;
        try {
            files = access->storeFiles(module.location);
        } catch (const std::exception&) {
            continue;
        }
        control.progress("Looking for the audio in " + access->source().title);
        std::vector<RecoveryModules::MemoItem> records;
        try {
            records = module.read(*access, files, control);
        } catch (const std::exception&) {
            continue;  // a cancellation is met at the next check
        }
        for (auto& record : records) {
            // The optional key compares equal only when it is present and matches.
            if (memoKey(record) != key) continue;
            const auto& memo = record.memo;
            // The record must name its audio and its store, and this source must hold that store.
            if (memo.audioName && memo.store && access->hasStore(*memo.audioName, *memo.store))
                return std::make_pair(access, std::move(record));
        }
    }
    return std::nullopt;
}

RecoveryOutcome recover(VantorAppID app, const std::vector<RecoverableItem>& items, const SourceMap& sources,
                        const RecoveryFolder& into, RunControl& control, platform::Date now,
                        const RecoveryModules& modules) {
    // Notes is rejected before the try, so nothing is undone for it, nor for the empty selection
    // below.
    if (app == VantorAppID::notes) throw RecoveryError::nothingToWrite();
    std::vector<const RecoverableItem*> kept;
    for (const RecoverableItem& item : items) {
        if (item.app == app) kept.push_back(&item);
    }
    if (kept.empty()) throw RecoveryError::nothingToWrite();
    try {
        if (!hasModule(app, modules)) throw RecoveryError::nothingToWrite();
        return body(app, kept, sources, into, control, now, modules);
    } catch (...) {
        (void)RecoveryJournal::undoCurrentRun();
        throw;
    }
}

}  // namespace vantor::VantorRecovery
