// libFuzzer target for handle identity and redaction matching: arbitrary
// bytes, repaired to UTF-8, go to normalize, matches, an Index and
// matchRanges. A crash, a sanitizer report, an asymmetric match or a range
// that is unsorted, overlapping, outside the text or off a cluster boundary
// is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exhibit-engine/model/GraphemeRanges.h"
#include "exhibit-engine/model/HandleIdentity.h"
#include "exhibit-engine/model/RedactionMatcher.h"
#include "platform/TextUnicode.h"
#include "platform/Text.h"

using namespace courtleaf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = platform::text::repairUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
    // Split into two handles and a text at the first two NUL-free separators "|".
    const std::size_t a = input.find('|');
    const std::size_t b = a == std::string::npos ? std::string::npos : input.find('|', a + 1);
    const std::string first = input.substr(0, a);
    const std::string second = a == std::string::npos ? input : input.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    const std::string text = b == std::string::npos ? input : input.substr(b + 1);

    (void)HandleIdentity::normalize(input);
    for (const std::optional<std::string>& code : {std::optional<std::string>(), std::optional<std::string>("44")}) {
        if (HandleIdentity::matches(first, second, code) != HandleIdentity::matches(second, first, code)) std::abort();
        HandleIdentity::Index<int> index(code);
        index.insert(1, first);
        index.insert(2, second);
        for (int v : index.values(second))
            if (v != 1 && v != 2) std::abort();
    }

    const RedactionMatcher matcher({first, second});
    const auto ranges = matcher.matchRanges(text);
    const auto bounds = GraphemeRanges::boundaries(text);
    const std::int64_t length = platform::text::utf16Length(text);
    std::int64_t previousEnd = -1;
    for (const auto& [location, len] : ranges) {
        if (len <= 0 || location < 0 || location + len > length) std::abort();
        if (location <= previousEnd) std::abort();  // sorted, disjoint, not touching
        if (!std::binary_search(bounds.begin(), bounds.end(), location)) std::abort();
        if (!std::binary_search(bounds.begin(), bounds.end(), location + len)) std::abort();
        previousEnd = location + len;
    }
    return 0;
}
