// The delay engine: set-up from an operator's settings, design, reset,
// the block process in its per-sample and its block form, and release.
#include <cstdlib>
#include <cstring>

#include "common/delay/delay.h"
#include "common/isa/lanes.h"

using namespace isa;

namespace {

// ---- the equations of one sample, for one sample or four lanes -----------

// X or Y: the gain times the dry share of the own input plus the wet share
// of the own line's read, clamped.
template <class D>
ISA_INLINE D MixOf(double gain, D wet, D own, D echo) {
    return Saturate16(gain * (own * (1.0 - wet) + echo * wet));
}

// Z: the rear level times the sum of both reads, clamped and truncated.
template <class D>
ISA_INLINE auto RearOf(double level, D echoLeft, D echoRight) {
    return ToSample(level * (echoRight + echoLeft));
}

// What a line takes back: the fed-back share of its own read (.75) and the
// other line's (.25), and the rest of its own input. A weighted mean of
// 16-bit values while the share lies in [0, 1]; the clamp only guards a
// share outside that range from wrapping.
template <class D>
ISA_INLINE auto FeedOf(D share, D echoOwn, D echoOther, D own) {
    return ToSample(share * (.75 * echoOwn + .25 * echoOther) + (1.0 - share) * own);
}

template <class D>
ISA_INLINE D CentreOf(double level, D left, D right) {
    return (left + right) * (level * .5) * .28;
}

template <class D>
ISA_INLINE auto OutLeftOf(D mixLeft, D centre, D rear) {
    return ToSample(.44 * mixLeft + centre + .28 * rear);
}

template <class D>
ISA_INLINE auto OutRightOf(D mixRight, D centre, D rear) {
    return ToSample(.44 * mixRight + centre - .28 * rear);
}

// ---- quantities ------------------------------------------------------------

ISA_INLINE double ValueAt(const ModulatedValue &q, const Modulator &m, uint32_t index, uint32_t total) {
    return q.base + q.depth * ModulatorValue(m, index, total);
}

// The quantities of one sample, from the four Modulators in their order.
struct Quantities {
    double mix;         // A
    double feedback;    // D
    double delayLeft;   // d1
    double delayRight;  // d2
};

ISA_INLINE Quantities QuantitiesAt(const DelayEngine &e, uint32_t index, uint32_t total) {
    return {ValueAt(e.mix, e.modulators[0], index, total), ValueAt(e.feedback, e.modulators[1], index, total),
            ValueAt(e.delayLeft, e.modulators[2], index, total),
            ValueAt(e.delayRight, e.modulators[3], index, total)};
}

// A Modulator that yields 0.0 whatever the index, with no state to advance.
bool HoldsAtZero(const Modulator &m) { return m.evaluator == nullptr || m.evaluator == evalConstant; }

// ---- lines -----------------------------------------------------------------

ISA_INLINE void LineWrite(DelayLine &line, int16_t v) {
    *line.ringWrite = v;
    line.ringWrite = RingNext(line.ringBase, line.ringWrite, line.ringMask);
}

// Writes n samples at the write position, wrapping at the ring's end.
void LineWriteRun(DelayLine &line, const int16_t *v, uint32_t n) {
    const uint32_t slots = line.ringBytes / 2;
    const uint32_t w = DelayWriteIndex(line);
    const uint32_t first = n < slots - w ? n : slots - w;
    std::memcpy(line.ringBase + w, v, first * sizeof(int16_t));
    std::memcpy(line.ringBase, v + first, (n - first) * sizeof(int16_t));
    line.ringWrite = line.ringBase + ((w + n) & (slots - 1));
}

// How many samples a run may span from a sample with this delay: a read at
// delay d looks back between floor(d) - reach and ceil(d) + N/2 samples (one
// more for the rounding of the position), and a run whose k-th sample looks
// back more than k samples and less than a ring length reads only what the
// run has not written. 0 when the delay is unusable (negative, not a number,
// as long as the ring): such a sample runs alone.
ISA_INLINE uint32_t RunRoom(double delay, uint32_t reachAbove, uint32_t reachBelow, uint32_t slots) {
    if (!(delay >= 0) || !(delay + reachBelow + 2 <= slots)) return 0;
    const uint32_t whole = static_cast<uint32_t>(delay);
    return whole > reachAbove ? whole - reachAbove : 0;
}

// Capacity of a line for a delay quantity: the longer of its limit and base
// in whole samples, plus the taps; a negative delay counts as 0. False when
// no ring could hold it (the design then fails).
bool LineCapacity(const ModulatedValue &delay, double taps, uint32_t *capacity) {
    const double longest = delay.limit > delay.base ? delay.limit : delay.base;
    const double whole = longest > 0 ? longest : 0;
    const double t = taps > 0 ? taps : 0;
    if (!(whole < 1073741824.0) || !(t < 1073741824.0)) return false;
    *capacity = static_cast<uint32_t>(whole) + static_cast<uint32_t>(t);
    return true;
}

// A ring of more than capacity samples, and at least two, so that every
// index wraps onto an aligned sample.
bool LineAlloc(DelayLine &line, const ModulatedValue &delay, double taps) {
    if (!LineCapacity(delay, taps, &line.lineCapacity)) return false;
    const uint32_t held = line.lineCapacity > 1 ? line.lineCapacity : 1;
    line.ringAlloc = MaskedRingAlloc(held, &line.ringBase, &line.ringMask, &line.ringBytes);
    return line.ringAlloc != nullptr;
}

void LineClear(DelayLine &line) { MaskedRingClear(line.ringAlloc, line.ringBytes, line.ringBase, &line.ringWrite); }

void LineRelease(DelayLine &line) {
    std::free(line.ringAlloc);
    line.ringAlloc = nullptr;
    line.ringBase = nullptr;
    line.ringWrite = nullptr;
}

ISA_INLINE uint32_t TapsOf(double readTaps) {
    return readTaps > 0 && readTaps < 4294967296.0 ? static_cast<uint32_t>(readTaps) : 0;
}

// ---- the block form's chunk ------------------------------------------------

constexpr uint32_t Chunk = QuadratureChunk;
static_assert(Chunk % Avx512Lanes == 0, "a chunk is whole lane groups");

// The working arrays of one chunk (on the stack).
struct ChunkData {
    double mix[Chunk], feedback[Chunk], delayLeft[Chunk], delayRight[Chunk];  // per-sample quantities
    uint32_t room[Chunk];        // RunRoom of both lines, the smaller
    double echoLeft[Chunk];      // r1
    double echoRight[Chunk];     // r2
    double mixLeft[Chunk];       // X
    double mixRight[Chunk];      // Y
    double sums[Chunk];          // H
    int16_t rear[Chunk];         // Z
    int16_t feedLeft[Chunk];     // new samples of the left line
    int16_t feedRight[Chunk];    // new samples of the right line
};

struct Reach {
    uint32_t above, below, leftSlots, rightSlots;
};

Reach ReachOf(const DelayEngine &e, uint32_t taps) {
    return {DelayReachAbove(e.readKind, taps), taps / 2, e.leftLine.ringBytes / 2, e.rightLine.ringBytes / 2};
}

ISA_INLINE uint32_t RoomOf(const Reach &r, double delayLeft, double delayRight) {
    const uint32_t a = RunRoom(delayLeft, r.above, r.below, r.leftSlots);
    const uint32_t b = RunRoom(delayRight, r.above, r.below, r.rightSlots);
    return a < b ? a : b;
}

// Quantities of a chunk from the Modulators, evaluated sample by sample in
// their order.
void FillEvaluated(const DelayEngine &e, const Reach &r, uint32_t index, uint32_t total, uint32_t n,
                   ChunkData &c) {
    for (uint32_t k = 0; k < n; ++k) {
        const Quantities q = QuantitiesAt(e, index + k, total);
        c.mix[k] = q.mix;
        c.feedback[k] = q.feedback;
        c.delayLeft[k] = q.delayLeft;
        c.delayRight[k] = q.delayRight;
        c.room[k] = RoomOf(r, q.delayLeft, q.delayRight);
    }
}

// The same when every Modulator holds at 0.0: the values are those of any
// sample, base + depth x 0.0, formed once.
void FillHeld(const DelayEngine &e, const Reach &r, ChunkData &c) {
    const Quantities q = {e.mix.base + e.mix.depth * 0.0, e.feedback.base + e.feedback.depth * 0.0,
                          e.delayLeft.base + e.delayLeft.depth * 0.0, e.delayRight.base + e.delayRight.depth * 0.0};
    const uint32_t room = RoomOf(r, q.delayLeft, q.delayRight);
    for (uint32_t k = 0; k < Chunk; ++k) {
        c.mix[k] = q.mix;
        c.feedback[k] = q.feedback;
        c.delayLeft[k] = q.delayLeft;
        c.delayRight[k] = q.delayRight;
        c.room[k] = room;
    }
}

// X, Y, Z and the two line samples for samples [k, k + n) of the chunk.
template <uint32_t W>
ISA_INLINE void StepRun(const DelayEngine &e, const int16_t *inLeft, const int16_t *inRight, ChunkData &c,
                        uint32_t k, uint32_t n) {
    using Doubles = typename Lanes<W>::Doubles;
    using Shorts = typename Lanes<W>::Shorts;
    const uint32_t end = k + n;
    uint32_t j = k;
    for (; j + W <= end; j += W) {
        const Doubles l = ToDouble(Load<Shorts>(inLeft + j)), r = ToDouble(Load<Shorts>(inRight + j));
        const Doubles a = Load<Doubles>(c.mix + j), d = Load<Doubles>(c.feedback + j);
        const Doubles r1 = Load<Doubles>(c.echoLeft + j), r2 = Load<Doubles>(c.echoRight + j);
        Store(c.mixLeft + j, MixOf(e.mixGain, a, l, r1));
        Store(c.mixRight + j, MixOf(e.mixGain, a, r, r2));
        Store(c.rear + j, RearOf(e.rearLevel, r1, r2));
        Store(c.feedLeft + j, FeedOf(d, r1, r2, l));
        Store(c.feedRight + j, FeedOf(d, r2, r1, r));
    }
    for (; j < end; ++j) {
        const double l = inLeft[j], r = inRight[j];
        const double r1 = c.echoLeft[j], r2 = c.echoRight[j];
        c.mixLeft[j] = MixOf(e.mixGain, c.mix[j], l, r1);
        c.mixRight[j] = MixOf(e.mixGain, c.mix[j], r, r2);
        c.rear[j] = RearOf(e.rearLevel, r1, r2);
        c.feedLeft[j] = FeedOf(c.feedback[j], r1, r2, l);
        c.feedRight[j] = FeedOf(c.feedback[j], r2, r1, r);
    }
}

// The outputs of the chunk's n samples.
template <uint32_t W>
ISA_INLINE void MixChunk(const DelayEngine &e, const int16_t *inLeft, const int16_t *inRight, const ChunkData &c,
                         int16_t *outLeft, int16_t *outRight, uint32_t n) {
    using Doubles = typename Lanes<W>::Doubles;
    using Shorts = typename Lanes<W>::Shorts;
    uint32_t k = 0;
    for (; k + W <= n; k += W) {
        const Doubles centre =
            CentreOf(e.centreLevel, ToDouble(Load<Shorts>(inLeft + k)), ToDouble(Load<Shorts>(inRight + k)));
        const Doubles h = Load<Doubles>(c.sums + k);
        Store(outLeft + k, OutLeftOf(Load<Doubles>(c.mixLeft + k), centre, h));
        Store(outRight + k, OutRightOf(Load<Doubles>(c.mixRight + k), centre, h));
    }
    for (; k < n; ++k) {
        const double centre = CentreOf(e.centreLevel, static_cast<double>(inLeft[k]), static_cast<double>(inRight[k]));
        outLeft[k] = OutLeftOf(c.mixLeft[k], centre, c.sums[k]);
        outRight[k] = OutRightOf(c.mixRight[k], centre, c.sums[k]);
    }
}

// The two lane loops, built for one instruction set.
struct LaneLoops {
    void (*stepRun)(const DelayEngine &e, const int16_t *inLeft, const int16_t *inRight, ChunkData &c, uint32_t k,
                    uint32_t n);
    void (*mixChunk)(const DelayEngine &e, const int16_t *inLeft, const int16_t *inRight, const ChunkData &c,
                     int16_t *outLeft, int16_t *outRight, uint32_t n);
};

ISA_TARGET_AVX512 void StepRunAvx512(const DelayEngine &e, const int16_t *inLeft, const int16_t *inRight,
                                                 ChunkData &c, uint32_t k, uint32_t n) {
    StepRun<Avx512Lanes>(e, inLeft, inRight, c, k, n);
}
ISA_TARGET_AVX512 void MixChunkAvx512(const DelayEngine &e, const int16_t *inLeft,
                                                  const int16_t *inRight, const ChunkData &c, int16_t *outLeft,
                                                  int16_t *outRight, uint32_t n) {
    MixChunk<Avx512Lanes>(e, inLeft, inRight, c, outLeft, outRight, n);
}
ISA_TARGET_AVX2 void StepRunAvx2(const DelayEngine &e, const int16_t *inLeft, const int16_t *inRight,
                                             ChunkData &c, uint32_t k, uint32_t n) {
    StepRun<Avx2Lanes>(e, inLeft, inRight, c, k, n);
}
ISA_TARGET_AVX2 void MixChunkAvx2(const DelayEngine &e, const int16_t *inLeft, const int16_t *inRight,
                                              const ChunkData &c, int16_t *outLeft, int16_t *outRight, uint32_t n) {
    MixChunk<Avx2Lanes>(e, inLeft, inRight, c, outLeft, outRight, n);
}
void StepRunBaseline(const DelayEngine &e, const int16_t *inLeft, const int16_t *inRight, ChunkData &c, uint32_t k,
                     uint32_t n) {
    StepRun<Avx2Lanes>(e, inLeft, inRight, c, k, n);
}
void MixChunkBaseline(const DelayEngine &e, const int16_t *inLeft, const int16_t *inRight, const ChunkData &c,
                      int16_t *outLeft, int16_t *outRight, uint32_t n) {
    MixChunk<Avx2Lanes>(e, inLeft, inRight, c, outLeft, outRight, n);
}

LaneLoops ChosenLaneLoops() {
    return IsaPick(LaneLoops{StepRunBaseline, MixChunkBaseline}, LaneLoops{StepRunAvx2, MixChunkAvx2},
                   LaneLoops{StepRunAvx512, MixChunkAvx512});
}

}  // namespace

