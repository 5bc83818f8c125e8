// The exhibit's text layer against bare pango in the same run:
//  (a) breakLines over mixed-script texts against a loop that lays out the
//      same texts at the same widths with pango alone (target within 1.3x),
//      and the layout tape's replay against breaking (target at least 20x faster);
//  (b) text-heavy pages through PageDrawer prepare/drawPage against a bare
//      pango-cairo loop drawing the same lines (target within 1.5x).
// Peak memory is printed.
//   SNAPWARDEN_BENCH_TEXTS (default 200,000), SNAPWARDEN_BENCH_PAGES (default 2,000)
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "exhibit-engine/document/PageDrawer.h"
#include "exhibit-engine/document/PangoText.h"

using namespace benchsupport;
using namespace courtleaf;

namespace {

// Main picks these by index modulo 6, so adding or removing a sample here means changing that 6 as
// well; the scripts differ so that breaking meets right-to-left text, Devanagari clusters and
// joined emoji sequences.
const char* samples[] = {
    "Are we still meeting at the station at eight? I will bring the documents.",
    "مرحبا، هل ما زلنا نلتقي في المحطة الساعة الثامنة؟ سأحضر الوثائق معي.",
    "שלום, האם אנחנו עדיין נפגשים בתחנה בשמונה? אביא את המסמכים.",
    "नमस्ते, क्या हम अब भी आठ बजे स्टेशन पर मिल रहे हैं? मैं दस्तावेज़ लाऊँगा।",
    "Party tonight 🎉🎉 with the whole family 👩‍👩‍👧‍👦 and friends, see you there!",
    "Mixed: meeting at 10:30 with שלום and مرحبا then नमस्ते, okay? 👍🏽",
};

}  // namespace

