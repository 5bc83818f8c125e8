#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

// The one failure of the WhatsApp side: a chat that cannot be imported as a
// whole. Each case carries its details and answers a short title and the
// longer text that tells the user what to do (message()).
namespace courtleaf {

class WhatsAppImportError : public std::exception {
public:
    enum class Case {
        notReadable,             // detail
        tooLarge,                // number: byte count
        unsupportedTimeMarkers,  // list: the words
        severalChatFiles,        // list: the file names
        zipProblem,              // detail
        unsupportedCalendar,     // number: the year as written
        unreadableFormat,        // detail: the example header text
        noMessages,
        dateOrderRequired,
        noChatInArchive,
        fileChanged,
    };

    static WhatsAppImportError notReadable(std::string detail);
    static WhatsAppImportError tooLarge(std::int64_t bytes);
    static WhatsAppImportError unsupportedTimeMarkers(std::vector<std::string> words);
    static WhatsAppImportError severalChatFiles(std::vector<std::string> names);
    static WhatsAppImportError zipProblem(std::string detail);
    static WhatsAppImportError unsupportedCalendar(std::int64_t year);
    static WhatsAppImportError unreadableFormat(std::string example);
    static WhatsAppImportError noMessages();
    static WhatsAppImportError dateOrderRequired();
    static WhatsAppImportError noChatInArchive();
    static WhatsAppImportError fileChanged();

    Case errorCase() const { return case_; }
    const std::string& detail() const { return detail_; }
    std::int64_t number() const { return number_; }
    const std::vector<std::string>& list() const { return list_; }

    std::string title() const;
    // The long text the user reads (the description).
    std::string message() const;
    const char* what() const noexcept override { return what_.c_str(); }

    friend bool operator==(const WhatsAppImportError& a, const WhatsAppImportError& b) {
        return a.case_ == b.case_ && a.detail_ == b.detail_ && a.number_ == b.number_ && a.list_ == b.list_;
    }

private:
    WhatsAppImportError(Case c, std::string detail, std::int64_t number, std::vector<std::string> list);

    Case case_;
    std::string detail_;
    std::int64_t number_ = 0;
    std::vector<std::string> list_;
    std::string what_;
};

}  // namespace courtleaf
