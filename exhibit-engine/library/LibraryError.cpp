/*
 * Builds LibraryError values and turns failures from the backup, database, file and export layers
 * into them. Each case's user sentence is fixed once, at construction, by describe, so
 * description() and what() return a stored string. Only exportFailed and whatsAppImport put their
 * text into that sentence; the two unreadable cases keep their detail for detail() alone. wrapping
 * sorts failures met while reading sources: the library's own errors first, then backup and
 * locator errors, then any access-denied errno, and a database detail last. exportFailure sorts
 * the failures of an export run into fixed sentences by errno and type, and the exception_ptr
 * overloads rethrow and hand over to the exception overloads.
 */
#include "exhibit-engine/library/LibraryError.h"

#include <cerrno>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "exhibit-engine/backup/BackupErrors.h"
#include "exhibit-engine/backup/BackupLocator.h"
#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/document/ExhibitPDFRenderer.h"
#include "exhibit-engine/readers/MessagesDatabase.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SQLiteReaderError.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "platform/Text.h"

namespace courtleaf {

PlatformError::PlatformError(int errorNumber, std::string message, std::exception_ptr underlying)
    : errorNumber_(errorNumber), message_(std::move(message)), underlying_(std::move(underlying)) {}

namespace {

// exportFailed appends the text after a fixed lead and whatsAppImport uses the text alone. Every
// other case ignores the text, so an unreadable failure's detail never reaches the user sentence.
std::string describe(LibraryError::Case c, const std::string& text) {
    using C = LibraryError::Case;
    switch (c) {
    case C::backupUnreadable:
        return "This iPhone backup could not be read. It may be incomplete or damaged. Try making a new backup in "
               "Finder.";
    case C::messagesUnreadable: return "The messages on this Mac could not be read. Try again in a moment.";
    case C::exportFailed: return "The export could not be finished. " + text;
    case C::whatsAppImport: return text;
    case C::noAccess:
        return "Courtleaf needs Full Disk Access to read your messages and backups. Open System Settings > Privacy & "
               "Security > Full Disk Access, turn on Courtleaf, then try again.";
    case C::wrongPassword:
        return "That password did not unlock the backup. Enter the password you chose for encrypted backups of this "
               "iPhone.";
    case C::passwordRequired: return "This backup is protected with a password. Enter the password to unlock it.";
    case C::sourceNotFound: return "This source is no longer available. Refresh the list and try again.";
    case C::conversationNotFound: return "This conversation is no longer available. Refresh the list and try again.";
    case C::nothingToExport: return "There are no messages to export. Check the date range or the messages you picked.";
    }
    // Reached only for a value outside the enumerators, since every listed case returns above; the
    // raw text then serves as the description.
    return text;
}

// Whether `text` contains "schema" in any letter case (ICU's full case folding).
bool mentionsSchema(const std::string& text) {
    // The text is decoded from UTF-8 before folding, so forms such as "SCHEMA" or "Schema" match;
    // indexOf gives -1 when there is no match.
    icu::UnicodeString folded = icu::UnicodeString::fromUTF8(text);
    folded.foldCase();
    return folded.indexOf(icu::UnicodeString("schema")) >= 0;
}

// The errno of a failure, when it carries one: system errors, SafeFile and
// our platform error.
std::optional<int> ownErrno(const std::exception& error) {
    // A PlatformError with errno 0 has no code of its own, so none is returned here and
    // underlyingErrno may look one level down.
    if (const auto* e = dynamic_cast<const PlatformError*>(&error)) {
        if (e->errorNumber() == 0) return std::nullopt;
        return e->errorNumber();
    }
    if (const auto* e = dynamic_cast<const std::system_error*>(&error)) {
        const auto& category = e->code().category();
        // Only generic and system category codes are errno values; a code of another category
        // could share a number with a different meaning, so it is ignored.
        if (category == std::generic_category() || category == std::system_category()) return e->code().value();
        return std::nullopt;
    }
    // A SafeFileError whose code is 0 counts as carrying none.
    if (const auto* e = dynamic_cast<const SafeFileError*>(&error); e && e->errorNumber() != 0) return e->errorNumber();
    return std::nullopt;
}

// Looks one level down only: the underlying failure's own errno, found by ownErrno, which does not
// follow a further underlying chain.
std::optional<int> underlyingErrno(const std::exception& error) {
    const auto* e = dynamic_cast<const PlatformError*>(&error);
    if (!e || !e->underlying()) return std::nullopt;
    try {
        // An exception_ptr can only be examined by rethrowing it; a thrown value that is not a
        // std::exception falls through to none.
        std::rethrow_exception(e->underlying());
    } catch (const std::exception& inner) {
        return ownErrno(inner);
    } catch (...) {
    }
    return std::nullopt;
}

// Only EPERM and EACCES count as missing permission; a read-only volume (EROFS) does not map to
// noAccess here.
bool accessDenied(int code) { return code == EPERM || code == EACCES; }

}  // namespace

// description_ is declared after case_ and text_, so it is initialised from the moved-in text and
// not from the moved-from parameter.
LibraryError::LibraryError(Case c, std::string text, std::optional<std::string> title)
    : case_(c), text_(std::move(text)), title_(std::move(title)), description_(describe(case_, text_)) {}

LibraryError LibraryError::backupUnreadable(std::string detail) { return {Case::backupUnreadable, std::move(detail), {}}; }
LibraryError LibraryError::messagesUnreadable(std::string detail) {
    return {Case::messagesUnreadable, std::move(detail), {}};
}
LibraryError LibraryError::exportFailed(std::string reason) { return {Case::exportFailed, std::move(reason), {}}; }
LibraryError LibraryError::whatsAppImport(std::string reason, std::optional<std::string> title) {
    return {Case::whatsAppImport, std::move(reason), std::move(title)};
}
// The fixed-sentence cases carry an empty text and no title, so two of them compare equal whenever
// their cases match.
LibraryError LibraryError::noAccess() { return {Case::noAccess, {}, {}}; }
LibraryError LibraryError::wrongPassword() { return {Case::wrongPassword, {}, {}}; }
LibraryError LibraryError::passwordRequired() { return {Case::passwordRequired, {}, {}}; }
LibraryError LibraryError::sourceNotFound() { return {Case::sourceNotFound, {}, {}}; }
LibraryError LibraryError::conversationNotFound() { return {Case::conversationNotFound, {}, {}}; }
LibraryError LibraryError::nothingToExport() { return {Case::nothingToExport, {}, {}}; }

// Texts compare by canonical equivalence, so a precomposed accented letter equals its decomposed
// form. Titles must be both absent, or both present and equivalent.
bool operator==(const LibraryError& a, const LibraryError& b) {
    if (a.case_ != b.case_) return false;
    if (!platform::text::canonicallyEqual(a.text_, b.text_)) return false;
    if (a.title_.has_value() != b.title_.has_value()) return false;
    return !a.title_ || platform::text::canonicallyEqual(*a.title_, *b.title_);
}

// Test output: the case is printed as its integer, followed by the detail, which is empty for the
// fixed-sentence cases.
void PrintTo(const LibraryError& error, std::ostream* out) {
    *out << "LibraryError(" << static_cast<int>(error.kind()) << ", \"" << error.detail() << "\")";
}

// A LibraryError gives its user sentence; any other failure gives its what().
std::string errorText(const std::exception& error) {
    if (const auto* e = dynamic_cast<const LibraryError*>(&error)) return e->description();
    return error.what();
}

// A null pointer and a thrown value that is not a std::exception both give "unknown error".
std::string errorText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return "unknown error";
    }
    return "unknown error";
}

