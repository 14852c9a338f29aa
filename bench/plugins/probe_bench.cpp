// The position probe's cost as a share of the plug-in's own processing: the
// plug-in core runs a deliverable on noise in host blocks of 512 frames at
// 48 kHz, and the probe measures each output block, as a plug-in does. Each
// iteration runs the same second of noise twice, the core alone and the
// core followed by the probe, each timed as a whole on the thread's CPU
// clock (a clock read costs about as much as the probe on a block, so
// blocks are not timed one by one; other processes' time is not counted);
// the probe's time is the difference. probe_pct is that over the core's
// time, beside its goal (goal_pct).
#include <benchmark/benchmark.h>
#include <time.h>

#include <vector>

#include "plugins/core/core.h"
#include "plugins/meter/position_probe.h"

namespace {

using namespace quadfx;

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr double Rate = 48000;
constexpr uint32_t Block = 512;

void ProbeBesideCore(benchmark::State &state, const char *name, uint32_t stride) {
    std::unique_ptr<Operator> op;
    try {
        op = LoadOperator(name, QUADFX_PLUGIN_DIR);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    std::string why;
    plugin::CoreSetup setup;
    setup.hostRate = Rate;
    setup.maxBlock = Block;  // no worker: the work is done on the spot
    auto core = plugin::Core::Create(*op, setup, &why);
    if (!core) {
        state.SkipWithError(why.c_str());
        return;
    }
    plugin::PositionProbe probe(Rate, stride);
    constexpr size_t Blocks = 94;  // about a second
    std::vector<float> in(Block * Blocks), left(Block), right(Block);
    uint64_t seed = 1;
    for (float &v : in) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<float>(static_cast<int>(seed >> 51) - 4096) / 32768.0f;
    }
    double coreTime = 0, bothTime = 0;
    int64_t frame = 0;
    const auto run = [&](bool measure) {
        for (size_t b = 0; b < Blocks; ++b) {
            const float *x = in.data() + b * Block;
            const plugin::Transport transport{true, true, frame};
            core->Process(x, x, left.data(), right.data(), Block, &transport);
            if (measure) probe.Add(left.data(), right.data(), Block);
            frame += Block;
        }
    };
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        run(false);
        const double t1 = ThreadSeconds();
        run(true);
        const double t2 = ThreadSeconds();
        coreTime += t1 - t0;
        bothTime += t2 - t1;
    }
    const double probeTime = bothTime - coreTime;
    benchmark::DoNotOptimize(probe.Position());
    const double frames = static_cast<double>(state.iterations()) * Blocks * Block;  // each run's
    state.counters["core_x"] = frames / Rate / coreTime;
    state.counters["probe_x"] = frames / Rate / probeTime;
    state.counters["probe_pct"] = 100.0 * probeTime / coreTime;
    state.counters["goal_pct"] = 5;
}

}  // namespace

BENCHMARK_CAPTURE(ProbeBesideCore, quadahead, "quadahead", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadbearing, "quadbearing", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadbehind, "quadbehind", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadechomid, "quadechomid", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadechotwin, "quadechotwin", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadglide, "quadglide", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadglidedepth, "quadglidedepth", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadglidewidth, "quadglidewidth", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadlemniscate, "quadlemniscate", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadmiddle, "quadmiddle", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadorbit, "quadorbit", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadplace, "quadplace", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadrearswing, "quadrearswing", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadrebalance, "quadrebalance", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadspread, "quadspread", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadsweep, "quadsweep", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadverb, "quadverb", plugin::PositionProbe::DefaultStride);
BENCHMARK_CAPTURE(ProbeBesideCore, quadwander, "quadwander", plugin::PositionProbe::DefaultStride);
// Other strides beside the cheapest core, for comparison.
BENCHMARK_CAPTURE(ProbeBesideCore, quadahead_stride32, "quadahead", 32u);
BENCHMARK_CAPTURE(ProbeBesideCore, quadahead_stride64, "quadahead", 64u);
BENCHMARK_CAPTURE(ProbeBesideCore, quadahead_stride128, "quadahead", 128u);
