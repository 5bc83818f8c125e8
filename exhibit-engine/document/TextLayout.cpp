/*
 * Turns UTF-8 strings into styled attributed text and breaks that text into measured lines with
 * Pango, mapping every line back to UTF-16 source ranges. styledText removes isolate marks and
 * turns each isolate into a writing-direction run. breakLines shapes short texts in one pass.
 * Longer texts go in windows cut at grapheme boundaries, and the paragraph direction found earlier
 * is applied to each later window. LayoutTape wraps breakLines: a recording pass stores each
 * text's lines compactly, and a later pass replays them in the same call order until a call no
 * longer matches.
 */
#include "exhibit-engine/document/TextLayout.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "exhibit-engine/document/PangoText.h"

namespace courtleaf {

namespace {

// Decodes the UTF-8 text into scalars (invalid bytes become U+FFFD).
std::u32string scalars(std::string_view text) {
    // ICU converts to UTF-16 first; the loop then steps one or two units per scalar, so a
    // surrogate pair becomes one char32_t.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::u32string out;
    out.reserve(static_cast<std::size_t>(u.length()));
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        out += static_cast<char32_t>(c);
        i += U16_LENGTH(c);
    }
    return out;
}

// Counts the line feed, carriage return, U+0085 and U+2029 as paragraph ends; U+2028 is not one,
// so a line separator stays inside its paragraph.
bool isParagraphTerminator(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x0085 || c == 0x2029; }

// Matches the white space whose width a line's measured width leaves out, including no-break
// spaces and the U+2000 to U+200A space range.
bool isTrailingSpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0085 || c == 0x2028 || c == 0x2029 ||
           c == 0x3000 || (c >= 0x2000 && c <= 0x200A) || c == 0x00A0 || c == 0x202F || c == 0x205F;
}

}  // namespace

// Tests code-point ranges only, so an unassigned point inside a range also counts as
// right-to-left.
bool isRightToLeftScalar(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// True for any of the four isolate controls U+2066 to U+2069, whether an opener or the closer.
bool containsBidiIsolate(std::string_view text) {
    for (char32_t c : scalars(text))
        if (c >= 0x2066 && c <= 0x2069) return true;
    return false;
}

bool containsRightToLeft(std::string_view text) {
    for (char32_t c : scalars(text))
        if (isRightToLeftScalar(c)) return true;
    return false;
}

// Wraps the text in a left-to-right isolate and its closer so it keeps its own direction inside
// surrounding text.
std::string leftToRightIsolated(std::string_view text) {
    if (text.empty()) return {};
    return "\u2066" + std::string(text) + "\u2069";
}

// Scans UTF-16 from `from` (negative values start at 0) and stops at the first right-to-left or
// alphabetic scalar, or at a paragraph end, whichever comes first.
int firstStrongDirection(std::u16string_view text, std::int64_t from) {
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(from, 0)); i < text.size();) {
        char16_t u = text[i];
        if (isParagraphTerminator(u)) return 2;
        char32_t c = u;
        std::size_t n = 1;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Combines a valid high and low surrogate pair; for example D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            n = 2;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            i += 1;  // a surrogate that forms no scalar
            continue;
        }
        // Right-to-left is tested before the alphabetic property because right-to-left letters are
        // alphabetic too and would otherwise read as left-to-right.
        if (isRightToLeftScalar(c)) return 1;
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return 0;
        i += n;
    }
    return 2;
}

