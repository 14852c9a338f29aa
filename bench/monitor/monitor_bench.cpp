// The headphone monitor's speed: a whole `quadfx decode IN OUT --headphones`
// run (reading the SOFA file, decoding, rendering, writing) on a 48 kHz
// file, as a multiple of realtime on the process's own CPU time (it runs on
// one core); the decoder, the renderer and the monitor alone, per
// instruction set; and the monitor plug-ins beside their window's meters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/quadfx_run.h"
#include "host/binaural/binaural.h"
#include "plugins/meter/level_meter.h"
#include "plugins/monitor/monitor.h"

namespace {

namespace fs = std::filesystem;
using namespace quadfx;

// The demo input, the speaker responses and the realtime counters all use this rate, so audio
// seconds are computed for the same rate the code runs at.
constexpr uint32_t Rate = 48000;

// The run's files (a 10-minute input is 110 MiB), removed at exit.
const fs::path &WorkDir() { return bench::WorkDir("monitor"); }

using bench::RunQuadfx;

// The whole run on the demo signal (tones, chords, noise) of range(0)
// seconds, after one untimed run, in the form range(1) names: the headphone monitor active (the
// default) or passive, the four feeds active or passive (the default).
const std::vector<std::string> &DecodeForm(int64_t form) {
    static const std::vector<std::vector<std::string>> forms = {{"--headphones"},
                                                                {"--headphones", "--steering", "passive"},
                                                                {"--steering", "active"},
                                                                {}};
    return forms[static_cast<size_t>(form)];
}

void DecodeRun(benchmark::State &state) {
    const double seconds = static_cast<double>(state.range(0));
    const fs::path in = WorkDir() / ("in-" + std::to_string(state.range(0)) + ".wav");
    const fs::path out = WorkDir() / "out.wav";
    if (!fs::exists(in) &&
        RunQuadfx({"demo", in.string(), "--seconds", std::to_string(seconds), "--rate", std::to_string(Rate)}) < 0) {
        state.SkipWithError("quadfx demo failed");
        return;
    }
    std::vector<std::string> args = {"decode", in.string(), out.string()};
    for (const std::string &a : DecodeForm(state.range(1))) args.push_back(a);
    // One run first, untimed: the input comes into the page cache and the
    // monitor keeps the SOFA file's measurements (sofa_file.h), as every
    // run after a user's first finds them.
    if (RunQuadfx(args) < 0) {
        state.SkipWithError("quadfx decode failed");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double used = RunQuadfx(args);
        if (used < 0) {
            state.SkipWithError("quadfx decode failed");
            return;
        }
        cpu += used;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["realtime"] = seconds * static_cast<double>(state.iterations()) / cpu;
    if (state.range(1) == 0 || state.range(1) == 2) state.counters["goal_realtime"] = 300;
}
BENCHMARK(DecodeRun)
    ->ArgNames({"seconds", "form"})
    ->ArgsProduct({{60, 600}, {0, 1, 2, 3}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// A fixed seed gives the same samples on each call, so the instruction sets are compared on equal
// input.
std::vector<double> Noise(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-8000, 8000);
    std::vector<double> v(n);
    for (double &x : v) x = dist(gen);
    return v;
}

constexpr size_t Block = 4096;

void Decoder(benchmark::State &state) {
    const auto isa = static_cast<VectorIsa>(state.range(0));
    // This check comes before the object is built, so unsupported instructions are never
    // requested.
    if (!VectorIsaSupported(isa)) {
        state.SkipWithError("not on this processor");
        return;
    }
    MatrixDecoder decoder(isa);
    const auto lt = Noise(Block, 1), rt = Noise(Block, 2);
    std::array<std::vector<double>, 4> feeds;
    for (auto &f : feeds) f.resize(Block);
    double *const out[4] = {feeds[0].data(), feeds[1].data(), feeds[2].data(), feeds[3].data()};
    for (auto _ : state) {
        decoder.Process(lt.data(), rt.data(), Block, out);
        benchmark::DoNotOptimize(feeds[3][0]);
    }
    // One iteration is 4096 / 48000, about 0.085 s of audio; kIsRate divides the total by the
    // measured time.
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(Block) / Rate * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
// DenseRange includes both ends.
BENCHMARK(Decoder)->DenseRange(VectorIsaSse2, VectorIsaAvx512);

void Renderer(benchmark::State &state) {
    const auto isa = static_cast<VectorIsa>(state.range(0));
    if (!VectorIsaSupported(isa)) {
        state.SkipWithError("not on this processor");
        return;
    }
    const SpeakerResponses responses = LoadSpeakerResponses(DefaultSofaPath(), Rate);
    BinauralRenderer renderer(responses, 1.0, static_cast<size_t>(state.range(1)), isa);
    std::array<std::vector<double>, 4> feeds;
    // Seeds 1 to 4 give the four feeds different noise.
    for (uint32_t s = 0; s < 4; ++s) feeds[s] = Noise(Block, s + 1);
    const double *const in[4] = {feeds[0].data(), feeds[1].data(), feeds[2].data(), feeds[3].data()};
    std::vector<double> left(Block), right(Block);
    for (auto _ : state) {
        renderer.Process(in, Block, left.data(), right.data());
        benchmark::DoNotOptimize(left[0]);
    }
    state.counters["partitions"] = static_cast<double>(renderer.Partitions());
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(Block) / Rate * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
// Each instruction set is paired with each value of the renderer's third argument, 15 cases in
// all.
BENCHMARK(Renderer)->ArgsProduct({{VectorIsaSse2, VectorIsaAvx2, VectorIsaAvx512}, {0, 64, 128, 256, 512}});

// The whole monitor on an encoded pair: what a plug-in's process call runs.
void Monitor(benchmark::State &state) {
    const auto isa = static_cast<VectorIsa>(state.range(0));
    if (!VectorIsaSupported(isa)) {
        state.SkipWithError("not on this processor");
        return;
    }
    const auto steering = static_cast<Steering>(state.range(2));
    HeadphoneMonitor monitor(LoadSpeakerResponses(DefaultSofaPath(), Rate), steering,
                             static_cast<size_t>(state.range(1)), isa);
    const auto lt = Noise(Block, 1), rt = Noise(Block, 2);
    std::vector<double> left(Block), right(Block);
    for (auto _ : state) {
        monitor.Process(lt.data(), rt.data(), Block, left.data(), right.data());
        benchmark::DoNotOptimize(left[0]);
    }
    state.counters["latency"] = monitor.Latency();
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(Block) / Rate * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(Monitor)->ArgsProduct({{VectorIsaSse2, VectorIsaAvx2, VectorIsaAvx512},
                                 {0, 512, 1024},
                                 {static_cast<int>(Steering::Passive), static_cast<int>(Steering::Active)}});

// A monitor plug-in's process (range(0): the decoder 0, the headphone
// monitor 1; Steering Active), 512 frames a call, with what its window
// reads (its outputs' meters, the direction it publishes); and the meters
// alone on the same frames (range(1) 1), so their share is the ratio.
void MonitorPlugin(benchmark::State &state) {
    const auto kind = static_cast<plugin::MonitorKind>(state.range(0));
    constexpr uint32_t Frames = 512;
    std::string why;
    auto monitor = plugin::Monitor::Create(kind, Rate, 4096, "", &why);
    if (!monitor) {
        state.SkipWithError(why.c_str());
        return;
    }
    const unsigned outputs = monitor->Description().outputs;
    std::vector<float> lt(Frames), rt(Frames);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-0.25f, 0.25f);
    for (uint32_t i = 0; i < Frames; ++i) lt[i] = dist(gen), rt[i] = dist(gen);
    std::vector<std::vector<float>> out(outputs, std::vector<float>(Frames));
    float *outs[4] = {};
    for (unsigned c = 0; c < outputs; ++c) outs[c] = out[c].data();
    monitor->Process(lt.data(), rt.data(), outs, Frames, Steering::Active);
    plugin::LevelMeter meter(Rate, outputs);
    const float *metered[4] = {outs[0], outs[1], outs[2], outs[3]};
    const bool metersOnly = state.range(1) != 0;
    for (auto _ : state) {
        if (metersOnly) meter.Add(metered, Frames);
        else monitor->Process(lt.data(), rt.data(), outs, Frames, Steering::Active);
        benchmark::DoNotOptimize(outs[0][0]);
    }
    state.SetLabel(std::string(monitor->Description().name) + (metersOnly ? " meters alone" : " plug-in"));
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(Frames) / Rate * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(MonitorPlugin)->ArgsProduct({{0, 1}, {0, 1}})->MinTime(0.2);

}  // namespace

BENCHMARK_MAIN();
