/*
 * Draws paths, impulse envelopes and feed levels with cairo into PNG or SVG files, and hands out
 * its functions through one exported table. Each drawing function gives Render a lambda that
 * paints the picture; Render checks name and size, prepares a white surface on a temporary file,
 * runs the lambda and moves the result into place. The lambdas share helpers for headings, text,
 * grids and bars, and turn data into pixels through small px and py functions. File and surface
 * errors come back as text, empty for success. Colour, line width and font are state of the one
 * cairo context, so drawing steps set them before use.
 */
#include "host/plot/plot.h"
#include "host/plot/label_place.h"
#include "host/plot/plot_library.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace quadfx {

namespace {

// Compares backwards from the last character, ignoring case, so "Plot.PNG" ends with ".png". The
// length test must come first, since std::equal reads as many characters of text as suffix has.
bool EndsWith(const std::string &text, const std::string &suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char a, char b) {
                          // tolower is undefined for negative values, which bytes of UTF-8 names
                          // have where char is signed; hence the casts.
                          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                      });
}

// The target's folder and a temporary name in it, as OutputFile makes them.
std::string TemporaryBeside(const std::string &file) {
    // "out/a.png" gives the pattern "out/.a.png.quadfx-XXXXXX". Staying in the target's folder
    // keeps both names on one file system, which the final rename needs.
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : file.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string pattern = folder + "." + name + ".quadfx-XXXXXX";
    // mkstemp replaces the X's in pattern itself and creates the file, so the name is taken from
    // here on. On failure the empty result sends Render to errno for the reason.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return "";
    close(fd);  // cairo opens it again by name
    return pattern;
}

// The mask can only be read by setting it, so it is set and put back at once. mkstemp creates
// files as 0600; with a mask of 022 this gives the usual 0644 instead.
mode_t CreationMode() {
    const mode_t mask = umask(022);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Creates the surface on a temporary file, runs draw on it, writes it out
// and renames it over file.
std::string Render(const std::string &file, PictureSize size, const std::function<void(cairo_t *)> &draw) {
    // Both checks come before the temporary file is made, so a refused name or size leaves nothing
    // behind.
    if (std::string why = CheckPictureFile(file); !why.empty()) return why;
    if (size.width < 100 || size.height < 100 || size.width > 10000 || size.height > 10000)
        return "picture size must be between 100 and 10000 pixels";
    const bool svg = EndsWith(file, ".svg");
    const std::string temp = TemporaryBeside(file);
    if (temp.empty()) return "cannot create a file beside " + file + ": " + std::strerror(errno);
    // The SVG surface writes to the temporary file itself, while the image surface keeps its
    // pixels in memory until the PNG is written: 4 bytes each, so 400 million bytes at 10000 x
    // 10000.
    cairo_surface_t *surface = svg ? cairo_svg_surface_create(temp.c_str(), size.width, size.height)
                                   : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
    std::string error;
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        error = "cannot create " + file + ": " + cairo_status_to_string(cairo_surface_status(surface));
    } else {
        // Gives the document's size in px, so that 800 x 600 means the same in SVG as in PNG.
        if (svg) cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PX);
        cairo_t *cr = cairo_create(surface);
        // A new image surface is transparent; without this the PNG would have no background.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        draw(cr);
        cairo_destroy(cr);
        // The PNG must be written before cairo_surface_finish, after which the pixels can no
        // longer be used.
        if (!svg && cairo_surface_write_to_png(surface, temp.c_str()) != CAIRO_STATUS_SUCCESS)
            error = "cannot write " + file;
        // Finishing writes out what is left of an SVG, so a write error such as a full disk may
        // show only in the status afterwards. The status has to be read before the surface is
        // destroyed.
        cairo_surface_finish(surface);
        if (error.empty() && cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
            error = "cannot write " + file + ": " + cairo_status_to_string(cairo_surface_status(surface));
    }
    cairo_surface_destroy(surface);
    // The mode is set before the rename, so the target never appears with the 0600 of the
    // temporary file. After an earlier error neither call runs and an existing target stays as it
    // was.
    if (error.empty() && (chmod(temp.c_str(), CreationMode()) != 0 || rename(temp.c_str(), file.c_str()) != 0))
        error = "cannot replace " + file + ": " + std::strerror(errno);
    if (!error.empty()) unlink(temp.c_str());
    return error;
}

