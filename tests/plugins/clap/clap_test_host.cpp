// The CLAP test host.
#include "tests/plugins/clap/clap_test_host.h"

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/timer-support.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <dlfcn.h>
#include <poll.h>

#include <chrono>

#include <algorithm>
#include <mutex>

#include "plugins/clap/clap_log.h"
#include "plugins/clap/clap_posix_fd.h"
#include "plugins/clap/clap_render.h"
#include "plugins/clap/clap_tail.h"

namespace qtest::clap {

namespace {

const clap_plugin_factory_t *FactoryOf(const void *p) { return static_cast<const clap_plugin_factory_t *>(p); }

}  // namespace

// Loads the library and walks the CLAP start sequence: find clap_entry, check its version, call
// init, then ask for the plug-in factory. A step that fails leaves its reason in error_ and
// returns with entry_, handle_ and possibly factory_ still null, and the Plugin constructor and
// Plugins() both test the factory for null.
Module::Module(const std::string &path) {
    // RTLD_NOW makes an unresolved symbol fail here, with a text in dlerror(), and not in the
    // middle of a test. RTLD_LOCAL keeps the module's symbols from resolving references in
    // libraries loaded later.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error_ = dlerror();
        return;
    }
    const auto *entry = static_cast<const clap_plugin_entry_t *>(dlsym(handle, "clap_entry"));
    if (!entry) {
        error_ = "no clap_entry in " + path;
        return;
    }
    // The version is compared before init is called, because the layout of the entry can only be
    // relied on once the versions agree.
    if (!clap_version_is_compatible(entry->clap_version) || !entry->init(path.c_str())) {
        error_ = "clap_entry of " + path + " refuses to start";
        return;
    }
    factory_ = entry->get_factory(CLAP_PLUGIN_FACTORY_ID);
    if (!factory_) {
        error_ = "no plug-in factory";
        return;
    }
    entry_ = entry;
    handle_ = handle;
}

// deinit has to run while the library is still mapped, so dlclose comes second. Every Plugin made
// from this module must be destroyed before this, since its function pointers lead into the
// library. Clearing the pointers makes a second call do nothing and makes Plugins() return an
// empty list afterwards.
void Module::Unload() {
    if (entry_) static_cast<const clap_plugin_entry_t *>(entry_)->deinit();
    if (handle_) dlclose(handle_);
    entry_ = factory_ = handle_ = nullptr;
}

// Reads the descriptors in the factory's own order. A null factory gives an empty list. Version
// and description may be null in a descriptor and become empty strings; id and name are taken as
// present.
std::vector<Listing> Module::Plugins() const {
    std::vector<Listing> list;
    const auto *f = FactoryOf(factory_);
    for (uint32_t i = 0; f && i < f->get_plugin_count(f); ++i) {
        const clap_plugin_descriptor_t *d = f->get_plugin_descriptor(f, i);
        list.push_back({d->id, d->name, d->version ? d->version : "", d->description ? d->description : ""});
    }
    return list;
}

// Everything the host side keeps for one plug-in. The plug-in holds a pointer to host, whose
// host_data leads back to this struct, so it lives on the heap at a fixed address until the
// plug-in is destroyed. Value changes travel from pending through sending into process(); what the
// plug-in reports comes back through edits, lines, timers, fds and resizeRequests.
struct Plugin::State {
    clap_host_t host{};
    clap_host_log_t log{};
    // Guards lines, which a plug-in thread may extend while the test thread reads them; mutable so
    // that the const Log() can lock it.
    mutable std::mutex logLock;
    std::vector<std::string> lines;
    const clap_plugin_params_t *params = nullptr;
    const clap_plugin_latency_t *latency = nullptr;
    const clap_plugin_tail_t *tail = nullptr;
    bool active = false, processing = false;
    // Set by Activate and used by ProcessPorts to turn a frame position into seconds.
    double rate = 48000;
    std::vector<clap_event_param_value_t> pending;  // capacity reserved: no allocation in Process
    // The events of the block in progress. They are kept apart from pending because the plug-in
    // reads them by pointer during process().
    std::vector<clap_event_param_value_t> sending;

