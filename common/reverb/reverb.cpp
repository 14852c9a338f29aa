// The reverb network, encoded into the 4-2-4 matrix. The input's mono sum
// feeds an early-reflection line with taps and feedback; the taps feed a bank
// of parallel damped combs; two chains of four all-pass stages turn the comb
// sum into a left and a right wet signal, mixed with the dry input; the sum
// of both wet signals is the rear part, which passes through the quadrature
// filter.
//
// Two forms compute the same bits. The per-sample form (ReverbProcessPlain)
// follows the network sample by sample and is the reference. The fast form
// runs each stage across many samples at once: every delay in the network
// is longer than the slice a stage runs over, so every value a stage reads
// in a slice was written before the slice, and each stage can go sample by
// sample through vector lanes with exactly the per-sample arithmetic. Sums
// keep their written order per sample (the comb accumulator adds the combs
// in order); the comb low-pass memories are recurrences per comb, so there
// the vector lanes hold four combs at one sample instead. The rear samples
// never depend on the filter's output, so the filter runs over a whole chunk
// after the network.
#include "common/reverb/reverb.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/isa/lanes.h"

namespace {

// ---- presets ------------------------------------------------------------------

// One room. Times in milliseconds; c is the amount (slider / 100), d = c^2.
struct ReverbPreset {
    double wetShare;         // wet share at amount 0
    double wetPerAmount;     // wet share added per unit of c
    double outputGain;       // output gain at amount 0
    double gainPerSquare;    // output gain added per unit of d
    double earlyFeedback;    // Q
    uint32_t tapCount;       // early taps
    double earlyStartMs;     // first tap delay, about
    double earlyEndMs;       // last tap delay, about
    double firstTapGain;     // gain of the first tap
    double lastTapGain;      // gain of the last tap
    double tapGainExponent;  // curve of the tap gains over delay
    uint32_t combCount;      // parallel combs
    double combStartMs;      // comb lengths start
    double combEndMs;        // comb lengths end, about
    double combFeedback;     // S
    double brightness;       // 1 leaves the combs undamped
    double allpassScale;     // factor on the all-pass delays
};

constexpr ReverbPreset kPresets[ReverbPresetCount] = {
    {.6, .35, 3, 5, .65, 16, 10, 250, 1, .15, 1, 25, 130, 700, .75, .95, 1.75},
    {.5, .35, 2.25, 2.5, .6, 12, 20, 200, 1, .1, 1, 16, 100, 300, .7, .65, 1},
    {.4, .3, 1.5, 1.5, .3, 10, 20, 100, 1, .1, 1, 14, 60, 180, .7, .9, 1},
    {.6, .25, 2, 1.5, .5, 14, 10, 100, 1, .25, 2, 20, 80, 200, .4, .5, 1.5},
    {.75, .2, 3.5, 4.5, .9, 20, 20, 90, 1, .25, 1, 16, 60, 350, .5, .95, 1},
    {.5, .3, 1, .75, .5, 10, 10, 350, .2, 1, 1, 10, 100, 300, .4, .3, 2.5},
    {.95, .05, 6, 1, .4, 10, 20, 140, 1, .1, 1, 16, 100, 300, .7, 1, 1},
};

// The fast form holds every comb of a network in its vector lanes.
constexpr bool CombsFitTheLanes() {
    for (const ReverbPreset &row : kPresets)
        if (row.combCount > ReverbCombLanes) return false;
    return true;
}
static_assert(CombsFitTheLanes(), "a preset has more combs than the fast form's lanes");

// The all-pass stages, chain A then chain B: delays at 44100 Hz before the
// preset's scale, coefficients and feed-forward factors.
const double kStageDelay[2][4] = {{225, 341, 439, 556}, {207, 347, 442, 541}};
const double kStageG[2][4] = {{.72, .63, .57, .49}, {.74, .61, .59, .44}};
const double kStageFf[2][4] = {{.4816, .6031, .6751, .7599}, {.4524, .6279, .6519, .8064}};

double Samples(uint32_t rate, double ms) { return static_cast<double>(rate) * ms / 1000; }

// A line length trunc(v), refused below one sample: a line of no sample
// would wrap by zero. NaN fails too.
bool LineLength(double v, uint32_t *length) {
    if (!(v >= 1.0 && v < 2147483648.0)) return false;
    *length = static_cast<uint32_t>(v);
    return true;
}

template <class T>
T *AllocArray(uint32_t count) {
    return static_cast<T *>(std::malloc(static_cast<size_t>(count) * sizeof(T)));
}

template <class T>
void FreeNull(T *&p) {
    std::free(p);
    p = nullptr;
}

// Tap delays D_j = trunc(earlyStart + r^(j+1)), r^tapCount = early span,
// powers by repeated multiplication. False when one falls outside
// 1..earlySize: such a tap would read outside the line.
bool TapDelays(const ReverbParams &p, const EarlyGroup &early, int32_t *delays) {
    const double r = std::exp(std::log(p.earlySpan) / early.tapCount);
    double power = r;
    for (uint32_t j = 0; j < early.tapCount; ++j) {
        if (j > 0) power = power * r;
        const double d = p.earlyStart + power;
        if (!(d >= 1.0 && d < static_cast<double>(early.earlySize) + 1.0)) return false;
        delays[j] = static_cast<int32_t>(d);
    }
    return true;
}

// A control per sample: base + depth x modulator value.
void FillControl(double *out, double base, double depth, const Modulator &m, uint32_t p0, uint32_t total,
                 uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) out[i] = base + depth * ModulatorValue(m, p0 + i, total);
}

