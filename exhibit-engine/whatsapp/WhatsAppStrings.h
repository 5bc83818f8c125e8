/*
 * Declares the fixed English texts as constexpr string views over string literals, the functions
 * in WhatsAppStrings.cpp that build texts with numbers, and the example date used by the
 * date-order question. The texts fall into four groups: how to export from each phone, provenance
 * statements for an export file and for a database, questions and help in the import window, and
 * errors. The notes that begin "Courtleaf note:" are attached to single messages.
 * WhatsAppExampleDate uses englishMonthName and englishOrdinal to word both readings of an
 * ambiguous date.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exhibit-engine/whatsapp/WhatsAppChoices.h"

// Every fixed English text of the WhatsApp side: the import window, the
// provenance texts, the reader notes of single messages and the chat notes.
// Counts shown in the import window use the digit grouping of the default
// ICU locale; other numbers are plain decimal.
namespace courtleaf::WhatsAppStrings {

// The name of the source kind, used where an exhibit says what it was read from.
inline constexpr std::string_view sourceKindName = "WhatsApp chat export file";
inline constexpr std::string_view importTitle = "Import a WhatsApp chat";
// The ellipsis is a single U+2026 character, not three dots.
inline constexpr std::string_view importCommand = "Import WhatsApp Chat\u2026";
inline constexpr std::string_view dropPrompt = "Drop a WhatsApp export (.txt or .zip) here";
// Export steps for an iPhone. They say that both media choices give a .zip.
inline constexpr std::string_view iPhoneSteps =
    "From WhatsApp on iPhone (update WhatsApp first): open the chat, tap the name at the top, scroll down and tap "
    "Export Chat. Choose Attach Media (or With Media) to include photos and videos in a .zip, or Without Media for a "
    ".zip with only the text. Save it to Files or AirDrop it to this Mac, then drop it here.";
// Export steps for Android. They warn that the text and the media may arrive as separate .txt and
// .zip files.
inline constexpr std::string_view androidSteps =
    "From WhatsApp on Android: open the chat, tap the three dots, then More, then Export chat. Choose Include media "
    "or Without media. Send the file to this Mac (email, Drive or a cable) and drop it here. Android may split a "
    "chat with many photos into a .txt and a .zip: add the .zip when you have one.";
// Sets an export against a phone backup: no time zone, open to editing, and possibly missing
// media.
inline constexpr std::string_view exportVersusBackup =
    "An export is a text file the phone made when asked. Its times carry no time zone, anyone could have edited it, "
    "and WhatsApp may leave out older photos and videos. A phone backup read by Courtleaf gives the history that is "
    "on the phone, with exact times and the photos the backup holds. The verification page says which one the "
    "exhibit came from.";
// The short statement about an exported file. exportProvenance below is the full one, adding the
// time zone, the unrecorded owner and the court's role.
inline constexpr std::string_view exportedFileNote =
    "Exported chat file: a text file, not a database read. Courtleaf cannot tell whether this file was changed "
    "before it was imported. Its SHA-256 was recorded when Courtleaf read it, so later changes can be detected.";
inline constexpr std::string_view exportProvenance =
    "WhatsApp export file: the source is a text file made by WhatsApp\u2019s \u201cExport chat\u201d function, not a "
    "read of WhatsApp\u2019s database. Courtleaf cannot tell whether this file was changed before it was imported. "
    "Its SHA-256 (the hash of the file itself, below) was recorded when Courtleaf read it, so later changes can be "
    "detected. The file holds no time zone: the times were read as the zone named in the notes, and the owner of "
    "the phone is not recorded in it. Courtleaf does not verify that the messages are authentic. Whether this "
    "material is accepted as evidence is for the court.";
// The matching statement when the chat was read from WhatsApp's database rather than from an
// export.
inline constexpr std::string_view databaseProvenance =
    "WhatsApp database: read from ChatStorage.sqlite, WhatsApp\u2019s own database, inside the source named above, "
    "with the exact times stored by WhatsApp. Courtleaf reads this data as it is and does not verify that WhatsApp "
    "or the owner of the phone did not alter it. Whether this material is accepted as evidence is for the court. "
    "The fingerprints below identify that database file.";
inline constexpr std::string_view ownerQuestion = "Which of these people are you? (optional)";
// The help tied to ownerQuestion. Leaving the answer empty is allowed and shows every sender's
// name.
inline constexpr std::string_view ownerHelp =
    "A chat export does not say who exported it. Choose yourself to show your messages on the right, or leave this "
    "empty to show every message with the sender\u2019s name.";
inline constexpr std::string_view dateOrderQuestion = "How are the dates written in this file?";
// The help under dateOrderQuestion. It points to a day above 12 because only such a day settles
// the order.
inline constexpr std::string_view dateOrderHelp =
    "Your phone\u2019s region setting decides this. If unsure, look at a date in the chat above 12, such as 25/03. "
    "Courtleaf will remember your answer for this file.";
inline constexpr std::string_view timeZoneHelp =
    "Chat exports contain times without a time zone. They are read as local time in the zone below and the exhibit "
    "says so.";
inline constexpr std::string_view noMessagesText =
    "No WhatsApp messages were found in this file. Check that it is a chat export (.txt) or the .zip from Export "
    "Chat. Chats exported as \u201cWithout media\u201d still contain text.";
inline constexpr std::string_view zipDamagedText =
    "This .zip looks damaged or incomplete. Export the chat from WhatsApp again, or copy the file again from your "
    "phone, and try once more.";
// Shown when the chat text in a .zip is compressed too tightly to be opened.
inline constexpr std::string_view zipUnsafeText =
    "The chat text in this .zip is packed far tighter than a real WhatsApp chat ever is, so Courtleaf did not open "
    "it. If the file came from WhatsApp, export the chat again and choose the new file.";
// Shown when the file no longer matches what was read at import.
inline constexpr std::string_view fileChangedText =
    "The file has changed since it was imported, so what would be printed no longer matches what was read. Remove "
    "the chat from the list and import the file again.";
// The three "Courtleaf note:" texts are attached to single messages, while the functions below
// build notes about the whole chat.
inline constexpr std::string_view embeddedHeaderNote =
    "Courtleaf note: this text holds a line that looks like the start of another message, whose date, time or "
    "sender could not be read. Check it against the phone.";
inline constexpr std::string_view futureDateNote =
    "Courtleaf note: this date is in the future, so it may have been read wrongly.";
inline constexpr std::string_view outOfOrderNote =
    "Courtleaf note: this message is out of time order in the file. It may be text pasted into the message above "
    "it, not a message of its own.";

// The functions that take counts, years or excerpts. Which numbers are grouped and which are plain
// is decided in WhatsAppStrings.cpp.
std::string tooLargeText(std::int64_t megabytes);
std::string unsupportedCalendarText(std::int64_t year);
std::string unreadableFormatText(std::string_view example);
std::string unreadLinesNote(std::int64_t count, std::int64_t firstLine);
std::string futureDatesNote(std::int64_t count, std::int64_t line, std::string_view written, std::string_view readAs);
std::string outOfOrderChatNote(std::int64_t count, std::int64_t line, std::string_view written);
std::string oneMessageNamesText(std::string_view list, std::int64_t more);
std::string timeZoneNote(std::string_view zone);
std::string dateOrderNote(WhatsAppDateOrder order, std::string_view basis);
std::string previewSummary(std::int64_t messages, std::int64_t people, bool isZip, std::int64_t attachments);

}  // namespace courtleaf::WhatsAppStrings

namespace courtleaf {

// An example date from the file's headers, shown with the date-order question.
struct WhatsAppExampleDate {
    // first and second are the two leading numbers of a header date as written. Which one is the
    // day is the open question.
    std::int64_t first = 0;
    std::int64_t second = 0;
    std::int64_t year = 0;
    // A header string kept with the example date. Only the defaulted equality uses it here.
    std::string header;

    std::string text() const;
    std::string question() const;
    std::string dayFirstLabel() const;
    std::string monthFirstLabel() const;

    // Equality compares all four fields, header included, so two examples with the same numbers
    // but different headers are unequal.
    friend bool operator==(const WhatsAppExampleDate&, const WhatsAppExampleDate&) = default;
};

// "January" ... from the month symbols of en_US; "month 13" outside 1-12.
std::string englishMonthName(std::int64_t month);
// 1st, 2nd, 3rd, 4th, 11th, 12th, 13th, 21st, 111th.
std::string englishOrdinal(std::int64_t number);

}  // namespace courtleaf
