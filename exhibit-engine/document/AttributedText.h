#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace courtleaf {

// sRGB with alpha, each 0...1.
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    friend bool operator==(const Color&, const Color&) = default;
};

// A range of UTF-16 code units.
struct UnitRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    std::int64_t end() const { return location + length; }
    friend bool operator==(const UnitRange&, const UnitRange&) = default;
};

enum class WritingDirection : std::uint8_t { leftToRight = 0, rightToLeft = 1 };

// A face of the document: a fontconfig family of the renderer's own
// configuration ("Sans", "Sans Bold", "Monospace"), a size in points and
// whether it slants.
struct Font {
    std::string family = "Sans";
    double size = 10.5;
    bool italic = false;
    friend bool operator==(const Font&, const Font&) = default;
};

struct TextStyle {
    Font font;
    Color color;
    std::optional<WritingDirection> embedding;  // a writing-direction run (an isolate of the source text)
    std::optional<WritingDirection> paragraph;  // the base direction of the paragraph it starts
    bool redacted = false;                      // covered by a redaction bar when drawn
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// UTF-16 text with runs of style, standing for the platform's attributed
// string: every range and length is in UTF-16 code units.
class AttributedText {
public:
    struct Run {
        std::int64_t start = 0;
        std::int64_t length = 0;
        TextStyle style;
    };

    AttributedText() = default;
    AttributedText(std::u16string text, TextStyle style);
    AttributedText(std::string_view utf8, TextStyle style);

    const std::u16string& string() const { return text_; }
    std::int64_t length() const { return static_cast<std::int64_t>(text_.size()); }
    const std::vector<Run>& runs() const { return runs_; }
    std::string utf8() const;
    std::string utf8(UnitRange range) const;
    // The style at a UTF-16 index (the last run's for the end).
    const TextStyle& styleAt(std::int64_t index) const;

    // Changes the style over a range (clamped to the text).
    void apply(UnitRange range, const std::function<void(TextStyle&)>& change);
    void append(const AttributedText& other);
    AttributedText substring(UnitRange range) const;

private:
    void splitAt(std::int64_t index);
    void merge();

    std::u16string text_;
    std::vector<Run> runs_;
};

std::u16string toUTF16(std::string_view utf8);
std::string toUTF8(std::u16string_view utf16);

}  // namespace courtleaf
