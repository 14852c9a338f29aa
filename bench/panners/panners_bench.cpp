// Realtime factors of the thirteen panners at 48000 Hz, each with its
// default settings, driven through its real frame over noise in 4096-frame
// host blocks.
#include "bench/support/operator_bench.h"

namespace {

// With the x realtime each is meant to reach at 48000 Hz on one core: 2500
// for the fixed placements, 2000 for the glides, 1600 for the random one;
// the sine-driven ones have none (two calls of the maths library's sin a
// sample bound them).
const struct {
    const char *name;
    double goal;
} kPanners[] = {{"quadahead", 2500},      {"quadbehind", 2500},     {"quadmiddle", 2500},
                {"quadplace", 2500},      {"quadbearing", 2500},    {"quadglide", 2000},
                {"quadglidedepth", 2000}, {"quadglidewidth", 2000}, {"quadrearswing", 2000},
                {"quadorbit", 0},         {"quadlemniscate", 0},    {"quadsweep", 0},
                {"quadwander", 1600}};

const bool kRegistered = [] {
    for (const auto &p : kPanners) {
        qbench::OperatorBenchCase c{std::string(p.name) + "/48000", p.name, 48000, {}, 10};
        c.goal = p.goal;
        qbench::RegisterOperatorBenchmark(c);
    }
    return true;
}();

}  // namespace
