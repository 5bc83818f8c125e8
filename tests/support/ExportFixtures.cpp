/*
 * Supplies one fixed list of awkward names and the string-repeating helper that builds its longest
 * entries.
 */
#include "support/ExportFixtures.h"

namespace testsupport {

std::string repeated(const std::string& s, int n) {
    std::string out;
    // The final size is reserved up front: repeated("ab", 3) gives "ababab", six bytes.
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::vector<std::string>& hostileExportNames() {
    // Built once on the first call and shared after that. The length-8 string constructor keeps
    // the embedded NUL, which a plain literal would cut short. Adjacent literals end a \x escape
    // before a following hex letter such as b, which would otherwise join the escape.
    static const std::vector<std::string> names = {
        "Trip",
        "TRIP",
        "\uFF54\uFF52\uFF49\uFF50",
        "Caf\u00E9",
        "Cafe\u0301",
        "a/b\\c:d",
        "../../etc/passwd",
        ".hidden",
        "...",
        "  spaced  out  ",
        std::string("nul\0byte", 8),
        "tab\there\nline\rreturn\x07" "bell\x1b[31m",
        "\u202Egpj.exe",
        "\u2067isolate\u2069 \u200Fmark\u200E",
        "CON",
        "lpt9.jpg",
        "<script>&amp;\"'</script>",
        "]]><!-- -->",
        "non\uFFFEchar\uFFFF\uFDD0\U0010FFFF",
        "bad\xff\xfe utf8 \xc3",
        "\xEF\xBB\xBF" "bom",
        repeated("\u6F22", 100),
        repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 17),
        "stra\u00DFe",
        "",
        " ",
    };
    return names;
}

}  // namespace testsupport
