// A plug-in core's output on noise, for the window's harness and tests:
// the core runs offline (no worker: it prepares its instances in place)
// with the transport rolling from 0, in blocks of 512.
#ifndef QUADFX_TESTS_PLUGINS_UI_CORE_ON_NOISE_H
#define QUADFX_TESTS_PLUGINS_UI_CORE_ON_NOISE_H

#include <string>
#include <vector>

#include "plugins/core/core.h"

namespace qtest::ui {

struct StereoOutput {
    std::vector<float> left, right;
};

// Throws std::runtime_error when the core will not start.
StereoOutput CoreOnNoise(const quadfx::Operator &op, const std::vector<double> &values, double seconds, double rate);

}  // namespace qtest::ui

#endif
