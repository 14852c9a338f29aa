// Realtime factors of the thirteen panners at 48000 Hz, each with its
// default settings, driven through its real frame over noise in 4096-frame
// host blocks.
#include "bench/support/operator_bench.h"

namespace {

const char *const kPanners[] = {"quadahead",      "quadbehind",     "quadmiddle", "quadplace",  "quadbearing",
                                "quadglide",      "quadglidedepth", "quadglidewidth", "quadrearswing",
                                "quadorbit",      "quadlemniscate", "quadsweep",  "quadwander"};

const bool kRegistered = [] {
    for (const char *name : kPanners)
        qbench::RegisterOperatorBenchmark({std::string(name) + "/48000", name, 48000, {}, 10});
    return true;
}();

}  // namespace
