// Pictures of what an operator does, drawn with cairo into a PNG or SVG
// file (chosen by the file's extension, case-insensitively). Every picture
// is drawn into a temporary file beside the target and renamed over it, so
// a failed drawing leaves an existing picture as it was. SVG sizes are in
// pixels.
#ifndef QUADFX_PLOT_H
#define QUADFX_PLOT_H

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host/matrix/matrix_analysis.h"

namespace quadfx {

struct PictureSize {
    int width = 800;   // pixels, 100 .. 10000
    int height = 800;  // pixels, 100 .. 10000
};

// The listening square seen from above (front at the top, listener in the
// middle) with the requested path (line, an arrow at its end, a ring at its
// start) and the measured path (dots shaded by time, times marked).
struct PathPicture {
    std::string title;
    std::string subtitle;                         // grey line under the title, may be empty
    std::string note;                             // red warning line, may be empty
    std::vector<PathPoint> requested;             // may be empty
    std::vector<PathPoint> measured;              // may be empty
    std::optional<std::array<double, 4>> levels;  // decoded feed levels in dBFS, shown as bars
};

// Both output channels' envelopes in dB over time.
struct EnvelopePicture {
    std::string title;
    std::string subtitle;           // grey line under the title, may be empty
    double secondsPerPoint = 0.001;
    double floorDb = -100;          // bottom of the scale; the top is 0 dB
    std::vector<double> leftDb;
    std::vector<double> rightDb;
};

// Levels of the decoded feeds (left, right, centre, rear), after and, when
// given, before.
struct LevelsPicture {
    std::string title;
    std::string subtitle;                           // grey line under the title, may be empty
    std::string explanation;                        // second grey line: how the bars relate to the title
    std::optional<std::array<double, 4>> beforeDb;  // grey bars
    std::array<double, 4> afterDb{};                // blue bars
};

// Each returns an empty text on success, else what went wrong.
std::string DrawPath(const PathPicture &picture, const std::string &file, PictureSize size = {});
std::string DrawEnvelope(const EnvelopePicture &picture, const std::string &file, PictureSize size = {});
std::string DrawLevels(const LevelsPicture &picture, const std::string &file, PictureSize size = {});

// An empty text when file names a picture this library can draw (.png or
// .svg), else why not.
std::string CheckPictureFile(const std::string &file);

}  // namespace quadfx

#endif
