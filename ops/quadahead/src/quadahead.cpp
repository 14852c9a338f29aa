// quadahead: the source fixed at front centre, nothing to the rear.
#include "common/panner/panner.h"

namespace {

bool SetUp(void *state) {
    return PannerSetUpPath(static_cast<PannerState *>(state), PannerFixed(0.5), PannerFixed(0), PannerLongTaps);
}

constexpr OperatorSpec kAhead = PannerSpec("src\\quadahead", SetUp);

}  // namespace

OPERATOR_EXPORTS(kAhead, "$Id: quadahead,v 1.1 2018/09/13 00:00:00 Pelvarin $", nullptr, nullptr, nullptr,
                 nullptr)
