// quadspread: feeds each input into the opposite output with a signed
// factor. Positive settings narrow the image towards mono, negative ones
// widen it, 0 leaves the signal as it is.
#include <cstddef>

#include "common/frame/frame.h"
#include "common/isa/lanes.h"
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

SliderGadget gIntensity = {GadgetSlider, kQuadspreadCrossfeed, 0, kQuadspreadCrossfeedUnit, 0, -100, 100, 50};

using namespace isa;

// The per-sample equations are written once, for one sample and for W
// samples in vector lanes; element by element the lanes do the same
// operations in the same order, so both give the same bits.
template <class I>
ISA_INLINE I Clamp16(I v) {
    const I low = v < -32768 ? I{} - 32768 : v;
    return v > 32767 ? I{} + 32767 : low;
}

// Samples i .. i+W-1 of a chunk from their modulator values.
template <uint32_t W>
ISA_INLINE void Spread(const SpreadState &s, const double *m, const int16_t *inLeft, const int16_t *inRight,
                       int16_t *outLeft, int16_t *outRight) {
    using L = Lanes<W>;
    using D = typename L::Doubles;
    using I = typename L::Ints;
    using S = typename L::Shorts;
    const D k = Load<D>(m) * s.spreadDepth + s.spreadBase;
    const D left = Convert<D>(Load<S>(inLeft));
    const D right = Convert<D>(Load<S>(inRight));
    // Truncate, apply the gain, truncate again; clamp as integers.
    const I a = Convert<I>(left - right * k);
    const I b = Convert<I>(right - left * k);
    const I ga = Convert<I>(Convert<D>(a) * s.spreadGain);
    const I gb = Convert<I>(Convert<D>(b) * s.spreadGain);
    Store(outLeft, Convert<S>(Clamp16(ga)));
    Store(outRight, Convert<S>(Clamp16(gb)));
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

constexpr uint32_t kChunk = 512;  // samples whose modulator values are held at once

// The modulator's values a chunk at a time (filled where it has no state,
// one by one otherwise), then the samples W at a time.
template <uint32_t W>
ISA_INLINE void ProcessLanes(SpreadState &s, uint32_t p0, uint32_t count) {
    const Modulator &intensity = s.modulators[0];
    const bool stateless = ModulatorIsStateless(intensity);
    double m[kChunk];
    for (uint32_t c = 0; c < count; c += kChunk) {
        const uint32_t n = count - c < kChunk ? count - c : kChunk;
        if (stateless) {
            ModulatorFill(intensity, p0 + c, n, s.frame.totalSamples, m);
        } else {
            for (uint32_t i = 0; i < n; ++i) m[i] = ModulatorValue(intensity, p0 + c + i, s.frame.totalSamples);
        }
        const BlockBuffers &b = s.buffers;
        uint32_t i = 0;
        for (; i + W <= n; i += W)
            Spread<W>(s, m + i, b.inLeft + c + i, b.inRight + c + i, b.outLeft + c + i, b.outRight + c + i);
        for (; i < n; ++i)
            Spread<1>(s, m + i, b.inLeft + c + i, b.inRight + c + i, b.outLeft + c + i, b.outRight + c + i);
    }
}

// Eight lanes with AVX-512F, four with AVX2 or as SSE2 pairs; never FMA.
ISA_TARGET_AVX512 void ProcessAvx512(SpreadState &s, uint32_t p0, uint32_t count) {
    ProcessLanes<Avx512Lanes>(s, p0, count);
}
ISA_TARGET_AVX2 void ProcessAvx2(SpreadState &s, uint32_t p0, uint32_t count) { ProcessLanes<Avx2Lanes>(s, p0, count); }
void ProcessSse2(SpreadState &s, uint32_t p0, uint32_t count) { ProcessLanes<Avx2Lanes>(s, p0, count); }

void Process(void *raw, uint32_t frames) {
    SpreadState &s = *static_cast<SpreadState *>(raw);
    const uint32_t p0 = s.frame.position;
    const uint32_t count = FramesToCompute(s.frame, frames);
    IsaPick(ProcessSse2, ProcessAvx2, ProcessAvx512)(s, p0, count);
    s.frame.position = p0 + count;
}

constexpr OperatorSpec kSpread = {
    "src\\quadspread", 0x0C4E0000, sizeof(SpreadState), offsetof(SpreadState, buffers),
    {SetUp, nullptr, Reset, Process, nullptr}};

}  // namespace

OPERATOR_EXPORTS(kSpread, "$Id: quadspread,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gIntensity,
                 nullptr, nullptr, nullptr)
