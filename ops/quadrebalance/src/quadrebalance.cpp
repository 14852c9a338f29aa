// quadrebalance: re-encodes a stereo signal as a 4-2-4 matrix with separate
// left, right, centre and rear levels. Each output carries its own input, the
// centre sum of both, and the difference of the inputs passed through the
// rear phase shifter, in phase on the left and in antiphase on the right.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "common/frame/frame.h"
#include "common/isa/lanes.h"
#include "common/notation/notation.h"
#include "common/signal/signal.h"

namespace {

struct RebalanceState {
    FramePrefix frame;
    double gainLeft;         // factor on the left input
    double gainRight;        // factor on the right input
    double gainCentre;       // factor on the centre sum L + R
    double gainRear;         // factor on the rear difference L - R
    QuadratureFilter rear;   // 511 taps, Hamming .54
    BlockBuffers buffers;
};

// Four level sliders in dB.
SliderGadget gLeft = {GadgetSlider, kQuadrebalanceLeftLevel, 0, kQuadrebalanceLeftLevelUnit, 0, -40, 20, 0};
SliderGadget gRight = {GadgetSlider, kQuadrebalanceRightLevel, 0, kQuadrebalanceRightLevelUnit, 0, -40, 20, 0};
SliderGadget gCentre = {GadgetSlider, kQuadrebalanceCentreLevel, 0, kQuadrebalanceCentreLevelUnit, 0, -40, 20, -3};
SliderGadget gRear = {GadgetSlider, kQuadrebalanceRearLevel, 0, kQuadrebalanceRearLevelUnit, 0, -40, 20, 3};

using namespace isa;

// The slider's decibels as a factor, through the level notation: printed as
// "-3.0000 dB", converted, read back; so the factor carries eight decimals.
double LevelOf(const SliderGadget &slider) {
    char text[NotationOutputBytes];
    char factor[NotationOutputBytes] = {};
    std::snprintf(text, sizeof text, "%-+6.4f dB", static_cast<double>(slider.current));
    ConvertLevel(factor, text);
    return std::atof(factor);
}

bool SetUp(void *raw) {
    RebalanceState &s = *static_cast<RebalanceState *>(raw);
    s.gainLeft = LevelOf(gLeft);
    s.gainRight = LevelOf(gRight);
    s.gainCentre = LevelOf(gCentre);
    s.gainRear = LevelOf(gRear);
    s.rear.taps = 511;
    s.rear.window = {WindowHamming, .54};
    return true;
}

bool Design(void *raw) { return QuadratureDesign(&static_cast<RebalanceState *>(raw)->rear); }

void Reset(void *raw) { QuadratureReset(&static_cast<RebalanceState *>(raw)->rear); }

void Release(void *raw) { QuadratureRelease(&static_cast<RebalanceState *>(raw)->rear); }

struct Gains {
    double left, right, centre, rear;
};

// The rear sample of one sample or of W lanes.
template <class S, class D>
ISA_INLINE void RearOf(const Gains &g, const int16_t *inLeft, const int16_t *inRight, int16_t *rear) {
    const D l = ToDouble(Load<S>(inLeft)), r = ToDouble(Load<S>(inRight));
    Store(rear, ToSample((l - r) * g.rear));
}

// The two outputs of one sample or of W lanes, from the shifter's sums.
template <class S, class D>
ISA_INLINE void OutputsOf(const Gains &g, const int16_t *inLeft, const int16_t *inRight, const double *sums,
                          int16_t *outLeft, int16_t *outRight) {
    const D l = ToDouble(Load<S>(inLeft)), r = ToDouble(Load<S>(inRight));
    const D h = Load<D>(sums);
    const D centre = ((r + l) * g.centre) * .28;
    Store(outLeft, ToSample(((l * g.left) * .44 + centre) + h * .28));
    Store(outRight, ToSample(((r * g.right) * .44 + centre) + (-h) * .28));
}

// Per chunk: the clamped rear differences first, the filter over them, then
// the mix; the rear samples do not depend on the filter output. W lanes at a
// time, the rest one by one.
template <uint32_t W>
ISA_INLINE void ProcessLanes(RebalanceState &s, uint32_t count) {
    using S = typename Lanes<W>::Shorts;
    using D = typename Lanes<W>::Doubles;
    const Gains g = {s.gainLeft, s.gainRight, s.gainCentre, s.gainRear};
    int16_t rear[QuadratureChunk];
    double sums[QuadratureChunk];
    for (uint32_t c = 0; c < count; c += QuadratureChunk) {
        const uint32_t n = count - c < QuadratureChunk ? count - c : QuadratureChunk;
        const int16_t *inLeft = s.buffers.inLeft + c;
        const int16_t *inRight = s.buffers.inRight + c;
        uint32_t k = 0;
        for (; k + W <= n; k += W) RearOf<S, D>(g, inLeft + k, inRight + k, rear + k);
        for (; k < n; ++k) RearOf<int16_t, double>(g, inLeft + k, inRight + k, rear + k);
        QuadratureBlock(&s.rear, rear, sums, n);
        int16_t *outLeft = s.buffers.outLeft + c;
        int16_t *outRight = s.buffers.outRight + c;
        for (k = 0; k + W <= n; k += W)
            OutputsOf<S, D>(g, inLeft + k, inRight + k, sums + k, outLeft + k, outRight + k);
        for (; k < n; ++k) OutputsOf<int16_t, double>(g, inLeft + k, inRight + k, sums + k, outLeft + k, outRight + k);
    }
}

// Eight lanes with AVX-512F, four with AVX2 or as SSE2 pairs; never FMA.
ISA_TARGET_AVX512 void ProcessAvx512(RebalanceState &s, uint32_t count) { ProcessLanes<Avx512Lanes>(s, count); }
ISA_TARGET_AVX2 void ProcessAvx2(RebalanceState &s, uint32_t count) { ProcessLanes<Avx2Lanes>(s, count); }
void ProcessSse2(RebalanceState &s, uint32_t count) { ProcessLanes<Avx2Lanes>(s, count); }

void Process(void *raw, uint32_t frames) {
    RebalanceState &s = *static_cast<RebalanceState *>(raw);
    const uint32_t p0 = s.frame.position;
    const uint32_t count = FramesToCompute(s.frame, frames);
    IsaPick(ProcessSse2, ProcessAvx2, ProcessAvx512)(s, count);
    s.frame.position = p0 + count;
}

constexpr OperatorSpec kRebalance = {"src\\quadrebalance", 0x00010000, sizeof(RebalanceState),
                                     offsetof(RebalanceState, buffers), {SetUp, Design, Reset, Process, Release}};

}  // namespace

OPERATOR_EXPORTS(kRebalance, "$Id: quadrebalance,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gLeft, &gRight, &gCentre,
                 &gRear)
