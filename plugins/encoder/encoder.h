// The matrix encoder as plug-ins: a 4.0 (left, right, centre, surround) or
// 5.1 (left, right, centre, LFE, rear left, rear right) bus in, the
// encoded stereo pair out, as `quadfx encode` gives it. Two settings, the
// LFE's level and the output gain. They are the host's own code, not
// operators. Create allocates; Process allocates nothing, takes no lock and
// makes no system call.
#ifndef QUADFX_PLUGINS_ENCODER_H
#define QUADFX_PLUGINS_ENCODER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "host/matrix/matrix_encoder.h"
#include "plugins/core/core.h"
#include "plugins/meter/level_meter.h"
#include "plugins/meter/position_probe.h"

namespace quadfx::plugin {

enum class EncoderKind { FourPointZero, FivePointOne };
constexpr unsigned EncoderKinds = 2;

// The LFE's level into each output, dB; at its minimum the LFE is dropped.
constexpr unsigned EncoderLfeControl = 0;
// The gain on both outputs, dB.
constexpr unsigned EncoderGainControl = 1;
constexpr unsigned EncoderControls = 2;

struct EncoderDescription {
    EncoderKind kind;
    const char *name;                       // "encoder-4.0", "encoder-5.1": LV2 URI, CLAP id and VST3 class id are made of it
    const char *title;                      // "quadfx encoder 4.0", "quadfx encoder 5.1": the name hosts list
    const char *purpose;                    // one line
    unsigned inputs;                        // 4 or 6
    std::vector<Speaker> speakers;          // of each input, in port order
    const char *const *inputSymbols;        // one per input
    const char *const *inputNames;
    const char *const *inputDesignations;   // LV2 port-group channel of each
};

const EncoderDescription &DescriptionOf(EncoderKind kind);

// The plug-in as the standards' parts describe one: name, purpose, version
// and the two controls (symbols "lfe" and "gain", unit dB, not whole numbers).
const PluginDescription &AboutOf(EncoderKind kind);

class Encoder {
public:
    // speakers: those of the description, or another layout of as many
    // channels (a host's quad bus for the 4.0 plug-in); rate: the host's,
    // for the window's meters.
    static std::unique_ptr<Encoder> Create(EncoderKind kind, uint32_t maxBlock, double rate = 48000);
    static std::unique_ptr<Encoder> Create(EncoderKind kind, const std::vector<Speaker> &speakers,
                                           uint32_t maxBlock, double rate = 48000);

    const EncoderDescription &Description() const { return DescriptionOf(kind_); }

    // A setting's value in dB, clamped to its range; applies from the next
    // Process. Real-time safe.
    void SetControl(unsigned control, float db);
    float Control(unsigned control) const { return values_[control]; }

    // n frames (any n: longer calls go in pieces of maxBlock); inputs in the
    // description's order, full scale 1.0.
    void Process(const float *const *inputs, float *lt, float *rt, uint32_t n);

    // Back to silence, as created.
    void Reset() {
        encoder_.Reset();
        probe_.Reset();
    }

    // For a window, any thread: the inputs' levels (the description's
    // order), then Lt's and Rt's; and the position the output puts its
    // sound at, measured as an operator's plug-in measures its own.
    const LevelMeter &Meter() const { return meter_; }
    const PositionProbe &Probe() const { return probe_; }

private:
    Encoder(EncoderKind kind, const std::vector<Speaker> &speakers, uint32_t maxBlock, double rate);
    EncoderKind kind_;
    uint32_t maxBlock_;
    MatrixEncoder encoder_;
    float values_[EncoderControls];
    std::vector<std::vector<double>> in_;  // the inputs at sample scale
    std::vector<double> lt_, rt_;
    LevelMeter meter_;
    PositionProbe probe_;
};

}  // namespace quadfx::plugin

#endif