// Draws text at (x, y), centred on x when asked; a text wider than maxWidth
// is set smaller, down to 8 points.
void Text(cairo_t *cr, double x, double y, const std::string &text, double sizePt, bool centred = false,
          double maxWidth = 0) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, sizePt);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    if (maxWidth > 0 && extents.width > maxWidth) {
        // A 17 point title 500 pixels wide with 380 allowed becomes 17 * 380 / 500 = 12.92 points.
        // At the floor of 8 points a long text may still be wider than maxWidth. The new extents
        // are needed for centring.
        cairo_set_font_size(cr, std::max(8.0, sizePt * maxWidth / extents.width));
        cairo_text_extents(cr, text.c_str(), &extents);
    }
    // The ink starts x_bearing to the right of the pen, so that is taken off too: x = 100, width
    // 40 and bearing 2 put the pen at 78 and the ink over 80..120. y is the baseline in both
    // cases.
    cairo_move_to(cr, centred ? x - extents.width / 2 - extents.x_bearing : x, y);
    cairo_show_text(cr, text.c_str());
}

// Title, grey subtitle and red note; returns where the drawing may start.
double Heading(cairo_t *cr, PictureSize size, const std::string &title, const std::string &subtitle,
               const std::string &note) {
    // y is the baseline of the line last written. An empty subtitle or note takes no room: a title
    // alone returns 42, all three lines return 28 + 20 + 18 + 14 = 80.
    double y = 28;
    cairo_set_source_rgb(cr, 0, 0, 0);
    const double width = size.width - 20;
    Text(cr, size.width / 2.0, y, title, 17, true, width);
    if (!subtitle.empty()) {
        y += 20;
        cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
        Text(cr, size.width / 2.0, y, subtitle, 11, true, width);
    }
    if (!note.empty()) {
        y += 18;
        cairo_set_source_rgb(cr, 0.7, 0.1, 0.1);
        Text(cr, size.width / 2.0, y, note, 12, true, width);
    }
    return y + 14;
}

// Indexed by channel number, so the order must stay that of the level arrays in the pictures.
const char *const kFeedNames[4] = {"left", "right", "centre", "rear"};

// Horizontal dB grid lines with labels, every stepDb from ceilDb down to floorDb.
void DbGrid(cairo_t *cr, double left, double right, double floorDb, double ceilDb, double stepDb,
            const std::function<double(double)> &py) {
    cairo_set_line_width(cr, 1);
    // The small allowance keeps the line at floorDb when repeated subtraction has drifted a
    // little. stepDb must be positive, or the loop would not end.
    for (double db = ceilDb; db >= floorDb - 1e-9; db -= stepDb) {
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, left, py(db));
        cairo_line_to(cr, right, py(db));
        cairo_stroke(cr);
        char label[16];
        std::snprintf(label, sizeof label, "%.0f dB", db);
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        // Labels start 58 pixels left of the grid, so callers need a left margin wider than that;
        // the pictures here use 80.
        Text(cr, left - 58, py(db) + 4, label, 11);
    }
}

