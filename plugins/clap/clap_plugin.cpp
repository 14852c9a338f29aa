// The CLAP part: every deliverable in the module's operators/ folder as one
// CLAP plug-in over the plug-in core, written directly on the CLAP headers
// (after them the factory lists the decoder and the headphone monitor,
// clap_monitor.cpp, and the matrix encoders, clap_encoder.cpp).
//   audio     one stereo input, one stereo output (in place)
//   params    one per control of the core, id = index, on the control's
//             scale (the span's is log10 of its seconds); value texts from
//             the core's value notation (value_to_text / text_to_value)
//   latency   the core's (the resampler's, above 65535 Hz)
//   tail      the operator's for its settings (plugins/core/tail.h)
//   state     the control values, one "symbol=value" line each
//   render    offline: the core's work is done on the spot, each change
//             lands on its event's frame
//   gui       the window (clap_window.cpp, shared by every plug-in of
//             the module)
// Settings change through the core's own worker (a thread per activated
// plug-in); the host's transport comes as the block's clap_event_transport
// and as transport events within it. activate builds the core with the
// values set so far (they hold from the first frame); reset makes it fresh.
#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-factory.h>
#include <clap/plugin-features.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugins/clap/clap_encoder.h"
#include "plugins/clap/clap_descriptor.h"
#include "plugins/clap/clap_log.h"
#include "plugins/clap/clap_state_text.h"
#include "plugins/clap/clap_monitor.h"
#include "plugins/clap/clap_param_enum.h"
#include "plugins/clap/clap_render.h"
#include "plugins/clap/clap_tail.h"
#include "plugins/clap/clap_window.h"
#include "plugins/core/bundle.h"
#include "plugins/core/controls.h"
#include "plugins/core/tail.h"
#include "plugins/core/value_text.h"
#include "plugins/core/worker.h"
#include "plugins/meter/frame_ring.h"
#include "plugins/ui/hosted_view.h"

namespace {

using namespace quadfx::plugin;

// By kind; CLAP names no spatial feature, so the panners are plain stereo effects.
const char *const *FeaturesOf(PluginKind kind) {
    // The lists are static because descriptors keep pointers to them; each ends with the null that
    // CLAP looks for.
    static const char *const spatial[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_STEREO, nullptr};
    static const char *const reverb[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_REVERB,
                                         CLAP_PLUGIN_FEATURE_STEREO, nullptr};
    static const char *const delay[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_DELAY,
                                        CLAP_PLUGIN_FEATURE_STEREO, nullptr};
    static const char *const mixing[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_MIXING,
                                         CLAP_PLUGIN_FEATURE_STEREO, nullptr};
    // Without a default case, a compiler can warn when a new kind is added and not listed.
    // Spatial, and any value outside the enum, falls to the return below.
    switch (kind) {
        case PluginKind::Reverb: return reverb;
        case PluginKind::Delay: return delay;
        case PluginKind::Mixer: return mixing;
        case PluginKind::Spatial: break;
    }
    return spatial;
}

// What the factory offers, made once in the entry's init.
struct Listed {
    // Holds the description that instances point to through about, so a Listed must outlive the
    // plug-ins made from it.
    BundledPlugin plugin;
    std::string id, version;
    clap_plugin_descriptor_t descriptor{};
};
// Null before EntryInit and after EntryDeinit, which the factory functions take as nothing to
// offer. Each entry has its own allocation, so its address, and the descriptor's pointers into its
// strings, stay good while the vector grows.
std::vector<std::unique_ptr<Listed>> *gListed = nullptr;

// One instance. The values live from creation to destruction and are shared by the host's events,
// the window, saved state and the core; worker, core and output are built by Activate and dropped
// by Deactivate. A null core is the sign of an inactive plug-in.
struct Plugin : ClapWindowed {
    const clap_host_t *host = nullptr;
    // Stays null when the host has no log; Log then writes to stderr.
    const clap_host_log_t *log = nullptr;
    const Listed *listed = nullptr;
    const PluginDescription *about = nullptr;
    std::unique_ptr<ControlStore> values;  // main and audio thread
    std::atomic<bool> offline{false};      // the render extension's mode
    std::atomic<uint32_t> windowsOpen{0};  // the audio thread captures its output while a window is open

