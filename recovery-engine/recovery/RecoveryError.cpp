/*
 * Builds each RecoveryError's user-facing sentence once, in the constructor, from its kind, path
 * and system description. The static factories are the only way to make one, and each fills in
 * just the fields its kind uses. Paths are shown in double quotes after UTF-8 repair, so a
 * malformed file name still gives printable text.
 */
#include "recovery-engine/recovery/RecoveryError.h"

#include <cstring>

#include "platform/Text.h"

namespace vantor {

namespace {
// The path is repaired to valid UTF-8 before quoting, because the message is later handed out
// through what() as plain text.
std::string quoted(const std::string& path) { return "\"" + platform::text::repairUTF8(path) + "\""; }
}  // namespace

RecoveryError::RecoveryError(Kind kind, std::string path, std::string description)
    : kind_(kind), path_(std::move(path)), description_(std::move(description)) {
    // Kinds without a path (nothingToWrite, backupsGone) ignore path_. There is no default, so a
    // Kind with no case here keeps an empty message_.
    switch (kind_) {
        case Kind::destinationInsideAppData:
            message_ = quoted(path_) +
                       " is inside an app's own data. Choose another folder, for example on the Desktop; Quillkeep "
                       "never writes into an app's data.";
            break;
        case Kind::destinationNotAFolder: message_ = quoted(path_) + " is not a folder."; break;
        // The system text goes in parentheses, for example "... could not write "/x/a.ics" (No
        // space left on device). ...".
        case Kind::cannotWrite:
            message_ = "Quillkeep could not write " + quoted(path_) + " (" + description_ +
                       "). Choose another folder, or check that the disk is not full.";
            break;
        case Kind::nothingToWrite:
            message_ = "None of the selected items could be exported. Select at least one item and try again.";
            break;
        case Kind::backupsGone:
            message_ =
                "The backup these items were found in can no longer be read: a disk may be disconnected, or macOS may "
                "have closed the Time Machine backup. Connect it if needed, choose Scan Again, and try once more.";
            break;
    }
}

RecoveryError RecoveryError::destinationInsideAppData(std::string path) {
    return RecoveryError(Kind::destinationInsideAppData, std::move(path), {});
}
RecoveryError RecoveryError::destinationNotAFolder(std::string path) {
    return RecoveryError(Kind::destinationNotAFolder, std::move(path), {});
}
RecoveryError RecoveryError::cannotWrite(std::string path, std::string description) {
    return RecoveryError(Kind::cannotWrite, std::move(path), std::move(description));
}
// Turns an errno value into strerror text. Pass errno as captured right after the failing call,
// before another call can change it.
RecoveryError RecoveryError::cannotWrite(std::string path, int error) {
    return cannotWrite(std::move(path), std::string(std::strerror(error)));
}
RecoveryError RecoveryError::nothingToWrite() { return RecoveryError(Kind::nothingToWrite, {}, {}); }
RecoveryError RecoveryError::backupsGone() { return RecoveryError(Kind::backupsGone, {}, {}); }

}  // namespace vantor
