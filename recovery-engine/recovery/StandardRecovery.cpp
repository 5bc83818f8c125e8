/*
 * Converts each store reader's records into the input types the writers take, and assembles the
 * standard RecoveryModules bundle that a recovery run uses. standardModules wraps each store
 * module (contacts, Safari, calendar and reminders, voice memos) in closures that capture a shared
 * module object, read the store files, and pair every record with the key the run matches on.
 * Calendar events and reminders travel through the run as type-erased std::any records and are
 * unpacked back to CalendarEvent and ReminderRecord by RecoveryRecords::events and reminders just
 * before writing. recover is the run over these defaults with no custom calendar writer.
 */
#include "recovery-engine/recovery/StandardRecovery.h"

#include <set>

#include "platform/Calendar.h"
#include "recovery-engine/recovery/ICSWriter.h"

#include "recovery-engine/stores/CalendarRemindersModule.h"
#include "recovery-engine/stores/ContactsModule.h"
#include "recovery-engine/stores/SafariModule.h"

namespace vantor {

namespace RecoveryRecords {

// Takes the record by value and moves each field out, so a caller passing an rvalue pays no string
// copies and the record is left moved-from. Labeled lists keep their order and pair label with
// value; addresses keep the label, street, city, state, zip, country order.
VCardWriter::Contact contact(ContactRecord record) {
    VCardWriter::Contact out;
    out.uid = std::move(record.uid);
    out.prefix = std::move(record.prefix);
    out.first = std::move(record.first);
    out.middle = std::move(record.middle);
    out.last = std::move(record.last);
    out.suffix = std::move(record.suffix);
    out.nickname = std::move(record.nickname);
    out.organization = std::move(record.organization);
    out.department = std::move(record.department);
    out.jobTitle = std::move(record.jobTitle);
    out.birthday = std::move(record.birthday);
    out.unreadableBirthday = std::move(record.unreadableBirthday);
    out.note = std::move(record.note);
    const auto values = [](std::vector<ContactRecord::Value>& from) {
        std::vector<VCardWriter::Contact::Value> to;
        to.reserve(from.size());
        for (auto& v : from) to.push_back({std::move(v.label), std::move(v.value)});
        return to;
    };
    out.phones = values(record.phones);
    out.emails = values(record.emails);
    out.urls = values(record.urls);
    out.related = values(record.related);
    out.unsupported = values(record.unsupported);
    out.addresses.reserve(record.addresses.size());
    for (auto& a : record.addresses) {
        out.addresses.push_back({std::move(a.label), std::move(a.street), std::move(a.city), std::move(a.state),
                                 std::move(a.zip), std::move(a.country)});
    }
    // The photo bytes are copied into a std::string byte for byte; a record without a photo leaves
    // out.photo unset.
    if (record.photo) out.photo = std::string(record.photo->begin(), record.photo->end());
    out.displayName = std::move(record.displayName);
    return out;
}

SafariWriter::TabGroup tabGroup(SafariTabGroup group) {
    SafariWriter::TabGroup out;
    out.title = std::move(group.title);
    out.profile = std::move(group.profile);
    out.tabs.reserve(group.tabs.size());
    for (auto& tab : group.tabs) out.tabs.push_back({std::move(tab.title), std::move(tab.url)});
    return out;
}

// Aggregate initialisation relies on the writer's field order: title, url, folders, reading-list
// flag, added date.
SafariWriter::Bookmark bookmark(SafariBookmark bookmark) {
    return {std::move(bookmark.title), std::move(bookmark.url), std::move(bookmark.folders), bookmark.isReadingList,
            bookmark.added};
}

VoiceMemosWriter::Memo memo(VoiceMemoRecord record) {
    VoiceMemosWriter::Memo out;
    out.title = std::move(record.title);
    out.date = record.date;
    out.duration = record.duration;
    out.folder = std::move(record.folder);
    out.audioName = std::move(record.audioName);
    out.audioEvicted = record.audioEvicted;
    out.titleIsAutomatic = record.titleIsAutomatic;
    out.store = std::move(record.store);
    return out;
}

// A pointer any_cast yields null when the item holds some other type; such items are skipped
// without notice, so the result can be shorter than the input. The event's own uid is replaced by
// the one the run gave the item.
std::vector<CalendarEvent> events(const std::vector<RecoveryModules::CalendarEvent>& items) {
    std::vector<CalendarEvent> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        const auto* record = std::any_cast<CalendarEvent>(&item.record);
        if (record == nullptr) continue;
        out.push_back(*record);
        out.back().uid = item.uid;
    }
    return out;
}

// Same type filter as events, but a reminder keeps its own id, since the item's id is not written
// back.
std::vector<ReminderRecord> reminders(const std::vector<RecoveryModules::Reminder>& items) {
    std::vector<ReminderRecord> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        if (const auto* record = std::any_cast<ReminderRecord>(&item.record)) out.push_back(*record);
    }
    return out;
}

}  // namespace RecoveryRecords

