#pragma once

#include <cstdint>
#include <exception>
#include <string>

// The failures of the iPhone backup reader. The two that reach the user,
// BackupLocatorError and IPhoneBackupError, answer a fixed English sentence
// (message()); every one also has a case form (caseText()): the case name with
// its values in parentheses, each labelled where the case labels it and texts
// in double quotes, e.g. fileNotFound(domain: "HomeDomain", relativePath: "x"),
// commonCrypto(-4300), io("cannot create a"), integrityCheckFailed. That form
// is what other messages show when they carry one of these errors.
namespace courtleaf {

class BackupLocatorError : public std::exception {
public:
    enum class Case { permissionDenied, unreadable, notABackup };

    static BackupLocatorError permissionDenied(std::string path);
    static BackupLocatorError unreadable(std::string path, std::string reason);
    static BackupLocatorError notABackup(std::string path);

    Case kind() const { return case_; }
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }  // unreadable only

    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    std::string caseText() const;

    friend bool operator==(const BackupLocatorError& a, const BackupLocatorError& b) {
        return a.case_ == b.case_ && a.path_ == b.path_ && a.reason_ == b.reason_;
    }

private:
    BackupLocatorError(Case c, std::string path, std::string reason);
    Case case_;
    std::string path_, reason_, message_;
};

class IPhoneBackupError : public std::exception {
public:
    enum class Case {
        missingManifest,
        invalidKeyBag,
        manifestUnreadable,
        fileNotFound,
        notARegularFile,
        missingFileData,
        invalidFileID,
        fileKeyUnavailable,
        extractionFailed,
        passwordRequired,
        wrongPassword,
        closed,
    };

    static IPhoneBackupError missingManifest(std::string name);
    static IPhoneBackupError invalidKeyBag(std::string detail);
    static IPhoneBackupError manifestUnreadable(std::string detail);
    static IPhoneBackupError fileNotFound(std::string domain, std::string relativePath);
    static IPhoneBackupError notARegularFile(std::string domain, std::string relativePath);
    static IPhoneBackupError missingFileData(std::string fileID);
    static IPhoneBackupError invalidFileID(std::string identifier);
    static IPhoneBackupError fileKeyUnavailable(std::string fileID, std::string reason);
    static IPhoneBackupError extractionFailed(std::string fileID, std::string reason);
    static IPhoneBackupError passwordRequired();
    static IPhoneBackupError wrongPassword();
    static IPhoneBackupError closed();

    Case kind() const { return case_; }
    // missingManifest's name, invalidKeyBag's and manifestUnreadable's detail,
    // invalidFileID's identifier, the file id of the fileID cases.
    const std::string& detail() const { return detail_; }
    const std::string& domain() const { return domain_; }
    const std::string& relativePath() const { return relativePath_; }
    const std::string& reason() const { return reason_; }

    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    std::string caseText() const;

    friend bool operator==(const IPhoneBackupError& a, const IPhoneBackupError& b) {
        return a.case_ == b.case_ && a.detail_ == b.detail_ && a.domain_ == b.domain_ &&
               a.relativePath_ == b.relativePath_ && a.reason_ == b.reason_;
    }

private:
    explicit IPhoneBackupError(Case c) : case_(c) {}
    void compose();
    Case case_;
    std::string detail_, domain_, relativePath_, reason_, message_;
};

class BackupCryptoError : public std::exception {
public:
    enum class Case { invalidKeyLength, invalidInputLength, commonCrypto, io, integrityCheckFailed };

    // The status codes the cryptography reports: a context or set-up failure,
    // and a failure while data passes through.
    static constexpr std::int32_t paramError = -4300;
    static constexpr std::int32_t decodeError = -4304;

    static BackupCryptoError invalidKeyLength(std::int64_t length);
    static BackupCryptoError invalidInputLength(std::int64_t length);
    static BackupCryptoError commonCrypto(std::int32_t status);
    static BackupCryptoError io(std::string text);
    static BackupCryptoError integrityCheckFailed();

    Case kind() const { return case_; }
    std::int64_t value() const { return value_; }  // the length or status
    const std::string& text() const { return text_; }  // io

    // The case form, which is also what() (this error has no message of its own).
    const std::string& caseText() const { return form_; }
    const char* what() const noexcept override { return form_.c_str(); }

    friend bool operator==(const BackupCryptoError& a, const BackupCryptoError& b) {
        return a.case_ == b.case_ && a.value_ == b.value_ && a.text_ == b.text_;
    }

private:
    BackupCryptoError(Case c, std::int64_t value, std::string text);
    Case case_;
    std::int64_t value_;
    std::string text_, form_;
};

// A failure of the catalogue connection: SQLite's own message.
class BackupSQLiteFailure : public std::exception {
public:
    explicit BackupSQLiteFailure(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    friend bool operator==(const BackupSQLiteFailure& a, const BackupSQLiteFailure& b) {
        return a.message_ == b.message_;
    }

private:
    std::string message_;
};

// A text in double quotes, as case forms show texts.
std::string quotedText(const std::string& text);

// The diagnostic text of any failure placed inside another message: the
// case form of the backup reader's own errors, a file or SQLite error's own
// description, the message of an error that has one, what() otherwise.
std::string describeError(const std::exception& error);

}  // namespace courtleaf
