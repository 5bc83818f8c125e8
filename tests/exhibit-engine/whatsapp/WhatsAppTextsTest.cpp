/*
 * Tests the texts users see during a WhatsApp import: error titles and descriptions, fixed strings
 * and notes, the preview summary, the date-order question and the raw strings of the choice enums.
 * Tests that format numbers pin the ICU locale with ScopedICULocale, so the grouping separators in
 * the expected texts hold whatever the machine's locale is. Quotes, apostrophes and ellipses are
 * written as UTF-8 escapes, so the checks compare exact bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "exhibit-engine/whatsapp/WhatsAppChoices.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppStrings.h"
#include "support/ICULocale.h"

using namespace courtleaf;
using E = WhatsAppImportError;

TEST(WhatsAppImportError, TitlesAndDescriptions) {
    // en_US fixes the number format used inside the texts.
    testsupport::ScopedICULocale locale("en_US");
    struct Case {
        E error;
        std::string title, description;
    };
    // Of the zipProblem details shown, only the exact "the chat text is not plausible" gets the
    // tight-packing text; "implausible compression ratio" and "Not Plausible" fall back to the
    // damaged-zip text. An empty marker list still prints empty parentheses.
    const Case cases[] = {
        {E::notReadable("permission denied"), "This file could not be opened",
         "The file could not be read (permission denied)."},
        {E::unsupportedTimeMarkers({"xyz", "abc"}), "The times cannot be read",
         "The times in this file use a word Courtleaf does not know (xyz, abc), so it will not guess the time. Say "
         "what the word means in the import window."},
        {E::unsupportedTimeMarkers({}), "The times cannot be read",
         "The times in this file use a word Courtleaf does not know (), so it will not guess the time. Say what the "
         "word means in the import window."},
        {E::severalChatFiles({"a.txt", "b.txt"}), "Choose one chat",
         "This holds more than one chat (a.txt, b.txt). Choose the .txt of the chat you want, on its own."},
        {E::zipProblem("the chat text is not plausible"), "This .zip cannot be opened safely",
         "The chat text in this .zip is packed far tighter than a real WhatsApp chat ever is, so Courtleaf did not "
         "open it. If the file came from WhatsApp, export the chat again and choose the new file."},
        {E::zipProblem("implausible compression ratio"), "This .zip is damaged",
         "This .zip looks damaged or incomplete. Export the chat from WhatsApp again, or copy the file again from "
         "your phone, and try once more."},
        {E::zipProblem("Not Plausible"), "This .zip is damaged", std::string(WhatsAppStrings::zipDamagedText)},
        {E::unsupportedCalendar(3012), "The dates cannot be read",
         "The dates in this file use a calendar Courtleaf cannot read (a year written as 3012). On the phone, change "
         "the calendar to Gregorian (Settings > General > Language & Region), export the chat again and import the "
         "new file."},
        {E::unreadableFormat("31 Dec 2025 21:05"), "The dates cannot be read",
         "This looks like a WhatsApp chat, but its dates are written in a way Courtleaf cannot take apart "
         "(\u201c31 Dec 2025 21:05\u201d), so it was not imported rather than guessed. On the phone, set the date "
         "format to numbers, in Settings under Language & Region (or Date & Time on Android), export the chat again "
         "and import the new file. The chat itself is not affected."},
        {E::noMessages(), "No chat found in this file",
         "No WhatsApp messages were found in this file. Check that it is a chat export (.txt) or the .zip from "
         "Export Chat. Chats exported as \u201cWithout media\u201d still contain text."},
        {E::dateOrderRequired(), "Choose the date order",
         "The date order of this file is not clear. Choose it and import again."},
        {E::noChatInArchive(), "No chat found in this file",
         "This .zip has no chat text file (.txt) in it. Export the chat again from WhatsApp and choose the file it "
         "makes."},
        {E::fileChanged(), "The file has changed",
         "The file has changed since it was imported, so what would be printed no longer matches what was read. "
         "Remove the chat from the list and import the file again."},
    };
    // what() must give the same text as message(), so callers that only see a std::exception still
    // get the description.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.title(), c.title);
        EXPECT_EQ(c.error.message(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
    EXPECT_NE(E::noMessages().message(), E::noChatInArchive().message());
    // Equality depends on the detail as well as the kind of error.
    EXPECT_EQ(E::zipProblem("a"), E::zipProblem("a"));
    EXPECT_FALSE(E::zipProblem("a") == E::zipProblem("b"));
    EXPECT_FALSE(E::noMessages() == E::noChatInArchive());
}

// A megabyte here is 1,000,000 bytes, and any remainder rounds up. For example, 300,000,001 bytes
// gives 301, exactly 300,000,000 gives 300, and 1 byte gives 1. 1,204,000,000 shows the en_US
// grouping comma.
TEST(WhatsAppImportError, TooLargeRoundsUpToWholeMegabytes) {
    testsupport::ScopedICULocale locale("en_US");
    const auto text = [](std::string mb) {
        return "The chat text in this file is " + mb +
               " MB, more than the 300 MB Courtleaf reads. A WhatsApp chat is far smaller than that, even after many "
               "years. Export a shorter period or one chat at a time.";
    };
    EXPECT_EQ(E::tooLarge(300000001).message(), text("301"));
    EXPECT_EQ(E::tooLarge(300000000).message(), text("300"));
    EXPECT_EQ(E::tooLarge(1).message(), text("1"));
    EXPECT_EQ(E::tooLarge(1204000000).message(), text("1,204"));
    EXPECT_EQ(E::tooLarge(1).title(), "This file is too large");
}

TEST(WhatsAppStrings, FixedTextsAndTypography) {
    // E2 80 A6 is the ellipsis; the later checks use E2 80 99 for the apostrophe and E2 80 9C/9D
    // for curly double quotes.
    EXPECT_EQ(WhatsAppStrings::importCommand, "Import WhatsApp Chat\xE2\x80\xA6");
    EXPECT_EQ(WhatsAppStrings::sourceKindName, "WhatsApp chat export file");
    // The last 20 bytes are "the sender’s name.": 10 + 3 for the apostrophe + 7.
    EXPECT_EQ(WhatsAppStrings::ownerHelp.substr(WhatsAppStrings::ownerHelp.size() - 20), "the sender\xE2\x80\x99s name.");
    EXPECT_NE(WhatsAppStrings::exportProvenance.find("\xE2\x80\x9C" "Export chat\xE2\x80\x9D function"),
              std::string_view::npos);
    for (auto note : {WhatsAppStrings::embeddedHeaderNote, WhatsAppStrings::futureDateNote,
                      WhatsAppStrings::outOfOrderNote})
        EXPECT_EQ(note.substr(0, 15), "Courtleaf note:");
    EXPECT_EQ(WhatsAppStrings::timeZoneNote("Europe/Berlin"),
              "The times in a WhatsApp export file have no time zone. Courtleaf read them as local time in "
              "Europe/Berlin.");
    EXPECT_EQ(WhatsAppStrings::dateOrderNote(WhatsAppDateOrder::monthDayYear, "chosen by the user"),
              "Date order in the export file: month/day/year (chosen by the user).");
    // A count of 0 lists the given names and adds nothing.
    EXPECT_EQ(WhatsAppStrings::oneMessageNamesText("\u201cSam\u201d (line 14), \u201cDr. K\u201d (line 230)", 0),
              "These names appear on one message only: \u201cSam\u201d (line 14), \u201cDr. K\u201d (line 230). If "
              "one of them did not take part in this chat, that line may be text pasted into a message above it.");
    // A count of 2 appends "and 2 more" to the list before the rest of the sentence.
    EXPECT_EQ(WhatsAppStrings::oneMessageNamesText("x", 2).substr(0, 55), "These names appear on one message only: x and 2 more. I");
    EXPECT_EQ(WhatsAppStrings::unreadLinesNote(3, 17),
              "3 line(s) look like the start of a message but could not be read, so they are shown inside the message "
              "above them with no sender or time of their own. No words were dropped. The first one is on line 17 of "
              "the file. Check these against the phone.");
}

TEST(WhatsAppStrings, PreviewSummaryGroupsCounts) {
    testsupport::ScopedICULocale locale("en_US");
    // Singular forms appear at count 1. Under de_DE the grouping mark becomes a period while the
    // words stay English.
    EXPECT_EQ(WhatsAppStrings::previewSummary(1204, 3, true, 57),
              "1,204 messages, 3 people, from a .zip with 57 attached files");
    EXPECT_EQ(WhatsAppStrings::previewSummary(1, 1, false, 0), "1 message, 1 person, from a text file");
    EXPECT_EQ(WhatsAppStrings::previewSummary(0, 0, true, 1), "0 messages, 0 people, from a .zip with 1 attached file");
    testsupport::ScopedICULocale german("de_DE");
    EXPECT_EQ(WhatsAppStrings::previewSummary(1204, 2, false, 0), "1.204 messages, 2 people, from a text file");
}

TEST(WhatsAppExampleDate, QuestionLabelsAndOrdinals) {
    // Built from the two leading numbers, the year and the header. text() keeps only the date
    // before the comma, and question() reads the first number as the day in one option and as the
    // month in the other.
    const WhatsAppExampleDate example{3, 4, 2024, "3/4/2024, 10:00"};
    EXPECT_EQ(example.text(), "3/4/2024");
    EXPECT_EQ(example.question(), "Is 3/4/2024 the 3rd of April or March 4th?");
    EXPECT_EQ(example.dayFirstLabel(), "Day first (3 April 2024)");
    EXPECT_EQ(example.monthFirstLabel(), "Month first (March 4, 2024)");
    EXPECT_EQ((WhatsAppExampleDate{11, 12, 2024, ""}).question(), "Is 11/12/2024 the 11th of December or November 12th?");
    // 13 is no month, so englishMonthName falls back to "month 13", as the checks further down
    // also show.
    EXPECT_EQ((WhatsAppExampleDate{13, 2, 2024, ""}).question(), "Is 13/2/2024 the 13th of February or month 13 2nd?");
    // 11 to 13 and 111 take "th" despite ending in 1, 2 or 3; 0 also takes "th".
    const std::pair<int, const char*> ordinals[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},
                                                    {11, "11th"}, {12, "12th"}, {13, "13th"}, {21, "21st"},
                                                    {22, "22nd"}, {23, "23rd"}, {111, "111th"}, {0, "0th"}};
    for (auto [n, text] : ordinals) EXPECT_EQ(englishOrdinal(n), text);
    EXPECT_EQ(englishMonthName(1), "January");
    EXPECT_EQ(englishMonthName(12), "December");
    EXPECT_EQ(englishMonthName(0), "month 0");
    EXPECT_EQ(englishMonthName(13), "month 13");
}

TEST(WhatsAppChoices, RawValuesLabelsAndMasks) {
    // Every listed value survives toString and back. A differently spelled or empty string gives
    // no value.
    for (auto c : allDayPeriodChoices) EXPECT_EQ(dayPeriodChoiceFromString(toString(c)), c);
    for (auto c : allCalendarChoices) EXPECT_EQ(calendarChoiceFromString(toString(c)), c);
    for (auto c : allDateOrders) EXPECT_EQ(dateOrderFromString(toString(c)), c);
    EXPECT_FALSE(dateOrderFromString("DayMonthYear"));
    EXPECT_FALSE(calendarChoiceFromString(""));
    EXPECT_EQ(title(WhatsAppDayPeriodChoice::notATimeWord), "Not about the time of day (24-hour clock)");
    EXPECT_EQ(title(WhatsAppCalendarChoice::buddhist), "Buddhist (2567)");
    EXPECT_EQ(title(WhatsAppDateOrder::yearMonthDay), "Year / month / day (for example 2025-12-31)");
    EXPECT_EQ(pattern(WhatsAppDateOrder::dayMonthYear), "day/month/year");
    // The night mask sets bits 0 to 5 and 18 to 23; the midday mask sets bits 10 to 15.
    EXPECT_EQ(hourMask(WhatsAppDayPeriodChoice::night), 0xfc003fu);
    EXPECT_EQ(hourMask(WhatsAppDayPeriodChoice::midday), 0x00fc00u);
}
