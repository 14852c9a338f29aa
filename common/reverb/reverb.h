// The reverb network, encoded into the 4-2-4 matrix: a mono early-reflection
// line with taps and feedback, a bank of parallel damped combs, two chains of
// four all-pass diffusers, and the matrix mix whose rear part passes through
// the quadrature filter. It offers the InstanceState of a reverb operator,
// its set-up from one of seven room presets and an amount, and the frame's
// design, reset, process and release hooks: a per-sample form (the
// reference) and a fast form in vector lanes that gives the same bits, with
// its chunk kernels per instruction set. Built into a deliverable with
// hidden visibility, like all common code.
#ifndef QUADFX_REVERB_H
#define QUADFX_REVERB_H

#include <cstdint>

#include "common/frame/frame.h"
#include "common/modulation/modulation.h"
#include "common/signal/signal.h"

// The set-up's parameter block, filled from the preset and the amount.
struct ReverbParams {
    double wetShareBase;        // share W of the wet signal in the left/right mix
    double wetShareDepth;       // range on modulator 0's value; 0
    double earlyFeedbackBase;   // share Q of the tap sum fed back into the early line
    double earlyFeedbackDepth;  // range on modulator 1's value; 0
    double combFeedbackBase;    // feedback S of every comb
    double combFeedbackDepth;   // range on modulator 3's value; 0
    double firstTapGain;        // gain of the first early tap
    double lastTapGain;         // gain of the last early tap
    double tapGainSpan;         // lastTapGain - firstTapGain
    double earlyStart;          // start of the tap delay range, samples
    double earlyEnd;            // end of the tap delay range, samples
    double earlySpan;           // earlyEnd - earlyStart
    double combStart;           // start of the comb length range, samples
    double combEnd;             // end of the comb length range, samples
    double combSpan;            // combEnd - combStart
    double allpassScale;        // factor on the eight all-pass delays
    double outputGain;          // gain F of the output mixes
    double brightness;          // comb low-pass setting; 1 is no damping
};

// The early-reflection line and its taps.
struct EarlyGroup {
    uint32_t tapCount;   // number of taps
    int32_t *tapIndex;   // read index of each tap into earlyLine
    int32_t earlyWrite;  // write index of earlyLine
    double *tapGain;     // gain of each tap
    double *earlyLine;   // earlySize samples
    uint32_t earlySize;  // trunc(1.2 x earlyEnd)
};

// The parallel combs, each a line of its own length with a one-pole low-pass.
struct CombGroup {
    uint32_t combCount;    // number of combs
    uint32_t *combPos;     // read/write index of each comb
    uint32_t *combLength;  // each comb's length = its delay in samples
    double *combDamping;   // low-pass coefficient t of each comb
    double *combState;     // low-pass memory of each comb
    double **combLine;     // one line of combLength doubles per comb (entries start null)
};

// Four all-pass stages in series.
struct AllpassChain {
    uint32_t pos[4];     // read/write index of each stage
    uint32_t length[4];  // stage delay in samples
    double g[4];         // all-pass coefficient
    double ff[4];        // feed-forward factor, 1 - g^2
    double *line[4];     // stage lines of length doubles
};

struct ReverbState;

// Computes samples [offset, offset + n) of the block buffers, n at most
// ReverbChunk; the frame's position is not moved.
using ReverbChunkKernel = void (*)(ReverbState &state, uint32_t offset, uint32_t n);

// Samples the fast form computes at a time: one quadrature chunk. Within a
// chunk each stage runs in slices short enough that every sample it reads
// was written before the slice.
constexpr uint32_t ReverbChunk = QuadratureChunk;

// The combs a network holds at most: the fast form runs their low-pass
// recurrences side by side, one comb per vector lane.
constexpr uint32_t ReverbCombLanes = 28;

// Per-chunk arrays of the fast form, allocated once by the design.
struct ReverbWork {
    double left[ReverbChunk];      // L
    double right[ReverbChunk];     // R
    double wet[ReverbChunk];       // W
    double feedback[ReverbChunk];  // Q
    double combFb[ReverbChunk];    // S
    double early[ReverbChunk];     // E, then e = E / tapCount
    double combIn[ReverbChunk];    // x = e (1 - S)
    double combSum[ReverbChunk];   // the comb accumulator, then C
    double chainA[ReverbChunk];    // X, from chain A's output
    double chainB[ReverbChunk];    // Y, from chain B's output
    double rearSum[ReverbChunk];   // H
    int16_t rear[ReverbChunk];     // Z as written into the ring
    double scrap[ReverbChunk];     // the line of the vector lanes past the last comb
};

struct ReverbState {
    FramePrefix frame;
    Modulator modulators[4];  // 0 wet share, 1 early feedback, 2 tap-gain ramp, 3 comb feedback
    ReverbParams params;
    EarlyGroup early;
    CombGroup combs;
    AllpassChain chains[2];       // chain A, chain B
    QuadratureFilter quadrature;  // the rear path, 511 taps
    uint32_t earlySlice;          // shortest tap delay: the taps' slice at most
    uint32_t combSlice;           // shortest comb length: the combs' slice at most
    uint32_t chainSlice;          // shortest all-pass stage: the chains' slice at most
    ReverbChunkKernel kernel;     // the fast form for this processor, chosen by the design
    ReverbWork *work;             // the fast form's per-chunk arrays
    uint32_t rearZeros;           // zero rear samples written last in a row, up to the ring's slots (then it holds only zeros)
    uint32_t fixedControls;       // 1: W, Q and S come from Constant modulators, filled in once by the reset
    BlockBuffers buffers;
};

// The seven presets, numbered as the choice gadget lists them.
constexpr uint32_t ReverbPresetCount = 7;

// Set-up from a preset number (below ReverbPresetCount) and an amount slider
// value (0..100): modulators, quadrature settings and ReverbParams. False when
// the ramp's configuration block cannot be allocated or the preset is unknown.
bool ReverbSetUpFrom(ReverbState &state, uint32_t preset, int32_t amount);

// The frame's hooks (raw is a ReverbState); an operator's set-up hook reads
// its gadgets and calls ReverbSetUpFrom.
bool ReverbDesign(void *raw);      // lines, lengths, damping, filter; false on a failed allocation or a line of no sample
void ReverbReset(void *raw);       // modulators, cleared lines, tap delays and gains
void ReverbProcess(void *raw, uint32_t frames);       // the fast form, chunk by chunk
void ReverbProcessPlain(void *raw, uint32_t frames);  // the per-sample form, the reference
void ReverbRelease(void *raw);     // frees everything; safe on a partial or all-zero state

// The fast form's chunk kernels: one built for the baseline instruction set,
// one for AVX2 and one in eight lanes for AVX-512F (null where the processor
// lacks the set). The design picks the widest the process's vector set
// (VectorIsaChosen) includes.
ReverbChunkKernel ReverbBaselineKernel();
ReverbChunkKernel ReverbAvx2Kernel();
ReverbChunkKernel ReverbAvx512Kernel();

#endif
