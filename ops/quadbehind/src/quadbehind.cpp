// quadbehind: the source fixed at rear centre.
#include "common/panner/panner.h"

namespace {

bool SetUp(void *state) {
    // Both coordinates stay constant: x 0.5 lies midway between left and right, y 1 is the rear
    // edge (0 is the front).
    return PannerSetUpPath(static_cast<PannerState *>(state), PannerFixed(0.5), PannerFixed(1), PannerLongTaps);
}

constexpr OperatorSpec kBehind = PannerSpec("src\\quadbehind", SetUp);

}  // namespace

OPERATOR_EXPORTS(kBehind, "$Id: quadbehind,v 1.1 2018/09/13 00:00:00 Pelvarin $", nullptr, nullptr, nullptr,
                 nullptr)
