#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/bundle/BidiOverrides.h"
#include "exhibit-engine/document/AttributedText.h"

namespace courtleaf {

// The thirteen faces of the document.
struct Fonts {
    Font body{"Sans", 10.5};
    Font bodyItalic{"Sans", 10.5, true};
    Font meta{"Sans", 8};
    Font metaBold{"Sans Bold", 8};
    Font metaItalic{"Sans", 8, true};
    Font small{"Sans", 8.5};
    Font smallBold{"Sans Bold", 8.5};
    Font heading{"Sans Bold", 14};
    Font subheading{"Sans Bold", 10.5};
    Font title{"Sans Bold", 18};
    Font exhibit{"Sans Bold", 34};
    Font mono{"Monospace", 7.5};
    Font watermark{"Sans Bold", 64};
};

namespace colors {
inline constexpr Color ink{0, 0, 0, 1};
inline constexpr Color mutedInk{0.3, 0.3, 0.3, 1};
inline constexpr Color rule{0.72, 0.72, 0.72, 1};
inline constexpr Color ownBubble{0.84, 0.91, 1.0, 1};
inline constexpr Color otherBubble{0.925, 0.925, 0.925, 1};
inline constexpr Color highlight{0.9, 0.9, 0.9, 1};
inline constexpr Color redaction{0, 0, 0, 1};
inline constexpr Color paper{1, 1, 1, 1};
inline constexpr Color watermark{0.5, 0.5, 0.5, 0.16};
}  // namespace colors

// The attributed-text maker of every document text: overrides made visible,
// isolates (U+2066...U+2069) turned into writing-direction runs.
std::shared_ptr<AttributedText> styledText(std::string_view text, const Font& font, const Color& color);
// U+2009, the text, U+2009 in paper colour, marked redacted over its length.
std::shared_ptr<AttributedText> redactionMark(std::string_view text, const Font& font);
// The text between U+2066 and U+2069 (an empty text stays empty).
std::string leftToRightIsolated(std::string_view text);

bool containsBidiIsolate(std::string_view text);
bool containsRightToLeft(std::string_view text);
bool isRightToLeftScalar(char32_t c);
// 0 left-to-right, 1 right-to-left, 2 no strong character before the paragraph ends.
int firstStrongDirection(std::u16string_view text, std::int64_t from);

enum class BreakMode : std::uint8_t { word = 0, cluster = 1 };

struct LaidLine {
    std::shared_ptr<const AttributedText> text;  // the input text, or a window copy of a long one
    UnitRange range;                             // within `text`
    double width = 0;                            // without trailing white space, never below 0
    double ascent = 0, descent = 0, leading = 0;
};

inline constexpr std::int64_t layoutWindow = 4096;

// Breaks a text into lines no wider than `width` (a word wider than the line
// is broken between grapheme clusters). Every line holds at least one UTF-16
// unit; the lines tile the text. Texts longer than 4,096 units are broken in
// windows, the paragraph's direction carried. Any thread.
std::vector<LaidLine> breakLines(const std::shared_ptr<const AttributedText>& text, BreakMode mode, double width);

// Records line breaks in one pass and replays them in the next.
class LayoutTape {
public:
    enum class Mode : std::uint8_t { off = 0, record = 1, replay = 2 };
    // Kept for the whole render, one per text and one per line: small.
    struct Entry {
        double width = 0;
        std::int32_t length = 0;  // UTF-16 length, or -1 for a text too long to record
        std::int32_t first = 0;
        std::int32_t count = 0;
        std::uint8_t mode = 0;
    };
    // A line's ascent, descent and leading: few distinct ones in a document,
    // so each line keeps the index of its own in `metrics`.
    struct Metrics {
        double ascent = 0, descent = 0, leading = 0;
    };
    struct Packed {
        double width = 0;
        std::int32_t location = 0, length = 0;
        std::int32_t metrics = 0;
    };

    // Breaks a text into lines: breakLines unless a caller (a test's fixed
    // measurer) sets another. A tape made for a worker takes its parent's.
    using Breaker = std::function<std::vector<LaidLine>(const std::shared_ptr<const AttributedText>&, BreakMode, double)>;
    Breaker breaker;
    Mode mode = Mode::off;
    std::vector<Entry> entries;
    std::vector<Packed> packed;
    std::vector<Metrics> metrics;
    std::size_t cursor = 0;
    std::int64_t replayed = 0;

    std::vector<LaidLine> lines(const std::shared_ptr<const AttributedText>& text, BreakMode breakMode, double width);
    void append(const LayoutTape& other);

private:
    // The index of a line metrics in `metrics`, added when new (compared bit for bit).
    std::int32_t metricsIndex(const Metrics& m);
    std::map<std::array<std::uint64_t, 3>, std::int32_t> metricsIndices;
};

}  // namespace courtleaf
