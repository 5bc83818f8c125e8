/*
 * Builds what the user sees after one app's recovery: which of the written files to open in the
 * target app, the steps to follow and the cautions to read. It also maps the Target enum to and
 * from its text names. make always puts the iCloud caution first, then switches on the app to set
 * the target, filter the caller's files (keeping their order) and add app-specific steps and
 * cautions. toString and handoffTargetFromString read the same table, so a name written by one is
 * read back by the other.
 */
#include "recovery-engine/recovery/RecoveryHandoff.h"

#include <algorithm>
#include <array>

#include "platform/Text.h"

namespace vantor {

namespace fs = std::filesystem;

const std::string RecoveryHandoff::iCloudCaution =
    "If iCloud is on for this app, it may sync the recovered items to your other devices, and anything iCloud "
    "removed earlier can be removed again. Quillkeep cannot predict that.";

namespace {

// Each enumerator has one row, so the two conversions round-trip; an enumerator without a row
// prints as "none" and its name would not parse.
constexpr std::array<std::pair<RecoveryHandoff::Target, std::string_view>, 5> targetNames = {{
    {RecoveryHandoff::Target::contacts, "contacts"},
    {RecoveryHandoff::Target::calendar, "calendar"},
    {RecoveryHandoff::Target::safari, "safari"},
    {RecoveryHandoff::Target::voiceMemos, "voiceMemos"},
    {RecoveryHandoff::Target::none, "none"},
}};

// The text after the last "." of the file name, empty when there is none.
std::string extensionOf(const fs::path& file) {
    const std::string name = file.filename().string();
    // Example: "a.tar.gz" gives "gz". Case is kept, so the contacts branch's "vcf" check does not
    // match "CARD.VCF", while isRecording lowercases first.
    const std::size_t dot = name.find_last_of('.');
    // A name with no dot, or whose only dot is its first character (such as ".vcf"), has no
    // extension.
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool isRecording(const fs::path& file) {
    // Example: "Memo.M4A" lowercases to "m4a" and counts as a recording.
    static const std::array<std::string_view, 6> audio = {"m4a", "caf", "wav", "aac", "mp3", "qta"};
    const std::string ext = platform::text::lowercased(extensionOf(file));
    return std::find(audio.begin(), audio.end(), ext) != audio.end();
}

}  // namespace

std::string_view toString(RecoveryHandoff::Target target) {
    for (const auto& [value, name] : targetNames) {
        if (value == target) return name;
    }
    // Reached only for a value with no row in the table.
    return "none";
}

std::optional<RecoveryHandoff::Target> handoffTargetFromString(std::string_view text) {
    for (const auto& [value, name] : targetNames) {
        // Exact, case-sensitive match: "Contacts" gives nullopt.
        if (name == text) return value;
    }
    return std::nullopt;
}

RecoveryHandoff RecoveryHandoff::make(VantorAppID app, const std::vector<fs::path>& files, bool remindersWritten) {
    RecoveryHandoff handoff;
    handoff.app = app;
    // Pushed before the switch so it is the first caution for every app, including notes.
    handoff.cautions.push_back(iCloudCaution);
    switch (app) {
        case VantorAppID::contacts:
            handoff.target = Target::contacts;
            for (const fs::path& file : files) {
                // Cards inside a folder named "Single cards" are left out, so only the combined
                // file is handed over; this matches the step warning against importing both.
                if (extensionOf(file) == "vcf" && file.parent_path().filename() != "Single cards")
                    handoff.files.push_back(file);
            }
            handoff.steps = {
                "Click \"Open in Contacts\". Contacts asks whether to import the cards.",
                "Click Import in that window. Contacts adds them as new cards; your current cards are not changed.",
                "If Contacts asks about duplicates, choose Review Duplicates and keep your current version of each card.",
                "Import the combined file or the single cards, never both: both together add every contact twice.",
            };
            break;
        case VantorAppID::safari:
            handoff.target = Target::safari;
            handoff.steps = {
                "In Safari, choose File > Import Browsing Data from File or Folder\u2026 (older macOS: File > Import From "
                "> Bookmarks HTML File)",
                "Choose \"Safari Bookmarks.html\" in the folder Quillkeep made, and click Import.",
                "Tab groups cannot be imported. They are in that file as bookmark folders under \"Tab Groups\", and as one "
                "text file of addresses per group in \"Tab group URLs\". Open a folder's bookmarks in new tabs to rebuild "
                "a group.",
            };
            handoff.cautions.push_back(
                "Tab groups come back as bookmark folders, not as tab groups. Pages that were open but not saved in a "
                "group cannot be recovered.");
            break;
        case VantorAppID::calendarReminders:
            for (const fs::path& file : files) {
                // An untitled calendar is written as "Calendar -.ics": the
                // trailing space of "Calendar - " is trimmed from the name.
                const std::string name = file.filename().string();
                // Example: "Calendar - Work.ics" and "Calendar -.ics" pass; "Reminders.ics" or
                // "Calendar - Work.txt" do not.
                if (extensionOf(file) == "ics" && (name.starts_with("Calendar - ") || name == "Calendar -.ics"))
                    handoff.files.push_back(file);
            }
            // With no calendar file the target is none and no calendar steps are set, yet the
            // reminders step below can still be added, so steps may hold only that one line.
            handoff.target = handoff.files.empty() ? Target::none : Target::calendar;
            if (!handoff.files.empty()) {
                handoff.steps = {
                    "In Calendar, choose File > New Calendar and name it \"Recovered\", so the events are easy to find "
                    "and to delete again.",
                    "Click \"Open in Calendar\". Calendar asks which calendar to add the events to.",
                    "Choose \"Recovered\" and click OK. Events come back without sending invitations; attendees are "
                    "listed in the description.",
                };
            }
            // Independent of the file filter: reminders are reported even when no calendar file
            // was written.
            if (remindersWritten) {
                handoff.steps.push_back(
                    "Reminders cannot be put back automatically. Open Reminders.md or Reminders.csv to read them, and "
                    "add the ones you still need by hand. Repeat rules are not saved: set them again for reminders that "
                    "repeated.");
                handoff.cautions.push_back(
                    "Reminders: repeat rules (a daily or weekly reminder comes back as a single one), attachments, "
                    "images and sub-task layout are not part of the files.");
            }
            break;
        case VantorAppID::voiceMemos:
            // Unlike calendars, the target stays voiceMemos even when no file passes the audio
            // filter.
            handoff.target = Target::voiceMemos;
            for (const fs::path& file : files) {
                if (isRecording(file)) handoff.files.push_back(file);
            }
            handoff.steps = {
                "Click \"Open in Voice Memos\". Voice Memos adds each recording to its list.",
                "If nothing appears, drag the files from the folder into the Voice Memos window.",
                "Titles and dates are in the file names and in \"Voice Memos index.csv\"; Voice Memos may show the "
                "import date instead of the original one.",
            };
            handoff.cautions.push_back(
                "Recordings whose audio is in no backup (it lives only in iCloud) cannot come back: their title and date "
                "are listed in the index file.");
            break;
        case VantorAppID::notes:
            // Notes get no files and no steps, only the iCloud caution.
            handoff.target = Target::none;
            break;
    }
    return handoff;
}

}  // namespace vantor