// Bars of four levels in [floorDb, 0] within the box; before in grey when given.
void LevelBars(cairo_t *cr, double left, double right, double top, double bottom, double floorDb,
               const std::optional<std::array<double, 4>> &before, const std::array<double, 4> &after,
               double labelPt) {
    // floorDb must be below 0, since it is the divisor. With top 100, bottom 400 and floor -60, a
    // level of -15 lies at 400 - 300 * 45 / 60 = 175. Clamping puts silence on the bottom edge and
    // anything above 0 on the top edge.
    auto py = [&](double db) { return bottom - (bottom - top) * (std::clamp(db, floorDb, 0.0) - floorDb) / -floorDb; };
    DbGrid(cr, left, right, floorDb, 0, floorDb <= -60 ? 10 : 5, py);
    // A pair of bars fills two thirds of its group, a single bar half. In a picture 800 wide the
    // box spans 80..780, so a group is 175 and each bar of a pair about 58 pixels.
    const double group = (right - left) / 4, bar = before ? group / 3 : group / 2;
    // A bar with its value above it (when there is room for one).
    auto drawBar = [&](double x, double db) {
        cairo_rectangle(cr, x, py(db), bar, bottom - py(db));
        cairo_fill(cr);
        if (bar < 24) return;
        char label[16];
        // Silence is given as -200, and the test at -199 leaves room for rounding. The label shows
        // the unclamped level, so -75 is printed over a bar of no height.
        std::snprintf(label, sizeof label, db <= -199 ? "silent" : "%.1f", db);
        Text(cr, x + bar / 2, py(db) - 4, label, std::min(11.0, bar / 4), true);
    };
    for (int ch = 0; ch < 4; ++ch) {
        // Half of the space the bars leave free in the group goes before them, which centres them
        // over the feed's name.
        const double x = left + ch * group + (group - (before ? 2 : 1) * bar) / 2;
        double at = x;
        if (before) {
            cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
            drawBar(at, (*before)[ch]);
            at += bar;
        }
        cairo_set_source_rgb(cr, 0.1, 0.4, 0.8);
        drawBar(at, after[ch]);
        cairo_set_source_rgb(cr, 0, 0, 0);
        Text(cr, left + ch * group + group / 2, bottom + labelPt + 6, kFeedNames[ch], labelPt, true);
    }
}

}  // namespace

// Render takes whatever passes here and is not .svg as PNG, so a further ending needs its own
// branch there as well.
std::string CheckPictureFile(const std::string &file) {
    if (EndsWith(file, ".svg") || EndsWith(file, ".png")) return "";
    return "picture file must end in .png or .svg: " + file;
}