// Builds one uniform style from the font and colour. Isolates then set only the `embedding` of
// their own UTF-16 range, and the isolate marks themselves are dropped from the result.
std::shared_ptr<AttributedText> styledText(std::string_view text, const Font& font, const Color& color) {
    TextStyle style{font, color, std::nullopt, std::nullopt, false};
    std::string s = sanitizeBidiOverrides(text);
    // Without isolates the text is stored unchanged, apart from sanitizeBidiOverrides, and has no
    // direction runs.
    if (!containsBidiIsolate(s)) return std::make_shared<AttributedText>(std::string_view(s), style);

    struct DirectionRun {
        std::int64_t start, length;
        WritingDirection direction;
    };
    std::u16string out;
    std::vector<DirectionRun> runs;
    bool open = false;
    bool byContent = false;
    std::int64_t openedAt = 0;
    std::u32string isolated;
    // The output is rebuilt in UTF-16 so that run offsets are unit offsets, for example "a",
    // U+2067, "אב", U+2069 gives "aאב" and the run {1, 2, right-to-left}.
    for (char32_t c : scalars(s)) {
        if (c == 0x2066 || c == 0x2067 || c == 0x2068) {
            open = true;
            // Only U+2066 fixes left-to-right; U+2067 and U+2068 are both judged by their content.
            // A new opener restarts the run, so text of an enclosing isolate read before it gets
            // no run.
            byContent = c != 0x2066;
            openedAt = static_cast<std::int64_t>(out.size());
            isolated.clear();
        } else if (c == 0x2069) {
            std::int64_t length = static_cast<std::int64_t>(out.size()) - openedAt;
            // A closer with no open isolate, or an isolate holding nothing, adds no run.
            if (open && length > 0) {
                bool rtl = false;
                if (byContent)
                    for (char32_t k : isolated) rtl = rtl || isRightToLeftScalar(k);
                runs.push_back({openedAt, length, rtl ? WritingDirection::rightToLeft : WritingDirection::leftToRight});
            }
            open = false;
        } else {
            // Scalars above the BMP are written back as surrogate pairs.
            if (c >= 0x10000) {
                out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                out += static_cast<char16_t>(c);
            }
            if (open) isolated += c;
        }
    }
    auto result = std::make_shared<AttributedText>(std::move(out), style);
    // Runs are applied after the text is built, since their offsets refer to the finished UTF-16
    // string.
    for (const auto& run : runs)
        result->apply({run.start, run.length}, [&](TextStyle& st) { st.embedding = run.direction; });
    return result;
}

// The thin spaces at each end widen the redaction box past the glyphs; the style's last field is
// true for the whole marked length.
std::shared_ptr<AttributedText> redactionMark(std::string_view text, const Font& font) {
    std::string s = "\u2009" + std::string(text) + "\u2009";
    TextStyle style{font, colors::paper, std::nullopt, std::nullopt, true};
    return std::make_shared<AttributedText>(std::string_view(s), style);
}

namespace {

// One layout over the whole of `text` (a text of up to 4,096 units or one
// window); its lines in source UTF-16 ranges. With `keepsLastLine` false, a
// line reaching the end of the text is dropped unless the text ends a paragraph.
std::vector<LaidLine> breakInOnePass(const std::shared_ptr<const AttributedText>& text, BreakMode mode,
                                     bool keepsLastLine, double width) {
    // Empty text gives no lines.
    std::vector<LaidLine> lines;
    const std::int64_t n = text->length();
    if (n < 1) return lines;
    // The paragraph direction and the font are taken from the first unit's style only, for the
    // whole layout.
    std::optional<WritingDirection> paragraph = text->styleAt(0).paragraph;
    auto shaped = pango_text::shape(*text, {0, n}, paragraph);
    PangoLayout* layout = pango_text::layoutFor(*shaped);
    // The size is converted to Pango units and rounded to the nearest unit.
    PangoFontDescription* face = pango_font_description_from_string(text->styleAt(0).font.family.c_str());
    pango_font_description_set_size(face, static_cast<gint>(text->styleAt(0).font.size * PANGO_SCALE + 0.5));
    pango_layout_set_font_description(layout, face);
    pango_font_description_free(face);
    // Never narrower than one em: no column is, and pango's line breaker can
    // fail an internal assertion (and abort the program) when the width is
    // below a single space next to a combining mark.
    const double layoutWidth = std::max(width, text->styleAt(0).font.size);
    // The width is floored in Pango units and kept at least 1, so a zero or negative width still
    // gives a valid layout.
    pango_layout_set_width(layout, std::max(1, static_cast<int>(std::floor(layoutWidth * PANGO_SCALE))));
    // Word mode falls back to breaking between characters when a word alone is too wide; cluster
    // mode always breaks between characters.
    pango_layout_set_wrap(layout, mode == BreakMode::word ? PANGO_WRAP_WORD_CHAR : PANGO_WRAP_CHAR);

    struct Raw {
        std::int64_t start;
        PangoLayoutLine* line;
    };
    std::vector<Raw> raw;
    for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
        auto* line = static_cast<PangoLayoutLine*>(l->data);
        // unitAt maps a UTF-8 byte of the shaped copy back to a UTF-16 index of the source.
        std::int64_t start = shaped->unitAt[static_cast<std::size_t>(line->start_index)];
        if (!raw.empty() && start <= raw.back().start) continue;  // marks only: nothing of the source
        if (start >= n) continue;                                   // the empty line after a final break
        raw.push_back({start, line});
    }
    // If every Pango line was skipped, the first line stands for the whole text, so a non-empty
    // text always yields at least one line.
    if (raw.empty()) raw.push_back({0, pango_layout_get_line_readonly(layout, 0)});
    // Forces the first line to start at 0, so the lines tile the text from its first unit.
    raw.front().start = 0;