// Order matters. An existing LibraryError passes unchanged, and typed backup and locator failures
// map next. Then comes an access-denied errno on the failure or one level under it, then the
// locator's own classification, and only then the database detail. Example: PlatformError(0, ...,
// system_error with EACCES) has no own code, but its underlying code gives noAccess.
LibraryError LibraryError::wrapping(const std::exception& error, bool inBackup) {
    if (const auto* e = dynamic_cast<const LibraryError*>(&error)) return *e;
    if (const auto* e = dynamic_cast<const IPhoneBackupError*>(&error)) {
        switch (e->kind()) {
        case IPhoneBackupError::Case::passwordRequired: return passwordRequired();
        case IPhoneBackupError::Case::wrongPassword: return wrongPassword();
        // A closed backup is reported as a source that is gone, which tells the user to refresh.
        case IPhoneBackupError::Case::closed: return sourceNotFound();
        default: return backupUnreadable(e->message());
        }
    }
    if (const auto* e = dynamic_cast<const BackupLocatorError*>(&error)) {
        if (e->kind() == BackupLocatorError::Case::permissionDenied) return noAccess();
        return backupUnreadable(e->message());
    }
    if (const auto code = ownErrno(error); code && accessDenied(*code)) return noAccess();
    if (const auto code = underlyingErrno(error); code && accessDenied(*code)) return noAccess();
    if (BackupLocator::failureKind(error) == BackupLocator::FailureKind::denied) return noAccess();
    std::string detail = databaseDetail(error);
    // inBackup only chooses which unreadable case carries the detail; the detail phrase is the
    // same either way.
    return inBackup ? backupUnreadable(std::move(detail)) : messagesUnreadable(std::move(detail));
}

