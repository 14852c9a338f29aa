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
//   gui       the window (plugins/ui) embedded in the host's X11 window,
//             driven by the host's posix-fd-support and timer-support; its
//             edits go out as gesture begin, value and gesture end events
//             with the next process or params flush
// Settings change through the core's own worker (a thread per activated
// plug-in); the host's transport comes as the block's clap_event_transport
// and as transport events within it. activate builds the core with the
// values set so far (they hold from the first frame); reset makes it fresh.
#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/timer-support.h>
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

#include "plugins/clap/clap_edit_queue.h"
#include "plugins/clap/clap_encoder.h"
#include "plugins/clap/clap_descriptor.h"
#include "plugins/clap/clap_log.h"
#include "plugins/clap/clap_state_text.h"
#include "plugins/clap/clap_monitor.h"
#include "plugins/clap/clap_param_enum.h"
#include "plugins/clap/clap_posix_fd.h"
#include "plugins/clap/clap_render.h"
#include "plugins/clap/clap_tail.h"
#include "plugins/core/bundle.h"
#include "plugins/core/controls.h"
#include "plugins/core/tail.h"
#include "plugins/core/value_text.h"
#include "plugins/core/worker.h"
#include "plugins/meter/position_probe.h"
#include "plugins/ui/hosted_view.h"
#include "plugins/ui/layout.h"

namespace {

using namespace quadfx::plugin;

// By kind; CLAP names no spatial feature, so the panners are plain stereo effects.
const char *const *FeaturesOf(PluginKind kind) {
    static const char *const spatial[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_STEREO, nullptr};
    static const char *const reverb[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_REVERB,
                                         CLAP_PLUGIN_FEATURE_STEREO, nullptr};
    static const char *const delay[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_DELAY,
                                        CLAP_PLUGIN_FEATURE_STEREO, nullptr};
    static const char *const mixing[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_MIXING,
                                         CLAP_PLUGIN_FEATURE_STEREO, nullptr};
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
    BundledPlugin plugin;
    std::string id, version;
    clap_plugin_descriptor_t descriptor{};
};
std::vector<std::unique_ptr<Listed>> *gListed = nullptr;

struct Plugin {
    clap_plugin_t clap{};
    const clap_host_t *host = nullptr;
    const clap_host_log_t *log = nullptr;
    const Listed *listed = nullptr;
    const PluginDescription *about = nullptr;
    std::unique_ptr<ControlStore> values;  // main and audio thread
    std::atomic<bool> offline{false};      // the render extension's mode

    // While active.
    double rate = 0;
    std::unique_ptr<Worker> worker;
    std::unique_ptr<Core> core;
    std::unique_ptr<PositionProbe> probe;  // fed the output after the core, read by the window
    std::vector<float> discard;  // a stand-in for a missing output