    const std::u16string& u = text->string();
    for (std::size_t k = 0; k < raw.size(); ++k) {
        std::int64_t start = raw[k].start;
        std::int64_t end = k + 1 < raw.size() ? raw[k + 1].start : n;
        PangoLayoutLine* line = raw[k].line;
        PangoRectangle logical{};
        pango_layout_line_get_extents(line, nullptr, &logical);
        // The width of trailing white space is not counted.
        std::int64_t trimmed = end;
        while (trimmed > start && isTrailingSpace(u[static_cast<std::size_t>(trimmed - 1)])) --trimmed;
        // Byte offsets bracket the trailing white space, for example a line "ab  " has trimmed=2
        // and end=4, and each glyph whose cluster byte falls in that span adds to `trailing`.
        const std::int64_t trimmedByte = shaped->byteAt[static_cast<std::size_t>(trimmed)];
        const std::int64_t endByte = shaped->byteAt[static_cast<std::size_t>(end)];
        double trailing = 0;
        for (GSList* r = line->runs; r; r = r->next) {
            auto* run = static_cast<PangoGlyphItem*>(r->data);
            for (int g = 0; g < run->glyphs->num_glyphs; ++g) {
                std::int64_t byte = run->item->offset + run->glyphs->log_clusters[g];
                if (byte >= trimmedByte && byte < endByte) trailing += run->glyphs->glyphs[g].geometry.width;
            }
        }
        LaidLine laid;
        laid.text = text;
        laid.range = {start, end - start};
        laid.width = std::max(0.0, (logical.width - trailing) / PANGO_SCALE);
        // Pango's logical rectangle is relative to the baseline with y growing downward, so its
        // top is negative; ascent is the negated top and descent the bottom.
        laid.ascent = -static_cast<double>(logical.y) / PANGO_SCALE;
        laid.descent = static_cast<double>(logical.y + logical.height) / PANGO_SCALE;
        laid.leading = 0;
        lines.push_back(std::move(laid));
    }
    // Lines are measured before the layout is released, and their line pointers are not used after
    // this.
    g_object_unref(layout);
    // Inside a window the final line may be cut by the window edge rather than by a real break, so
    // it is dropped and laid out again at the start of the next window.
    if (!keepsLastLine && !lines.empty() && lines.back().range.end() == n && !isParagraphTerminator(u[static_cast<std::size_t>(n - 1)]))
        lines.pop_back();
    return lines;
}

// Where the composed character sequence holding `index` begins and ends.
std::pair<std::int64_t, std::int64_t> graphemeAround(const std::u16string& s, std::int64_t index) {
    // One character iterator per thread, created once, so concurrent callers never share its text.
    thread_local std::unique_ptr<icu::BreakIterator> characters = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<icu::BreakIterator>(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    }();
    // Look at a small neighbourhood only: clusters are short.
    const std::int64_t from = std::max<std::int64_t>(0, index - 256);
    const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(s.size()), index + 256);
    // Aliases the UTF-16 data without copying; the string must outlive the iterator's use within
    // this call.
    icu::UnicodeString piece(false, reinterpret_cast<const UChar*>(s.data() + from), static_cast<int32_t>(to - from));
    characters->setText(piece);
    int32_t local = static_cast<int32_t>(index - from);
    // At a boundary the cluster starts at `index` itself. Otherwise it starts at the preceding
    // boundary, for example a cluster over 3..6 and index 4 gives (3, 6).
    int32_t begin = characters->isBoundary(local) ? local : characters->preceding(local);
    int32_t end = characters->following(local);
    // DONE means no boundary inside the neighbourhood, so the neighbourhood's edge is used.
    if (begin == icu::BreakIterator::DONE) begin = 0;
    if (end == icu::BreakIterator::DONE) end = static_cast<int32_t>(to - from);
    return {from + begin, from + end};
}

}  // namespace