void DelaySetUp(DelayState *state, const DelaySettings &settings) {
    DelayEngine &e = state->engine;
    for (Modulator &m : e.modulators) {
        m.kind = Constant;
        m.span = state->frame.totalSamples;
        m.sampleRate = state->frame.sampleRate;
    }
    e.readTaps = 2;
    e.readKind = Linear;
    e.mix = {settings.mix, settings.mix, 0};
    e.feedback = {settings.feedback, settings.feedback, 0};
    e.delayLeft = {settings.delayLeft, settings.delayLeft, 0};
    e.delayRight = {settings.delayRight, settings.delayRight, 0};
    e.mixGain = settings.mixGain;
    e.centreLevel = settings.centreLevel;
    e.rearLevel = settings.rearLevel;
    e.quadrature.taps = 511;
    e.quadrature.window = {WindowHamming, .54};
}

bool DelayDesign(void *raw) {
    DelayEngine &e = static_cast<DelayState *>(raw)->engine;
    e.reader = DelayReaderOf(e.readKind);
    e.sliceReader = DelaySliceReaderOf(e.readKind);
    if (!LineAlloc(e.leftLine, e.delayLeft, e.readTaps)) return false;
    if (!LineAlloc(e.rightLine, e.delayRight, e.readTaps)) return false;
    return QuadratureDesign(&e.quadrature);
}

