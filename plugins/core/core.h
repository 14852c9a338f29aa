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
//   thread (the standard's worker) for a frame a little ahead, brought to
//   its position in the span there, swapped in at that frame and crossfaded;
// - follows the host's transport where the host's positions make sense, and
//   its own count where they do not;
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
// arcs, circles, figures of eight, random wandering): the registry's
// `moving` (host/catalogue).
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

// The deliverable runs at the host's rate divided by this: 1, or the
// smallest power of two that brings the rate to 65535 Hz or below.
uint32_t DivisorFor(double hostRate);

// The default span of a moving operator, in seconds, and its range.
constexpr float DefaultSpanSeconds = 10;
constexpr float MinSpanSeconds = 0.1f;
constexpr float MaxSpanSeconds = 3600;

// ---- deliverables ----------------------------------------------------------------

// The deliverable at path, loaded once while this module is loaded (every
// plug-in instance of it shares the one library). The library itself stays
// mapped to the process's end (one unloaded under a thread it left running
// would crash the host); when the module is unloaded, the deliverable's
// gadgets get their defaults back, so a new load starts from them. Null
// with *why when it will not load.
const Operator *SharedOperator(const std::string &path, std::string *why);

// ---- work off the audio thread ----------------------------------------------

// What the core hands the standard's worker: always the same few bytes
// (WakeMessage()), which only say "look at the core's requests". The request
// itself (settings, position, generation) lives in the core, so a host that
// queues the pointer instead of a copy, or calls the work on the spot, reads
// valid memory whenever it gets to it, and many requests in a row coalesce
// into the newest.
struct WakeToken {
    uint32_t magic;  // WakeMagic
    uint32_t size;   // sizeof(WakeToken)
};
constexpr uint32_t WakeMagic = 0x71667721;  // "qfw!"
const WakeToken &WakeMessage();

// How a standard's part reaches its worker.
struct WorkQueue {
    void *context = nullptr;
    // Audio thread: asks the worker to call Core::Work with these bytes;
    // false when it cannot (the core asks again next block). Null: no
    // worker, the core does its work on the spot (an offline host).
    bool (*schedule)(void *context, uint32_t size, const void *data) = nullptr;
};

// Where the core's messages go (the standard's log); any thread but audio.
// A line is always passed as data, never as a format.
struct LogSink {
    void *context = nullptr;
    void (*error)(void *context, const char *line) = nullptr;
    void (*note)(void *context, const char *line) = nullptr;
};

// The host's transport at the start of a run of frames, where the host says it.
struct Transport {
    bool known = false;    // the host sent a position
    bool rolling = false;  // playing (speed not 0)
    int64_t frame = 0;     // the timeline frame of the run's first frame, host rate
};

// ---- the plug-in ----------------------------------------------------------------

class ControlStore;  // plugins/core/controls.h

struct CoreSetup {
    double hostRate = 48000;
    uint32_t maxBlock = 4096;             // the longest run Process is given at once (longer ones are split)
    WorkQueue work;                       // the standard's worker; schedule null: offline, work on the spot
    LogSink log;
    const ControlStore *controls = nullptr;  // the host's values, read at every block; must outlive the core
    bool concurrentWorker = false;        // the worker runs beside the audio thread, not between its
                                          // cycles: the first block may wait for it
};

class Core {
public:
    // Loads nothing: op and setup.controls must outlive the core. Prepares
    // everything Process needs and starts the first instance with the
    // store's values as they are now, so they hold from the first frame.
    // Null with *why on failure (the rate or memory); a deliverable that
    // refuses to start is not a failure: the core then stays silent and logs why.
    static std::unique_ptr<Core> Create(const Operator &op, const CoreSetup &setup, std::string *why);
    ~Core();  // the worker must not run any more

    const PluginDescription &Description() const { return description_; }

    // Frames the output lags the input (the resampler's delay; 0 at rates
    // the deliverable runs at itself).
    uint32_t Latency() const { return latency_; }

    // Audio thread. Offline: the work is done on the spot and a change lands
    // on the frame it is asked for (a host's export or bounce).
    void SetOffline(bool offline);

    // Audio thread. Any n (longer runs are split); input and output may be
    // the same memory, and null input is silence. transport: what the host
    // says at the run's first frame, or null when it says nothing new (the
    // core carries its last word on by the frames run).
    void Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                 const Transport *transport);

    // Audio thread: from the next frame on, the output of a fresh instance
    // (the first block after it waits for the worker where one is needed).
    void Reset();

    // The standard's worker thread (or the audio thread of a host that works
    // on the spot): does what the core's requests ask. data and size are what
    // the core scheduled; anything else is refused (false) and logged once.
    // Throws nothing.
    bool Work(uint32_t size, const void *data) noexcept;

    // Any thread: what a window shows besides the control values (the
    // ControlStore). The frame of the motion the output has reached, within
    // its span (0 for an operator that does not move).
    uint64_t PlayheadInSpan() const;
    // The same in seconds (the span's frames are the deliverable's, not the
    // host's); negative for an operator that does not move.
    double PlayheadSeconds() const;

private:
    struct Impl;
    explicit Core(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    PluginDescription description_;
    uint32_t latency_ = 0;
};

}  // namespace quadfx::plugin

#endif
