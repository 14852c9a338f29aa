// Where everything of a window goes for its size and scale factor; the
// drawing, the pointer and the tests read the same numbers.
#ifndef QUADFX_PLUGINS_UI_LAYOUT_H
#define QUADFX_PLUGINS_UI_LAYOUT_H

#include <vector>

#include "plugins/ui/view_model.h"

namespace quadfx::ui {

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;  // pixels
    bool Contains(double px, double py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

struct Layout {
    double scale = 1;               // the host's scale factor
    Rect title;                     // the band with the plug-in's name
    Rect picture;                   // the drawing: square, envelope, bars or meters
    Rect square;                    // Path, Feeds, Ears, Encoder: the listening square (front at the top)
    Rect meters;                    // Feeds, Ears, Encoder: the meters, left of the square
    std::vector<Rect> rows;         // one per control: label, bar and value text
    std::vector<Rect> bars;         // one per control: the part that takes the pointer
    double handleRadius = 9;        // pixels
    double dotRadius = 5;           // pixels
};

// The smallest window the layout fits, at scale 1 (pixels).
constexpr int MinWindowWidth = 360, MinWindowHeight = 240;
// The size a window opens at, at scale 1.
constexpr int DefaultWindowWidth = 720, DefaultWindowHeight = 460;
// The scale factors a window draws at; a host's outside them is refused
// (read as 1 where it cannot be): text a thousand times too large hangs
// the drawing, and a window too small for its layout cannot be made.
constexpr double MinScale = 0.5, MaxScale = 8;
bool UsableScale(double scale);  // finite, within MinScale..MaxScale
// The longest side of a window's image (pixels; 4 bytes each): a host's
// larger size is cut to it, a smaller one than the layout fits raised.
constexpr int MaxWindowSide = 8192;
// The smallest window at a scale (pixels: MinWindowWidth x MinWindowHeight
// times the scale, to the nearest): the window's size hints and every
// standard's answer to a host's size both keep to it.
int SmallestWindowWidth(double scale);
int SmallestWindowHeight(double scale);
// A host's size fitted: raised to the smallest, cut to MaxWindowSide.
int WindowWidthFor(double requested, double scale);
int WindowHeightFor(double requested, double scale);
// The size a window of width x height at scale `from` asks its host for
// when the scale becomes `to`: the same size in points, fitted as above.
void ScaledWindowSize(int width, int height, double from, double to, int *scaledWidth, int *scaledHeight);

Layout LayoutFor(const ViewModel &model, int width, int height, double scale);

// Where bars are drawn in area (the mixers' picture, the meters): the scale
// in dB, and the slot of bar i of count side by side.
Rect BarScale(const Layout &layout, const Rect &area);
Rect BarSlot(const Layout &layout, const Rect &area, size_t count, size_t i);

// A point of the square in pixels, and back (clamped to the square).
void SquareToPixel(const Layout &layout, double x, double y, double *px, double *py);
void PixelToSquare(const Layout &layout, double px, double py, double *x, double *y);

// A control's value as a share 0..1 of its bar, and back: linear, the span
// logarithmic, whole-number controls rounded.
double ValueShare(const plugin::ControlDescription &control, double value);
double ShareValue(const plugin::ControlDescription &control, double share);

}  // namespace quadfx::ui

#endif
