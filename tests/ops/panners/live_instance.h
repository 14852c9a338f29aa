// A panner instance held live inside a test: initialised through the
// deliverable's own OperatorAction, inspected through PannerState while its
// configuration blocks exist, then ended.
#ifndef QUADFX_TESTS_PANNERS_LIVE_INSTANCE_H
#define QUADFX_TESTS_PANNERS_LIVE_INSTANCE_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/panner/panner.h"

namespace qtest {

using GadgetValues = std::vector<std::pair<unsigned, int32_t>>;  // (slot 1..4, current)

// "quadplace 1=40 2=-70", "quadorbit with the defaults": a case's name.
std::string CaseName(const std::string &name, const GadgetValues &gadgets);

// Runs action 1 of the deliverable with the gadgets set and a span of
// totalSamples at rate, calls inspect on the live state, then action 2.
// Gadget values are restored afterwards.
void WithLiveInstance(const std::string &name, const GadgetValues &gadgets, uint32_t totalSamples, uint32_t rate,
                      const std::function<void(PannerState &)> &inspect);

// A point of the square.
struct Point {
    double x;
    double y;
};

// Where the live instance places the source at index: both modulators
// evaluated (x first) and clamped as the encoder does.
Point PositionAt(const PannerState &state, uint32_t index);

}  // namespace qtest

#endif
