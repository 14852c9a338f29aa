// quadglide: the source glides in a straight line from one point to
// another over the span. Slots: x start, y start, x end, y end.
#include "common/panner/panner.h"

namespace {

SliderGadget gStartX = {GadgetSlider, kQuadglideStartTowardsLeft, 0, kQuadglideStartTowardsLeftUnit, 0, -100, 100,
                        -100};
SliderGadget gStartY = {GadgetSlider, kQuadglideStartTowardsFront, 0, kQuadglideStartTowardsFrontUnit, 0, -100, 100, 0};
SliderGadget gEndX = {GadgetSlider, kQuadglideEndTowardsLeft, 0, kQuadglideEndTowardsLeftUnit, 0, -100, 100, 0};
SliderGadget gEndY = {GadgetSlider, kQuadglideEndTowardsFront, 0, kQuadglideEndTowardsFrontUnit, 0, -100, 100, 100};

bool SetUp(void *state) {
    const PannerPath x = PannerGlide(PannerSliderCoordinate(gStartX.current), PannerSliderCoordinate(gEndX.current));
    const PannerPath y = PannerGlide(PannerSliderCoordinate(gStartY.current), PannerSliderCoordinate(gEndY.current));
    return PannerSetUpPath(static_cast<PannerState *>(state), x, y, PannerLongTaps);
}

constexpr OperatorSpec kGlide = PannerSpec("src\\quadglide", SetUp);

}  // namespace

OPERATOR_EXPORTS(kGlide, "$Id: quadglide,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gStartX, &gStartY, &gEndX,
                 &gEndY)
