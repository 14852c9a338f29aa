// The LV2 part of the decoder and the headphone monitor. Ports, in index
// order: 0, 1 audio in, left and right; then the outputs of the monitor's
// description (decoder: left, centre, right, rear; headphones: left and right
// ear); then the latency output; then the Steering control (0 passive, 1
// active); the headphone monitor then has an atom input taking patch:Set of
// its SOFA file (a path), loaded by the host's worker, never in run(), and
// refused as quadfx decode --sofa refuses it (a line in the log; the
// responses in use stay). Features: log:log, urid:map and work:schedule,
// optional (without the worker the SOFA file cannot be changed). A job the
// host's worker queue refuses is offered again at the next run. Then the
// window's outputs (lv2_ports.h): the outputs' levels and the active
// steering's direction, written after each run where connected.
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/lv2/lv2_monitor.h"
#include "plugins/lv2/lv2_ports.h"
#include "plugins/lv2/lv2_uris.h"
#include "plugins/monitor/monitor.h"

namespace {

using quadfx::plugin::Monitor;
using quadfx::plugin::MonitorKind;

constexpr uint32_t BlockFrames = 4096;  // the monitor's block (it splits longer runs)

// What run() hands the worker and the worker hands back.
enum class Job : uint32_t { Load, Free };
struct JobHeader {
    Job job;
    Monitor *monitor;  // Free: the monitor to delete; Load: unused
};
constexpr uint32_t MaxPathBytes = 4096;  // a SOFA file's path, with its terminating zero

struct MonitorPlugin {
    MonitorKind kind = MonitorKind::Decoder;
    double rate = 0;
    std::unique_ptr<Monitor> monitor;
    const float *in[2] = {};
    float *out[4] = {};
    float *latency = nullptr;
    const float *steering = nullptr;
    quadfx::Steering fallback = quadfx::Steering::Passive;  // while the control is not connected
    LV2_URID_Map *map = nullptr;
    LV2_Log_Log *log = nullptr;
    LV2_Worker_Schedule *schedule = nullptr;
    // What the worker queue refused, offered again at the next run: the
    // latest load asked for (its size 0: none) and replaced monitors.
    alignas(8) char load[sizeof(JobHeader) + MaxPathBytes] = {};
    uint32_t loadSize = 0;
    std::array<Monitor *, 8> retired{};
    const LV2_Atom_Sequence *control = nullptr;
    float *levels[4] = {};                                      // the window's, where connected
    float *direction[quadfx::lv2::DirectionPorts] = {};         // x, y, shown
    LV2_URID patchSet = 0, patchProperty = 0, patchValue = 0, atomPath = 0, atomObject = 0, atomBlank = 0,
             atomUrid = 0, sofa = 0;
};

// A line in the host's log (or on stderr without one).
void Say(const MonitorPlugin &p, const std::string &line, bool error) {
    if (p.log && p.map) {
        LV2_Log_Logger logger;
        lv2_log_logger_init(&logger, p.map, p.log);
        if (error)
            lv2_log_error(&logger, "%s\n", line.c_str());
        else
            lv2_log_warning(&logger, "%s\n", line.c_str());
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// The URIs in Descriptors are this prefix plus a description's name, so skipping the prefix leaves
// the name. A name other than the decoder's counts as the headphones.
MonitorKind KindOf(const LV2_Descriptor *descriptor) {
    const std::string name = descriptor->URI + std::strlen(QUADFX_LV2_URI_PREFIX);
    return name == quadfx::plugin::DescriptionOf(MonitorKind::Decoder).name ? MonitorKind::Decoder
                                                                     : MonitorKind::Headphones;
}

LV2_Handle Instantiate(const LV2_Descriptor *descriptor, double rate, const char *,
                       const LV2_Feature *const *features) {
    LV2_URID_Map *map = nullptr;
    LV2_Log_Log *log = nullptr;
    LV2_Worker_Schedule *schedule = nullptr;
    if (const LV2_Feature *f = FindFeature(features, LV2_URID__map)) map = static_cast<LV2_URID_Map *>(f->data);
    if (const LV2_Feature *f = FindFeature(features, LV2_LOG__log)) log = static_cast<LV2_Log_Log *>(f->data);
    if (const LV2_Feature *f = FindFeature(features, LV2_WORKER__schedule))
        schedule = static_cast<LV2_Worker_Schedule *>(f->data);
    std::string why;
    auto p = std::make_unique<MonitorPlugin>();
    p->kind = KindOf(descriptor);
    p->rate = rate;
    p->map = map;
    p->log = log;
    p->schedule = schedule;
    if (map) {
        auto id = [&](const char *uri) { return map->map(map->handle, uri); };
        p->patchSet = id(LV2_PATCH__Set);
        p->patchProperty = id(LV2_PATCH__property);
        p->patchValue = id(LV2_PATCH__value);
        p->atomPath = id(LV2_ATOM__Path);
        p->atomObject = id(LV2_ATOM__Object);
        p->atomBlank = id(LV2_ATOM__Blank);
        p->atomUrid = id(LV2_ATOM__URID);
        p->sofa = id((std::string(descriptor->URI) + "#sofa").c_str());
    }
    p->fallback = Monitor::DefaultSteering(KindOf(descriptor));
    p->monitor = Monitor::Create(KindOf(descriptor), rate, BlockFrames, quadfx::plugin::SofaFromEnvironment(), &why);
    if (!p->monitor) {
        Say(*p, std::string("quadfx: ") + descriptor->URI + " cannot run: " + why, true);
        return nullptr;
    }
    return p.release();
}

void ConnectPort(LV2_Handle handle, uint32_t port, void *data) {
    auto &p = *static_cast<MonitorPlugin *>(handle);
    const unsigned outputs = p.monitor->Description().outputs;
    if (port < 2) p.in[port] = static_cast<const float *>(data);
    else if (port < 2 + outputs) p.out[port - 2] = static_cast<float *>(data);
    else if (port == 2 + outputs) p.latency = static_cast<float *>(data);
    else if (port == 3 + outputs) p.steering = static_cast<const float *>(data);
    else if (port == 4 + outputs && p.kind == MonitorKind::Headphones)
        p.control = static_cast<const LV2_Atom_Sequence *>(data);
    else {
        const uint32_t level = port - quadfx::lv2::MonitorFirstLevelPort(outputs, p.kind == MonitorKind::Headphones);
        if (level < outputs) p.levels[level] = static_cast<float *>(data);
        else if (level - outputs < quadfx::lv2::DirectionPorts) p.direction[level - outputs] = static_cast<float *>(data);
    }
}

// The window's outputs: what the monitor's meter and direction hold now.
void WriteWindowPorts(MonitorPlugin &p) {
    const auto db = p.monitor->Meter().Levels();
    for (unsigned c = 0; c < 4; ++c)
        if (p.levels[c]) *p.levels[c] = static_cast<float>(db[c]);
    const auto at = p.monitor->Direction().Direction();
    const float values[quadfx::lv2::DirectionPorts] = {at ? static_cast<float>(at->x) : 0.5f,
                                                      at ? static_cast<float>(at->y) : 0.5f, at ? 1.0f : 0.0f};
    for (uint32_t k = 0; k < quadfx::lv2::DirectionPorts; ++k)
        if (p.direction[k]) *p.direction[k] = values[k];
}

// A patch:Set of the SOFA file: its path to the worker (the job header,
// then the path's bytes with their terminating zero).
void TakeMessages(MonitorPlugin &p) {
    if (!p.control || !p.schedule || !p.map) return;
    LV2_ATOM_SEQUENCE_FOREACH(p.control, event) {
        if (event->body.type != p.atomObject && event->body.type != p.atomBlank) continue;
        if (event->body.size < sizeof(LV2_Atom_Object_Body)) continue;  // no room for its type
        const auto *object = reinterpret_cast<const LV2_Atom_Object *>(&event->body);
        if (object->body.otype != p.patchSet) continue;
        const LV2_Atom *property = nullptr, *value = nullptr;
        lv2_atom_object_get(object, p.patchProperty, &property, p.patchValue, &value, 0);
        if (!property || property->type != p.atomUrid || reinterpret_cast<const LV2_Atom_URID *>(property)->body != p.sofa)
            continue;
        if (!value || value->type != p.atomPath || value->size == 0) continue;
        if (value->size > MaxPathBytes) continue;
        // The latest path wins over one the queue refused before.
        const JobHeader header{Job::Load, nullptr};
        std::memcpy(p.load, &header, sizeof header);
        std::memcpy(p.load + sizeof header, LV2_ATOM_BODY_CONST(value), value->size);
        p.load[sizeof header + value->size - 1] = '\0';
        p.loadSize = static_cast<uint32_t>(sizeof header + value->size);
    }
}

// Jobs to the worker, those its queue refused before included; what it
// refuses now stays for the next run.
void OfferJobs(MonitorPlugin &p) {
    if (!p.schedule) return;
    if (p.loadSize && p.schedule->schedule_work(p.schedule->handle, p.loadSize, p.load) == LV2_WORKER_SUCCESS)
        p.loadSize = 0;
    for (Monitor *&m : p.retired) {
        const JobHeader job{Job::Free, m};
        if (m && p.schedule->schedule_work(p.schedule->handle, sizeof job, &job) == LV2_WORKER_SUCCESS) m = nullptr;
    }
}

void Run(LV2_Handle handle, uint32_t frames) {
    auto &p = *static_cast<MonitorPlugin *>(handle);
    TakeMessages(p);
    OfferJobs(p);
    if (p.latency) *p.latency = static_cast<float>(p.monitor->Latency());
    const quadfx::Steering steering = !p.steering || !(*p.steering == *p.steering) ? p.fallback
                                      : *p.steering >= 0.5f                         ? quadfx::Steering::Active
                                                                                    : quadfx::Steering::Passive;
    p.monitor->Process(p.in[0], p.in[1], p.out, frames, steering);
    WriteWindowPorts(p);
}

// Each activation starts from silence, as a new instance does.
void Activate(LV2_Handle handle) { static_cast<MonitorPlugin *>(handle)->monitor->Reset(); }

// Replaced input is told once, when the instance goes (never from run()).
void Cleanup(LV2_Handle handle) {
    auto *p = static_cast<MonitorPlugin *>(handle);
    if (const uint64_t n = p->monitor->TakeSanitised())
        Say(*p, "quadfx: " + std::string(p->monitor->Description().name) + ": " + std::to_string(n) +
                    " input samples that were not numbers or beyond 48 dB above full scale replaced",
            false);
    for (Monitor *m : p->retired) delete m;
    delete p;
}

// The worker: a new SOFA file read and a monitor made from it, or an old
// monitor deleted.
LV2_Worker_Status Work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle target,
                       uint32_t size, const void *data) {
    auto &p = *static_cast<MonitorPlugin *>(handle);
    if (size < sizeof(JobHeader)) return LV2_WORKER_ERR_UNKNOWN;
    JobHeader header;
    std::memcpy(&header, data, sizeof header);
    if (header.job == Job::Free) {
        delete header.monitor;
        return LV2_WORKER_SUCCESS;
    }
    const std::string path(static_cast<const char *>(data) + sizeof header);
    std::string why;
    auto made = Monitor::Create(p.kind, p.rate, BlockFrames, path, &why);
    if (!made) {
        Say(p, "quadfx: " + std::string(quadfx::plugin::DescriptionOf(p.kind).name) + ": " + why, true);
        return LV2_WORKER_SUCCESS;
    }
    const JobHeader answer{Job::Load, made.release()};
    respond(target, sizeof answer, &answer);
    return LV2_WORKER_SUCCESS;
}

// On the audio thread: the new monitor in, the old one to the worker.
LV2_Worker_Status WorkResponse(LV2_Handle handle, uint32_t size, const void *data) {
    auto &p = *static_cast<MonitorPlugin *>(handle);
    if (size != sizeof(JobHeader)) return LV2_WORKER_ERR_UNKNOWN;
    JobHeader answer;
    std::memcpy(&answer, data, sizeof answer);
    Monitor **slot = std::find(p.retired.begin(), p.retired.end(), nullptr);
    if (slot == p.retired.end()) {
        // Eight replaced monitors the queue refused and still no room: the
        // new one is not taken (the next run offers the others again).
        const JobHeader unused{Job::Free, answer.monitor};
        if (p.schedule->schedule_work(p.schedule->handle, sizeof unused, &unused) != LV2_WORKER_SUCCESS)
            delete answer.monitor;  // the last resort, on this thread, rather than a leak
        return LV2_WORKER_SUCCESS;
    }
    *slot = p.monitor.release();
    p.monitor.reset(answer.monitor);
    OfferJobs(p);
    return LV2_WORKER_SUCCESS;
}

const void *ExtensionData(const char *uri) {
    static const LV2_Worker_Interface worker = {Work, WorkResponse, nullptr};
    return std::strcmp(uri, LV2_WORKER__interface) == 0 ? &worker : nullptr;
}

struct Descriptors {
    std::string uris[quadfx::plugin::MonitorKinds];
    LV2_Descriptor list[quadfx::plugin::MonitorKinds];
    Descriptors() {
        for (unsigned k = 0; k < quadfx::plugin::MonitorKinds; ++k) {
            uris[k] = std::string(QUADFX_LV2_URI_PREFIX) + quadfx::plugin::DescriptionOf(static_cast<MonitorKind>(k)).name;
            list[k] = LV2_Descriptor{uris[k].c_str(), Instantiate, ConnectPort, Activate, Run, nullptr,
                                     Cleanup, ExtensionData};
        }
    }
};

}  // namespace

const LV2_Descriptor *MonitorDescriptor(uint32_t index) {
    // Built at the first call and kept until the library is unloaded, as the host holds on to the
    // descriptor pointers.
    static const Descriptors descriptors;
    return index < quadfx::plugin::MonitorKinds ? &descriptors.list[index] : nullptr;
}
