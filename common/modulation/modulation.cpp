// Modulator dispatch and the constant and ramp evaluators.
#include "common/modulation/modulation.h"

#include <cmath>

#include "common/isa/lanes.h"

// configure binds one evaluator to a Modulator, and the later functions decide what they may do by
// comparing that stored pointer, not by reading kind again. A caller asks ModulatorQuietRun how
// many values can be taken without a draw and has ModulatorFillQuiet produce at most that many.
// ModulatorFill covers any run, calling the evaluator per value where it has no loop of its own.
double evalConstant(uint32_t, uint32_t, void *) { return 0.0; }

double evalRampLinear(uint32_t index, uint32_t total, void *) {
    return static_cast<double>(index) / static_cast<double>(total);
}

double evalRampPower(uint32_t index, uint32_t total, void *config) {
    const double r = static_cast<double>(index) / static_cast<double>(total);
    // Index 0 gives 0 for every exponent, including 0 and negative ones.
    if (r == 0.0) return 0.0;  // no logarithm of zero
    // With exponent 2, index 1 of 4 gives exp(2 * ln 0.25) = 0.0625.
    return std::exp(static_cast<const RampConfig *>(config)->exponent * std::log(r));
}

ModEvaluator ChooseRamp(const RampConfig *ramp) {
    if (!ramp) return nullptr;
    const double e = ramp->exponent;
    // A NaN exponent fails both comparisons and takes the power form.
    return (e >= 0.9999 && e <= 1.0001) ? evalRampLinear : evalRampPower;
}

bool configure(Modulator *modulator) {
    ModEvaluator chosen = nullptr;
    void *config = modulator->config;
    switch (modulator->kind) {
        case Constant: chosen = evalConstant; break;
        case Ramp: chosen = ChooseRamp(static_cast<const RampConfig *>(config)); break;
        case Periodic:
            // The random waveforms draw twice in this call, so the order in which modulators are
            // configured shifts the shared sequence.
            chosen = ConfigurePeriodic(static_cast<PeriodicConfig *>(config), modulator->span,
                                       modulator->sampleRate);
            break;
        case Breakpoint: chosen = ConfigureBreakpoints(static_cast<BreakpointConfig *>(config)); break;
        case AudioSource: chosen = ConfigureAudioSource(static_cast<AudioSourceConfig *>(config)); break;
        default: break;
    }
    // Stored even when null, so a refused reconfiguration also drops the earlier evaluator.
    modulator->evaluator = chosen;
    return chosen != nullptr;
}

bool ModulatorIsStateless(const Modulator &modulator) {
    const ModEvaluator e = modulator.evaluator;
    return e == nullptr || e == evalConstant || e == evalRampLinear || e == evalRampPower || e == evalSaw ||
           e == evalSin || e == evalSqr || e == evalTri;
}

namespace {

// evalRampLinear's own expression, index by index, W indices at a time
// (the index in 32 bits, wrapping like the scalar one, converted exactly,
// then one division each).
template <uint32_t W>
ISA_INLINE void FillLinear(uint32_t first, uint32_t count, double span, double *out) {
    using D = typename isa::Lanes<W>::Doubles;
    const auto step = isa::Iota<typename isa::Lanes<W>::Indices>();
    uint32_t i = 0;
    // With W = 4 and count = 10 this covers 0 to 7, and the scalar loop below finishes 8 and 9.
    for (; i + W <= count; i += W) {
        // Dividing, rather than multiplying by 1 / span, keeps the bits equal to evalRampLinear's.
        const D v = __builtin_convertvector(step + (first + i), D) / span;
        // The copy lets out have any alignment.
        __builtin_memcpy(out + i, &v, sizeof v);
    }
    for (; i < count; ++i) out[i] = static_cast<double>(first + i) / span;
}

ISA_TARGET_AVX512 void FillLinearAvx512(uint32_t first, uint32_t count, double span, double *out) {
    FillLinear<isa::Avx512Lanes>(first, count, span, out);
}

ISA_TARGET_AVX2 void FillLinearAvx2(uint32_t first, uint32_t count, double span, double *out) {
    FillLinear<isa::Avx2Lanes>(first, count, span, out);
}

void FillLinearSse2(uint32_t first, uint32_t count, double span, double *out) {
    for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<double>(first + i) / span;
}

}  // namespace

uint32_t ModulatorQuietRun(const Modulator &modulator, uint32_t limit) {
    if (ModulatorIsStateless(modulator)) return limit;
    const ModEvaluator e = modulator.evaluator;
    if (e == evalRnd || e == evalSRnd) return RandomQuietRun(*static_cast<const PeriodicConfig *>(modulator.config), limit);
    // Breakpoint and audio-driven evaluators end here, so their callers go sample by sample.
    return 0;
}

void ModulatorFillQuiet(Modulator &modulator, uint32_t first, uint32_t count, uint32_t total, double *out) {
    const ModEvaluator e = modulator.evaluator;
    if (e == evalRnd || e == evalSRnd) {
        // Subtracts count from the countdown without drawing, so count must stay within the quiet
        // run: a countdown of 2.5 allows 3 values and ends at -0.5, and the next evaluation draws.
        FillRandomQuiet(*static_cast<PeriodicConfig *>(modulator.config), e == evalSRnd, count, out);
    } else {
        ModulatorFill(modulator, first, count, total, out);
    }
}

void ModulatorFill(const Modulator &modulator, uint32_t first, uint32_t count, uint32_t total, double *out) {
    const ModEvaluator e = modulator.evaluator;
    if (e == nullptr || e == evalConstant) {
        for (uint32_t i = 0; i < count; ++i) out[i] = 0.0;
    } else if (e == evalRampLinear) {
        const double span = static_cast<double>(total);
        IsaPick(FillLinearSse2, FillLinearAvx2, FillLinearAvx512)(first, count, span, out);
    } else {
        // Ascending order matters, because stateful evaluators write their block through config
        // although modulator is const.
        for (uint32_t i = 0; i < count; ++i) out[i] = e(first + i, total, modulator.config);
    }
}
