#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "recovery-engine/recovery/RecoveryRun.h"
#include "recovery-engine/sources/VantorModule.h"
#include "recovery-engine/stores/CalendarRecords.h"
#include "recovery-engine/stores/ContactRecord.h"
#include "recovery-engine/stores/SafariRecords.h"
#include "recovery-engine/stores/VoiceMemosModule.h"

namespace vantor {

// The store readers' records as the writers take them: the one place where a
// record becomes a writer's input.
namespace RecoveryRecords {

VCardWriter::Contact contact(ContactRecord record);
SafariWriter::TabGroup tabGroup(SafariTabGroup group);
SafariWriter::Bookmark bookmark(SafariBookmark bookmark);
VoiceMemosWriter::Memo memo(VoiceMemoRecord record);

// The reader's events and reminders carried through a run, with the uid the
// run gave each event ("-recovered" for one that still exists today).
std::vector<CalendarEvent> events(const std::vector<RecoveryModules::CalendarEvent>& items);
std::vector<ReminderRecord> reminders(const std::vector<RecoveryModules::Reminder>& items);

}  // namespace RecoveryRecords

namespace VantorRecovery {

// The store reader of an app; none for Notes.
std::shared_ptr<const VantorModule> module(VantorAppID app);

// Writes the calendar files and reminder lists of a run.
using CalendarWriter = std::function<RecoveryResult(const std::vector<CalendarEvent>&,
                                                    const std::vector<ReminderRecord>&, const RecoveryFolder&,
                                                    RunControl&, platform::Date now)>;

// The run's view of the standard store readers. Calendar and Reminders are
// written by `calendarWriter`, by default an ICSWriter stamped with the run's
// date, without attendee properties, in the current zone.
RecoveryModules standardModules(CalendarWriter calendarWriter = {});

// The run over the standard store readers.
RecoveryOutcome recover(VantorAppID app, const std::vector<RecoverableItem>& items, const SourceMap& sources,
                        const RecoveryFolder& into, RunControl& control, platform::Date now);

}  // namespace VantorRecovery
}  // namespace vantor
