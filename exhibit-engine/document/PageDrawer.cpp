/*
 * Turns laid-out pages into drawing on a cairo context in two stages. prepare() takes a batch of
 * pages ahead of drawing, shapes every text line with Pango and decodes every picture. drawPage()
 * then paints one prepared page and ends it. Shaping is shared per distinct text object, and a
 * Typesetter holding paragraph starts and directions is carried into the next batch for texts that
 * reach the batch's last page. Pictures go through a cache keyed by size and path and bounded by
 * imageBudget; prefetch() starts decodings early, prepare() claims them and decodes the rest, and
 * imageLock guards the cache and the pending map. Header, footer-left and watermark lines are
 * built on first draw and reused for later pages.
 */
#include "exhibit-engine/document/PageDrawer.h"

#include <pango/pangocairo.h>

#include <cmath>

#include "exhibit-engine/document/PangoText.h"
#include "exhibit-engine/document/ParallelFor.h"

namespace courtleaf {

namespace {

// Shown centred in the placeholder box drawn for any image op whose surface is null.
constexpr const char* missingImageText = "Attachment could not be read from the export copy";

void setColor(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Line feed, carriage return, next line (U+0085) and paragraph separator (U+2029) each end a
// paragraph; the Typesetter counts a CR directly followed by LF as one break.
bool isParagraphTerminator(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x0085 || c == 0x2029; }

// A layout of one range of a text, drawn as one line: colours applied, the
// direction of the paragraph it belongs to kept.
PreparedLine lineLayout(const AttributedText& text, UnitRange range, std::optional<WritingDirection> paragraph) {
    // `shaped->byteAt` maps a UTF-16 offset relative to range.location to a byte index in the
    // layout's text, so attribute and bar spans below are translated through it, including the end
    // offset.
    auto shaped = pango_text::shape(text, range, paragraph);
    // Colours per run.
    for (const auto& run : text.runs()) {
        // Each run is clipped to the range, and runs wholly outside it are skipped: for range
        // 10..20 and a run 5..12, the colour covers 10..12.
        std::int64_t a = std::max(run.start, range.location), b = std::min(run.start + run.length, range.end());
        if (a >= b) continue;
        const Color& c = run.style.color;
        // Channels are clamped to 0..1 and scaled to Pango's 16-bit range, so 0.5 becomes
        // lround(32767.5) = 32768.
        auto channel = [](double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); };
        PangoAttribute* fg = pango_attr_foreground_new(channel(c.red), channel(c.green), channel(c.blue));
        PangoAttribute* alpha = pango_attr_foreground_alpha_new(channel(c.alpha));
        for (PangoAttribute* attr : {fg, alpha}) {
            // Both attributes get the same byte span; the attribute list takes ownership of each
            // one on insert.
            attr->start_index = static_cast<guint>(shaped->byteAt[static_cast<std::size_t>(a - range.location)]);
            attr->end_index = static_cast<guint>(shaped->byteAt[static_cast<std::size_t>(b - range.location)]);
            pango_attr_list_insert(shaped->attributes, attr);
        }
    }
    PangoLayout* layout = pango_text::layoutFor(*shaped);
    // The whole line uses the font of the style at the range's first unit, its size in Pango units
    // rounded: 11 becomes 11 × 1024 = 11264.
    const Font& font = text.styleAt(range.location).font;
    PangoFontDescription* face = pango_font_description_from_string(font.family.c_str());
    pango_font_description_set_size(face, static_cast<gint>(font.size * PANGO_SCALE + 0.5));
    pango_layout_set_font_description(layout, face);
    pango_font_description_free(face);
    // Keep the source ranges of redacted runs for the bars, in the layout's bytes.
    auto* bars = new std::vector<std::pair<int, int>>();
    // Only redacted runs overlapping the range give a bar, stored as a byte span of this layout's
    // text.
    for (const auto& run : text.runs()) {
        if (!run.style.redacted) continue;
        std::int64_t a = std::max(run.start, range.location), b = std::min(run.start + run.length, range.end());
        if (a >= b) continue;
        bars->push_back({static_cast<int>(shaped->byteAt[static_cast<std::size_t>(a - range.location)]),
                         static_cast<int>(shaped->byteAt[static_cast<std::size_t>(b - range.location)])});
    }
    // The layout owns the vector: the destroy callback deletes it when the data is replaced or the
    // layout is finalized, and drawPage() reads it back by this key to place redaction bars.
    g_object_set_data_full(G_OBJECT(layout), "courtleaf-redacted", bars,
                           [](gpointer p) { delete static_cast<std::vector<std::pair<int, int>>*>(p); });
    // Pango shapes on first use: do it here, on the thread preparing the
    // line, rather than on the thread that draws the page.
    pango_layout_get_line_readonly(layout, 0);
    // The handle drops its reference with g_object_unref when the last copy goes away.
    return PreparedLine(layout, [](PangoLayout* l) { g_object_unref(l); });
}

// A one-line text, cut with "…" when it is wider than `maxWidth`.
PreparedLine singleLine(const std::string& text, const Font& font, const Color& color, double maxWidth,
                        std::optional<WritingDirection> paragraph = std::nullopt) {
    // An explicit direction overrides every style's paragraph setting; lineLayout then takes it
    // from the first unit's style.
    auto styled = styledText(text, font, color);
    if (paragraph) styled->apply({0, styled->length()}, [&](TextStyle& s) { s.paragraph = paragraph; });
    PreparedLine line = lineLayout(*styled, {0, styled->length()}, styled->styleAt(0).paragraph);
    PangoRectangle logical{};
    pango_layout_get_extents(line.get(), nullptr, &logical);
    // Only over-wide text gets a width and an end ellipsis, so narrower text keeps its natural
    // extents. The width is at least one Pango unit, so a maxWidth of 0 still gives a valid
    // layout.
    if (logical.width / double(PANGO_SCALE) > maxWidth) {
        pango_layout_set_width(line.get(), std::max(1, int(maxWidth * PANGO_SCALE)));
        pango_layout_set_ellipsize(line.get(), PANGO_ELLIPSIZE_END);
    }
    return line;
}

struct LineMetrics {
    double width, ascent, descent;
};
// Pango's line extents put y at the top relative to the baseline, so a y of -9 and a height of 12
// give ascent 9 and descent 3.
LineMetrics metricsOf(PangoLayout* layout) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
    PangoRectangle logical{};
    pango_layout_line_get_extents(line, nullptr, &logical);
    return {logical.width / double(PANGO_SCALE), -logical.y / double(PANGO_SCALE),
            (logical.y + logical.height) / double(PANGO_SCALE)};
}

// pango_cairo_show_layout_line puts the line's baseline at the current point, so `baseline` is a
// baseline y, not a top.
void showLine(cairo_t* cr, PangoLayout* layout, double x, double baseline) {
    cairo_move_to(cr, x, baseline);
    pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout, 0));
}

}  // namespace