// A Constant's value (and a refused modulator's) is 0 whatever the sample.
bool ConstantModulator(const Modulator &m) { return !m.evaluator || m.evaluator == evalConstant; }

// W, Q and S of the chunk's samples.
void FillControls(ReverbState &s, uint32_t p0, uint32_t n) {
    const ReverbParams &p = s.params;
    const uint32_t total = s.frame.totalSamples;
    FillControl(s.work->wet, p.wetShareBase, p.wetShareDepth, s.modulators[0], p0, total, n);
    FillControl(s.work->feedback, p.earlyFeedbackBase, p.earlyFeedbackDepth, s.modulators[1], p0, total, n);
    FillControl(s.work->combFb, p.combFeedbackBase, p.combFeedbackDepth, s.modulators[3], p0, total, n);
}

}  // namespace

// ---- set-up -----------------------------------------------------------------

bool ReverbSetUpFrom(ReverbState &s, uint32_t preset, int32_t amount) {
    for (uint32_t k = 0; k < 4; ++k) {
        s.modulators[k].kind = k == 2 ? Ramp : Constant;
        s.modulators[k].span = s.frame.totalSamples;
        s.modulators[k].sampleRate = s.frame.sampleRate;
    }
    void *ramp = std::calloc(1, sizeof(RampConfig));
    if (!ramp) return false;
    s.modulators[2].config = ramp;
    s.quadrature.taps = 511;
    s.quadrature.window = WindowSpec{WindowHamming, .54};
    // The choice gadget offers 0..6 only; anything else would read past the table.
    if (preset >= ReverbPresetCount) return false;

    const ReverbPreset &row = kPresets[preset];
    const uint32_t rate = s.frame.sampleRate;
    const double c = static_cast<double>(amount) / 100;
    const double d = c * c;
    ReverbParams &p = s.params;
    p.wetShareBase = row.wetShare + row.wetPerAmount * c;
    p.outputGain = row.outputGain + row.gainPerSquare * d;
    p.earlyFeedbackBase = row.earlyFeedback;
    s.early.tapCount = row.tapCount;
    p.earlyStart = Samples(rate, row.earlyStartMs);
    p.earlyEnd = Samples(rate, row.earlyEndMs);
    p.firstTapGain = row.firstTapGain;
    p.lastTapGain = row.lastTapGain;
    static_cast<RampConfig *>(ramp)->exponent = row.tapGainExponent;
    s.combs.combCount = row.combCount;
    p.combStart = Samples(rate, row.combStartMs);
    p.combEnd = Samples(rate, row.combEndMs);
    p.combFeedbackBase = row.combFeedback;
    p.brightness = row.brightness;
    p.allpassScale = row.allpassScale;

    p.tapGainSpan = p.lastTapGain - p.firstTapGain;
    p.earlySpan = p.earlyEnd - p.earlyStart;
    p.combSpan = p.combEnd - p.combStart;
    p.wetShareDepth = 0;
    p.earlyFeedbackDepth = 0;
    p.combFeedbackDepth = 0;
    return true;
}

// ---- design, reset, release -------------------------------------------------