// Positions lie in the unit square, x from left to right and y from front (0) to rear (1), so y
// needs no flip for the screen. Later parts cover earlier ones: shading, axes, measured dots, then
// the requested line. The lambda holds its arguments by reference, which works because Render runs
// it before returning.
std::string DrawPath(const PathPicture &picture, const std::string &file, PictureSize size) {
    return Render(file, size, [&](cairo_t *cr) {
        const double top = Heading(cr, size, picture.title, picture.subtitle, picture.note) + 22;
        const double margin = 40, column = picture.levels ? 190 : 0;
        // The square takes the smaller of the free width and height. At 800 x 600 with levels and
        // a subtitle, top is 84, so side = min(800 - 80 - 190, 600 - 84 - 40 - 30) = 446 and left
        // = (800 - 190 - 446) / 2 = 82. The floor of 40 keeps it drawable in tiny pictures.
        const double side =
            std::max(40.0, std::min(size.width - 2 * margin - column, size.height - top - margin - 30));
        const double left = (size.width - column - side) / 2;
        auto px = [&](double x) { return left + x * side; };
        auto py = [&](double y) { return top + y * side; };
        // Where all three front weights are 0 the encoder gives one output
        // for every y: two triangles reaching up to (0.25, 0.5) and
        // (0.75, 0.5), whose points are measured on the rear edge.
        cairo_set_source_rgb(cr, 0.94, 0.94, 0.94);
        for (double corner : {0.0, 0.5}) {
            cairo_move_to(cr, px(corner), py(1));
            cairo_line_to(cr, px(corner + 0.25), py(0.5));
            cairo_line_to(cr, px(corner + 0.5), py(1));
            cairo_close_path(cr);
            cairo_fill(cr);
        }
        // The square, its axes and the listener.
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, px(0.5), py(0));
        cairo_line_to(cr, px(0.5), py(1));
        cairo_move_to(cr, px(0), py(0.5));
        cairo_line_to(cr, px(1), py(0.5));
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_set_line_width(cr, 2);
        cairo_rectangle(cr, px(0), py(0), side, side);
        cairo_stroke(cr);
        cairo_arc(cr, px(0.5), py(0.5), 7, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        Text(cr, px(0.5), py(0) - 16, "front", 12, true);
        Text(cr, px(0.5), py(1) + 16, "rear", 12, true);
        Text(cr, px(0) - 12, py(0.5) + 5, "L", 14, true);
        Text(cr, px(1) + 12, py(0.5) + 5, "R", 14, true);

        // Measured path: dots from light to dark orange as time passes, a
        // time label at about ten of them.
        const auto &measured = picture.measured;
        // Later divisions need end above 0, also when there are no points or the last one is at
        // time 0.
        const double end = measured.empty() ? 1 : std::max(1e-9, measured.back().seconds);
        const double steps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1800, 3600};
        // Takes the smallest step that gives at most ten intervals: for 45 s, 2 gives 22.5 and 5
        // gives 9, so marks come every 5 s. The last step stands when even that gives more.
        double markStep = steps[std::size(steps) - 1];
        for (double s : steps)
            if (end / s <= 10) {
                markStep = s;
                break;
            }
        // A label goes beside its dot where it covers no other label, else
        // a later dot takes it.
        std::vector<LabelBox> labels;
        double nextMark = 0;
        for (const PathPoint &p : measured) {
            const double f = p.seconds / end;
            cairo_set_source_rgba(cr, 1.0 - 0.35 * f, 0.7 - 0.55 * f, 0.15 - 0.1 * f, 0.8);
            cairo_arc(cr, px(p.x), py(p.y), 3.5, 0, 2 * M_PI);
            cairo_fill(cr);
            // Dots before the next mark get no label. When no free place is found below, nextMark
            // stays as it is, so the following dot tries again.
            if (p.seconds + 1e-9 < nextMark) continue;
            char label[32];
            std::snprintf(label, sizeof label, markStep < 1 ? "%.1f s" : "%.0f s", p.seconds);
            cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
            // Must be the size that Text is given for the label below, or the box kept in labels
            // would not match what is drawn.
            cairo_set_font_size(cr, 10);
            cairo_text_extents_t extents;
            cairo_text_extents(cr, label, &extents);
            const auto place = FreeLabelPlace(px(p.x), py(p.y), extents.x_advance, 10, labels);
            if (!place) continue;
            labels.push_back(*place);
            cairo_set_source_rgb(cr, 0.45, 0.2, 0);
            cairo_arc(cr, px(p.x), py(p.y), 5, 0, 2 * M_PI);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
            Text(cr, place->textX, place->textY, label, 10);
            // Goes to the next multiple of the step, not one step on from this dot: a label at 7.3
            // s with a step of 5 sets the next mark to 10, so one late label does not shift the
            // rest.
            nextMark = std::floor(p.seconds / markStep + 1e-9) * markStep + markStep;
        }

        // Requested path over it: a line, a ring at the start, an arrow at the end.
        const auto &requested = picture.requested;
        if (!requested.empty()) {
            cairo_set_source_rgba(cr, 0.1, 0.3, 0.9, 0.85);
            cairo_set_line_width(cr, 2);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_move_to(cr, px(requested.front().x), py(requested.front().y));
            for (const PathPoint &p : requested) cairo_line_to(cr, px(p.x), py(p.y));
            cairo_stroke(cr);
            cairo_arc(cr, px(requested.front().x), py(requested.front().y), 7, 0, 2 * M_PI);
            cairo_stroke(cr);
            // The arrow follows the last stretch that moves visibly.
            const PathPoint &last = requested.back();
            // Walks back from the end to the first point at least 8 pixels away, so that a path
            // that slows down or rests at its end still has a clear direction. A path that stays
            // closer than that gets no arrow.
            for (size_t i = requested.size(); i-- > 0;) {
                const double dx = px(last.x) - px(requested[i].x), dy = py(last.y) - py(requested[i].y);
                const double length = std::hypot(dx, dy);
                if (length < 8) continue;
                const double ux = dx / length, uy = dy / length;
                cairo_move_to(cr, px(last.x), py(last.y));
                // (ux, uy) is the direction of travel and (uy, -ux) is at right angles to it. The
                // head is 14 pixels long and 12 wide: moving right, its back corners lie 14 to the
                // left of the tip, 6 above and 6 below.
                cairo_line_to(cr, px(last.x) - 14 * ux + 6 * uy, py(last.y) - 14 * uy - 6 * ux);
                cairo_line_to(cr, px(last.x) - 14 * ux - 6 * uy, py(last.y) - 14 * uy + 6 * ux);
                cairo_close_path(cr);
                cairo_fill(cr);
                break;
            }
        }

        if (picture.levels) {
            // One row per feed: its name, a bar over -60 .. 0 dBFS, the value.
            const double boxLeft = size.width - column + 10, barLeft = boxLeft + 45, barWidth = column - 105;
            cairo_set_source_rgb(cr, 0, 0, 0);
            Text(cr, boxLeft, top + 10, "decoded feeds, RMS dBFS", 11, false, column - 15);
            for (int ch = 0; ch < 4; ++ch) {
                const double db = (*picture.levels)[ch], y = top + 30 + ch * 26;
                cairo_set_source_rgb(cr, 0, 0, 0);
                Text(cr, boxLeft, y + 12, kFeedNames[ch], 11);
                cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
                cairo_rectangle(cr, barLeft, y, barWidth, 16);
                cairo_fill(cr);
                cairo_set_source_rgb(cr, 0.1, 0.4, 0.8);
                // A level of -15 fills 45 / 60 of the 85 pixels, 63.75. Levels outside -60..0 are
                // clamped for the bar only; the printed value is not.
                cairo_rectangle(cr, barLeft, y, barWidth * (std::clamp(db, -60.0, 0.0) + 60) / 60, 16);
                cairo_fill(cr);
                char label[16];
                std::snprintf(label, sizeof label, db <= -199 ? "silent" : "%.1f", db);
                cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
                Text(cr, barLeft + barWidth + 5, y + 12, label, 10);
            }
        }

        // The legend: two lines, or three when the picture is narrow.
        const bool narrow = size.width < 700;
        // The last line always has its baseline 12 pixels above the bottom edge. A narrow picture
        // with a requested path stacks three lines at 44, 28 and 12; otherwise the first two texts
        // share a line or the requested one is left out.
        double legend = size.height - (narrow && !requested.empty() ? 44 : 28);
        if (!requested.empty()) {
            cairo_set_source_rgb(cr, 0.1, 0.3, 0.9);
            Text(cr, 20, legend, "line: requested path (ring: start, arrow: end)", 11, false, size.width - 40);
            if (narrow) legend += 16;
        }
        cairo_set_source_rgb(cr, 0.8, 0.4, 0.1);
        Text(cr, requested.empty() || narrow ? 20 : size.width / 2.0 + 20, legend,
             "dots: measured from the decoded output", 11, false, size.width - 40);
        cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
        Text(cr, 20, legend + 16, "shaded: points the matrix encodes alike, measured on the rear edge", 11, false,
             size.width - 40);
    });
}

