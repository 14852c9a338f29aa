// Periodic and random generators: configure reads the rate and phase texts
// once through the value notation; the evaluators then cost one multiply-add
// and a sine or a reduction (periodic), or a comparison and now and then a
// draw (random).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/isa/lanes.h"
#include "common/modulation/modulation.h"
#include "common/notation/notation.h"

namespace {

constexpr double TwoPi = 6.283185307179586;
constexpr double Pi = 3.141592653589793;

// The class "sv" of Duration: a period counted in samples, read directly.
constexpr UnitClass SampleCountClass = 10;
// Output notations asked of the converter.
constexpr uint8_t HertzNotation = 0;
constexpr uint8_t SpanFractionNotation = 0;
constexpr uint8_t MillisecondNotation = 3;
constexpr uint8_t RadianNotation = 9;

RandomDrawSource drawSource = RandomDraw15;

double Draw() { return static_cast<double>(drawSource()) / 32767.0; }

// Copies a fixed-size text field into a writable buffer of the same size,
// terminated even when the field is not: the converter cuts colon forms in
// the text it reads, and the block's own texts stay as the set-up wrote them.
template <size_t N>
void CopyText(char (&to)[N], const char (&from)[N]) {
    std::memcpy(to, from, N - 1);
    to[N - 1] = '\0';
}

// The decimal reading of the converter's output text.
double ReadConverted(char *text, NotationKind kind, uint8_t notation) {
    char out[NotationOutputBytes] = {};
    ConvertNotation(out, text, kind, notation);
    return std::atof(out);
}

// The rate, as the periodic step (radians per sample) and as the random
// period (samples), each by its own formula of the case the text falls in.
struct RateReading {
    double step;
    double period;
};

RateReading ReadRate(char *text, double R, double T) {
    if (ClassifyUnit(text, Frequency) != NoUnit) {
        const double f = ReadConverted(text, Frequency, HertzNotation);
        return {(f * TwoPi) / R, R / f};
    }
    const UnitClass duration = ClassifyUnit(text, Duration);
    if (duration == NoUnit) {
        const double q = ReadConverted(text, PeriodFraction, SpanFractionNotation);
        return {TwoPi / (q * T), q * T};
    }
    if (duration == SampleCountClass) {
        const double c = std::atof(text);
        return {TwoPi / c, c};
    }
    const double t = ReadConverted(text, Duration, MillisecondNotation);
    return {6283.185307179586 / (t * R), (t * R) / 1000};
}

// A zero period (0 ms, 0 sv, a zero fraction, a rate of 0) or a rate or phase
// text read as inf or nan would make theta non-finite; such a quantity is
// taken as 0, so the generator stands at its start phase.
double FiniteOrZero(double x) { return std::isfinite(x) ? x : 0.0; }

// theta reduced to [0, 2pi). For theta >= 0 floor equals truncation toward
// zero; for a negative theta (negative phase or rate) it keeps r in range.
double Reduced(double theta) {
    const double k = std::floor(theta / TwoPi);
    return theta - k * TwoPi;
}

double Theta(uint32_t index, const PeriodicConfig *c) {
    return static_cast<double>(index) * c->step + c->phase;
}

const PeriodicConfig *Block(void *config) { return static_cast<const PeriodicConfig *>(config); }

}  // namespace

int RandomDraw15() {
    // glibc's RAND_MAX is 2^31 - 1: its top 15 bits are the draw. A generator
    // with RAND_MAX 32767 gives the draw directly.
    if constexpr (RAND_MAX >= 0x7FFFFFFF) {
        return std::rand() >> 16;
    } else {
        return std::rand() & 0x7FFF;
    }
}

void SetRandomDrawSource(RandomDrawSource source) { drawSource = source ? source : RandomDraw15; }

double evalSaw(uint32_t index, uint32_t, void *config) {
    return Reduced(Theta(index, Block(config))) / TwoPi;
}

double evalSin(uint32_t index, uint32_t, void *config) {
    return std::sin(Theta(index, Block(config))) * 0.5 + 0.5;
}

double evalSqr(uint32_t index, uint32_t, void *config) {
    return Reduced(Theta(index, Block(config))) < Pi ? 0.0 : 1.0;
}

double evalTri(uint32_t index, uint32_t, void *config) {
    const double r = Reduced(Theta(index, Block(config)));
    return r < Pi ? r / Pi : (TwoPi - r) / Pi;
}

