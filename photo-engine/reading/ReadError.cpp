/*
 * Builds each ReadError's user message once, at construction, from the case, the text payload and,
 * for the space case, the two byte counts. The factories only choose the case and the payload.
 * toString names a case by indexing a table that follows the enum's order.
 */
#include "photo-engine/reading/ReadError.h"

#include <utility>

#include <fmt/format.h>

#include "photo-engine/disk/ByteText.h"

namespace snapwarden {

namespace {

// Each case uses only the arguments it needs. The space message reads needed and available and
// ignores p. notFound, volumeGone, stalled and readTookTooLong quote p as a path or name, and
// accessDenied shows p unchanged, so its caller supplies the whole sentence.
std::string messageFor(ReadError::Case c, const std::string& p, std::int64_t needed, std::int64_t available) {
    using C = ReadError::Case;
    switch (c) {
        case C::notFound: return "There is no Photos library at \"" + p + "\" any more.";
        case C::accessDenied: return p;
        case C::unknownSchema:
            return fmt::format(
                "Snapwarden does not recognise how this library stores its data ({}), so it stops here instead "
                "of showing wrong albums or dates. Your library was not changed. You can still open a healthy "
                "library in Photos. Please send {} your macOS version.",
                p, ReadError::supportAddress);
        case C::volumeGone:
            return "\"" + p + "\" was disconnected. Nothing was changed on it. Connect it again and start over.";
        case C::stalled:
            return "The disk with \"" + p +
                   "\" did not answer, even after a wait of some minutes. This says nothing about your photos: "
                   "nothing suggests the library is damaged. If the drive was asleep, give it a minute. "
                   "Otherwise check the cable or try another port. Then scan again.";
        case C::notEnoughTemporarySpace:
            return "Snapwarden needs " + ByteText::string(needed) +
                   " of free space on this Mac for a private copy of the library's database, and " +
                   ByteText::string(available) + " is free. Free some space on this Mac and scan again.";
        case C::copyFailed: return "The library's database could not be copied: " + p + ".";
        case C::databaseUnreadable: return "The disk could not give the library's database: " + p + ".";
        case C::readTookTooLong:
            return "Reading \"" + p +
                   "\" took longer than Snapwarden allows, on a very large library or a slow disk. Nothing "
                   "suggests it is damaged. Try again with the library on a faster disk.";
        case C::legacyLibrary:
            return "This library comes from macOS 10.14 or earlier, or from iPhoto. Snapwarden reads libraries "
                   "from macOS 10.15 and later. Open the library once in a newer Photos to upgrade a copy of "
                   "it, then scan the copy.";
        case C::cancelled: return "Stopped.";
        case C::databaseNotAnswering: return "The disk did not answer when the library's database was read.";
    }
    // Reached only for a value outside the enum, which then gets an empty message.
    return {};
}

}  // namespace

// message_ is declared after payload_, so it is built from the stored payload_ and not from the
// moved-from parameter.
ReadError::ReadError(Case c, std::string payload, std::int64_t needed, std::int64_t available)
    : case_(c), payload_(std::move(payload)), needed_(needed), available_(available),
      message_(messageFor(c, payload_, needed, available)) {}

ReadError ReadError::notFound(std::string path) { return ReadError(Case::notFound, std::move(path)); }
ReadError ReadError::accessDenied(std::string message) { return ReadError(Case::accessDenied, std::move(message)); }
ReadError ReadError::unknownSchema(std::string reason) { return ReadError(Case::unknownSchema, std::move(reason)); }
ReadError ReadError::volumeGone(std::string name) { return ReadError(Case::volumeGone, std::move(name)); }
ReadError ReadError::stalled(std::string name) { return ReadError(Case::stalled, std::move(name)); }
ReadError ReadError::notEnoughTemporarySpace(std::int64_t needed, std::int64_t available) {
    // The space error carries no text payload; two such errors are equal only when both byte
    // counts match.
    return ReadError(Case::notEnoughTemporarySpace, {}, needed, available);
}
ReadError ReadError::copyFailed(std::string detail) { return ReadError(Case::copyFailed, std::move(detail)); }
ReadError ReadError::databaseUnreadable(std::string detail) {
    return ReadError(Case::databaseUnreadable, std::move(detail));
}
ReadError ReadError::readTookTooLong(std::string name) { return ReadError(Case::readTookTooLong, std::move(name)); }
// Errors with no payload are equal whenever their cases are.
ReadError ReadError::legacyLibrary() { return ReadError(Case::legacyLibrary, {}); }
ReadError ReadError::cancelled() { return ReadError(Case::cancelled, {}); }
ReadError ReadError::databaseNotAnswering() { return ReadError(Case::databaseNotAnswering, {}); }

std::string_view toString(ReadError::Case c) {
    // The table must list the twelve cases in enum order, because a case's underlying value is its
    // index here; a new case needs its name at the same position.
    static constexpr std::string_view names[] = {
        "notFound",        "accessDenied",       "unknownSchema",   "volumeGone",
        "stalled",         "notEnoughTemporarySpace", "copyFailed", "databaseUnreadable",
        "readTookTooLong", "legacyLibrary",      "cancelled",       "databaseNotAnswering"};
    return names[static_cast<int>(c)];
}

}  // namespace snapwarden
