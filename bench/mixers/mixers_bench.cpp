// Realtime factors of the channel mixers.
#include "bench/support/operator_bench.h"

namespace {

const bool kRegistered = [] {
    for (uint32_t rate : {44100u, 48000u})
        qbench::RegisterOperatorBenchmark({"quadspread/" + std::to_string(rate), "quadspread", rate, {}, 60});
    return true;
}();

}  // namespace