    // While active.
    double rate = 0;
    // Declared before the core on purpose: members are destroyed in reverse order, so the core,
    // which was given the worker's queue, goes first on delete. Deactivate keeps the same order by
    // hand.
    std::unique_ptr<Worker> worker;
    std::unique_ptr<Core> core;
    std::unique_ptr<FrameRing> output;     // the output after the core while a window is open, read by it
    std::vector<float> discard;  // a stand-in for a missing output
};

// plugin_data was stored as a ClapWindowed pointer, so it has to be read back as one before the
// cast down to Plugin.
Plugin &Self(const clap_plugin_t *p) { return static_cast<Plugin &>(*static_cast<ClapWindowed *>(p->plugin_data)); }

void Log(Plugin &p, clap_log_severity severity, const char *line) {
    if (p.log) p.log->log(p.host, severity, line);
    else std::fprintf(stderr, "%s\n", line);
}

// ---- plug-in -----------------------------------------------------------------

bool Init(const clap_plugin_t *plugin) {
    Plugin &p = Self(plugin);
    // Asked for here and not in FactoryCreate, since CLAP lets a plug-in call its host from init
    // on, not while it is being created.
    p.log = static_cast<const clap_host_log_t *>(p.host->get_extension(p.host, CLAP_EXT_LOG));
    return true;
}

void Destroy(const clap_plugin_t *plugin) {
    Plugin *p = &Self(plugin);
    // The window goes first, as it reads the core, the output and the values through the instance.
    // Then the worker is stopped, so that its thread no longer uses the core when delete destroys
    // it.
    CloseWindow(p->window);
    if (p->worker) p->worker->Stop();
    delete p;
}

// Builds the worker and the core as locals and hands them to the instance at the end, so a failed
// start leaves no core for Process to run. The function's try block keeps standard exceptions from
// crossing into the host through the C interface.
bool Activate(const clap_plugin_t *plugin, double rate, uint32_t, uint32_t maxFrames) try {
    Plugin &p = Self(plugin);
    CoreSetup setup;
    setup.hostRate = rate;
    setup.maxBlock = maxFrames;
    setup.log.context = &p;
    // No captures are possible in a plain function pointer, so the instance travels as the
    // context.
    setup.log.error = [](void *c, const char *line) { Log(*static_cast<Plugin *>(c), CLAP_LOG_ERROR, line); };
    setup.log.note = [](void *c, const char *line) { Log(*static_cast<Plugin *>(c), CLAP_LOG_INFO, line); };
    // The core gets the instance's own store, not a fresh one, which is how values set or loaded
    // before activation take effect from the start.
    setup.controls = p.values.get();
    setup.concurrentWorker = true;
    auto worker = std::make_unique<Worker>();
    // Worker and core need each other: the core is created with the queue, and the worker is
    // started with the finished core. Hence the order: make the worker, take its queue, create the
    // core, then start.
    setup.work = worker->Queue();
    std::string why;
    auto core = Core::Create(*p.listed->plugin.op, setup, &why);
    if (!core) {
        Log(p, CLAP_LOG_ERROR, ("quadfx: " + p.about->name + " cannot run: " + why).c_str());
        return false;
    }
    p.discard.assign(std::max<uint32_t>(maxFrames, 1), 0.0f);
    p.output = std::make_unique<FrameRing>(rate);
    p.rate = rate;
    worker->Start(*core);
    // Moving a unique_ptr leaves the object where it is, so the core's queue and the worker's
    // reference to the core stay valid.
    p.worker = std::move(worker);
    p.core = std::move(core);
    return true;
} catch (const std::exception &) {
    return false;
}

void Deactivate(const clap_plugin_t *plugin) {
    Plugin &p = Self(plugin);
    // The thread has to stop before the core goes, and the core has to go before the worker whose
    // queue it was given.
    if (p.worker) p.worker->Stop();
    p.core.reset();
    p.worker.reset();
    p.output.reset();
}

bool StartProcessing(const clap_plugin_t *) { return true; }
void StopProcessing(const clap_plugin_t *) {}
void Reset(const clap_plugin_t *plugin) {
    Plugin &p = Self(plugin);
    if (p.core) p.core->Reset();
}

// A transport event: the frame from the seconds timeline, and whether it rolls.
Transport ReadTransport(const Plugin &p, const clap_event_transport_t &t) {
    Transport transport;
    transport.rolling = (t.flags & CLAP_TRANSPORT_IS_PLAYING) != 0;
    if (t.flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) {
        transport.known = true;
        // CLAP counts seconds in fixed point, with CLAP_SECTIME_FACTOR (2^31) to the second. At
        // 48000 Hz a position of 5368709120 is 2.5 seconds, so frame 120000. Without a seconds
        // timeline the frame is not set, and known tells the core so.
        transport.frame = std::llround(static_cast<double>(t.song_pos_seconds) / CLAP_SECTIME_FACTOR * p.rate);
    }
    return transport;
}

// A parameter value is on the control's scale; the store holds the control's value.
void SetValue(Plugin &p, const clap_event_header_t *e) {
    // The cast holds because the header is the first member of the event. Both callers have
    // checked the space and the type before they come here.
    const auto *v = reinterpret_cast<const clap_event_param_value_t *>(e);
    // Ids are indices into the controls; one past the end is ignored. For a logarithmic control
    // the value is converted: 1.0 for the span is stored as 10 seconds.
    if (v->param_id < p.about->controls.size())
        p.values->Set(v->param_id, ValueAtScale(p.about->controls[v->param_id], v->value));
}

// Cuts the block at each parameter or transport event and runs the core piece by piece, so a
// change takes effect at its frame. With events at 0, 128, 128 and 300 in a block of 512, the core
// runs 0 to 128, 128 to 300 and 300 to 512.
clap_process_status Process(const clap_plugin_t *plugin, const clap_process_t *process) {
    Plugin &p = Self(plugin);
    if (!p.core) return CLAP_PROCESS_ERROR;
    // Passed on at each block, because the host sets the mode through the render extension,
    // outside of processing.
    p.core->SetOffline(p.offline.load(std::memory_order_relaxed));
    const uint32_t frames = process->frames_count;
    if (frames > p.discard.size()) return CLAP_PROCESS_ERROR;  // more than activate allowed
    const clap_audio_buffer_t *in = process->audio_inputs_count ? &process->audio_inputs[0] : nullptr;
    clap_audio_buffer_t *out = process->audio_outputs_count ? &process->audio_outputs[0] : nullptr;
    const float *inputs[2] = {};
    float *outputs[2];
    for (int c = 0; c < 2; ++c) {
        // A mono input feeds both sides: for c = 1 and one channel, the index becomes min(1, 0) =
        // 0. With no input at all the pointers stay null, and the core is given null.
        if (in && in->data32 && in->channel_count) inputs[c] = in->data32[std::min<uint32_t>(c, in->channel_count - 1)];
        outputs[c] = out && out->data32 && static_cast<uint32_t>(c) < out->channel_count ? out->data32[c]
                                                                                        : p.discard.data();
    }
    // Tells the host that no output channel is constant. A bit left over in the mask would let it
    // take the first sample for the whole block.
    if (out) out->constant_mask = 0;

    Transport transport;
    // True while there is a transport the core has not been given. The next run hands it over and
    // clears the flag; later runs get null until another transport event comes.
    bool news = process->transport != nullptr;
    if (news) transport = ReadTransport(p, *process->transport);
    uint32_t at = 0;
    auto runTo = [&](uint32_t to) {
        // An empty run returns before news is cleared, so a transport waiting to be told is not
        // lost. A transport event at frame 0 therefore replaces the block's own before the core
        // has seen either.
        if (to <= at) return;
        const bool toOut0 = outputs[0] != p.discard.data(), toOut1 = outputs[1] != p.discard.data();
        p.core->Process(inputs[0] ? inputs[0] + at : nullptr, inputs[1] ? inputs[1] + at : nullptr,
                        toOut0 ? outputs[0] + at : outputs[0], toOut1 ? outputs[1] + at : outputs[1], to - at,
                        news ? &transport : nullptr);
        news = false;
        at = to;
    };
    const clap_input_events_t *events = process->in_events;
    const uint32_t count = events ? events->size(events) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t *e = events->get(events, i);
        // Events that are not used are skipped before runTo, so they don't cut the block into
        // needless pieces.
        if (e->space_id != CLAP_CORE_EVENT_SPACE_ID) continue;
        if (e->type != CLAP_EVENT_PARAM_VALUE && e->type != CLAP_EVENT_TRANSPORT) continue;
        // The audio before the event runs first, still with the old settings. The clamp keeps time
        // from going backwards or past the block: in 512 frames, an event at 600 is applied after
        // the last frame and so counts from the next block on.
        runTo(std::clamp<uint32_t>(e->time, at, frames));
        if (e->type == CLAP_EVENT_PARAM_VALUE) {
            SetValue(p, e);
        } else {
            transport = ReadTransport(p, *reinterpret_cast<const clap_event_transport_t *>(e));
            news = true;
        }
    }
    // Runs what is left after the last event, or the whole block when there was none.
    runTo(frames);
    // Written once for the whole block, after all the pieces, and skipped with no window open. The
    // ring exists whenever the core does, which was checked at the top.
    if (p.windowsOpen.load(std::memory_order_relaxed)) p.output->Write(outputs[0], outputs[1], frames);
    // Edits made in the window reach the host here while audio runs, and through ParamFlush
    // otherwise.
    SendWindowEdits(p.window, process->out_events);
    return CLAP_PROCESS_CONTINUE;
}