    // The window and the main loop.
    clap_host_params_t hostParams{};
    clap_host_timer_support_t timerSupport{};
    clap_host_posix_fd_support_t fdSupport{};
    struct Timer {
        clap_id id;
        uint32_t periodMs;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<Timer> timers;
    std::vector<int> fds;
    // Ids count up from 1 and are not handed out again after a timer is unregistered.
    clap_id nextTimer = 1;
    // Raised when the plug-in asks for a parameter flush; TakeEdits does the work later, outside
    // the plug-in's call.
    bool flushRequested = false;
    const clap_plugin_gui_t *gui = nullptr;
    clap_host_gui_t hostGui{};
    std::vector<std::pair<uint32_t, uint32_t>> resizeRequests;
    std::vector<HostEdit> edits;  // capacity reserved: no allocation in Process
};

namespace {

const clap_plugin_t *P(const void *p) { return static_cast<const clap_plugin_t *>(p); }

// Pairs a CLAP input list with the vector behind it. in.ctx points at the struct itself, so a
// filled EventList must stay where it is, and its vector unchanged, until the plug-in's call
// returns.
struct EventList {
    const std::vector<clap_event_param_value_t> *events;
    clap_input_events_t in;
};

uint32_t ListSize(const clap_input_events_t *list) {
    return static_cast<uint32_t>(static_cast<const EventList *>(list->ctx)->events->size());
}
// The header is the first member of the value event, so the plug-in can cast the returned pointer
// back to the full event once it has read the type.
const clap_event_header_t *ListGet(const clap_input_events_t *list, uint32_t index) {
    return &(*static_cast<const EventList *>(list->ctx)->events)[index].header;
}
// Refuses all output, so a flush made by Set adds nothing to edits.
bool NoPush(const clap_output_events_t *, const clap_event_header_t *) { return false; }

// Output events into State::edits, within its reserved capacity.
bool RecordPush(const clap_output_events_t *list, const clap_event_header_t *e) {
    // The ctx here is the State, not an EventList as with the input lists.
    auto &edits = static_cast<Plugin::State *>(list->ctx)->edits;
    // Refusing at full capacity means push_back below never reallocates, which would allocate on
    // the audio thread. With 4096 reserved, the 4097th edit since the last TakeEdits is turned
    // down.
    if (e->space_id != CLAP_CORE_EVENT_SPACE_ID || edits.size() == edits.capacity()) return false;
    if (e->type == CLAP_EVENT_PARAM_VALUE) {
        const auto *v = reinterpret_cast<const clap_event_param_value_t *>(e);
        edits.push_back({e->type, v->param_id, v->value});
    } else if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END) {
        // A gesture carries no value, so 0 is stored and the event type tells it from a real
        // change to 0.
        edits.push_back({e->type, reinterpret_cast<const clap_event_param_gesture_t *>(e)->param_id, 0});
    } else {
        return false;
    }
    return true;
}

// Builds a change at the first frame of the block. The -1 in note, port, channel and key addresses
// the parameter as a whole and not a single voice. The cookie stays null, so the plug-in has to
// find the parameter by its id.
clap_event_param_value_t ValueEvent(uint32_t id, double value) {
    clap_event_param_value_t e{};
    e.header.size = sizeof e;
    e.header.time = 0;
    e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    e.header.type = CLAP_EVENT_PARAM_VALUE;
    e.param_id = id;
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    return e;
}

}  // namespace

