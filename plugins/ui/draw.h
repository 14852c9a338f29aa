// Drawing a window's model with cairo, onto any surface (the X window, or
// an image for a picture).
#ifndef QUADFX_PLUGINS_UI_DRAW_H
#define QUADFX_PLUGINS_UI_DRAW_H

#include <cairo.h>

#include <optional>
#include <string>

#include "plugins/ui/layout.h"

namespace quadfx::ui {

struct Colour {
    double r, g, b;
};
// Distinct pure colours, so a picture can be searched for them.
constexpr Colour HandleColour{1.0, 0.5, 0.0};    // a ring around the requested position
constexpr Colour MeasuredColour{0.0, 0.3, 1.0};  // the measured dot
constexpr Colour PlayheadColour{0.0, 0.7, 0.2};  // the point the playhead has reached on the path
constexpr Colour SteeringColour{0.8, 0.0, 0.6};  // the direction an active decoder steers to
constexpr Colour MeterColour{0.15, 0.6, 0.3};    // a meter's bar

// What the window adds to the model while the user works it.
struct Interaction {
    std::optional<size_t> menu;    // the control whose choice list is open
    std::optional<size_t> active;  // the control or handle being dragged (for emphasis)
};

// The choice list of control i under its row: one entry a line.
Rect MenuRect(const Layout &layout, const ViewModel &model, size_t control);
Rect MenuEntryRect(const Layout &layout, const ViewModel &model, size_t control, size_t entry);

void DrawView(cairo_t *cr, const ViewModel &model, const Layout &layout, const Interaction &interaction);

// The model drawn into a PNG file of width x height pixels; empty on
// success, else why not.
std::string DrawViewToPng(const ViewModel &model, int width, int height, double scale, const std::string &file);

}  // namespace quadfx::ui

#endif