std::string DrawEnvelope(const EnvelopePicture &picture, const std::string &file, PictureSize size) {
    return Render(file, size, [&](cairo_t *cr) {
        const double top = Heading(cr, size, picture.title, picture.subtitle, "") + 10;
        const double left = 80, right = size.width - 20, bottom = size.height - 50;
        // Keeps at least 10 dB of range, so that the division in py never meets a zero or negative
        // span.
        const double floorDb = std::min(-10.0, picture.floorDb), ceilDb = 0;
        // The longer curve sets the time axis, so both fit when their lengths differ. With no
        // points the tiny minimum keeps px from dividing by 0.
        const size_t points = std::max(picture.leftDb.size(), picture.rightDb.size());
        const double seconds = std::max(1e-9, points * picture.secondsPerPoint);
        auto px = [&](double t) { return left + (right - left) * t / seconds; };
        auto py = [&](double db) {
            db = std::clamp(db, floorDb, ceilDb);
            return top + (bottom - top) * (ceilDb - db) / (ceilDb - floorDb);
        };
        DbGrid(cr, left, right, floorDb, ceilDb, 20, py);
        // Time ticks at a round step, about eight across.
        const double steps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 60};
        double tick = steps[std::size(steps) - 1];
        // Picks the smallest step with at most eight intervals: for 1.5 s, 0.1 gives 15 and 0.2
        // gives 7.5, so ticks stand at 0, 0.2 and on to 1.4.
        for (double s : steps)
            if (seconds / s <= 8) {
                tick = s;
                break;
            }
        for (double t = 0; t <= seconds + 1e-9; t += tick) {
            cairo_set_source_rgb(cr, 0.92, 0.92, 0.92);
            cairo_move_to(cr, px(t), top);
            cairo_line_to(cr, px(t), bottom);
            cairo_stroke(cr);
            char label[24];
            // Steps below 0.1 s are labelled in whole milliseconds. The larger steps are multiples
            // of a tenth, so rounding to tenths only removes the error that adding t up leaves.
            if (tick < 0.1)
                std::snprintf(label, sizeof label, "%.0f ms", t * 1000);
            else
                std::snprintf(label, sizeof label, "%g s", std::round(t * 10) / 10);
            cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
            Text(cr, px(t), bottom + 16, label, 10, true);
        }
        // An empty curve is left out, since db[0] is read for the starting point. The curves are
        // slightly transparent, so the left one still shows where the right one, drawn later,
        // crosses it.
        auto curve = [&](const std::vector<double> &db, double r, double g, double b) {
            if (db.empty()) return;
            cairo_set_source_rgba(cr, r, g, b, 0.75);
            cairo_set_line_width(cr, 1.2);
            cairo_move_to(cr, px(0), py(db[0]));
            for (size_t i = 1; i < db.size(); ++i) cairo_line_to(cr, px(i * picture.secondsPerPoint), py(db[i]));
            cairo_stroke(cr);
        };
        curve(picture.leftDb, 0.1, 0.3, 0.9);
        curve(picture.rightDb, 0.9, 0.3, 0.1);
        cairo_set_source_rgb(cr, 0.1, 0.3, 0.9);
        Text(cr, right - 150, top + 16, "left", 12);
        cairo_set_source_rgb(cr, 0.9, 0.3, 0.1);
        Text(cr, right - 80, top + 16, "right", 12);
    });
}

