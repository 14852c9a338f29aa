// The matrix panning encoder: hooks, per-sample equations and set-up helpers.
#include "common/panner/panner.h"

#include <cmath>
#include <cstdlib>

#include "common/isa/lanes.h"

namespace {

PannerState &State(void *raw) { return *static_cast<PannerState *>(raw); }

using namespace isa;

// The equations below are written once over their lane type: one sample
// (double) or W samples (Lanes<W>), 8 with AVX-512F, 4 with AVX2 and 2 with
// the baseline's 16-byte registers.
static_assert(QuadratureChunk % Avx512Lanes == 0, "a chunk is whole lane groups");

// The floor of half the sum of two samples, widened to 32 bits: an
// arithmetic shift.
template <class S>
ISA_INLINE auto MonoSum(S left, S right) {
    using L = Lanes<LaneCount<S>>;
    const typename L::Ints sum = Convert<typename L::Ints>(left) + Convert<typename L::Ints>(right);
    return Convert<typename L::Doubles>(sum >> 1);
}

// The selections below pick between values computed beforehand, so the
// lanes need no branches.

// A coordinate clamped to the square. NaN, which no modulator yields, is
// taken as 0 so that it can never reach the integer conversions.
template <class D>
ISA_INLINE D ClampUnit(D c) {
    const D high = c > 1.0 ? Splat<D>(1.0) : c;
    return c >= 0.0 ? high : Splat<D>(0.0);
}

template <class D>
ISA_INLINE D NotNegative(D w) {
    return w < 0.0 ? Splat<D>(0.0) : w;
}

// The trajectory fields, read once per block.
struct Path {
    double xStart;  // x at modulator value 0
    double xRange;  // x change per unit of modulator value
    double yStart;  // y at modulator value 0
    double yRange;  // y change per unit of modulator value
};

// A point of the square and the shares of the source its four parts take.
template <class D>
struct Placement {
    D x;       // the clamped x, which the mix needs again
    D left;    // wL / B
    D right;   // wR / B
    D centre;  // wC / B
    D rear;    // wS / B
};

// The coordinate a modulator value v gives, clamped to the square.
template <class D>
ISA_INLINE D Coordinate(double start, double range, D v) {
    return ClampUnit(v * range + start);
}

// The point the modulator values (vx, vy) give, clamped to the square, and
// the four weights, each divided by their sum.
template <class D>
ISA_INLINE Placement<D> Place(const Path &p, D vx, D vy) {
    const D x = Coordinate(p.xStart, p.xRange, vx);
    const D y = Coordinate(p.yStart, p.yRange, vy);
    const D u = 1.0 - y;
    const D v = 1.0 - x;
    const D wL = NotNegative(((u - 0.5) - x) + (v - 0.5));
    const D wR = NotNegative(((u - 0.5) - v) + (x - 0.5));
    const D centreLeft = u - 2.0 * (v - 0.5);
    const D centreRight = u - 2.0 * (x - 0.5);
    const D wC = NotNegative(v > 0.5 ? centreLeft : centreRight);
    const D wS = y;
    // Never 0: at y = 0 the front weights add up to 1, else wS > 0.
    const D sum = ((wR + wL) + wC) + wS;
    return Placement<D>{x, wL / sum, wR / sum, wC / sum, wS / sum};
}

// The mono sum of (left, right) split into the placement's parts: the rear
// part for the ring and the front parts of the two outputs.
template <class D, class S>
ISA_INLINE void Scale(const Placement<D> &at, S left, S right, S *rearOut, D *leftFront, D *rightFront) {
    const D m = MonoSum(left, right);
    const D pL = m * at.left;
    const D pR = m * at.right;
    const D pC = m * at.centre;
    const D pS = m * at.rear;
    *rearOut = Truncate16(pS);  // |pS| <= |m|, so it fits
    *leftFront = (pC * PannerHalfRoot) + pL;
    *rightFront = (pC * PannerHalfRoot) + pR;
}

// The two outputs from the clamped x, the front parts and the shifter's
// output s: the rear part in phase on the left, in antiphase on the right,
// each weighted towards its own side.
template <class D, class S>
ISA_INLINE void Mix(D x, D s, D leftFront, D rightFront, S *left, S *right) {
    const D leftGain = (1.0 - x) * PannerSevenTwelfths + 0.75;
    const D rightGain = x * PannerSevenTwelfths + 0.75;
    *left = Truncate16(Saturate16(((leftGain * s) * PannerHalfRoot) + leftFront));
    *right = Truncate16(Saturate16(rightFront + ((rightGain * -s) * PannerHalfRoot)));
}

// One chunk of samples on their way through the encoder, padded to whole
// lane groups (the padding carries zeros and is never handed out).
struct Chunk {
    alignas(64) double x[QuadratureChunk];           // modulator 0's value, then the clamped x
    alignas(64) double y[QuadratureChunk];           // modulator 1's value
    alignas(64) double leftFront[QuadratureChunk];   // (pC x 0.707106781) + pL
    alignas(64) double rightFront[QuadratureChunk];  // (pC x 0.707106781) + pR
    alignas(64) double sums[QuadratureChunk];        // the phase shifter's outputs
    alignas(32) int16_t inLeft[QuadratureChunk];     // the chunk's input
    alignas(32) int16_t inRight[QuadratureChunk];
    alignas(32) int16_t rear[QuadratureChunk];       // the rear part, truncated, for the ring
    alignas(32) int16_t outLeft[QuadratureChunk];    // the chunk's output
    alignas(32) int16_t outRight[QuadratureChunk];
};

// The lane loops over a chunk of groups x W samples.
// placeAt(i) gives the placement of the W samples from i on.
template <uint32_t W, class PlaceAt>
ISA_INLINE void EncodeGroupsWith(Chunk &c, uint32_t groups, PlaceAt placeAt) {
    using L = Lanes<W>;
    using D = typename L::Doubles;
    using S = typename L::Shorts;
    for (uint32_t i = 0; i < groups * W; i += W) {
        const Placement<D> at = placeAt(i);
        S rear;
        D leftFront, rightFront;
        Scale(at, Load<S>(c.inLeft + i), Load<S>(c.inRight + i), &rear, &leftFront, &rightFront);
        Store(c.x + i, at.x);
        Store(c.rear + i, rear);
        Store(c.leftFront + i, leftFront);
        Store(c.rightFront + i, rightFront);
    }
}

template <uint32_t W>
ISA_INLINE void EncodeGroups(const Path &p, Chunk &c, uint32_t groups) {
    using D = typename Lanes<W>::Doubles;
    EncodeGroupsWith<W>(c, groups, [&](uint32_t i) ISA_INLINE_LAMBDA {
        return Place(p, Load<D>(c.x + i), Load<D>(c.y + i));
    });
}

// The same for a chunk whose every sample has the placement fixed: the
// shares are the same numbers on every sample, so they are taken once.
template <uint32_t W>
ISA_INLINE void EncodeGroupsAt(const Placement<double> &fixed, Chunk &c, uint32_t groups) {
    using D = typename Lanes<W>::Doubles;
    const Placement<D> at = {Splat<D>(fixed.x), Splat<D>(fixed.left), Splat<D>(fixed.right), Splat<D>(fixed.centre),
                             Splat<D>(fixed.rear)};
    EncodeGroupsWith<W>(c, groups, [&](uint32_t) ISA_INLINE_LAMBDA { return at; });
}

template <uint32_t W>
ISA_INLINE void MixGroups(Chunk &c, uint32_t groups) {
    using L = Lanes<W>;
    using D = typename L::Doubles;
    using S = typename L::Shorts;
    for (uint32_t i = 0; i < groups * W; i += W) {
        S left, right;
        Mix(Load<D>(c.x + i), Load<D>(c.sums + i), Load<D>(c.leftFront + i), Load<D>(c.rightFront + i), &left,
            &right);
        Store(c.outLeft + i, left);
        Store(c.outRight + i, right);
    }
}

// A Constant modulator is 0 on every sample and has no state.
bool IsConstant(const Modulator &m) { return m.evaluator == evalConstant; }

// The modulators' values at indices first .. first + n - 1. Stateless ones
// are filled one after the other (a Constant or a linear ramp without a call
// per value); otherwise x before y per sample wherever a random modulator
// draws, as its draws depend on that order, and run by run between draws.
void Evaluate(Modulator (&modulators)[2], uint32_t first, uint32_t n, uint32_t total, Chunk &c) {
    if (ModulatorIsStateless(modulators[0]) && ModulatorIsStateless(modulators[1])) {
        ModulatorFill(modulators[0], first, n, total, c.x);
        ModulatorFill(modulators[1], first, n, total, c.y);
        return;
    }
    for (uint32_t i = 0; i < n;) {
        const uint32_t quietX = ModulatorQuietRun(modulators[0], n - i);
        const uint32_t quiet = quietX ? ModulatorQuietRun(modulators[1], quietX) : 0;
        if (quiet > 0) {
            ModulatorFillQuiet(modulators[0], first + i, quiet, total, c.x + i);
            ModulatorFillQuiet(modulators[1], first + i, quiet, total, c.y + i);
            i += quiet;
            continue;
        }
        c.x[i] = ModulatorValue(modulators[0], first + i, total);
        c.y[i] = ModulatorValue(modulators[1], first + i, total);
        ++i;
    }
}

Path PathOf(const PannerState &s) { return Path{s.xStart, s.xRange, s.yStart, s.yRange}; }

// Eight samples at a time, stopping at the first that is not zero.
bool AllZero(const int16_t *samples, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t words[2];
        __builtin_memcpy(words, samples + i, sizeof words);
        if ((words[0] | words[1]) != 0) return false;
    }
    for (; i < n; ++i)
        if (samples[i] != 0) return false;
    return true;
}

