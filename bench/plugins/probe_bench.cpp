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
// the point found), at 30 ticks a second and after a stall. The LV2
// plug-in itself (the bundle's binary, run as a host runs it): its run with
// a window attached through instance access (the capture) or one watching
// from elsewhere (the probe) beside its run with no window, the same
// instance on the same noise.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>
#include <time.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "plugins/core/core.h"
#include "plugins/lv2/lv2_ports.h"
#include "plugins/lv2/lv2_window_link.h"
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

// The audio thread's part for the window: a probe (stride > 0), the
// capture, or (LV2) nothing: no window, the run against itself.
enum class Side { Probe, Capture, None };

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

// One instance of an operator's LV2 plug-in, its ports connected, active,
// with urid:map only (no worker: nothing changes).
class Lv2Instance {
public:
    Lv2Instance(const char *name, std::string *why) {
        const std::string bundle = std::string(QUADFX_LV2_BUNDLE) + "/";
        library_ = dlopen((bundle + "quadfx_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library_) {
            *why = dlerror();
            return;
        }
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library_, "lv2_descriptor"));
        const std::string uri = std::string("urn:quadfx:") + name;
        for (uint32_t i = 0; entry && entry(i); ++i)
            if (uri == entry(i)->URI) d_ = entry(i);
        const Operator *op = plugin::SharedOperator(bundle + "operators/" + name + ".so", why);
        if (!d_ || !op) return;
        for (const auto &c : plugin::DescribePlugin(*op).controls) controls_.push_back(c.defaultValue);
        map_ = {this, [](LV2_URID_Map_Handle h, const char *u) {
                    auto &uris = static_cast<Lv2Instance *>(h)->uris_;
                    return uris.emplace(u, static_cast<LV2_URID>(uris.size() + 1)).first->second;
                }};
        const LV2_Feature mapFeature{LV2_URID__map, &map_};
        const LV2_Feature *features[] = {&mapFeature, nullptr};
        h_ = d_->instantiate(d_, Rate, bundle.c_str(), features);
        if (!h_) return;
        // A sequence holding one watching event, and an empty one.
        const LV2_URID sequence = map_.map(this, LV2_ATOM__Sequence), object = map_.map(this, LV2_ATOM__Object);
        auto *seq = reinterpret_cast<LV2_Atom_Sequence *>(watching_.data());
        seq->atom = {sizeof(LV2_Atom_Sequence_Body) + sizeof(LV2_Atom_Event) + sizeof(LV2_Atom_Object_Body), sequence};
        seq->body = {0, 0};
        auto *event = reinterpret_cast<LV2_Atom_Event *>(seq + 1);
        event->time.frames = 0;
        auto *body = reinterpret_cast<LV2_Atom_Object *>(&event->body);
        *body = {{sizeof(LV2_Atom_Object_Body), object}, {0, map_.map(this, lv2::WatchingUri)}};
        auto *none = reinterpret_cast<LV2_Atom_Sequence *>(empty_.data());
        none->atom = {sizeof(LV2_Atom_Sequence_Body), sequence};
        none->body = {0, 0};
        d_->connect_port(h_, lv2::PortControl, empty_.data());
        d_->connect_port(h_, lv2::PortLatency, &latency_);
        for (size_t i = 0; i < controls_.size(); ++i)
            d_->connect_port(h_, lv2::PortFirstSetting + static_cast<uint32_t>(i), &controls_[i]);
        d_->connect_port(h_, lv2::FreewheelPort(controls_.size()), &freewheel_);
        for (uint32_t j = 0; j < lv2::MeasuredSums; ++j)
            d_->connect_port(h_, lv2::FirstSumPort(controls_.size()) + j, &sums_[j]);
        d_->connect_port(h_, lv2::PlayheadPort(controls_.size()), &playhead_);
        d_->activate(h_);
    }
    ~Lv2Instance() {
        if (h_) {
            d_->deactivate(h_);
            d_->cleanup(h_);
        }
        // The library stays loaded, as hosts keep it.
    }
    bool Ok() const { return h_ != nullptr; }
    const lv2::CaptureAccess *Capture() const {
        return static_cast<const lv2::CaptureAccess *>(d_->extension_data(lv2::CaptureUri));
    }
    LV2_Handle Handle() const { return h_; }
    // One block, with a watching event or none.
    void Run(const float *in, float *left, float *right, uint32_t n, bool watching) {
        d_->connect_port(h_, lv2::PortInLeft, const_cast<float *>(in));
        d_->connect_port(h_, lv2::PortInRight, const_cast<float *>(in));
        d_->connect_port(h_, lv2::PortOutLeft, left);
        d_->connect_port(h_, lv2::PortOutRight, right);
        d_->connect_port(h_, lv2::PortControl, watching ? watching_.data() : empty_.data());
        d_->run(h_, n);
    }
    float Sum() const { return sums_[0]; }