void DelayReset(void *raw) {
    DelayEngine &e = static_cast<DelayState *>(raw)->engine;
    bool held = true;
    for (Modulator &m : e.modulators) {
        configure(&m);
        held = held && HoldsAtZero(m);
    }
    e.heldQuantities = held;
    LineClear(e.leftLine);
    LineClear(e.rightLine);
    QuadratureReset(&e.quadrature);
}

void DelayRelease(void *raw) {
    DelayEngine &e = static_cast<DelayState *>(raw)->engine;
    LineRelease(e.leftLine);
    LineRelease(e.rightLine);
    QuadratureRelease(&e.quadrature);
}

void DelayProcessPlain(void *raw, uint32_t frames) {
    DelayState &s = *static_cast<DelayState *>(raw);
    DelayEngine &e = s.engine;
    const uint32_t p0 = s.frame.position;
    const uint32_t total = s.frame.totalSamples;
    const uint32_t count = FramesToCompute(s.frame, frames);
    const uint32_t taps = TapsOf(e.readTaps);
    for (uint32_t i = 0; i < count; ++i) {
        const Quantities q = QuantitiesAt(e, p0 + i, total);
        // Both reads come before either line is written.
        const double r1 = DelayedRead(e.leftLine, e.reader, q.delayLeft, taps);
        const double r2 = DelayedRead(e.rightLine, e.reader, q.delayRight, taps);
        const double l = s.buffers.inLeft[i], r = s.buffers.inRight[i];
        const double x = MixOf(e.mixGain, q.mix, l, r1);
        const double y = MixOf(e.mixGain, q.mix, r, r2);
        const int16_t z = RearOf(e.rearLevel, r1, r2);
        LineWrite(e.leftLine, FeedOf(q.feedback, r1, r2, l));
        LineWrite(e.rightLine, FeedOf(q.feedback, r2, r1, r));
        double h;
        QuadratureBlockPlain(&e.quadrature, &z, &h, 1);
        const double centre = CentreOf(e.centreLevel, l, r);
        s.buffers.outLeft[i] = OutLeftOf(x, centre, h);
        s.buffers.outRight[i] = OutRightOf(y, centre, h);
    }
    s.frame.position = p0 + count;
}

