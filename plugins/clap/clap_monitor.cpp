// The CLAP part of the decoder and the headphone monitor, which the module's
// factory lists after the operators.
//   audio     one stereo input; one output of four channels (decoder: left,
//             centre, right, rear) or two (headphones: left and right ear)
//   latency   the monitor's (the decoder's, and the convolution's)
//   tail      the monitor's: its filters' and responses' length
//   params    Steering (id 0): 0 passive, 1 active
//   gui       the window (clap_window.cpp): the outputs' meters and the
//             active steering's direction
// The headphone monitor's responses: $QUADFX_SOFA, else the set libmysofa
// ships, loaded on activation (never on the audio thread).
#include "plugins/clap/clap_monitor.h"
#include "plugins/clap/clap_descriptor.h"

#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/plugin-features.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <memory>
#include <string>
#include <vector>

#include "plugins/clap/clap_param_enum.h"
#include "plugins/clap/clap_tail.h"
#include "plugins/clap/clap_window.h"
#include "plugins/monitor/monitor.h"
#include "plugins/ui/meter_view.h"

namespace {

using quadfx::plugin::Monitor;
using quadfx::plugin::MonitorKind;
using quadfx::plugin::MonitorKinds;
using quadfx::plugin::DescriptionOf;
using quadfx::plugin::ClapWindowed;

// Passed to Monitor::Create in place of the host's maxFrames, so the monitor is built alike
// whatever block the host announces. The host's limit is kept apart, as the size of discard.
constexpr uint32_t BlockFrames = 4096;  // the monitor's block (it splits longer runs)
// CLAP reads this list up to its null entry, and both monitors' descriptors point to it, so it has
// to live as long as the module.
const char *const Features[] = {CLAP_PLUGIN_FEATURE_ANALYZER, CLAP_PLUGIN_FEATURE_UTILITY, nullptr};

// Owns the text its descriptor points to. Once the descriptor is filled in, an entry must stay
// where it is: a short std::string can keep its characters inside itself, and a move or copy would
// leave the descriptor pointing at the old place.
struct Listed {
    std::string id, name;
    clap_plugin_descriptor_t descriptor{};
};

// Builds the list on the first call, whichever caller comes first; the language makes that
// initialisation happen once even with several threads. The pointers handed out stay good until
// unload, and an index past the end gives null.
const Listed *ListedOf(uint32_t index) {
    // Freed when the module is unloaded.
    static const std::unique_ptr<std::vector<Listed>> listed = [] {
        // Made at its full length at once. Growing it entry by entry would move the strings and
        // break the descriptors already filled in.
        auto all = std::make_unique<std::vector<Listed>>(MonitorKinds);
        for (uint32_t k = 0; k < MonitorKinds; ++k) {
            Listed &l = (*all)[k];
            const auto &monitor = DescriptionOf(static_cast<MonitorKind>(k));
            l.id = std::string("quadfx.") + monitor.name;
            l.name = monitor.title;
            l.descriptor = quadfx::plugin::ClapDescriptor(l.id.c_str(), l.name.c_str(), "1.0", monitor.purpose, Features);
        }
        return all;
    }();
    return index < listed->size() ? &(*listed)[index] : nullptr;
}

// One instance. The kind and the values last from creation to destruction, so Steering can be read
// and set while inactive; the monitor exists between Activate and Deactivate, and functions that
// use it check for null first. The base holds the CLAP struct and the window's data.
struct MonitorPlugin : ClapWindowed {
    MonitorKind kind = MonitorKind::Decoder;
    std::unique_ptr<Monitor> monitor;  // while active
    std::vector<float> discard;        // a stand-in for a missing output channel
    // The Steering parameter (0 passive, 1 active), main and audio thread.
    std::unique_ptr<quadfx::plugin::ControlStore> values;
    double Steering() const { return values->Get(0); }
};

constexpr clap_id SteeringParam = 0;

// The parameter events of a block, before its audio (the monitors have no
// sample-accurate controls).
void TakeEvents(MonitorPlugin &m, const clap_input_events_t *events) {
    // Process and ParamFlush both hand over the host's list as it came, so a null one is taken as
    // no events.
    if (!events) return;
    for (uint32_t i = 0, n = events->size(events); i < n; ++i) {
        const clap_event_header_t *h = events->get(events, i);
        if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
        const auto *e = reinterpret_cast<const clap_event_param_value_t *>(h);
        // The self-comparison is false for NaN alone. std::clamp would let NaN through, as its
        // comparisons all fail, and the store would then hold it. Other values are clamped: 3.0 is
        // stored as 1.0, and 0.7 stays 0.7.
        if (e->param_id == SteeringParam && e->value == e->value)
            m.values->Set(SteeringParam, std::clamp(e->value, 0.0, 1.0));
    }
}

// The one place where a stored number becomes a mode, used for the sound and for the value's text,
// so the two agree. The middle belongs to the upper half: 0.49 is passive, 0.5 active.
quadfx::Steering SteeringOf(double value) {
    return value >= 0.5 ? quadfx::Steering::Active : quadfx::Steering::Passive;
}

MonitorPlugin &Of(const clap_plugin_t *p) {
    // plugin_data holds a ClapWindowed pointer, set in CreateMonitorClap. A void pointer must be
    // cast back to the very type it was made from, hence the step through the base before going
    // down to MonitorPlugin.
    return static_cast<MonitorPlugin &>(*static_cast<ClapWindowed *>(p->plugin_data));
}

bool Activate(const clap_plugin_t *p, double rate, uint32_t, uint32_t maxFrames) {
    MonitorPlugin &m = Of(p);
    std::string why;
    // Create gives null on failure and puts the reason in why. Activate then returns false, and
    // Process would answer with an error.
    m.monitor = Monitor::Create(m.kind, rate, BlockFrames, quadfx::plugin::SofaFromEnvironment(), &why);
    if (!m.monitor) std::fprintf(stderr, "quadfx: %s cannot run: %s\n", DescriptionOf(m.kind).name, why.c_str());
    // Holds the longest block the host may send; Process compares frames_count with this size. At
    // least one sample keeps data() a real address.
    m.discard.assign(std::max<uint32_t>(maxFrames, 1), 0.0f);
    return m.monitor != nullptr;
}

// Replaced input is told once, when the instance stops (never from process).
void Deactivate(const clap_plugin_t *p) {
    MonitorPlugin &m = Of(p);
    // The count has to be taken before the reset below, which destroys the monitor that holds it.
    if (m.monitor)
        if (const uint64_t n = m.monitor->TakeSanitised())
            std::fprintf(stderr,
                         "quadfx: %s: %llu input samples that were not numbers or beyond 48 dB above full scale "
                         "replaced\n",
                         DescriptionOf(m.kind).name, static_cast<unsigned long long>(n));
    m.monitor.reset();
}

clap_process_status Process(const clap_plugin_t *p, const clap_process_t *process) {
    MonitorPlugin &m = Of(p);
    const unsigned outputs = DescriptionOf(m.kind).outputs;
    // The counts are checked before the first port's buffers are touched. The input needs two
    // channels, as both are read below; an output with too few channels is accepted and filled up
    // with discard.
    if (!m.monitor || process->audio_outputs_count < 1 || process->audio_inputs_count < 1) return CLAP_PROCESS_ERROR;
    const clap_audio_buffer_t &in = process->audio_inputs[0];
    const clap_audio_buffer_t &out = process->audio_outputs[0];
    if (!in.data32 || in.channel_count < 2 || !out.data32) return CLAP_PROCESS_ERROR;
    if (process->frames_count > m.discard.size()) return CLAP_PROCESS_ERROR;  // more than activate allowed
    // All the block's events are taken before any audio, so the last value rules the whole block:
    // with 0 at frame 0 and 1 at frame 300, all of it runs as active.
    TakeEvents(m, process->in_events);
    float *outs[4];
    // Four is the larger of the two output counts. A decoder on a stereo output, for example,
    // writes channels 0 and 1 to the host and has 2 and 3 share discard.
    for (unsigned c = 0; c < outputs; ++c) outs[c] = c < out.channel_count ? out.data32[c] : m.discard.data();
    m.monitor->Process(in.data32[0], in.data32[1], outs, process->frames_count, SteeringOf(m.Steering()));
    quadfx::plugin::SendWindowEdits(m.window, process->out_events);
    return CLAP_PROCESS_CONTINUE;
}

uint32_t PortCount(const clap_plugin_t *, bool) { return 1; }

bool PortInfo(const clap_plugin_t *p, uint32_t index, bool input, clap_audio_port_info_t *info) {
    if (index != 0) return false;
    const auto &monitor = DescriptionOf(Of(p).kind);
    info->id = input ? 0 : 1;
    std::snprintf(info->name, sizeof info->name, "%s", input ? "Encoded input" : (monitor.outputs == 4 ? "Feeds" : "Ears"));
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = input ? 2 : monitor.outputs;
    // CLAP's stereo type fits both inputs and the headphones' output; the decoder's four channels
    // get no type.
    info->port_type = input || monitor.outputs == 2 ? CLAP_PORT_STEREO : nullptr;
    // No pair is offered, so the host has to give the output buffers of its own instead of reusing
    // the input's.
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

uint32_t Latency(const clap_plugin_t *p) {
    const MonitorPlugin &m = Of(p);
    return m.monitor ? m.monitor->Latency() : 0;
}

uint32_t ParamCount(const clap_plugin_t *) { return 1; }

bool ParamInfo(const clap_plugin_t *p, uint32_t index, clap_param_info_t *info) {
    if (index != 0) return false;
    *info = clap_param_info_t{};
    info->id = SteeringParam;
    info->flags = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM | CLAP_PARAM_IS_AUTOMATABLE;
    std::snprintf(info->name, sizeof info->name, "Steering");
    info->min_value = 0;
    info->max_value = 1;
    // Depends on the kind, so the two monitors may start with different steering.
    info->default_value = Monitor::DefaultSteering(Of(p).kind) == quadfx::Steering::Active ? 1 : 0;
    return true;
}

bool ParamValue(const clap_plugin_t *p, clap_id id, double *value) {
    if (id != SteeringParam) return false;
    *value = Of(p).Steering();
    return true;
}

bool ParamText(const clap_plugin_t *, clap_id id, double value, char *text, uint32_t size) {
    if (id != SteeringParam || size == 0) return false;
    // Goes through SteeringOf, so a value between the steps reads as the mode it sounds as: 0.7
    // gives "Active". snprintf cuts the text to size and ends it with a null.
    std::snprintf(text, size, "%s", SteeringOf(value) == quadfx::Steering::Active ? "Active" : "Passive");
    return true;
}

bool ParamFromText(const clap_plugin_t *, clap_id id, const char *text, double *value) {
    if (id != SteeringParam || !text) return false;
    // The words match in any case, the digits just as written: "ACTIVE" gives 1, while "1.0" is
    // refused and leaves the value untouched.
    if (!strcasecmp(text, "passive") || !std::strcmp(text, "0")) *value = 0;
    else if (!strcasecmp(text, "active") || !std::strcmp(text, "1")) *value = 1;
    else return false;
    return true;
}

// Exchanges parameters when no block runs: the window's edits go out to the host, then the host's
// values go into the same store that Process reads.
void ParamFlush(const clap_plugin_t *p, const clap_input_events_t *in, const clap_output_events_t *out) {
    quadfx::plugin::SendWindowEdits(Of(p).window, out);
    TakeEvents(Of(p), in);
}

const clap_plugin_audio_ports_t kPorts = {PortCount, PortInfo};
const clap_plugin_latency_t kLatency = {Latency};

uint32_t Tail(const clap_plugin_t *p) {
    const MonitorPlugin &m = Of(p);
    return m.monitor ? m.monitor->Tail() : 0;
}
const clap_plugin_tail_t kTail = {Tail};
const clap_plugin_params_t kParams = {ParamCount, ParamInfo, ParamValue, ParamText, ParamFromText, ParamFlush};

// Ids are compared by their text, as the host's string has its own address. Ids not handled here
// go on to the shared window code.
const void *Extension(const clap_plugin_t *, const char *id) {
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &kPorts;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &kLatency;
    if (!std::strcmp(id, CLAP_EXT_TAIL)) return &kTail;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &kParams;
    return quadfx::plugin::ClapWindowExtension(id);
}

}  // namespace

uint32_t MonitorClapCount() { return MonitorKinds; }

const clap_plugin_descriptor_t *MonitorClapDescriptor(uint32_t index) {
    const Listed *l = ListedOf(index);
    return l ? &l->descriptor : nullptr;
}

const clap_plugin_t *CreateMonitorClap(const clap_host_t *host, const char *id) {
    for (uint32_t k = 0; k < MonitorKinds; ++k) {
        const Listed *l = ListedOf(k);
        // The loop stays below MonitorKinds, the length of the list, so the entry is not null
        // here. If no id matches, the null at the end lets the factory ask the encoders next.
        if (std::strcmp(l->id.c_str(), id) != 0) continue;
        auto *m = new MonitorPlugin;
        m->kind = static_cast<MonitorKind>(k);
        const auto &about = quadfx::plugin::AboutOf(m->kind);
        m->values = std::make_unique<quadfx::plugin::ControlStore>(about);
        m->window.host = host;
        m->window.about = &about;
        quadfx::plugin::MakeEditQueue(m->window);
        m->window.content.meters = &quadfx::ui::MonitorView(m->kind);
        // A borrowed pointer to the store that the host's events also write to, so the window and
        // the host work on the same value.
        m->window.values = m->values.get();
        m->window.context = m;
        // Gives the window the running monitor's meter and direction. While inactive, the pointers
        // are left as LiveSide makes them. The context is a plain MonitorPlugin pointer, unlike
        // plugin_data, so one cast is right here.
        m->window.live = [](void *c) {
            const MonitorPlugin &q = *static_cast<MonitorPlugin *>(c);
            quadfx::ui::LiveSide live;
            if (q.monitor) live.meter = &q.monitor->Meter(), live.steering = &q.monitor->Direction();
            return live;
        };
        clap_plugin_t &c = m->clap;
        c.desc = &l->descriptor;
        c.plugin_data = static_cast<ClapWindowed *>(m);
        c.init = [](const clap_plugin_t *) { return true; };
        // The window is closed first, because it holds pointers to the instance and its values.
        c.destroy = [](const clap_plugin_t *p) {
            quadfx::plugin::CloseWindow(Of(p).window);
            delete &Of(p);
        };
        c.activate = Activate;
        c.deactivate = Deactivate;
        c.start_processing = [](const clap_plugin_t *) { return true; };
        c.stop_processing = [](const clap_plugin_t *) {};
        c.reset = [](const clap_plugin_t *p) {
            if (Of(p).monitor) Of(p).monitor->Reset();
        };
        c.process = Process;
        c.get_extension = Extension;
        c.on_main_thread = [](const clap_plugin_t *) {};
        return &c;
    }
    return nullptr;
}
