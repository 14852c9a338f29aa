// quadbearing: the source fixed at an angle from the front, on the circle
// of radius sin(pi / 4) about the centre, which the encoder clamps onto the
// square's edges.
#include <cmath>

#include "common/panner/panner.h"

namespace {

const uint32_t kSenseIds[] = {kCounterclockwise, kClockwise, 0};
ChoiceGadget gSense = {GadgetChoice, kQuadbearingDirection, 0, kSenseIds, 0};
SliderGadget gAngle = {GadgetSlider, kQuadbearingAngle, 0, kQuadbearingAngleUnit, 0, 0, 359, 90};

bool SetUp(void *raw) {
    // Entry 1 turns clockwise (towards the right); entry 0 counterclockwise.
    const int32_t degrees = gSense.current == 1 ? gAngle.current : 360 - gAngle.current;
    const double phi = static_cast<double>(degrees) * 6.283185307179586 / 360;
    const double r = PannerRadius();
    const double x = std::sin(phi) * r + 0.5;
    const double y = 0.5 - std::cos(phi) * r;
    return PannerSetUpPath(static_cast<PannerState *>(raw), PannerFixed(x), PannerFixed(y), PannerLongTaps);
}

constexpr OperatorSpec kBearing = PannerSpec("src\\quadbearing", SetUp);

}  // namespace

OPERATOR_EXPORTS(kBearing, "$Id: quadbearing,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gSense, &gAngle, nullptr,
                 nullptr)
