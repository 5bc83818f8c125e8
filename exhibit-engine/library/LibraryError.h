#pragma once

#include <exception>
#include <optional>
#include <ostream>
#include <string>

// The one failure that leaves the message library, with the sentence the user
// reads, and the conversions of the failures of the layers below.
namespace courtleaf {

// A failure of a system call: its errno, a text, and optionally the failure
// that lies under it (a write error whose cause was a full disk, say). An
// errno of 0 means the failure has no code of its own, only its underlying one.
class PlatformError : public std::exception {
public:
    PlatformError(int errorNumber, std::string message, std::exception_ptr underlying = nullptr);

    int errorNumber() const { return errorNumber_; }
    const std::exception_ptr& underlying() const { return underlying_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int errorNumber_;
    std::string message_;
    std::exception_ptr underlying_;
};

class LibraryError : public std::exception {
public:
    enum class Case {
        backupUnreadable,
        messagesUnreadable,
        exportFailed,
        whatsAppImport,
        noAccess,
        wrongPassword,
        passwordRequired,
        sourceNotFound,
        conversationNotFound,
        nothingToExport,
    };

    static LibraryError backupUnreadable(std::string detail);
    static LibraryError messagesUnreadable(std::string detail);
    static LibraryError exportFailed(std::string reason);
    static LibraryError whatsAppImport(std::string reason, std::optional<std::string> title);
    static LibraryError noAccess();
    static LibraryError wrongPassword();
    static LibraryError passwordRequired();
    static LibraryError sourceNotFound();
    static LibraryError conversationNotFound();
    static LibraryError nothingToExport();

    Case kind() const { return case_; }
    // The detail of the two unreadable cases; the reason of exportFailed and whatsAppImport.
    const std::string& detail() const { return text_; }
    const std::string& reason() const { return text_; }
    const std::optional<std::string>& title() const { return title_; }

    // The sentence the user reads.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and equal payloads; texts compare canonically.
    friend bool operator==(const LibraryError& a, const LibraryError& b);

    // Any failure met while opening, validating or reading a source.
    static LibraryError wrapping(const std::exception_ptr& error, bool inBackup);
    static LibraryError wrapping(const std::exception& error, bool inBackup);
    // The lower-case detail sentence of a failure to open or read a database.
    static std::string databaseDetail(const std::exception_ptr& error);
    static std::string databaseDetail(const std::exception& error);
    // Any failure that ended an export run.
    static LibraryError exportFailure(const std::exception_ptr& error);

private:
    LibraryError(Case c, std::string text, std::optional<std::string> title);
    Case case_;
    std::string text_;
    std::optional<std::string> title_;
    std::string description_;
};

void PrintTo(const LibraryError& error, std::ostream* out);

// The text a failure shows: its own message, else what().
std::string errorText(const std::exception& error);
std::string errorText(const std::exception_ptr& error);

}  // namespace courtleaf
