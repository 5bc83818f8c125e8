/*
 * Builds the texts of the backup reader's error types and turns any exception into diagnostic
 * text. BackupLocatorError and BackupCryptoError fill their text in the private constructor that
 * each of their factories goes through. IPhoneBackupError's constructor sets only the case: each
 * factory first stores the fields for that case and then calls compose(), which reads them, so
 * that order is needed or the message would lack its values. describeError tests the known types
 * in a fixed order and falls back to what().
 */
#include "exhibit-engine/backup/BackupErrors.h"

#include <system_error>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SQLiteReaderError.h"
#include "exhibit-engine/sqlite/SafeFile.h"

namespace courtleaf {

// The text goes between double quotes as it is, with nothing escaped: abc becomes "abc".
std::string quotedText(const std::string& text) { return "\"" + text + "\""; }

// ---- BackupLocatorError

BackupLocatorError::BackupLocatorError(Case c, std::string path, std::string reason)
    : case_(c), path_(std::move(path)), reason_(std::move(reason)) {
    // The sentence is fixed per case; permissionDenied and notABackup never read reason_, which
    // their factories pass empty.
    switch (case_) {
    case Case::permissionDenied:
        message_ = "Courtleaf is not allowed to read " + path_ +
                   ". Grant Full Disk Access in System Settings > Privacy & Security, or choose a copy of the "
                   "backup folder.";
        break;
    case Case::unreadable: message_ = "The backup folder " + path_ + " could not be read: " + reason_; break;
    case Case::notABackup: message_ = path_ + " is not an iPhone backup folder."; break;
    }
}

BackupLocatorError BackupLocatorError::permissionDenied(std::string path) {
    return BackupLocatorError(Case::permissionDenied, std::move(path), {});
}
BackupLocatorError BackupLocatorError::unreadable(std::string path, std::string reason) {
    return BackupLocatorError(Case::unreadable, std::move(path), std::move(reason));
}
BackupLocatorError BackupLocatorError::notABackup(std::string path) {
    return BackupLocatorError(Case::notABackup, std::move(path), {});
}

// Labels each value by name: unreadable with path /b and reason r gives unreadable(path: "/b",
// reason: "r").
std::string BackupLocatorError::caseText() const {
    switch (case_) {
    case Case::permissionDenied: return "permissionDenied(path: " + quotedText(path_) + ")";
    case Case::unreadable:
        return "unreadable(path: " + quotedText(path_) + ", reason: " + quotedText(reason_) + ")";
    case Case::notABackup: return "notABackup(path: " + quotedText(path_) + ")";
    }
    // Reached only when case_ holds none of the listed enumerators; the result is then empty.
    return {};
}

// ---- IPhoneBackupError

IPhoneBackupError IPhoneBackupError::missingManifest(std::string name) {
    // Every field starts empty; compose must run after detail_ is set, since it copies the field
    // into the message.
    IPhoneBackupError e(Case::missingManifest);
    e.detail_ = std::move(name);
    e.compose();
    return e;
}
IPhoneBackupError IPhoneBackupError::invalidKeyBag(std::string detail) {
    IPhoneBackupError e(Case::invalidKeyBag);
    e.detail_ = std::move(detail);
    e.compose();
    return e;
}
IPhoneBackupError IPhoneBackupError::manifestUnreadable(std::string detail) {
    IPhoneBackupError e(Case::manifestUnreadable);
    e.detail_ = std::move(detail);
    e.compose();
    return e;
}
// Domain and path are kept apart so that equality and caseText see them separately; the message
// joins them with a slash, as in HomeDomain/x.
IPhoneBackupError IPhoneBackupError::fileNotFound(std::string domain, std::string relativePath) {
    IPhoneBackupError e(Case::fileNotFound);
    e.domain_ = std::move(domain);
    e.relativePath_ = std::move(relativePath);
    e.compose();
    return e;
}
IPhoneBackupError IPhoneBackupError::notARegularFile(std::string domain, std::string relativePath) {
    IPhoneBackupError e(Case::notARegularFile);
    e.domain_ = std::move(domain);
    e.relativePath_ = std::move(relativePath);
    e.compose();
    return e;
}
IPhoneBackupError IPhoneBackupError::missingFileData(std::string fileID) {
    IPhoneBackupError e(Case::missingFileData);
    e.detail_ = std::move(fileID);
    e.compose();
    return e;
}
IPhoneBackupError IPhoneBackupError::invalidFileID(std::string identifier) {
    IPhoneBackupError e(Case::invalidFileID);
    e.detail_ = std::move(identifier);
    e.compose();
    return e;
}
// The file id goes in detail_ and the reason in reason_; extractionFailed fills the same pair.
IPhoneBackupError IPhoneBackupError::fileKeyUnavailable(std::string fileID, std::string reason) {
    IPhoneBackupError e(Case::fileKeyUnavailable);
    e.detail_ = std::move(fileID);
    e.reason_ = std::move(reason);
    e.compose();
    return e;
}
IPhoneBackupError IPhoneBackupError::extractionFailed(std::string fileID, std::string reason) {
    IPhoneBackupError e(Case::extractionFailed);
    e.detail_ = std::move(fileID);
    e.reason_ = std::move(reason);
    e.compose();
    return e;
}
// No fields to set, but compose is still needed, or message_ and what() would stay empty.
IPhoneBackupError IPhoneBackupError::passwordRequired() {
    IPhoneBackupError e(Case::passwordRequired);
    e.compose();
    return e;
}
IPhoneBackupError IPhoneBackupError::wrongPassword() {
    IPhoneBackupError e(Case::wrongPassword);
    e.compose();
    return e;
}
IPhoneBackupError IPhoneBackupError::closed() {
    IPhoneBackupError e(Case::closed);
    e.compose();
    return e;
}

// Each case reads only its own fields: fileNotFound reads domain_ and relativePath_,
// passwordRequired none.
void IPhoneBackupError::compose() {
    switch (case_) {
    case Case::missingManifest: message_ = "The backup is incomplete: " + detail_ + " is missing."; break;
    case Case::invalidKeyBag: message_ = "The backup encryption data is not valid: " + detail_; break;
    case Case::manifestUnreadable: message_ = "The backup file index could not be read: " + detail_; break;
    case Case::fileNotFound:
        message_ = "The backup does not contain " + domain_ + "/" + relativePath_ + ".";
        break;
    case Case::notARegularFile: message_ = domain_ + "/" + relativePath_ + " is not a regular file."; break;
    case Case::missingFileData: message_ = "The backup is missing the data for file " + detail_ + "."; break;
    case Case::invalidFileID: message_ = "The backup contains an invalid file ID: " + detail_; break;
    case Case::fileKeyUnavailable:
        message_ = "The key for file " + detail_ + " is not available: " + reason_;
        break;
    case Case::extractionFailed: message_ = "File " + detail_ + " could not be extracted: " + reason_; break;
    case Case::passwordRequired:
        message_ = "This backup is encrypted. Enter the backup password set on the iPhone.";
        break;
    case Case::wrongPassword: message_ = "The backup password is not correct."; break;
    case Case::closed: message_ = "The backup has been closed."; break;
    }
}

// Single values stay unlabelled, as in missingManifest("name"); two-value cases label both, and
// cases without values give the bare name.
std::string IPhoneBackupError::caseText() const {
    switch (case_) {
    case Case::missingManifest: return "missingManifest(" + quotedText(detail_) + ")";
    case Case::invalidKeyBag: return "invalidKeyBag(" + quotedText(detail_) + ")";
    case Case::manifestUnreadable: return "manifestUnreadable(" + quotedText(detail_) + ")";
    case Case::fileNotFound:
        return "fileNotFound(domain: " + quotedText(domain_) + ", relativePath: " + quotedText(relativePath_) + ")";
    case Case::notARegularFile:
        return "notARegularFile(domain: " + quotedText(domain_) + ", relativePath: " + quotedText(relativePath_) +
               ")";
    case Case::missingFileData: return "missingFileData(fileID: " + quotedText(detail_) + ")";
    case Case::invalidFileID: return "invalidFileID(" + quotedText(detail_) + ")";
    case Case::fileKeyUnavailable:
        return "fileKeyUnavailable(fileID: " + quotedText(detail_) + ", reason: " + quotedText(reason_) + ")";
    case Case::extractionFailed:
        return "extractionFailed(fileID: " + quotedText(detail_) + ", reason: " + quotedText(reason_) + ")";
    case Case::passwordRequired: return "passwordRequired";
    case Case::wrongPassword: return "wrongPassword";
    case Case::closed: return "closed";
    }
    // Reached only when case_ holds none of the listed enumerators; the result is then empty.
    return {};
}

// ---- BackupCryptoError

BackupCryptoError::BackupCryptoError(Case c, std::int64_t value, std::string text)
    : case_(c), value_(value), text_(std::move(text)) {
    // form_ is built once here and also serves as what(); numbers appear in decimal, as in
    // commonCrypto(-4300).
    switch (case_) {
    case Case::invalidKeyLength: form_ = "invalidKeyLength(" + std::to_string(value_) + ")"; break;
    case Case::invalidInputLength: form_ = "invalidInputLength(" + std::to_string(value_) + ")"; break;
    case Case::commonCrypto: form_ = "commonCrypto(" + std::to_string(value_) + ")"; break;
    case Case::io: form_ = "io(" + quotedText(text_) + ")"; break;
    case Case::integrityCheckFailed: form_ = "integrityCheckFailed"; break;
    }
}

BackupCryptoError BackupCryptoError::invalidKeyLength(std::int64_t length) {
    return BackupCryptoError(Case::invalidKeyLength, length, {});
}
BackupCryptoError BackupCryptoError::invalidInputLength(std::int64_t length) {
    return BackupCryptoError(Case::invalidInputLength, length, {});
}
// The int32 status widens into value_, so commonCrypto(-4304) keeps its sign.
BackupCryptoError BackupCryptoError::commonCrypto(std::int32_t status) {
    return BackupCryptoError(Case::commonCrypto, status, {});
}
// io and integrityCheckFailed carry value 0, so equality between two of them rests on the case and
// the text.
BackupCryptoError BackupCryptoError::io(std::string text) { return BackupCryptoError(Case::io, 0, std::move(text)); }
BackupCryptoError BackupCryptoError::integrityCheckFailed() {
    return BackupCryptoError(Case::integrityCheckFailed, 0, {});
}

// ---- any error as text

std::string describeError(const std::exception& error) {
    // The first matching type wins: the reader's own three types give their case form, the next
    // four their message, a system_error the text of its error code, and anything else what().
    if (const auto* e = dynamic_cast<const IPhoneBackupError*>(&error)) return e->caseText();
    if (const auto* e = dynamic_cast<const BackupLocatorError*>(&error)) return e->caseText();
    if (const auto* e = dynamic_cast<const BackupCryptoError*>(&error)) return e->caseText();
    if (const auto* e = dynamic_cast<const BackupSQLiteFailure*>(&error)) return e->message();
    if (const auto* e = dynamic_cast<const SafeFileError*>(&error)) return e->message();
    if (const auto* e = dynamic_cast<const SQLiteReaderError*>(&error)) return e->message();
    if (const auto* e = dynamic_cast<const Cancelled*>(&error)) return e->message();
    if (const auto* e = dynamic_cast<const std::system_error*>(&error)) return e->code().message();
    return error.what();
}

}  // namespace courtleaf
