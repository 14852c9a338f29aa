// quadglidewidth: the source glides along the front edge between the
// centre and a corner, by preset.
#include "common/panner/panner.h"

namespace {

const uint32_t kPresetIds[] = {kQuadglidewidthCentreToRight, kQuadglidewidthCentreToLeft,
                               kQuadglidewidthRightToCentre, kQuadglidewidthLeftToCentre, 0};
ChoiceGadget gPreset = {GadgetChoice, kQuadglidewidthGlide, 0, kPresetIds, 0};

// x start and end per preset; y stays at the front edge.
const double kPresets[4][2] = {{0.5, 1}, {0.5, 0}, {1, 0.5}, {0, 0.5}};

bool SetUp(void *state) {
    // The host keeps the index within the list; anything else takes preset 0.
    const uint32_t c = gPreset.current < 4 ? gPreset.current : 0;
    return PannerSetUpPath(static_cast<PannerState *>(state), PannerGlide(kPresets[c][0], kPresets[c][1]),
                           PannerFixed(0), PannerLongTaps);
}

constexpr OperatorSpec kGlideWidth = PannerSpec("src\\quadglidewidth", SetUp);

}  // namespace

OPERATOR_EXPORTS(kGlideWidth, "$Id: quadglidewidth,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gPreset, nullptr,
                 nullptr, nullptr)
