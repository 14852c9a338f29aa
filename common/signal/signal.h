// The signal kit: window shapes, power-of-two rings of 16-bit samples
// addressed by masking, and the odd-length FIR 90-degree phase shifter that
// forms the rear part of every matrix encoding.
#ifndef QUADFX_SIGNAL_H
#define QUADFX_SIGNAL_H

#include <cstdint>

#include "common/isa/isa.h"

// ---- windows --------------------------------------------------------------

enum WindowKind : uint8_t {
    WindowTriangle = 0,
    WindowBlackman = 1,
    WindowHalfRamp = 2,
    WindowSine = 3,
    WindowSineSquared = 4,
    WindowSineRoot = 5,
    WindowHamming = 6,
    WindowHann = 7,
    WindowSeriesRatio = 8,
    WindowRectangle = 9,
    WindowParabola = 10,
};

// The window a filter asks for.
struct WindowSpec {
    uint32_t kind;     // a WindowKind in the low 8 bits
    double parameter;  // shape parameter; only WindowSeriesRatio reads it
};

// A new malloc'ed table of count doubles of the given shape, or null when it
// cannot be allocated. parameter is read only for WindowSeriesRatio.
double *MakeWindow(uint16_t count, uint8_t kind, const double *parameter);

// ---- masked rings ---------------------------------------------------------

// A ring of ringBytes / 2 samples at ringBase, aligned to its size.
struct MaskedRing {
    void *ringAlloc;     // the allocation, 2 * ringBytes; freed at release
    int16_t *ringBase;   // start of the ring inside it
    int16_t *ringWrite;  // where the next sample goes
    uint32_t ringMask;   // ringBytes - 1
    uint32_t ringBytes;  // a power of two, more than 2 * n for n samples held
};

// Allocates a ring holding more than n samples, and at least one. Sets *mask
// and *bytes always, *base only on success; returns the allocation or null.
void *MaskedRingAlloc(uint32_t n, int16_t **base, uint32_t *mask, uint32_t *bytes);

// Zeroes the whole allocation and puts the write position at the base.
void MaskedRingClear(void *ringAlloc, uint32_t ringBytes, int16_t *ringBase, int16_t **ringWrite);

// The position one sample after p (wrapping by mask).
inline int16_t *RingNext(int16_t *base, int16_t *p, uint32_t mask) {
    uintptr_t next = (reinterpret_cast<uintptr_t>(p) + 2) & mask;
    return reinterpret_cast<int16_t *>(reinterpret_cast<uintptr_t>(base) | next);
}

// ---- quadrature filter ----------------------------------------------------

// A run of live taps (coefficient not zero) standing two apart: first,
// first + 2, ..., with no other live tap among them.
struct QuadratureRun {
    uint16_t first;
    uint16_t length;
};

// An odd-length FIR approximating a 90-degree phase shifter over a ring.
struct QuadratureFilter {
    WindowSpec window;     // WindowHamming, .54 everywhere
    uint16_t taps;         // N, odd
    MaskedRing ring;       // the input history
    double *coefficients;  // c[0..N-1]
    double *windowTable;   // 2N entries, used by the design
    QuadratureRun *runs;   // the live taps in increasing order, room for N runs
    uint32_t runCount;     // entries of runs in use
};

// Builds window table, coefficients, live runs and ring from taps and
// window; false on a failed allocation or an even tap count (what was built
// stays for release).
bool QuadratureDesign(QuadratureFilter *filter);

// Finds the live runs again from the coefficients, for a filter whose
// coefficients were changed after its design.
void QuadraturePlan(QuadratureFilter *filter);

// Clears the ring and puts the write position at its base.
void QuadratureReset(QuadratureFilter *filter);

// Frees window table, coefficients, runs and ring; safe on a partial design.
void QuadratureRelease(QuadratureFilter *filter);

// The sum over the N samples written before ringWrite, oldest first:
// sum starts at 0.0 and adds sample x c[k] for k = 0 .. N-1.
double QuadratureSum(const QuadratureFilter *filter);

// The per-sample form over a block: for each i, writes rear[i] at ringWrite,
// sums[i] = QuadratureSum, advances ringWrite. The reference form.
void QuadratureBlockPlain(QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t n);

// The same results, bit for bit, computed many outputs at a time with the
// widest vector unit the machine has. Any n, including 0.
void QuadratureBlock(QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t n);

// Block length the operators hand QuadratureBlock at a time (stack buffers).
constexpr uint32_t QuadratureChunk = 512;

// QuadratureBlock runs on VectorIsaChosen(). This is the same forced onto
// one instruction set, for tests and benchmarks; where the machine lacks it,
// the per-sample form runs instead.
void QuadratureBlockWith(VectorIsa isa, QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t n);

// Longest filter the block form computes in lanes; a longer one (whose
// history would not fit the stack buffers) runs the per-sample form.
constexpr uint32_t QuadratureLanesTaps = 1023;

#endif
