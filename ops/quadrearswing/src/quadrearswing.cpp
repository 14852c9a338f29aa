// quadrearswing: the source glides between rear centre and a front corner,
// by preset (presets 0 and 1 start at the rear, 2 and 3 head for it).
#include "common/panner/panner.h"

namespace {

const uint32_t kPresetIds[] = {kQuadrearswingRearCentreToFrontRight, kQuadrearswingRearCentreToFrontLeft,
                               kQuadrearswingFrontRightToRearCentre, kQuadrearswingFrontLeftToRearCentre, 0};
ChoiceGadget gPreset = {GadgetChoice, kQuadrearswingGlide, 0, kPresetIds, 0};

// x start, x end, y start, y end per preset.
const double kPresets[4][4] = {{0.5, 1, 1, 0}, {0.5, 0, 1, 0}, {1, 0.5, 0, 1}, {0, 0.5, 0, 1}};

bool SetUp(void *state) {
    // The host keeps the index within the list; anything else takes preset 0.
    const double *p = kPresets[gPreset.current < 4 ? gPreset.current : 0];
    return PannerSetUpPath(static_cast<PannerState *>(state), PannerGlide(p[0], p[1]), PannerGlide(p[2], p[3]),
                           PannerLongTaps);
}

constexpr OperatorSpec kRearSwing = PannerSpec("src\\quadrearswing", SetUp);

}  // namespace

OPERATOR_EXPORTS(kRearSwing, "$Id: quadrearswing,v 1.0 2015/11/13 00:00:00 Pelvarin $", &gPreset, nullptr,
                 nullptr, nullptr)
