// quadglidedepth: the source glides from front to rear (or back) along the
// centre line over the span.
#include "common/panner/panner.h"

namespace {

SliderGadget gStart = {GadgetSlider, kQuadglidedepthStartTowardsFront, 0, kQuadglidedepthStartTowardsFrontUnit, 0,
                       -100, 100, -100};
SliderGadget gEnd = {GadgetSlider, kQuadglidedepthEndTowardsFront, 0, kQuadglidedepthEndTowardsFrontUnit, 0, -100,
                     100, 100};

bool SetUp(void *state) {
    const PannerPath y = PannerGlide(PannerSliderCoordinate(gStart.current), PannerSliderCoordinate(gEnd.current));
    return PannerSetUpPath(static_cast<PannerState *>(state), PannerFixed(0.5), y, PannerLongTaps);
}

constexpr OperatorSpec kGlideDepth = PannerSpec("src\\quadglidedepth", SetUp);

}  // namespace

OPERATOR_EXPORTS(kGlideDepth, "$Id: quadglidedepth,v 1.0 2015/11/13 00:00:00 Pelvarin $", &gStart, &gEnd,
                 nullptr, nullptr)