// The block form. Per chunk of QuadratureChunk samples: the quantities of
// every sample first (the Modulators in their order); then runs of samples
// are read from both lines at once, computed and written back, each run
// short enough that it reads nothing it writes itself (a line is longer
// than a run); the rear samples do not depend on the filter output, so the
// filter runs over the whole chunk afterwards, and the outputs are mixed
// last. Every value is formed by the expressions of DelayProcessPlain.
void DelayProcess(void *raw, uint32_t frames) {
    DelayState &s = *static_cast<DelayState *>(raw);
    DelayEngine &e = s.engine;
    const uint32_t p0 = s.frame.position;
    const uint32_t total = s.frame.totalSamples;
    const uint32_t count = FramesToCompute(s.frame, frames);
    const uint32_t taps = TapsOf(e.readTaps);
    const Reach reach = ReachOf(e, taps);
    DelayLine &left = e.leftLine;
    DelayLine &right = e.rightLine;
    const LaneLoops loops = ChosenLaneLoops();
    ChunkData c;
    // Held quantities are the same on every sample: one fill serves all chunks.
    if (e.heldQuantities && count > 0) FillHeld(e, reach, c);

    for (uint32_t start = 0; start < count; start += Chunk) {
        const uint32_t n = count - start < Chunk ? count - start : Chunk;
        const int16_t *inLeft = s.buffers.inLeft + start;
        const int16_t *inRight = s.buffers.inRight + start;
        if (!e.heldQuantities) FillEvaluated(e, reach, p0 + start, total, n, c);
        for (uint32_t k = 0; k < n;) {
            // Sample j of a run is safe when it looks back more than j samples.
            uint32_t run = 1;
            while (k + run < n && run < c.room[k + run]) ++run;
            e.sliceReader(left.ringBase, left.ringMask, taps, DelayWriteIndex(left), c.delayLeft + k,
                          c.echoLeft + k, run);
            e.sliceReader(right.ringBase, right.ringMask, taps, DelayWriteIndex(right), c.delayRight + k,
                          c.echoRight + k, run);
            loops.stepRun(e, inLeft, inRight, c, k, run);
            LineWriteRun(left, c.feedLeft + k, run);
            LineWriteRun(right, c.feedRight + k, run);
            k += run;
        }
        QuadratureBlock(&e.quadrature, c.rear, c.sums, n);
        loops.mixChunk(e, inLeft, inRight, c, s.buffers.outLeft + start, s.buffers.outRight + start, n);
    }
    s.frame.position = p0 + count;
}
