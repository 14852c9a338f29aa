// quadsweep: over the span the source turns along the circle from a start
// angle, clockwise (entry 1) to the end angle or counterclockwise (entry 0)
// by the same number of degrees; equal angles make one full turn. Angles
// are whole degrees measured clockwise from the front.
#include <cstdio>

#include "common/panner/panner.h"

namespace {

const uint32_t kSenseIds[] = {kCounterclockwise, kClockwise, 0};
ChoiceGadget gSense = {GadgetChoice, kQuadsweepDirection, 0, kSenseIds, 0};
SliderGadget gFrom = {GadgetSlider, kQuadsweepStartAngle, 0, kQuadsweepStartAngleUnit, 0, 0, 359, 0};
SliderGadget gTo = {GadgetSlider, kQuadsweepEndAngle, 0, kQuadsweepEndAngleUnit, 0, 0, 359, 90};

bool SetUp(void *raw) {
    PannerState &s = *static_cast<PannerState *>(raw);
    PeriodicConfig *x = nullptr;
    PeriodicConfig *y = nullptr;
    if (!PannerSetUpMotion(&s, Sin, &x, &y)) return false;
    PannerCircle(&s);
    double a, b, turns, offset;
    if (gSense.current == 1) {
        a = gFrom.current;
        b = gTo.current;
        turns = b > a ? (b - a) / 360 : (b + 360 - a) / 360;
        offset = 0;
    } else {
        // The mirror image: the angles taken counterclockwise, and x half a
        // turn round so that it runs the other way.
        a = 360 - gFrom.current;
        b = 360 - gTo.current;
        turns = a > b ? (a - b) / 360 : (a + 360 - b) / 360;
        offset = 180;
    }
    // The rate counts repetitions per span: the path runs over turns circles.
    std::snprintf(x->rateText, sizeof x->rateText, "%f rpts", turns);
    std::snprintf(x->phaseText, sizeof x->phaseText, "%f \xB0", offset + a);
    std::snprintf(y->rateText, sizeof y->rateText, "%f rpts", turns);
    std::snprintf(y->phaseText, sizeof y->phaseText, "%f \xB0", a + 270);
    return true;
}

constexpr OperatorSpec kSweep = PannerSpec("src\\quadsweep", SetUp);

}  // namespace

OPERATOR_EXPORTS(kSweep, "$Id: quadsweep,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gSense, &gFrom, &gTo, nullptr)