int main() {
    // Both counts come from the environment and fall back to these defaults; the texts are built
    // once and reused by every stage below.
    const std::int64_t count = envNumber("SNAPWARDEN_BENCH_TEXTS", 200'000);
    const std::int64_t pageCount = envNumber("SNAPWARDEN_BENCH_PAGES", 2'000);
    const Fonts fonts;
    std::vector<std::shared_ptr<const AttributedText>> texts;
    std::vector<double> widths;
    for (std::int64_t i = 0; i < count; ++i) {
        std::string s = samples[i % 6];
        // The index suffix makes each text distinct even though only six samples repeat, so no two
        // entries in the loops carry the same string.
        s += " #" + std::to_string(i);
        texts.push_back(styledText(s, fonts.body, colors::ink));
        // The widths cycle through seven values 40 points apart, for example i = 10 gives 10 % 7 =
        // 3 and a width of 150 + 3 * 40 = 270.
        widths.push_back(150 + double(i % 7) * 40);
    }

    // (a) breaking.
    std::size_t lineTotal = 0;
    auto start = Clock::now();
    // The tape records every breakLines result during this timed pass; the replay pass further
    // down depends on it having been filled here first.
    LayoutTape tape;
    tape.mode = LayoutTape::Mode::record;
    for (std::size_t i = 0; i < texts.size(); ++i) lineTotal += tape.lines(texts[i], BreakMode::word, widths[i]).size();
    const double ours = secondsSince(start);

    std::size_t bareLines = 0;
    start = Clock::now();
    // The bare loop builds a fresh layout for each text, with a fixed font and word-char wrapping
    // at the same width, so it does roughly the per-text work a breaker has to do.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string utf8 = texts[i]->utf8();
        PangoLayout* layout = pango_layout_new(pango_text::context());
        PangoFontDescription* d = pango_font_description_from_string("Sans 10.5");
        pango_layout_set_font_description(layout, d);
        pango_font_description_free(d);
        pango_layout_set_text(layout, utf8.data(), int(utf8.size()));
        // Pango measures widths in PANGO_SCALE units, so the width in points is scaled before it
        // is set.
        pango_layout_set_width(layout, int(widths[i] * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        // Asking for each line's logical extents makes pango measure the line rather than only
        // count it.
        for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
            PangoRectangle logical;
            pango_layout_line_get_extents(static_cast<PangoLayoutLine*>(l->data), nullptr, &logical);
            ++bareLines;
        }
        g_object_unref(layout);
    }
    const double bare = secondsSince(start);

    // Replay starts at cursor 0 and repeats the recording loop's calls in the same order with the
    // same texts, modes and widths.
    tape.mode = LayoutTape::Mode::replay;
    tape.cursor = 0;
    std::size_t replayedLines = 0;
    start = Clock::now();
    for (std::size_t i = 0; i < texts.size(); ++i) replayedLines += tape.lines(texts[i], BreakMode::word, widths[i]).size();
    const double replay = secondsSince(start);
    // The breaking ratio is ours over bare, so values below 1.3 meet the target; the replay
    // speedup is breaking time over replay time.
    std::printf("breakLines: %lld texts, %zu lines in %.2f s; bare pango: %zu lines in %.2f s; ratio %.2f (target at most 1.3)\n",
                (long long)count, lineTotal, ours, bareLines, bare, ours / bare);
    std::printf("replay: %zu lines in %.3f s, %.0fx faster than breaking (target at least 20x)\n", replayedLines, replay,
                ours / replay);
    std::printf("peak RSS after breaking: %ld KiB\n", peakKiB());

    // (b) pages: 50 lines each.
    const ScratchFolder scratch(benchBase(), "text-layout-bench-");
    // Each page gets 50 rows; with the defaults that is 2,000 * 50 = 100,000 rows, fewer than the
    // 200,000 texts, so the modulo below only wraps when pages outnumber the texts.
    std::vector<Page> pages(static_cast<std::size_t>(pageCount));
    std::size_t next = 0;
    for (auto& page : pages) {
        for (int k = 0; k < 50; ++k) {
            const auto& text = texts[next++ % texts.size()];
            // Each text is broken at width 400 but only its first line is placed, so every row
            // holds one line.
            auto lines = breakLines(text, BreakMode::word, 400);
            Row row;
            row.height = 13;
            // The single TextOp places the first line's range at x 60 with baseline 10, the same
            // values drawBare reads back as x and baseline.
            row.ops.push_back(TextOp{text, {{lines[0].range, 60, 10}}});
            // Rows sit 13 points apart starting at 74, so row 49 lands at 74 + 13 * 49 = 711.
            page.rows.push_back({row, 74 + 13.0 * k});
        }
    }
    const PageGeometry geometry = PageGeometry::a4();
    auto drawWithDrawer = [&] {
        cairo_surface_t* surface = cairo_pdf_surface_create((scratch / "ours.pdf").c_str(), geometry.size.width, geometry.size.height);
        cairo_t* cr = cairo_create(surface);
        PageDrawer drawer(cr, geometry, fonts, "Bench", std::nullopt, std::nullopt, std::nullopt);
        // Pages go to prepare in batches of 12 and are then drawn with 1-based numbers out of the
        // full total; with 2,000 pages the last batch holds 2,000 - 166 * 12 = 8 pages.
        for (std::size_t at = 0; at < pages.size(); at += 12) {
            std::vector<Page> batch(pages.begin() + long(at), pages.begin() + long(std::min(at + 12, pages.size())));
            auto prepared = drawer.prepare(batch);
            for (std::size_t i = 0; i < prepared.size(); ++i) drawer.drawPage(prepared[i], int(at + i + 1), int(pages.size()), std::nullopt);
        }
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    };
    // The bare drawer lays out each row's first-line text again and shows only its first pango
    // line at the same position, sharing one font description across every layout and ending each
    // page with cairo_show_page.
    auto drawBare = [&] {
        cairo_surface_t* surface = cairo_pdf_surface_create((scratch / "bare.pdf").c_str(), geometry.size.width, geometry.size.height);
        cairo_t* cr = cairo_create(surface);
        PangoFontDescription* d = pango_font_description_from_string("Sans 10.5");
        for (const auto& page : pages) {
            for (const auto& placed : page.rows) {
                // std::get works here because each row was built with exactly one TextOp as its
                // first op.
                const auto& op = std::get<TextOp>(placed.row.ops[0]);
                const std::string utf8 = op.text->utf8(op.lines[0].range);
                PangoLayout* layout = pango_layout_new(pango_text::context());
                pango_layout_set_font_description(layout, d);
                pango_layout_set_text(layout, utf8.data(), int(utf8.size()));
                cairo_move_to(cr, op.lines[0].x, placed.y + op.lines[0].baseline);
                pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout, 0));
                g_object_unref(layout);
            }
            cairo_show_page(cr);
        }
        pango_font_description_free(d);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    };
    // Each drawing variant runs once, so the page ratio comes from a single timing of each.
    const double drawer = bestOf(1, drawWithDrawer);
    const double bareDraw = bestOf(1, drawBare);
    std::printf("pages: %lld through prepare/drawPage in %.2f s; bare pango-cairo %.2f s; ratio %.2f (target at most 1.5)\n",
                (long long)pageCount, drawer, bareDraw, drawer / bareDraw);
    std::printf("peak RSS: %ld KiB\n", peakKiB());
    return 0;
}
