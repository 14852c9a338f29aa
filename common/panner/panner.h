// The matrix panning encoder shared by the thirteen panners: the mono sum of
// the input is placed at a point (x, y) of the unit square around the
// listener (x 0 left .. 1 right, y 0 front .. 1 rear) and written as a
// 4-2-4 matrix-encoded pair. Modulator 0 drives x, Modulator 1 drives y.
// A panner differs from the others only in its set-up hook and tap count;
// everything else (state, design, reset, block process, release) is here.
#ifndef QUADFX_PANNER_H
#define QUADFX_PANNER_H

#include <cstddef>
#include <cstdint>

#include "common/frame/frame.h"
#include "common/modulation/modulation.h"
#include "common/signal/signal.h"

// The InstanceState of every panner.
struct PannerState {
    FramePrefix frame;        // sampleRate, totalSamples, position
    Modulator modulators[2];  // 0 drives x, 1 drives y
    double xStart;            // x at modulator value 0
    double xRange;            // x change per unit of modulator value
    double yStart;            // y at modulator value 0
    double yRange;            // y change per unit of modulator value
    QuadratureFilter shifter; // the 90-degree phase shifter of the rear part
    BlockBuffers buffers;     // the frame's four arrays
};

// Taps of the phase shifter: every panner but one uses the long filter.
constexpr uint16_t PannerLongTaps = 511;
constexpr uint16_t PannerShortTaps = 5;

// 7/12, in the rear part's gains, and the level of the centre and rear
// parts (as written, not the square root of one half).
constexpr double PannerSevenTwelfths = 0.5833333333333334;
constexpr double PannerHalfRoot = 0.707106781;

// ---- hooks ----------------------------------------------------------------

bool PannerDesign(void *state);   // builds the phase shifter
void PannerReset(void *state);    // configures Modulator 0, then 1; clears the ring
// Encodes frames samples of the block buffers (fewer when the span ends).
// Works in chunks of QuadratureChunk samples in vector lanes (four with
// AVX2, else two), skips the phase shifter while the rear is silent, and
// gives the same bits as the plain form.
void PannerProcess(void *state, uint32_t frames);
// The per-sample reference of PannerProcess: one filter sum per sample.
void PannerProcessPlain(void *state, uint32_t frames);
// Frees both configuration blocks and the phase shifter; null-safe, clears
// every pointer it frees.
void PannerRelease(void *state);

// The frame's description of a panner with the given set-up hook.
constexpr OperatorSpec PannerSpec(const char *source, bool (*setUp)(void *state)) {
    return OperatorSpec{source,
                        0x00010000,
                        sizeof(PannerState),
                        offsetof(PannerState, buffers),
                        {setUp, PannerDesign, PannerReset, PannerProcess, PannerRelease}};
}

// ---- set-up helpers -------------------------------------------------------

// One coordinate of a fixed point or straight glide: a Constant modulator at
// start, or a linear Ramp from start towards end over the span.
struct PannerPath {
    bool glides;   // true: Ramp from start to end; false: Constant at start
    double start;  // the coordinate at the span's first sample
    double end;    // where a glide heads (reached one step after the span)
};

inline PannerPath PannerFixed(double at) { return PannerPath{false, at, at}; }
inline PannerPath PannerGlide(double start, double end) { return PannerPath{true, start, end}; }

// A slider value p in -100..100 as a coordinate: 100 gives 0, -100 gives 1.
inline double PannerSliderCoordinate(int32_t p) { return 0.5 - static_cast<double>(p) / 200; }

// The radius of the circular positions, sin(pi / 4) taken from the maths
// library at run time (a hair below the square root of one half).
double PannerRadius();

// Gives modulator axis (0 x, 1 y) its kind, span and rate and, when
// configBytes > 0, a new zero-filled configuration block of that size.
// Returns the block, or null when configBytes is 0 or the allocation failed.
void *PannerModulator(PannerState *state, unsigned axis, ModulatorKind kind, size_t configBytes);

// Sets the phase shifter's tap count and its Hamming window.
void PannerShifter(PannerState *state, uint16_t taps);

// The whole set-up of a fixed or gliding panner: start and range of both
// coordinates, both modulators (a RampConfig with exponent 1.0 for each
// glide, Modulator 0's first) and the shifter. False when a block could
// not be allocated; release frees what was.
bool PannerSetUpPath(PannerState *state, const PannerPath &x, const PannerPath &y, uint16_t taps);

// The common part of a moving panner's set-up: both modulators Periodic
// with the waveform, each with a new zero-filled PeriodicConfig (Modulator
// 0's first), and the long shifter. The set-up then writes the texts into
// *x and *y. False when a block could not be allocated; release frees what
// was.
bool PannerSetUpMotion(PannerState *state, Waveform waveform, PeriodicConfig **x, PeriodicConfig **y);

// Both coordinates over the circle of radius PannerRadius() about the
// centre: start 0.5 - r, range (0.5 + r) - (0.5 - r), so a value v in
// [0, 1] lands at 0.5 + r (2v - 1).
void PannerCircle(PannerState *state);

// ---- what a host's picture reads ------------------------------------------

// A point of the square.
struct PannerPoint {
    double x;  // 0 left .. 1 right
    double y;  // 0 front .. 1 rear
};

// The point a started panner instance asks for at sample of its span, as
// the encoder computes it: both modulators once, x's first (a random one
// moves on), clamped to the square. Called for every sample in order, it
// gives the path the encoder follows.
PannerPoint PannerRequestedPoint(void *instance, uint32_t sample);

// What a panner's set-up and reset made of its modulators and shifter.
struct PannerMotion {
    uint32_t samples;      // the span
    uint16_t taps;         // of the phase shifter
    uint16_t kind[2];      // ModulatorKind of x and y
    uint16_t waveform[2];  // Periodic only: a Waveform
    double step[2];        // Periodic, not random: radians per sample
    double hold[2];        // random waveforms: samples per drawn value
};

PannerMotion PannerMotionOf(const void *instance);

// Turns per second of the circling panners' speed entries 0..3 (Slow to
// Very fast); an index off the list runs at 1 Hz.
double PannerCircleHertz(uint32_t index);

#endif
