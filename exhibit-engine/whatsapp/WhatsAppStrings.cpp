/*
 * Builds the English texts that need numbers or excerpts put in, and the month names and ordinals
 * used by the date-order question. Each function joins fixed text with its arguments: counts shown
 * in the import window go through platform::text::groupedInteger, other numbers through
 * std::to_string. Month names come from ICU's en_US DateFormatSymbols. They are read once into a
 * function-local static and reused by every WhatsAppExampleDate label.
 */
#include "exhibit-engine/whatsapp/WhatsAppStrings.h"

#include <vector>

#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>

#include "platform/TextUnicode.h"

namespace courtleaf::WhatsAppStrings {

using std::to_string;

// Only megabytes is grouped, by the default locale; for example, 1234 may show as "1,234". The 300
// MB figure is fixed text, and no limit is checked here.
std::string tooLargeText(std::int64_t megabytes) {
    return "The chat text in this file is " + platform::text::groupedInteger(megabytes) +
           " MB, more than the 300 MB Courtleaf reads. A WhatsApp chat is far smaller than that, even after many "
           "years. Export a shorter period or one chat at a time.";
}

// The year is plain decimal, with no grouping, so a year such as 1445 shows as written.
std::string unsupportedCalendarText(std::int64_t year) {
    return "The dates in this file use a calendar Courtleaf cannot read (a year written as " + to_string(year) +
           "). On the phone, change the calendar to Gregorian (Settings > General > Language & Region), export the "
           "chat again and import the new file.";
}

// The example is placed between curly quotes exactly as given, with no trimming or shortening.
std::string unreadableFormatText(std::string_view example) {
    return "This looks like a WhatsApp chat, but its dates are written in a way Courtleaf cannot take apart "
           "(\u201c" +
           std::string(example) +
           "\u201d), so it was not imported rather than guessed. On the phone, set the date format to numbers, in "
           "Settings under Language & Region (or Date & Time on Android), export the chat again and import the new "
           "file. The chat itself is not affected.";
}

// firstLine is printed as passed, so the caller decides how lines are numbered.
std::string unreadLinesNote(std::int64_t count, std::int64_t firstLine) {
    return to_string(count) +
           " line(s) look like the start of a message but could not be read, so they are shown inside the message "
           "above them with no sender or time of their own. No words were dropped. The first one is on line " +
           to_string(firstLine) + " of the file. Check these against the phone.";
}

// Only `written` is put in quotes; `readAs` follows unquoted.
std::string futureDatesNote(std::int64_t count, std::int64_t line, std::string_view written, std::string_view readAs) {
    return to_string(count) + " message(s) have a date in the future. Line " + to_string(line) +
           " of the file says \u201c" + std::string(written) + "\u201d, read as " + std::string(readAs) +
           ". A date cannot be later than today, so the date format may have been read wrongly: check the first and "
           "last messages against the phone, and set the format by hand if they are wrong.";
}

std::string outOfOrderChatNote(std::int64_t count, std::int64_t line, std::string_view written) {
    return to_string(count) +
           " message(s) are out of time order; a pasted text may have been read as a message, or the date order may "
           "be wrong. A date-shaped line inside a message cannot always be told from a real message. First one, "
           "line " +
           to_string(line) + " of the file: \u201c" + std::string(written) + "\u201d. Each is marked where it appears.";
}

// The "and N more" clause is added only when more is 1 or above. For example, list "Ann, Bo" with
// more 2 gives "...: Ann, Bo and 2 more. If one...". With more 0 the list stands alone.
std::string oneMessageNamesText(std::string_view list, std::int64_t more) {
    std::string text = "These names appear on one message only: " + std::string(list);
    if (more >= 1) text += " and " + to_string(more) + " more";
    return text + ". If one of them did not take part in this chat, that line may be text pasted into a message "
                  "above it.";
}

std::string timeZoneNote(std::string_view zone) {
    return "The times in a WhatsApp export file have no time zone. Courtleaf read them as local time in " +
           std::string(zone) + ".";
}

// pattern(order) gives the text of the date order, and basis is shown in brackets after it.
std::string dateOrderNote(WhatsAppDateOrder order, std::string_view basis) {
    return "Date order in the export file: " + std::string(pattern(order)) + " (" + std::string(basis) + ").";
}

// Singular and plural are chosen by the count itself. For example, messages 1, people 3, isZip
// false and attachments 0 give "1 message, 3 people, from a text file". People are not grouped.
std::string previewSummary(std::int64_t messages, std::int64_t people, bool isZip, std::int64_t attachments) {
    std::string text = platform::text::groupedInteger(messages) + " message" + (messages == 1 ? "" : "s") + ", " +
                       to_string(people) + " " + (people == 1 ? "person" : "people") + ", from " +
                       (isZip ? "a .zip" : "a text file");
    // The attachment clause appears only for 1 or more. For example, attachments 1 adds " with 1
    // attached file".
    if (attachments >= 1)
        text += " with " + platform::text::groupedInteger(attachments) + " attached file" +
                (attachments == 1 ? "" : "s");
    return text;
}

}  // namespace courtleaf::WhatsAppStrings

