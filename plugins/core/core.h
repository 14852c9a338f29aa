// The plug-in core: one deliverable presented as a real-time plug-in, for
// any plug-in standard. A standard's part (plugins/lv2, ...) only maps its
// ports, events and worker onto this.
//
// What it does for every standard:
// - describes the plug-in from the deliverable's descriptor and the
//   catalogue: one control per gadget, and a span control for operators
//   whose output moves over their span;
// - turns host floats into the deliverable's 16-bit samples (rounded,
//   clamped, clips counted) and its output back into floats (s / 32768);
// - above 65535 Hz runs the deliverable at a half, a quarter, ... of the
//   host's rate through a resampler and reports the latency;
// - a changed control means a new instance: it is started off the audio
//   thread (the standard's worker), brought to the position the running one
//   has reached, swapped in at a frame boundary and crossfaded;
// - follows the host's transport where the host sends it;
// - in Process allocates nothing, takes no lock and makes no system call.
#ifndef QUADFX_PLUGINS_CORE_H
#define QUADFX_PLUGINS_CORE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/engine/engine.h"

namespace quadfx::plugin {

// ---- description --------------------------------------------------------------

enum class ControlKind {
    Slider,  // an integer slider gadget
    Choice,  // a choice gadget: whole numbers 0..entries-1
    Span,    // the span in seconds, for operators that move over it
};

struct ControlDescription {
    ControlKind kind = ControlKind::Slider;
    std::string symbol;                // a C identifier made of the label: "towards_left"
    std::string label;                 // the catalogue's label: "Towards left"
    std::string unit;                  // the catalogue's unit text ("%", "ms", "dB", "°"); "s" for the span
    float minimum = 0;
    float maximum = 0;
    float defaultValue = 0;
    bool integer = true;               // whole numbers only (all but the span)
    bool logarithmic = false;          // hosts move it on a logarithmic scale (the span)
    std::vector<std::string> entries;  // a choice's entry texts, by index
    int gadget = -1;                   // index into Operator::gadgets; -1 for the span
};

// What hosts file a plug-in under.
enum class PluginKind {
    Spatial,  // the panners
    Reverb,   // quadverb
    Delay,    // quadechomid, quadechotwin
    Mixer,    // quadrebalance, quadspread
};

struct PluginDescription {
    std::string name;     // the deliverable's name: "quadplace"
    PluginKind kind = PluginKind::Spatial;  // what hosts file it under
    std::string purpose;  // the catalogue's one line
    std::string version;  // the deliverable's short version: "1.1 2018/09/13"
    bool moving = false;  // its output depends on the position in its span
    std::vector<ControlDescription> controls;
};

// True for the operators whose output changes over their span (glides,
// arcs, circles, figures of eight, random wandering).
bool MovesOverSpan(const std::string &name);

// What an operator is filed under, by its name.
PluginKind KindOfOperator(const std::string &name);

PluginDescription DescribePlugin(const Operator &op);

// Where value sits on the scale hosts move the control on: its logarithm
// (base 10) for a logarithmic control, the value itself otherwise. CLAP
// parameters are on this scale; VST3 normalises it linearly.
double ScaleOf(const ControlDescription &control, double value);
// The value at a point of that scale (for a logarithmic control a float,
// as the core holds controls).
double ValueAtScale(const ControlDescription &control, double scaled);

// The highest host rate a plug-in starts at: the resampler's latency is
// measured exactly up to it (at 384 kHz and above its delay is no longer
// the impulse's peak), so a higher rate is refused rather than misreported.
constexpr double MaxHostRate = 192000;

// The default span of a moving operator, in seconds, and its range.
constexpr float DefaultSpanSeconds = 10;
constexpr float MinSpanSeconds = 0.1f;
constexpr float MaxSpanSeconds = 3600;

// ---- deliverables ----------------------------------------------------------------

// The deliverable at path, loaded once per process and kept loaded to its
// end (every plug-in instance of it shares the one library, and a library
// unloaded under a thread it left running would crash the host). Null with
// *why when it will not load.
const Operator *SharedOperator(const std::string &path, std::string *why);

// ---- work off the audio thread ----------------------------------------------

class Core;
struct Prepared;  // an instance made ready by the worker

// A message between the audio thread and the worker; copied by value.
struct WorkMessage {
    enum Kind : uint32_t {
        Prepare,  // audio → worker: start an instance for these settings
        Ready,    // worker → audio: the result of a Prepare
        Retire,   // audio → worker: end and free an instance
        Report,   // audio → worker: clip counts to log
    };
    Kind kind = Prepare;
    uint32_t generation = 0;   // which Prepare a Ready answers
    int32_t values[GadgetSlots] = {};
    uint64_t spanFrames = 0;   // the span at the deliverable's rate
    uint64_t join = 0;         // the stream frame it is first fed
    uint64_t position = 0;     // with exactJoin: its position in the span there
    bool exactJoin = false;    // join and position as given (else the worker finds
                               // a join far enough ahead and the position there)
    bool atRoll = false;       // join when the host's transport starts rolling
    bool cut = false;          // take over without a crossfade
    Prepared *prepared = nullptr;  // Ready, Retire
    uint64_t clipped = 0;      // Report: input samples clipped since the last report
};

// How a standard's part reaches its worker.
struct WorkQueue {
    void *context = nullptr;
    // Audio thread: hands a message to the worker; false when it cannot.
    // Null: there is no worker, and the core does the work in place (an
    // offline host; not real-time safe).
    bool (*schedule)(void *context, const WorkMessage &message) = nullptr;
};

// Where the core's messages go (the standard's log); any thread but audio.
struct LogSink {
    void *context = nullptr;
    void (*error)(void *context, const char *line) = nullptr;
    void (*note)(void *context, const char *line) = nullptr;
};

// The host's transport at the start of a block, where the host says it.
struct Transport {
    bool known = false;    // the host sent a position
    bool rolling = false;  // playing (speed not 0)
    int64_t frame = 0;     // the timeline frame of the block's first frame, host rate
};

// ---- the plug-in ----------------------------------------------------------------

class Core {
public:
    // Loads nothing: op must outlive the core. Prepares everything Process
    // needs for blocks of up to maxBlock frames at hostRate and starts the
    // first instance with the defaults. Null with *why on failure (the
    // rate or memory); a deliverable that refuses to start is not a failure:
    // the core then stays silent and logs why.
    // initial: the control values to start with (by index into
    // Description().controls; null or short: the defaults).
    static std::unique_ptr<Core> Create(const Operator &op, double hostRate, uint32_t maxBlock,
                                        const WorkQueue &work, const LogSink &log,
                                        std::string *why, const std::vector<float> *initial = nullptr);
    ~Core();

    const PluginDescription &Description() const { return description_; }

    // Control values by index into Description().controls; read at the next block.
    void SetControl(size_t index, float value);

    // Frames the output lags the input (the resampler's delay; 0 at rates
    // the deliverable runs at itself).
    uint32_t Latency() const { return latency_; }

    // The deliverable's rate (the host's, or a half, a quarter, ...).
    uint32_t OperatorRate() const { return operatorRate_; }

    // Audio thread. n <= maxBlock; input and output may be the same memory.
    void Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight,
                 uint32_t n, const Transport &transport);

    // Worker thread: does what the message asks; a Prepare is answered
    // through respond (the standard's way back to the audio thread).
    void Work(const WorkMessage &message, void (*respond)(void *context, const WorkMessage &),
              void *respondContext);

    // Audio thread: a worker's answer.
    void TakeResponse(const WorkMessage &message);

private:
    struct Impl;
    explicit Core(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    PluginDescription description_;
    uint32_t latency_ = 0;
    uint32_t operatorRate_ = 0;
};

}  // namespace quadfx::plugin

#endif
