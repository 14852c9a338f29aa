// quadlemniscate: the source traces a figure of eight, one loop in front of
// the centre and one behind it, x at twice the speed of y; it starts at
// front centre towards the right (entry 0) or the left (entry 1).
#include <cstdio>

#include "common/panner/panner.h"

namespace {

const uint32_t kSenseIds[] = {kCounterclockwise, kClockwise, 0};
const uint32_t kSpeedIds[] = {kSlow, kMedium, kFast, kVeryFast, 0};
ChoiceGadget gSense = {GadgetChoice, kQuadlemniscateDirection, 0, kSenseIds, 0};
ChoiceGadget gSpeed = {GadgetChoice, kQuadlemniscateSpeed, 0, kSpeedIds, 1};

bool SetUp(void *raw) {
    PannerState &s = *static_cast<PannerState *>(raw);
    PeriodicConfig *x = nullptr;
    PeriodicConfig *y = nullptr;
    if (!PannerSetUpMotion(&s, Sin, &x, &y)) return false;
    PannerCircle(&s);
    const double f = PannerCircleHertz(gSpeed.current);
    const double phase = gSense.current == 1 ? 180.0 : 0.0;
    std::snprintf(x->rateText, sizeof x->rateText, "%f Hz", f + f);
    std::snprintf(x->phaseText, sizeof x->phaseText, "%f \xB0", phase);
    std::snprintf(y->rateText, sizeof y->rateText, "%f Hz", f);
    std::snprintf(y->phaseText, sizeof y->phaseText, "270.0 \xB0");
    return true;
}

constexpr OperatorSpec kLemniscate = PannerSpec("src\\quadlemniscate", SetUp);

}  // namespace

OPERATOR_EXPORTS(kLemniscate, "$Id: quadlemniscate,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gSense, &gSpeed,
                 nullptr, nullptr)