namespace courtleaf {

namespace {

// The lambda runs once for the life of the process. If ICU fails, the vector stays empty for good,
// and englishMonthName then falls back to "month N".
const std::vector<std::string>& englishMonthSymbols() {
    static const std::vector<std::string> symbols = [] {
        std::vector<std::string> out;
        UErrorCode status = U_ZERO_ERROR;
        icu::DateFormatSymbols format(icu::Locale("en_US"), status);
        if (U_FAILURE(status)) return out;
        int32_t count = 0;
        // getMonths returns an array owned by `format`, so each name is copied to UTF-8 before
        // `format` goes out of scope.
        const icu::UnicodeString* months = format.getMonths(count);
        for (int32_t i = 0; i < count; ++i) {
            std::string name;
            months[i].toUTF8String(name);
            out.push_back(name);
        }
        return out;
    }();
    return symbols;
}

}  // namespace

std::string englishMonthName(std::int64_t month) {
    const auto& symbols = englishMonthSymbols();
    // The fallback covers months outside 1-12 and a symbol table shorter than 12. For example, 13
    // gives "month 13".
    if (month < 1 || month > 12 || symbols.size() < 12) return "month " + std::to_string(month);
    return symbols[static_cast<std::size_t>(month - 1)];
}

std::string englishOrdinal(std::int64_t number) {
    // The double modulo keeps lastTwo in 0..99 even when number is negative. For example, 112
    // gives lastTwo 12 and last 2.
    const std::int64_t lastTwo = ((number % 100) + 100) % 100;
    const std::int64_t last = lastTwo % 10;
    const char* suffix = "th";
    // 11, 12 and 13 keep "th" whatever their last digit, so 112 gives "112th" while 122 gives
    // "122nd".
    if (lastTwo < 11 || lastTwo > 13) {
        if (last == 1) suffix = "st";
        else if (last == 2) suffix = "nd";
        else if (last == 3) suffix = "rd";
    }
    return std::to_string(number) + suffix;
}

// The numbers are not zero-padded, so first 5 and second 3 give "5/3/" followed by the year.
std::string WhatsAppExampleDate::text() const {
    return std::to_string(first) + "/" + std::to_string(second) + "/" + std::to_string(year);
}

// The question offers both readings: first as the day with second as the month, then first as the
// month with second as the day. With first 25 and second 3, the second reading becomes "month 25
// 3rd", because 25 has no month name.
std::string WhatsAppExampleDate::question() const {
    return "Is " + text() + " the " + englishOrdinal(first) + " of " + englishMonthName(second) + " or " +
           englishMonthName(first) + " " + englishOrdinal(second) + "?";
}

// Here `first` is the day and `second` is the month.
std::string WhatsAppExampleDate::dayFirstLabel() const {
    return "Day first (" + std::to_string(first) + " " + englishMonthName(second) + " " + std::to_string(year) + ")";
}

// Here `first` is the month and `second` is the day.
std::string WhatsAppExampleDate::monthFirstLabel() const {
    return "Month first (" + englishMonthName(first) + " " + std::to_string(second) + ", " + std::to_string(year) +
           ")";
}

}  // namespace courtleaf