// ---- extensions -----------------------------------------------------------------

uint32_t AudioPortCount(const clap_plugin_t *, bool) { return 1; }

bool AudioPortGet(const clap_plugin_t *, uint32_t index, bool input, clap_audio_port_info_t *info) {
    if (index != 0) return false;
    info->id = 0;
    std::snprintf(info->name, sizeof info->name, "%s", input ? "Stereo in" : "Stereo out");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    // Pairs each port with the port of id 0 on the other side, so the host may pass one buffer as
    // both input and output. Input and output ids are counted apart, which is why both can be 0.
    info->in_place_pair = 0;
    return true;
}

// One parameter per control, with the index as its id. Hosts keep ids in their projects, so a
// change in the order of a plug-in's controls changes what their automation reaches.
uint32_t ParamCount(const clap_plugin_t *plugin) { return static_cast<uint32_t>(Self(plugin).about->controls.size()); }

bool ParamInfo(const clap_plugin_t *plugin, uint32_t index, clap_param_info_t *info) {
    const Plugin &p = Self(plugin);
    if (index >= p.about->controls.size()) return false;
    const ControlDescription &c = p.about->controls[index];
    *info = clap_param_info_t{};
    info->id = index;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    if (c.integer) info->flags |= CLAP_PARAM_IS_STEPPED;
    // A choice needs both flags, since CLAP's enum flag goes with a stepped parameter. An integer
    // control that is not a choice gets the stepped flag alone.
    if (c.kind == ControlKind::Choice) info->flags |= CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM;
    std::snprintf(info->name, sizeof info->name, "%s", c.label.c_str());
    info->module[0] = '\0';
    // On the control's scale: a logarithmic one (the span) as its log10.
    info->min_value = ScaleOf(c, c.minimum);
    info->max_value = ScaleOf(c, c.maximum);
    // The limits and the default go through the same scale as the values in events, ParamValue and
    // the texts; one of them left unscaled would not match the others.
    info->default_value = ScaleOf(c, c.defaultValue);
    return true;
}