private:
    void *library_ = nullptr;
    const LV2_Descriptor *d_ = nullptr;
    LV2_Handle h_ = nullptr;
    std::map<std::string, LV2_URID> uris_;
    LV2_URID_Map map_{};
    std::vector<float> controls_;
    float latency_ = 0, freewheel_ = 0, playhead_ = 0;
    std::array<float, lv2::MeasuredSums> sums_{};
    alignas(8) std::array<uint8_t, 64> watching_{}, empty_{};
};

// A watching event at the first block of a second keeps the probe going
// for exactly its blocks: the next second starts past the lease.
static_assert((Blocks - 1) * Block < Rate * lv2::WatchingLeaseSeconds &&
              Blocks * Block >= Rate * lv2::WatchingLeaseSeconds);

// The LV2 window's side, for the second of each pair of seconds on one
// instance: Capture, a window attached in the process; Probe, one watching
// from elsewhere (a watching event at its first block); None, no window
// (what is left is noise).
void Lv2WindowBesideRun(benchmark::State &state, const char *name, Side side) {
    std::string why;
    Lv2Instance plugin(name, &why);
    if (!plugin.Ok()) {
        state.SkipWithError(why.empty() ? "the LV2 plug-in did not start" : why.c_str());
        return;
    }
    const lv2::CaptureAccess *capture = plugin.Capture();
    const std::vector<float> in = Noise(Block * Blocks);
    std::vector<float> left(Block), right(Block);
    double coreTime = 0, bothTime = 0;
    const auto run = [&](bool watching) {
        for (size_t b = 0; b < Blocks; ++b)
            plugin.Run(in.data() + b * Block, left.data(), right.data(), Block, watching && b == 0);
    };
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        run(false);
        const double t1 = ThreadSeconds();
        if (side == Side::Capture) capture->attach(plugin.Handle(), nullptr);
        const double t2 = ThreadSeconds();
        run(side == Side::Probe);
        const double t3 = ThreadSeconds();
        if (side == Side::Capture) capture->detach(plugin.Handle());
        coreTime += t1 - t0;
        bothTime += t3 - t2;
    }
    benchmark::DoNotOptimize(plugin.Sum());
    const double frames = static_cast<double>(state.iterations()) * Blocks * Block;
    state.counters["core_x"] = frames / Rate / coreTime;  // the plug-in's run with no window
    state.counters["side_pct"] = 100.0 * (bothTime - coreTime) / coreTime;
    state.counters["goal_pct"] = 5;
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
    for (const char *name : Operators)
        benchmark::RegisterBenchmark((std::string("Lv2CaptureBesideRun/") + name).c_str(), Lv2WindowBesideRun, name,
                                     Side::Capture);
    for (const char *name : Operators)
        benchmark::RegisterBenchmark((std::string("Lv2ProbeBesideRun/") + name).c_str(), Lv2WindowBesideRun, name,
                                     Side::Probe);
    for (const char *name : {"quadahead", "quadplace"})
        benchmark::RegisterBenchmark((std::string("Lv2NoWindowBesideRun/") + name).c_str(), Lv2WindowBesideRun, name,
                                     Side::None);
    benchmark::RegisterBenchmark("ReaderTick", ReaderTick)->Arg(1600)->Arg(6400)->Arg(40000);
    return true;
}();

}  // namespace
