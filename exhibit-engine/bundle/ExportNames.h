#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/bundle/DocumentTexts.h"
#include "exhibit-engine/bundle/ExportScrubber.h"
#include "exhibit-engine/model/Message.h"
#include "platform/Date.h"

// The naming rules of the exhibit bundle: every text that becomes a file or
// folder name (labels, titles, attachment names) is made safe here, and the
// export folder and the NFC names on disk are made here.
namespace courtleaf::BundleExporter {

inline constexpr std::string_view checksumsFileName = "SHA256SUMS.txt";
inline constexpr std::string_view attachmentsFolderName = "Attachments";
inline constexpr std::string_view textAppendixFileName = "Messages as text.txt";

// A name for a file or folder: NFC, no control, format or separator
// characters, within both limits (limits below 8 act as 8), cut between whole
// characters with a short plain extension kept, never a reserved device name;
// the fallback, untouched, when nothing usable is left.
std::string safeFileName(std::string_view name, std::string_view fallback, std::size_t maxBytes, std::size_t maxUTF16);
// The name cut to both limits between whole characters; may be empty.
std::string truncateName(std::string_view name, std::size_t maxBytes, std::size_t maxUTF16, bool keepExtension);
// Without "." and " " at both ends.
std::string trimDotsAndSpaces(std::string_view text);
// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 (with ¹²³), upper case.
const std::set<std::string>& reservedNames();

// "en_US_POSIX", Gregorian, floored to whole seconds.
WholeSecondDateFormatter dateFormatter(const std::string& pattern, const ZoneRef& timeZone);

// label - title - date range, within 72 UTF-16 units and 140 bytes.
std::string baseName(const std::optional<std::string>& label, const std::string& title,
                     const std::vector<Message>& messages, const ZoneRef& timeZone, platform::Date exportDate,
                     const RedactionTerms& terms);

// Creates a new, empty folder named `baseName` (or with " (n)", n = 2 ...
// 10000) in `destination`; never reuses one. Throws ExportError::cannotCreateFolder.
std::filesystem::path makeFolder(const std::filesystem::path& destination, const std::string& baseName);

// Renames a written file to the NFC form of its name, refusing to replace
// another file of that name. Throws ExportError::fileNotWritten.
void precomposeName(const std::filesystem::path& file);

}  // namespace courtleaf::BundleExporter
