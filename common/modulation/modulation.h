// The modulation engine: a Modulator yields one control value per output
// sample from the sample's index within the span. configure picks its
// evaluator once; evaluation is one call through that pointer.
#ifndef QUADFX_MODULATION_H
#define QUADFX_MODULATION_H

#include <cstdint>

enum ModulatorKind : uint16_t {
    Constant = 0,     // no block; always 0
    Ramp = 1,         // RampConfig
    Periodic = 2,     // PeriodicConfig
    Breakpoint = 3,   // BreakpointConfig
    AudioSource = 4,  // AudioSourceConfig
};

// (index within the span, span length, configuration block) -> value.
using ModEvaluator = double (*)(uint32_t index, uint32_t total, void *config);

struct Modulator {
    uint16_t kind;           // a ModulatorKind
    ModEvaluator evaluator;  // chosen by configure; null before it or when refused
    uint32_t span;           // samples in the effect span
    uint32_t sampleRate;     // samples per second
    void *config;            // the kind's configuration block, or null
};

struct RampConfig {
    double exponent;  // 1.0 for a linear ramp
};

// Chooses the evaluator and prepares the configuration block. Returns false
// when no evaluator fits (unknown kind or selector), leaving evaluator null.
bool configure(Modulator *modulator);

// The modulator's value at index. A modulator that configure refused is
// never called: it holds at 0, the value of a Constant.
inline double ModulatorValue(const Modulator &modulator, uint32_t index, uint32_t total) {
    return modulator.evaluator ? modulator.evaluator(index, total, modulator.config) : 0.0;
}

double evalConstant(uint32_t index, uint32_t total, void *config);
double evalRampLinear(uint32_t index, uint32_t total, void *config);
double evalRampPower(uint32_t index, uint32_t total, void *config);

#endif
