/*
 * Builds the user-facing text of each export error once, at construction, from its case and
 * detail. The private constructor is reached through the static factories.
 */
#include "exhibit-engine/bundle/ExportError.h"

#include <utility>

namespace courtleaf {

namespace {

std::string messageFor(ExportError::Case c, const std::string& detail) {
    switch (c) {
        case ExportError::Case::invalidEntryName: return "Invalid archive entry name: " + detail;
        case ExportError::Case::cannotCreateFolder: return "Could not create the export folder at " + detail + ".";
        case ExportError::Case::fileNotWritten: return "The file was not written: " + detail;
        case ExportError::Case::archiveTooLarge:
            return "The archive is larger than 4 GB, which needs ZIP64 (not supported).";
        case ExportError::Case::tooManyEntries: return "The archive has more than 65,535 entries (not supported).";
    }
    // Reached only for a Case value outside the enumerators, and then the message is empty.
    return {};
}

}  // namespace

// message_ is built from detail_, not from the parameter that was moved from. Members initialise
// in declaration order, so detail_ is already set at this point.
ExportError::ExportError(Case c, std::string detail)
    : case_(c), detail_(std::move(detail)), message_(messageFor(c, detail_)) {}

ExportError ExportError::invalidEntryName(std::string name) { return {Case::invalidEntryName, std::move(name)}; }
ExportError ExportError::cannotCreateFolder(std::string path) { return {Case::cannotCreateFolder, std::move(path)}; }
ExportError ExportError::fileNotWritten(std::string detail) { return {Case::fileNotWritten, std::move(detail)}; }
ExportError ExportError::archiveTooLarge() { return {Case::archiveTooLarge, {}}; }
ExportError ExportError::tooManyEntries() { return {Case::tooManyEntries, {}}; }

}  // namespace courtleaf
