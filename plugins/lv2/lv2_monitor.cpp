// The LV2 part of the decoder and the headphone monitor. Ports, in index
// order: 0, 1 audio in, left and right; then the outputs of the monitor's
// description (decoder: left, centre, right, rear; headphones: left and right
// ear); then the latency output. Features: log:log and urid:map, optional.
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/urid/urid.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/lv2/lv2_monitor.h"
#include "plugins/lv2/lv2_uris.h"
#include "plugins/monitor/monitor.h"

namespace {

using quadfx::plugin::Monitor;
using quadfx::plugin::MonitorKind;

constexpr uint32_t BlockFrames = 4096;  // the monitor's block (it splits longer runs)

struct MonitorPlugin {
    std::unique_ptr<Monitor> monitor;
    const float *in[2] = {};
    float *out[4] = {};
    float *latency = nullptr;
};

MonitorKind KindOf(const LV2_Descriptor *descriptor) {
    const std::string name = descriptor->URI + std::strlen(QUADFX_LV2_URI_PREFIX);
    return name == quadfx::plugin::DescriptionOf(MonitorKind::Decoder).name ? MonitorKind::Decoder
                                                                     : MonitorKind::Headphones;
}

LV2_Handle Instantiate(const LV2_Descriptor *descriptor, double rate, const char *,
                       const LV2_Feature *const *features) {
    LV2_URID_Map *map = nullptr;
    LV2_Log_Log *log = nullptr;
    for (auto f = features; f && *f; ++f) {
        if (!(*f)->URI) continue;
        if (std::strcmp((*f)->URI, LV2_URID__map) == 0) map = static_cast<LV2_URID_Map *>((*f)->data);
        if (std::strcmp((*f)->URI, LV2_LOG__log) == 0) log = static_cast<LV2_Log_Log *>((*f)->data);
    }
    std::string why;
    auto p = std::make_unique<MonitorPlugin>();
    p->monitor = Monitor::Create(KindOf(descriptor), rate, BlockFrames, "", &why);
    if (!p->monitor) {
        const std::string line = std::string("quadfx: ") + descriptor->URI + " cannot run: " + why;
        if (log && map) {
            LV2_Log_Logger logger;
            lv2_log_logger_init(&logger, map, log);
            lv2_log_error(&logger, "%s\n", line.c_str());
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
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
}

void Run(LV2_Handle handle, uint32_t frames) {
    auto &p = *static_cast<MonitorPlugin *>(handle);
    if (p.latency) *p.latency = static_cast<float>(p.monitor->Latency());
    p.monitor->Process(p.in[0], p.in[1], p.out, frames);
}

// Each activation starts from silence, as a new instance does.
void Activate(LV2_Handle handle) { static_cast<MonitorPlugin *>(handle)->monitor->Reset(); }

void Cleanup(LV2_Handle handle) { delete static_cast<MonitorPlugin *>(handle); }

const void *ExtensionData(const char *) { return nullptr; }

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
    static const Descriptors descriptors;
    return index < quadfx::plugin::MonitorKinds ? &descriptors.list[index] : nullptr;
}
