// The matrix panning encoder: hooks, per-sample equations and set-up helpers.
#include "common/panner/panner.h"

#include <cmath>
#include <cstdlib>

namespace {

PannerState &State(void *raw) { return *static_cast<PannerState *>(raw); }

// A coordinate clamped to the square. NaN, which no modulator yields, is
// taken as 0 so that it can never reach the integer conversions.
double ClampUnit(double c) {
    if (!(c >= 0)) return 0;
    if (c > 1) return 1;
    return c;
}

// What one sample needs besides the phase shifter's output.
struct SampleTerms {
    int16_t rear;       // the rear part, truncated, for the ring
    double leftFront;   // (pC x 0.707106781) + pL
    double rightFront;  // (pC x 0.707106781) + pR
    double leftGain;    // v x 7/12 + 0.75, the rear's gain on the left
    double rightGain;   // x x 7/12 + 0.75, the rear's gain on the right
};

// Places the mono sum of (left, right) at the modulators' point for index.
SampleTerms Encode(const PannerState &s, uint32_t index, int16_t left, int16_t right) {
    const uint32_t total = s.frame.totalSamples;
    const double vx = ModulatorValue(s.modulators[0], index, total);
    const double x = ClampUnit(vx * s.xRange + s.xStart);
    const double vy = ModulatorValue(s.modulators[1], index, total);
    const double y = ClampUnit(vy * s.yRange + s.yStart);

    const double u = 1 - y;
    const double v = 1 - x;
    double wL = ((u - 0.5) - x) + (v - 0.5);
    double wR = ((u - 0.5) - v) + (x - 0.5);
    double wC = v > 0.5 ? u - 2 * (v - 0.5) : u - 2 * (x - 0.5);
    if (wL < 0) wL = 0;
    if (wR < 0) wR = 0;
    if (wC < 0) wC = 0;
    const double wS = y;
    // Never 0: at y = 0 the front weights add up to 1, else wS > 0.
    const double sum = ((wR + wL) + wC) + wS;

    // Floor of half the sum: an arithmetic shift of the widened samples.
    const double m = static_cast<double>((static_cast<int32_t>(left) + static_cast<int32_t>(right)) >> 1);
    const double pL = m * (wL / sum);
    const double pR = m * (wR / sum);
    const double pC = m * (wC / sum);
    const double pS = m * (wS / sum);

    SampleTerms t;
    t.rear = static_cast<int16_t>(pS);  // |pS| <= |m|, so it fits
    t.leftFront = (pC * PannerHalfRoot) + pL;
    t.rightFront = (pC * PannerHalfRoot) + pR;
    t.leftGain = v * PannerSevenTwelfths + 0.75;
    t.rightGain = x * PannerSevenTwelfths + 0.75;
    return t;
}

int16_t Saturate(double o) {
    if (o > 32767) o = 32767;
    else if (o < -32768) o = -32768;
    return static_cast<int16_t>(o);
}

// Left and right outputs from the terms and the shifter's output rearSum.
void Mix(const SampleTerms &t, double rearSum, int16_t *left, int16_t *right) {
    *left = Saturate(((t.leftGain * rearSum) * PannerHalfRoot) + t.leftFront);
    *right = Saturate(t.rightFront + ((t.rightGain * -rearSum) * PannerHalfRoot));
}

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
    const uint32_t p0 = s.frame.position;
    const uint32_t count = FramesToCompute(s.frame, frames);
    const BlockBuffers &b = s.buffers;
    // The rear samples never depend on the shifter's outputs, so a chunk's
    // ring input is formed first, the filter then runs over the whole chunk,
    // and the mix follows: the same order of operations per sample as the
    // plain loop.
    for (uint32_t done = 0; done < count; done += QuadratureChunk) {
        const uint32_t n = count - done < QuadratureChunk ? count - done : QuadratureChunk;
        SampleTerms terms[QuadratureChunk];
        int16_t rear[QuadratureChunk];
        double sums[QuadratureChunk];
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t at = done + i;
            terms[i] = Encode(s, p0 + at, b.inLeft[at], b.inRight[at]);
            rear[i] = terms[i].rear;
        }
        QuadratureBlock(&s.shifter, rear, sums, n);
        for (uint32_t i = 0; i < n; ++i) Mix(terms[i], sums[i], &b.outLeft[done + i], &b.outRight[done + i]);
    }
    s.frame.position = p0 + count;
}

void PannerProcessPlain(void *raw, uint32_t frames) {
    PannerState &s = State(raw);
    const uint32_t p0 = s.frame.position;
    const BlockBuffers &b = s.buffers;
    MaskedRing &ring = s.shifter.ring;
    for (uint32_t i = 0; i < frames; ++i) {
        if (s.frame.position >= s.frame.totalSamples) break;
        const SampleTerms t = Encode(s, p0 + i, b.inLeft[i], b.inRight[i]);
        *ring.ringWrite = t.rear;
        const double rearSum = QuadratureSum(&s.shifter);
        Mix(t, rearSum, &b.outLeft[i], &b.outRight[i]);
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