// Fills in the whole host table before create_plugin, since the plug-in may call the host from its
// creation or init onwards. plugin_ is assigned last: if the factory is null, the id is unknown or
// init fails, it stays null and the destructor has nothing to undo.
Plugin::Plugin(const Module &module, const std::string &id) : s_(std::make_unique<State>()) {
    State &s = *s_;
    s.host.clap_version = CLAP_VERSION;
    s.host.host_data = &s;
    s.host.name = "quadfx CLAP test host";
    s.host.vendor = "quadfx";
    s.host.url = "";
    s.host.version = "1";
    s.host.get_extension = [](const clap_host_t *h, const char *ext) -> const void * {
        auto &st = *static_cast<State *>(h->host_data);
        // Compared as a string because the plug-in passes its own copy of the name, whose address
        // differs from the host's constant.
        const std::string id = ext;
        if (id == CLAP_EXT_LOG) return &st.log;
        if (id == CLAP_EXT_PARAMS) return &st.hostParams;
        if (id == CLAP_EXT_TIMER_SUPPORT) return &st.timerSupport;
        if (id == CLAP_EXT_POSIX_FD_SUPPORT) return &st.fdSupport;
        if (id == CLAP_EXT_GUI) return &st.hostGui;
        return nullptr;
    };
    s.hostParams.rescan = [](const clap_host_t *, clap_param_rescan_flags) {};
    s.hostParams.clear = [](const clap_host_t *, clap_id, clap_param_clear_flags) {};
    s.hostParams.request_flush = [](const clap_host_t *h) { static_cast<State *>(h->host_data)->flushRequested = true; };
    s.timerSupport.register_timer = [](const clap_host_t *h, uint32_t period, clap_id *id) {
        auto &st = *static_cast<State *>(h->host_data);
        *id = st.nextTimer++;
        // Due at once, so the first RunLoop pass fires it without waiting a period. A period of 0
        // is raised to 1 ms; otherwise the timer would be due again immediately and RunLoop would
        // spin without ever sleeping in poll.
        st.timers.push_back({*id, std::max<uint32_t>(period, 1), std::chrono::steady_clock::now()});
        return true;
    };
    s.timerSupport.unregister_timer = [](const clap_host_t *h, clap_id id) {
        auto &t = static_cast<State *>(h->host_data)->timers;
        const auto at = std::find_if(t.begin(), t.end(), [&](const State::Timer &x) { return x.id == id; });
        if (at == t.end()) return false;
        t.erase(at);
        return true;
    };
    s.fdSupport.register_fd = [](const clap_host_t *h, int fd, clap_posix_fd_flags_t) {
        static_cast<State *>(h->host_data)->fds.push_back(fd);
        return true;
    };
    s.fdSupport.modify_fd = [](const clap_host_t *, int, clap_posix_fd_flags_t) { return true; };
    s.fdSupport.unregister_fd = [](const clap_host_t *h, int fd) {
        auto &f = static_cast<State *>(h->host_data)->fds;
        const auto at = std::find(f.begin(), f.end(), fd);
        if (at == f.end()) return false;
        f.erase(at);
        return true;
    };
    s.hostGui.resize_hints_changed = [](const clap_host_t *) {};
    s.hostGui.request_resize = [](const clap_host_t *h, uint32_t width, uint32_t height) {
        static_cast<State *>(h->host_data)->resizeRequests.emplace_back(width, height);
        return true;  // the host's window follows; the plug-in sizes its own
    };
    s.hostGui.request_show = [](const clap_host_t *) { return false; };
    s.hostGui.request_hide = [](const clap_host_t *) { return false; };
    s.hostGui.closed = [](const clap_host_t *, bool) {};
    s.edits.reserve(4096);
    s.host.request_restart = [](const clap_host_t *) {};
    s.host.request_process = [](const clap_host_t *) {};
    s.host.request_callback = [](const clap_host_t *) {};
    s.log.log = [](const clap_host_t *h, clap_log_severity, const char *msg) {
        auto &st = *static_cast<State *>(h->host_data);
        // The plug-in may log from a thread of its own, such as its worker, while the test reads
        // the lines.
        std::lock_guard<std::mutex> hold(st.logLock);
        st.lines.push_back(msg);
    };
    s.pending.reserve(256);
    s.sending.reserve(256);
    if (!module.Factory()) return;
    const auto *f = FactoryOf(module.Factory());
    const clap_plugin_t *p = f->create_plugin(f, &s.host, id.c_str());
    if (!p) return;
    // A plug-in that fails init still has to be destroyed, and nothing else may be called on it.
    if (!p->init(p)) {
        p->destroy(p);
        return;
    }
    // Extensions may only be asked for after init. Each pointer may be null, and the methods that
    // use it test for that.
    s.params = static_cast<const clap_plugin_params_t *>(p->get_extension(p, CLAP_EXT_PARAMS));
    s.latency = static_cast<const clap_plugin_latency_t *>(p->get_extension(p, CLAP_EXT_LATENCY));
    s.tail = static_cast<const clap_plugin_tail_t *>(p->get_extension(p, CLAP_EXT_TAIL));
    s.gui = static_cast<const clap_plugin_gui_t *>(p->get_extension(p, CLAP_EXT_GUI));
    plugin_ = p;
}

