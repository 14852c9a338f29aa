// Internal to the steered decoder: the state of its per-frame loops and the
// loops themselves, built once per instruction set (steering_frames.cpp).
//
// A run is frames [fill, fill + n) of one steering block. Per frame i:
//   dominant = sum over feeds c in order, from 0.0, of
//              (previous.along[c] + (now.along[c] - previous.along[c]) w[i]) f[c][i]
//   share    = previous.passive + (now.passive - previous.passive) w[i]
//   out[o]   = (previous.gains[o] + (now.gains[o] - previous.gains[o]) w[i]) dominant
//              + share (passive[o][c] f[c][i]), added feed by feed
// the passive share of a delayed rear feed through its ring first; and the
// covariance sums of the feeds high-passed, one frame after the other.
// Frames are independent in all but the ring and the covariance, so a
// vector of neighbouring frames gives each frame the operations of one
// frame at a time in the same order; the covariance keeps its frame order
// with the four feeds side by side in one vector. Every form gives the
// plain one's bits.
#ifndef QUADFX_MATRIX_STEERING_FRAMES_H
#define QUADFX_MATRIX_STEERING_FRAMES_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/isa/isa.h"

namespace quadfx {

struct SteeringLayout;

constexpr unsigned MaxSteeredOutputs = 5;
constexpr uint32_t SteeringBlock = 128;  // frames per steering decision

// One block's steering: out[o] = gains[o] (along . feeds) + passive x (the passive decode)[o].
struct SteeringRamp {
    std::array<double, 4> along{};                  // dominance x the direction read
    std::array<double, MaxSteeredOutputs> gains{};  // of the dominant part into each output
    double passive = 1;                             // 1 - dominance
};

struct SteeringFrames {
    const SteeringLayout *layout = nullptr;       // the outputs and their passive shares
    SteeringRamp previous, now;                   // the last block's steering, this one's
    std::array<double, SteeringBlock> weights{};  // the share of now at each frame of a block
    std::array<double, SteeringBlock> dominant{}, share{};  // a run's dominant part and passive share
    size_t fill = 0;                              // frames of the current block before the run
    double *rearLine = nullptr;                   // the passive share of the rear feed, delayed: a ring
    size_t rearLength = 1;                        // its length: the layout's rearDelay
    size_t rearAt = 0;                            // its oldest value
    double highPass = 0;                          // the one-pole high-pass's coefficient
    std::array<double, 4> last{};                 // the previous frame's feeds
    std::array<double, 4> high{};                 // and their high-passed values
    std::array<double, 10> blockSums{};           // this block's: 00 11 22 33 01 02 03 12 13 23
};

// Frames [at, at + n) of feeds[0 .. 4) into out[o][at, at + n); fill + n
// at most SteeringBlock. Advances rearAt, last, high and blockSums (not fill).
using SteeringFramesKernel = void (*)(SteeringFrames &state, const double *const *feeds, size_t at, size_t n,
                                      double *const *out);

void SteeringFramesPlain(SteeringFrames &state, const double *const *feeds, size_t at, size_t n, double *const *out);
void SteeringFramesSse2(SteeringFrames &state, const double *const *feeds, size_t at, size_t n, double *const *out);
void SteeringFramesAvx2(SteeringFrames &state, const double *const *feeds, size_t at, size_t n, double *const *out);
void SteeringFramesAvx512(SteeringFrames &state, const double *const *feeds, size_t at, size_t n,
                          double *const *out);

// The form of isa, or the plain one where the processor lacks it.
SteeringFramesKernel SteeringFramesFor(VectorIsa isa);

}  // namespace quadfx

#endif
