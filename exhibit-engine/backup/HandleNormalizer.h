#pragma once

#include <optional>
#include <string>
#include <string_view>

// The canonical text of a phone or e-mail handle, under which contact names
// are filed: an e-mail address in lower case, a phone number as its ASCII
// digits with at most one leading "+". Stateless; any thread.
namespace courtleaf::HandleNormalizer {

inline constexpr std::size_t suffixLength = 8;
// "-", "(", ")", ".", U+2010, U+2011, U+2012, U+2013, U+2014 and "/".
inline constexpr std::string_view separators = "-().\u2010\u2011\u2012\u2013\u2014/";

std::string normalize(std::string_view handle);
std::string removingFormatCharacters(std::string_view text);
bool isEmail(std::string_view text);
// The last 8 digits of a phone handle of at least 8 digits; none otherwise.
std::optional<std::string> phoneSuffix(std::string_view handle);
// Whether two handles name the same person: the exhibit model's matching rules
// (a local number matches its international form under the calling code).
bool matches(std::string_view a, std::string_view b,
             const std::optional<std::string>& callingCode = std::nullopt);

}  // namespace courtleaf::HandleNormalizer