bool ReverbDesign(void *raw) {
    ReverbState &s = *static_cast<ReverbState *>(raw);
    const ReverbParams &p = s.params;
    EarlyGroup &early = s.early;
    CombGroup &combs = s.combs;
    const uint32_t combCount = combs.combCount;
    if (early.tapCount == 0 || combCount == 0) return false;

    // Below a few hundred hertz the all-pass stages (and at lower rates the
    // other lines) come out shorter than one sample: refuse the instance
    // rather than wrap by zero.
    if (!LineLength(1.2 * p.earlyEnd, &early.earlySize)) return false;
    const double stageScale = static_cast<double>(s.frame.sampleRate) / 44100 * p.allpassScale;
    for (uint32_t c = 0; c < 2; ++c) {
        AllpassChain &chain = s.chains[c];
        for (uint32_t k = 0; k < 4; ++k) {
            if (!LineLength(stageScale * kStageDelay[c][k], &chain.length[k])) return false;
            chain.g[k] = kStageG[c][k];
            chain.ff[k] = kStageFf[c][k];
        }
    }

    early.earlyLine = AllocArray<double>(early.earlySize);
    if (!early.earlyLine) return false;
    early.tapIndex = AllocArray<int32_t>(early.tapCount);
    if (!early.tapIndex) return false;
    early.tapGain = AllocArray<double>(early.tapCount);
    if (!early.tapGain) return false;
    combs.combPos = AllocArray<uint32_t>(combCount);
    if (!combs.combPos) return false;
    combs.combLength = AllocArray<uint32_t>(combCount);
    if (!combs.combLength) return false;
    combs.combDamping = AllocArray<double>(combCount);
    if (!combs.combDamping) return false;
    combs.combState = AllocArray<double>(combCount);
    if (!combs.combState) return false;
    combs.combLine = static_cast<double **>(std::calloc(combCount, sizeof(double *)));
    if (!combs.combLine) return false;

    // The reset sets the taps; their delays are checked here, where a
    // failure can still refuse the instance.
    if (!TapDelays(p, early, early.tapIndex)) return false;

    // Comb j: trunc(combStart + q^(j+1)), q^combCount = comb span.
    const double q = std::exp(std::log(p.combSpan) / combCount);
    double power = q;
    for (uint32_t j = 0; j < combCount; ++j) {
        if (j > 0) power = power * q;
        if (!LineLength(p.combStart + power, &combs.combLength[j])) return false;
    }
    // The short combs are damped least.
    const double b = p.brightness;
    for (uint32_t j = 0; j < combCount; ++j)
        combs.combDamping[j] = .5 * (1 - b) + static_cast<double>(j) * .4 * (1 - b) / combCount;

    for (uint32_t j = 0; j < combCount; ++j) {
        combs.combLine[j] = AllocArray<double>(combs.combLength[j]);
        if (!combs.combLine[j]) return false;
    }
    for (uint32_t k = 0; k < 4; ++k) {
        for (AllpassChain &chain : s.chains) {
            chain.line[k] = AllocArray<double>(chain.length[k]);
            if (!chain.line[k]) return false;
        }
    }
    if (!QuadratureDesign(&s.quadrature)) return false;

    // Aligned to cache lines, so no vector of the per-chunk arrays spans two.
    s.work = static_cast<ReverbWork *>(std::aligned_alloc(64, (sizeof(ReverbWork) + 63) / 64 * 64));
    if (!s.work) return false;
    std::memset(s.work->scrap, 0, sizeof s.work->scrap);
    s.kernel = IsaPick(ReverbBaselineKernel(), ReverbAvx2Kernel(), ReverbAvx512Kernel());
    return true;
}

void ReverbReset(void *raw) {
    ReverbState &s = *static_cast<ReverbState *>(raw);
    const ReverbParams &p = s.params;
    EarlyGroup &early = s.early;
    CombGroup &combs = s.combs;
    for (Modulator &m : s.modulators) configure(&m);

    std::memset(early.earlyLine, 0, early.earlySize * sizeof(double));
    for (uint32_t j = 0; j < combs.combCount; ++j)
        std::memset(combs.combLine[j], 0, combs.combLength[j] * sizeof(double));
    for (AllpassChain &chain : s.chains)
        for (uint32_t k = 0; k < 4; ++k) std::memset(chain.line[k], 0, chain.length[k] * sizeof(double));

    // Delays first (the design has checked them), then the gains over them.
    int32_t *delay = early.tapIndex;
    TapDelays(p, early, delay);
    const uint32_t taps = early.tapCount;
    const int32_t base = delay[0];
    const int32_t spread = delay[taps - 1] - base;
    const uint32_t width = static_cast<uint32_t>(spread > 1 ? spread : 1);
    const Modulator &ramp = s.modulators[2];
    int32_t shortest = delay[0];
    for (uint32_t j = 0; j < taps; ++j) {
        const uint32_t at = static_cast<uint32_t>(delay[j] - base);
        early.tapGain[j] = p.firstTapGain + p.tapGainSpan * ModulatorValue(ramp, at, width);
        if (delay[j] < shortest) shortest = delay[j];
    }
    // Each tap reads the sample written D_j samples before the write index.
    for (uint32_t j = 0; j < taps; ++j) early.tapIndex[j] = static_cast<int32_t>(early.earlySize) - delay[j];
    early.earlyWrite = 0;
    s.earlySlice = static_cast<uint32_t>(shortest);

    uint32_t combSlice = ReverbChunk;
    for (uint32_t j = 0; j < combs.combCount; ++j) {
        combs.combPos[j] = 0;
        combs.combState[j] = 0;
        if (combs.combLength[j] < combSlice) combSlice = combs.combLength[j];
    }
    s.combSlice = combSlice;
    uint32_t chainSlice = ReverbChunk;
    for (AllpassChain &chain : s.chains)
        for (uint32_t k = 0; k < 4; ++k) {
            chain.pos[k] = 0;
            if (chain.length[k] < chainSlice) chainSlice = chain.length[k];
        }
    s.chainSlice = chainSlice;
    QuadratureReset(&s.quadrature);
    s.rearZeros = s.quadrature.ring.ringBytes / 2;  // the cleared ring

    // Constant controls hold for every sample: fill a chunk's worth once.
    s.fixedControls = ConstantModulator(s.modulators[0]) && ConstantModulator(s.modulators[1]) &&
                      ConstantModulator(s.modulators[3]);
    if (s.fixedControls) FillControls(s, 0, ReverbChunk);
}