// The phase shifter over a chunk. A silent ring and a silent chunk give sums
// of exactly +0.0 (each product is a signed zero, and 0.0 plus either zero
// is +0.0), and writing the chunk leaves the ring as it was: then only the
// write position moves. Front positions and quiet input take this path.
void Shift(QuadratureFilter &shifter, const int16_t *rear, double *sums, uint32_t n) {
    MaskedRing &ring = shifter.ring;
    const uint32_t slots = ring.ringBytes / 2;
    if (!AllZero(rear, n) || !AllZero(ring.ringBase, slots)) {
        QuadratureBlock(&shifter, rear, sums, n);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) sums[i] = 0.0;
    const uint32_t write = static_cast<uint32_t>(ring.ringWrite - ring.ringBase);
    ring.ringWrite = ring.ringBase + ((write + n) & (slots - 1));
}

// The chunked block process with W lanes.
template <uint32_t W>
ISA_INLINE void ProcessChunks(PannerState &s, uint32_t count) {
    const uint32_t p0 = s.frame.position;
    const uint32_t total = s.frame.totalSamples;
    const BlockBuffers &b = s.buffers;
    const Path path = PathOf(s);
    const bool fixed = IsConstant(s.modulators[0]) && IsConstant(s.modulators[1]);
    const Placement<double> fixedAt = Place(path, 0.0, 0.0);
    // The rear samples never depend on the shifter's outputs, so a chunk's
    // ring input is formed first, the filter then runs over the whole chunk,
    // and the mix follows: per sample the same operations in the same order
    // as the plain loop.
    Chunk c;
    for (uint32_t done = 0; done < count; done += QuadratureChunk) {
        const uint32_t n = count - done < QuadratureChunk ? count - done : QuadratureChunk;
        const uint32_t groups = (n + W - 1) / W;
        __builtin_memcpy(c.inLeft, b.inLeft + done, n * sizeof(int16_t));
        __builtin_memcpy(c.inRight, b.inRight + done, n * sizeof(int16_t));
        for (uint32_t i = n; i < groups * W; ++i) {
            c.x[i] = c.y[i] = c.sums[i] = 0;
            c.inLeft[i] = c.inRight[i] = 0;
        }
        if (fixed) {
            EncodeGroupsAt<W>(fixedAt, c, groups);
        } else {
            Evaluate(s.modulators, p0 + done, n, total, c);
            EncodeGroups<W>(path, c, groups);
        }
        Shift(s.shifter, c.rear, c.sums, n);
        MixGroups<W>(c, groups);
        __builtin_memcpy(b.outLeft + done, c.outLeft, n * sizeof(int16_t));
        __builtin_memcpy(b.outRight + done, c.outRight, n * sizeof(int16_t));
    }
}

