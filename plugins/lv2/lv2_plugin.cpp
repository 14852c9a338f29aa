// The LV2 part: every deliverable of the bundle as one LV2 plug-in over the
// plug-in core (after them the bundle lists the decoder and the headphone
// monitor, lv2_monitor.cpp, and the matrix encoders, lv2_encoder.cpp). Ports, in index order (the bundle's description says the
// same, generated from the same deliverables):
//   0, 1  audio in, left and right      2, 3  audio out, left and right
//   4     atom input: the host's time:Position, the window's watching events
//   5     latency (output)
//   6...  one control per gadget, then the span of a moving operator
//   then  freewheel (lv2:freeWheeling): the host renders faster than real time
//   then  five outputs: the position probe's sums a frame, for a window
//         without instance access (it finds the point; the search is too
//         long for run), measured only while its watching events come
//   then  playhead (output): seconds into the span, -1 without one
// Features, all optional: urid:map (to read the transport and the window's
// watching events), work:schedule
// (settings change off the audio thread; without it every change is made in
// run, which only an offline host should do), log:log.
//
// A window in the plug-in's process attaches through the capture
// extension instead and measures the output itself (lv2_window_link.h).
//
// activate builds the core with the values on the control ports then, so
// they hold from the first frame; deactivate ends it, and the next activate
// starts afresh.
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/core/controls.h"
#include "plugins/core/core.h"
#include "plugins/lv2/lv2_encoder.h"
#include "plugins/lv2/lv2_monitor.h"
#include "plugins/lv2/lv2_ports.h"
#include "plugins/lv2/lv2_window_link.h"
#include "plugins/meter/frame_ring.h"
#include "plugins/meter/position_probe.h"
#include "plugins/monitor/monitor.h"
#include "plugins/lv2/lv2_uris.h"

namespace {

using quadfx::plugin::Core;
using quadfx::plugin::FrameRing;
using quadfx::plugin::PositionProbe;
using namespace quadfx::lv2;

struct Uris {
    LV2_URID atomBlank = 0, atomObject = 0, atomLong = 0, atomFloat = 0, atomDouble = 0, timePosition = 0,
             timeFrame = 0, timeSpeed = 0, watching = 0;
};

struct Plugin {
    const quadfx::Operator *op = nullptr;
    double rate = 48000;
    std::unique_ptr<quadfx::plugin::ControlStore> store;
    std::unique_ptr<Core> core;  // while active
    std::unique_ptr<PositionProbe> probe;  // fed the output while a window without instance access watches
    bool moving = false;                   // the operator moves its source over a span
    int64_t framesRun = 0;                 // frames run since instantiate: the watching events' clock
    int64_t watchedUntil = 0;              // the probe runs while framesRun is before this
    bool probing = false;                  // it ran in the last run (else it starts afresh)
    std::atomic<FrameRing *> output{nullptr};  // the output while a window in the process is attached (made at the first)
    std::atomic<uint32_t> windowsAttached{0};  // windows attached through the capture extension
    std::atomic<uint32_t> holders{1};          // the instance and each attached window: the last to let go frees it
    std::atomic<uint32_t> activation{0};       // the activations so far while active, 0 while inactive
    uint32_t activations = 0;                  // activations so far
    std::mutex coreLock;         // the worker's work against activate and deactivate
    const LV2_Worker_Schedule *schedule = nullptr;
    LV2_Log_Logger logger{};
    bool haveLog = false;
    Uris uris;
    bool haveMap = false;
    std::string name;

