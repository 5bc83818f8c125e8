/*
 * Builds the errors of a chat import and turns each one into a title and a message for the user.
 * Each factory fills in one case with the one field it needs: a text detail, a number (a byte
 * count or a year) or a list of words or names. The other fields stay empty or zero. The
 * constructor stores the message as what_ once, so later text reflects the fields as they were
 * then. title() and message() switch on the same case, and for a zip problem both choose the
 * unsafe or the damaged wording by the same detail test, so the two always agree.
 */
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"

#include "exhibit-engine/whatsapp/WhatsAppStrings.h"
#include "platform/Text.h"

namespace courtleaf {

namespace {

// A plain, case-sensitive substring search: any detail that contains "not plausible" anywhere
// counts, and any other wording reads as a damaged zip.
bool namesImplausibleZip(const std::string& detail) { return detail.find("not plausible") != std::string::npos; }

}  // namespace

WhatsAppImportError::WhatsAppImportError(Case c, std::string detail, std::int64_t number,
                                         std::vector<std::string> list)
    : case_(c), detail_(std::move(detail)), number_(number), list_(std::move(list)) {
    // Runs in the body, after the initializer list has set every field that message() reads.
    what_ = message();
}

WhatsAppImportError WhatsAppImportError::notReadable(std::string detail) {
    return {Case::notReadable, std::move(detail), 0, {}};
}
// The raw byte count is kept in number_. message() turns it into megabytes.
WhatsAppImportError WhatsAppImportError::tooLarge(std::int64_t bytes) { return {Case::tooLarge, {}, bytes, {}}; }
WhatsAppImportError WhatsAppImportError::unsupportedTimeMarkers(std::vector<std::string> words) {
    return {Case::unsupportedTimeMarkers, {}, 0, std::move(words)};
}
WhatsAppImportError WhatsAppImportError::severalChatFiles(std::vector<std::string> names) {
    return {Case::severalChatFiles, {}, 0, std::move(names)};
}
WhatsAppImportError WhatsAppImportError::zipProblem(std::string detail) {
    return {Case::zipProblem, std::move(detail), 0, {}};
}
// The year is kept in number_ for unsupportedCalendarText.
WhatsAppImportError WhatsAppImportError::unsupportedCalendar(std::int64_t year) {
    return {Case::unsupportedCalendar, {}, year, {}};
}
// The unreadable example line travels in detail_.
WhatsAppImportError WhatsAppImportError::unreadableFormat(std::string example) {
    return {Case::unreadableFormat, std::move(example), 0, {}};
}
WhatsAppImportError WhatsAppImportError::noMessages() { return {Case::noMessages, {}, 0, {}}; }
WhatsAppImportError WhatsAppImportError::dateOrderRequired() { return {Case::dateOrderRequired, {}, 0, {}}; }
WhatsAppImportError WhatsAppImportError::noChatInArchive() { return {Case::noChatInArchive, {}, 0, {}}; }
WhatsAppImportError WhatsAppImportError::fileChanged() { return {Case::fileChanged, {}, 0, {}}; }

std::string WhatsAppImportError::title() const {
    switch (case_) {
        case Case::notReadable: return "This file could not be opened";
        case Case::tooLarge: return "This file is too large";
        case Case::unsupportedTimeMarkers: return "The times cannot be read";
        case Case::severalChatFiles: return "Choose one chat";
        case Case::zipProblem:
            return namesImplausibleZip(detail_) ? "This .zip cannot be opened safely" : "This .zip is damaged";
        case Case::unsupportedCalendar: return "The dates cannot be read";
        case Case::unreadableFormat: return "The dates cannot be read";
        case Case::noMessages: return "No chat found in this file";
        case Case::dateOrderRequired: return "Choose the date order";
        case Case::noChatInArchive: return "No chat found in this file";
        case Case::fileChanged: return "The file has changed";
    }
    // Reached only for a case value outside the listed enumerators, which gets an empty title.
    return {};
}

std::string WhatsAppImportError::message() const {
    switch (case_) {
        case Case::notReadable: return "The file could not be read (" + detail_ + ").";
        case Case::tooLarge: {
            // Whole megabytes of 1,000,000 bytes, rounded up.
            const std::int64_t megabytes = number_ / 1000000 + (number_ % 1000000 > 0 ? 1 : 0);
            // For example, 2,500,001 bytes gives 2 + 1 = 3, while 3,000,000 bytes gives exactly 3
            // and 0 bytes gives 0.
            return WhatsAppStrings::tooLargeText(megabytes);
        }
        case Case::unsupportedTimeMarkers:
            // The unknown words are joined as given, separated by ", ". An empty list leaves empty
            // parentheses.
            return "The times in this file use a word Courtleaf does not know (" + platform::text::joined(list_, ", ") +
                   "), so it will not guess the time. Say what the word means in the import window.";
        case Case::severalChatFiles:
            return "This holds more than one chat (" + platform::text::joined(list_, ", ") +
                   "). Choose the .txt of the chat you want, on its own.";
        case Case::zipProblem:
            return std::string(namesImplausibleZip(detail_) ? WhatsAppStrings::zipUnsafeText
                                                            : WhatsAppStrings::zipDamagedText);
        case Case::unsupportedCalendar: return WhatsAppStrings::unsupportedCalendarText(number_);
        case Case::unreadableFormat: return WhatsAppStrings::unreadableFormatText(detail_);
        case Case::noMessages: return std::string(WhatsAppStrings::noMessagesText);
        case Case::dateOrderRequired: return "The date order of this file is not clear. Choose it and import again.";
        case Case::noChatInArchive:
            return "This .zip has no chat text file (.txt) in it. Export the chat again from WhatsApp and choose the "
                   "file it makes.";
        case Case::fileChanged: return std::string(WhatsAppStrings::fileChangedText);
    }
    // Like title(), this returns an empty message only for an unlisted case value.
    return {};
}

}  // namespace courtleaf
