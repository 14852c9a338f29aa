// quadspread: feeds each input into the opposite output with a signed
// factor. Positive settings narrow the image towards mono, negative ones
// widen it, 0 leaves the signal as it is.
#include <cstddef>

#include "common/frame/frame.h"
#include "common/modulation/modulation.h"

namespace {

struct SpreadState {
    FramePrefix frame;
    Modulator modulators[2];  // 0 drives the factor; 1 is configured, never read
    double spreadBase;        // factor at modulator value 0: -slider / 100
    double spreadDepth;       // factor change per unit of modulator value: 0
    double spreadGain;        // factor on both outputs: 1
    BlockBuffers buffers;
};

SliderGadget gIntensity = {GadgetSlider, 101, 0, 102, 0, -100, 100, 50};

int16_t Clamp16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

bool SetUp(void *raw) {
    SpreadState &s = *static_cast<SpreadState *>(raw);
    const int32_t v = gIntensity.current;
    s.spreadBase = -static_cast<double>(v) / 100;
    s.spreadDepth = 0;
    s.spreadGain = 1;
    s.modulators[0].kind = Constant;
    s.modulators[0].span = s.frame.totalSamples;
    s.modulators[0].sampleRate = s.frame.sampleRate;
    return true;
}

void Reset(void *raw) {
    SpreadState &s = *static_cast<SpreadState *>(raw);
    configure(&s.modulators[0]);
    configure(&s.modulators[1]);
}

void Process(void *raw, uint32_t frames) {
    SpreadState &s = *static_cast<SpreadState *>(raw);
    const uint32_t p0 = s.frame.position;
    const uint32_t count = FramesToCompute(s.frame, frames);
    const Modulator &intensity = s.modulators[0];
    for (uint32_t i = 0; i < count; ++i) {
        const double m = ModulatorValue(intensity, p0 + i, s.frame.totalSamples);
        const double k = m * s.spreadDepth + s.spreadBase;
        const double left = s.buffers.inLeft[i];
        const double right = s.buffers.inRight[i];
        // Truncate, apply the gain, truncate again; clamp as integers.
        const int32_t a = static_cast<int32_t>(left - right * k);
        const int32_t b = static_cast<int32_t>(right - left * k);
        const int32_t ga = static_cast<int32_t>(static_cast<double>(a) * s.spreadGain);
        const int32_t gb = static_cast<int32_t>(static_cast<double>(b) * s.spreadGain);
        s.buffers.outLeft[i] = Clamp16(ga);
        s.buffers.outRight[i] = Clamp16(gb);
    }
    s.frame.position = p0 + count;
}

constexpr OperatorSpec kSpread = {
    "src\\quadspread", 0x0C4E0000, sizeof(SpreadState), offsetof(SpreadState, buffers),
    {SetUp, nullptr, Reset, Process, nullptr}};

}  // namespace

OPERATOR_EXPORTS(kSpread, "$Id: quadspread,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gIntensity,
                 nullptr, nullptr, nullptr)