// The per-text state kept between batches: where each paragraph starts and
// which way it runs, so that every line keeps its paragraph's direction.
struct PageDrawer::Typesetter {
    std::shared_ptr<const AttributedText> text;
    // Unit offsets where paragraphs begin; the list always starts with 0 and ascends, which line()
    // relies on for its binary search.
    std::vector<std::int64_t> paragraphStarts;
    // One entry per paragraph start, from firstStrongDirection: 1 is read as right-to-left, 2 as
    // undetermined, and any other value as left-to-right.
    std::vector<int> directions;

    explicit Typesetter(std::shared_ptr<const AttributedText> t) : text(std::move(t)) {
        const std::u16string& s = text->string();
        paragraphStarts.push_back(0);
        // For "ab\r\ncd" the CR at 2 is skipped because LF follows, and the LF at 3 adds start 4,
        // giving {0, 4}. A terminator at the very end adds a start equal to the length.
        for (std::size_t i = 0; i < s.size(); ++i)
            if (isParagraphTerminator(s[i]) && !(s[i] == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n'))
                paragraphStarts.push_back(static_cast<std::int64_t>(i) + 1);
        for (std::int64_t start : paragraphStarts) directions.push_back(firstStrongDirection(s, start));
    }

    PreparedLine line(UnitRange range) const {
        // upper_bound finds the first start past range.location, so k is the paragraph containing
        // it: with starts {0, 4}, location 5 gives k = 1. Since 0 is always first, k is never
        // negative for a non-negative location.
        auto it = std::upper_bound(paragraphStarts.begin(), paragraphStarts.end(), range.location);
        std::size_t k = static_cast<std::size_t>(std::distance(paragraphStarts.begin(), it)) - 1;
        // A direction set in the style wins; otherwise the paragraph's first strong character
        // decides, and with none the direction stays unset for the shaper.
        std::optional<WritingDirection> paragraph = text->styleAt(range.location).paragraph;
        if (!paragraph && directions[k] != 2)
            paragraph = directions[k] == 1 ? WritingDirection::rightToLeft : WritingDirection::leftToRight;
        return lineLayout(*text, range, paragraph);
    }
};

PageDrawer::PageDrawer(cairo_t* context, PageGeometry geometry_, Fonts fonts_, std::string headerTitle_,
                       std::optional<std::string> exhibitLabel_, std::optional<std::string> footerLeft_,
                       std::optional<std::string> watermark_)
    : cr(context),
      geometry(geometry_),
      fonts(std::move(fonts_)),
      headerTitle(std::move(headerTitle_)),
      exhibitLabel(std::move(exhibitLabel_)),
      footerLeft(std::move(footerLeft_)),
      watermark(std::move(watermark_)) {}

// Returns one PreparedPage per batch page, in order, with prepared lines and image surfaces stored
// by [row][op].
std::vector<PreparedPage> PageDrawer::prepare(const std::vector<Page>& batch, int contextGeneration) {
    pageIndex += 1;
    // Where each text result goes back, by page, row and op, with a pointer to the op's line specs
    // that stays valid while `batch` lives.
    struct Use {
        std::size_t page, row, op;
        const std::vector<LineSpec>* specs;
    };
    struct Distinct {
        std::shared_ptr<const AttributedText> text;
        std::vector<Use> uses;
    };
    struct ImageJob {
        std::size_t page, row, op;
        std::filesystem::path url;
        Rect rect;
    };
    std::vector<Distinct> texts;
    std::unordered_map<const AttributedText*, std::size_t> indexOf;
    std::vector<ImageJob> jobs;
    for (std::size_t p = 0; p < batch.size(); ++p)
        for (std::size_t r = 0; r < batch[p].rows.size(); ++r) {
            const auto& ops = batch[p].rows[r].row.ops;
            for (std::size_t o = 0; o < ops.size(); ++o) {
                if (const auto* image = std::get_if<ImageOp>(&ops[o])) {
                    jobs.push_back({p, r, o, image->url, image->rect});
                } else if (const auto* text = std::get_if<TextOp>(&ops[o])) {
                    // A text op without text gets no entry, so its slot in the prepared page stays
                    // empty.
                    if (!text->text) continue;
                    // Keyed by object address: the first use adds a Distinct, and later uses only
                    // append, so a text shown on several rows or pages is typeset by one task.
                    auto [it, added] = indexOf.emplace(text->text.get(), texts.size());
                    if (added) texts.push_back({text->text, {}});
                    texts[it->second].uses.push_back({p, r, o, &text->lines});
                }
            }
        }

    // Typesetting: one slot per distinct text.
    struct TextResult {
        std::shared_ptr<Typesetter> typesetter;
        std::vector<std::vector<PreparedLine>> perUse;
    };
    std::vector<TextResult> typeset(texts.size());
    // Each task writes only its own slot of `typeset`, so results need no lock. A Typesetter the
    // previous batch kept for this text object is reused instead of rescanning paragraphs.
    parallelFor(texts.size(), [&](std::size_t i) {
        const pango_text::ContextGeneration generation(contextGeneration);
        const Distinct& d = texts[i];
        std::shared_ptr<Typesetter> ts;
        auto kept = typesetters.find(d.text.get());
        if (kept != typesetters.end() && kept->second->text == d.text) ts = kept->second;
        else ts = std::make_shared<Typesetter>(d.text);
        TextResult result{ts, {}};
        for (const auto& use : d.uses) {
            std::vector<PreparedLine> lines;
            // One prepared line per line spec, in spec order; drawPage pairs them by index.
            for (const auto& spec : *use.specs) lines.push_back(ts->line(spec.range));
            result.perUse.push_back(std::move(lines));
        }
        typeset[i] = std::move(result);
    });
    // Pictures: each file at each size decoded once (most were started when
    // their page was made), and kept a while for the pages that show it again
    // (the PDF then holds it once).
    std::vector<ImageDecoding::Surface> decoded(jobs.size());
    // `resolved` marks jobs served by the cache or by a claimed prefetch; the rest read their
    // surface from `made` through `wanted`.
    std::vector<bool> resolved(jobs.size(), false);
    std::vector<std::string> keys(jobs.size());
    std::vector<int> sizes(jobs.size());
    std::unordered_map<std::string, std::size_t> wanted;  // key -> slot in `fresh`
    std::vector<std::size_t> fresh;                       // one job per key to decode here
    std::vector<PendingImage> started;                    // decodings begun by prefetch()
    std::vector<std::string> startedKeys;
    std::unordered_map<std::string, std::size_t> startedSlot;  // key -> slot in `started`
    {
        // Each key is settled in order of preference: the kept cache, then a prefetch already
        // claimed for an earlier job, then a pending prefetch, which is moved out of pendingImages
        // so only this call waits on it. Otherwise the first job with that key gets a fresh
        // decode, and duplicate keys leave resolved false.
        std::lock_guard guard(imageLock);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            sizes[i] = imageSide(jobs[i].rect);
            keys[i] = imageKey(jobs[i].url, sizes[i]);
            if (auto kept = images.find(keys[i]); kept != images.end()) {
                decoded[i] = kept->second.surface;
                resolved[i] = true;
            } else if (startedSlot.count(keys[i])) {
                resolved[i] = true;
            } else if (auto pending = pendingImages.find(keys[i]); pending != pendingImages.end()) {
                startedSlot.emplace(keys[i], started.size());
                started.push_back(std::move(pending->second));
                startedKeys.push_back(keys[i]);
                pendingImages.erase(pending);
                resolved[i] = true;
            } else if (wanted.emplace(keys[i], fresh.size()).second) {
                fresh.push_back(i);
            }
        }
    }
    // Waiting and decoding happen outside the lock, so prefetch() is not held up by them.
    for (auto& pending : started) pending.work->wait();
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (auto slot = startedSlot.find(keys[i]); slot != startedSlot.end()) decoded[i] = *started[slot->second].surface;
    std::vector<ImageDecoding::Surface> made(fresh.size());
    // Each distinct fresh key is decoded once, in parallel; a null result means the picture could
    // not be decoded or was too large.
    parallelFor(fresh.size(), [&](std::size_t k) { made[k] = ImageDecoding::thumbnail(jobs[fresh[k]].url, sizes[fresh[k]]); });
    {
        std::lock_guard guard(imageLock);
        // Claimed and fresh results, nulls included, enter the cache, so later batches showing the
        // same file at the same size reuse them.
        for (std::size_t k = 0; k < started.size(); ++k) keepImage(startedKeys[k], *started[k].surface);
        for (std::size_t k = 0; k < fresh.size(); ++k) keepImage(keys[fresh[k]], made[k]);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (!resolved[i]) decoded[i] = made[wanted.at(keys[i])];

    std::vector<PreparedPage> prepared(batch.size());
    for (std::size_t p = 0; p < batch.size(); ++p) {
        prepared[p].page = batch[p];
        for (const auto& placed : batch[p].rows) {
            // Every row gets one slot per op so results can be stored by [row][op]; slots for
            // other kinds of op stay empty.
            prepared[p].lines.emplace_back(placed.row.ops.size());
            prepared[p].images.emplace_back(placed.row.ops.size());
        }
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t u = 0; u < texts[i].uses.size(); ++u) {
            const Use& use = texts[i].uses[u];
            prepared[use.page].lines[use.row][use.op] = std::move(typeset[i].perUse[u]);
        }
    for (std::size_t i = 0; i < jobs.size(); ++i) prepared[jobs[i].page].images[jobs[i].row][jobs[i].op] = decoded[i];

    // Keep the typesetters of texts that reach the batch's last page.
    typesetters.clear();
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (const auto& use : texts[i].uses)
            if (use.page + 1 == batch.size()) {
                typesetters[texts[i].text.get()] = typeset[i].typesetter;
                break;
            }
    return prepared;
}

// Twice the rect's longer side, truncated: a 150 × 100 rect asks for 300 pixels.
int PageDrawer::imageSide(const Rect& rect) { return static_cast<int>(2 * std::max(rect.width, rect.height)); }

// For example "300|/a/b.jpg", so a file shown at two sizes is decoded and cached twice.
std::string PageDrawer::imageKey(const std::filesystem::path& url, int side) {
    return std::to_string(side) + '|' + url.string();
}

// Queues a background decoding for each picture on `page` that is neither cached nor pending.
// prepare() later claims the entry by key, waits on its work and reads the surface the work's
// lambda filled.
void PageDrawer::prefetch(const Page& page) {
    std::lock_guard guard(imageLock);
    for (const auto& placed : page.rows)
        for (const auto& op : placed.row.ops) {
            const auto* image = std::get_if<ImageOp>(&op);
            if (!image) continue;
            const int side = imageSide(image->rect);
            std::string key = imageKey(image->url, side);
            if (images.count(key) || pendingImages.count(key)) continue;
            // Shared by the work's lambda and the pending entry, so the result stays alive for
            // whichever uses it last.
            auto surface = std::make_shared<ImageDecoding::Surface>();
            auto work = std::make_unique<BackgroundWork>(
                [surface, url = image->url, side] { *surface = ImageDecoding::thumbnail(url, side); });
            pendingImages.emplace(std::move(key), PendingImage{std::move(surface), std::move(work)});
        }
}

// Counts pixel bytes (stride × height), any attached JPEG data and 64 bytes of overhead, so a null
// result costs 64. Every shown call is made with imageLock held.
void PageDrawer::keepImage(const std::string& key, const ImageDecoding::Surface& surface) {
    std::size_t bytes = 64;
    if (surface) {
        bytes += static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get())) *
                 static_cast<std::size_t>(cairo_image_surface_get_height(surface.get()));
        const unsigned char* data = nullptr;
        unsigned long length = 0;
        cairo_surface_get_mime_data(surface.get(), CAIRO_MIME_TYPE_JPEG, &data, &length);
        bytes += length;
    }
    // An entry larger than the whole budget is not kept at all.
    if (bytes > imageBudget) return;
    // Evicts in insertion order until the new entry fits; keys in imageOrder that are no longer in
    // `images` are skipped without changing the count.
    while (imageBytes + bytes > imageBudget && !imageOrder.empty()) {
        auto oldest = images.find(imageOrder.front());
        imageOrder.pop_front();
        if (oldest == images.end()) continue;
        imageBytes -= oldest->second.bytes;
        images.erase(oldest);
    }
    // An existing key keeps its old entry and byte count.
    if (images.emplace(key, KeptImage{surface, bytes}).second) {
        imageOrder.push_back(key);
        imageBytes += bytes;
    }
}

