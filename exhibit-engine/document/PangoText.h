#pragma once

// Internal to the document module: the renderer's own fontconfig setup, the
// per-thread pango context, and the shaping string of an attributed text.

#include <pango/pangocairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exhibit-engine/document/AttributedText.h"

namespace courtleaf::pango_text {

// The fontconfig configuration text of the renderer: system font folders, no
// colour (bitmap) fonts, and outline fallbacks for every script and emoji.
const char* fontconfigText();

// This thread's pango context (72 dpi, metric hinting off, unrounded glyph
// positions), made on first use from a font map of its own.
PangoContext* context();

// Pango's fonts are not for two threads at once. While the drawing thread
// shows the lines of one batch of pages, the workers lay out the next batch
// with other font maps: each thread holds one context per generation, and
// context() answers the one of the generation in force on the thread
// (0 unless a ContextGeneration says otherwise).
inline constexpr int contextGenerations = 3;
class ContextGeneration {
public:
    explicit ContextGeneration(int generation);
    ~ContextGeneration();
    ContextGeneration(const ContextGeneration&) = delete;
    ContextGeneration& operator=(const ContextGeneration&) = delete;

private:
    int previous;
};

// The shaping string of a range of a text: UTF-8 with writing-direction runs
// as LRE/RLE ... PDF and, when asked, a leading LRM/RLM that fixes the
// paragraph's direction; attributes carry the faces.
struct Shaped {
    std::string utf8;
    std::vector<std::int32_t> unitAt;  // for each byte offset (and the end): the source UTF-16 index
    std::vector<std::int64_t> byteAt;  // for each source index in the range (and its end): the byte offset
    PangoAttrList* attributes = nullptr;
    ~Shaped();
    Shaped() = default;
    Shaped(const Shaped&) = delete;
    Shaped& operator=(const Shaped&) = delete;
};
std::unique_ptr<Shaped> shape(const AttributedText& text, UnitRange range,
                              std::optional<WritingDirection> paragraph);

// A layout of the shaped string (the caller unrefs it).
PangoLayout* layoutFor(const Shaped& shaped);

}  // namespace courtleaf::pango_text