bool ParamValue(const clap_plugin_t *plugin, clap_id id, double *value) {
    const Plugin &p = Self(plugin);
    if (id >= p.about->controls.size()) return false;
    *value = ScaleOf(p.about->controls[id], p.values->Get(id));
    return true;
}

bool ValueToText(const clap_plugin_t *plugin, clap_id id, double value, char *display, uint32_t size) {
    const Plugin &p = Self(plugin);
    if (id >= p.about->controls.size() || size == 0) return false;
    const ControlDescription &c = p.about->controls[id];
    // The host's value is on the scale, while the text is written for the control's own value, so
    // it is converted first: 1.0 for the span is shown as 10 seconds.
    std::snprintf(display, size, "%s", ValueText(c, ValueAtScale(c, value)).c_str());
    return true;
}

bool TextToValue(const clap_plugin_t *plugin, clap_id id, const char *display, double *value) {
    const Plugin &p = Self(plugin);
    if (id >= p.about->controls.size() || !display) return false;
    const ControlDescription &c = p.about->controls[id];
    // Empty when the text can't be read as a value of this control. The host then gets false, and
    // its value is left as it was.
    const auto v = ValueOfText(c, display);
    if (!v) return false;
    *value = ScaleOf(c, *v);
    return true;
}

// Does the parameter part of Process for a host that is not sending audio. With no frames to place
// them on, the events are applied one after another, whatever their times, so the last value for a
// parameter stays.
void ParamFlush(const clap_plugin_t *plugin, const clap_input_events_t *in, const clap_output_events_t *out) {
    Plugin &p = Self(plugin);
    SendWindowEdits(p.window, out);
    const uint32_t count = in ? in->size(in) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t *e = in->get(in, i);
        if (e->space_id == CLAP_CORE_EVENT_SPACE_ID && e->type == CLAP_EVENT_PARAM_VALUE) SetValue(p, e);
    }
}

