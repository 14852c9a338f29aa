// The matrix encoder behind a plug-in's process call.
#include "plugins/encoder/encoder.h"

#include <algorithm>
#include <cmath>

namespace quadfx::plugin {

namespace {

using S = Speaker;

// The symbols, names and designations of a kind are parallel arrays: entry c of each belongs to
// input c, in the order of the speakers listed in kSpecs. A change of order has to be made in all
// of them together.
const char *const kSymbols40[] = {"in_l", "in_r", "in_c", "in_s"};
const char *const kNames40[] = {"Left", "Right", "Centre", "Surround"};
const char *const kDesignations40[] = {"left", "right", "center", "rearCenter"};
const char *const kSymbols51[] = {"in_l", "in_r", "in_c", "in_lfe", "in_rl", "in_rr"};
const char *const kNames51[] = {"Left", "Right", "Centre", "LFE", "Rear left", "Rear right"};
const char *const kDesignations51[] = {"left", "right", "center", "lowFrequencyEffects", "rearLeft", "rearRight"};

ControlDescription DbControl(const char *symbol, const char *label, float minimum, float maximum, float value) {
    ControlDescription c;
    c.symbol = symbol;
    c.label = label;
    c.unit = "dB";
    c.minimum = minimum;
    c.maximum = maximum;
    c.defaultValue = value;
    c.integer = false;
    return c;
}

// The LFE's range reaches down to where it is dropped; the gain leaves
// headroom for a loud mix.
std::vector<ControlDescription> Controls() {
    // SetControl indexes this list by control number, so the order has to match EncoderLfeControl
    // (0) and EncoderGainControl (1).
    return {DbControl("lfe", "LFE level", -60, 12, static_cast<float>(DefaultLfeDb)),
            DbControl("gain", "Gain", -24, 12, 0)};
}

// DescriptionOf uses the kind's enum value as index, so the entries stand in the order of
// EncoderKind. The input count has to equal the number of speakers, because Create compares a
// layout against it.
const EncoderDescription kSpecs[EncoderKinds] = {
    {EncoderKind::FourPointZero, "encoder-4.0", "quadfx encoder 4.0",
     "matrix encoder: a 4.0 mix (left, right, centre, surround) as an encoded stereo pair", 4,
     {S::FrontLeft, S::FrontRight, S::FrontCentre, S::BackCentre}, kSymbols40, kNames40, kDesignations40},
    {EncoderKind::FivePointOne, "encoder-5.1", "quadfx encoder 5.1",
     "matrix encoder: a 5.1 mix (left, right, centre, LFE, rear left, rear right) as an encoded stereo pair", 6,
     {S::FrontLeft, S::FrontRight, S::FrontCentre, S::Lfe, S::BackLeft, S::BackRight}, kSymbols51, kNames51,
     kDesignations51},
};

}  // namespace

const EncoderDescription &DescriptionOf(EncoderKind kind) { return kSpecs[static_cast<int>(kind)]; }

// Freed with the module that carries it, when a host unloads it.
const PluginDescription &AboutOf(EncoderKind kind) {
    // Built on the first call and kept. Constructing an Encoder already gets here through
    // SetControl, so later calls from the audio thread find the list ready and allocate nothing.
    static const std::vector<PluginDescription> about = [] {
        std::vector<PluginDescription> all(EncoderKinds);
        for (unsigned k = 0; k < EncoderKinds; ++k) {
            all[k].name = kSpecs[k].name;
            all[k].purpose = kSpecs[k].purpose;
            all[k].version = "1.0";
            all[k].controls = Controls();
        }
        return all;
    }();
    return about[static_cast<int>(kind)];
}

// A block size of 0 becomes 1, as Process steps by maxBlock_ and would otherwise never advance.
// The meter gets two channels more than there are inputs, for Lt and Rt: 6 for 4.0, 8 for 5.1.
Encoder::Encoder(EncoderKind kind, const std::vector<Speaker> &speakers, uint32_t maxBlock, double rate)
    : kind_(kind),
      maxBlock_(std::max<uint32_t>(maxBlock, 1)),
      encoder_(speakers),
      in_(speakers.size(), std::vector<double>(maxBlock_)),
      lt_(maxBlock_),
      rt_(maxBlock_),
      meter_(rate, static_cast<unsigned>(speakers.size()) + 2),
      probe_(rate) {
    for (unsigned c = 0; c < EncoderControls; ++c) {
        // NaN equals nothing, so SetControl cannot take the default for an unchanged value and
        // return before the gain reaches encoder_.
        values_[c] = NAN;  // so that the default is taken
        SetControl(c, AboutOf(kind).controls[c].defaultValue);
    }
}

std::unique_ptr<Encoder> Encoder::Create(EncoderKind kind, uint32_t maxBlock, double rate) {
    return Create(kind, DescriptionOf(kind).speakers, maxBlock, rate);
}

std::unique_ptr<Encoder> Encoder::Create(EncoderKind kind, const std::vector<Speaker> &speakers,
                                         uint32_t maxBlock, double rate) {
    // Only the number of speakers is checked, not which they are. Written as a negation, the rate
    // test refuses NaN as well as zero and negative rates.
    if (speakers.size() != DescriptionOf(kind).inputs || !(rate > 0)) return nullptr;
    return std::unique_ptr<Encoder>(new Encoder(kind, speakers, maxBlock, rate));
}

// An unknown control or a NaN is ignored and the previous setting stays.
void Encoder::SetControl(unsigned control, float db) {
    if (control >= EncoderControls || !(db == db)) return;
    const ControlDescription &c = AboutOf(kind_).controls[control];
    db = std::clamp(db, c.minimum, c.maximum);
    // Hosts may pass the same value before every block; this spares the power and the encoder call
    // then.
    if (db == values_[control]) return;
    values_[control] = db;
    // Decibels to an amplitude factor: 0 dB gives 1, -6 dB about 0.501, 12 dB about 3.98.
    const double gain = std::pow(10.0, static_cast<double>(db) / 20);
    // At -60 dB the LFE's factor is exactly 0 instead of 0.001. The output gain has no such step:
    // its minimum of -24 dB still passes about 0.063.
    if (control == EncoderLfeControl)
        encoder_.SetLfeGain(db <= c.minimum ? 0.0 : gain);
    else
        encoder_.SetGain(gain);
}

void Encoder::Process(const float *const *inputs, float *lt, float *rt, uint32_t n) {
    const size_t channels = in_.size();
    const double *in[MaxChannels];
    for (size_t c = 0; c < channels; ++c) in[c] = in_[c].data();
    // With maxBlock_ 4096, a call of 10000 frames runs as 4096, 4096 and 1808; with n 0 nothing is
    // encoded.
    for (uint32_t at = 0; at < n; at += maxBlock_) {
        const uint32_t m = std::min(n - at, maxBlock_);
        for (size_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < m; ++i) in_[c][i] = static_cast<double>(inputs[c][at + i]) * 32768.0;
        encoder_.Process(in, m, lt_.data(), rt_.data());
        for (uint32_t i = 0; i < m; ++i) {
            // Undoes the input scaling, where 0.5 became 16384. Nothing is clamped here, so a loud
            // mix can leave above 1.0.
            lt[at + i] = static_cast<float>(lt_[i] / 32768.0);
            rt[at + i] = static_cast<float>(rt_[i] / 32768.0);
        }
    }
    // The meters: the inputs, then the outputs.
    const float *metered[LevelMeter::MaxChannels];
    for (size_t c = 0; c < channels; ++c) metered[c] = inputs[c];
    // Lt and Rt follow the last input, at 4 and 5 for 4.0; the LV2 part reads the levels by the
    // same indices.
    metered[channels] = lt;
    metered[channels + 1] = rt;
    meter_.Add(metered, n);
    probe_.Add(lt, rt, n);
}

}  // namespace quadfx::plugin