// Consecutive rows with the same bubble id share one rounded background. Rows at y 100 and 120,
// each 20 high, give y 94 and height 52. Trailing spacer rows do not lower the bottom.
void PageDrawer::drawBubbles(const Page& page) {
    const auto& rows = page.rows;
    for (std::size_t i = 0; i < rows.size();) {
        if (!rows[i].row.bubble) {
            ++i;
            continue;
        }
        const Bubble& bubble = *rows[i].row.bubble;
        double top = rows[i].y, bottom = rows[i].y + rows[i].row.height;
        std::size_t j = i + 1;
        for (; j < rows.size() && rows[j].row.bubble && rows[j].row.bubble->id == bubble.id; ++j)
            if (!rows[j].row.isSpacer) bottom = rows[j].y + rows[j].row.height;
        const double x = bubble.x, y = top - 6, w = bubble.width, h = bottom - top + 12, r = 9;
        cairo_new_path(cr);
        // Four quarter arcs run clockwise on the page from the top-right corner; cairo joins each
        // arc to the previous one with a straight edge.
        cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
        setColor(cr, bubble.color);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_fill(cr);
        i = j;
    }
}

// The exhibit label is right-aligned and held to 30% of the content width, and the title fills the
// rest, left to right, less a 16-unit gap. Both lines are built once, so the title's limit is
// fixed by the label at the first header.
void PageDrawer::drawHeader() {
    const double width = geometry.contentWidth();
    double labelWidth = 0;
    if (exhibitLabel && !exhibitLabel->empty()) {
        if (!exhibitLabelLine) {
            PreparedLine label = singleLine(*exhibitLabel, fonts.smallBold, colors::ink, 0.3 * width);
            PangoRectangle logical{};
            pango_layout_get_extents(label.get(), nullptr, &logical);
            exhibitLabelLine = FixedLine{label, std::min(logical.width / double(PANGO_SCALE), 0.3 * width), 0, 0};
        }
        labelWidth = exhibitLabelLine->width;
        showLine(cr, exhibitLabelLine->line.get(), geometry.marginX + width - labelWidth, geometry.headerBaseline);
    }
    if (!headerTitleLine)
        headerTitleLine = FixedLine{singleLine(headerTitle, fonts.small, colors::ink, width - labelWidth - 16,
                                               WritingDirection::leftToRight),
                                    0, 0, 0};
    showLine(cr, headerTitleLine->line.get(), geometry.marginX, geometry.headerBaseline);
    setColor(cr, colors::rule);
    cairo_rectangle(cr, geometry.marginX, geometry.headerRule - 0.5, width, 0.5);
    cairo_fill(cr);
}

