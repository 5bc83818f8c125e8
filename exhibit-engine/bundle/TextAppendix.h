#pragma once

#include <map>
#include <string>
#include <string_view>

#include "exhibit-engine/bundle/DocumentTexts.h"
#include "exhibit-engine/model/ExhibitRecords.h"

// "Messages as text.txt": the exported conversation as plain text in reading
// order, redacted as in the PDF, composed whole in memory.
namespace courtleaf::TextAppendix {

inline constexpr std::string_view fileName = "Messages as text.txt";
inline constexpr std::string_view indent = "  ";

// The complete text of the file (LF line ends, no control characters).
std::string write(const ExportSelection& selection, const ExhibitOptions& options,
                  const std::map<std::string, Redaction>& redactions, const std::map<std::string, int>& pages,
                  const std::map<std::string, std::string>& batesLabels, const ExportDocumentInfo& info,
                  platform::Date exportDate);

// Control characters removed; CR LF, CR, LF, NEL, U+2028 and U+2029 each one LF.
std::string clean(std::string_view text);
// clean(), then every tab and LF one space.
std::string oneLine(std::string_view text);
// Each line of clean() after the indent, LF-terminated (empty lines kept).
std::string indented(std::string_view text);
// LF + "[... n messages omitted from this excerpt ...]" + LF
std::string gapLine(int count);

}  // namespace courtleaf::TextAppendix
