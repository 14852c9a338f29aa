// The LV2 part of the matrix encoders. Ports, in index order: the audio
// inputs of the encoder's description (4.0: left, right, centre, surround;
// 5.1: left, right, centre, LFE, rear left, rear right), then Lt and Rt
// out, then the two controls (LFE level, gain, dB), then the window's
// outputs (lv2_ports.h): the levels of the inputs, Lt and Rt, and the
// position probe's sums, written after each run where connected. No
// features needed.
#include <lv2/core/lv2.h>

#include <cstring>
#include <memory>
#include <string>

#include "plugins/encoder/encoder.h"
#include "plugins/lv2/lv2_encoder.h"
#include "plugins/lv2/lv2_ports.h"
#include "plugins/lv2/lv2_uris.h"

namespace {

using quadfx::plugin::DescriptionOf;
using quadfx::plugin::Encoder;
using quadfx::plugin::EncoderControls;
using quadfx::plugin::EncoderKind;
using quadfx::plugin::EncoderKinds;

constexpr uint32_t BlockFrames = 4096;  // the encoder's block; longer host blocks are split

struct EncoderPlugin {
    std::unique_ptr<Encoder> encoder;
    const float *in[quadfx::MaxChannels] = {};
    float *out[2] = {};
    const float *controls[EncoderControls] = {};
    float *levels[quadfx::MaxChannels + 2] = {};       // the window's, where connected
    float *sums[quadfx::lv2::MeasuredSums] = {};
};

EncoderKind KindOf(const LV2_Descriptor *descriptor) {
    const std::string name = descriptor->URI + std::strlen(QUADFX_LV2_URI_PREFIX);
    return name == DescriptionOf(EncoderKind::FourPointZero).name ? EncoderKind::FourPointZero
                                                                   : EncoderKind::FivePointOne;
}

LV2_Handle Instantiate(const LV2_Descriptor *descriptor, double rate, const char *, const LV2_Feature *const *) {
    auto p = std::make_unique<EncoderPlugin>();
    p->encoder = Encoder::Create(KindOf(descriptor), BlockFrames, rate);
    return p->encoder ? p.release() : nullptr;
}

void ConnectPort(LV2_Handle handle, uint32_t port, void *data) {
    auto &p = *static_cast<EncoderPlugin *>(handle);
    const unsigned inputs = p.encoder->Description().inputs;
    if (port < inputs) p.in[port] = static_cast<const float *>(data);
    else if (port < inputs + 2) p.out[port - inputs] = static_cast<float *>(data);
    else if (port < inputs + 2 + EncoderControls) p.controls[port - inputs - 2] = static_cast<const float *>(data);
    else if (port < quadfx::lv2::EncoderFirstLevelPort(inputs) + inputs + 2)
        p.levels[port - quadfx::lv2::EncoderFirstLevelPort(inputs)] = static_cast<float *>(data);
    else if (port < quadfx::lv2::EncoderFirstLevelPort(inputs) + inputs + 2 + quadfx::lv2::MeasuredSums)
        p.sums[port - quadfx::lv2::EncoderFirstLevelPort(inputs) - inputs - 2] = static_cast<float *>(data);
}

void Activate(LV2_Handle handle) { static_cast<EncoderPlugin *>(handle)->encoder->Reset(); }

void Run(LV2_Handle handle, uint32_t frames) {
    auto &p = *static_cast<EncoderPlugin *>(handle);
    for (unsigned c = 0; c < EncoderControls; ++c)
        if (p.controls[c]) p.encoder->SetControl(c, *p.controls[c]);
    p.encoder->Process(p.in, p.out[0], p.out[1], frames);
    const auto db = p.encoder->Meter().Levels();
    for (unsigned c = 0; c < p.encoder->Description().inputs + 2; ++c)
        if (p.levels[c]) *p.levels[c] = static_cast<float>(db[c]);
    const auto sums = p.encoder->Probe().SumsPerFrame();
    for (uint32_t k = 0; k < quadfx::lv2::MeasuredSums; ++k)
        if (p.sums[k]) *p.sums[k] = static_cast<float>(sums[k]);
}

void Cleanup(LV2_Handle handle) { delete static_cast<EncoderPlugin *>(handle); }

const void *ExtensionData(const char *) { return nullptr; }

struct Descriptors {
    std::string uris[EncoderKinds];
    LV2_Descriptor list[EncoderKinds];
    Descriptors() {
        for (unsigned k = 0; k < EncoderKinds; ++k) {
            uris[k] = std::string(QUADFX_LV2_URI_PREFIX) + DescriptionOf(static_cast<EncoderKind>(k)).name;
            list[k] = LV2_Descriptor{uris[k].c_str(), Instantiate, ConnectPort, Activate, Run, nullptr,
                                     Cleanup, ExtensionData};
        }
    }
};

}  // namespace

const LV2_Descriptor *EncoderDescriptor(uint32_t index) {
    static const Descriptors descriptors;
    return index < EncoderKinds ? &descriptors.list[index] : nullptr;
}
