/*
 * Tests the text layer under the document pages. styledText must strip isolate marks into
 * directional runs and print overrides as labels. The bidi predicates and firstStrongDirection are
 * checked case by case. breakLines must tile the text in every script, mode and width, and must
 * split texts longer than 4,096 UTF-16 units into windows. LayoutTape records line breaks, replays
 * them for texts of the same length, turns off on mismatch, and shifts offsets when appended.
 * pango context generations must give the same lines as the default context. Every test shares the
 * one Fonts object and the text helper, which styles a string with the body font and ink colour.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "exhibit-engine/document/PangoText.h"
#include "exhibit-engine/document/TextLayout.h"

using namespace courtleaf;

namespace {

// One font set is shared by every test, so all the tests lay out with the same faces.
const Fonts fonts;

std::shared_ptr<const AttributedText> text(const std::string& s) { return styledText(s, fonts.body, colors::ink); }

// The lines tile the text: in order, no gap, no overlap, none empty.
void expectTiling(const std::vector<LaidLine>& lines, const std::string& original, const std::string& label) {
    std::string joined;
    for (const auto& line : lines) {
        // A zero-length line fails at once; otherwise concatenating the lines must rebuild the
        // original exactly.
        ASSERT_GE(line.range.length, 1) << label;
        joined += line.text->utf8(line.range);
    }
    EXPECT_TRUE(joined == original) << label << ": lines do not tile the text";
}

}  // namespace

TEST(StyledText, IsolatesOverridesAndPredicates) {
    // The isolate marks are removed and the isolated "1 2" becomes the middle run of three: "a",
    // then "1 2" at offset 1 with length 3, then "b".
    auto t = styledText("a\u20661 2\u2069b", fonts.body, colors::ink);
    EXPECT_EQ(t->utf8(), "a1 2b");
    ASSERT_EQ(t->runs().size(), 3u);
    EXPECT_EQ(t->runs()[1].start, 1);
    EXPECT_EQ(t->runs()[1].length, 3);
    EXPECT_EQ(t->runs()[1].style.embedding, WritingDirection::leftToRight);

    const struct {
        const char* in;
        const char* out;
        std::optional<WritingDirection> direction;
    } cases[] = {
        {"x\u2068latin\u2069", "xlatin", WritingDirection::leftToRight},
        {"x\u2067latin\u2069", "xlatin", WritingDirection::leftToRight},
        {"x\u2068\u05E9\u05DC\u05D5\u05DD\u2069", "x\u05E9\u05DC\u05D5\u05DD", WritingDirection::rightToLeft},
        {"x\u2067\u0645\u0631\u062D\u0628\u0627\u2069", "x\u0645\u0631\u062D\u0628\u0627", WritingDirection::rightToLeft},
        {"x\u2066\u2069y", "xy", std::nullopt},        // an empty isolate gives no run
        {"x\u2069y", "xy", std::nullopt},              // a PDI with nothing open is dropped
        {"x\u2066open", "xopen", std::nullopt},        // still open at the end: no run
    };
    for (const auto& c : cases) {
        auto s = styledText(c.in, fonts.body, colors::ink);
        EXPECT_EQ(s->utf8(), c.out) << c.in;
        EXPECT_EQ(s->styleAt(1).embedding, c.direction) << c.in;
    }
    // Nested isolates: the inner opener forgets the outer one.
    auto nested = styledText("\u2066ab\u2067cd\u2069ef\u2069", fonts.body, colors::ink);
    // Once the marks are removed, "ab" is at 0–1, "cd" at 2–3 and "ef" at 4–5; only "cd" carries a
    // direction.
    EXPECT_EQ(nested->utf8(), "abcdef");
    EXPECT_FALSE(nested->styleAt(0).embedding);
    EXPECT_EQ(nested->styleAt(2).embedding, WritingDirection::leftToRight);
    EXPECT_FALSE(nested->styleAt(4).embedding);
    // Overrides are shown, never obeyed.
    EXPECT_EQ(styledText("a\u202Eb", fonts.body, colors::ink)->utf8(), "a[U+202E]b");

    auto mark = redactionMark("[Redacted]", fonts.body);
    // The mark is padded with thin spaces, flagged as redacted and coloured paper.
    EXPECT_EQ(mark->utf8(), "\u2009[Redacted]\u2009");
    EXPECT_TRUE(mark->styleAt(0).redacted);
    EXPECT_EQ(mark->styleAt(0).color, colors::paper);
    EXPECT_EQ(leftToRightIsolated("abc"), "\u2066abc\u2069");
    // Empty input is returned unwrapped.
    EXPECT_EQ(leftToRightIsolated(""), "");

    EXPECT_TRUE(containsBidiOverride("\u202D"));
    EXPECT_FALSE(containsBidiOverride("\u202C"));
    EXPECT_TRUE(containsBidiIsolate("\u2069"));
    EXPECT_FALSE(containsBidiIsolate("\u2065"));
    for (const char* rtl : {"\u0590", "\u08FF", "\uFB1D", "\uFDFF", "\uFE70", "\uFEFF", "\U00010800", "\U0001EFFF"})
        EXPECT_TRUE(containsRightToLeft(rtl)) << rtl;
    for (const char* ltr : {"abc", "\u058F", "\u0900", "\U0001F600", "123"}) EXPECT_FALSE(containsRightToLeft(ltr)) << ltr;

    const struct {
        std::u16string s;
        std::int64_t from;
        int direction;
    } strong[] = {
        {u"123 abc", 0, 0},      {u"12 \u05D0", 0, 1}, {u"...", 0, 2},     {u"12\nabc", 0, 2},
        {u"12\nabc", 3, 0},      {u"\xD83D", 0, 2},    {u"\xDC00x", 0, 0}, {u"\U00010800", 0, 1},
        {u"\u2029\u05D0", 0, 2}, {u"", 0, 2},
    };
    for (const auto& c : strong) EXPECT_EQ(firstStrongDirection(c.s, c.from), c.direction) << toUTF8(c.s);
}

TEST(BreakLines, RealFontsInManyScripts) {
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"Latin", "The quick brown fox jumps over the lazy dog, again and again, until the page is full of words."},
        {"Arabic", "مرحبا بالعالم، هذه رسالة طويلة بما يكفي لتلتف على عدة أسطر في الصفحة الواحدة من الوثيقة."},
        {"Hebrew", "שלום עולם, זוהי הודעה ארוכה מספיק כדי להתפרס על פני כמה שורות בעמוד אחד של המסמך."},
        {"Devanagari", "नमस्ते दुनिया, यह एक लंबा संदेश है जो दस्तावेज़ के एक पृष्ठ पर कई पंक्तियों में फैल जाएगा।"},
        {"CJK", "这是一条很长的消息，它会在文档的一页上跨越好几行，没有空格也能换行。日本語の文章も折り返します。"},
        {"Emoji", "👩‍👩‍👧‍👦 🎉🎉🎉 👍🏽 🇩🇪 family party 👩‍👩‍👧‍👦👩‍👩‍👧‍👦👩‍👩‍👧‍👦👩‍👩‍👧‍👦👩‍👩‍👧‍👦"},
        {"Mixed", "Meeting at 10:30 with שלום and مرحبا then नमस्ते 🙂\nsecond paragraph\n\nthird after a blank line\n"},
        {"Over-wide word", "Pneumonoultramicroscopicsilicovolcanoconiosis and Supercalifragilisticexpialidocious"},
    };
    // Every script is broken in both modes at three widths, and each result must tile the text
    // with positive ascent and non-negative width.
    for (const auto& c : cases) {
        for (BreakMode mode : {BreakMode::word, BreakMode::cluster}) {
            for (double width : {40.0, 120.0, 300.0}) {
                auto lines = breakLines(text(c.text), mode, width);
                std::string label = std::string(c.label) + (mode == BreakMode::word ? " word " : " cluster ") + std::to_string(width);
                ASSERT_FALSE(lines.empty()) << label;
                expectTiling(lines, c.text, label);
                for (const auto& line : lines) {
                    EXPECT_GT(line.ascent, 0) << label;
                    EXPECT_GE(line.width, 0) << label;
                    // Wider than the line only when the line is one cluster
                    // (here: a ZWJ family that the outline emoji font draws as four pictures).
                    if (line.width > width + 0.5) {
                        std::string s = line.text->utf8(line.range);
                        while (!s.empty() && s.back() == ' ') s.pop_back();
                        EXPECT_TRUE(s == "👩‍👩‍👧‍👦" || toUTF16(s).size() <= 2) << label << ": " << s << " " << line.width;
                    }
                }
            }
        }
    }
    // Word mode breaks between words where it can.
    auto words = breakLines(text("alpha beta gamma delta"), BreakMode::word, 60);
    for (const auto& line : words) {
        std::string s = line.text->utf8(line.range);
        // "alpha beta gamma delta" is 22 bytes long, so every line but the last must end on a
        // space.
        EXPECT_TRUE(s.back() == ' ' || line.range.end() == 22) << s;
    }
    // The empty text has no lines; one character always makes a line, even at width 0.
    EXPECT_TRUE(breakLines(text(""), BreakMode::word, 100).empty());
    EXPECT_EQ(breakLines(text("x"), BreakMode::word, 0).size(), 1u);
    // Spaces before a combining mark at a width below one space made pango's
    // line breaker abort; such widths are laid out at one em.
    for (auto mode : {BreakMode::word, BreakMode::cluster})
        for (double width : {0.0, 1.0, 2.0})
            expectTiling(breakLines(text("  \u06E0\uFFFD "), mode, width), "  \u06E0\uFFFD ", "narrow");
}

TEST(BreakLines, LongTextsInWindows) {
    // 4,096 units: one pass; 4,097: windows. Both tile.
    for (std::int64_t n : {4096, 4097, 20000}) {
        std::string s;
        while (static_cast<std::int64_t>(s.size()) < n) s += "word ";
        // The text is cut to exactly n bytes; because it is ASCII, that is also n UTF-16 units.
        s.resize(static_cast<std::size_t>(n));
        auto lines = breakLines(text(s), BreakMode::word, 200);
        expectTiling(lines, s, std::to_string(n));
        bool windowed = false;
        // A line belongs to a window when its text object's length differs from n.
        for (const auto& line : lines) windowed = windowed || line.text->length() != n;
        EXPECT_EQ(windowed, n > 4096) << n;
    }
    // A 10,000-character right-to-left paragraph keeps its direction in every window.
    std::string hebrew;
    while (toUTF16(hebrew).size() < 10000) hebrew += "שלום עולם 123 ";
    auto lines = breakLines(text(hebrew), BreakMode::word, 250);
    expectTiling(lines, hebrew, "hebrew");
    std::set<const AttributedText*> windows;
    for (const auto& line : lines) windows.insert(line.text.get());
    EXPECT_GE(windows.size(), 3u);
    for (const auto& line : lines) {
        // The first window is skipped because its string is the start of the whole text. Every
        // later window must carry a right-to-left paragraph style.
        if (line.text->string() == toUTF16(hebrew).substr(0, static_cast<std::size_t>(line.text->length()))) continue;
        EXPECT_EQ(line.text->styleAt(0).paragraph, WritingDirection::rightToLeft);
    }
    // A window never ends inside a grapheme cluster: emoji sequences across the 4,096 boundary.
    std::string emoji;
    while (toUTF16(emoji).size() < 9000) emoji += "👩‍👩‍👧‍👦";
    expectTiling(breakLines(text(emoji), BreakMode::cluster, 100), emoji, "emoji windows");
}

TEST(LayoutTape, RecordReplayDivergeAppend) {
    LayoutTape tape;
    tape.mode = LayoutTape::Mode::record;
    auto a = text("first text that wraps over a few lines of the page");
    std::string longText(4097, 'x');
    auto longOne = text(longText);
    auto exact = text(std::string(4096, 'y'));
    auto recordedA = tape.lines(a, BreakMode::word, 100);
    // At 4,097 units the text is over the limit, so its entry is stored with length -1 and count
    // 0. The 4,096-unit text just below is recorded in full.
    tape.lines(longOne, BreakMode::cluster, 100);
    tape.lines(exact, BreakMode::cluster, 100);
    ASSERT_EQ(tape.entries.size(), 3u);
    EXPECT_EQ(tape.entries[0].length, a->length());
    EXPECT_EQ(tape.entries[0].count, static_cast<std::int32_t>(recordedA.size()));
    EXPECT_EQ(tape.entries[1].length, -1);
    EXPECT_EQ(tape.entries[1].count, 0);
    EXPECT_EQ(tape.entries[2].length, 4096);
    EXPECT_EQ(tape.entries[2].mode, 1);
    // The packed size is saved to show later that a diverged replay adds nothing.
    const std::size_t packedAfterRecord = tape.packed.size();

    // Replay: a different text object of the same length, same width and mode.
    tape.mode = LayoutTape::Mode::replay;
    // Resetting the cursor replays the entries from the start.
    tape.cursor = 0;
    auto a2 = text("first text that wraps over a few lines of the page");
    // Replay matches on length, mode and width rather than object identity: the lines equal the
    // recorded ones but point at a2.
    auto replayed = tape.lines(a2, BreakMode::word, 100);
    ASSERT_EQ(replayed.size(), recordedA.size());
    for (std::size_t i = 0; i < replayed.size(); ++i) {
        EXPECT_EQ(replayed[i].range, recordedA[i].range);
        EXPECT_EQ(replayed[i].width, recordedA[i].width);
        EXPECT_EQ(replayed[i].text.get(), a2.get());
    }
    EXPECT_EQ(tape.replayed, static_cast<std::int64_t>(recordedA.size()));
    tape.lines(longOne, BreakMode::cluster, 100);  // -1: broken freshly, still replaying
    EXPECT_EQ(tape.mode, LayoutTape::Mode::replay);
    // A different width: the passes diverged; the tape turns off and the lines are still right.
    auto diverged = tape.lines(exact, BreakMode::cluster, 99.5);
    EXPECT_EQ(tape.mode, LayoutTape::Mode::off);
    expectTiling(diverged, std::string(4096, 'y'), "diverged");
    EXPECT_EQ(tape.packed.size(), packedAfterRecord);

    // Running out of entries also turns it off.
    LayoutTape empty;
    empty.mode = LayoutTape::Mode::replay;
    // Replaying with no entries still returns fresh lines and turns the tape off.
    EXPECT_FALSE(empty.lines(a, BreakMode::word, 100).empty());
    EXPECT_EQ(empty.mode, LayoutTape::Mode::off);

    // append shifts `first` except on -1 entries.
    LayoutTape joined;
    joined.mode = LayoutTape::Mode::record;
    joined.lines(a, BreakMode::word, 100);
    const auto base = static_cast<std::int32_t>(joined.packed.size());
    // The appended entries follow joined's own. Their first offsets are shifted by base, while -1
    // entries stay at 0.
    joined.append(tape);
    ASSERT_EQ(joined.entries.size(), 4u);
    EXPECT_EQ(joined.entries[1].first, base);
    EXPECT_EQ(joined.entries[2].first, 0);
    EXPECT_EQ(joined.entries[2].length, -1);
    EXPECT_EQ(joined.entries[3].first, tape.entries[2].first + base);
    EXPECT_EQ(joined.packed.size(), static_cast<std::size_t>(base) + tape.packed.size());
}

// Each generation has pango contexts of its own on a thread, and lines broken
// with one generation's font maps equal those of another.
TEST(BreakLines, ContextGenerationsGiveTheSameLines) {
    // The default context is taken first so it can be compared with each generation's context and
    // checked again after the scopes close.
    PangoContext* first = pango_text::context();
    PangoContext* second = nullptr;
    {
        const pango_text::ContextGeneration one(1);
        second = pango_text::context();
        EXPECT_NE(second, first);
        {
            const pango_text::ContextGeneration two(2);
            EXPECT_NE(pango_text::context(), second);
            EXPECT_NE(pango_text::context(), first);
        }
        EXPECT_EQ(pango_text::context(), second);  // nested scopes restore the one before
    }
    EXPECT_EQ(pango_text::context(), first);
    // The generations use separate font maps, yet the loop below requires exactly equal ranges,
    // widths and metrics.
    EXPECT_NE(pango_context_get_font_map(first), pango_context_get_font_map(second));

    const auto t = text("Mixed: meeting at 10:30 with שלום and مرحبا, okay? 👍🏽 Are we still meeting at the station at eight?");
    const auto base = breakLines(t, BreakMode::word, 120);
    for (int generation : {1, 2}) {
        const pango_text::ContextGeneration scope(generation);
        const auto other = breakLines(t, BreakMode::word, 120);
        ASSERT_EQ(other.size(), base.size()) << generation;
        for (std::size_t i = 0; i < base.size(); ++i) {
            EXPECT_EQ(other[i].range.location, base[i].range.location);
            EXPECT_EQ(other[i].range.length, base[i].range.length);
            EXPECT_EQ(other[i].width, base[i].width);
            EXPECT_EQ(other[i].ascent, base[i].ascent);
            EXPECT_EQ(other[i].descent, base[i].descent);
        }
    }
}
