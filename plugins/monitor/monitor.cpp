// The decoder and the headphone monitor behind a plug-in's process call.
#include "plugins/monitor/monitor.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "host/binaural/binaural.h"
#include "host/matrix/matrix_decoder.h"
#include "host/matrix/steering.h"

namespace quadfx::plugin {

namespace {

// Runs the matrix decoder or the headphone monitor on blocks of float samples. Create picks one of
// the two and allocates the buffers; Process then scales the input up to the sample range the host
// code works in, runs the chosen one and scales its feeds back down. Whether the headphone object
// exists decides the path in both Latency and Process. The tables give the names of the outputs in
// port order, which differs from the decoder's own order.
const char *const kDecoderSymbols[] = {"out_l", "out_c", "out_r", "out_rear"};
const char *const kDecoderNames[] = {"Left", "Centre", "Right", "Rear"};
const char *const kDecoderDesignations[] = {"left", "center", "right", "rearCenter"};
const char *const kEarSymbols[] = {"out_l", "out_r"};
const char *const kEarNames[] = {"Left ear", "Right ear"};
const char *const kEarDesignations[] = {"left", "right"};

const MonitorDescription kSpecs[MonitorKinds] = {
    {MonitorKind::Decoder, "decoder", "quadfx decoder",
     "matrix decoder: an encoded stereo pair as left, centre, right and rear feeds", 4,
     kDecoderSymbols, kDecoderNames, kDecoderDesignations},
    {MonitorKind::Headphones, "headphones", "quadfx headphones",
     "headphone monitor: the decoded feeds as loudspeakers around the listener", 2, kEarSymbols,
     kEarNames, kEarDesignations},
};

// FFTW keeps what its planner learnt for the life of its library and frees
// it only in fftw_cleanup, which would end the host's own plans too. A host
// that unloads and loads the plug-in module again would unload FFTW with it
// and leak that each time; kept loaded, FFTW's planner is reused instead.
void KeepFftwLoaded() {
    static void *const kept = dlopen("libfftw3.so.3", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    (void)kept;
}

// The decoder's feeds in DecodedChannel order, the plug-in's in port order.
constexpr int kDecoderPortOf[4] = {0, 2, 1, 3};  // left, right, centre, rear -> L C R Rear

}  // namespace

const MonitorDescription &DescriptionOf(MonitorKind kind) { return kSpecs[static_cast<int>(kind)]; }

const PluginDescription &AboutOf(MonitorKind kind) {
    static const std::array<PluginDescription, MonitorKinds> about = [] {
        std::array<PluginDescription, MonitorKinds> all;
        for (unsigned k = 0; k < MonitorKinds; ++k) {
            const MonitorDescription &d = kSpecs[k];
            all[k].name = d.name;
            all[k].purpose = d.purpose;
            all[k].version = "1.0";
            ControlDescription steering;
            steering.kind = ControlKind::Choice;
            steering.symbol = "steering";
            steering.label = "Steering";
            steering.maximum = 1;
            steering.integer = true;
            steering.defaultValue = Monitor::DefaultSteering(d.kind) == Steering::Active ? 1 : 0;
            steering.entries = {"Passive", "Active"};
            all[k].controls.push_back(steering);
        }
        return all;
    }();
    return about[static_cast<int>(kind)];
}

// NaN reads as 0 and an infinity as full scale, as the operators' plug-ins
// take them; finite input beyond this (sample scale: 48 dB above full
// scale) is clamped to it, so every output stays finite while a hot
// floating-point mix keeps its headroom.
constexpr double InputLimit = 256.0 * 32768.0;
constexpr double FullScale = 32768.0;
// Frames over which a change of steering crossfades.
constexpr uint32_t SteeringFade = 1024;

struct Monitor::Impl {
    MonitorKind kind = MonitorKind::Decoder;
    uint32_t maxBlock = 0;
    uint32_t latency = 0;                          // the larger steering's; the other is delayed to it
    std::vector<double> lt, rt;                    // the input at sample scale
    // Per steering (passive, active): its outputs in port order.
    std::array<std::array<std::vector<double>, 4>, 2> outs;
    MatrixDecoder decoder;
    std::unique_ptr<SteeredDecoder> steered;
    std::array<std::unique_ptr<HeadphoneMonitor>, 2> headphones;
    uint32_t responseFrames = 0;  // the head responses' length
    // The passive steering's outputs late by the latencies' difference, a ring per output.
    std::array<std::vector<double>, 4> lines;
    size_t lineAt = 0;
    Steering steering = Steering::Passive;  // what the output plays
    uint32_t fadeLeft = 0;                   // frames of a crossfade to go
    std::atomic<uint64_t> sanitised{0};
    std::unique_ptr<LevelMeter> meter;       // of the outputs, for a window
    DirectionMeter direction;                // of the active steering, for a window