// The window goes first, then processing stops, then the plug-in is destroyed. The State is a
// member and outlives this body, so the plug-in can still log or unregister timers while it is
// torn down.
Plugin::~Plugin() {
    if (!plugin_) return;
    CloseGui();
    Deactivate();
    P(plugin_)->destroy(P(plugin_));
}

std::vector<ParamView> Plugin::Params() const {
    std::vector<ParamView> list;
    if (!s_->params) return list;
    for (uint32_t i = 0; i < s_->params->count(P(plugin_)); ++i) {
        clap_param_info_t info{};
        // A parameter whose info is refused is left out, so a position in the result need not
        // equal the plug-in's index; use the id in the entry.
        if (!s_->params->get_info(P(plugin_), i, &info)) continue;
        list.push_back({info.id, info.name, info.min_value, info.max_value, info.default_value, info.flags});
    }
    return list;
}

std::optional<double> Plugin::Value(uint32_t id) const {
    double v = 0;
    if (!s_->params || !s_->params->get_value(P(plugin_), id, &v)) return std::nullopt;
    return v;
}

// Empty when the plug-in has no parameters extension or refuses the value. The text is limited to
// the 256-byte buffer, terminator included.
std::optional<std::string> Plugin::Text(uint32_t id, double value) const {
    char text[256] = {};
    if (!s_->params || !s_->params->value_to_text(P(plugin_), id, value, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

std::optional<double> Plugin::ValueOf(uint32_t id, const std::string &text) const {
    double v = 0;
    if (!s_->params || !s_->params->text_to_value(P(plugin_), id, text.c_str(), &v)) return std::nullopt;
    return v;
}

// Queues a change at a frame offset within the next block, whether or not the plug-in is active.
// The queue is sent in call order without sorting, while CLAP expects events in time order, so
// call this with rising offsets and after any Set, whose events sit at offset 0.
void Plugin::SetAt(const ValueAt &change) {
    auto e = ValueEvent(change.id, change.value);
    e.header.time = change.offset;
    s_->pending.push_back(e);
}

void Plugin::Reset() { P(plugin_)->reset(P(plugin_)); }

// False when the plug-in has no render extension as well as when it refuses the mode.
bool Plugin::SetOffline(bool offline) {
    const auto *render = static_cast<const clap_plugin_render_t *>(P(plugin_)->get_extension(P(plugin_), CLAP_EXT_RENDER));
    return render && render->set(P(plugin_), offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME);
}

// An active plug-in gets the change with its next process() call, as CLAP leaves parameter events
// to the audio side then. An inactive one has no process() calls, so the change is flushed into it
// at once and Value() can be read straight afterwards.
void Plugin::Set(uint32_t id, double value) {
    if (s_->active) {
        s_->pending.push_back(ValueEvent(id, value));
        return;
    }
    std::vector<clap_event_param_value_t> one{ValueEvent(id, value)};
    EventList list{&one, {}};
    list.in = {&list, ListSize, ListGet};
    clap_output_events_t out{nullptr, NoPush};
    if (s_->params) s_->params->flush(P(plugin_), &list.in, &out);
}

// Activates with blocks of 1 to maxFrames frames and starts processing. If only start_processing
// fails the result is false but active stays set, so that Deactivate still pairs the activation.
bool Plugin::Activate(double rate, uint32_t maxFrames) {
    const clap_plugin_t *p = P(plugin_);
    if (!p->activate(p, rate, 1, maxFrames)) return false;
    s_->rate = rate;
    s_->active = true;
    s_->processing = p->start_processing(p);
    return s_->processing;
}

// CLAP wants processing stopped before deactivation. The flags make each step run only if its
// counterpart did, so a second call, such as the destructor's after a test's own, does nothing.
void Plugin::Deactivate() {
    const clap_plugin_t *p = P(plugin_);
    if (s_->processing) p->stop_processing(p);
    if (s_->active) p->deactivate(p);
    s_->active = s_->processing = false;
}

// A plug-in without the latency extension counts as having none, while Tail() returns empty for a
// missing extension and so keeps it apart from a tail of 0.
uint32_t Plugin::Latency() const { return s_->latency ? s_->latency->get(P(plugin_)) : 0; }
std::optional<uint32_t> Plugin::Tail() const {
    if (!s_->tail) return std::nullopt;
    return s_->tail->get(P(plugin_));
}

bool Plugin::Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                     const BlockTransport &transport) {
    const float *in[2] = {inLeft, inRight};
    return ProcessChannels(in, 2, outLeft, outRight, n, transport);
}

std::vector<uint8_t> Plugin::InputChannelMap() const {
    // A local declaration of the extension's function table. The plug-in's pointer is cast to it,
    // so the order and signatures of the two members must match the plug-in's side exactly.
    struct Surround {
        bool (*supported)(const clap_plugin_t *, uint64_t);
        uint32_t (*map)(const clap_plugin_t *, bool, uint32_t, uint8_t *, uint32_t);
    };
    const clap_plugin_t *p = P(plugin_);
    const auto *surround = static_cast<const Surround *>(p->get_extension(p, "clap.surround/4"));
    if (!surround) return {};
    std::vector<uint8_t> map(16);
    // Asks for input port 0 and trims the 16 slots to the count returned: a plug-in that writes 4
    // channel positions gives a vector of 4.
    map.resize(surround->map(p, true, 0, map.data(), static_cast<uint32_t>(map.size())));
    return map;
}

bool Plugin::ProcessChannels(const float *const *ins, uint32_t channels, float *outLeft, float *outRight, uint32_t n,
                             const BlockTransport &transport) {
    float *outs[2] = {outLeft, outRight};
    return ProcessPorts(ins, channels, outs, 2, n, transport);
}

// Looks at the first port of the given direction only; 0 means there is no such port or no audio
// ports extension.
uint32_t Plugin::PortChannels(bool input) const {
    const clap_plugin_t *p = P(plugin_);
    const auto *ports = static_cast<const clap_plugin_audio_ports_t *>(p->get_extension(p, CLAP_EXT_AUDIO_PORTS));
    clap_audio_port_info_t info{};
    if (!ports || ports->count(p, input) < 1 || !ports->get(p, 0, input, &info)) return 0;
    return info.channel_count;
}

// The one place that calls process(); Process and ProcessChannels end up here. It hands over the
// queued changes, wraps the caller's buffers without copying them, and describes the transport.
// True means the plug-in answered CLAP_PROCESS_CONTINUE; any other status, sleep and tail
// included, gives false.
bool Plugin::ProcessPorts(const float *const *ins, uint32_t channels, float *const *outChannels, uint32_t outCount,
                          uint32_t n, const BlockTransport &transport) {
    State &s = *s_;
    s.sending.clear();
    // Copying and clearing keep the reserved capacity of both vectors, so up to 256 queued changes
    // pass without an allocation, and each is sent exactly once.
    for (const auto &e : s.pending) s.sending.push_back(e);
    s.pending.clear();
    EventList list{&s.sending, {}};
    list.in = {&list, ListSize, ListGet};
    clap_output_events_t out{&s, RecordPush};

    float *in[16] = {};
    // CLAP's buffer type has non-const channel pointers for inputs too, hence the cast. The
    // buffers below carry the count as given, so callers keep to 16 channels at most.
    for (uint32_t c = 0; c < channels && c < 16; ++c) in[c] = const_cast<float *>(ins[c]);
    float *outs[16] = {};
    for (uint32_t c = 0; c < outCount && c < 16; ++c) outs[c] = outChannels[c];
    clap_audio_buffer_t inBuffer{in, nullptr, channels, 0, 0};
    clap_audio_buffer_t outBuffer{outs, nullptr, outCount, 0, 0};
    clap_event_transport_t t{};
    t.header.size = sizeof t;
    t.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    t.header.type = CLAP_EVENT_TRANSPORT;
    t.flags = CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | (transport.rolling ? CLAP_TRANSPORT_IS_PLAYING : 0);
    // Seconds in CLAP's fixed point, where 2^31 is one second: frame 24000 at 48000 Hz gives
    // 1073741824, half a second. Multiplying before dividing keeps the fraction, which integer
    // division first would drop.
    t.song_pos_seconds = static_cast<clap_sectime>(transport.frame) * CLAP_SECTIME_FACTOR / static_cast<clap_sectime>(s.rate);
    clap_process_t process{};
    // -1 tells the plug-in that the host has no steady sample counter.
    process.steady_time = -1;
    process.frames_count = n;
    // A null transport is how CLAP shows a host without one, which differs from a transport that
    // is present and stopped.
    process.transport = transport.present ? &t : nullptr;
    process.audio_inputs = &inBuffer;
    process.audio_outputs = &outBuffer;
    process.audio_inputs_count = 1;
    process.audio_outputs_count = 1;
    process.in_events = &list.in;
    process.out_events = &out;
    return P(plugin_)->process(P(plugin_), &process) == CLAP_PROCESS_CONTINUE;
}

// Runs the whole input through Process, cycling through the block sizes and cutting the last one
// to fit. Sizes {1, 37, 1000} over 2000 frames give 1, 37, 1000, 1, 37, 924. blocks needs at least
// one size above 0, none may exceed the activated maximum, and right must be as long as left.
void Plugin::ProcessAll(const std::vector<float> &left, const std::vector<float> &right, std::vector<float> &outLeft,
                        std::vector<float> &outRight, const std::vector<uint32_t> &blocks) {
    outLeft.assign(left.size(), 0.0f);
    outRight.assign(right.size(), 0.0f);
    size_t k = 0;
    for (size_t at = 0; at < left.size(); ++k) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(blocks[k % blocks.size()], left.size() - at));
        Process(left.data() + at, right.data() + at, outLeft.data() + at, outRight.data() + at, n);
        at += n;
    }
}

