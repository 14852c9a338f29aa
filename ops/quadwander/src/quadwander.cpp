// quadwander: x and y each glide from one random value in [0, 1] to the
// next, at one of four rates; the source wanders over the whole square.
#include <cstdio>

#include "common/panner/panner.h"

namespace {

const uint32_t kSpeedIds[] = {kSlow, kMedium, kFast, kVeryFast, 0};
ChoiceGadget gSpeed = {GadgetChoice, kQuadwanderSpeed, 0, kSpeedIds, 1};

// Glides per second by speed entry; an index off the list runs at 1 Hz.
double Speed(uint32_t index) {
    static const double kHertz[4] = {0.25, 1, 4, 10};
    return index < 4 ? kHertz[index] : 1;
}

bool SetUp(void *raw) {
    PannerState &s = *static_cast<PannerState *>(raw);
    PeriodicConfig *x = nullptr;
    PeriodicConfig *y = nullptr;
    if (!PannerSetUpMotion(&s, SRnd, &x, &y)) return false;
    s.xStart = 0;
    s.xRange = 1;
    s.yStart = 0;
    s.yRange = 1;
    const double f = Speed(gSpeed.current);
    // The phase is not read by the random waveforms.
    PeriodicConfig *const blocks[2] = {x, y};
    for (PeriodicConfig *block : blocks) {
        std::snprintf(block->rateText, sizeof block->rateText, "%f Hz", f);
        std::snprintf(block->phaseText, sizeof block->phaseText, "0 \xB0");
    }
    return true;
}

constexpr OperatorSpec kWander = PannerSpec("src\\quadwander", SetUp);

}  // namespace

OPERATOR_EXPORTS(kWander, "$Id: quadwander,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gSpeed, nullptr, nullptr,
                 nullptr)