std::string DrawLevels(const LevelsPicture &picture, const std::string &file, PictureSize size) {
    return Render(file, size, [&](cairo_t *cr) {
        double top = Heading(cr, size, picture.title, picture.subtitle, "") + 10;
        if (!picture.explanation.empty()) {
            cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
            Text(cr, size.width / 2.0, top - 6, picture.explanation, 11, true, size.width - 20);
            // Moves the bars down below the explanation, whose baseline lies just above the old
            // top.
            top += 16;
        }
        // The 60 pixels below the bars hold the feed names, 19 below the box, and the colour key,
        // 12 above the bottom edge.
        LevelBars(cr, 80, size.width - 20, top, size.height - 60, -60, picture.beforeDb, picture.afterDb, 13);
        // Without levels from before there is one colour only, and no key is needed.
        if (picture.beforeDb) {
            cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
            Text(cr, 80, size.height - 12, "grey: before", 12);
            cairo_set_source_rgb(cr, 0.1, 0.4, 0.8);
            Text(cr, 230, size.height - 12, "blue: after", 12);
        }
    });
}

}  // namespace quadfx

// The library's one export (see plot_library.h).
extern "C" __attribute__((visibility("default"))) const quadfx::PlotLibrary *QuadfxPlotLibrary() {
    // The entries are matched by position, so their order must follow the fields of PlotLibrary.
    // The table is static: callers share it, must not free it, and may use its pointers only while
    // the library stays loaded.
    static const quadfx::PlotLibrary library = {quadfx::DrawPath, quadfx::DrawEnvelope, quadfx::DrawLevels,
                                                quadfx::CheckPictureFile};
    return &library;
}
