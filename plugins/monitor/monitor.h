// The two listening aids as plug-ins for the master bus: the matrix decoder
// (an encoded stereo pair in, left, centre, right and rear out, as
// `quadfx decode` gives them) and the headphone monitor (the four feeds
// played by virtual loudspeakers around the listener, as
// `quadfx decode --headphones` gives them). They are the host's own code,
// not operators. Set-up allocates; Process allocates nothing, takes no lock
// and makes no system call.
#ifndef QUADFX_PLUGINS_MONITOR_H
#define QUADFX_PLUGINS_MONITOR_H

#include <cstdint>
#include <memory>
#include <string>

#include "host/matrix/steering.h"
#include "plugins/core/core.h"
#include "plugins/meter/direction_meter.h"
#include "plugins/meter/level_meter.h"

namespace quadfx::plugin {

enum class MonitorKind { Decoder, Headphones };

struct MonitorDescription {
    MonitorKind kind;
    const char *name;        // "decoder", "headphones": LV2 URI, CLAP id and VST3 class id are made of it
    const char *title;       // "quadfx decoder", "quadfx headphones": the name hosts list
    const char *purpose;     // one line
    unsigned outputs;        // 4 or 2
    const char *const *outputSymbols;  // one per output, in port order
    const char *const *outputNames;
    const char *const *outputDesignations;  // port-group channel of each
};

const MonitorDescription &DescriptionOf(MonitorKind kind);
constexpr unsigned MonitorKinds = 2;

// The plug-in as the standards' parts describe one: name, purpose, version
// and its one control, Steering (symbol "steering", a choice of Passive
// and Active, the default DefaultSteering's).
const PluginDescription &AboutOf(MonitorKind kind);

// The SOFA file the headphone plug-ins load when their host offers no way
// to name one: $QUADFX_SOFA, or empty (the set libmysofa ships).
std::string SofaFromEnvironment();

class Monitor {
public:
    // sofaPath: the responses of the headphone monitor; empty for the set
    // libmysofa ships. Null with *why when the rate or the file cannot be used.
    static std::unique_ptr<Monitor> Create(MonitorKind kind, double rate, uint32_t maxBlock,
                                           const std::string &sofaPath, std::string *why);
    ~Monitor();

    const MonitorDescription &Description() const;
    // Frames the outputs lag the input.
    uint32_t Latency() const;
    // Frames after the last non-silent input frame during which the outputs
    // can still sound: the rear shifter's length, and the head responses'.
    uint32_t Tail() const;
    // Any n (longer than maxBlock: in pieces); outputs in MonitorDescription's order (decoder: left,
    // centre, right, rear; headphones: left ear, right ear). Both steerings
    // run all the time, the passive one delayed to the active one's latency;
    // a change of steering crossfades over 1024 frames. Input that is NaN
    // reads as 0, an infinity as full scale, a finite value beyond 48 dB
    // above full scale as that limit: every output is finite.
    void Process(const float *inLeft, const float *inRight, float *const *outputs, uint32_t n,
                 Steering steering);
    // The Steering control's default: the decoder passive, as quadfx decode;
    // the headphones active, as quadfx decode --headphones.
    static Steering DefaultSteering(MonitorKind kind);
    // Input samples replaced since the last call (for a log line off the audio thread).
    uint64_t TakeSanitised();
    // Back to a fresh monitor's state (the host's reset, re-activation);
    // allocates nothing.
    void Reset();

    // For a window, any thread: the outputs' levels (MonitorDescription's
    // order), and the direction the active steering follows (none while
    // the output plays the passive one).
    const LevelMeter &Meter() const;
    const DirectionMeter &Direction() const;

private:
    struct Impl;
    explicit Monitor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quadfx::plugin

#endif