std::optional<std::string> Plugin::SaveState() const {
    const auto *state = static_cast<const clap_plugin_state_t *>(P(plugin_)->get_extension(P(plugin_), CLAP_EXT_STATE));
    if (!state) return std::nullopt;
    std::string text;
    clap_ostream_t out{&text, [](const clap_ostream_t *s, const void *data, uint64_t size) -> int64_t {
                           // Takes every write whole and reports its full size, so the plug-in
                           // never sees a partial write.
                           static_cast<std::string *>(s->ctx)->append(static_cast<const char *>(data), size);
                           return static_cast<int64_t>(size);
                       }};
    if (!state->save(P(plugin_), &out)) return std::nullopt;
    return text;
}

bool Plugin::LoadState(const std::string &text) {
    const auto *state = static_cast<const clap_plugin_state_t *>(P(plugin_)->get_extension(P(plugin_), CLAP_EXT_STATE));
    if (!state) return false;
    struct Reader {
        const std::string *text;
        size_t at;
    } reader{&text, 0};
    clap_istream_t in{&reader, [](const clap_istream_t *s, void *buffer, uint64_t size) -> int64_t {
                          auto &r = *static_cast<Reader *>(s->ctx);
                          // Hands out at most 7 bytes a read, so the plug-in must cope with short
                          // reads: a 10-byte state arrives as 7, then 3, then 0 for the end of the
                          // stream.
                          const size_t n = std::min<size_t>(size, std::min<size_t>(r.text->size() - r.at, 7));
                          std::copy_n(r.text->data() + r.at, n, static_cast<char *>(buffer));
                          r.at += n;
                          return static_cast<int64_t>(n);
                      }};
    return state->load(P(plugin_), &in);
}

