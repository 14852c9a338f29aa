#include "host/plot/plot.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace quadfx {

namespace {

bool EndsWith(const std::string &text, const std::string &suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Creates the surface for file, runs draw on it and writes it out.
std::string Render(const std::string &file, PictureSize size, const std::function<void(cairo_t *)> &draw) {
    const bool svg = EndsWith(file, ".svg");
    if (!svg && !EndsWith(file, ".png")) return "picture file must end in .png or .svg: " + file;
    if (size.width < 100 || size.height < 100 || size.width > 10000 || size.height > 10000)
        return "picture size must be between 100 and 10000 pixels";
    cairo_surface_t *surface = svg ? cairo_svg_surface_create(file.c_str(), size.width, size.height)
                                   : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        std::string error = cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        return "cannot create " + file + ": " + error;
    }
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    draw(cr);
    cairo_destroy(cr);
    std::string error;
    if (!svg && cairo_surface_write_to_png(surface, file.c_str()) != CAIRO_STATUS_SUCCESS)
        error = "cannot write " + file;
    cairo_surface_finish(surface);
    if (error.empty() && cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        error = "cannot write " + file + ": " + cairo_status_to_string(cairo_surface_status(surface));
    cairo_surface_destroy(surface);
    return error;
}

void Text(cairo_t *cr, double x, double y, const std::string &text, double sizePt, bool centred = false) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, sizePt);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, centred ? x - extents.width / 2 - extents.x_bearing : x, y);
    cairo_show_text(cr, text.c_str());
}

void Heading(cairo_t *cr, PictureSize size, const std::string &title, const std::string &note) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    Text(cr, size.width / 2.0, 28, title, 18, true);
    if (!note.empty()) {
        cairo_set_source_rgb(cr, 0.55, 0.1, 0.1);
        Text(cr, size.width / 2.0, 48, note, 12, true);
    }
}

}  // namespace