    // The window (main thread), from gui create to destroy.
    bool guiCreated = false;
    double guiScale = 1;
    uint32_t guiWidth = 0, guiHeight = 0;  // the size the host asked for before the window opened; 0: default
    std::unique_ptr<quadfx::ui::HostedView> view;
    clap_id timer = CLAP_INVALID_ID;
    int watchedFd = -1;
    EditQueue edits;  // the window's gestures and values on their way to the host
};

Plugin &Self(const clap_plugin_t *p) { return *static_cast<Plugin *>(p->plugin_data); }

void Log(Plugin &p, clap_log_severity severity, const char *line) {
    if (p.log) p.log->log(p.host, severity, line);
    else std::fprintf(stderr, "%s\n", line);
}

// ---- plug-in -----------------------------------------------------------------

bool Init(const clap_plugin_t *plugin) {
    Plugin &p = Self(plugin);
    p.log = static_cast<const clap_host_log_t *>(p.host->get_extension(p.host, CLAP_EXT_LOG));
    return true;
}

void GuiDestroy(const clap_plugin_t *plugin);

void Destroy(const clap_plugin_t *plugin) {
    Plugin *p = &Self(plugin);
    GuiDestroy(plugin);
    if (p->worker) p->worker->Stop();
    delete p;
}

bool Activate(const clap_plugin_t *plugin, double rate, uint32_t, uint32_t maxFrames) try {
    Plugin &p = Self(plugin);
    CoreSetup setup;
    setup.hostRate = rate;
    setup.maxBlock = maxFrames;
    setup.log.context = &p;
    setup.log.error = [](void *c, const char *line) { Log(*static_cast<Plugin *>(c), CLAP_LOG_ERROR, line); };
    setup.log.note = [](void *c, const char *line) { Log(*static_cast<Plugin *>(c), CLAP_LOG_INFO, line); };
    setup.controls = p.values.get();
    setup.concurrentWorker = true;
    auto worker = std::make_unique<Worker>();
    setup.work = worker->Queue();
    std::string why;
    auto core = Core::Create(*p.listed->plugin.op, setup, &why);
    if (!core) {
        Log(p, CLAP_LOG_ERROR, ("quadfx: " + p.about->name + " cannot run: " + why).c_str());
        return false;
    }
    p.discard.assign(std::max<uint32_t>(maxFrames, 1), 0.0f);
    p.probe = std::make_unique<PositionProbe>(rate, PositionProbe::DefaultStride,
                                              p.about->moving ? PositionProbe::MovingSmoothing
                                                              : PositionProbe::FixedSmoothing);
    p.rate = rate;
    worker->Start(*core);
    p.worker = std::move(worker);
    p.core = std::move(core);
    return true;
} catch (const std::exception &) {
    return false;
}

void Deactivate(const clap_plugin_t *plugin) {
    Plugin &p = Self(plugin);
    if (p.worker) p.worker->Stop();
    p.core.reset();
    p.worker.reset();
    p.probe.reset();
}

bool StartProcessing(const clap_plugin_t *) { return true; }
void StopProcessing(const clap_plugin_t *) {}
void Reset(const clap_plugin_t *plugin) {
    Plugin &p = Self(plugin);
    if (p.core) p.core->Reset();
    if (p.probe) p.probe->Reset();
}

// The window's queued edits as output events at the block's start.
void SendEdits(Plugin &p, const clap_output_events_t *out) {
    Edit edit;
    while (p.edits.Pop(&edit)) {
        if (!out) continue;
        if (edit.type == CLAP_EVENT_PARAM_VALUE) {
            clap_event_param_value_t e{};
            e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
            e.param_id = edit.param;
            e.note_id = e.port_index = e.channel = e.key = -1;
            e.value = edit.value;
            out->try_push(out, &e.header);
        } else {
            clap_event_param_gesture_t e{};
            e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, edit.type, 0};
            e.param_id = edit.param;
            out->try_push(out, &e.header);
        }
    }
}

// A transport event: the frame from the seconds timeline, and whether it rolls.
Transport ReadTransport(const Plugin &p, const clap_event_transport_t &t) {
    Transport transport;
    transport.rolling = (t.flags & CLAP_TRANSPORT_IS_PLAYING) != 0;
    if (t.flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) {
        transport.known = true;
        transport.frame = std::llround(static_cast<double>(t.song_pos_seconds) / CLAP_SECTIME_FACTOR * p.rate);
    }
    return transport;
}

// A parameter value is on the control's scale; the store holds the control's value.
void SetValue(Plugin &p, const clap_event_header_t *e) {
    const auto *v = reinterpret_cast<const clap_event_param_value_t *>(e);
    if (v->param_id < p.about->controls.size())
        p.values->Set(v->param_id, ValueAtScale(p.about->controls[v->param_id], v->value));
}

