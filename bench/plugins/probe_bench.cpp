// What the window's measurement costs. On the audio thread, as a share of
// the plug-in's own processing: the plug-in core runs a deliverable on
// noise in host blocks of 512 frames at 48 kHz, and after each block either
// the position probe measures it (LV2, whose window may be in another
// process) or it is copied into the capture ring (VST3, CLAP, while a
// window is open). Each iteration runs the same second of noise twice, the
// core alone and the core followed by that side, each timed as a whole on
// the thread's CPU clock (a clock read costs about as much as the probe on
// a block, so blocks are not timed one by one; other processes' time is not
// counted); the side's time is the difference. side_pct is that over the
// core's time, beside its goal (goal_pct). On the window's thread: what one
// timer tick costs the reader (the frames since the last tick measured and
// the point found), at 30 ticks a second and after a stall.
#include <benchmark/benchmark.h>
#include <time.h>

#include <vector>

#include "plugins/core/core.h"
#include "plugins/meter/frame_ring.h"
#include "plugins/meter/position_probe.h"
#include "plugins/meter/position_reader.h"

namespace {

using namespace quadfx;

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr double Rate = 48000;
constexpr uint32_t Block = 512;
constexpr size_t Blocks = 94;  // about a second

// The audio thread's part for the window: a probe (stride > 0) or the capture.
enum class Side { Probe, Capture };

std::vector<float> Noise(size_t n) {
    std::vector<float> in(n);
    uint64_t seed = 1;
    for (float &v : in) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<float>(static_cast<int>(seed >> 51) - 4096) / 32768.0f;
    }
    return in;
}

std::unique_ptr<plugin::Core> CoreOf(benchmark::State &state, const char *name, std::unique_ptr<Operator> &op) {
    try {
        op = LoadOperator(name, QUADFX_PLUGIN_DIR);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
    std::string why;
    plugin::CoreSetup setup;
    setup.hostRate = Rate;
    setup.maxBlock = Block;  // no worker: the work is done on the spot
    auto core = plugin::Core::Create(*op, setup, &why);
    if (!core) state.SkipWithError(why.c_str());
    return core;
}

void SideBesideCore(benchmark::State &state, const char *name, Side side, uint32_t stride) {
    std::unique_ptr<Operator> op;
    auto core = CoreOf(state, name, op);
    if (!core) return;
    plugin::PositionProbe probe(Rate, stride);
    plugin::FrameRing ring(Rate);
    const std::vector<float> in = Noise(Block * Blocks);
    std::vector<float> left(Block), right(Block);
    double coreTime = 0, bothTime = 0;
    int64_t frame = 0;
    const auto run = [&](bool measure) {
        for (size_t b = 0; b < Blocks; ++b) {
            const float *x = in.data() + b * Block;
            const plugin::Transport transport{true, true, frame};
            core->Process(x, x, left.data(), right.data(), Block, &transport);
            if (measure) {
                if (side == Side::Probe) probe.Add(left.data(), right.data(), Block);
                else ring.Write(left.data(), right.data(), Block);
            }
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
    const double sideTime = bothTime - coreTime;
    benchmark::DoNotOptimize(probe.Position());
    benchmark::DoNotOptimize(ring.Written());
    const double frames = static_cast<double>(state.iterations()) * Blocks * Block;  // each run's
    state.counters["core_x"] = frames / Rate / coreTime;
    state.counters["side_pct"] = 100.0 * sideTime / coreTime;
    state.counters["goal_pct"] = 5;
}

// One timer tick of the window: `frames` new in the ring (a 30 Hz tick at
// 48 kHz: 1 600; past the ring's room: a stall, the reader starts again at
// the oldest), measured, and the point found.
void ReaderTick(benchmark::State &state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    std::unique_ptr<Operator> op;
    auto core = CoreOf(state, "quadplace", op);
    if (!core) return;
    const std::vector<float> in = Noise(Block * Blocks);
    std::vector<float> left(in.size()), right(in.size());
    for (size_t b = 0; b < Blocks; ++b)
        core->Process(in.data() + b * Block, in.data() + b * Block, left.data() + b * Block, right.data() + b * Block,
                      Block, nullptr);
    plugin::FrameRing ring(Rate);
    plugin::PositionReader reader(Rate, plugin::PositionProbe::FixedSmoothing);
    reader.Take(ring);
    size_t at = 0;
    const auto write = [&](uint32_t n) {
        for (uint32_t done = 0; done < n;) {
            const auto k = static_cast<uint32_t>(std::min<size_t>(n - done, left.size() - at));
            ring.Write(left.data() + at, right.data() + at, k);
            done += k;
            at = (at + k) % left.size();
        }
    };
    write(static_cast<uint32_t>(Rate));  // a second, so every hop has its sums
    reader.Take(ring);
    double seconds = 0;
    for (auto _ : state) {
        write(frames);
        const double t0 = ThreadSeconds();
        reader.Take(ring);
        benchmark::DoNotOptimize(reader.Position());
        seconds += ThreadSeconds() - t0;
    }
    state.counters["tick_us"] = 1e6 * seconds / static_cast<double>(state.iterations());
    state.counters["ring"] = ring.Capacity();
}

const char *const Operators[] = {"quadahead",     "quadbearing",    "quadbehind",     "quadechomid", "quadechotwin",
                                 "quadglide",     "quadglidedepth", "quadglidewidth", "quadlemniscate",
                                 "quadmiddle",    "quadorbit",      "quadplace",      "quadrearswing",
                                 "quadrebalance", "quadspread",     "quadsweep",      "quadverb",    "quadwander"};

const bool Registered = [] {
    for (const char *name : Operators)
        benchmark::RegisterBenchmark((std::string("CaptureBesideCore/") + name).c_str(), SideBesideCore, name,
                                     Side::Capture, 0u);
    for (const char *name : Operators)
        benchmark::RegisterBenchmark((std::string("ProbeBesideCore/") + name).c_str(), SideBesideCore, name,
                                     Side::Probe, plugin::PositionProbe::DefaultStride);
    // Other strides beside the cheapest core, for comparison.
    for (uint32_t stride : {32u, 64u, 128u})
        benchmark::RegisterBenchmark(("ProbeBesideCore/quadahead_stride" + std::to_string(stride)).c_str(),
                                     SideBesideCore, "quadahead", Side::Probe, stride);
    benchmark::RegisterBenchmark("ReaderTick", ReaderTick)->Arg(1600)->Arg(6400)->Arg(40000);
    return true;
}();

}  // namespace
