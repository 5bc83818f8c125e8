#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text rules shared by the recovery writers: TEXT escaping for iCalendar and
// vCard, parameter quoting, line folding at 75 octets, CR LF content, and
// bounded, safe file names. Pure functions; none of them fails.
namespace vantor::RecoveryText {

// Backslash doubled, LF as "\n", CR and the other C0 controls except tab
// dropped; "," and ";" get a backslash when escapingSeparators is set.
std::string escape(std::string_view text, bool escapingSeparators);

// A parameter value: double quotes become apostrophes, LF and CR spaces; the
// result is put in double quotes when it holds ":", ";" or ",".
std::string parameterValue(std::string_view text);

// The physical lines of one content line: the first at most 75 bytes, every
// later one a space and at most 74 bytes. A piece is closed only when it holds
// something; a character wider than a line is split between its scalars,
// never inside a UTF-8 sequence.
std::vector<std::string> fold(std::string_view line);

// The whole body: CR and LF inside a line become spaces, each line is folded,
// and every physical line ends with CR LF.
std::string contentLines(const std::vector<std::string>& lines);

// A file name made from a title (without extension): path separators and
// controls become "-", white space is trimmed, leading dots go, and the name
// is cut to maxCharacters characters and maxBytes UTF-8 bytes on character
// boundaries. An empty result gives the fallback.
std::string safeFileName(std::string_view title, std::string_view fallback, int maxCharacters, int maxBytes);

// The boundaries of the user-perceived characters of a UTF-8 text, as byte
// offsets from 0 to text.size() (the text is taken as valid UTF-8).
std::vector<std::size_t> characterBoundaries(std::string_view text);

}  // namespace vantor::RecoveryText