clap_process_status Process(const clap_plugin_t *plugin, const clap_process_t *process) {
    Plugin &p = Self(plugin);
    if (!p.core) return CLAP_PROCESS_ERROR;
    p.core->SetOffline(p.offline.load(std::memory_order_relaxed));
    const uint32_t frames = process->frames_count;
    if (frames > p.discard.size()) return CLAP_PROCESS_ERROR;  // more than activate allowed
    const clap_audio_buffer_t *in = process->audio_inputs_count ? &process->audio_inputs[0] : nullptr;
    clap_audio_buffer_t *out = process->audio_outputs_count ? &process->audio_outputs[0] : nullptr;
    const float *inputs[2] = {};
    float *outputs[2];
    for (int c = 0; c < 2; ++c) {
        if (in && in->data32 && in->channel_count) inputs[c] = in->data32[std::min<uint32_t>(c, in->channel_count - 1)];
        outputs[c] = out && out->data32 && static_cast<uint32_t>(c) < out->channel_count ? out->data32[c]
                                                                                        : p.discard.data();
    }
    if (out) out->constant_mask = 0;

    Transport transport;
    bool news = process->transport != nullptr;
    if (news) transport = ReadTransport(p, *process->transport);
    uint32_t at = 0;
    auto runTo = [&](uint32_t to) {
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
        if (e->space_id != CLAP_CORE_EVENT_SPACE_ID) continue;
        if (e->type != CLAP_EVENT_PARAM_VALUE && e->type != CLAP_EVENT_TRANSPORT) continue;
        runTo(std::clamp<uint32_t>(e->time, at, frames));
        if (e->type == CLAP_EVENT_PARAM_VALUE) {
            SetValue(p, e);
        } else {
            transport = ReadTransport(p, *reinterpret_cast<const clap_event_transport_t *>(e));
            news = true;
        }
    }
    runTo(frames);
    p.probe->Add(outputs[0], outputs[1], frames);
    SendEdits(p, process->out_events);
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
    info->in_place_pair = 0;
    return true;
}

uint32_t ParamCount(const clap_plugin_t *plugin) { return static_cast<uint32_t>(Self(plugin).about->controls.size()); }

bool ParamInfo(const clap_plugin_t *plugin, uint32_t index, clap_param_info_t *info) {
    const Plugin &p = Self(plugin);
    if (index >= p.about->controls.size()) return false;
    const ControlDescription &c = p.about->controls[index];
    *info = clap_param_info_t{};
    info->id = index;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    if (c.integer) info->flags |= CLAP_PARAM_IS_STEPPED;
    if (c.kind == ControlKind::Choice) info->flags |= CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM;
    std::snprintf(info->name, sizeof info->name, "%s", c.label.c_str());
    info->module[0] = '\0';
    // On the control's scale: a logarithmic one (the span) as its log10.
    info->min_value = ScaleOf(c, c.minimum);
    info->max_value = ScaleOf(c, c.maximum);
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
    std::snprintf(display, size, "%s", ValueText(c, ValueAtScale(c, value)).c_str());
    return true;
}

bool TextToValue(const clap_plugin_t *plugin, clap_id id, const char *display, double *value) {
    const Plugin &p = Self(plugin);
    if (id >= p.about->controls.size() || !display) return false;
    const ControlDescription &c = p.about->controls[id];
    const auto v = ValueOfText(c, display);
    if (!v) return false;
    *value = ScaleOf(c, *v);
    return true;
}

void ParamFlush(const clap_plugin_t *plugin, const clap_input_events_t *in, const clap_output_events_t *out) {
    Plugin &p = Self(plugin);
    SendEdits(p, out);
    const uint32_t count = in ? in->size(in) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t *e = in->get(in, i);
        if (e->space_id == CLAP_CORE_EVENT_SPACE_ID && e->type == CLAP_EVENT_PARAM_VALUE) SetValue(p, e);
    }
}

uint32_t LatencyGet(const clap_plugin_t *plugin) {
    const Plugin &p = Self(plugin);
    return p.core ? p.core->Latency() : 0;
}

