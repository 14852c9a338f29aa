// Pictures of what an operator does, drawn with cairo into a PNG or SVG
// file (chosen by the file's extension).
#ifndef QUADFX_PLOT_H
#define QUADFX_PLOT_H

#include <array>
#include <string>
#include <vector>

#include "host/matrix/matrix_analysis.h"

namespace quadfx {

struct PictureSize {
    int width = 800;
    int height = 800;
};

// The listening square seen from above (front at the top, listener in the
// middle) with the requested path (thin line) and the measured path (dots
// shaded by time), time marks along the measured path.
struct PathPicture {
    std::string title;
    std::string note;                    // one line under the title, may be empty
    std::vector<PathPoint> requested;
    std::vector<PathPoint> measured;
};

// Both output channels' envelopes in dB over time.
struct EnvelopePicture {
    std::string title;
    double secondsPerPoint = 0.001;
    std::vector<double> leftDb;
    std::vector<double> rightDb;
};

// Levels of the decoded feeds (left, right, centre, rear) before and after.
struct LevelsPicture {
    std::string title;
    std::array<double, 4> beforeDb{};
    std::array<double, 4> afterDb{};
};

// Each returns an empty text on success, else what went wrong.
std::string DrawPath(const PathPicture &picture, const std::string &file, PictureSize size = {});
std::string DrawEnvelope(const EnvelopePicture &picture, const std::string &file, PictureSize size = {});
std::string DrawLevels(const LevelsPicture &picture, const std::string &file, PictureSize size = {});

}  // namespace quadfx

#endif