// Builds the footer lines without drawing, recording the page number, count and Bates label they
// were made for so drawFooter can check they still match.
void PageDrawer::prepareFooter(PreparedPage& prepared, int pageNumber, int pageCount,
                               const std::optional<std::string>& batesLabel) const {
    const double width = geometry.contentWidth();
    PreparedPage::Footer footer;
    footer.pageNumber = pageNumber;
    footer.pageCount = pageCount;
    footer.batesLabel = batesLabel;
    footer.page = singleLine("Page " + std::to_string(pageNumber) + " of " + std::to_string(pageCount), fonts.small,
                             colors::ink, width);
    footer.pageWidth = std::min(metricsOf(footer.page.get()).width, width);
    if (batesLabel) {
        footer.bates = singleLine(*batesLabel, fonts.smallBold, colors::ink, 0.3 * width);
        footer.batesWidth = std::min(metricsOf(footer.bates.get()).width, 0.3 * width);
    }
    prepared.footer = std::move(footer);
}

void PageDrawer::drawFooter(const PreparedPage& prepared, int pageNumber, int pageCount,
                            const std::optional<std::string>& batesLabel) {
    const double width = geometry.contentWidth();
    const double H = geometry.size.height;
    setColor(cr, colors::rule);
    cairo_rectangle(cr, geometry.marginX, H - 44 - 0.5, width, 0.5);
    cairo_fill(cr);
    const double baseline = H - 32;
    // A prepared footer is used only when page number, count and Bates label all match; otherwise
    // a fresh one is built here.
    const PreparedPage::Footer* ready = prepared.footer && prepared.footer->pageNumber == pageNumber &&
                                                prepared.footer->pageCount == pageCount &&
                                                prepared.footer->batesLabel == batesLabel
                                            ? &*prepared.footer
                                            : nullptr;
    PreparedPage made;
    if (!ready) {
        prepareFooter(made, pageNumber, pageCount, batesLabel);
        ready = &*made.footer;
    }
    showLine(cr, ready->page.get(), geometry.marginX + (width - ready->pageWidth) / 2, baseline);
    if (ready->bates) showLine(cr, ready->bates.get(), geometry.marginX + width - ready->batesWidth, baseline);
    if (footerLeft && !footerLeft->empty()) {
        // Built once, left-aligned and cut at 33% of the content width.
        if (!footerLeftLine) footerLeftLine = FixedLine{singleLine(*footerLeft, fonts.meta, colors::mutedInk, 0.33 * width), 0, 0, 0};
        showLine(cr, footerLeftLine->line.get(), geometry.marginX, baseline);
    }
}

