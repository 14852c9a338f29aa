// Delay lines read at fractional positions, and the delay engine that both
// delay operators run: two cross-fed feedback lines whose delayed sum forms
// the rear part of the matrix encoding. An operator supplies only its set-up
// (DelaySetUp with its own values) and uses the engine's other hooks as they
// are.
#ifndef QUADFX_DELAY_H
#define QUADFX_DELAY_H

#include <cstdint>

#include "common/frame/frame.h"
#include "common/modulation/modulation.h"
#include "common/signal/signal.h"

// ---- fractional reads -----------------------------------------------------

// Which reader a delay operator uses; stored once per instance.
enum DelayReadKind : uint8_t {
    Truncating = 0,  // the sample at the integer part of the position
    Linear = 1,      // straight line between the two samples around it
    Sinc = 2,        // N samples weighted by sin(pi x) / (pi x), clamped
    Lagrange = 3,    // the polynomial through N samples, clamped
};

// The ring's content at *position (samples from base, 0 <= position < ring
// length), in the sample scale. base is aligned to the ring's byte size and
// mask is that size - 1, so any index k is read at base[k mod length].
// taps is N, read only by Sinc and Lagrange (0 gives 0).
using DelayReader = double (*)(const int16_t *base, const double *position, uint32_t mask,
                               uint32_t taps);

double ReadTruncating(const int16_t *base, const double *position, uint32_t mask, uint32_t taps);
double ReadLinear(const int16_t *base, const double *position, uint32_t mask, uint32_t taps);
double ReadSinc(const int16_t *base, const double *position, uint32_t mask, uint32_t taps);
double ReadLagrange(const int16_t *base, const double *position, uint32_t mask, uint32_t taps);

// The reader of a kind; any value other than 1, 2 or 3 reads truncating.
DelayReader DelayReaderOf(uint8_t kind);

// The same reader run over n consecutive samples: values[k] = the delayed
// read at delays[k] with the write index at (write + k), each computed
// exactly as one DelayedRead would.
using DelaySliceReader = void (*)(const int16_t *base, uint32_t mask, uint32_t taps, uint32_t write,
                                  const double *delays, double *values, uint32_t n);
DelaySliceReader DelaySliceReaderOf(uint8_t kind);

// How many samples above the position's integer part a reader of the kind
// looks at (Linear: 1; Sinc and Lagrange: N - 1 - N/2; otherwise 0).
uint32_t DelayReachAbove(uint8_t kind, uint32_t taps);

// Where a read d samples behind write index w lies: w - d, wrapped once into
// the ring of ringBytes / 2 samples.
inline double DelayPosition(uint32_t write, double delay, uint32_t ringBytes) {
    double position = static_cast<double>(write) - delay;
    if (position < 0) position += static_cast<double>(ringBytes / 2);
    return position;
}

// ---- delay lines and the engine's state -----------------------------------

// A masked ring (see signal.h) used as a delay line, with the number of
// samples it was sized for.
struct DelayLine {
    void *ringAlloc;        // the allocation, 2 * ringBytes; freed at release
    int16_t *ringBase;      // start of the ring, aligned to ringBytes
    int16_t *ringWrite;     // where the next sample goes
    uint32_t lineCapacity;  // longest delay in whole samples plus the reader's taps
    uint32_t ringMask;      // ringBytes - 1
    uint32_t ringBytes;     // a power of two above 2 * lineCapacity
};

// Sample index of the line's write position.
inline uint32_t DelayWriteIndex(const DelayLine &line) {
    return static_cast<uint32_t>(line.ringWrite - line.ringBase);
}

// The line's content d samples before the sample about to be written.
inline double DelayedRead(const DelayLine &line, DelayReader reader, double delay, uint32_t taps) {
    const double position = DelayPosition(DelayWriteIndex(line), delay, line.ringBytes);
    return reader(line.ringBase, &position, line.ringMask, taps);
}

// A quantity a Modulator drives: base + depth x the Modulator's value.
struct ModulatedValue {
    double base;   // value at Modulator value 0
    double limit;  // the largest value it may take; sizes the delay lines
    double depth;  // change per unit of Modulator value
};

struct DelayEngine {
    Modulator modulators[4];      // 0 mix, 1 feedback, 2 left delay, 3 right delay
    double readTaps;              // N of the readers, truncated per block
    uint8_t readKind;             // a DelayReadKind
    ModulatedValue mix;           // wet share A of the left and right mixes
    ModulatedValue feedback;      // share D of the delayed signals fed back
    ModulatedValue delayLeft;     // left delay in samples
    ModulatedValue delayRight;    // right delay in samples
    double mixGain;               // gain G of the left and right mixes
    double centreLevel;           // level of the dry centre part
    double rearLevel;             // level of the delayed sum sent to the rear
    DelayLine leftLine;           // fed by the left input
    DelayLine rightLine;          // fed by the right input
    DelayReader reader;           // chosen from readKind by the design
    DelaySliceReader sliceReader; // the same reader over a run of samples
    bool heldQuantities;          // every Modulator yields 0.0 throughout (set by the reset)
    QuadratureFilter quadrature;  // the rear phase shifter, 511 taps
};

// The InstanceState of both delay operators.
struct DelayState {
    FramePrefix frame;
    DelayEngine engine;
    BlockBuffers buffers;
};

// What a delay operator's set-up chooses; every quantity stays constant.
struct DelaySettings {
    double mix;          // wet share A
    double feedback;     // fed-back share D
    double delayLeft;    // samples
    double delayRight;   // samples
    double mixGain;      // G
    double centreLevel;  // level of the dry centre part
    double rearLevel;    // level of the delayed sum in the rear
};

// Fills the engine from settings: Constant Modulators over the span, Linear
// reads with 2 taps, each quantity with limit = base and depth 0, and the
// 511-tap Hamming (.54) rear filter.
void DelaySetUp(DelayState *state, const DelaySettings &settings);

// The frame's hooks (state is a DelayState).
bool DelayDesign(void *state);                   // reader, both lines, the rear filter
void DelayReset(void *state);                    // Modulators configured, rings cleared
void DelayProcess(void *state, uint32_t frames); // block form (runs of samples)
void DelayRelease(void *state);                  // frees everything; safe on partial state

// The per-sample reference of DelayProcess; gives the same output bits.
void DelayProcessPlain(void *state, uint32_t frames);

#endif
