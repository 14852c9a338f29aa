// A finished multichannel mix (4.0, quad, 5.0, 5.1, 7.1) folded into a
// 4-2-4 matrix-encoded pair (Lt, Rt). Each channel is a source at its
// loudspeaker's place in the listening square and is encoded as the fixed
// panner places a source there (common/panner/panner_law.h), in double
// throughout: the pair is the sum of what each channel alone gives, rounded
// only by the caller. The LFE channel, which has no place, goes into both
// outputs at a gain of its own.
//
// Channels at the same x share the rear gains, so their rear parts are
// summed before one phase shifter: at most three shifters run (x = 0, 0.5,
// 1), two for 5.1 and quad, one for 4.0. As in every panner, the rear parts
// reach the outputs through the 511-tap shifter and so lag the front parts
// by 256 samples; nothing else is delayed.
//
// The encoder streams: any number of frames per call, its state carried
// from call to call. Process allocates nothing, takes no lock and makes no
// system call, so a plug-in's process call may use it. The shifter sums run
// many outputs at a time in vector lanes, each output's sum in the
// per-sample order: every instruction set gives the same bits.
#ifndef QUADFX_MATRIX_ENCODER_H
#define QUADFX_MATRIX_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/isa/isa.h"

namespace quadfx {

// The loudspeakers a channel of a surround mix can feed.
enum class Speaker : uint8_t {
    FrontLeft,
    FrontRight,
    FrontCentre,
    Lfe,
    BackLeft,
    BackRight,
    FrontLeftOfCentre,
    FrontRightOfCentre,
    BackCentre,
    SideLeft,
    SideRight,
};

// Where a loudspeaker stands, as the fixed panner's two settings: towards
// the left (100 left edge, -100 right edge) and towards the front (100
// front edge, -100 rear edge), in whole percent. The LFE has no place.
struct SpeakerPlace {
    int32_t towardsLeft;   // -100 .. 100
    int32_t towardsFront;  // -100 .. 100
};
SpeakerPlace PlaceOf(Speaker speaker);

// "FL", "FR", "FC", "LFE", "BL", "BR", "FLC", "FRC", "BC", "SL", "SR".
const char *SpeakerName(Speaker speaker);

// A channel order with a name.
struct ChannelLayout {
    const char *name;               // "4.0", "quad", "5.1", ...
    std::vector<Speaker> speakers;  // in channel order
};

// The layouts `--layout` names: 4.0 (FL FR FC BC), quad (FL FR BL BR), 5.0,
// 5.1 (FL FR FC [LFE] BL BR), 5.0-side, 5.1-side (SL SR for BL BR) and 7.1
// (FL FR FC LFE BL BR SL SR).
const std::vector<ChannelLayout> &NamedLayouts();

// The layout called name (exactly), or null.
const ChannelLayout *LayoutNamed(const std::string &name);

// The name of the named layout with exactly these speakers in this order,
// else the speakers' names joined by spaces.
std::string DescribeSpeakers(const std::vector<Speaker> &speakers);

// "4.0|quad|5.0|5.1|5.0-side|5.1-side|7.1"
std::string LayoutChoices();

// Channels an encoder takes at most: 7.1.
constexpr size_t MaxChannels = 8;

// The default gain of the LFE into each output: -3 dB.
constexpr double DefaultLfeDb = -3.0;

struct ShifterJob;

class MatrixEncoder {
public:
    // channels: the speaker of each input channel, each at most once (an
    // LFE too). isa: the vector set of the shifter sums; where the
    // processor lacks it, the per-sample form runs (the same bits).
    explicit MatrixEncoder(const std::vector<Speaker> &channels, VectorIsa isa = VectorIsaChosen());
    ~MatrixEncoder();
    MatrixEncoder(const MatrixEncoder &) = delete;
    MatrixEncoder &operator=(const MatrixEncoder &) = delete;

    // Linear gains: the LFE into each output (0 drops it), and the one on
    // both outputs. Real-time safe; they apply from the next Process.
    void SetLfeGain(double gain) { lfeGain_ = gain; }
    void SetGain(double gain) { gain_ = gain; }

    // Encodes n frames: in[c] holds n samples of channel c at sample scale
    // (full scale 32768), lt and rt receive n values each, unclamped.
    void Process(const double *const *in, size_t n, double *lt, double *rt);

    // Back to silence, as constructed.
    void Reset();

    // Frames one pass takes; longer calls go in such pieces.
    static constexpr uint32_t Chunk = 256;

    // The element-wise steps of one instruction set (internal).
    struct StepSet;

private:
    struct Column;
    struct Group;
    void Chunked(const double *const *in, size_t n, double *lt, double *rt);

    std::vector<Column> columns_;      // the placed channels
    std::vector<Group> groups_;        // channels by x
    int lfe_ = -1;                     // the LFE's channel, or -1
    double lfeGain_;
    double gain_ = 1.0;
    std::vector<double> coefficients_;  // the panners' shifter c[0..510]
    std::vector<uint32_t> live_;        // its taps that are not zero
    void (*sums_)(const ShifterJob &job);
    const StepSet *steps_;              // chosen with the shifter's set
};

}  // namespace quadfx

#endif