std::vector<LaidLine> breakLines(const std::shared_ptr<const AttributedText>& text, BreakMode mode, double width) {
    const std::int64_t n = text->length();
    // Texts of up to layoutWindow units are laid out whole, and their lines keep the input text.
    if (n <= layoutWindow) return breakInOnePass(text, mode, true, width);

    const std::u16string& s = text->string();
    std::vector<LaidLine> result;
    std::int64_t start = 0, windowLength = layoutWindow, paragraphStart = 0;
    // Caches the direction of the paragraph that started at `knownParagraph`, so a paragraph
    // spanning many windows is scanned once.
    std::int64_t knownParagraph = -1;
    int knownDirection = 2;
    while (start < n) {
        std::int64_t end = start + windowLength;
        if (end < n) {
            auto [clusterStart, clusterEnd] = graphemeAround(s, end);
            // Cuts windows only at grapheme boundaries. If the cluster begins at or before
            // `start`, the window is stretched to the cluster's end so it still advances.
            end = clusterStart > start ? clusterStart : std::min(clusterEnd, n);
        } else {
            end = n;
        }
        auto window = std::make_shared<AttributedText>(text->substring({start, end - start}));
        // A window starting mid-paragraph has lost the paragraph's first strong character, so the
        // direction found in the full text is applied. A direction set explicitly in the style is
        // kept.
        if (paragraphStart < start && window->length() > 0 && !window->styleAt(0).paragraph) {
            if (knownParagraph != paragraphStart) {
                knownParagraph = paragraphStart;
                knownDirection = firstStrongDirection(s, paragraphStart);
            }
            if (knownDirection != 2) {
                const std::u16string& w = window->string();
                // Only the units up to and including the first paragraph end belong to the carried
                // paragraph; later paragraphs in the window find their own direction.
                std::int64_t firstPart = window->length();
                for (std::size_t i = 0; i < w.size(); ++i)
                    if (isParagraphTerminator(w[i])) {
                        firstPart = static_cast<std::int64_t>(i) + 1;
                        break;
                    }
                WritingDirection d = knownDirection == 1 ? WritingDirection::rightToLeft : WritingDirection::leftToRight;
                window->apply({0, firstPart}, [&](TextStyle& st) { st.paragraph = d; });
            }
        }
        // Only the window reaching the end of the text keeps its last line; earlier windows drop
        // theirs.
        std::vector<LaidLine> kept = breakInOnePass(window, mode, end >= n, width);
        // An empty result means the whole window was one line cut by the window edge, so the same
        // start is retried with a window twice as long.
        if (kept.empty()) {
            windowLength *= 2;
            continue;
        }
        // The next window begins where the last kept line ends, so lines from consecutive windows
        // tile the text without overlap.
        std::int64_t covered = kept.back().range.end();
        for (auto& line : kept) result.push_back(std::move(line));
        std::int64_t newStart = start + covered;
        // Finds the last paragraph end among the units just consumed, so the next window knows
        // where its paragraph began.
        for (std::int64_t i = newStart - 1; i >= start; --i)
            if (isParagraphTerminator(s[static_cast<std::size_t>(i)])) {
                paragraphStart = i + 1;
                break;
            }
        start = newStart;
        // Each window after a doubling returns to the normal size.
        windowLength = layoutWindow;
    }
    return result;
}

