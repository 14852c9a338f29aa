// Realtime-factor benchmarks of built deliverables: each run loads the
// deliverable with dlopen and drives one instance through the real frame
// and host libraries over a stretch of noise.
#ifndef QUADFX_BENCH_OPERATOR_BENCH_H
#define QUADFX_BENCH_OPERATOR_BENCH_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qbench {

struct OperatorBenchCase {
    std::string label;                                   // benchmark name
    std::string op;                                      // deliverable name
    uint32_t sampleRate = 48000;
    std::vector<std::pair<unsigned, int32_t>> gadgets;   // (slot 1..4, value)
    double seconds = 10;                                 // audio per iteration
    uint32_t block = 4096;                               // host block size
    bool silence = false;                                // zeros instead of noise
    double goal = 0;                                     // x realtime aimed at; 0: none
};

// Registers a benchmark that reports "x_realtime" (audio seconds per
// wall-clock second), frames per second and, where set, "goal_x" beside it,
// labelled with the vector path in use.
void RegisterOperatorBenchmark(const OperatorBenchCase &c);

}  // namespace qbench

#endif
