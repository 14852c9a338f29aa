/*
 * Works out where everything in a window goes and converts between pixels, positions in the square
 * and control values. LayoutFor places the title, the control column on the right and the picture
 * in what remains. The paired conversions, SquareToPixel with PixelToSquare and ValueShare with
 * ShareValue, must stay inverses, or a dragged mark would drift from the pointer. The last
 * functions limit window sizes.
 */
#include "plugins/ui/layout.h"

#include <algorithm>
#include <cmath>

namespace quadfx::ui {

Layout LayoutFor(const ViewModel &model, int width, int height, double scale) {
    Layout l;
    // A scale of zero, below zero or NaN becomes 1.
    l.scale = scale = scale > 0 ? scale : 1;
    // A window under the minimum is laid out at the minimum size, so its contents run past the
    // edge instead of collapsing.
    const double w = std::max<double>(width, MinWindowWidth * scale);
    const double h = std::max<double>(height, MinWindowHeight * scale);
    const double margin = 10 * scale;
    l.title = {0, 0, w, 28 * scale};
    // The controls take a column on the right, one row each.
    const double panel = model.controls.empty() ? 0 : std::min(280 * scale, w * 0.45);
    const double rowHeight = 34 * scale;
    // With w 800 at scale 1 the panel is 280 wide and starts at 510, leaving the picture 490, from
    // 10 to 500.
    const double panelX = model.controls.empty() ? w : w - panel - margin;
    for (size_t i = 0; i < model.controls.size(); ++i) {
        const Rect row{panelX, l.title.h + margin + static_cast<double>(i) * rowHeight, panel, rowHeight};
        l.rows.push_back(row);
        // The label over the left part, the bar under it, the value at its right.
        l.bars.push_back({row.x, row.y + 16 * scale, row.w * 0.68, 12 * scale});
    }
    l.picture = {margin, l.title.h + margin, panelX - 2 * margin, h - l.title.h - 2 * margin};
    if (model.kind == ViewKind::Feeds || model.kind == ViewKind::Ears || model.kind == ViewKind::Encoder) {
        // The meters on the left, a smaller square on the right.
        const double side = std::max(10.0, std::min(l.picture.w * 0.45, l.picture.h - 5 * margin));
        // The extra margin at the top leaves room for the "front" label, and the height kept free
        // holds the caption below.
        l.square = {l.picture.x + l.picture.w - side - margin, l.picture.y + 2 * margin, side, side};
        l.meters = {l.picture.x, l.picture.y, l.square.x - 2 * margin - l.picture.x, l.picture.h};
    } else {
        const double side = std::max(10.0, std::min(l.picture.w, l.picture.h) - 2 * margin);
        l.square = {l.picture.x + (l.picture.w - side) / 2, l.picture.y + (l.picture.h - side) / 2, side, side};
        l.meters = l.picture;
    }
    l.handleRadius = 9 * scale;
    l.dotRadius = 5 * scale;
    return l;
}

Rect BarScale(const Layout &l, const Rect &area) {
    const double s = l.scale;
    return {area.x + 44 * s, area.y + 8 * s, area.w - 52 * s, area.h - 36 * s};
}

// A bar takes the middle 60% of its slot: with a scale 400 wide and four bars, bar 1 starts 120
// from the left and is 60 wide. A count of 0 is treated as 1 to avoid dividing by zero.
Rect BarSlot(const Layout &l, const Rect &area, size_t count, size_t i) {
    const Rect r = BarScale(l, area);
    const double slot = r.w / static_cast<double>(std::max<size_t>(count, 1));
    return {r.x + slot * static_cast<double>(i) + slot * 0.2, r.y, slot * 0.6, r.h};
}

void SquareToPixel(const Layout &layout, double x, double y, double *px, double *py) {
    *px = layout.square.x + x * layout.square.w;
    *py = layout.square.y + y * layout.square.h;
}

// A pointer outside the square gives the nearest point on its edge.
void PixelToSquare(const Layout &layout, double px, double py, double *x, double *y) {
    *x = std::clamp((px - layout.square.x) / layout.square.w, 0.0, 1.0);
    *y = std::clamp((py - layout.square.y) / layout.square.h, 0.0, 1.0);
}

double ValueShare(const plugin::ControlDescription &c, double value) {
    // An empty range would divide by zero below.
    if (c.maximum <= c.minimum) return 0;
    // A span above zero is logarithmic: from 10 to 1000, the value 100 stands at 0.5. A minimum of
    // 0 has no logarithm, so such a span is linear.
    if (c.kind == plugin::ControlKind::Span && c.minimum > 0)
        return std::clamp(std::log(value / c.minimum) / std::log(double(c.maximum) / c.minimum), 0.0, 1.0);
    return std::clamp((value - c.minimum) / (double(c.maximum) - c.minimum), 0.0, 1.0);
}

double ShareValue(const plugin::ControlDescription &c, double share) {
    share = std::clamp(share, 0.0, 1.0);
    double v;
    if (c.kind == plugin::ControlKind::Span && c.minimum > 0) {
        v = c.minimum * std::pow(double(c.maximum) / c.minimum, share);
        // Three significant digits: a log bar has no whole-number steps.
        const double digits = std::pow(10.0, std::floor(std::log10(v)) - 2);
        // From 10 to 1000, a share of 0.25 gives 31.62; digits is 0.1, so v becomes 31.6.
        v = std::round(v / digits) * digits;
    } else {
        v = c.minimum + share * (double(c.maximum) - c.minimum);
    }
    if (c.integer) v = std::round(v);
    // Comes last because rounding can overshoot: a maximum of 1238 rounds to 1240 and is brought
    // back here.
    return std::clamp(v, double(c.minimum), double(c.maximum));
}

// NaN fails both comparisons and is refused.
bool UsableScale(double scale) { return scale >= MinScale && scale <= MaxScale; }

static int SmallestSide(double side) { return static_cast<int>(std::lround(std::clamp(side, 1.0, double(MaxWindowSide)))); }
int SmallestWindowWidth(double scale) { return SmallestSide(MinWindowWidth * scale); }
int SmallestWindowHeight(double scale) { return SmallestSide(MinWindowHeight * scale); }

// The upper limit is applied before rounding, so a huge or infinite request cannot overflow the
// integer.
static int WindowSideFor(double requested, int smallest) {
    // NaN (no size) is the smallest.
    return requested >= smallest ? static_cast<int>(std::lround(std::min(requested, double(MaxWindowSide)))) : smallest;
}
int WindowWidthFor(double requested, double scale) { return WindowSideFor(requested, SmallestWindowWidth(scale)); }
int WindowHeightFor(double requested, double scale) { return WindowSideFor(requested, SmallestWindowHeight(scale)); }
// The limits are those of the new scale. Going from 1 to 1.5, a width of 900 asks for 1350. from
// must not be zero.
void ScaledWindowSize(int width, int height, double from, double to, int *scaledWidth, int *scaledHeight) {
    *scaledWidth = WindowWidthFor(width * to / from, to);
    *scaledHeight = WindowHeightFor(height * to / from, to);
}

}  // namespace quadfx::ui
