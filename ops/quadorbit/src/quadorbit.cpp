// quadorbit: the source circles the listener, starting at front centre,
// towards the left first (entry 0) or the right (entry 1), at one of four
// speeds.
#include <cstdio>

#include "common/panner/panner.h"

namespace {

const uint32_t kSenseIds[] = {kCounterclockwise, kClockwise, 0};
const uint32_t kSpeedIds[] = {kSlow, kMedium, kFast, kVeryFast, 0};
ChoiceGadget gSense = {GadgetChoice, kQuadorbitDirection, 0, kSenseIds, 0};
ChoiceGadget gSpeed = {GadgetChoice, kQuadorbitSpeed, 0, kSpeedIds, 1};

bool SetUp(void *raw) {
    PannerState &s = *static_cast<PannerState *>(raw);
    PeriodicConfig *x = nullptr;
    PeriodicConfig *y = nullptr;
    if (!PannerSetUpMotion(&s, Sin, &x, &y)) return false;
    PannerCircle(&s);
    const double f = PannerCircleHertz(gSpeed.current);
    // x leads y by half a turn less (left first) or more (right first).
    const double phase = gSense.current == 0 ? 180.0 : 0.0;
    std::snprintf(x->rateText, sizeof x->rateText, "%f Hz", f);
    std::snprintf(x->phaseText, sizeof x->phaseText, "%f \xB0", phase);
    std::snprintf(y->rateText, sizeof y->rateText, "%f Hz", f);
    std::snprintf(y->phaseText, sizeof y->phaseText, "270.0 \xB0");
    return true;
}

constexpr OperatorSpec kOrbit = PannerSpec("src\\quadorbit", SetUp);

}  // namespace

OPERATOR_EXPORTS(kOrbit, "$Id: quadorbit,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gSense, &gSpeed, nullptr,
                 nullptr)