// Never FMA: the products and sums stay separate roundings.
ISA_TARGET_AVX512 void ProcessAvx512(PannerState &s, uint32_t count) { ProcessChunks<Avx512Lanes>(s, count); }
ISA_TARGET_AVX2 void ProcessAvx2(PannerState &s, uint32_t count) { ProcessChunks<Avx2Lanes>(s, count); }
void ProcessSse2(PannerState &s, uint32_t count) { ProcessChunks<Sse2Lanes>(s, count); }

using ProcessLanes = void (*)(PannerState &s, uint32_t count);

}  // namespace

bool PannerDesign(void *raw) { return QuadratureDesign(&State(raw).shifter); }

void PannerReset(void *raw) {
    PannerState &s = State(raw);
    configure(&s.modulators[0]);
    configure(&s.modulators[1]);
    QuadratureReset(&s.shifter);
}

void PannerProcess(void *raw, uint32_t frames) {
    PannerState &s = State(raw);
    const uint32_t count = FramesToCompute(s.frame, frames);
    IsaPick<ProcessLanes>(ProcessSse2, ProcessAvx2, ProcessAvx512)(s, count);
    s.frame.position = s.frame.position + count;
}

void PannerProcessPlain(void *raw, uint32_t frames) {
    PannerState &s = State(raw);
    const uint32_t p0 = s.frame.position;
    const uint32_t total = s.frame.totalSamples;
    const BlockBuffers &b = s.buffers;
    const Path path = PathOf(s);
    MaskedRing &ring = s.shifter.ring;
    for (uint32_t i = 0; i < frames; ++i) {
        if (s.frame.position >= total) break;
        const double vx = ModulatorValue(s.modulators[0], p0 + i, total);
        const double vy = ModulatorValue(s.modulators[1], p0 + i, total);
        const Placement<double> at = Place(path, vx, vy);
        double leftFront, rightFront;
        Scale(at, b.inLeft[i], b.inRight[i], ring.ringWrite, &leftFront, &rightFront);
        const double sum = QuadratureSum(&s.shifter);
        Mix(at.x, sum, leftFront, rightFront, &b.outLeft[i], &b.outRight[i]);
        s.frame.position = s.frame.position + 1;
        ring.ringWrite = RingNext(ring.ringBase, ring.ringWrite, ring.ringMask);
    }
}