uint32_t LatencyGet(const clap_plugin_t *plugin) {
    const Plugin &p = Self(plugin);
    // Known once there is a core; an inactive plug-in reports 0.
    return p.core ? p.core->Latency() : 0;
}

// The operator's tail for its settings (plugins/core/tail.h).
uint32_t TailGet(const clap_plugin_t *plugin) {
    const Plugin &p = Self(plugin);
    const uint64_t tail = p.core ? PluginTailFrames(*p.about, p.values->All(), p.rate, p.core->Latency())
                                 : EndlessTail;  // the rate is known once active
    // CLAP takes INT32_MAX or more as an endless tail. The limit is applied in 64 bits, before the
    // cast, since a longer tail would otherwise wrap: 2^32 + 10 frames would be reported as 10.
    return static_cast<uint32_t>(std::min<uint64_t>(tail, INT32_MAX));
}

bool StateSave(const clap_plugin_t *plugin, const clap_ostream_t *stream) {
    const Plugin &p = Self(plugin);
    return WriteStateText(stream, SaveControls(*p.about, p.values->All()));
}

bool StateLoad(const clap_plugin_t *plugin, const clap_istream_t *stream) {
    Plugin &p = Self(plugin);
    const auto text = ReadStateText(stream);
    if (!text) return false;
    // The text is read into a copy of the current values. If LoadControls refuses it, the copy is
    // dropped and the store is unchanged; otherwise the whole set is stored.
    std::vector<double> values = p.values->All();
    if (!LoadControls(*p.about, *text, values)) return false;
    p.values->SetAll(values);
    return true;
}

const clap_plugin_audio_ports_t AudioPorts = {AudioPortCount, AudioPortGet};
const clap_plugin_params_t Params = {ParamCount, ParamInfo, ParamValue, ValueToText, TextToValue, ParamFlush};
const clap_plugin_latency_t Latency = {LatencyGet};
const clap_plugin_tail_t Tail = {TailGet};
const clap_plugin_state_t State = {StateSave, StateLoad};
// The first entry tells the host that there is no hard realtime requirement, so it may render
// offline. The second keeps the mode for Process to pass on at its next block.
const clap_plugin_render_t Render = {
    [](const clap_plugin_t *) { return false; },
    [](const clap_plugin_t *plugin, clap_plugin_render_mode mode) {
        Self(plugin).offline.store(mode == CLAP_RENDER_OFFLINE);
        return true;
    }};

const void *GetExtension(const clap_plugin_t *, const char *id) {
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &AudioPorts;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &Params;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &Latency;
    if (!std::strcmp(id, CLAP_EXT_TAIL)) return &Tail;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &State;
    if (!std::strcmp(id, CLAP_EXT_RENDER)) return &Render;
    return ClapWindowExtension(id);
}

void OnMainThread(const clap_plugin_t *) {}

// ---- factory and entry -------------------------------------------------------------

// The operators, then the decoder and the headphone monitor (clap_monitor.cpp),
// then the matrix encoders (clap_encoder.cpp).
uint32_t FactoryCount(const clap_plugin_factory_t *) {
    // Has to agree with the order and the counts in FactoryDescriptor, as the host asks for each
    // index below this number.
    return gListed ? static_cast<uint32_t>(gListed->size()) + MonitorClapCount() + EncoderClapCount() : 0;
}

const clap_plugin_descriptor_t *FactoryDescriptor(const clap_plugin_factory_t *, uint32_t index) {
    if (!gListed) return nullptr;
    if (index < gListed->size()) return &(*gListed)[index]->descriptor;
    // Turns the index into one within the next group. With 10 operators and 2 monitors, index 11
    // becomes 1, the second monitor, and index 13 becomes 3, then 1, the second encoder. An index
    // past the end gets null from the encoders.
    index -= static_cast<uint32_t>(gListed->size());
    if (index < MonitorClapCount()) return MonitorClapDescriptor(index);
    return EncoderClapDescriptor(index - MonitorClapCount());
}

