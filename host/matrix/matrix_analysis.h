// Reading positions and levels back out of a matrix-encoded stereo signal.
#ifndef QUADFX_MATRIX_ANALYSIS_H
#define QUADFX_MATRIX_ANALYSIS_H

#include <array>
#include <cstdint>
#include <vector>

#include "host/matrix/matrix_decoder.h"

namespace quadfx {

// A point of the listening square: x from 0 (left) to 1 (right), y from 0
// (front) to 1 (rear), at a time in seconds.
struct PathPoint {
    double x;
    double y;
    double seconds;
};

// The power each decoded feed carries when the encoders put a steady source
// at (x, y), summed to 1. Rear parts are in quadrature with front parts, so
// their powers add.
std::array<double, 4> DecodedPowerShare(double x, double y);

// Positions measured from decoded feeds: one point per window of
// windowSeconds (windows quieter than -60 dBFS are skipped), the nearest
// point of the square whose decoded power shares match the window's.
std::vector<PathPoint> MeasurePath(const std::vector<DecodedFrame> &decoded, double rate,
                                   double windowSeconds);

// RMS level of each decoded feed in dB relative to full scale (-inf as -200).
std::array<double, 4> FeedLevels(const std::vector<DecodedFrame> &decoded);

// How much the two channels behave like one source panned by the matrix:
// the magnitude-squared coherence of their analytic signals, 0 .. 1
// (1 for a single matrix-encoded source, near 0 for independent channels).
double MatrixCoherence(const std::vector<int16_t> &lt, const std::vector<int16_t> &rt);

// Runs the decoder over a whole interleaved stereo signal.
std::vector<DecodedFrame> DecodeAll(const std::vector<int16_t> &lt, const std::vector<int16_t> &rt);

}  // namespace quadfx

#endif