// Recording and replay depend on the passes calling in the same order. Replay walks `entries` with
// `cursor` and accepts an entry only when its length, width and mode match the call exactly.
std::vector<LaidLine> LayoutTape::lines(const std::shared_ptr<const AttributedText>& text, BreakMode breakMode,
                                        double width) {
    const std::int64_t n = text->length();
    const auto breakText = [this](const std::shared_ptr<const AttributedText>& t, BreakMode m, double w) {
        // A caller-set breaker replaces breakLines in every mode.
        return breaker ? breaker(t, m, w) : breakLines(t, m, w);
    };
    switch (mode) {
        case Mode::off: return breakText(text, breakMode, width);
        case Mode::record: {
            std::vector<LaidLine> result = breakText(text, breakMode, width);
            // Lines of a windowed text point at window copies rather than the input, so only a
            // length -1 marker is recorded and such a text is always broken again.
            if (n > layoutWindow) {
                entries.push_back(Entry{.width = 0, .length = -1, .first = 0, .count = 0, .mode = 0});
                return result;
            }
            // `first` and `count` locate this text's lines in `packed`, and the line metrics go in
            // by index.
            entries.push_back(Entry{.width = width,
                                    .length = static_cast<std::int32_t>(n),
                                    .first = static_cast<std::int32_t>(packed.size()),
                                    .count = static_cast<std::int32_t>(result.size()),
                                    .mode = static_cast<std::uint8_t>(breakMode)});
            for (const auto& line : result)
                packed.push_back(Packed{.width = line.width,
                                        .location = static_cast<std::int32_t>(line.range.location),
                                        .length = static_cast<std::int32_t>(line.range.length),
                                        .metrics = metricsIndex(Metrics{line.ascent, line.descent, line.leading})});
            return result;
        }
        case Mode::replay: {
            // Once the tape runs out, every remaining call breaks freshly.
            if (cursor >= entries.size()) {
                mode = Mode::off;
                return breakText(text, breakMode, width);
            }
            const Entry entry = entries[cursor++];
            // A marker matched by a long text breaks freshly but keeps replay on, so the cursor
            // stays in step with the recording.
            if (entry.length == -1 && n > layoutWindow) return breakText(text, breakMode, width);
            // Widths are compared exactly, so any change in width makes the passes diverge.
            if (entry.length == n && entry.width == width && entry.mode == static_cast<std::uint8_t>(breakMode)) {
                replayed += entry.count;
                std::vector<LaidLine> result;
                result.reserve(static_cast<std::size_t>(entry.count));
                for (std::int32_t k = 0; k < entry.count; ++k) {
                    const Packed& p = packed[static_cast<std::size_t>(entry.first + k)];
                    const Metrics& m = metrics[static_cast<std::size_t>(p.metrics)];
                    // Recorded texts were laid out whole, so replayed lines point at the text
                    // passed in now.
                    result.push_back({text, {p.location, p.length}, p.width, m.ascent, m.descent, m.leading});
                }
                return result;
            }
            mode = Mode::off;  // the passes diverged: break freshly for the rest of the pass
            return breakText(text, breakMode, width);
        }
    }
    return {};
}

std::int32_t LayoutTape::metricsIndex(const Metrics& m) {
    // Keys on the bit patterns, so equal doubles with different bits such as 0.0 and -0.0 get
    // separate entries.
    const std::array<std::uint64_t, 3> key{std::bit_cast<std::uint64_t>(m.ascent), std::bit_cast<std::uint64_t>(m.descent),
                                           std::bit_cast<std::uint64_t>(m.leading)};
    // A new key takes the next index, metrics.size(), and the metrics are appended so the index
    // and the vector stay in step.
    auto [it, added] = metricsIndices.try_emplace(key, static_cast<std::int32_t>(metrics.size()));
    if (added) metrics.push_back(m);
    return it->second;
}

void LayoutTape::append(const LayoutTape& other) {
    // Captured before any lines are appended, so the other tape's `first` offsets are shifted past
    // the lines already held here.
    const auto base = static_cast<std::int32_t>(packed.size());
    for (Entry e : other.entries) {
        // Markers of long texts hold no lines, so their `first` stays unchanged.
        if (e.length != -1) e.first += base;
        entries.push_back(e);
    }
    std::vector<std::int32_t> ours;
    ours.reserve(other.metrics.size());
    // The other tape's metrics indices refer to its own table, so each is mapped into this tape's
    // table, reusing equal metrics.
    for (const Metrics& m : other.metrics) ours.push_back(metricsIndex(m));
    for (Packed p : other.packed) {
        p.metrics = ours[static_cast<std::size_t>(p.metrics)];
        packed.push_back(p);
    }
}

}  // namespace courtleaf