std::string DrawPath(const PathPicture &picture, const std::string &file, PictureSize size) {
    return Render(file, size, [&](cairo_t *cr) {
        Heading(cr, size, picture.title, picture.note);
        const double margin = 70;
        const double side = std::min(size.width, size.height) - 2 * margin;
        const double left = (size.width - side) / 2, top = margin;
        auto px = [&](double x) { return left + x * side; };
        auto py = [&](double y) { return top + y * side; };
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
        cairo_arc(cr, px(0.5), py(0.5), 8, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        Text(cr, px(0.5), py(0) - 8, "front", 12, true);
        Text(cr, px(0.5), py(1) + 20, "rear", 12, true);
        Text(cr, px(0) - 8, py(0.5) + 4, "L", 14, true);
        Text(cr, px(1) + 10, py(0.5) + 4, "R", 14, true);
        // Requested path.
        if (!picture.requested.empty()) {
            cairo_set_source_rgba(cr, 0.1, 0.3, 0.9, 0.8);
            cairo_set_line_width(cr, 2.5);
            cairo_move_to(cr, px(picture.requested.front().x), py(picture.requested.front().y));
            for (const PathPoint &p : picture.requested) cairo_line_to(cr, px(p.x), py(p.y));
            cairo_stroke(cr);
        }
        // Measured path: dots from light to dark orange as time passes.
        const double end = picture.measured.empty() ? 1 : std::max(1e-9, picture.measured.back().seconds);
        double nextMark = 0;
        const double markStep = end > 20 ? 5 : (end > 5 ? 1 : 0.5);
        for (const PathPoint &p : picture.measured) {
            const double f = p.seconds / end;
            cairo_set_source_rgba(cr, 1.0 - 0.3 * f, 0.65 - 0.45 * f, 0.1, 0.85);
            cairo_arc(cr, px(p.x), py(p.y), 3.5, 0, 2 * M_PI);
            cairo_fill(cr);
            if (p.seconds >= nextMark) {
                char label[32];
                std::snprintf(label, sizeof label, "%.1f s", p.seconds);
                cairo_set_source_rgb(cr, 0.4, 0.2, 0);
                Text(cr, px(p.x) + 6, py(p.y) - 6, label, 10);
                nextMark += markStep;
            }
        }
        cairo_set_source_rgb(cr, 0.1, 0.3, 0.9);
        Text(cr, margin, size.height - 18, "line: requested path", 11);
        cairo_set_source_rgb(cr, 0.8, 0.4, 0.1);
        Text(cr, size.width / 2.0, size.height - 18, "dots: measured from the decoded output", 11);
    });
}

std::string DrawEnvelope(const EnvelopePicture &picture, const std::string &file, PictureSize size) {
    return Render(file, size, [&](cairo_t *cr) {
        Heading(cr, size, picture.title, "");
        const double left = 70, right = size.width - 20, top = 60, bottom = size.height - 50;
        const double floorDb = -100, ceilDb = 0;
        const size_t points = std::max(picture.leftDb.size(), picture.rightDb.size());
        const double seconds = std::max(1e-9, points * picture.secondsPerPoint);
        auto px = [&](double t) { return left + (right - left) * t / seconds; };
        auto py = [&](double db) {
            db = std::clamp(db, floorDb, ceilDb);
            return top + (bottom - top) * (ceilDb - db) / (ceilDb - floorDb);
        };
        cairo_set_line_width(cr, 1);
        for (double db = floorDb; db <= ceilDb; db += 20) {
            cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
            cairo_move_to(cr, left, py(db));
            cairo_line_to(cr, right, py(db));
            cairo_stroke(cr);
            char label[16];
            std::snprintf(label, sizeof label, "%.0f dB", db);
            cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
            Text(cr, 10, py(db) + 4, label, 11);
        }
        char span[48];
        std::snprintf(span, sizeof span, "0 .. %.2f s", seconds);
        Text(cr, (left + right) / 2, size.height - 18, span, 12, true);
        auto curve = [&](const std::vector<double> &db, double r, double g, double b) {
            if (db.empty()) return;
            cairo_set_source_rgba(cr, r, g, b, 0.85);
            cairo_set_line_width(cr, 1.5);
            cairo_move_to(cr, px(0), py(db[0]));
            for (size_t i = 1; i < db.size(); ++i) cairo_line_to(cr, px(i * picture.secondsPerPoint), py(db[i]));
            cairo_stroke(cr);
        };
        curve(picture.leftDb, 0.1, 0.3, 0.9);
        curve(picture.rightDb, 0.9, 0.3, 0.1);
        cairo_set_source_rgb(cr, 0.1, 0.3, 0.9);
        Text(cr, right - 200, top + 16, "left", 12);
        cairo_set_source_rgb(cr, 0.9, 0.3, 0.1);
        Text(cr, right - 120, top + 16, "right", 12);
    });
}

std::string DrawLevels(const LevelsPicture &picture, const std::string &file, PictureSize size) {
    return Render(file, size, [&](cairo_t *cr) {
        Heading(cr, size, picture.title, "");
        static const char *kNames[4] = {"left", "right", "centre", "rear"};
        const double left = 70, right = size.width - 20, top = 70, bottom = size.height - 60;
        const double floorDb = -60, ceilDb = 0;
        auto py = [&](double db) {
            db = std::clamp(db, floorDb, ceilDb);
            return bottom - (bottom - top) * (db - floorDb) / (ceilDb - floorDb);
        };
        for (double db = floorDb; db <= ceilDb; db += 10) {
            cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
            cairo_set_line_width(cr, 1);
            cairo_move_to(cr, left, py(db));
            cairo_line_to(cr, right, py(db));
            cairo_stroke(cr);
            char label[16];
            std::snprintf(label, sizeof label, "%.0f dB", db);
            cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
            Text(cr, 10, py(db) + 4, label, 11);
        }
        const double group = (right - left) / 4, bar = group / 3;
        for (int ch = 0; ch < 4; ++ch) {
            const double x = left + ch * group + group / 6;
            cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
            cairo_rectangle(cr, x, py(picture.beforeDb[ch]), bar, bottom - py(picture.beforeDb[ch]));
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 0.1, 0.4, 0.8);
            cairo_rectangle(cr, x + bar, py(picture.afterDb[ch]), bar, bottom - py(picture.afterDb[ch]));
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            Text(cr, x + bar, bottom + 20, kNames[ch], 13, true);
        }
        cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
        Text(cr, left, size.height - 14, "grey: before", 12);
        cairo_set_source_rgb(cr, 0.1, 0.4, 0.8);
        Text(cr, left + 150, size.height - 14, "blue: after", 12);
    });
}

}  // namespace quadfx