namespace VantorRecovery {

// Returns a new module on each call. Notes, and any value outside the listed cases, fall through
// to nullptr.
std::shared_ptr<const VantorModule> module(VantorAppID app) {
    switch (app) {
        case VantorAppID::contacts: return std::make_shared<ContactsModule>();
        case VantorAppID::safari: return std::make_shared<SafariModule>();
        case VantorAppID::calendarReminders: return std::make_shared<CalendarRemindersModule>();
        case VantorAppID::voiceMemos: return std::make_shared<VoiceMemosModule>();
        case VantorAppID::notes: break;
    }
    return nullptr;
}

RecoveryModules standardModules(CalendarWriter calendarWriter) {
    RecoveryModules modules;
    // The shared_ptr is captured by the closure, so the module lives as long as any copy of the
    // returned RecoveryModules.
    const auto contacts = std::make_shared<ContactsModule>();
    modules.contacts = RecoveryModules::Contacts{
        contacts->storeLocation(),
        [contacts](const SourceAccess& source, const std::vector<StoreFile>& files, RunControl& control,
                   bool includePhotos, const RecoveryModules::Keys& only) {
            // The run's key list is turned into a std::set for the reader, which then returns only
            // records with those keys.
            auto records = contacts->read(source, files, control, includePhotos,
                                          std::set<std::string>(only.begin(), only.end()));
            std::vector<RecoveryModules::ContactItem> out;
            out.reserve(records.size());
            for (auto& record : records) {
                // The key is copied out before the record is moved into contact(), which consumes
                // every field including the key.
                std::string key = record.key;
                out.push_back({std::move(key), RecoveryRecords::contact(std::move(record))});
            }
            return out;
        }};

    const auto safari = std::make_shared<SafariModule>();
    modules.safari = RecoveryModules::Safari{
        safari->storeLocation(),
        [safari](const SourceAccess& source, const std::vector<StoreFile>& files, RunControl& control,
                 const RecoveryModules::Keys& keys) {
            // The whole store is read first; selecting then keeps only the tab groups and
            // bookmarks whose keys the run asked for.
            SafariData selected =
                safari->read(source, files, control).selecting(std::set<std::string>(keys.begin(), keys.end()));
            RecoveryModules::SafariItems out;
            for (auto& group : selected.tabGroups) out.tabGroups.push_back(RecoveryRecords::tabGroup(std::move(group)));
            for (auto& b : selected.bookmarks) out.bookmarks.push_back(RecoveryRecords::bookmark(std::move(b)));
            return out;
        }};

    RecoveryModules::Calendar calendar;
    // A temporary module is made only to learn the store location; read is static, so no module is
    // captured.
    calendar.location = CalendarRemindersModule().storeLocation();
    calendar.read = [](const std::vector<StoreFile>& files, RunControl& control) {
        CalendarRemindersData data = CalendarRemindersModule::read(files, control);
        RecoveryModules::CalendarItems out;
        out.events.reserve(data.events.size());
        for (auto& event : data.events) {
            // uid and occurrence are copied before the event is moved in as the item's record,
            // which RecoveryRecords::events later unpacks.
            std::string uid = event.uid;
            const auto occurrence = event.occurrence;
            out.events.push_back({std::move(uid), occurrence, std::move(event)});
        }
        out.reminders.reserve(data.reminders.size());
        for (auto& reminder : data.reminders) {
            std::string id = reminder.id;
            // The fingerprint flag is carried beside the id so the run can tell how the reminder
            // was keyed.
            const bool fingerprint = reminder.isFingerprintKey;
            out.reminders.push_back({std::move(id), fingerprint, std::move(reminder)});
        }
        return out;
    };
    // An empty std::function means no writer was supplied, so the default ICS writer is installed.
    if (!calendarWriter) {
        calendarWriter = [](const std::vector<CalendarEvent>& events, const std::vector<ReminderRecord>& reminders,
                            const RecoveryFolder& folder, RunControl& control, platform::Date now) {
            ICSWriter writer;
            writer.now = now;
            writer.includeAttendeeProperties = false;
            // The zone is read each time the writer runs, not when the modules are built.
            writer.localZone = platform::calendar::currentZone();
            return writer.recoverCalendarsAndReminders(events, reminders, folder, control);
        };
    }
    {
        // The writer is moved into the closure, which turns the run's items back into records
        // before writing.
        calendar.write = [writer = std::move(calendarWriter)](
                             const std::vector<RecoveryModules::CalendarEvent>& events,
                             const std::vector<RecoveryModules::Reminder>& reminders, const RecoveryFolder& folder,
                             RunControl& control, platform::Date now) {
            return writer(RecoveryRecords::events(events), RecoveryRecords::reminders(reminders), folder, control, now);
        };
    }
    modules.calendar = std::move(calendar);

    const auto voiceMemos = std::make_shared<VoiceMemosModule>();
    // Voice memos follow the contacts pattern, keyed by each memo's uid, copied before the record
    // is moved.
    modules.voiceMemos = RecoveryModules::VoiceMemos{
        voiceMemos->storeLocation(),
        [voiceMemos](const SourceAccess& source, const std::vector<StoreFile>& files, RunControl& control) {
            auto records = voiceMemos->read(source, files, control);
            std::vector<RecoveryModules::MemoItem> out;
            out.reserve(records.size());
            for (auto& record : records) {
                auto uid = record.uid;
                out.push_back({std::move(uid), RecoveryRecords::memo(std::move(record))});
            }
            return out;
        }};
    return modules;
}

RecoveryOutcome recover(VantorAppID app, const std::vector<RecoverableItem>& items, const SourceMap& sources,
                        const RecoveryFolder& into, RunControl& control, platform::Date now) {
    return recover(app, items, sources, into, control, now, standardModules());
}

}  // namespace VantorRecovery
}  // namespace vantor
