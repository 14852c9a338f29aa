// quadplace: the source fixed at a point set by two sliders (100 is the
// left or front edge, -100 the right or rear edge).
#include "common/panner/panner.h"

namespace {

SliderGadget gAcross = {GadgetSlider, kQuadplaceTowardsLeft, 0, kQuadplaceTowardsLeftUnit, 0, -100, 100, -100};
SliderGadget gDepth = {GadgetSlider, kQuadplaceTowardsFront, 0, kQuadplaceTowardsFrontUnit, 0, -100, 100, -100};

bool SetUp(void *state) {
    return PannerSetUpPath(static_cast<PannerState *>(state), PannerFixed(PannerSliderCoordinate(gAcross.current)),
                           PannerFixed(PannerSliderCoordinate(gDepth.current)), PannerLongTaps);
}

constexpr OperatorSpec kPlace = PannerSpec("src\\quadplace", SetUp);

}  // namespace

OPERATOR_EXPORTS(kPlace, "$Id: quadplace,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gAcross, &gDepth, nullptr,
                 nullptr)