// The operator's tail for its settings (plugins/core/tail.h).
uint32_t TailGet(const clap_plugin_t *plugin) {
    const Plugin &p = Self(plugin);
    const uint64_t tail = p.core ? PluginTailFrames(*p.about, p.values->All(), p.rate, p.core->Latency())
                                 : EndlessTail;  // the rate is known once active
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
    std::vector<double> values = p.values->All();
    if (!LoadControls(*p.about, *text, values)) return false;
    p.values->SetAll(values);
    return true;
}

// ---- the window ---------------------------------------------------------------------

template <typename T>
const T *HostExtension(const Plugin &p, const char *id) {
    return static_cast<const T *>(p.host->get_extension(p.host, id));
}

// An edit of the window: queued for the host, which is asked for a flush.
void QueueEdit(Plugin &p, uint16_t type, size_t control, double value) {
    p.edits.Push(Edit{type, static_cast<uint32_t>(control), value});
    if (const auto *params = HostExtension<clap_host_params_t>(p, CLAP_EXT_PARAMS)) params->request_flush(p.host);
}

void GuiIdle(Plugin &p) {
    if (p.view) p.view->Idle(quadfx::ui::LiveSide{p.core.get(), p.probe.get(), p.rate});
}

void Unwatch(Plugin &p) {
    if (p.timer != CLAP_INVALID_ID)
        if (const auto *timers = HostExtension<clap_host_timer_support_t>(p, CLAP_EXT_TIMER_SUPPORT))
            timers->unregister_timer(p.host, p.timer);
    if (p.watchedFd >= 0)
        if (const auto *fds = HostExtension<clap_host_posix_fd_support_t>(p, CLAP_EXT_POSIX_FD_SUPPORT))
            fds->unregister_fd(p.host, p.watchedFd);
    p.timer = CLAP_INVALID_ID;
    p.watchedFd = -1;
}

bool GuiApiSupported(const clap_plugin_t *, const char *api, bool floating) {
    return api && !std::strcmp(api, CLAP_WINDOW_API_X11) && !floating;
}

bool GuiPreferredApi(const clap_plugin_t *, const char **api, bool *floating) {
    *api = CLAP_WINDOW_API_X11;
    *floating = false;
    return true;
}

bool GuiCreate(const clap_plugin_t *plugin, const char *api, bool floating) {
    Plugin &p = Self(plugin);
    // The window is drawn on the host's timer; without one it would stand still.
    if (!GuiApiSupported(plugin, api, floating) || p.guiCreated ||
        !HostExtension<clap_host_timer_support_t>(p, CLAP_EXT_TIMER_SUPPORT))
        return false;
    p.guiCreated = true;
    return true;
}

void GuiDestroy(const clap_plugin_t *plugin) {
    Plugin &p = Self(plugin);
    Unwatch(p);
    p.view.reset();
    p.guiCreated = false;
    p.guiWidth = p.guiHeight = 0;
}

bool GuiSetScale(const clap_plugin_t *plugin, double scale) {
    Plugin &p = Self(plugin);
    if (!(scale > 0)) return false;
    p.guiScale = scale;
    if (p.view) p.view->Window().SetScale(scale);
    return true;
}

bool GuiGetSize(const clap_plugin_t *plugin, uint32_t *width, uint32_t *height) {
    const Plugin &p = Self(plugin);
    if (p.view) {
        int w = 0, h = 0;
        p.view->Window().Size(&w, &h);
        *width = static_cast<uint32_t>(w);
        *height = static_cast<uint32_t>(h);
    } else if (p.guiWidth) {
        *width = p.guiWidth;
        *height = p.guiHeight;
    } else {
        *width = static_cast<uint32_t>(quadfx::ui::DefaultWindowWidth * p.guiScale);
        *height = static_cast<uint32_t>(quadfx::ui::DefaultWindowHeight * p.guiScale);
    }
    return true;
}

bool GuiCanResize(const clap_plugin_t *) { return true; }

bool GuiResizeHints(const clap_plugin_t *, clap_gui_resize_hints_t *hints) {
    *hints = clap_gui_resize_hints_t{true, true, false, 0, 0};
    return true;
}

