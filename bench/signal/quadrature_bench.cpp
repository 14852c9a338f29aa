// The phase shifter alone: the per-sample form against the block form on each
// instruction set the machine has, in samples per second, fed the way the
// operators feed it (blocks of QuadratureChunk rear samples).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/signal/signal.h"

namespace {

using BlockForm = void (*)(VectorIsa, QuadratureFilter *, const int16_t *, double *, uint32_t);

void Plain(VectorIsa, QuadratureFilter *f, const int16_t *rear, double *sums, uint32_t n) {
    QuadratureBlockPlain(f, rear, sums, n);
}

void Lanes(VectorIsa isa, QuadratureFilter *f, const int16_t *rear, double *sums, uint32_t n) {
    QuadratureBlockWith(isa, f, rear, sums, n);
}

void Run(benchmark::State &state, BlockForm form, VectorIsa isa, uint16_t taps, uint32_t block) {
    QuadratureFilter filter{};
    filter.window = {WindowHamming, .54};
    filter.taps = taps;
    if (!QuadratureDesign(&filter)) {
        state.SkipWithError("design failed");
        QuadratureRelease(&filter);
        return;
    }
    QuadratureReset(&filter);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> d(-32768, 32767);
    std::vector<int16_t> rear(1 << 16);
    for (int16_t &x : rear) x = static_cast<int16_t>(d(rng));
    std::vector<double> sums(block);
    size_t at = 0;
    for (auto _ : state) {
        if (at + block > rear.size()) at = 0;
        form(isa, &filter, rear.data() + at, sums.data(), block);
        benchmark::DoNotOptimize(sums.data());
        benchmark::ClobberMemory();
        at += block;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * block);
    // seconds of 48 kHz audio per second, and the aim for the long filter on
    // the widest set: 3500x, about 19 cycles an output (85 % of the 16 that
    // 255 products and sums on two 512-bit multiply and two add pipes need)
    state.counters["x_realtime_48k"] =
        benchmark::Counter(double(state.iterations()) * block / 48000.0, benchmark::Counter::kIsRate);
    if (form == Lanes && taps == 511 && isa == VectorIsaAvx512) state.counters["goal_x"] = 3500;
    state.counters["ns_per_output"] = benchmark::Counter(double(state.iterations()) * block,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    QuadratureRelease(&filter);
}

// Names like quadrature/avx2/511taps/512: form, taps, block length.
std::string Name(const char *form, uint16_t taps) {
    std::string name = "quadrature/";
    name += form;
    name += '/';
    name += std::to_string(taps);
    name += "taps/";
    name += std::to_string(QuadratureChunk);
    return name;
}

const bool kRegistered = [] {
    static const char *const names[VectorIsaCount] = {"sse2", "avx2", "avx512"};
    for (uint16_t taps : {511, 5}) {
        benchmark::RegisterBenchmark(Name("plain", taps).c_str(), Run, Plain, VectorIsaSse2, taps, QuadratureChunk);
        for (uint32_t isa = 0; isa < VectorIsaCount; ++isa) {
            if (!VectorIsaSupported(static_cast<VectorIsa>(isa))) continue;
            benchmark::RegisterBenchmark(Name(names[isa], taps).c_str(), Run, Lanes, static_cast<VectorIsa>(isa),
                                         taps, QuadratureChunk);
        }
    }
    return true;
}();

}  // namespace
