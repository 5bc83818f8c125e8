/*
 * Gives each thread its own pango contexts and turns ranges of attributed text into shaping
 * strings. All font maps share one fontconfig configuration parsed from the embedded text.
 * context() returns the context of the generation set by the innermost ContextGeneration on the
 * thread, creating it on first use. This lets workers lay out one batch with one generation's font
 * maps while another thread draws with a different generation. shape() converts UTF-16 to UTF-8,
 * wraps direction runs in embedding marks, records maps between source units and bytes in both
 * directions, and attaches a font attribute to each run; layoutFor() binds the result to the
 * current context.
 */
#include "exhibit-engine/document/PangoText.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>

#include <mutex>
#include <unordered_map>

#include "platform/TextUnicode.h"

namespace courtleaf::pango_text {

const char* fontconfigText() {
    return R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts</dir>
  <dir>/usr/local/share/fonts</dir>
  <cachedir>/var/cache/fontconfig</cachedir>
  <cachedir prefix="xdg">fontconfig</cachedir>
  <selectfont><rejectfont><pattern><patelt name="color"><bool>true</bool></patelt></pattern></rejectfont></selectfont>
  <alias binding="same"><family>Sans</family>
    <prefer><family>DejaVu Sans</family><family>Noto Sans</family><family>Noto Sans Arabic</family>
      <family>Noto Sans Hebrew</family><family>Noto Sans Devanagari</family><family>Noto Sans CJK SC</family>
      <family>Symbola</family></prefer></alias>
  <alias binding="same"><family>Monospace</family>
    <prefer><family>DejaVu Sans Mono</family><family>Noto Sans Mono</family><family>Noto Sans Arabic</family>
      <family>Noto Sans Hebrew</family><family>Noto Sans Devanagari</family><family>Symbola</family></prefer></alias>
</fontconfig>
)";
}

namespace {

FcConfig* sharedConfig() {
    // Built by the first caller as a function-local static. It is nullptr when parsing or font
    // scanning fails, and ThreadContext then leaves the font map's own configuration in place.
    static FcConfig* config = [] {
        FcInit();
        FcConfig* c = FcConfigCreate();
        if (!FcConfigParseAndLoadFromMemory(c, reinterpret_cast<const FcChar8*>(fontconfigText()), FcTrue) ||
            !FcConfigBuildFonts(c)) {
            FcConfigDestroy(c);
            return static_cast<FcConfig*>(nullptr);
        }
        return c;
    }();
    return config;
}

struct ThreadContext {
    PangoFontMap* map = nullptr;
    PangoContext* context = nullptr;
    ThreadContext() {
        // Each ThreadContext creates a new font map rather than using a shared default, so
        // different threads and generations do not share fonts.
        map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (FcConfig* config = sharedConfig()) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
        context = pango_font_map_create_context(map);
        // At 72 dpi one pango point equals one PDF point. Metric hinting and glyph rounding are
        // turned off, so advances are not snapped to whole units.
        pango_cairo_context_set_resolution(context, 72);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_context_set_round_glyph_positions(context, FALSE);
    }
    ~ThreadContext() {
        g_object_unref(context);
        g_object_unref(map);
    }
};

PangoFontDescription* descriptionFor(const Font& font) {
    // Cached per thread by family, size and italic, and never freed while the thread lives. The
    // pointer is only lent to the caller; pango_attr_font_desc_new copies it.
    thread_local std::unordered_map<std::string, PangoFontDescription*> cache;
    std::string key = font.family + "|" + std::to_string(font.size) + (font.italic ? "|i" : "");
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    PangoFontDescription* d = pango_font_description_from_string(font.family.c_str());
    // Points are scaled to pango units and rounded: 10.5 pt gives 10.5 * 1024 + 0.5 = 10752.5,
    // stored as 10752.
    pango_font_description_set_size(d, static_cast<gint>(font.size * PANGO_SCALE + 0.5));
    if (font.italic) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
    cache.emplace(key, d);
    return d;
}

// Always in 0..contextGenerations-1; ContextGeneration sets it and restores it.
thread_local int currentGeneration = 0;

}  // namespace

PangoContext* context() {
    // One context per generation per thread, created lazily and destroyed when the thread exits.
    thread_local std::unique_ptr<ThreadContext> contexts[contextGenerations];
    auto& tc = contexts[currentGeneration];
    if (!tc) tc = std::make_unique<ThreadContext>();
    return tc->context;
}

ContextGeneration::ContextGeneration(int generation) : previous(currentGeneration) {
    // Any integer, negatives included, is wrapped into range: with 3 generations, 4 gives 1 and -1
    // gives (-1 % 3 + 3) % 3 = 2.
    currentGeneration = ((generation % contextGenerations) + contextGenerations) % contextGenerations;
}