void ReverbRelease(void *raw) {
    ReverbState &s = *static_cast<ReverbState *>(raw);
    for (Modulator &m : s.modulators) FreeNull(m.config);
    EarlyGroup &early = s.early;
    FreeNull(early.earlyLine);
    FreeNull(early.tapIndex);
    FreeNull(early.tapGain);
    CombGroup &combs = s.combs;
    if (combs.combLine)
        for (uint32_t j = 0; j < combs.combCount; ++j) FreeNull(combs.combLine[j]);
    FreeNull(combs.combLine);
    FreeNull(combs.combPos);
    FreeNull(combs.combLength);
    FreeNull(combs.combDamping);
    FreeNull(combs.combState);
    for (AllpassChain &chain : s.chains)
        for (double *&line : chain.line) FreeNull(line);
    QuadratureRelease(&s.quadrature);
    FreeNull(s.work);
    s.kernel = nullptr;
}

// ---- the per-sample form ------------------------------------------------------

namespace {

// One all-pass chain for one sample.
double ChainSample(AllpassChain &chain, double input) {
    for (uint32_t k = 0; k < 4; ++k) {
        double *line = chain.line[k];
        uint32_t &pos = chain.pos[k];
        const double w = line[pos];
        line[pos] = input + chain.g[k] * w;
        if (++pos == chain.length[k]) pos = 0;
        input = -chain.g[k] * input + chain.ff[k] * w;
    }
    return input;
}

}  // namespace

void ReverbProcessPlain(void *raw, uint32_t frames) {
    ReverbState &s = *static_cast<ReverbState *>(raw);
    const ReverbParams &p = s.params;
    EarlyGroup &early = s.early;
    CombGroup &combs = s.combs;
    MaskedRing &ring = s.quadrature.ring;
    const uint32_t p0 = s.frame.position;
    const uint32_t total = s.frame.totalSamples;
    const uint32_t count = FramesToCompute(s.frame, frames);
    const int32_t earlySize = static_cast<int32_t>(early.earlySize);
    const double taps = early.tapCount;
    const double combCount = combs.combCount;
    const double F = p.outputGain;
    for (uint32_t i = 0; i < count; ++i) {
        const double m0 = ModulatorValue(s.modulators[0], p0 + i, total);
        const double m1 = ModulatorValue(s.modulators[1], p0 + i, total);
        const double m3 = ModulatorValue(s.modulators[3], p0 + i, total);
        const double W = p.wetShareBase + p.wetShareDepth * m0;
        const double Q = p.earlyFeedbackBase + p.earlyFeedbackDepth * m1;
        const double S = p.combFeedbackBase + p.combFeedbackDepth * m3;
        const double L = s.buffers.inLeft[i];
        const double R = s.buffers.inRight[i];

        // Early taps, read before the write.
        double E = 0.0;
        for (uint32_t j = 0; j < early.tapCount; ++j) {
            int32_t &index = early.tapIndex[j];
            E = E + early.earlyLine[index] * early.tapGain[j];
            if (++index == earlySize) index = 0;
        }
        const double e = E / taps;
        early.earlyLine[early.earlyWrite] = (L + R) * .5 * (1 - Q) + e * Q;
        if (++early.earlyWrite == earlySize) early.earlyWrite = 0;

        // Combs, summed in order.
        const double x = e * (1 - S);
        double acc = 0.0;
        for (uint32_t k = 0; k < combs.combCount; ++k) {
            double *line = combs.combLine[k];
            uint32_t &pos = combs.combPos[k];
            const double t = combs.combDamping[k];
            const double y = line[pos];
            const double v = (1 - t) * y + combs.combState[k];
            line[pos] = v * S + x;
            if (++pos == combs.combLength[k]) pos = 0;
            combs.combState[k] = t * v;
            acc = acc + y;
        }
        const double C = acc / combCount;
        const double A = ChainSample(s.chains[0], C);
        const double B = ChainSample(s.chains[1], C);

        const double h = e * .5;
        const double X = isa::Saturate16(2 * F * (W * (9 * A + h) + (1 - W) * L));
        const double Y = isa::Saturate16(2 * F * (W * (9 * B + h) + (1 - W) * R));
        const double Z = isa::Saturate16(5 * F * ((9 * B + h) + (9 * A + h)));
        *ring.ringWrite = isa::Truncate16(Z);
        const double H = QuadratureSum(&s.quadrature);
        const double M = (L + R) * .5 * .28;
        s.buffers.outLeft[i] = isa::ToSample(.44 * X + M + .28 * H);
        s.buffers.outRight[i] = isa::ToSample(.44 * Y + M - .28 * H);
        ring.ringWrite = RingNext(ring.ringBase, ring.ringWrite, ring.ringMask);
    }
    s.frame.position = p0 + count;
}

