// The phase shifter alone: the per-sample form against the block form on each
// instruction set the machine has, in samples per second, fed the way the
// operators feed it (blocks of QuadratureChunk rear samples). The block
// forms also report their cycles an output (the core's clock measured
// beside each run) against the bound the live taps set, and on AVX-512 the
// goal of 85 % of it.
#include <benchmark/benchmark.h>

#include <chrono>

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

// The core's cycles a nanosecond now: a chain of dependent integer adds,
// one a cycle, for about 30 ms.
double CyclesPerNanosecond() {
    constexpr uint64_t kRounds = 12'000'000;  // eight adds each
    uint64_t x = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kRounds; ++i)
        asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                     "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                     : "+r"(x));
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return 8.0 * kRounds / ns;
}

// Lanes of doubles in a vector of each set.
constexpr uint32_t kLanes[VectorIsaCount] = {2, 4, 8};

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
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (at + block > rear.size()) at = 0;
        form(isa, &filter, rear.data() + at, sums.data(), block);
        benchmark::DoNotOptimize(sums.data());
        benchmark::ClobberMemory();
        at += block;
    }
    const double elapsedNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(int64_t(state.iterations()) * block);
    // seconds of 48 kHz audio per second, and the aim for the long filter on
    // the widest set: 3500x, about 19 cycles an output (85 % of the 16 that
    // 255 products and sums on two 512-bit multiply and two add pipes need)
    state.counters["x_realtime_48k"] =
        benchmark::Counter(double(state.iterations()) * block / 48000.0, benchmark::Counter::kIsRate);
    if (form == Lanes && taps == 511 && isa == VectorIsaAvx512) state.counters["goal_x"] = 3500;
    state.counters["ns_per_output"] = benchmark::Counter(double(state.iterations()) * block,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (form == Lanes) {
        // The bound: every live tap costs each output a multiply and an add,
        // a vector of lanes outputs at a time, on two multiply and two add
        // pipes as wide as the vector.
        uint32_t live = 0;
        for (uint32_t r = 0; r < filter.runCount; ++r) live += filter.runs[r].length;
        const double bound = static_cast<double>(live) / (2.0 * kLanes[isa]);
        const double ns = state.iterations() ? elapsedNs / (double(state.iterations()) * block) : 0;
        const double cycles = ns * CyclesPerNanosecond();
        state.counters["cycles_per_output"] = cycles;
        state.counters["bound_cycles"] = bound;
        state.counters["of_bound"] = cycles > 0 ? bound / cycles : 0;
        if (taps == 511 && isa == VectorIsaAvx512) state.counters["goal_of_bound"] = 0.85;
    }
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