// Embeds the plug-in's window in the X11 window parent; the false arguments ask for an embedded,
// not a floating one. Scale and parent are set before it is shown, and if one of these steps fails
// the created window is destroyed again.
bool Plugin::OpenGui(unsigned long parent, double scale) {
    const clap_plugin_t *p = P(plugin_);
    const clap_plugin_gui_t *gui = s_->gui;
    if (!gui || !gui->is_api_supported(p, CLAP_WINDOW_API_X11, false) || !gui->create(p, CLAP_WINDOW_API_X11, false))
        return false;
    clap_window_t window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = parent;
    if (!gui->set_scale(p, scale) || !gui->set_parent(p, &window) || !gui->show(p)) {
        gui->destroy(p);
        return false;
    }
    return true;
}

void Plugin::CloseGui() {
    if (!s_->gui) return;
    s_->gui->hide(P(plugin_));
    s_->gui->destroy(P(plugin_));
}

bool Plugin::GuiSize(uint32_t *width, uint32_t *height) const {
    return s_->gui && s_->gui->get_size(P(plugin_), width, height);
}

// adjust_size may change width and height to the nearest size the plug-in accepts, and set_size
// then gets those adjusted numbers. False if the window cannot be resized or one of the calls
// refuses.
bool Plugin::SetGuiSize(uint32_t width, uint32_t height) {
    return s_->gui && s_->gui->can_resize(P(plugin_)) && s_->gui->adjust_size(P(plugin_), &width, &height) &&
           s_->gui->set_size(P(plugin_), width, height);
}

