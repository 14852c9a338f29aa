// quadrebalance: re-encodes a stereo signal as a 4-2-4 matrix with separate
// left, right, centre and rear levels. Each output carries its own input, the
// centre sum of both, and the difference of the inputs passed through the
// rear phase shifter, in phase on the left and in antiphase on the right.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "common/frame/frame.h"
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
SliderGadget gLeft = {GadgetSlider, 1701, 0, 1702, 0, -40, 20, 0};
SliderGadget gRight = {GadgetSlider, 1703, 0, 1704, 0, -40, 20, 0};
SliderGadget gCentre = {GadgetSlider, 1705, 0, 1706, 0, -40, 20, -3};
SliderGadget gRear = {GadgetSlider, 1707, 0, 1708, 0, -40, 20, 3};

// Clamped, then truncated toward zero.
inline int16_t ToSample(double v) {
    return static_cast<int16_t>(static_cast<int32_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)));
}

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

// Per chunk: the clamped rear differences first, the filter over them, then
// the mix; the rear samples do not depend on the filter output.
void Process(void *raw, uint32_t frames) {
    RebalanceState &s = *static_cast<RebalanceState *>(raw);
    const uint32_t p0 = s.frame.position;
    const uint32_t count = FramesToCompute(s.frame, frames);
    int16_t rear[QuadratureChunk];
    double sums[QuadratureChunk];
    for (uint32_t c = 0; c < count; c += QuadratureChunk) {
        const uint32_t n = count - c < QuadratureChunk ? count - c : QuadratureChunk;
        const int16_t *inLeft = s.buffers.inLeft + c;
        const int16_t *inRight = s.buffers.inRight + c;
        for (uint32_t k = 0; k < n; ++k) {
            const double l = inLeft[k];
            const double r = inRight[k];
            rear[k] = ToSample((l - r) * s.gainRear);
        }
        QuadratureBlock(&s.rear, rear, sums, n);
        for (uint32_t k = 0; k < n; ++k) {
            const double l = inLeft[k];
            const double r = inRight[k];
            const double h = sums[k];
            const double centre = ((r + l) * s.gainCentre) * .28;
            s.buffers.outLeft[c + k] = ToSample(((l * s.gainLeft) * .44 + centre) + h * .28);
            s.buffers.outRight[c + k] = ToSample(((r * s.gainRight) * .44 + centre) + (-h) * .28);
        }
    }
    s.frame.position = p0 + count;
}

constexpr OperatorSpec kRebalance = {"src\\quadrebalance", 0x00010000, sizeof(RebalanceState),
                                     offsetof(RebalanceState, buffers), {SetUp, Design, Reset, Process, Release}};

}  // namespace

OPERATOR_EXPORTS(kRebalance, "$Id: quadrebalance,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gLeft, &gRight, &gCentre,
                 &gRear)
