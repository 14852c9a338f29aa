// Internal to the signal kit: the lane kernel of the block phase shifter, the
// part built once per instruction set (quadrature_lanes.cpp);
// quadrature_block.cpp lays out the history line and calls it.
//
// A chunk of outputs is spread over the lanes: lane j computes the outputs
// j*M .. j*M+M-1 from its own stretch of the history, and the rows hold those
// stretches transposed (row t = sample t of lane 0, of lane 1, ...), so one
// aligned load brings the same tap to every lane and no load straddles a
// cache line. Each lane keeps its own sums, each starting at 0.0 and adding
// sample x c[k] for k = 0 upward, exactly as the per-sample form does, but
// only for the live taps (c[k] not zero: a zero term leaves the bits of such
// a sum alone), so the results are the same bits.
#ifndef QUADFX_SIGNAL_QUADRATURE_LANES_H
#define QUADFX_SIGNAL_QUADRATURE_LANES_H

#include <cstddef>
#include <cstdint>

#include "common/signal/signal.h"

// One call's work for a lane set: the history line of a chunk and where its
// outputs go.
struct QuadratureLanesJob {
    const int16_t *line;         // lane j's stretch starts at line + j * perLane
    uint32_t perLane;            // outputs per lane, a whole number of groups
    uint32_t taps;               // N
    const double *coefficients;  // c[0..N-1]
    const QuadratureRun *runs;   // the live taps, increasing
    uint32_t runCount;           // entries in runs
    double *rows;                // room for (perLane + N - 1) rows, aligned to a vector
    double *out;                 // lane j's outputs at out + j * perLane
};

// Outputs per lane summed together (independent sums that hide the latency
// of the adds), per instruction set; a chunk is whole groups on every lane.
constexpr uint32_t QuadratureGroupSse2 = 8;
constexpr uint32_t QuadratureGroupAvx2 = 8;
constexpr uint32_t QuadratureGroupAvx512 = 16;

void QuadratureLanesSse2(const QuadratureLanesJob &job);
void QuadratureLanesAvx2(const QuadratureLanesJob &job);
void QuadratureLanesAvx512(const QuadratureLanesJob &job);

#endif
