// Modulator dispatch and the constant and ramp evaluators.
#include "common/modulation/modulation.h"

#include <cmath>

double evalConstant(uint32_t, uint32_t, void *) { return 0.0; }

double evalRampLinear(uint32_t index, uint32_t total, void *) {
    return static_cast<double>(index) / static_cast<double>(total);
}

double evalRampPower(uint32_t index, uint32_t total, void *config) {
    const double r = static_cast<double>(index) / static_cast<double>(total);
    if (r == 0.0) return 0.0;  // no logarithm of zero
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
            chosen = ConfigurePeriodic(static_cast<PeriodicConfig *>(config), modulator->span,
                                       modulator->sampleRate);
            break;
        case Breakpoint: chosen = ConfigureBreakpoints(static_cast<BreakpointConfig *>(config)); break;
        case AudioSource: chosen = ConfigureAudioSource(static_cast<AudioSourceConfig *>(config)); break;
        default: break;
    }
    modulator->evaluator = chosen;
    return chosen != nullptr;
}

bool ModulatorIsStateless(const Modulator &modulator) {
    const ModEvaluator e = modulator.evaluator;
    return e == nullptr || e == evalConstant || e == evalRampLinear || e == evalRampPower || e == evalSaw ||
           e == evalSin || e == evalSqr || e == evalTri;
}

void ModulatorFill(const Modulator &modulator, uint32_t first, uint32_t count, uint32_t total, double *out) {
    const ModEvaluator e = modulator.evaluator;
    if (e == nullptr || e == evalConstant) {
        for (uint32_t i = 0; i < count; ++i) out[i] = 0.0;
    } else if (e == evalRampLinear) {
        // evalRampLinear's own expression, index by index.
        const double span = static_cast<double>(total);
        for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<double>(first + i) / span;
    } else {
        for (uint32_t i = 0; i < count; ++i) out[i] = e(first + i, total, modulator.config);
    }
}