const clap_plugin_t *FactoryCreate(const clap_plugin_factory_t *, const clap_host_t *host, const char *id) {
    // Null is CLAP's answer for a plug-in that can't be made; the version is checked before
    // anything is built on the host's interface.
    if (!gListed || !host || !id || !clap_version_is_compatible(host->clap_version)) return nullptr;
    for (const auto &listed : *gListed) {
        if (listed->id != id) continue;
        auto *p = new Plugin;
        p->host = host;
        // This and about point into gListed and are not owned, so they hold until EntryDeinit.
        p->listed = listed.get();
        p->about = &listed->plugin.about;
        p->values = std::make_unique<ControlStore>(*p->about);
        // Filled in by position, in the order of CLAP's struct. The cast to ClapWindowed matters:
        // Self and the shared window code read plugin_data as that type.
        p->clap = clap_plugin_t{&listed->descriptor, static_cast<ClapWindowed *>(p), Init, Destroy,
                                Activate,           Deactivate,  StartProcessing, StopProcessing,
                                Reset,              Process,     GetExtension, OnMainThread};
        p->window.host = host;
        p->window.about = p->about;
        MakeEditQueue(p->window);
        p->window.content.op = listed->plugin.op;
        // The window gets the address of the instance's own counter, which Process reads to decide
        // on capturing. The window must therefore be closed before the instance is deleted, as
        // Destroy does.
        p->window.content.windowsOpen = &p->windowsOpen;
        p->window.values = p->values.get();
        p->window.context = p;
        // Shows the window the running side as it is when asked; core and output are null while
        // the plug-in is inactive. The context is the Plugin pointer set above, not a ClapWindowed
        // one as in plugin_data.
        p->window.live = [](void *c) {
            const Plugin &q = *static_cast<Plugin *>(c);
            quadfx::ui::LiveSide live;
            live.core = q.core.get();
            live.output = q.output.get();
            live.rate = q.rate;
            return live;
        };
        return &p->clap;
    }
    // An id that is no operator's is tried with the monitors and then the encoders, whose null for
    // an unknown id becomes the factory's answer.
    if (const clap_plugin_t *monitor = CreateMonitorClap(host, id)) return monitor;
    return CreateEncoderClap(host, id);
}

const clap_plugin_factory_t Factory = {FactoryCount, FactoryDescriptor, FactoryCreate};

bool EntryInit(const char *path) {
    // A repeated init keeps the list, since plug-ins may already point into it.
    if (gListed) return true;
    quadfx::ui::KeepWindowLibrariesLoaded();
    // The address of a function in this module tells which loaded library to look for, and so the
    // folder it lies in.
    std::string folder = ModuleFolder(reinterpret_cast<const void *>(&EntryInit));
    if (folder.empty() && path) {
        folder = path;
        // Keeps the path up to and including its last slash: "/a/b/x.clap" gives "/a/b/". With no
        // slash, rfind gives npos, and npos + 1 wraps to 0, so the folder is empty and
        // "operators/" is taken relative to the working directory.
        folder = folder.substr(0, folder.rfind('/') + 1);
    }
    gListed = new std::vector<std::unique_ptr<Listed>>;
    for (BundledPlugin &plugin : LoadBundle(folder + "operators/")) {
        auto listed = std::make_unique<Listed>();
        // Moved into its final place before the descriptor is made below, because the descriptor
        // points at the strings of this very object.
        listed->plugin = std::move(plugin);
        listed->id = "quadfx." + listed->plugin.name;
        listed->version = listed->plugin.about.version;
        listed->descriptor = ClapDescriptor(listed->id.c_str(), listed->plugin.name.c_str(), listed->version.c_str(),
                                            listed->plugin.about.purpose.c_str(), FeaturesOf(listed->plugin.about.kind));
        gListed->push_back(std::move(listed));
    }
    // An empty operators folder is no failure here: the factory still lists the monitors and the
    // encoders.
    return true;
}

// The host has destroyed every plug-in of the module by now.
void EntryDeinit() {
    // Frees the descriptors and descriptions that instances point to. Setting the pointer to null
    // lets a later EntryInit build the list again.
    delete gListed;
    gListed = nullptr;
}

const void *EntryFactory(const char *id) {
    return id && !std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) ? &Factory : nullptr;
}

}  // namespace

// The symbol a CLAP host looks up by name in the module. extern "C" keeps the name plain and also
// makes it visible outside, since a const at namespace scope would otherwise be local to its file.
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION, EntryInit, EntryDeinit, EntryFactory};
