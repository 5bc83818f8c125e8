// libFuzzer target for the document's text layer: arbitrary bytes become a
// styled text (isolates, overrides, any script) and are broken into lines at a
// width taken from the input, in both modes. The lines must tile the text with
// at least one UTF-16 unit each. Any crash, hang or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exhibit-engine/document/TextLayout.h"

// fontconfig keeps pattern caches that the leak checker cannot see the owner
// of (they are released only when the library is torn down).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const double width = 1 + (data[0] | (data[1] << 8)) % 600;
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    static const courtleaf::Fonts fonts;
    auto styled = courtleaf::styledText(text, fonts.body, courtleaf::colors::ink);
    for (auto mode : {courtleaf::BreakMode::word, courtleaf::BreakMode::cluster}) {
        auto lines = courtleaf::breakLines(styled, mode, width);
        std::u16string joined;
        for (const auto& line : lines) {
            if (line.range.length < 1) abort();
            const auto& s = line.text->string();
            if (line.range.location < 0 || line.range.end() > static_cast<std::int64_t>(s.size())) abort();
            joined += s.substr(static_cast<std::size_t>(line.range.location), static_cast<std::size_t>(line.range.length));
        }
        if (joined != styled->string()) abort();
    }
    return 0;
}