// The sample that draws does not count down; hold is added to what is left
// (0 or a negative fraction), so fractional holds average out.
double evalRnd(uint32_t, uint32_t, void *config) {
    PeriodicConfig *c = static_cast<PeriodicConfig *>(config);
    if (c->countdown > 0) {
        c->countdown = c->countdown - 1;
        return c->heldValue;
    }
    c->countdown = c->countdown + c->hold;
    c->heldValue = Draw();
    return c->heldValue;
}

double evalSRnd(uint32_t, uint32_t, void *config) {
    PeriodicConfig *c = static_cast<PeriodicConfig *>(config);
    if (c->countdown > 0) {
        c->countdown = c->countdown - 1;
        return c->heldValue + (1 - c->countdown / c->hold) * c->delta;
    }
    c->countdown = c->countdown + c->hold;
    c->heldValue = c->target;
    c->target = Draw();
    c->delta = c->target - c->heldValue;
    return c->heldValue;
}

// Below this a countdown less a whole number of samples is exact, so a run
// can form countdown - k directly: the same bits as k single decrements.
constexpr double ExactCountdown = 4503599627370496.0;  // 2^52

uint32_t RandomQuietRun(const PeriodicConfig &c, uint32_t limit) {
    if (!(c.countdown > 0) || !(c.countdown < ExactCountdown)) return 0;
    // the calls with countdown c, c - 1, ... while that is above 0
    const double calls = std::ceil(c.countdown);
    return calls < limit ? static_cast<uint32_t>(calls) : limit;
}

namespace {

// The glide's values of a run, W at a time: countdown start - (k + 1), each
// value by evalSRnd's expression.
template <uint32_t W>
ISA_INLINE void GlideValues(const PeriodicConfig &c, double start, uint32_t count, double *out) {
    using D = typename isa::Lanes<W>::Doubles;
    D step;
    for (uint32_t j = 0; j < W; ++j) step[j] = j + 1;
    uint32_t k = 0;
    for (; k + W <= count; k += W) {
        const D countdown = start - (step + static_cast<double>(k));
        const D v = c.heldValue + (1 - countdown / c.hold) * c.delta;
        __builtin_memcpy(out + k, &v, sizeof v);
    }
    for (; k < count; ++k) {
        const double countdown = start - static_cast<double>(k + 1);
        out[k] = c.heldValue + (1 - countdown / c.hold) * c.delta;
    }
}

// Eight lanes with AVX-512F; two on the other sets.
ISA_TARGET_AVX512 void GlideValuesAvx512(const PeriodicConfig &c, double start, uint32_t count, double *out) {
    GlideValues<isa::Avx512Lanes>(c, start, count, out);
}

void GlideValuesSse2(const PeriodicConfig &c, double start, uint32_t count, double *out) {
    GlideValues<isa::Sse2Lanes>(c, start, count, out);
}

}  // namespace

void FillRandomQuiet(PeriodicConfig &c, bool glides, uint32_t count, double *out) {
    const double start = c.countdown;
    if (!glides) {
        for (uint32_t k = 0; k < count; ++k) out[k] = c.heldValue;
    } else {
        IsaPick(GlideValuesSse2, GlideValuesSse2, GlideValuesAvx512)(c, start, count, out);
    }
    c.countdown = start - static_cast<double>(count);
}

ModEvaluator ConfigurePeriodic(PeriodicConfig *config, uint32_t span, uint32_t sampleRate) {
    static constexpr ModEvaluator byWaveform[] = {evalSaw, evalSin, evalSqr,
                                                  evalTri, evalRnd, evalSRnd};
    if (!config || config->waveform > SRnd) return nullptr;
    ModEvaluator chosen = byWaveform[config->waveform];

    char rate[sizeof config->rateText];
    CopyText(rate, config->rateText);
    const RateReading reading =
        ReadRate(rate, static_cast<double>(sampleRate), static_cast<double>(span));

    if (config->waveform < Rnd) {
        char phase[sizeof config->phaseText];
        CopyText(phase, config->phaseText);
        config->phase = FiniteOrZero(ReadConverted(phase, Angle, RadianNotation));
        config->step = FiniteOrZero(reading.step);
        return chosen;
    }

    const double P = reading.period;
    config->countdown = P;
    config->heldValue = Draw();
    config->target = Draw();
    config->delta = config->target - config->heldValue;
    config->hold = P;
    // An endless hold (a rate of 0 Hz) would glide by inf / inf = nan: the
    // first value simply holds, which is what Rnd does with it.
    if (chosen == evalSRnd && P == HUGE_VAL) chosen = evalRnd;
    return chosen;
}
