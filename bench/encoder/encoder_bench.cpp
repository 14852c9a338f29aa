// The matrix encoder's speed: a whole `quadfx encode` run (reading a 5.1
// file, encoding, dithering, writing) on a 48 kHz file, as a multiple of
// realtime on the process's own CPU time (it runs on one core), against the
// goal of 1000x; and the encoder alone, per instruction set and layout.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/support/quadfx_run.h"
#include "host/matrix/matrix_encoder.h"

namespace {

namespace fs = std::filesystem;
using namespace quadfx;

constexpr uint32_t Rate = 48000;

// The whole run on the 5.1 demo signal of range(0) seconds.
void EncodeRun(benchmark::State &state) {
    const double seconds = static_cast<double>(state.range(0));
    const fs::path in = bench::WorkDir("encoder") / ("in-" + std::to_string(state.range(0)) + ".wav");
    const fs::path out = bench::WorkDir("encoder") / "out.wav";
    if (!fs::exists(in) && bench::RunQuadfx({"demo", in.string(), "--layout", "5.1", "--seconds",
                                             std::to_string(seconds), "--rate", std::to_string(Rate)}) < 0) {
        state.SkipWithError("quadfx demo failed");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double used = bench::RunQuadfx({"encode", in.string(), out.string(), "--quiet"});
        if (used < 0) {
            state.SkipWithError("quadfx encode failed");
            return;
        }
        cpu += used;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["realtime"] = seconds * static_cast<double>(state.iterations()) / cpu;
    state.counters["goal_x"] = 1000;
}
BENCHMARK(EncodeRun)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The encoder alone on noise in every channel, 4096 frames a call; range(0)
// the vector set, range(1) the layout's index in NamedLayouts().
void EncoderAlone(benchmark::State &state) {
    const auto isa = static_cast<VectorIsa>(state.range(0));
    if (!VectorIsaSupported(isa)) {
        state.SkipWithError("not on this machine");
        return;
    }
    const ChannelLayout &layout = NamedLayouts()[static_cast<size_t>(state.range(1))];
    state.SetLabel(std::string(VectorIsaName(isa)) + " " + layout.name);
    constexpr size_t Block = 4096;
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> dist(-8000, 8000);
    std::vector<std::vector<double>> in(layout.speakers.size(), std::vector<double>(Block));
    std::vector<const double *> inputs;
    for (auto &channel : in) {
        for (double &x : channel) x = dist(gen);
        inputs.push_back(channel.data());
    }
    std::vector<double> lt(Block), rt(Block);
    MatrixEncoder encoder(layout.speakers, isa);
    for (auto _ : state) {
        encoder.Process(inputs.data(), Block, lt.data(), rt.data());
        benchmark::DoNotOptimize(lt.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Block));
    state.counters["x_realtime_48k"] =
        benchmark::Counter(static_cast<double>(state.iterations() * Block) / Rate, benchmark::Counter::kIsRate);
}
BENCHMARK(EncoderAlone)->ArgsProduct({{0, 1, 2}, {0, 1, 3}})->MinTime(0.2);

}  // namespace

BENCHMARK_MAIN();
