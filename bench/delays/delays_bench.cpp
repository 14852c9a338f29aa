// Realtime factors of the two delay operators (the twin delay at its
// defaults and at its longest delays) and of the matrix rebalance.
#include <string>

#include "bench/support/operator_bench.h"

namespace {

const bool kRegistered = [] {
    for (uint32_t rate : {44100u, 48000u}) {
        const std::string at = "/" + std::to_string(rate);
        qbench::RegisterOperatorBenchmark({"quadechomid" + at, "quadechomid", rate, {}, 60});
        qbench::RegisterOperatorBenchmark({"quadechotwin/defaults" + at, "quadechotwin", rate, {}, 60});
        qbench::RegisterOperatorBenchmark(
            {"quadechotwin/longest" + at, "quadechotwin", rate, {{3, 1000}, {4, 1000}}, 60});
        qbench::RegisterOperatorBenchmark({"quadrebalance" + at, "quadrebalance", rate, {}, 60});
    }
    return true;
}();

}  // namespace