    // The steered decoder the active steering runs on.
    const SteeredDecoder *Steered() const { return steered ? steered.get() : headphones[1]->Steered(); }

    unsigned Outputs() const { return DescriptionOf(kind).outputs; }
};

std::string SofaFromEnvironment() {
    const char *path = std::getenv("QUADFX_SOFA");
    return path ? path : "";
}

Monitor::Monitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Monitor::~Monitor() = default;

std::unique_ptr<Monitor> Monitor::Create(MonitorKind kind, double rate, uint32_t maxBlock,
                                         const std::string &sofaPath, std::string *why) {
    auto impl = std::make_unique<Impl>();
    impl->kind = kind;
    impl->maxBlock = std::max<uint32_t>(maxBlock, 1);
    impl->lt.resize(impl->maxBlock);
    impl->rt.resize(impl->maxBlock);
    for (auto &steering : impl->outs)
        for (auto &out : steering) out.resize(impl->maxBlock);
    if (!(rate >= 8000 && rate <= 384000)) {
        if (why) *why = std::string("the ") + DescriptionOf(kind).name + " monitor cannot run at " +
                        std::to_string(rate) + " Hz";
        return nullptr;
    }
    const auto sampleRate = static_cast<uint32_t>(rate);
    uint32_t passiveLatency = MatrixDecoder::Latency;
    if (kind == MonitorKind::Headphones) {
        KeepFftwLoaded();
        try {
            const auto responses =
                LoadSpeakerResponses(sofaPath.empty() ? DefaultSofaPath() : sofaPath, sampleRate);
            impl->headphones[0] = std::make_unique<HeadphoneMonitor>(responses, Steering::Passive);
            impl->headphones[1] = std::make_unique<HeadphoneMonitor>(responses, Steering::Active);
            impl->responseFrames = static_cast<uint32_t>(responses.length);
        } catch (const std::exception &e) {
            if (why) *why = e.what();
            return nullptr;
        }
        passiveLatency = impl->headphones[0]->Latency();
        impl->latency = impl->headphones[1]->Latency();
        impl->steering = Steering::Active;
    } else {
        impl->steered = std::make_unique<SteeredDecoder>(FeedLayout(), sampleRate);
        impl->latency = SteeredDecoder::Latency;
    }
    for (auto &line : impl->lines) line.assign(impl->latency - passiveLatency, 0.0);
    impl->meter = std::make_unique<LevelMeter>(rate, DescriptionOf(kind).outputs);
    return std::unique_ptr<Monitor>(new Monitor(std::move(impl)));
}

const MonitorDescription &Monitor::Description() const { return DescriptionOf(impl_->kind); }

uint32_t Monitor::Latency() const { return impl_->latency; }

uint32_t Monitor::Tail() const {
    // A bound: the filters ring on after the latency (the steered path's
    // delay lines within twice it): the rear shifters read twice their delay
    // back; the head responses, the shifters convolved in, ring out in whole
    // partitions of the convolution.
    const uint32_t shifter = 2 * MatrixDecoder::Latency;
    if (!impl_->headphones[0]) return 2 * impl_->latency + shifter;
    const uint32_t partition = std::max<uint32_t>(impl_->headphones[0]->Latency() - MatrixDecoder::Latency, 1);
    return 2 * impl_->latency + (impl_->responseFrames + 2 * shifter + partition - 1) / partition * partition;
}

Steering Monitor::DefaultSteering(MonitorKind kind) {
    return kind == MonitorKind::Headphones ? Steering::Active : Steering::Passive;
}

void Monitor::Reset() {
    Impl &s = *impl_;
    for (auto &h : s.headphones)
        if (h) h->Reset();
    s.decoder.Reset();
    if (s.steered) s.steered->Reset();
    for (auto &line : s.lines) std::fill(line.begin(), line.end(), 0.0);
    s.lineAt = 0;
    s.fadeLeft = 0;
}

uint64_t Monitor::TakeSanitised() { return impl_->sanitised.exchange(0, std::memory_order_acq_rel); }

void Monitor::Process(const float *inLeft, const float *inRight, float *const *outputs, uint32_t n,
                      Steering steering) {
    Impl &s = *impl_;
    if (n > s.maxBlock) {
        // A longer run in pieces of the largest block.
        for (uint32_t at = 0; at < n; at += s.maxBlock) {
            float *piece[4] = {};
            for (unsigned c = 0; c < Description().outputs; ++c) piece[c] = outputs[c] + at;
            Process(inLeft + at, inRight + at, piece, std::min(n - at, s.maxBlock), steering);
        }
        return;
    }
    uint64_t sanitised = 0;
    for (uint32_t i = 0; i < n; ++i) {
        for (int side = 0; side < 2; ++side) {
            const double x = static_cast<double>(side ? inRight[i] : inLeft[i]) * 32768.0;
            double v = x;
            if (!(v == v)) v = 0;
            if (std::isinf(v)) v = v > 0 ? FullScale : -FullScale;
            v = std::clamp(v, -InputLimit, InputLimit);
            sanitised += v != x;
            (side ? s.rt : s.lt)[i] = v;
        }
    }
    if (sanitised) s.sanitised.fetch_add(sanitised, std::memory_order_relaxed);
    const unsigned outputs4 = s.Outputs();
    if (s.kind == MonitorKind::Headphones) {
        for (int k = 0; k < 2; ++k)
            s.headphones[k]->Process(s.lt.data(), s.rt.data(), n, s.outs[k][0].data(), s.outs[k][1].data());
    } else {
        double *passive[4], *active[4];
        for (int c = 0; c < 4; ++c) {
            passive[c] = s.outs[0][kDecoderPortOf[c]].data();
            active[c] = s.outs[1][kDecoderPortOf[c]].data();
        }
        s.decoder.Process(s.lt.data(), s.rt.data(), n, passive);
        s.steered->Process(s.lt.data(), s.rt.data(), n, active);
    }
    // The passive outputs as late as the active ones.
    const size_t lineSize = s.lines[0].size();
    if (lineSize > 0)
        for (uint32_t i = 0; i < n; ++i) {
            for (unsigned c = 0; c < outputs4; ++c) std::swap(s.outs[0][c][i], s.lines[c][s.lineAt]);
            s.lineAt = s.lineAt + 1 == lineSize ? 0 : s.lineAt + 1;
        }
    if (steering != s.steering) {
        s.steering = steering;
        s.fadeLeft = SteeringFade;
    }
    const int now = s.steering == Steering::Active ? 1 : 0;
    for (unsigned c = 0; c < outputs4; ++c) {
        const double *to = s.outs[now][c].data(), *from = s.outs[1 - now][c].data();
        uint32_t fade = s.fadeLeft;
        for (uint32_t i = 0; i < n; ++i) {
            // From the old steering's output to the new one's, linearly.
            double v = to[i];
            if (fade > 0) {
                const double w = static_cast<double>(fade) / SteeringFade;
                v = from[i] * w + to[i] * (1 - w);
                --fade;
            }
            outputs[c][i] = static_cast<float>(v / 32768.0);
        }
    }
    s.fadeLeft = s.fadeLeft > n ? s.fadeLeft - n : 0;
    s.meter->Add(outputs, n);
    const SteeredDecoder *steered = s.Steered();
    const auto at = steered->Direction();
    s.direction.Publish(at[0], at[1], s.steering == Steering::Active ? steered->Dominance() : 0);
}

const LevelMeter &Monitor::Meter() const { return *impl_->meter; }
const DirectionMeter &Monitor::Direction() const { return impl_->direction; }

}  // namespace quadfx::plugin
