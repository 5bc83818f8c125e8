/*
 * Holds UTF-16 text with style runs that cover it in order, each starting where the previous one
 * ends. apply splits runs at the range edges, restyles the runs wholly inside the range, then
 * merges neighbours with equal styles. append shifts the other text's runs by the old length.
 * substring clips runs to the range. The text constructors and substring always leave at least one
 * run, even for empty text, which styleAt's fallback relies on.
 */
#include "exhibit-engine/document/AttributedText.h"

#include <unicode/unistr.h>

#include <algorithm>

#include "platform/Text.h"

namespace courtleaf {

std::u16string toUTF16(std::string_view utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<std::size_t>(u.length()));
}

std::string toUTF8(std::u16string_view utf16) {
    // This ICU constructor aliases the caller's UTF-16 read-only instead of copying it, and reads
    // only utf16.size() units.
    icu::UnicodeString u(false, reinterpret_cast<const UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()));
    std::string out;
    u.toUTF8String(out);
    return out;
}

AttributedText::AttributedText(std::u16string text, TextStyle style) : text_(std::move(text)) {
    runs_.push_back(Run{0, length(), std::move(style)});
}

AttributedText::AttributedText(std::string_view utf8, TextStyle style) : AttributedText(toUTF16(utf8), std::move(style)) {}

std::string AttributedText::utf8() const { return toUTF8(text_); }

std::string AttributedText::utf8(UnitRange range) const {
    // start is clamped into [0, length] and end into [start, length]. On 10 units, {5, -3} becomes
    // empty, and {8, 5} gives units 8 to 10.
    std::int64_t start = std::clamp<std::int64_t>(range.location, 0, length());
    std::int64_t end = std::clamp<std::int64_t>(range.end(), start, length());
    return toUTF8(std::u16string_view(text_).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

const TextStyle& AttributedText::styleAt(std::int64_t index) const {
    // A linear scan for the first run that ends past the index. Any index at or beyond the end
    // falls through to the last run.
    for (const auto& run : runs_)
        if (index < run.start + run.length) return run.style;
    return runs_.back().style;
}

void AttributedText::splitAt(std::int64_t index) {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        Run& run = runs_[i];
        // Splits only strictly inside a run. An index on a boundary or outside the text changes
        // nothing, so apply's two splits are harmless there. Splitting {0, 10} at 4 gives {0, 4}
        // and {4, 6}.
        if (index > run.start && index < run.start + run.length) {
            Run tail{index, run.start + run.length - index, run.style};
            run.length = index - run.start;
            runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
            return;
        }
    }
}

void AttributedText::merge() {
    std::vector<Run> merged;
    // Equal neighbours fold into the earlier run, whose start stays. Runs are moved out of runs_,
    // which is then replaced as a whole.
    for (auto& run : runs_) {
        if (!merged.empty() && merged.back().style == run.style) {
            merged.back().length += run.length;
        } else {
            merged.push_back(std::move(run));
        }
    }
    runs_ = std::move(merged);
}

void AttributedText::apply(UnitRange range, const std::function<void(TextStyle&)>& change) {
    std::int64_t start = std::clamp<std::int64_t>(range.location, 0, length());
    std::int64_t end = std::clamp<std::int64_t>(range.end(), start, length());
    if (start == end) return;
    // After both edges are split, the runs lying wholly inside [start, end) are exactly the ones
    // covering the range.
    splitAt(start);
    splitAt(end);
    for (auto& run : runs_)
        if (run.start >= start && run.start + run.length <= end) change(run.style);
    merge();
}

void AttributedText::append(const AttributedText& other) {
    std::int64_t base = length();
    text_ += other.text_;
    // An empty text's single zero-length run is dropped so its style does not linger. The other
    // text's empty runs are skipped unless no run exists yet, so two empty texts still leave one
    // run.
    if (runs_.size() == 1 && runs_[0].length == 0) runs_.clear();
    for (const auto& run : other.runs_)
        if (run.length > 0 || runs_.empty()) runs_.push_back(Run{run.start + base, run.length, run.style});
    merge();
}

AttributedText AttributedText::substring(UnitRange range) const {
    std::int64_t start = std::clamp<std::int64_t>(range.location, 0, length());
    std::int64_t end = std::clamp<std::int64_t>(range.end(), start, length());
    AttributedText out;
    out.text_ = text_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    for (const auto& run : runs_) {
        // The intersection of the run with the range, moved to the substring's origin. Run {3, 5}
        // with range {5, 4} gives a = 5 and b = 8, so {0, 3}.
        std::int64_t a = std::max(run.start, start), b = std::min(run.start + run.length, end);
        if (a < b) out.runs_.push_back(Run{a - start, b - a, run.style});
    }
    // An empty range still gets one run, with the style at its start.
    if (out.runs_.empty()) out.runs_.push_back(Run{0, 0, styleAt(start)});
    return out;
}

}  // namespace courtleaf