// Restores the outer generation, so nested scopes unwind in order.
ContextGeneration::~ContextGeneration() { currentGeneration = previous; }

Shaped::~Shaped() {
    if (attributes) pango_attr_list_unref(attributes);
}

std::unique_ptr<Shaped> shape(const AttributedText& text, UnitRange range, std::optional<WritingDirection> paragraph) {
    auto s = std::make_unique<Shaped>();
    const std::u16string& u = text.string();
    const std::int64_t start = range.location, end = range.end();
    s->utf8.reserve(static_cast<std::size_t>((end - start) * 2 + 8));
    s->unitAt.reserve(static_cast<std::size_t>((end - start) * 2 + 8));
    // byteAt has one slot per source unit plus one for the end of the range.
    s->byteAt.assign(static_cast<std::size_t>(end - start + 1), 0);
    s->attributes = pango_attr_list_new();
    // Hyphen insertion is off for the whole string, so a line break adds no glyph that is not in
    // the text.
    PangoAttribute* noHyphens = pango_attr_insert_hyphens_new(FALSE);
    pango_attr_list_insert(s->attributes, noHyphens);

    // Appends an invisible control character whose bytes all map back to source index `at`. byteAt
    // is not touched, because the mark has no source unit.
    auto mark = [&](char32_t c, std::int64_t at) {
        std::size_t before = s->utf8.size();
        platform::text::appendUTF8(s->utf8, c);
        for (std::size_t b = before; b < s->utf8.size(); ++b) s->unitAt.push_back(static_cast<std::int32_t>(at));
    };
    // A leading RLM or LRM fixes the paragraph's base direction.
    if (paragraph) mark(*paragraph == WritingDirection::rightToLeft ? 0x200F : 0x200E, start);

    std::optional<WritingDirection> open;
    std::int64_t i = start;
    for (const auto& run : text.runs()) {
        // Runs are clipped to the range, and runs that fall outside it are skipped.
        std::int64_t a = std::max(run.start, start), b = std::min(run.start + run.length, end);
        if (a >= b) continue;
        // Only a change of embedding closes the open one with PDF and opens RLE or LRE, so
        // consecutive runs with the same embedding share one.
        if (run.style.embedding != open) {
            if (open) mark(0x202C, a);
            if (run.style.embedding) mark(*run.style.embedding == WritingDirection::rightToLeft ? 0x202B : 0x202A, a);
            open = run.style.embedding;
        }
        const std::size_t runByteStart = s->utf8.size();
        for (i = a; i < b;) {
            char32_t c = u[static_cast<std::size_t>(i)];
            std::int64_t n = 1;
            // A valid pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600, and both units map to its first byte. A pair cut by the end of a run or
            // of the range falls to the lone-surrogate case.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < b && u[static_cast<std::size_t>(i + 1)] >= 0xDC00 &&
                u[static_cast<std::size_t>(i + 1)] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (u[static_cast<std::size_t>(i + 1)] - 0xDC00);
                n = 2;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;  // a lone surrogate
            }
            std::size_t before = s->utf8.size();
            s->byteAt[static_cast<std::size_t>(i - start)] = static_cast<std::int64_t>(before);
            if (n == 2) s->byteAt[static_cast<std::size_t>(i + 1 - start)] = static_cast<std::int64_t>(before);
            platform::text::appendUTF8(s->utf8, c);
            for (std::size_t k = before; k < s->utf8.size(); ++k) s->unitAt.push_back(static_cast<std::int32_t>(i));
            i += n;
        }
        // The face covers only this run's characters, not the direction marks written before them.
        PangoAttribute* face = pango_attr_font_desc_new(descriptionFor(run.style.font));
        face->start_index = static_cast<guint>(runByteStart);
        face->end_index = static_cast<guint>(s->utf8.size());
        pango_attr_list_insert(s->attributes, face);
    }
    // An embedding still open at the end is closed. The final unitAt entry maps the end byte
    // offset to the range's end.
    if (open) mark(0x202C, end);
    s->unitAt.push_back(static_cast<std::int32_t>(end));
    s->byteAt[static_cast<std::size_t>(end - start)] = static_cast<std::int64_t>(s->utf8.size());
    return s;
}

PangoLayout* layoutFor(const Shaped& shaped) {
    // The layout uses the context of the thread's current generation, so it belongs to that
    // generation's font map. pango_layout_set_attributes takes its own reference to the list.
    PangoLayout* layout = pango_layout_new(context());
    pango_layout_set_text(layout, shaped.utf8.data(), static_cast<int>(shaped.utf8.size()));
    pango_layout_set_attributes(layout, shaped.attributes);
    return layout;
}

}  // namespace courtleaf::pango_text