bool Plugin::AdjustGuiSize(uint32_t *width, uint32_t *height) const {
    return s_->gui && s_->gui->adjust_size(P(plugin_), width, height);
}

bool Plugin::SetGuiScale(double scale) { return s_->gui && s_->gui->set_scale(P(plugin_), scale); }

std::vector<std::pair<uint32_t, uint32_t>> Plugin::ResizeRequests() const { return s_->resizeRequests; }

// Stands in for the host's main loop: it sleeps in poll until a descriptor is readable, the
// earliest timer is due or the time is up, then calls the plug-in back. The body runs before the
// time is tested, so even 0 seconds gives one pass over descriptors and timers.
void Plugin::RunLoop(double seconds) {
    State &s = *s_;
    const clap_plugin_t *p = P(plugin_);
    const auto *onTimer = static_cast<const clap_plugin_timer_support_t *>(p->get_extension(p, CLAP_EXT_TIMER_SUPPORT));
    const auto *onFd = static_cast<const clap_plugin_posix_fd_support_t *>(p->get_extension(p, CLAP_EXT_POSIX_FD_SUPPORT));
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    do {
        auto next = until;
        for (const auto &t : s.timers) next = std::min(next, t.due);
        // A fresh list for each pass, so on_fd may register or unregister descriptors without
        // disturbing the loop over watched.
        std::vector<pollfd> watched;
        for (int fd : s.fds) watched.push_back({fd, POLLIN, 0});
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // The wait is cut to whole milliseconds, so 2.7 ms sleeps 2 and the loop comes round again
        // for the rest. A timer already overdue gives a negative wait, which poll would take as
        // endless, hence the floor of 0.
        poll(watched.data(), watched.size(), static_cast<int>(std::max<long>(wait, 0)));
        for (const auto &w : watched)
            if ((w.revents & POLLIN) && onFd) onFd->on_fd(p, w.fd, CLAP_POSIX_FD_READ);
        const auto now = Clock::now();
        // Goes by index and reads the size anew each turn, because on_timer may add or remove
        // timers and invalidate iterators.
        for (size_t i = 0; i < s.timers.size(); ++i)
            if (s.timers[i].due <= now) {
                // Set before the callback, which may move or erase this entry. Counting from now
                // drops missed ticks: a 16 ms timer due at 100 and reached at 150 fires once and
                // is next due at 166.
                s.timers[i].due = now + std::chrono::milliseconds(s.timers[i].periodMs);
                if (onTimer) onTimer->on_timer(p, s.timers[i].id);
            }
    } while (Clock::now() < until);
}

// Timers and descriptors still registered; 0 once the plug-in has given all of them back.
size_t Plugin::Watched() const { return s_->timers.size() + s_->fds.size(); }

// Returns the edits reported since the last call. A requested flush is carried out here only while
// inactive, with no input events; when active, the edits come out through process() instead.
std::vector<HostEdit> Plugin::TakeEdits() {
    State &s = *s_;
    if (s.flushRequested && !s.active && s.params) {
        std::vector<clap_event_param_value_t> none;
        EventList list{&none, {}};
        list.in = {&list, ListSize, ListGet};
        clap_output_events_t out{&s, RecordPush};
        s.params->flush(P(plugin_), &list.in, &out);
    }
    s.flushRequested = false;
    // Copied, not moved: moving would give away the reserved storage, and RecordPush refuses every
    // event once size and capacity are both 0.
    std::vector<HostEdit> taken = s.edits;
    s.edits.clear();
    return taken;
}

// Returns a copy made under the lock, so the caller can go through it while the plug-in keeps
// logging.
std::vector<std::string> Plugin::Log() const {
    std::lock_guard<std::mutex> hold(s_->logLock);
    return s_->lines;
}

}  // namespace qtest::clap
