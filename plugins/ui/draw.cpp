/*
 * Paints one whole frame of a plug-in window from a model and a layout, keeping nothing between
 * frames. DrawView clears the surface, draws the title bar, then the picture its kind calls for: a
 * square with positions, an envelope, or bars, with the square beside them for the meter kinds.
 * The control column comes last, and an open choice list after its rows, so it covers what lies
 * beneath. Rectangles come from the layout and its helpers, and lengths are multiplied by the
 * layout's scale. DrawViewToPng sends the same painting to an image.
 */
#include "plugins/ui/draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plugins/core/value_text.h"

namespace quadfx::ui {

namespace {

void SetColour(cairo_t *cr, Colour c, double alpha = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// y is the baseline. alignRight is the share of the text's advance that lies left of x: 0 starts
// at x, 0.5 centres on it, 1 ends there. With an advance of 40, x 100 and 0.5, the text starts at
// 80. Colour and font face are whatever the context holds; only the size is set here.
void Text(cairo_t *cr, double x, double y, double size, const std::string &text, double alignRight = 0) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_move_to(cr, x - alignRight * e.x_advance, y);
    cairo_show_text(cr, text.c_str());
}

// The order must match the speakers table in DrawSquare and the values DrawView passes for
// ViewKind::Levels, since both are paired with these names by index alone.
const std::string FeedNames[4] = {"L", "R", "C", "S"};

// A filled rectangle with a grey outline.
void OutlinedBox(cairo_t *cr, const Rect &r, Colour fill, double lineWidth) {
    SetColour(cr, fill);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    // Preserve keeps the rectangle as the current path, so the stroke below can outline it; a
    // plain fill would clear it.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    cairo_set_line_width(cr, lineWidth);
    cairo_stroke(cr);
}

// Positions are shares of the square: (0, 0) is the front left corner and y grows towards the
// rear. Later layers cover earlier ones, so the order here decides what stays visible where marks
// coincide: loudspeakers, path, playhead, handles, steering, measured dot.
void DrawSquare(cairo_t *cr, const ViewModel &m, const Layout &l) {
    const double s = l.scale;
    const Rect &q = l.square;
    OutlinedBox(cr, q, {0.97, 0.97, 0.95}, 1.5 * s);
    // The listener in the middle, looking to the front (the top).
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_new_sub_path(cr);
    cairo_arc(cr, q.x + q.w / 2, q.y + q.h / 2, 6 * s, 0, 2 * M_PI);
    cairo_stroke(cr);
    Text(cr, q.x + q.w * 0.7, q.y - 4 * s, 10 * s, "front");
    // Four loudspeakers: left and right front corners, centre front, rear centre.
    const double speakers[4][2] = {{0, 0}, {1, 0}, {0.5, 0}, {0.5, 1}};
    for (int i = 0; i < 4; ++i) {
        double px, py;
        // The box and its letter are placed by fixed offsets from the centre, so a loudspeaker on
        // the edge of the square sticks out of it by 6 units.
        SquareToPixel(l, speakers[i][0], speakers[i][1], &px, &py);
        cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
        cairo_rectangle(cr, px - 6 * s, py - 6 * s, 12 * s, 12 * s);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        Text(cr, px - 3.5 * s, py + 4 * s, 10 * s, FeedNames[i]);
    }
    // The requested path, thin, and its direction by an arrow at its end.
    if (m.path.size() > 1) {
        // A single point has no line to draw, hence the test for more than one. The first point
        // moves the pen and the others extend one path, which is stroked once.
        cairo_set_source_rgb(cr, 0.45, 0.45, 0.6);
        cairo_set_line_width(cr, 2 * s);
        for (size_t i = 0; i < m.path.size(); ++i) {
            double px, py;
            SquareToPixel(l, m.path[i].x, m.path[i].y, &px, &py);
            i ? cairo_line_to(cr, px, py) : cairo_move_to(cr, px, py);
        }
        cairo_stroke(cr);
    }
    // The playhead's point on the path.
    if (m.playhead && !m.path.empty()) {
        const double length = m.path.back().seconds;
        // The playhead wraps round at the last point's time: with a path of 8 s, a playhead at 19
        // s shows the point at 3 s. A negative time reads as 0, and a path of zero length uses 0,
        // because fmod by zero gives NaN.
        const double t = length > 0 ? std::fmod(std::max(0.0, *m.playhead), length) : 0;
        // Finds the first point at or after t, without interpolating: with points at 0, 0.5 and 1
        // s, t = 0.6 picks the one at 1 s. The search needs the path's seconds in ascending order.
        const auto at = std::lower_bound(m.path.begin(), m.path.end(), t,
                                         [](const PathPoint &p, double v) { return p.seconds < v; });
        // The end iterator must not be dereferenced, so a search that finds nothing takes the last
        // point.
        const PathPoint &p = at == m.path.end() ? m.path.back() : *at;
        double px, py;
        SquareToPixel(l, p.x, p.y, &px, &py);
        SetColour(cr, PlayheadColour);
        cairo_new_sub_path(cr);
        cairo_arc(cr, px, py, 4 * s, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    for (const Handle &h : m.handles) {
        double px, py;
        SquareToPixel(l, h.at.x, h.at.y, &px, &py);
        SetColour(cr, HandleColour);
        cairo_set_line_width(cr, 3 * s);
        // The name drawn for the previous handle leaves a current point behind, and cairo_arc
        // would join it to this ring by a line if no new sub-path were begun.
        cairo_new_sub_path(cr);
        cairo_arc(cr, px, py, l.handleRadius, 0, 2 * M_PI);
        cairo_stroke(cr);
        if (!h.name.empty()) {
            cairo_set_source_rgb(cr, 0.4, 0.25, 0);
            Text(cr, px + l.handleRadius + 2 * s, py - l.handleRadius, 10 * s, h.name);
        }
    }
    if (m.steering) {
        // A line from the listener to the point steered to, and the point.
        double px, py;
        SquareToPixel(l, m.steering->x, m.steering->y, &px, &py);
        // The line paler than the point, so a picture can tell them apart.
        SetColour(cr, SteeringColour, 0.45);
        cairo_set_line_width(cr, 2 * s);
        // The line starts at the centre of the square, where the listener's circle is drawn.
        cairo_move_to(cr, q.x + q.w / 2, q.y + q.h / 2);
        cairo_line_to(cr, px, py);
        cairo_stroke(cr);
        SetColour(cr, SteeringColour);
        cairo_new_sub_path(cr);
        cairo_arc(cr, px, py, l.dotRadius, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    // Painted last, so no other mark hides it. LayoutFor makes the handle's ring wider than the
    // dot (radius 9 against 5), so a dot at the requested position sits visibly inside the ring.
    if (m.measured) {
        double px, py;
        SquareToPixel(l, m.measured->x, m.measured->y, &px, &py);
        SetColour(cr, MeasuredColour);
        cairo_new_sub_path(cr);
        cairo_arc(cr, px, py, l.dotRadius, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    // DrawView calls this for Path, Encoder, Feeds and Ears, so the last text serves the latter
    // two.
    const char *caption = m.kind == ViewKind::Path      ? "ring: the settings   dot: measured from the output"
                          : m.kind == ViewKind::Encoder ? "dot: measured from the output"
                                                        : "line: the active steering's direction";
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
    Text(cr, q.x, q.y + q.h + 14 * s, 10 * s, caption);
}

// A scale in dB across a rectangle: 0 dB at the top, floorDb at the bottom.
double DbY(const Rect &r, double db, double floorDb) {
    // With a floor of -60, -20 dB gives a share of 40/60, so y lies a third of the way down.
    // Values above 0 dB stick to the top and those below the floor to the bottom. floorDb must be
    // negative: zero would divide by zero.
    const double share = std::clamp((db - floorDb) / (0 - floorDb), 0.0, 1.0);
    return r.y + r.h * (1 - share);
}

void DrawDbGrid(cairo_t *cr, const Rect &r, double floorDb, double s) {
    cairo_set_line_width(cr, 1 * s);
    // Steps down from 0 in 20 dB, so a floor of -60 gives four lines. A floor that is no multiple
    // of 20 gets no line of its own.
    for (double db = 0; db >= floorDb; db -= 20) {
        const double y = DbY(r, db, floorDb);
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        cairo_move_to(cr, r.x, y);
        cairo_line_to(cr, r.x + r.w, y);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
        char t[16];
        std::snprintf(t, sizeof t, "%.0f dB", db);
        // Right-aligned so that labels of different lengths end just left of the scale, in the
        // margin its rectangle leaves.
        Text(cr, r.x - 4 * s, y + 4 * s, 10 * s, t, 1);
    }
}

void DrawEnvelope(cairo_t *cr, const ViewModel &m, const Layout &l) {
    const double s = l.scale;
    // The same insets as BarScale: 44 on the left for the dB labels, 8 at the top and right, 28
    // below for the caption.
    const Rect r{l.picture.x + 44 * s, l.picture.y + 8 * s, l.picture.w - 52 * s, l.picture.h - 36 * s};
    DrawDbGrid(cr, r, m.floorDb, s);
    // Both channels share one time axis, set by the longer of them; a shorter one simply ends
    // early.
    const size_t points = std::max(m.leftDb.size(), m.rightDb.size());
    const double seconds = static_cast<double>(points) * m.secondsPerPoint;
    auto line = [&](const std::vector<double> &db, double red, double green, double blue) {
        cairo_set_source_rgb(cr, red, green, blue);
        cairo_set_line_width(cr, 1.5 * s);
        for (size_t i = 0; i < db.size(); ++i) {
            // Of 101 points, index 50 lands in the middle and index 100 on the right edge. The
            // lower limit of 1 keeps a single point from dividing by zero. With no points the
            // subtraction wraps round, but then the loop does not run.
            const double x = r.x + r.w * static_cast<double>(i) / std::max<size_t>(1, points - 1);
            const double y = DbY(r, db[i], m.floorDb);
            i ? cairo_line_to(cr, x, y) : cairo_move_to(cr, x, y);
        }
        cairo_stroke(cr);
    };
    line(m.leftDb, 0.1, 0.3, 0.8);
    line(m.rightDb, 0.85, 0.3, 0.1);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    char t[64];
    std::snprintf(t, sizeof t, "0 s    impulse envelope: left (blue), right (red)    %.2f s", seconds);
    Text(cr, r.x, r.y + r.h + 16 * s, 10 * s, t);
}

// count bars in area: after (and before, where given) in dBFS, named under.
void DrawBars(cairo_t *cr, const Layout &l, const Rect &area, int count, const double *after,
              const std::optional<std::array<double, 4>> &before, const std::string *names, const char *caption) {
    const double s = l.scale, floorDb = -60;
    const Rect r = BarScale(l, area);
    DrawDbGrid(cr, r, floorDb, s);
    for (int i = 0; i < count; ++i) {
        const Rect bars = BarSlot(l, area, static_cast<size_t>(count), static_cast<size_t>(i));
        const double x = bars.x, w = bars.w;
        // A bar reaches from its level down to the bottom of the scale, so a level at or below the
        // floor has height zero and shows nothing.
        auto bar = [&](double db, double from, double width, double red, double green, double blue) {
            const double y = DbY(r, db, floorDb);
            cairo_set_source_rgb(cr, red, green, blue);
            cairo_rectangle(cr, from, y, width, r.y + r.h - y);
            cairo_fill(cr);
        };
        // before holds four values, so a caller that gives it may ask for at most four bars. Each
        // slot is then split: before in the left half, after in the right.
        if (before) {
            bar((*before)[i], x, w / 2, 0.7, 0.7, 0.7);
            bar(after[i], x + w / 2, w / 2, 0.15, 0.4, 0.85);
        } else {
            bar(after[i], x, w, MeterColour.r, MeterColour.g, MeterColour.b);
        }
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        Text(cr, x + w / 2, r.y + r.h + 14 * s, (count > 4 ? 9 : 11) * s, names[i], 0.5);
        // -200 or lower is written as "-inf"; DrawView uses -200 for meters without a level.
        char t[16];
        // Whole dB where the bars stand close.
        std::snprintf(t, sizeof t, after[i] <= -200 ? "-inf" : count > 4 ? "%.0f" : "%.1f", after[i]);
        Text(cr, x + w / 2, r.y + r.h + 26 * s, (count > 4 ? 8 : 9) * s, t, 0.5);
    }
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    Text(cr, r.x + 6 * s, r.y + 14 * s, 10 * s, caption);
}

void DrawControls(cairo_t *cr, const ViewModel &m, const Layout &l, const Interaction &in) {
    const double s = l.scale;
    // Stops at the shorter of the two lists, so a layout made for fewer controls is not read past
    // its end. A control without a value shows its default.
    for (size_t i = 0; i < m.controls.size() && i < l.rows.size(); ++i) {
        const plugin::ControlDescription &c = m.controls[i];
        const double value = i < m.values.size() ? m.values[i] : c.defaultValue;
        const Rect &row = l.rows[i], &bar = l.bars[i];
        cairo_set_source_rgb(cr, 0.15, 0.15, 0.15);
        Text(cr, row.x, row.y + 12 * s, 11 * s, c.label);
        const bool active = in.active && *in.active == i;
        if (c.kind == plugin::ControlKind::Choice) {
            // A menu button: the entry, and a mark that it opens.
            cairo_set_source_rgb(cr, active ? 0.85 : 0.92, 0.92, 0.95);
            // A choice has no separate value text at its right, so its button takes the whole row
            // width, not just the bar's.
            cairo_rectangle(cr, bar.x, bar.y - 2 * s, row.w, bar.h + 4 * s);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            Text(cr, bar.x + 4 * s, bar.y + bar.h - 1 * s, 11 * s, plugin::ValueText(c, value) + "  \u25BE");
        } else {
            cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
            cairo_rectangle(cr, bar.x, bar.y, bar.w, bar.h);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, active ? 0.1 : 0.3, active ? 0.45 : 0.5, 0.8);
            // ValueShare decides between a linear and a logarithmic bar, so the fill follows the
            // scale on which ShareValue turns a position back into a value.
            cairo_rectangle(cr, bar.x, bar.y, bar.w * ValueShare(c, value), bar.h);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            Text(cr, row.x + row.w, bar.y + bar.h - 1 * s, 11 * s, plugin::ValueText(c, value), 1);
        }
    }
    // Drawn after the loop because the list hangs over the rows below its own; drawn inside it,
    // later rows would paint over it. An index beyond the controls is ignored.
    if (in.menu && *in.menu < m.controls.size()) {
        const size_t i = *in.menu;
        OutlinedBox(cr, MenuRect(l, m, i), {1, 1, 1}, 1 * s);
        for (size_t e = 0; e < m.controls[i].entries.size(); ++e) {
            const Rect r = MenuEntryRect(l, m, i, e);
            // A choice's value is its entry's index stored as a double, so 2.0 highlights the
            // third entry.
            if (i < m.values.size() && static_cast<size_t>(m.values[i]) == e) {
                cairo_set_source_rgb(cr, 0.85, 0.9, 1);
                cairo_rectangle(cr, r.x, r.y, r.w, r.h);
                cairo_fill(cr);
            }
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            Text(cr, r.x + 4 * s, r.y + r.h - 5 * s, 11 * s, m.controls[i].entries[e]);
        }
    }
}

}  // namespace

// control must be a valid index into both the layout's rows and the model's controls; nothing is
// checked here. Three entries at scale 1 make a list 54 high, starting at the row's lower edge.
Rect MenuRect(const Layout &l, const ViewModel &m, size_t control) {
    const Rect &row = l.rows[control];
    const double line = 18 * l.scale;
    return {row.x, row.y + row.h, row.w, line * static_cast<double>(m.controls[control].entries.size())};
}

// The line height must equal MenuRect's, so that the entries fill the box exactly. At scale 1,
// entry 2 starts 36 below its top.
Rect MenuEntryRect(const Layout &l, const ViewModel &m, size_t control, size_t entry) {
    const Rect box = MenuRect(l, m, control);
    const double line = 18 * l.scale;
    return {box.x, box.y + line * static_cast<double>(entry), box.w, line};
}

void DrawView(cairo_t *cr, const ViewModel &m, const Layout &l, const Interaction &in) {
    // Set once for the frame: Text changes only the size, so every label depends on this face.
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.2, 0.22, 0.3);
    cairo_rectangle(cr, l.title.x, l.title.y, l.title.w, l.title.h);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    Text(cr, 10 * l.scale, l.title.h - 9 * l.scale, 14 * l.scale, "quadfx " + m.title);
    switch (m.kind) {
    case ViewKind::Path: DrawSquare(cr, m, l); break;
    case ViewKind::Envelope: DrawEnvelope(cr, m, l); break;
    case ViewKind::Levels:
        DrawBars(cr, l, l.picture, 4, m.afterDb.data(), m.beforeDb, FeedNames,
                 "decoded feed levels: before (grey), after (blue)");
        break;
    case ViewKind::Feeds:
    case ViewKind::Ears:
    case ViewKind::Encoder: {
        // Meters that have no level yet read as silent.
        std::array<double, MaxMeters> db;
        db.fill(-200);
        // db has room for MaxMeters levels, so surplus names are dropped. The copy below is also
        // limited by the levels there are; the rest keep -200.
        const size_t count = std::min(m.meterNames.size(), MaxMeters);
        std::copy(m.meterDb.begin(), m.meterDb.begin() + static_cast<long>(std::min(count, m.meterDb.size())), db.begin());
        const char *caption = m.kind == ViewKind::Feeds  ? "decoded feeds"
                              : m.kind == ViewKind::Ears ? "ears"
                                                         : "inputs, and the encoded pair";
        DrawBars(cr, l, l.meters, static_cast<int>(count), db.data(), std::nullopt, m.meterNames.data(), caption);
        DrawSquare(cr, m, l);
        break;
    }
    }
    DrawControls(cr, m, l, in);
}

// The empty interaction means that no list is open and no control is emphasised.
std::string DrawViewToPng(const ViewModel &model, int width, int height, double scale, const std::string &file) {
    // Cairo returns an error object rather than null when creation fails, and drawing on it does
    // nothing. The failure therefore comes out in the status of the write below, and no earlier
    // check is needed.
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t *cr = cairo_create(surface);
    DrawView(cr, model, LayoutFor(model, width, height, scale), {});
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    return status == CAIRO_STATUS_SUCCESS ? "" : file + ": " + cairo_status_to_string(status);
}

}  // namespace quadfx::ui