void PannerRelease(void *raw) {
    PannerState &s = State(raw);
    for (Modulator &m : s.modulators) {
        std::free(m.config);
        m.config = nullptr;
    }
    QuadratureRelease(&s.shifter);
}

double PannerRadius() {
    // Read through a volatile so the sine is the maths library's, taken when
    // the instance is set up.
    volatile double quarterTurnHalf = 0.7853981633974483;
    return std::sin(quarterTurnHalf);
}

void *PannerModulator(PannerState *state, unsigned axis, ModulatorKind kind, size_t configBytes) {
    Modulator &m = state->modulators[axis];
    m.kind = kind;
    m.span = state->frame.totalSamples;
    m.sampleRate = state->frame.sampleRate;
    if (configBytes == 0) return nullptr;
    m.config = std::calloc(1, configBytes);
    return m.config;
}

void PannerShifter(PannerState *state, uint16_t taps) {
    state->shifter.taps = taps;
    state->shifter.window = WindowSpec{WindowHamming, .54};
}

bool PannerSetUpPath(PannerState *state, const PannerPath &x, const PannerPath &y, uint16_t taps) {
    const PannerPath *paths[2] = {&x, &y};
    double *starts[2] = {&state->xStart, &state->yStart};
    double *ranges[2] = {&state->xRange, &state->yRange};
    for (unsigned axis = 0; axis < 2; ++axis) {
        const PannerPath &p = *paths[axis];
        *starts[axis] = p.start;
        if (!p.glides) {
            *ranges[axis] = 0;
            PannerModulator(state, axis, Constant, 0);
            continue;
        }
        *ranges[axis] = p.end - p.start;
        auto *ramp = static_cast<RampConfig *>(PannerModulator(state, axis, Ramp, sizeof(RampConfig)));
        if (!ramp) return false;
        ramp->exponent = 1.0;
    }
    PannerShifter(state, taps);
    return true;
}

bool PannerSetUpMotion(PannerState *state, Waveform waveform, PeriodicConfig **x, PeriodicConfig **y) {
    PeriodicConfig **blocks[2] = {x, y};
    for (unsigned axis = 0; axis < 2; ++axis) {
        auto *block = static_cast<PeriodicConfig *>(PannerModulator(state, axis, Periodic, sizeof(PeriodicConfig)));
        *blocks[axis] = block;
        if (!block) return false;
        block->waveform = waveform;
    }
    PannerShifter(state, PannerLongTaps);
    return true;
}

void PannerCircle(PannerState *state) {
    const double r = PannerRadius();
    state->xStart = 0.5 - r;
    state->xRange = (0.5 + r) - (0.5 - r);
    state->yStart = state->xStart;
    state->yRange = state->xRange;
}

double PannerCircleHertz(uint32_t index) {
    static const double kHertz[4] = {0.1, 0.2, 0.5, 1};
    return index < 4 ? kHertz[index] : 1;
}

PannerPoint PannerRequestedPoint(void *raw, uint32_t sample) {
    PannerState &s = State(raw);
    const uint32_t total = s.frame.totalSamples;
    const double vx = ModulatorValue(s.modulators[0], sample, total);
    const double vy = ModulatorValue(s.modulators[1], sample, total);
    return PannerPoint{Coordinate(s.xStart, s.xRange, vx), Coordinate(s.yStart, s.yRange, vy)};
}

PannerMotion PannerMotionOf(const void *raw) {
    const PannerState &s = *static_cast<const PannerState *>(raw);
    PannerMotion m{};
    m.samples = s.frame.totalSamples;
    m.taps = s.shifter.taps;
    for (int axis = 0; axis < 2; ++axis) {
        const Modulator &mod = s.modulators[axis];
        m.kind[axis] = mod.kind;
        if (mod.kind == Periodic && mod.config) {
            const auto *config = static_cast<const PeriodicConfig *>(mod.config);
            m.waveform[axis] = config->waveform;
            const bool random = config->waveform == Rnd || config->waveform == SRnd;
            m.step[axis] = random ? 0 : config->step;
            m.hold[axis] = random ? config->hold : 0;
        }
    }
    return m;
}
