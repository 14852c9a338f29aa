// The matrix encoder's speed: a whole `quadfx encode` run (reading a 5.1
// file, encoding, dithering, writing) on a 48 kHz file, as a multiple of
// realtime on the process's own CPU time (it runs on one core), against the
// goal of 1000x; the encoder alone, per instruction set and layout; and
// the encoder plug-in beside what its window reads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/support/quadfx_run.h"
#include "host/matrix/matrix_encoder.h"
#include "plugins/encoder/encoder.h"
#include "plugins/meter/level_meter.h"
#include "plugins/meter/position_probe.h"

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

// An encoder plug-in's process (range(0): 0 for 4.0, 1 for 5.1) on float
// noise, 512 frames a call, with what its window reads (the meters, the
// position probe); and those alone on the same frames (range(1): 1 the
// meters, 2 the probe, 3 both), so the share they take of the plug-in is
// their ratio.
void EncoderPlugin(benchmark::State &state) {
    const auto kind = static_cast<plugin::EncoderKind>(state.range(0));
    const unsigned inputs = plugin::DescriptionOf(kind).inputs;
    constexpr uint32_t Frames = 512;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-0.25f, 0.25f);
    std::vector<std::vector<float>> in(inputs, std::vector<float>(Frames));
    std::vector<const float *> inputPointers;
    for (auto &channel : in) {
        for (float &x : channel) x = dist(gen);
        inputPointers.push_back(channel.data());
    }
    std::vector<float> lt(Frames), rt(Frames);
    auto encoder = plugin::Encoder::Create(kind, 4096, Rate);
    encoder->Process(inputPointers.data(), lt.data(), rt.data(), Frames);
    plugin::LevelMeter meter(Rate, inputs + 2);
    plugin::PositionProbe probe(Rate);
    std::vector<const float *> metered = inputPointers;
    metered.insert(metered.end(), {lt.data(), rt.data()});
    const bool windowOnly = state.range(1) != 0;
    for (auto _ : state) {
        if (windowOnly) {
            if (state.range(1) & 1) meter.Add(metered.data(), Frames);
            if (state.range(1) & 2) probe.Add(lt.data(), rt.data(), Frames);
        } else {
            encoder->Process(inputPointers.data(), lt.data(), rt.data(), Frames);
        }
        benchmark::DoNotOptimize(lt.data());
    }
    static const char *const parts[] = {" plug-in", " meters alone", " probe alone", " meters and probe alone"};
    state.SetLabel(std::string(plugin::DescriptionOf(kind).name) + parts[state.range(1)]);
    state.counters["x_realtime_48k"] =
        benchmark::Counter(static_cast<double>(state.iterations() * Frames) / Rate, benchmark::Counter::kIsRate);
}
BENCHMARK(EncoderPlugin)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->MinTime(0.2);

}  // namespace

BENCHMARK_MAIN();