LibraryError LibraryError::wrapping(const std::exception_ptr& error, bool inBackup) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return wrapping(e, inBackup);
    } catch (...) {
    }
    // A null pointer or a non-std throw still yields an unreadable error with "unknown error" and
    // never throws.
    return inBackup ? backupUnreadable("unknown error") : messagesUnreadable("unknown error");
}

// Gives a MessagesDatabaseError's own reason, fixed phrases for a missing or unopenable file, and
// the reader's own texts for copy, prepare and step failures; anything else gets errorText.
std::string LibraryError::databaseDetail(const std::exception& error) {
    if (const auto* e = dynamic_cast<const MessagesDatabaseError*>(&error)) return e->reason();
    if (const auto* e = dynamic_cast<const SQLiteReaderError*>(&error)) {
        switch (e->kind()) {
        case SQLiteReaderError::Case::fileNotFound: return "the database file is missing";
        case SQLiteReaderError::Case::copyFailed: return e->detail();
        case SQLiteReaderError::Case::openFailed:
            // An open failure whose text mentions "schema" in any letter case is reported as a
            // schema that is not read, not as damage.
            return mentionsSchema(e->detail()) ? "the database has a schema Courtleaf does not read"
                                               : "the database is damaged or not a database";
        case SQLiteReaderError::Case::prepareFailed:
        case SQLiteReaderError::Case::stepFailed: return e->message();
        }
    }
    // Also reached for a SQLiteReaderError kind outside the listed enumerators.
    return errorText(error);
}

std::string LibraryError::databaseDetail(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return databaseDetail(e);
    } catch (...) {
    }
    return "unknown error";
}

// Checks run in this order: an existing LibraryError passes through; then a full disk (ENOSPC,
// EDQUOT); then an unwritable folder (EPERM, EACCES, EROFS); then a failed folder creation; then a
// PDF render failure; otherwise the failure's text is given in parentheses.
LibraryError LibraryError::exportFailure(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const LibraryError& e) {
        return e;
    } catch (const std::exception& e) {
        std::optional<int> code = ownErrno(e);
        // The underlying code is used only when the failure has none of its own, so an outer
        // EACCES wins over an inner ENOSPC.
        if (!code) code = underlyingErrno(e);
        if (code && (*code == ENOSPC || *code == EDQUOT))
            return exportFailed("There is not enough free space on the disk.");
        if (code && (*code == EPERM || *code == EACCES || *code == EROFS))
            return exportFailed("The chosen folder cannot be written to. Choose another folder.");
        if (const auto* x = dynamic_cast<const ExportError*>(&e);
            x && x->kind() == ExportError::Case::cannotCreateFolder)
            return exportFailed("The export folder could not be created. Choose another folder.");
        if (dynamic_cast<const ExhibitRenderError*>(&e)) return exportFailed("The PDF could not be created.");
        return exportFailed("Something went wrong while writing the files (" + errorText(e) + ").");
    } catch (...) {
    }
    // Reached for a null pointer or a non-std throw.
    return exportFailed("Something went wrong while writing the files (unknown error).");
}

}  // namespace courtleaf