// The line is built once, cut at the page height, then rotated about the page centre. It is
// shrunk, never enlarged, so its rotated box fits the page less 36 on each side. c and s are cos
// 36° and sin 36°: a 400 × 100 line gives a box of about 382 × 316, inside 540 × 720 on a 612 ×
// 792 page, so scale stays 1.
void PageDrawer::drawWatermark(const std::string& text) {
    const double W = geometry.size.width, H = geometry.size.height;
    if (!watermarkLine) {
        PreparedLine line = singleLine(text, fonts.watermark, colors::watermark, H);
        LineMetrics m = metricsOf(line.get());
        watermarkLine = FixedLine{line, m.width, m.ascent, m.descent};
    }
    const FixedLine& line = *watermarkLine;
    const double w = std::min(line.width, H), h = line.ascent + line.descent;
    const double c = 0.8090169943749475, s = 0.5877852522924731;
    const double rotatedWidth = w * c + h * s, rotatedHeight = w * s + h * c;
    const double scale =
        std::min({1.0, (W - 72) / std::max(rotatedWidth, 1.0), (H - 72) / std::max(rotatedHeight, 1.0)});
    cairo_save(cr);
    cairo_translate(cr, W / 2, H / 2);
    // 36 degrees counter-clockwise on the page: negative in cairo's top-down space.
    cairo_rotate(cr, -0.6283185307179586);
    cairo_scale(cr, scale, scale);
    // Starting at -w/2 with the baseline at (ascent - descent)/2 centres the line on the origin:
    // its top lands at -(ascent+descent)/2 and its bottom at +(ascent+descent)/2.
    showLine(cr, line.line.get(), -w / 2, (line.ascent - line.descent) / 2);
    cairo_restore(cr);
}

