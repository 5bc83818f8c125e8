/*
 * Reads Calendar and Reminders SQLite stores into CalendarRemindersData and turns the records into
 * StoreItems. read opens each file and picks the calendar reader or the reminders reader by the
 * tables present, keeping the first record per item key across files. readCalendar first loads the
 * optional side tables (stores, calendars, locations, recurrences, exception dates, alarms,
 * participants) into maps keyed by row id. It then assembles events in one pass over CalendarItem,
 * and in a second pass gives detached occurrences their series' uid. readReminders resolves Core
 * Data entity numbers and list names before reading the reminder rows, then links each reminder to
 * its parent's id.
 */
#include "recovery-engine/stores/CalendarRemindersModule.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/Calendar.h"
#include "platform/Text.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/CachedColumns.h"

namespace vantor {

namespace {

// Closes the reader when the scope ends, also when a read throws, so each file is closed before
// the next is opened or its error is handled.
struct ClosingReader {
    std::shared_ptr<courtleaf::SQLiteReader> reader;
    ~ClosingReader() {
        if (reader) reader->close();
    }
};

// Looks up the lower-cased form of the name, so names written as in the schema, such as "UUID" or
// "ZTITLE", match entries of the columns set in that form.
bool present(const std::set<std::string>& columns, std::string_view column) {
    return columns.count(courtleaf::SQLiteRow::lowercased(column)) != 0;
}

// "c" when the table has the column, else "NULL AS c".
std::string orNull(const std::set<std::string>& columns, const std::string& column) {
    return present(columns, column) ? column : "NULL AS " + column;
}

// Turns an empty text into none, so an empty store value counts as missing.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

}  // namespace

StoreLocation CalendarRemindersModule::storeLocation() const { return StandardLocations::calendarReminders(); }

std::vector<StoreItem> CalendarRemindersModule::items(const SourceAccess&, const std::vector<StoreFile>& files,
                                                      RunControl& control) const {
    return storeItems(read(files, control));
}

// Files are read in the given order, and the first record with a given item key is kept; a
// duplicate from a later file is dropped. A file with CalendarItem is read only as a calendar,
// even if it also holds reminder tables. A file with neither kind is skipped unless its name ends
// in "Calendar.sqlitedb".
CalendarRemindersData CalendarRemindersModule::read(const std::vector<StoreFile>& files, RunControl& control) {
    CalendarRemindersData data;
    std::unordered_set<std::string> eventKeys, reminderKeys;
    std::optional<VantorError> kept;
    for (const StoreFile& file : files) {
        // Checked before each file, so cancelling does not wait for the remaining files.
        control.checkCancelled();
        try {
            ClosingReader db{file.openReader()};
            if (db.reader->tableExists("CalendarItem")) {
                for (CalendarEvent& event : readCalendar(*db.reader, control))
                    if (eventKeys.insert(event.itemKey()).second) data.events.push_back(std::move(event));
            } else if (db.reader->tableExists("ZREMCDREMINDER") || db.reader->tableExists("ZREMCDOBJECT")) {
                for (ReminderRecord& reminder : readReminders(*db.reader, control))
                    if (reminderKeys.insert(reminder.itemKey()).second) data.reminders.push_back(std::move(reminder));
            } else if (file.name.ends_with("Calendar.sqlitedb")) {
                throw VantorError::missingTables(VantorAppID::calendarReminders, {"CalendarItem"});
            }
        } catch (const VantorError& error) {
            // Cancellation and password errors end the whole read at once. For any other error,
            // only the first is kept and the remaining files are still read. After the loop, that
            // error is thrown and the gathered data is not returned.
            switch (error.kind()) {
            case VantorError::Kind::cancelled:
            case VantorError::Kind::passwordRequired:
            case VantorError::Kind::wrongPassword: throw;
            default:
                if (!kept) kept = error;
            }
        }
    }
    if (kept) throw *kept;
    return data;
}

// --- Items ----------------------------------------------------------------------

namespace {

// A wall-clock time counted as UTC, moved so that it shows the same clock time
// in the current zone.
platform::Date shifted(platform::Date date, const std::string& zone) {
    // The zone's offset at that instant is subtracted. With an offset of +3600, a stored 09:00 UTC
    // becomes 08:00 UTC, which shows as 09:00 in that zone. When the zone state is unknown, the
    // date is kept.
    const auto state = platform::calendar::zoneState(zone, date);
    return state ? platform::Date{date.seconds - state->offsetSeconds} : date;
}

}  // namespace

std::vector<StoreItem> CalendarRemindersModule::storeItems(const CalendarRemindersData& data) {
    // The current zone is read once and used for every item.
    const std::string zone = platform::calendar::currentZone();
    std::vector<StoreItem> out;
    out.reserve(data.events.size() + data.reminders.size());
    for (const CalendarEvent& e : data.events) {
        std::vector<std::string> exceptions, alarms, attendees;
        for (const auto& d : e.exceptionDates) exceptions.push_back(CalendarText::isoText(d));
        for (const double a : e.alarms) alarms.push_back(CalendarText::shortest(a));
        for (const auto& a : e.attendees) attendees.push_back(a.displayText());
        // Absolute alarms, organizer, status, calendar name and last-modified are not part of the
        // hash, so a change in only those keeps the same hash.
        const std::string hash = VantorHash::contentHash(
            {e.title, e.location, e.notes, e.url, CalendarText::isoText(e.start), CalendarText::isoText(e.end),
             std::string(e.allDay ? "1" : "0"), e.timeZone, e.rrule, platform::text::joined(exceptions, ","),
             platform::text::joined(alarms, ","), platform::text::joined(attendees, ";")});
        // All-day events show "All day"; others show the ISO start. Either is followed by ",
        // repeats" when the event has a rule.
        std::string subtitle = e.allDay ? "All day" : CalendarText::isoText(e.start);
        if (e.rrule) subtitle += ", repeats";
        // All-day and floating events hold wall-clock times counted as UTC, so only they are
        // shifted into the current zone; zoned events keep their instant.
        const bool wallClock = e.allDay || !e.timeZone;
        out.emplace_back(e.itemKey(), hash, "event", e.title.empty() ? "(no title)" : e.title, subtitle,
                         wallClock ? shifted(e.start, zone) : e.start, e.calendar, std::nullopt, std::nullopt);
    }
    for (const ReminderRecord& r : data.reminders) {
        const std::optional<std::string> dueText =
            r.due ? std::optional<std::string>(CalendarText::isoText(*r.due)) : std::nullopt;
        const std::string hash =
            VantorHash::contentHash({r.title, r.notes, r.list, dueText, std::string(r.completed ? "1" : "0"),
                                     std::to_string(r.priority), std::string(r.flagged ? "1" : "0")});
        std::vector<std::string> parts;
        if (dueText) parts.push_back("Due " + *dueText);
        if (r.completed) parts.emplace_back("Completed");
        // The creation date is used unless there is a due date. A due date is shifted like an
        // event start when it is all-day or has no zone.
        std::optional<platform::Date> date = r.created;
        if (r.due) date = r.dueAllDay || !r.timeZone ? shifted(*r.due, zone) : *r.due;
        out.emplace_back(r.itemKey(), hash, "reminder", r.title.empty() ? "(no title)" : r.title,
                         platform::text::joined(parts, ", "), date, r.list, std::nullopt, std::nullopt);
    }
    return out;
}

// Names at most 5 titles. For 7 unreadable events the text starts "7 events have", quotes the
// first 5 titles and ends with " and more.". For 1 event it uses "1 event has" and "it is".
std::string CalendarRemindersModule::unreadableStartWarning(const std::vector<std::string>& titles) {
    const std::size_t n = titles.size();
    std::string text = n == 1 ? "1 event has" : std::to_string(n) + " events have";
    text += " a start date Quillkeep could not read, so ";
    text += n == 1 ? "it is" : "they are";
    text += " not listed: ";
    for (std::size_t i = 0; i < n && i < 5; ++i) {
        if (i > 0) text += ", ";
        text += "\"" + titles[i] + "\"";
    }
    if (n > 5) text += " and more";
    return text + ".";
}

// --- Calendar database ----------------------------------------------------------

namespace {

// One kept CalendarItem row: its row id, the event built from it, and orig_item_id as read. The
// last is used later to link a detached occurrence to its series.
struct Raw {
    std::int64_t rowid;
    CalendarEvent event;
    std::optional<std::int64_t> orig;
};

// Whatever isValidTime rejects gives none. With allowZero false, a stored 0 also counts as no
// date, as for recurrence ends, absolute alarms and modification times.
std::optional<platform::Date> validDate(std::optional<double> seconds, bool allowZero) {
    if (!CalendarRemindersModule::isValidTime(seconds)) return std::nullopt;
    if (!allowZero && *seconds == 0) return std::nullopt;
    return platform::Date{*seconds};
}

}  // namespace

// Needs the CalendarItem and Calendar tables and the summary, start_date and calendar_id columns.
// A missing column is reported as, for example, "CalendarItem.summary". Every other table below is
// read only when present.
std::vector<CalendarEvent> CalendarRemindersModule::readCalendar(courtleaf::SQLiteReader& reader, RunControl& control) {
    using courtleaf::SQLiteRow;
    const auto missing = reader.missingTables({"CalendarItem", "Calendar"});
    if (!missing.empty()) throw VantorError::missingTables(VantorAppID::calendarReminders, missing);
    const auto itemColumns = reader.columns("CalendarItem");
    for (const char* column : {"summary", "start_date", "calendar_id"})
        if (!present(itemColumns, column))
            throw VantorError::missingTables(VantorAppID::calendarReminders, {std::string("CalendarItem.") + column});

    // Maps each Store row id to its type. It is used only to find calendars whose store type is 4,
    // 5 or 6; the items of those calendars are left out.
    std::unordered_map<std::int64_t, std::int64_t> storeTypes;
    if (reader.tableExists("Store") && present(reader.columns("Store"), "type"))
        reader.query("SELECT ROWID AS id, type FROM Store", {}, [&](const SQLiteRow& row) {
            const auto id = row.int64("id"), type = row.int64("type");
            if (id && type) storeTypes[*id] = *type;
        });

    std::unordered_map<std::int64_t, std::string> calendarTitles;
    std::unordered_set<std::int64_t> leftOut;
    {
        const auto columns = reader.columns("Calendar");
        reader.query(std::string("SELECT ROWID AS id, ") + (present(columns, "title") ? "title" : "NULL") + " AS title, " +
                         (present(columns, "store_id") ? "store_id" : "NULL") + " AS sid FROM Calendar",
                     {}, [&](const SQLiteRow& row) {
                         const auto id = row.int64("id");
                         if (!id) return;
                         // A calendar with a NULL title is named "Calendar"; an empty stored title
                         // stays empty.
                         calendarTitles[*id] = row.string("title").value_or("Calendar");
                         if (const auto sid = row.int64("sid")) {
                             const auto type = storeTypes.find(*sid);
                             if (type != storeTypes.end() && type->second >= 4 && type->second <= 6)
                                 leftOut.insert(*id);
                         }
                     });
    }

    std::unordered_map<std::int64_t, std::string> locations;
    if (reader.tableExists("Location")) {
        const auto columns = reader.columns("Location");
        // title is preferred over address when both columns exist; without either, no locations
        // are read.
        const char* column = present(columns, "title") ? "title" : present(columns, "address") ? "address" : nullptr;
        if (column != nullptr)
            reader.query(std::string("SELECT ROWID AS id, ") + column + " AS t FROM Location", {},
                         [&](const SQLiteRow& row) {
                             const auto id = row.int64("id");
                             auto t = nonEmpty(row.string("t"));
                             if (id && t) locations[*id] = std::move(*t);
                         });
    }

    std::unordered_map<std::int64_t, std::string> rules;
    if (reader.tableExists("Recurrence")) {
        const auto columns = reader.columns("Recurrence");
        // owner_id and frequency are required. The other columns read as NULL when absent, giving
        // interval 1, count 0 and no end date.
        if (present(columns, "owner_id") && present(columns, "frequency"))
            reader.query("SELECT owner_id, frequency, " + orNull(columns, "interval") + ", " + orNull(columns, "count") +
                             ", " + orNull(columns, "end_date") + ", " + orNull(columns, "specifier") +
                             " FROM Recurrence ORDER BY ROWID",
                         {}, [&](const SQLiteRow& row) {
                             const auto owner = row.int64("owner_id");
                             // Rows come in ROWID order, so an owner's first recurrence row wins
                             // and later ones are ignored.
                             if (!owner || rules.count(*owner) != 0) return;
                             // dateOnly is false here because an all-day event's UNTIL is cut
                             // later by dateOnlyUntil, once the event's all_day flag is known. An
                             // end_date of 0 means no UNTIL.
                             auto rule = recurrenceRule(row.int64("frequency").value_or(0),
                                                        row.int64("interval").value_or(1), row.int64("count").value_or(0),
                                                        validDate(row.real("end_date"), false), row.string("specifier"),
                                                        false);
                             if (rule) rules[*owner] = std::move(*rule);
                         });
    }

    std::unordered_map<std::int64_t, std::vector<platform::Date>> exceptions;
    if (reader.tableExists("ExceptionDate")) {
        const auto columns = reader.columns("ExceptionDate");
        if (present(columns, "owner_id") && present(columns, "date"))
            reader.query("SELECT owner_id, date FROM ExceptionDate ORDER BY date", {}, [&](const SQLiteRow& row) {
                const auto owner = row.int64("owner_id");
                const auto date = validDate(row.real("date"), true);
                if (owner && date) exceptions[*owner].push_back(*date);
            });
    }

    std::unordered_map<std::int64_t, std::vector<double>> relativeAlarms;
    std::unordered_map<std::int64_t, std::vector<platform::Date>> absoluteAlarms;
    if (reader.tableExists("Alarm")) {
        const auto columns = reader.columns("Alarm");
        // calendaritem_owner_id is used when the table has it, otherwise owner_id.
        const std::string owner = present(columns, "calendaritem_owner_id") ? "calendaritem_owner_id" : "owner_id";
        if (present(columns, owner) && present(columns, "trigger_interval"))
            reader.query("SELECT " + owner + " AS owner_id, trigger_interval, " + orNull(columns, "trigger_date") +
                             " FROM Alarm ORDER BY ROWID",
                         {}, [&](const SQLiteRow& row) {
                             const auto id = row.int64("owner_id");
                             if (!id) return;
                             const auto interval = row.real("trigger_interval");
                             // A row with a trigger interval is a relative alarm, even when it
                             // also has a trigger date. The interval must be finite and under
                             // 315360000 seconds (3650 days) in magnitude. A row failing that is
                             // dropped, not read as an absolute alarm.
                             if (interval) {
                                 if (std::isfinite(*interval) && std::fabs(*interval) < 315360000.0)
                                     relativeAlarms[*id].push_back(*interval);
                                 return;
                             }
                             if (const auto date = validDate(row.real("trigger_date"), false))
                                 absoluteAlarms[*id].push_back(*date);
                         });
    }

    std::unordered_map<std::int64_t, CalendarAttendee> byParticipant;
    std::unordered_map<std::int64_t, std::vector<CalendarAttendee>> byItem;
    if (reader.tableExists("Participant")) {
        const auto columns = reader.columns("Participant");
        // Identity is joined only when it exists and Participant has identity_id; otherwise every
        // Identity column is selected as NULL.
        const bool joined = reader.tableExists("Identity") && present(columns, "identity_id");
        const auto identity = joined ? reader.columns("Identity") : std::set<std::string>{};
        std::string sql = "SELECT p.ROWID AS pid";
        for (const char* c : {"owner_id", "entity_type", "email", "status", "role"})
            sql += present(columns, c) ? std::string(", p.") + c + " AS " + c : std::string(", NULL AS ") + c;
        for (const char* c : {"display_name", "address", "first_name", "last_name"})
            sql += joined && present(identity, c) ? std::string(", i.") + c + " AS id_" + c
                                                  : std::string(", NULL AS id_") + c;
        sql += " FROM Participant p ";
        if (joined) sql += "LEFT JOIN Identity i ON i.ROWID = p.identity_id";
        sql += " ORDER BY p.ROWID";
        reader.query(sql, {}, [&](const SQLiteRow& row) {
            CalendarAttendee a;
            const auto email = row.string("email");
            // The address is the participant's own non-empty email. Failing that, it is the
            // identity address without a leading "mailto:" ("mailto:x" gives "x"). Failing both,
            // it is the participant's email as read, which may be empty or none.
            if (email && !email->empty()) {
                a.email = email;
            } else if (auto address = row.string("id_address")) {
                if (address->starts_with("mailto:")) address->erase(0, 7);
                a.email = std::move(address);
            } else {
                a.email = email;
            }
            // The name is the identity's display name, else its non-empty first and last names
            // joined by a space, else none.
            if (auto display = nonEmpty(row.string("id_display_name"))) {
                a.name = std::move(display);
            } else {
                std::vector<std::string> parts;
                for (const char* c : {"id_first_name", "id_last_name"})
                    if (auto part = nonEmpty(row.string(c))) parts.push_back(std::move(*part));
                const std::string joinedName = platform::text::joined(parts, " ");
                if (!joinedName.empty()) a.name = joinedName;
            }
            // Status codes 1 to 3 map to accepted, declined and tentative; anything else,
            // including NULL, is pending. Role codes map the same way, with "" for other values.
            switch (row.int64("status").value_or(0)) {
            case 1: a.status = "accepted"; break;
            case 2: a.status = "declined"; break;
            case 3: a.status = "tentative"; break;
            default: a.status = "pending"; break;
            }
            switch (row.int64("role").value_or(0)) {
            case 1: a.role = "required"; break;
            case 2: a.role = "optional"; break;
            case 3: a.role = "chair"; break;
            default: a.role = ""; break;
            }
            const auto owner = row.int64("owner_id");
            const auto entity = row.int64("entity_type");
            // A copy goes to its item first, then the attendee moves into byParticipant; the
            // reverse order would push a moved-from attendee. Participants with entity_type 8 or
            // no owner are kept only for organizer look-ups.
            if (owner && (!entity || *entity != 8)) byItem[*owner].push_back(a);
            if (const auto pid = row.int64("pid")) byParticipant[*pid] = std::move(a);
        });
    }

    // Every column is selected under its own name, or as NULL when absent, so the cached look-ups
    // below always find the alias.
    std::string sql = "SELECT i.ROWID AS rid";
    for (const char* c : {"summary", "location_id", "description", "start_date", "start_tz", "end_date", "end_tz",
                          "all_day", "calendar_id", "UUID", "unique_identifier", "orig_item_id", "orig_date", "status",
                          "url", "organizer_id", "last_modified"})
        sql += present(itemColumns, c) ? std::string(", i.") + c + " AS " + c : std::string(", NULL AS ") + c;
    sql += " FROM CalendarItem i ";
    // When CalendarItem has entity_type, only rows with value 2 are read; otherwise all rows are.
    if (present(itemColumns, "entity_type")) sql += "WHERE i.entity_type = 2";
    sql += " ORDER BY i.ROWID";

    std::vector<Raw> raws;
    std::vector<std::string> unreadable;
    std::unordered_map<std::int64_t, std::size_t> identifiers;  // item row -> its index in raws
    // A fresh cache for this query only, since it keeps column indices of this statement.
    ColumnCache itemColumnsCache;
    reader.query(sql, {}, [&](const SQLiteRow& sqlRow) {
        const CachedRow row(sqlRow, itemColumnsCache);
        // Checks for cancelling whenever the count of kept events is a multiple of 256. Skipped
        // rows do not advance that count.
        if (raws.size() % 256 == 0) control.checkCancelled();
        const auto rid = row.int64("rid");
        if (!rid) return;
        const auto calendarID = row.int64("calendar_id");
        // Items of calendars in left-out stores are dropped without a warning.
        if (calendarID && leftOut.count(*calendarID) != 0) return;
        const auto summary = row.string("summary");
        const auto startSeconds = row.real("start_date");
        const auto start = validDate(startSeconds, true);
        // Events without a usable start are not listed; their titles feed the warning given at the
        // end.
        if (!start) {
            unreadable.push_back(summary && !summary->empty() ? *summary : "(no title)");
            return;
        }
        CalendarEvent e;
        e.start = *start;
        e.allDay = row.boolean("all_day");
        // A missing or invalid end becomes the start, as does an end before the start, so the end
        // is never before the start.
        e.end = validDate(row.real("end_date"), true).value_or(e.start);
        if (e.end < e.start) e.end = e.start;
        // The uid is unique_identifier, else UUID, else "fp-" plus a hash of the summary and the
        // start seconds in shortest text. So a row without either identifier gets a uid that
        // depends only on its summary and start.
        if (auto unique = nonEmpty(row.string("unique_identifier"))) {
            e.uid = std::move(*unique);
        } else if (auto uuid = nonEmpty(row.string("UUID"))) {
            e.uid = std::move(*uuid);
        } else {
            e.uid = "fp-" + VantorHash::contentHash({summary, CalendarText::shortest(e.start.seconds)});
        }
        if (calendarID) {
            const auto found = calendarTitles.find(*calendarID);
            if (found != calendarTitles.end()) e.calendar = found->second;
        }
        e.title = summary.value_or("");
        if (const auto location = row.int64("location_id")) {
            const auto found = locations.find(*location);
            if (found != locations.end()) e.location = found->second;
        }
        e.notes = nonEmpty(row.string("description"));
        e.url = nonEmpty(row.string("url"));
        // All-day events never get a zone. A zone of "_float", or an empty one, means a floating
        // event.
        if (!e.allDay) {
            auto zone = nonEmpty(row.string("start_tz"));
            if (zone && *zone != "_float") e.timeZone = std::move(zone);
        }
        // The series' rule, with its UNTIL cut to a date for all-day events.
        if (const auto rule = rules.find(*rid); rule != rules.end()) e.rrule = dateOnlyUntil(rule->second, e.allDay);
        // Each row id comes once (it is the table's key), so its lists move into the event.
        if (const auto f = exceptions.find(*rid); f != exceptions.end()) e.exceptionDates = std::move(f->second);
        if (const auto f = relativeAlarms.find(*rid); f != relativeAlarms.end()) e.alarms = std::move(f->second);
        if (const auto f = absoluteAlarms.find(*rid); f != absoluteAlarms.end()) e.absoluteAlarms = std::move(f->second);
        if (const auto f = byItem.find(*rid); f != byItem.end()) e.attendees = std::move(f->second);
        // organizer_id names a Participant row id; byParticipant holds every participant row that
        // was read.
        if (const auto organizer = row.int64("organizer_id")) {
            const auto found = byParticipant.find(*organizer);
            if (found != byParticipant.end()) e.organizer = found->second;
        }
        // Status 1 to 3 map to TENTATIVE, CONFIRMED and CANCELLED; other values leave no status.
        switch (row.int64("status").value_or(0)) {
        case 1: e.status = "TENTATIVE"; break;
        case 2: e.status = "CONFIRMED"; break;
        case 3: e.status = "CANCELLED"; break;
        default: break;
        }
        e.lastModified = validDate(row.real("last_modified"), false);
        const auto orig = row.int64("orig_item_id");
        // An orig_item_id of 1 or more marks a detached occurrence. Its occurrence comes from
        // orig_date, where 0 is allowed.
        if (orig && *orig >= 1) e.occurrence = validDate(row.real("orig_date"), true);
        // identifiers maps each kept row id to its place in raws, for the series look-up below.
        identifiers[*rid] = raws.size();
        raws.push_back(Raw{*rid, std::move(e), orig});
    });
    control.checkCancelled();

    // Occurrences take their series' uid as it was read, before any was changed.
    std::vector<std::pair<std::size_t, std::string>> attached;
    // An occurrence whose series row was not kept (skipped, left out or unreadable) keeps its own
    // uid.
    for (std::size_t i = 0; i < raws.size(); ++i) {
        const Raw& raw = raws[i];
        if (!raw.orig || *raw.orig < 1) continue;
        const auto series = identifiers.find(*raw.orig);
        if (series != identifiers.end()) attached.emplace_back(i, raws[series->second].event.uid);
    }
    for (auto& [index, uid] : attached) {
        CalendarEvent& event = raws[index].event;
        event.uid = std::move(uid);
        // An occurrence without a readable orig_date takes its own start as its occurrence.
        if (!event.occurrence) event.occurrence = event.start;
    }
    std::vector<CalendarEvent> events;
    events.reserve(raws.size());
    for (Raw& raw : raws) events.push_back(std::move(raw.event));
    // The warning goes out once, after the whole table has been read.
    if (!unreadable.empty()) control.warn(unreadableStartWarning(unreadable));
    return events;
}

// --- Reminders stores -----------------------------------------------------------

std::vector<ReminderRecord> CalendarRemindersModule::readReminders(courtleaf::SQLiteReader& reader, RunControl& control) {
    using courtleaf::SQLiteRow;
    // Z_PRIMARYKEY maps entity names to the Z_ENT numbers, which are used to pick list rows and
    // reminder rows out of ZREMCDOBJECT.
    if (!reader.tableExists("Z_PRIMARYKEY"))
        throw VantorError::missingTables(VantorAppID::calendarReminders, {"Z_PRIMARYKEY"});
    std::unordered_map<std::string, std::int64_t> entities;
    reader.query("SELECT Z_ENT AS e, Z_NAME AS n FROM Z_PRIMARYKEY", {}, [&](const SQLiteRow& row) {
        const auto e = row.int64("e");
        auto n = row.string("n");
        if (e && n) entities[*n] = *e;
    });

    const bool reminderTable = reader.tableExists("ZREMCDREMINDER");
    const bool objectTable = reader.tableExists("ZREMCDOBJECT");
    if (!reminderTable && !objectTable)
        throw VantorError::missingTables(VantorAppID::calendarReminders, {"ZREMCDOBJECT"});
    // ZREMCDREMINDER is read when it exists, even if ZREMCDOBJECT also does.
    const std::string table = reminderTable ? "ZREMCDREMINDER" : "ZREMCDOBJECT";

    // Maps each list row key to its name. The first name seen for a key wins, so ZREMCDBASELIST,
    // read first, takes precedence over ZREMCDOBJECT. Lists named "SiriFoundInApps" are recorded
    // as hidden, and their reminders are skipped.
    std::unordered_map<std::int64_t, std::string> listNames;
    std::unordered_set<std::int64_t> hiddenLists;
    auto readListNames = [&](const std::string& t, const std::vector<std::string>& entityNames) {
        const auto columns = reader.columns(t);
        std::vector<std::string> names;
        for (const char* c : {"ZNAME2", "ZNAME1", "ZNAME3", "ZNAME"})
            if (present(columns, c)) names.emplace_back(c);
        if (names.empty()) return;
        // COALESCE takes the first non-NULL of ZNAME2, ZNAME1, ZNAME3 and ZNAME, in that order. An
        // empty string there still wins and is then dropped by nonEmpty.
        const std::string expression =
            names.size() == 1 ? names[0] : "COALESCE(" + platform::text::joined(names, ", ") + ")";
        std::vector<std::string> numbers;
        for (const auto& name : entityNames)
            if (const auto found = entities.find(name); found != entities.end())
                numbers.push_back(std::to_string(found->second));
        std::string filter;
        // Only ZREMCDOBJECT is filtered to the list entities. If none of those names is in
        // Z_PRIMARYKEY, every row of the table is read as a possible list.
        if (t == "ZREMCDOBJECT" && present(columns, "z_ent") && !numbers.empty())
            filter = "WHERE Z_ENT IN (" + platform::text::joined(numbers, ",") + ")";
        reader.query("SELECT Z_PK AS pk, " + expression + " AS n FROM " + t + " " + filter, {},
                     [&](const SQLiteRow& row) {
                         const auto pk = row.int64("pk");
                         auto n = nonEmpty(row.string("n"));
                         if (!pk || !n || listNames.count(*pk) != 0) return;
                         if (*n == "SiriFoundInApps") hiddenLists.insert(*pk);
                         listNames[*pk] = std::move(*n);
                     });
    };
    if (reader.tableExists("ZREMCDBASELIST")) readListNames("ZREMCDBASELIST", {});
    if (objectTable) readListNames("ZREMCDOBJECT", {"REMCDList", "REMCDBaseList", "REMCDSmartList", "REMCDListSection"});

    const auto columns = reader.columns(table);
    // Returns the first candidate column present, aliased, else NULL under the alias, so the row
    // look-ups always find it.
    auto candidate = [&](const std::vector<std::string>& names, const std::string& alias) {
        for (const auto& name : names)
            if (present(columns, name)) return name + " AS " + alias;
        return "NULL AS " + alias;
    };
    const std::vector<std::string> titleCandidates =
        reminderTable ? std::vector<std::string>{"ZTITLE"} : std::vector<std::string>{"ZTITLE1", "ZTITLE"};
    std::string titleColumn;
    for (const auto& name : titleCandidates)
        if (present(columns, name)) {
            titleColumn = name;
            break;
        }
    // A title column is required: ZTITLE in ZREMCDREMINDER, or ZTITLE1 then ZTITLE in
    // ZREMCDOBJECT.
    if (titleColumn.empty()) throw VantorError::missingTables(VantorAppID::calendarReminders, {table + ".ZTITLE"});
    std::string filter;
    // In ZREMCDOBJECT, only rows of the REMCDReminder entity are reminders. Without that entity,
    // or without a Z_ENT column, the store cannot be read.
    if (!reminderTable) {
        const auto entity = entities.find("REMCDReminder");
        if (entity == entities.end() || !present(columns, "z_ent"))
            throw VantorError::missingTables(VantorAppID::calendarReminders, {"REMCDReminder"});
        filter = "WHERE Z_ENT = " + std::to_string(entity->second);
    }
    const std::string sql =
        "SELECT Z_PK AS pk, " + titleColumn + " AS title, " + candidate({"ZNOTES", "ZNOTES1"}, "notes") + ", " +
        candidate({"ZDUEDATE"}, "due") + ", " + candidate({"ZALLDAY"}, "allday") + ", " + candidate({"ZTIMEZONE"}, "tz") +
        ", " + candidate({"ZCOMPLETED"}, "completed") + ", " + candidate({"ZCOMPLETIONDATE"}, "completiondate") + ", " +
        candidate({"ZPRIORITY"}, "priority") + ", " + candidate({"ZFLAGGED"}, "flagged") + ", " +
        candidate({"ZLIST"}, "list") + ", " + candidate({"ZPARENTREMINDER"}, "parent") + ", " +
        candidate({"ZCKIDENTIFIER"}, "ckid") + ", " + candidate({"ZDACALENDARITEMUNIQUEIDENTIFIER"}, "dauid") + ", " +
        candidate({"ZMARKEDFORDELETION"}, "deleted") + ", " +
        candidate(reminderTable ? std::vector<std::string>{"ZCREATIONDATE"}
                                : std::vector<std::string>{"ZCREATIONDATE1", "ZCREATIONDATE"},
                  "created") +
        " FROM " + table + " " + filter + " ORDER BY Z_PK";

    struct Collected {
        std::int64_t pk;
        ReminderRecord record;
        std::optional<std::int64_t> parent;
    };
    std::vector<Collected> collected;
    ColumnCache reminderColumnsCache;
    reader.query(sql, {}, [&](const SQLiteRow& sqlRow) {
        const CachedRow row(sqlRow, reminderColumnsCache);
        if (collected.size() % 256 == 0) control.checkCancelled();
        const auto pk = row.int64("pk");
        // Rows marked for deletion are skipped, as are rows in hidden lists.
        if (!pk || row.boolean("deleted")) return;
        const auto list = row.int64("list");
        if (list && hiddenLists.count(*list) != 0) return;
        ReminderRecord r;
        r.title = row.string("title").value_or("");
        // The list name is resolved before the id, because a fingerprint id hashes the list name.
        // Reminders in unknown lists keep the default "Reminders".
        if (list) {
            const auto found = listNames.find(*list);
            if (found != listNames.end()) r.list = found->second;
        }
        // The valid due date first: an invalid stored one is no due date, in
        // the record and in its fingerprint alike.
        r.due = validDate(row.real("due"), true);
        // The id is ZCKIDENTIFIER, else ZDACALENDARITEMUNIQUEIDENTIFIER. Failing both, it is
        // "rfp:" plus a hash of the title, list name and due seconds, marked as a fingerprint key.
        if (auto ckid = nonEmpty(row.string("ckid"))) {
            r.id = std::move(*ckid);
        } else if (auto dauid = nonEmpty(row.string("dauid"))) {
            r.id = std::move(*dauid);
        } else {
            r.id = "rfp:" + VantorHash::contentHash(
                                {r.title, r.list,
                                 r.due ? CalendarText::unixSecondsText(*r.due) : std::optional<std::string>()});
            r.isFingerprintKey = true;
        }
        r.dueAllDay = row.boolean("allday");
        // A zone of "_float", or an empty one, means a floating due date.
        if (auto tz = nonEmpty(row.string("tz")); tz && *tz != "_float") r.timeZone = std::move(tz);
        r.completed = row.boolean("completed");
        r.completionDate = validDate(row.real("completiondate"), false);
        r.created = validDate(row.real("created"), false);
        // Priority is clamped to 0 through 9: 12 becomes 9, -1 becomes 0, and NULL gives 0.
        r.priority = std::clamp<std::int64_t>(row.int64("priority").value_or(0), 0, 9);
        r.flagged = row.boolean("flagged");
        r.notes = nonEmpty(row.string("notes"));
        collected.push_back(Collected{*pk, std::move(r), row.int64("parent")});
    });

    // Parents are linked only after all rows are read, so a parent with a higher Z_PK is still
    // found. A parent that was skipped leaves parentID as none.
    std::unordered_map<std::int64_t, std::string> idsByRow;
    for (const auto& c : collected) idsByRow.emplace(c.pk, c.record.id);
    control.checkCancelled();
    std::vector<ReminderRecord> out;
    out.reserve(collected.size());
    for (auto& c : collected) {
        if (c.parent) {
            const auto found = idsByRow.find(*c.parent);
            if (found != idsByRow.end()) c.record.parentID = found->second;
        }
        out.push_back(std::move(c.record));
    }
    return out;
}

}  // namespace vantor
