#pragma once

#include <QPainter>

#include <span>
#include <string_view>

namespace tessaray::SymbolGlyphs {

// One glyph's drawing on a 24 by 24 unit square, with the pen (round caps and joins, the
// weight's width) and the brush already set in the glyph's colour.
struct Glyph {
    std::string_view name;
    void (*draw)(QPainter& painter);
};

// Every glyph, sorted by name.
std::span<const Glyph> all();
const Glyph* find(std::string_view name);

}  // namespace tessaray::SymbolGlyphs
