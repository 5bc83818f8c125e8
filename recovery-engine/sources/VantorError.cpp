/*
 * Builds the engine's errors through one named constructor per kind. Each sets only the details
 * its kind carries, then compose() writes the user-facing message from the kind and those details.
 * The message is built once, at construction, so message() and what() return a stored string.
 */
#include "recovery-engine/sources/VantorError.h"

#include <utility>

namespace vantor {

VantorError VantorError::passwordRequired(std::string sourceID) {
    VantorError e(Kind::passwordRequired);
    e.sourceID_ = std::move(sourceID);
    e.compose();
    return e;
}

VantorError VantorError::wrongPassword(std::string sourceID) {
    VantorError e(Kind::wrongPassword);
    e.sourceID_ = std::move(sourceID);
    e.compose();
    return e;
}

VantorError VantorError::permissionDenied(std::string path) {
    VantorError e(Kind::permissionDenied);
    e.path_ = std::move(path);
    e.compose();
    return e;
}

VantorError VantorError::unreadable(std::string path, std::string reason) {
    VantorError e(Kind::unreadable);
    e.path_ = std::move(path);
    e.reason_ = std::move(reason);
    e.compose();
    return e;
}

VantorError VantorError::missingTables(VantorAppID app, std::vector<std::string> tables) {
    VantorError e(Kind::missingTables);
    e.app_ = app;
    e.tables_ = std::move(tables);
    e.compose();
    return e;
}

// cancelled carries no details, so any two cancelled errors compare equal.
VantorError VantorError::cancelled() {
    VantorError e(Kind::cancelled);
    e.compose();
    return e;
}

// Each case reads only the fields its factory set. For missingTables the table list is kept in the
// error but left out of the text.
void VantorError::compose() {
    switch (kind_) {
    case Kind::passwordRequired:
        message_ =
            "This iPhone backup is encrypted. Enter the password chosen when \"Encrypt local backup\" "
            "was turned on in Finder.";
        break;
    case Kind::wrongPassword:
        message_ = "The backup password is not correct.";
        break;
    case Kind::permissionDenied:
        // The path is inserted as given, between quotes, without escaping.
        message_ = "Quillkeep is not allowed to read \"" + path_ +
                   "\". Open System Settings > Privacy & Security > Full Disk Access, turn on Quillkeep, "
                   "then scan again.";
        break;
    case Kind::unreadable:
        message_ = "\"" + path_ + "\" could not be read: " + reason_;
        break;
    case Kind::missingTables:
        // displayName gives the app's display name, e.g. "Calendar and Reminders" for
        // calendarReminders.
        message_ = "This copy of " + std::string(displayName(app_)) +
                   " uses a layout Quillkeep does not know yet. Update Quillkeep, or email " +
                   supportEmailAddress + " with the app and the macOS or iOS version.";
        break;
    case Kind::cancelled:
        message_ = "The scan was cancelled.";
        break;
    }
}

}  // namespace vantor
