// quadmiddle: the source fixed behind the centre (0.2 centre, 0.8 rear),
// its rear part through the short 5-tap phase shifter.
#include "common/panner/panner.h"

namespace {

bool SetUp(void *state) {
    return PannerSetUpPath(static_cast<PannerState *>(state), PannerFixed(0.5), PannerFixed(0.8), PannerShortTaps);
}

constexpr OperatorSpec kMiddle = PannerSpec("src\\quadmiddle", SetUp);

}  // namespace

OPERATOR_EXPORTS(kMiddle, "$Id: quadmiddle,v 1.1 2018/09/13 00:00:00 Pelvarin $", nullptr, nullptr, nullptr,
                 nullptr)
