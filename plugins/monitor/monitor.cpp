// The decoder and the headphone monitor behind a plug-in's process call.
#include "plugins/monitor/monitor.h"

#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include "host/binaural/binaural.h"
#include "host/matrix/matrix_decoder.h"

namespace quadfx::plugin {

namespace {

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

struct Monitor::Impl {
    MonitorKind kind = MonitorKind::Decoder;
    uint32_t maxBlock = 0;
    std::vector<double> lt, rt;                    // the input at sample scale
    std::vector<double> feeds[4];                  // the decoder's, or the two ears
    MatrixDecoder decoder;
    std::unique_ptr<HeadphoneMonitor> headphones;
    uint32_t responseFrames = 0;                   // the head responses' length
};

Monitor::Monitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Monitor::~Monitor() = default;

std::unique_ptr<Monitor> Monitor::Create(MonitorKind kind, double rate, uint32_t maxBlock,
                                         const std::string &sofaPath, std::string *why) {
    auto impl = std::make_unique<Impl>();
    impl->kind = kind;
    impl->maxBlock = std::max<uint32_t>(maxBlock, 1);
    impl->lt.resize(impl->maxBlock);
    impl->rt.resize(impl->maxBlock);
    for (auto &f : impl->feeds) f.resize(impl->maxBlock);
    if (kind == MonitorKind::Headphones) {
        KeepFftwLoaded();
        if (!(rate >= 8000 && rate <= 384000)) {
            if (why) *why = "the headphone monitor cannot run at " + std::to_string(rate) + " Hz";
            return nullptr;
        }
        try {
            const auto responses = LoadSpeakerResponses(sofaPath.empty() ? DefaultSofaPath() : sofaPath,
                                                        static_cast<uint32_t>(rate));
            impl->headphones = std::make_unique<HeadphoneMonitor>(responses);
            impl->responseFrames = static_cast<uint32_t>(responses.length);
        } catch (const std::exception &e) {
            if (why) *why = e.what();
            return nullptr;
        }
    }
    return std::unique_ptr<Monitor>(new Monitor(std::move(impl)));
}

const MonitorDescription &Monitor::Description() const { return DescriptionOf(impl_->kind); }

uint32_t Monitor::Latency() const {
    return impl_->headphones ? impl_->headphones->Latency() : MatrixDecoder::Latency;
}

uint32_t Monitor::Tail() const {
    // The rear shifter reads twice its delay back. The headphones' responses
    // hold it convolved in, and the partitioned convolution rings out in
    // whole partitions after its latency.
    const uint32_t shifter = 2 * MatrixDecoder::Latency;
    if (!impl_->headphones) return shifter;
    const uint32_t latency = impl_->headphones->Latency();
    const uint32_t partition = std::max<uint32_t>(latency - MatrixDecoder::Latency, 1);
    return latency + (impl_->responseFrames + shifter + partition - 1) / partition * partition;
}

void Monitor::Reset() {
    if (impl_->headphones) impl_->headphones->Reset();
    else impl_->decoder.Reset();
}

void Monitor::Process(const float *inLeft, const float *inRight, float *const *outputs, uint32_t n) {
    Impl &s = *impl_;
    if (n > s.maxBlock) {
        // A longer run in pieces of the largest block.
        for (uint32_t at = 0; at < n; at += s.maxBlock) {
            float *piece[4] = {};
            for (unsigned c = 0; c < Description().outputs; ++c) piece[c] = outputs[c] + at;
            Process(inLeft + at, inRight + at, piece, std::min(n - at, s.maxBlock));
        }
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        s.lt[i] = static_cast<double>(inLeft[i]) * 32768.0;
        s.rt[i] = static_cast<double>(inRight[i]) * 32768.0;
    }
    if (s.headphones) {
        s.headphones->Process(s.lt.data(), s.rt.data(), n, s.feeds[0].data(), s.feeds[1].data());
        for (int ear = 0; ear < 2; ++ear)
            for (uint32_t i = 0; i < n; ++i) outputs[ear][i] = static_cast<float>(s.feeds[ear][i] / 32768.0);
        return;
    }
    double *const feeds[4] = {s.feeds[0].data(), s.feeds[1].data(), s.feeds[2].data(), s.feeds[3].data()};
    s.decoder.Process(s.lt.data(), s.rt.data(), n, feeds);
    for (int c = 0; c < 4; ++c) {
        float *out = outputs[kDecoderPortOf[c]];
        for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<float>(s.feeds[c][i] / 32768.0);
    }
}

}  // namespace quadfx::plugin