// ---- the fast form --------------------------------------------------------------

namespace {

using namespace isa;

// The fast form is written once over its vector type V: four doubles
// (built as AVX2 in the AVX2 kernel and as SSE2 pairs in the baseline one)
// or eight (the AVX-512 kernel); a stage's last samples run as plain doubles.
using Vec4 = Lanes<4>::Doubles;
using Vec8 = Lanes<8>::Doubles;

// The comb lanes of the widest vectors: the combs in whole vectors of eight.
constexpr uint32_t kCombLaneRoom = (ReverbCombLanes + 7) / 8 * 8;

// 16-bit samples of a V as doubles; a V of clamped values stored as samples.
template <class V>
ISA_INLINE V LoadSamples(const int16_t *p) {
    return ToDouble(Load<typename Lanes<LaneCount<V>>::Shorts>(p));
}
template <class V>
ISA_INLINE void StoreSamples(int16_t *p, V clamped) {
    Store(p, Truncate16(clamped));
}

// Runs Step over samples [0, n): a vector V at a time, then one at a time.
template <class V, class Step, class... Args>
ISA_INLINE void Lanewise(uint32_t n, Args... args) {
    uint32_t q = 0;
    for (; q + LaneCount<V> <= n; q += LaneCount<V>) Step::template Run<V>(q, args...);
    for (; q < n; ++q) Step::template Run<double>(q, args...);
}

struct FromSamples {  // out = sample
    template <class V>
    static ISA_INLINE void Run(uint32_t q, double *out, const int16_t *in) {
        Store(out + q, LoadSamples<V>(in + q));
    }
};

template <uint32_t R>
struct TapSum {  // E = E + line_0 x gain_0 + ... + line_R-1 x gain_R-1, in tap order
    template <class V>
    static ISA_INLINE void Run(uint32_t q, double *E, const double *const *line, const double *gain) {
        V e = Load<V>(E + q);
#pragma GCC unroll 4
        for (uint32_t c = 0; c < R; ++c) e = e + Load<V>(line[c] + q) * gain[c];
        Store(E + q, e);
    }
};

struct DivideBy {  // a = a / d
    template <class V>
    static ISA_INLINE void Run(uint32_t q, double *a, double d) {
        Store(a + q, Load<V>(a + q) / d);
    }
};

struct EarlyFeed {  // line = (L + R) x .5 x (1 - Q) + e x Q
    template <class V>
    static ISA_INLINE void Run(uint32_t q, double *line, const double *left, const double *right,
                              const double *feedback, const double *e) {
        const V Q = Load<V>(feedback + q);
        Store(line + q, (Load<V>(left + q) + Load<V>(right + q)) * .5 * (1.0 - Q) + Load<V>(e + q) * Q);
    }
};

struct CombFeed {  // x = e x (1 - S)
    template <class V>
    static ISA_INLINE void Run(uint32_t q, double *x, const double *e, const double *S) {
        Store(x + q, Load<V>(e + q) * (1.0 - Load<V>(S + q)));
    }
};

// The eight all-pass stages in a run where none wraps: line[0..3] chain A,
// line[4..7] chain B, with their coefficients.
struct StageRun {
    double *line[8];
    double g[8];
    double ff[8];
};

// Both chains from C (each stage: w = line; line = in + g w; out = -g in +
// ff w), then X and Y over A and B and the rear sample from Z.
struct ChainsAndMix {
    template <class V>
    static ISA_INLINE void Run(uint32_t q, const StageRun *stages, const double *C, double *X, double *Y,
                              int16_t *rear, const double *wet, const double *e, const double *left,
                              const double *right, double twoF, double fiveF) {
        V out[2];
#pragma GCC unroll 2
        for (uint32_t chain = 0; chain < 2; ++chain) {
            V in = Load<V>(C + q);
#pragma GCC unroll 4
            for (uint32_t k = 4 * chain; k < 4 * chain + 4; ++k) {
                double *line = stages->line[k] + q;
                const V w = Load<V>(line);
                Store(line, in + stages->g[k] * w);
                in = -stages->g[k] * in + stages->ff[k] * w;
            }
            out[chain] = in;
        }
        const V W = Load<V>(wet + q);
        const V h = Load<V>(e + q) * .5;
        const V a = 9.0 * out[0] + h;
        const V b = 9.0 * out[1] + h;
        Store(X + q, Saturate16(twoF * (W * a + (1.0 - W) * Load<V>(left + q))));
        Store(Y + q, Saturate16(twoF * (W * b + (1.0 - W) * Load<V>(right + q))));
        StoreSamples(rear + q, Saturate16(fiveF * (b + a)));
    }
};

struct OutputMix {  // the two outputs from X, Y, the dry centre and H
    template <class V>
    static ISA_INLINE void Run(uint32_t q, int16_t *outLeft, int16_t *outRight, const double *X, const double *Y,
                              const double *H, const double *left, const double *right) {
        const V M = (Load<V>(left + q) + Load<V>(right + q)) * .5 * .28;
        const V h = Load<V>(H + q);
        StoreSamples(outLeft + q, Saturate16(.44 * Load<V>(X + q) + M + .28 * h));
        StoreSamples(outRight + q, Saturate16(.44 * Load<V>(Y + q) + M - .28 * h));
    }
};

// R taps from the first on over m samples, added to E in tap order; each
// tap's run of the line wraps at most once (m is at most the line).
template <class V, uint32_t R>
ISA_INLINE void TapGroup(EarlyGroup &early, uint32_t first, double *E, uint32_t m) {
    const uint32_t size = early.earlySize;
    uint32_t index[R];
    uint32_t head[R];
#pragma GCC unroll 4
    for (uint32_t c = 0; c < R; ++c) {
        index[c] = static_cast<uint32_t>(early.tapIndex[first + c]);
        head[c] = m < size - index[c] ? m : size - index[c];
    }
    for (uint32_t q = 0; q < m;) {
        uint32_t end = m;
        const double *line[R];
#pragma GCC unroll 4
        for (uint32_t c = 0; c < R; ++c) {
            if (head[c] > q && head[c] < end) end = head[c];
            line[c] = q < head[c] ? early.earlyLine + index[c] + q : early.earlyLine + (q - head[c]);
        }
        Lanewise<V, TapSum<R>>(end - q, E + q, line, early.tapGain + first);
        q = end;
    }
#pragma GCC unroll 4
    for (uint32_t c = 0; c < R; ++c) {
        const uint32_t next = index[c] + m;
        early.tapIndex[first + c] = static_cast<int32_t>(next >= size ? next - size : next);
    }
}

// Early taps and the line's write over m samples from i0; m is at most the
// shortest tap delay, so every tap reads samples written before the slice.
template <class V>
ISA_INLINE void EarlySlice(ReverbState &s, ReverbWork &w, uint32_t i0, uint32_t m) {
    EarlyGroup &early = s.early;
    const int32_t size = static_cast<int32_t>(early.earlySize);
    double *E = w.early + i0;
    for (uint32_t q = 0; q < m; ++q) E[q] = 0.0;
    for (uint32_t first = 0; first < early.tapCount; first += 4) {
        switch (early.tapCount - first < 4 ? early.tapCount - first : 4) {
            case 1: TapGroup<V, 1>(early, first, E, m); break;
            case 2: TapGroup<V, 2>(early, first, E, m); break;
            case 3: TapGroup<V, 3>(early, first, E, m); break;
            default: TapGroup<V, 4>(early, first, E, m); break;
        }
    }
    Lanewise<V, DivideBy>(m, E, static_cast<double>(early.tapCount));
    int32_t index = early.earlyWrite;
    for (uint32_t q = 0; q < m;) {
        const uint32_t run = m - q < static_cast<uint32_t>(size - index) ? m - q : static_cast<uint32_t>(size - index);
        Lanewise<V, EarlyFeed>(run, early.earlyLine + index, w.left + i0 + q, w.right + i0 + q, w.feedback + i0 + q,
                            E + q);
        q += run;
        index += static_cast<int32_t>(run);
        if (index == size) index = 0;
    }
    early.earlyWrite = index;
}

// The combs over a run of samples in which no line wraps, Q vectors of W
// combs at a time: each comb's samples are read W at a time, added to the
// comb sum in comb order, turned so that a vector holds W combs at one
// sample, taken through the low-pass recurrences of the W combs side by side
// (v = (1 - t) y + state, state = t v), turned back and written as v S + x.
// line points at sample 0 of the run in each comb's line; the lanes past the
// last comb run on a scrap area with t and 1 - t at 0.
template <class V, uint32_t Q>
ISA_INLINE void CombRun(double *const *line, uint32_t count, const double *oneMinusT, const double *t,
                        double *state, const double *S, const double *x, double *acc, uint32_t run) {
    constexpr uint32_t W = LaneCount<V>;
    V memory[Q];
#pragma GCC unroll 8
    for (uint32_t v = 0; v < Q; ++v) memory[v] = Load<V>(state + W * v);
    uint32_t i = 0;
    for (; i + W <= run; i += W) {
        V sum = V{};
        const V feedback = Load<V>(S + i);
        const V in = Load<V>(x + i);
#pragma GCC unroll 8
        for (uint32_t v = 0; v < Q; ++v) {
            V y[W];
#pragma GCC unroll 8
            for (uint32_t j = 0; j < W; ++j) y[j] = Load<V>(line[W * v + j] + i);
            // The last vector's idle lanes stay out of the sum.
            sum = sum + y[0];
#pragma GCC unroll 8
            for (uint32_t j = 1; j < W; ++j)
                if (v + 1 < Q || W * v + j < count) sum = sum + y[j];
            Transpose(y);
            const V a = Load<V>(oneMinusT + W * v);
            const V d = Load<V>(t + W * v);
#pragma GCC unroll 8
            for (uint32_t j = 0; j < W; ++j) {
                y[j] = y[j] * a + memory[v];
                memory[v] = d * y[j];
            }
            Transpose(y);
#pragma GCC unroll 8
            for (uint32_t j = 0; j < W; ++j) Store(line[W * v + j] + i, y[j] * feedback + in);
        }
        Store(acc + i, sum);
    }
#pragma GCC unroll 8
    for (uint32_t v = 0; v < Q; ++v) Store(state + W * v, memory[v]);
    for (; i < run; ++i) {
        double sum = 0.0;
        for (uint32_t k = 0; k < count; ++k) {
            const double y = line[k][i];
            sum = sum + y;
            const double v = oneMinusT[k] * y + state[k];
            state[k] = t[k] * v;
            line[k][i] = v * S[i] + x[i];
        }
        acc[i] = sum;
    }
}

// CombRun over 1 .. 7 vectors (as many as the combs fill, at most
// kCombLaneRoom lanes).
template <class V, uint32_t Q = 1>
ISA_INLINE void CombRunOf(uint32_t vectors, double *const *line, uint32_t count, const double *oneMinusT,
                          const double *t, double *state, const double *S, const double *x, double *acc,
                          uint32_t run) {
    if constexpr (Q * LaneCount<V> <= kCombLaneRoom) {
        if (vectors == Q) {
            CombRun<V, Q>(line, count, oneMinusT, t, state, S, x, acc, run);
        } else {
            CombRunOf<V, Q + 1>(vectors, line, count, oneMinusT, t, state, S, x, acc, run);
        }
    }
}

// The combs over m samples from i0; m is at most the shortest comb, so each
// comb's slice crosses its wrap at most once and reads only older samples.
// The slice runs in stretches between the wraps. Leaves C = the comb sum /
// combCount in combSum.
template <class V>
ISA_INLINE void CombSlice(ReverbState &s, ReverbWork &w, uint32_t i0, uint32_t m) {
    CombGroup &combs = s.combs;
    const uint32_t count = combs.combCount;
    const uint32_t vectors = (count + LaneCount<V> - 1) / LaneCount<V>;
    const uint32_t lanes = LaneCount<V> * vectors;
    alignas(64) double oneMinusT[kCombLaneRoom];
    alignas(64) double t[kCombLaneRoom];
    alignas(64) double state[kCombLaneRoom];
    uint32_t head[kCombLaneRoom];
    for (uint32_t k = 0; k < lanes; ++k) {
        const bool comb = k < count;
        t[k] = comb ? combs.combDamping[k] : 0.0;
        oneMinusT[k] = comb ? 1 - t[k] : 0.0;
        state[k] = comb ? combs.combState[k] : 0.0;
        const uint32_t before = comb ? combs.combLength[k] - combs.combPos[k] : m;
        head[k] = m < before ? m : before;
    }
    double *at[kCombLaneRoom];
    for (uint32_t q = 0; q < m;) {
        uint32_t end = m;
        for (uint32_t k = 0; k < count; ++k)
            if (head[k] > q && head[k] < end) end = head[k];
        for (uint32_t k = 0; k < count; ++k) {
            double *line = combs.combLine[k];
            at[k] = q < head[k] ? line + combs.combPos[k] + q : line + (q - head[k]);
        }
        for (uint32_t k = count; k < lanes; ++k) at[k] = w.scrap;
        CombRunOf<V>(vectors, at, count, oneMinusT, t, state, w.combFb + i0 + q, w.combIn + i0 + q, w.combSum + i0 + q,
                  end - q);
        q = end;
    }
    for (uint32_t k = 0; k < count; ++k) {
        combs.combState[k] = state[k];
        const uint32_t next = combs.combPos[k] + m;
        combs.combPos[k] = next >= combs.combLength[k] ? next - combs.combLength[k] : next;
    }
    Lanewise<V, DivideBy>(m, w.combSum + i0, static_cast<double>(count));
}

// Both chains and the wet mix over m samples from i0; m is at most the
// shortest stage, so each stage's slice crosses its wrap at most once and
// reads only older samples. The slice runs in stretches between the wraps.
template <class V>
ISA_INLINE void ChainSlice(ReverbState &s, ReverbWork &w, uint32_t i0, uint32_t m) {
    AllpassChain *chains = s.chains;
    uint32_t head[8];
    StageRun run;
    for (uint32_t k = 0; k < 8; ++k) {
        const AllpassChain &chain = chains[k / 4];
        const uint32_t before = chain.length[k % 4] - chain.pos[k % 4];
        head[k] = m < before ? m : before;
        run.g[k] = chain.g[k % 4];
        run.ff[k] = chain.ff[k % 4];
    }
    const double F = s.params.outputGain;
    for (uint32_t q = 0; q < m;) {
        uint32_t end = m;
        for (uint32_t k = 0; k < 8; ++k) {
            if (head[k] > q && head[k] < end) end = head[k];
            const AllpassChain &chain = chains[k / 4];
            double *line = chain.line[k % 4];
            run.line[k] = q < head[k] ? line + chain.pos[k % 4] + q : line + (q - head[k]);
        }
        const uint32_t at = i0 + q;
        Lanewise<V, ChainsAndMix>(end - q, &run, w.combSum + at, w.chainA + at, w.chainB + at, w.rear + at, w.wet + at,
                               w.early + at, w.left + at, w.right + at, 2 * F, 5 * F);
        q = end;
    }
    for (uint32_t k = 0; k < 8; ++k) {
        AllpassChain &chain = chains[k / 4];
        const uint32_t next = chain.pos[k % 4] + m;
        chain.pos[k % 4] = next >= chain.length[k % 4] ? next - chain.length[k % 4] : next;
    }
}

// H for the chunk. Once the ring holds only zeros and the chunk's rear
// samples are zeros too, every sum is exactly +0.0 (the sums start at +0.0
// and add only zeros), and writing zeros over zeros leaves the ring as it
// is: the filter is skipped and only the write position moves on.
void RearSums(ReverbState &s, ReverbWork &w, uint32_t n) {
    MaskedRing &ring = s.quadrature.ring;
    const uint32_t slots = ring.ringBytes / 2;
    uint32_t trailing = 0;
    while (trailing < n && w.rear[n - 1 - trailing] == 0) ++trailing;
    if (trailing == n && s.rearZeros >= slots) {
        for (uint32_t i = 0; i < n; ++i) w.rearSum[i] = 0.0;
        const uint32_t at = static_cast<uint32_t>(ring.ringWrite - ring.ringBase);
        ring.ringWrite = ring.ringBase + ((at + n) & (slots - 1));
        return;
    }
    QuadratureBlock(&s.quadrature, w.rear, w.rearSum, n);
    const uint32_t zeros = trailing == n ? s.rearZeros + n : trailing;
    s.rearZeros = zeros < slots ? zeros : slots;
}

template <class V>
ISA_INLINE void RunChunk(ReverbState &s, uint32_t offset, uint32_t n) {
    ReverbWork &w = *s.work;
    if (!s.fixedControls) FillControls(s, s.frame.position + offset, n);
    Lanewise<V, FromSamples>(n, w.left, s.buffers.inLeft + offset);
    Lanewise<V, FromSamples>(n, w.right, s.buffers.inRight + offset);

    for (uint32_t i = 0; i < n;) {
        const uint32_t m = n - i < s.earlySlice ? n - i : s.earlySlice;
        EarlySlice<V>(s, w, i, m);
        i += m;
    }
    Lanewise<V, CombFeed>(n, w.combIn, w.early, w.combFb);
    for (uint32_t i = 0; i < n;) {
        const uint32_t m = n - i < s.combSlice ? n - i : s.combSlice;
        CombSlice<V>(s, w, i, m);
        i += m;
    }
    for (uint32_t i = 0; i < n;) {
        const uint32_t m = n - i < s.chainSlice ? n - i : s.chainSlice;
        ChainSlice<V>(s, w, i, m);
        i += m;
    }
    RearSums(s, w, n);
    Lanewise<V, OutputMix>(n, s.buffers.outLeft + offset, s.buffers.outRight + offset, w.chainA, w.chainB, w.rearSum,
                        w.left, w.right);
}

void ChunkBaseline(ReverbState &s, uint32_t offset, uint32_t n) { RunChunk<Vec4>(s, offset, n); }

ISA_TARGET_AVX2 void ChunkAvx2(ReverbState &s, uint32_t offset, uint32_t n) { RunChunk<Vec4>(s, offset, n); }

ISA_TARGET_AVX512 void ChunkAvx512(ReverbState &s, uint32_t offset, uint32_t n) { RunChunk<Vec8>(s, offset, n); }

}  // namespace

ReverbChunkKernel ReverbBaselineKernel() { return ChunkBaseline; }

ReverbChunkKernel ReverbAvx2Kernel() { return VectorIsaSupported(VectorIsaAvx2) ? ChunkAvx2 : nullptr; }

ReverbChunkKernel ReverbAvx512Kernel() { return VectorIsaSupported(VectorIsaAvx512) ? ChunkAvx512 : nullptr; }

void ReverbProcess(void *raw, uint32_t frames) {
    ReverbState &s = *static_cast<ReverbState *>(raw);
    const uint32_t count = FramesToCompute(s.frame, frames);
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < ReverbChunk ? count - done : ReverbChunk;
        s.kernel(s, done, n);
        done += n;
    }
    s.frame.position += count;
}