bool GuiAdjustSize(const clap_plugin_t *plugin, uint32_t *width, uint32_t *height) {
    const Plugin &p = Self(plugin);
    *width = std::max(*width, static_cast<uint32_t>(quadfx::ui::MinWindowWidth * p.guiScale));
    *height = std::max(*height, static_cast<uint32_t>(quadfx::ui::MinWindowHeight * p.guiScale));
    return true;
}

bool GuiSetSize(const clap_plugin_t *plugin, uint32_t width, uint32_t height) {
    Plugin &p = Self(plugin);
    GuiAdjustSize(plugin, &width, &height);
    if (p.view) p.view->Window().Resize(static_cast<int>(width), static_cast<int>(height));
    else p.guiWidth = width, p.guiHeight = height;
    return true;
}

bool GuiSetParent(const clap_plugin_t *plugin, const clap_window_t *window) try {
    Plugin &p = Self(plugin);
    if (!p.guiCreated || p.view || !window || !window->api || std::strcmp(window->api, CLAP_WINDOW_API_X11)) return false;
    quadfx::ui::WindowOptions options;
    options.parent = window->x11;
    options.scale = p.guiScale;
    options.width = static_cast<int>(p.guiWidth);
    options.height = static_cast<int>(p.guiHeight);
    const quadfx::ui::EditSink sink{
        &p, [](void *c, size_t i) { QueueEdit(*static_cast<Plugin *>(c), CLAP_EVENT_PARAM_GESTURE_BEGIN, i, 0); },
        [](void *c, size_t i, double v) { QueueEdit(*static_cast<Plugin *>(c), CLAP_EVENT_PARAM_VALUE, i, v); },
        [](void *c, size_t i) { QueueEdit(*static_cast<Plugin *>(c), CLAP_EVENT_PARAM_GESTURE_END, i, 0); }};
    std::string why;
    p.view = quadfx::ui::HostedView::Open(*p.listed->plugin.op, *p.values, options, sink, &why);
    if (!p.view) {
        Log(p, CLAP_LOG_ERROR, ("quadfx: " + p.about->name + " window: " + why).c_str());
        return false;
    }
    const auto *timers = HostExtension<clap_host_timer_support_t>(p, CLAP_EXT_TIMER_SUPPORT);
    if (!timers || !timers->register_timer(p.host, 33, &p.timer)) p.timer = CLAP_INVALID_ID;
    const auto *fds = HostExtension<clap_host_posix_fd_support_t>(p, CLAP_EXT_POSIX_FD_SUPPORT);
    const int fd = p.view->Window().Fd();
    if (fds && fds->register_fd(p.host, fd, CLAP_POSIX_FD_READ)) p.watchedFd = fd;
    GuiIdle(p);
    return true;
} catch (const std::exception &) {
    return false;
}

bool GuiSetTransient(const clap_plugin_t *, const clap_window_t *) { return false; }
void GuiSuggestTitle(const clap_plugin_t *, const char *) {}

bool GuiShow(const clap_plugin_t *plugin) {
    Plugin &p = Self(plugin);
    if (!p.view) return false;
    p.view->Window().Show(true);
    return true;
}

bool GuiHide(const clap_plugin_t *plugin) {
    Plugin &p = Self(plugin);
    if (!p.view) return false;
    p.view->Window().Show(false);
    return true;
}

const clap_plugin_gui_t Gui = {GuiApiSupported, GuiPreferredApi, GuiCreate,      GuiDestroy,   GuiSetScale,
                               GuiGetSize,      GuiCanResize,    GuiResizeHints, GuiAdjustSize, GuiSetSize,
                               GuiSetParent,    GuiSetTransient, GuiSuggestTitle, GuiShow,     GuiHide};
