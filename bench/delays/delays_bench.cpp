// Realtime factors of the two delay operators (the twin delay at its
// defaults and at its longest delays) and of the matrix rebalance.
#include <string>

#include "bench/support/operator_bench.h"

namespace {

// The x realtime aimed at on one core, at 48000 Hz only.
void Register(qbench::OperatorBenchCase c, double goalAt48000) {
    if (c.sampleRate == 48000) c.goal = goalAt48000;
    qbench::RegisterOperatorBenchmark(c);
}

const bool kRegistered = [] {
    for (uint32_t rate : {44100u, 48000u}) {
        const std::string at = "/" + std::to_string(rate);
        Register({"quadechomid" + at, "quadechomid", rate, {}, 60}, 1800);
        Register({"quadechotwin/defaults" + at, "quadechotwin", rate, {}, 60}, 1800);
        Register({"quadechotwin/longest" + at, "quadechotwin", rate, {{3, 1000}, {4, 1000}}, 60}, 1800);
        Register({"quadrebalance" + at, "quadrebalance", rate, {}, 60}, 2400);
    }
    return true;
}();

}  // namespace