// The outline sits half a unit inside the rect so the 1-wide stroke stays within it. The message
// is centred and cut to the rect width less 8, but never below 20.
void PageDrawer::drawMissingImageBox(const std::string& message, const Rect& rect) {
    setColor(cr, colors::otherBubble);
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cr);
    setColor(cr, colors::mutedInk);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, rect.x + 0.5, rect.y + 0.5, rect.width - 1, rect.height - 1);
    cairo_stroke(cr);
    PreparedLine line = singleLine(message, fonts.metaBold, colors::ink, std::max(rect.width - 8, 20.0));
    double w = std::min(metricsOf(line.get()).width, std::max(rect.width - 8, 20.0));
    showLine(cr, line.get(), rect.x + (rect.width - w) / 2, rect.y + rect.height / 2 + 3);
}

// Paints in a fixed order: bubbles, redaction bars, the row ops as listed, then header, footer and
// watermark on top. cairo_show_page ends the page, so each call emits one page.
void PageDrawer::drawPage(const PreparedPage& prepared, int pageNumber, int pageCount,
                          const std::optional<std::string>& batesLabel) {
    const Page& page = prepared.page;
    drawBubbles(page);

    // Redaction bars, under the text.
    for (std::size_t r = 0; r < page.rows.size(); ++r) {
        const PlacedRow& placed = page.rows[r];
        for (std::size_t o = 0; o < placed.row.ops.size(); ++o) {
            const auto* text = std::get_if<TextOp>(&placed.row.ops[o]);
            if (!text) continue;
            const auto& lines = prepared.lines[r][o];
            // Lines are paired with their specs by index, stopping at the shorter list.
            for (std::size_t k = 0; k < lines.size() && k < text->lines.size(); ++k) {
                auto* bars = static_cast<std::vector<std::pair<int, int>>*>(
                    g_object_get_data(G_OBJECT(lines[k].get()), "courtleaf-redacted"));
                if (!bars || bars->empty()) continue;
                PangoLayoutLine* line = pango_layout_get_line_readonly(lines[k].get(), 0);
                LineMetrics m = metricsOf(lines[k].get());
                for (auto [from, to] : *bars) {
                    int o1 = 0, o2 = 0;
                    // Gives, in Pango units from the line's origin, the x of the leading edge at
                    // each byte index.
                    pango_layout_line_index_to_x(line, from, 0, &o1);
                    pango_layout_line_index_to_x(line, to, 0, &o2);
                    // An end index at or past the line's end has no character to measure, so the
                    // bar runs to the line's far edge: its logical width for left-to-right, 0 for
                    // right-to-left.
                    if (to >= line->start_index + line->length) {
                        // The end of the line: its far edge.
                        PangoRectangle logical{};
                        pango_layout_line_get_extents(line, nullptr, &logical);
                        bool rtl = pango_layout_line_get_resolved_direction(line) == PANGO_DIRECTION_RTL;
                        o2 = rtl ? 0 : logical.width;
                    }
                    const double x1 = o1 / double(PANGO_SCALE), x2 = o2 / double(PANGO_SCALE);
                    const double baseline = placed.y + text->lines[k].baseline;
                    setColor(cr, colors::redaction);
                    // min and fabs handle right-to-left spans where x2 < x1; the bar covers ascent
                    // plus descent with 1.5 extra above and below.
                    cairo_rectangle(cr, text->lines[k].x + std::min(x1, x2), baseline - m.ascent - 1.5, std::fabs(x2 - x1),
                                    m.ascent + m.descent + 3);
                    cairo_fill(cr);
                }
            }
        }
    }

    for (std::size_t r = 0; r < page.rows.size(); ++r) {
        const PlacedRow& placed = page.rows[r];
        for (std::size_t o = 0; o < placed.row.ops.size(); ++o) {
            const DrawOp& op = placed.row.ops[o];
            if (const auto* fill = std::get_if<FillOp>(&op)) {
                setColor(cr, fill->color);
                cairo_rectangle(cr, fill->rect.x, placed.y + fill->rect.y, fill->rect.width, fill->rect.height);
                cairo_fill(cr);
            } else if (const auto* text = std::get_if<TextOp>(&op)) {
                const auto& lines = prepared.lines[r][o];
                for (std::size_t k = 0; k < lines.size() && k < text->lines.size(); ++k)
                    showLine(cr, lines[k].get(), text->lines[k].x, placed.y + text->lines[k].baseline);
            } else if (const auto* stroke = std::get_if<StrokeOp>(&op)) {
                setColor(cr, stroke->color);
                cairo_set_line_width(cr, 1.0);
                cairo_rectangle(cr, stroke->rect.x + 0.5, placed.y + stroke->rect.y + 0.5, stroke->rect.width - 1,
                                stroke->rect.height - 1);
                cairo_stroke(cr);
            } else if (const auto* image = std::get_if<ImageOp>(&op)) {
                Rect rect{image->rect.x, placed.y + image->rect.y, image->rect.width, image->rect.height};
                const auto& surface = prepared.images[r][o];
                // A null surface, from a failed or oversized decode, records the attachment in
                // failedImages and draws the placeholder instead.
                if (!surface) {
                    failedImages.insert(image->attachmentID);
                    drawMissingImageBox(missingImageText, rect);
                    continue;
                }
                const int iw = cairo_image_surface_get_width(surface.get()), ih = cairo_image_surface_get_height(surface.get());
                cairo_save(cr);
                cairo_translate(cr, rect.x, rect.y);
                // Scales the surface to fill the rect exactly: a 300 × 200 surface in a 150 × 100
                // rect is drawn at half scale. max(…, 1) keeps the divisor above zero.
                cairo_scale(cr, rect.width / std::max(iw, 1), rect.height / std::max(ih, 1));
                cairo_set_source_surface(cr, surface.get(), 0, 0);
                cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
                cairo_paint(cr);
                cairo_restore(cr);
                embeddedImages += 1;
            }
        }
    }
    if (page.showsHeader) drawHeader();
    drawFooter(prepared, pageNumber, pageCount, batesLabel);
    if (watermark) drawWatermark(*watermark);
    cairo_show_page(cr);
}

// Forwards to ImageDecoding, which probes only the headers and reports the size as shown after
// orientation.
std::optional<ImageDecoding::PixelSize> imagePixelSize(const std::filesystem::path& path) {
    return ImageDecoding::pixelSize(path);
}

ImageDecoding::Surface thumbnail(const std::filesystem::path& path, int maxPixelSize) {
    return ImageDecoding::thumbnail(path, maxPixelSize);
}

}  // namespace courtleaf
