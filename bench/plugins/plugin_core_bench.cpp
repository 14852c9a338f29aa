// What a deliverable costs as a plug-in, against what it costs on its own.
// Each iteration runs, in turn on the same ten seconds of noise at 48 kHz:
// the deliverable alone through the engine in 4096-frame blocks (as
// `quadfx process` runs it) and in the host's block size, the plug-in core
// in the host's block size, and the core in 4096-frame blocks. Counters,
// from the thread's CPU time summed over the iterations:
// - x_realtime: the core at this block size;
// - vs_operator: the core at this size over the deliverable alone at 4096
//   (goal_vs_operator: 1.5 at 64 frames, 1.1 at 4096);
// - added_us_per_block: what a block of this size costs the core more than
//   the same frames in 4096-frame blocks, per block (goal 1.3);
// - alone_vs_4096: the deliverable alone at this size over itself at 4096
//   (its own cost of small blocks, inside the deliverable);
// - core_us_per_block: the core at this size less the deliverable alone at
//   this size, per block: the conversions and the block driver.
#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/isa/isa.h"
#include "host/engine/engine.h"
#include "plugins/core/core.h"

namespace {

constexpr uint32_t Rate = 48000;
constexpr size_t Frames = 10 * Rate;

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Noise {
    std::vector<float> left, right;
    std::vector<StereoFrame> frames;  // the same noise in 16-bit steps
    Noise() : left(Frames), right(Frames), frames(Frames) {
        std::mt19937 random(1);
        std::uniform_int_distribution<int> step(-12000, 12000);
        for (size_t i = 0; i < Frames; ++i) {
            frames[i] = StereoFrame{static_cast<int16_t>(step(random)), static_cast<int16_t>(step(random))};
            left[i] = frames[i].left / 32768.0f;
            right[i] = frames[i].right / 32768.0f;
        }
    }
};

const Noise &TheNoise() {
    static const Noise noise;
    return noise;
}

// Seconds of CPU for the deliverable alone over the noise in blocks of `block`.
double OperatorAlone(const quadfx::Operator &op, uint32_t block) {
    const Noise &noise = TheNoise();
    quadfx::InstanceSetup setup;
    setup.sampleRate = Rate;
    setup.timing = *quadfx::ChooseSpan(Frames, Rate);
    setup.seed = 1;
    setup.maxBlockFrames = block;
    std::string why;
    const double start = ThreadSeconds();
    auto instance = quadfx::Instance::Start(op, setup, &why);
    if (!instance) return 0;
    std::vector<StereoFrame> out(block);
    for (size_t at = 0; at < Frames; at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, Frames - at));
        instance->Process(noise.frames.data() + at, out.data(), n);
    }
    instance->End();
    return ThreadSeconds() - start;
}

// Seconds of CPU for the plug-in core over the noise in blocks of `block`.
double CoreRun(const quadfx::Operator &op, uint32_t block, std::string *why) {
    const Noise &noise = TheNoise();
    quadfx::plugin::CoreSetup setup;
    setup.hostRate = Rate;
    setup.maxBlock = block;  // no worker: the work is done on the spot, as offline
    auto core = quadfx::plugin::Core::Create(op, setup, why);
    if (!core) return 0;
    std::vector<float> left(block), right(block);
    const double start = ThreadSeconds();
    for (size_t at = 0; at < Frames; at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, Frames - at));
        core->Process(noise.left.data() + at, noise.right.data() + at, left.data(), right.data(), n, nullptr);
    }
    const double took = ThreadSeconds() - start;
    benchmark::DoNotOptimize(left.data());
    return took;
}

void PluginCore(benchmark::State &state, const std::string &name, uint32_t block) {
    std::string why;
    const quadfx::Operator *op =
        quadfx::plugin::SharedOperator(std::string(QUADFX_PLUGIN_DIR) + "/" + name + ".so", &why);
    if (!op) {
        state.SkipWithError(why.c_str());
        return;
    }
    double alone = 0, aloneHere = 0, core = 0, core4096 = 0;
    for (auto _ : state) {
        const double a = OperatorAlone(*op, 4096);
        alone += a;
        aloneHere += block == 4096 ? a : OperatorAlone(*op, block);
        const double t = CoreRun(*op, block, &why);
        core += t;
        core4096 += block == 4096 ? t : CoreRun(*op, 4096, &why);
        state.SetIterationTime(t);
    }
    if (core == 0) {
        state.SkipWithError(why.c_str());
        return;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double blocks = static_cast<double>((Frames + block - 1) / block);
    const double blocks4096 = static_cast<double>((Frames + 4095) / 4096);
    state.counters["x_realtime"] = iterations * Frames / Rate / core;
    state.counters["vs_operator"] = core / alone;
    if (block == 64) state.counters["goal_vs_operator"] = 1.5;
    if (block == 4096) state.counters["goal_vs_operator"] = 1.1;
    if (block < 4096) {
        state.counters["added_us_per_block"] = (core - core4096) / iterations / (blocks - blocks4096) * 1e6;
        state.counters["goal_added_us"] = 1.3;
    }
    state.counters["alone_vs_4096"] = aloneHere / alone;
    state.counters["core_us_per_block"] = (core - aloneHere) / iterations / blocks * 1e6;
    state.SetLabel(VectorIsaName(VectorIsaChosen()));
}

const bool kRegistered = [] {
    for (const char *name : {"quadplace", "quadverb", "quadorbit", "quadechotwin"})
        for (uint32_t block : {32u, 64u, 128u, 256u, 4096u})
            benchmark::RegisterBenchmark(("PluginCore/" + std::string(name) + "/" + std::to_string(block)).c_str(),
                                         PluginCore, std::string(name), block)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