    const float *in[2] = {};
    float *out[2] = {};
    const LV2_Atom_Sequence *control = nullptr;
    float *latency = nullptr;
    const float *freewheel = nullptr;
    std::vector<const float *> settings;
    std::array<float *, MeasuredSums> sums{};
    float *playhead = nullptr;
};

// The line is passed as an argument to "%s", never as the format, so a percent sign in a path or
// message prints as it is.
void LogLine(Plugin &p, bool error, const char *line) {
    if (p.haveLog) {
        if (error) lv2_log_error(&p.logger, "%s\n", line);
        else lv2_log_note(&p.logger, "%s\n", line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

bool Schedule(void *context, uint32_t size, const void *data) {
    auto &p = *static_cast<Plugin *>(context);
    return p.schedule->schedule_work(p.schedule->handle, size, data) == LV2_WORKER_SUCCESS;
}

// Copies size bytes from memory that may not be readable; false where it is
// not. A host's feature list is read through it: lv2file 0.95 hands a
// plug-in with a worker a schedule feature it never fills in, so its URI
// is whatever the stack held. Such a feature is passed over, as a host
// without a worker (the changes are then made in place, as offline).
bool CopyIfReadable(void *to, const void *from, size_t size) {
    iovec local{to, size}, remote{const_cast<void *>(from), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

const LV2_Feature *Find(const LV2_Feature *const *features, const char *uri) {
    const size_t length = std::strlen(uri) + 1;  // with the NUL: a longer URI differs there
    std::vector<char> text(length);
    for (auto f = features; f && *f; ++f) {
        LV2_Feature feature;
        if (!CopyIfReadable(&feature, *f, sizeof feature) || !feature.URI) continue;
        if (CopyIfReadable(text.data(), feature.URI, length) && std::memcmp(text.data(), uri, length) == 0)
            return *f;
    }
    return nullptr;
}

LV2_Handle Instantiate(const LV2_Descriptor *descriptor, double rate, const char *bundlePath,
                       const LV2_Feature *const *features) try {
    auto p = std::make_unique<Plugin>();
    p->rate = rate;
    p->name = descriptor->URI + std::strlen(QUADFX_LV2_URI_PREFIX);
    auto *map = Find(features, LV2_URID__map) ? static_cast<LV2_URID_Map *>(Find(features, LV2_URID__map)->data)
                                              : nullptr;
    if (auto *log = Find(features, LV2_LOG__log)) {
        lv2_log_logger_init(&p->logger, map, static_cast<LV2_Log_Log *>(log->data));
        p->haveLog = map != nullptr;
    }
    if (auto *work = Find(features, LV2_WORKER__schedule))
        p->schedule = static_cast<const LV2_Worker_Schedule *>(work->data);
    if (map) {
        p->haveMap = true;
        Uris &u = p->uris;
        auto id = [&](const char *s) { return map->map(map->handle, s); };
        u.atomBlank = id(LV2_ATOM__Blank);
        u.atomObject = id(LV2_ATOM__Object);
        u.atomLong = id(LV2_ATOM__Long);
        u.atomFloat = id(LV2_ATOM__Float);
        u.atomDouble = id(LV2_ATOM__Double);
        u.timePosition = id(LV2_TIME__Position);
        u.timeFrame = id(LV2_TIME__frame);
        u.timeSpeed = id(LV2_TIME__speed);
        u.watching = id(WatchingUri);
    }

    std::string bundle = bundlePath ? bundlePath : "";
    if (!bundle.empty() && bundle.back() != '/') bundle += '/';
    std::string why;
    p->op = quadfx::plugin::SharedOperator(bundle + "operators/" + p->name + ".so", &why);
    if (!p->op) {
        LogLine(*p, true, ("quadfx: " + p->name + " cannot be loaded: " + why).c_str());
        return nullptr;
    }
    const quadfx::plugin::PluginDescription about = quadfx::plugin::DescribePlugin(*p->op);
    p->moving = about.moving;
    p->store = std::make_unique<quadfx::plugin::ControlStore>(about);
    p->settings.assign(p->store->Size(), nullptr);
    p->probe = std::make_unique<PositionProbe>(
        rate, PositionProbe::DefaultStride, p->moving ? PositionProbe::MovingSmoothing : PositionProbe::FixedSmoothing);
    return p.release();
} catch (const std::exception &) {
    return nullptr;
}

void ConnectPort(LV2_Handle handle, uint32_t port, void *data) {
    auto &p = *static_cast<Plugin *>(handle);
    switch (port) {
        case PortInLeft: p.in[0] = static_cast<const float *>(data); break;
        case PortInRight: p.in[1] = static_cast<const float *>(data); break;
        case PortOutLeft: p.out[0] = static_cast<float *>(data); break;
        case PortOutRight: p.out[1] = static_cast<float *>(data); break;
        case PortControl: p.control = static_cast<const LV2_Atom_Sequence *>(data); break;
        case PortLatency: p.latency = static_cast<float *>(data); break;
        default:
            if (port - PortFirstSetting < p.settings.size())
                p.settings[port - PortFirstSetting] = static_cast<const float *>(data);
            else if (port == FreewheelPort(p.settings.size()))
                p.freewheel = static_cast<const float *>(data);
            else if (port - FirstSumPort(p.settings.size()) < MeasuredSums)
                p.sums[port - FirstSumPort(p.settings.size())] = static_cast<float *>(data);
            else if (port == PlayheadPort(p.settings.size()))
                p.playhead = static_cast<float *>(data);
            break;
    }
}

void ReadPorts(Plugin &p) {
    for (size_t i = 0; i < p.settings.size(); ++i)
        if (p.settings[i]) p.store->Set(i, *p.settings[i]);
}

void Deactivate(LV2_Handle handle) {
    auto &p = *static_cast<Plugin *>(handle);
    std::lock_guard<std::mutex> hold(p.coreLock);
    p.core.reset();
    p.activation.store(0, std::memory_order_release);
}

void Activate(LV2_Handle handle) try {
    auto &p = *static_cast<Plugin *>(handle);
    Deactivate(handle);
    ReadPorts(p);
    quadfx::plugin::CoreSetup setup;
    setup.hostRate = p.rate;
    if (p.schedule) {
        setup.work.context = &p;
        setup.work.schedule = Schedule;
    }
    setup.log.context = &p;
    setup.log.error = [](void *c, const char *line) { LogLine(*static_cast<Plugin *>(c), true, line); };
    setup.log.note = [](void *c, const char *line) { LogLine(*static_cast<Plugin *>(c), false, line); };
    setup.controls = p.store.get();
    std::string why;
    auto core = Core::Create(*p.op, setup, &why);
    if (!core) LogLine(p, true, ("quadfx: " + p.name + " cannot run: " + why).c_str());
    std::lock_guard<std::mutex> hold(p.coreLock);
    p.core = std::move(core);
    p.probing = false;  // a probe still watched starts afresh on the new output
    if (p.core) p.activation.store(++p.activations, std::memory_order_release);
} catch (const std::exception &) {
    // Out of memory or threads: the plug-in stays silent (run sees no core).
}

// A time:Position object: the frame and whether the transport rolls.
void ReadPosition(const Plugin &p, const LV2_Atom_Object *object, quadfx::plugin::Transport &t) {
    const Uris &u = p.uris;
    const LV2_Atom *frame = nullptr, *speed = nullptr;
    lv2_atom_object_get(object, u.timeFrame, &frame, u.timeSpeed, &speed, 0);
    if (frame && frame->type == u.atomLong) {
        t.frame = reinterpret_cast<const LV2_Atom_Long *>(frame)->body;
        t.known = true;
    }
    if (speed && speed->type == u.atomFloat)
        t.rolling = reinterpret_cast<const LV2_Atom_Float *>(speed)->body != 0.0f;
    else if (speed && speed->type == u.atomDouble)
        t.rolling = reinterpret_cast<const LV2_Atom_Double *>(speed)->body != 0.0;
}

// The window's ports that are connected: the probe's sums while it runs
// (else zeros: no position) and the playhead.
void WriteWindowPorts(Plugin &p) {
    const std::array<double, MeasuredSums> sums = p.probing ? p.probe->SumsPerFrame() : std::array<double, MeasuredSums>{};
    for (size_t j = 0; j < MeasuredSums; ++j)
        if (p.sums[j]) *p.sums[j] = static_cast<float>(sums[j]);
    if (p.playhead) *p.playhead = p.core ? static_cast<float>(p.core->PlayheadSeconds()) : -1.0f;
}

// The audio side of the window's dot, after the block: into the capture
// ring while a window is attached, into the probe while a window without
// instance access watches (or, with no urid:map to read its events, while
// the sum ports are connected); nothing else.
void MeasureForWindows(Plugin &p, uint32_t frames) {
    if (p.windowsAttached.load(std::memory_order_relaxed))
        if (FrameRing *ring = p.output.load(std::memory_order_acquire)) ring->Write(p.out[0], p.out[1], frames);
    const bool watched = p.sums[0] && (!p.haveMap || p.framesRun < p.watchedUntil);
    if (watched && !p.probing) p.probe->Reset();
    p.probing = watched;
    if (watched) p.probe->Add(p.out[0], p.out[1], frames);
}

void Run(LV2_Handle handle, uint32_t frames) {
    auto &p = *static_cast<Plugin *>(handle);
    if (!p.core) {
        for (float *o : p.out)
            if (o) std::fill(o, o + frames, 0.0f);
        p.probing = false;
        WriteWindowPorts(p);
        p.framesRun += frames;
        return;
    }
    ReadPorts(p);
    p.core->SetOffline(p.freewheel && *p.freewheel > 0.5f);
    if (p.latency) *p.latency = static_cast<float>(p.core->Latency());
    uint32_t at = 0;
    quadfx::plugin::Transport transport;
    bool news = false;
    auto runTo = [&](uint32_t to) {
        if (to <= at) return;
        p.core->Process(p.in[0] + at, p.in[1] + at, p.out[0] + at, p.out[1] + at, to - at, news ? &transport : nullptr);
        news = false;
        at = to;
    };
    if (p.control && p.haveMap) {
        LV2_ATOM_SEQUENCE_FOREACH(p.control, event) {
            const LV2_Atom_Object *object = reinterpret_cast<const LV2_Atom_Object *>(&event->body);
            // One too short for an object's id and type is none: its type would be read past it.
            const bool isObject = (event->body.type == p.uris.atomObject || event->body.type == p.uris.atomBlank) &&
                                  event->body.size >= sizeof(LV2_Atom_Object_Body);
            if (isObject && object->body.otype == p.uris.watching) {
                const int64_t at = std::clamp<int64_t>(event->time.frames, 0, frames);
                p.watchedUntil = p.framesRun + at + static_cast<int64_t>(WatchingLeaseSeconds * p.rate);
                continue;
            }
            if (!isObject || object->body.otype != p.uris.timePosition) continue;
            runTo(static_cast<uint32_t>(std::clamp<int64_t>(event->time.frames, at, frames)));
            ReadPosition(p, object, transport);
            news = true;
        }
    }
    runTo(frames);
    MeasureForWindows(p, frames);
    WriteWindowPorts(p);
    p.framesRun += frames;
}

// Frees the record once neither the host's instance nor a window holds
// it: a host that frees the instance before closing its window leaves the
// window a ring to read (and an inactive instance) until it detaches.
void Release(Plugin *p) {
    if (p->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    delete p->output.load(std::memory_order_acquire);
    delete p;
}

void Cleanup(LV2_Handle handle) {
    Deactivate(handle);
    Release(static_cast<Plugin *>(handle));
}

// The capture extension (lv2_window_link.h), on the UI thread.
const FrameRing *AttachWindow(LV2_Handle handle, double *rate) try {
    auto &p = *static_cast<Plugin *>(handle);
    if (!p.output.load(std::memory_order_acquire)) {
        auto ring = std::make_unique<FrameRing>(p.rate);
        FrameRing *none = nullptr;
        if (p.output.compare_exchange_strong(none, ring.get(), std::memory_order_acq_rel)) ring.release();
    }
    p.holders.fetch_add(1, std::memory_order_relaxed);
    p.windowsAttached.fetch_add(1, std::memory_order_relaxed);
    if (rate) *rate = p.rate;
    return p.output.load(std::memory_order_acquire);
} catch (const std::exception &) {
    return nullptr;
}

// A detach with no window attached is passed over: it would free the
// instance under its host.
void DetachWindow(LV2_Handle handle) {
    auto *p = static_cast<Plugin *>(handle);
    uint32_t windows = p->windowsAttached.load(std::memory_order_relaxed);
    do {
        if (windows == 0) return;
    } while (!p->windowsAttached.compare_exchange_weak(windows, windows - 1, std::memory_order_relaxed));
    Release(p);
}

uint32_t Activation(LV2_Handle handle) {
    return static_cast<Plugin *>(handle)->activation.load(std::memory_order_acquire);
}

// The core's wake-up: its requests are in the core, not in the message.
LV2_Worker_Status Work(LV2_Handle handle, LV2_Worker_Respond_Function, LV2_Worker_Respond_Handle, uint32_t size,
                       const void *data) {
    auto &p = *static_cast<Plugin *>(handle);
    std::lock_guard<std::mutex> hold(p.coreLock);
    if (!p.core) return LV2_WORKER_SUCCESS;  // one left over from before a deactivate
    return p.core->Work(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_UNKNOWN;
}

// Answers go through the core's own memory; the host is never asked to carry one.
LV2_Worker_Status WorkResponse(LV2_Handle, uint32_t, const void *) { return LV2_WORKER_SUCCESS; }

const void *ExtensionData(const char *uri) {
    static const LV2_Worker_Interface worker = {Work, WorkResponse, nullptr};
    static const CaptureAccess capture = {AttachWindow, DetachWindow, Activation};
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    if (std::strcmp(uri, CaptureUri) == 0) return &capture;
    return nullptr;
}

struct Descriptors {
    std::vector<std::string> uris;
    std::vector<LV2_Descriptor> list;
    Descriptors() {
        // All the strings are stored before the first c_str is taken. Filling both lists in one
        // loop would let uris grow and move its strings, leaving earlier descriptors with dangling
        // URIs.
        for (const char *name : kOperatorNames) uris.push_back(std::string(QUADFX_LV2_URI_PREFIX) + name);
        for (const std::string &uri : uris)
            list.push_back(LV2_Descriptor{uri.c_str(), Instantiate, ConnectPort, Activate, Run,
                                          Deactivate, Cleanup, ExtensionData});
    }
};

}  // namespace

const LV2_Feature *FindFeature(const LV2_Feature *const *features, const char *uri) { return Find(features, uri); }

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    static const Descriptors descriptors;
    if (index < descriptors.list.size()) return &descriptors.list[index];
    index -= static_cast<uint32_t>(descriptors.list.size());
    if (const LV2_Descriptor *monitor = MonitorDescriptor(index)) return monitor;
    return EncoderDescriptor(index - quadfx::plugin::MonitorKinds);
}
