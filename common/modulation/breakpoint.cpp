// The breakpoint envelope: a cursor walks forward through the breakpoints as
// the index grows, and the value is interpolated within the current segment.
#include <cstdint>

#include "common/modulation/modulation.h"

namespace {

// The sample at which a breakpoint takes effect: position x Tf in float,
// truncated toward zero. Held in 64 bits, so a product of 2^32 or more lies
// beyond every index; a negative or NaN product takes effect at once.
uint64_t CrossingSample(float position, float Tf) {
    const float product = position * Tf;
    if (!(product > 0.0f)) return 0;
    if (product >= 18446744073709551616.0f) return UINT64_MAX;
    return static_cast<uint64_t>(product);
}

}  // namespace

ModEvaluator ConfigureBreakpoints(BreakpointConfig *config) {
    if (!config) return nullptr;
    config->cursor = 0;
    config->slope = 0.0f;
    return evalBreakpoints;
}

double evalBreakpoints(uint32_t index, uint32_t total, void *config) {
    BreakpointConfig *c = static_cast<BreakpointConfig *>(config);
    const double T = static_cast<double>(total);
    const float Tf = static_cast<float>(T);
    const uint8_t count = c->count < BreakpointCapacity ? c->count : BreakpointCapacity;

    if (c->cursor < count && index >= CrossingSample(c->positions[c->cursor], Tf)) {
        // Pass every breakpoint the index has reached. Each passed breakpoint's
        // crossing is at or below index and the one stopped at lies above it,
        // so the segment's width below is always positive.
        do {
            c->segmentStartPosition = c->positions[c->cursor];
            c->segmentStartValue = c->values[c->cursor];
            c->cursor = c->cursor + 1;
        } while (c->cursor < count && index >= CrossingSample(c->positions[c->cursor], Tf));

        if (c->cursor < count) {
            c->slope = (c->values[c->cursor] - c->segmentStartValue) /
                       (c->positions[c->cursor] - c->segmentStartPosition);
        } else {
            c->slope = 0.0f;  // past the last breakpoint: its value holds
        }
    }
    return (static_cast<double>(index) / T - static_cast<double>(c->segmentStartPosition)) *
               static_cast<double>(c->slope) +
           static_cast<double>(c->segmentStartValue);
}