const clap_plugin_timer_support_t Timer = {[](const clap_plugin_t *plugin, clap_id) { GuiIdle(Self(plugin)); }};
const clap_plugin_posix_fd_support_t Fd = {
    [](const clap_plugin_t *plugin, int, clap_posix_fd_flags_t) { GuiIdle(Self(plugin)); }};

const clap_plugin_audio_ports_t AudioPorts = {AudioPortCount, AudioPortGet};
const clap_plugin_params_t Params = {ParamCount, ParamInfo, ParamValue, ValueToText, TextToValue, ParamFlush};
const clap_plugin_latency_t Latency = {LatencyGet};
const clap_plugin_tail_t Tail = {TailGet};
const clap_plugin_state_t State = {StateSave, StateLoad};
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
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &Gui;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &Timer;
    if (!std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT)) return &Fd;
    return nullptr;
}

void OnMainThread(const clap_plugin_t *) {}

// ---- factory and entry -------------------------------------------------------------

// The operators, then the decoder and the headphone monitor (clap_monitor.cpp),
// then the matrix encoders (clap_encoder.cpp).
uint32_t FactoryCount(const clap_plugin_factory_t *) {
    return gListed ? static_cast<uint32_t>(gListed->size()) + MonitorClapCount() + EncoderClapCount() : 0;
}

const clap_plugin_descriptor_t *FactoryDescriptor(const clap_plugin_factory_t *, uint32_t index) {
    if (!gListed) return nullptr;
    if (index < gListed->size()) return &(*gListed)[index]->descriptor;
    index -= static_cast<uint32_t>(gListed->size());
    if (index < MonitorClapCount()) return MonitorClapDescriptor(index);
    return EncoderClapDescriptor(index - MonitorClapCount());
}

const clap_plugin_t *FactoryCreate(const clap_plugin_factory_t *, const clap_host_t *host, const char *id) {
    if (!gListed || !host || !id || !clap_version_is_compatible(host->clap_version)) return nullptr;
    for (const auto &listed : *gListed) {
        if (listed->id != id) continue;
        auto *p = new Plugin;
        p->host = host;
        p->listed = listed.get();
        p->about = &listed->plugin.about;
        p->values = std::make_unique<ControlStore>(*p->about);
        p->clap = clap_plugin_t{&listed->descriptor, p,           Init,         Destroy,
                                Activate,           Deactivate,  StartProcessing, StopProcessing,
                                Reset,              Process,     GetExtension, OnMainThread};
        return &p->clap;
    }
    if (const clap_plugin_t *monitor = CreateMonitorClap(id)) return monitor;
    return CreateEncoderClap(id);
}

const clap_plugin_factory_t Factory = {FactoryCount, FactoryDescriptor, FactoryCreate};

bool EntryInit(const char *path) {
    if (gListed) return true;
    quadfx::ui::KeepWindowLibrariesLoaded();
    std::string folder = ModuleFolder(reinterpret_cast<const void *>(&EntryInit));
    if (folder.empty() && path) {
        folder = path;
        folder = folder.substr(0, folder.rfind('/') + 1);
    }
    gListed = new std::vector<std::unique_ptr<Listed>>;
    for (BundledPlugin &plugin : LoadBundle(folder + "operators/")) {
        auto listed = std::make_unique<Listed>();
        listed->plugin = std::move(plugin);
        listed->id = "quadfx." + listed->plugin.name;
        listed->version = listed->plugin.about.version;
        listed->descriptor = ClapDescriptor(listed->id.c_str(), listed->plugin.name.c_str(), listed->version.c_str(),
                                            listed->plugin.about.purpose.c_str(), FeaturesOf(listed->plugin.about.kind));
        gListed->push_back(std::move(listed));
    }
    return true;
}

// The host has destroyed every plug-in of the module by now.
void EntryDeinit() {
    delete gListed;
    gListed = nullptr;
}

const void *EntryFactory(const char *id) {
    return id && !std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) ? &Factory : nullptr;
}

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION, EntryInit, EntryDeinit, EntryFactory};
