// The VST3 test host.
#include "tests/plugins/vst3/vst3_host.h"

#include <dlfcn.h>

namespace qtest::vst3 {

namespace {
void *gModule = nullptr;
v3_plugin_factory **gFactory = nullptr;
}  // namespace

v3_plugin_factory **Factory() {
    if (gFactory) return gFactory;
    void *handle = dlopen(QUADFX_VST3_BUNDLE "/Contents/" QUADFX_ARCH "-linux/quadfx.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto entry = reinterpret_cast<bool (*)(void *)>(dlsym(handle, "ModuleEntry"));
    auto get = reinterpret_cast<void *(*)()>(dlsym(handle, "GetPluginFactory"));
    if (!entry || !get || !entry(handle)) return nullptr;
    gModule = handle;
    gFactory = static_cast<v3_plugin_factory **>(get());
    return gFactory;
}

void UnloadModule() {
    if (!gModule) return;
    if (auto exit = reinterpret_cast<bool (*)()>(dlsym(gModule, "ModuleExit"))) exit();
    dlclose(gModule);
    gModule = nullptr;
    gFactory = nullptr;
}

// IParameterChanges with up to 16 queues of one point each, no allocation.
struct Plugin::Changes {
    struct Queue {
        const v3_param_value_queue_cpp *vtable;
        v3_param_id id;
        double value;
        int32_t offset;
    };
    const v3_param_changes_cpp *vtable;
    Queue queues[16];
    int32_t count = 0;
};

namespace {

using Changes = Plugin::Changes;

v3_result V3_API NoQuery(void *, const v3_tuid, void **obj) {
    *obj = nullptr;
    return V3_NO_INTERFACE;
}
uint32_t V3_API Held(void *) { return 1; }

v3_param_id V3_API QueueId(void *self) { return static_cast<Changes::Queue *>(self)->id; }
int32_t V3_API QueuePoints(void *) { return 1; }
v3_result V3_API QueuePoint(void *self, int32_t index, int32_t *offset, double *value) {
    if (index != 0) return V3_INVALID_ARG;
    *offset = static_cast<Changes::Queue *>(self)->offset;
    *value = static_cast<Changes::Queue *>(self)->value;
    return V3_OK;
}
v3_result V3_API QueueAdd(void *, int32_t, double, int32_t *) { return V3_NOT_IMPLEMENTED; }
const v3_param_value_queue_cpp QueueVtable = {{NoQuery, Held, Held}, {QueueId, QueuePoints, QueuePoint, QueueAdd}};

int32_t V3_API ChangesCount(void *self) { return static_cast<Changes *>(self)->count; }
v3_param_value_queue **V3_API ChangesData(void *self, int32_t index) {
    auto &c = *static_cast<Changes *>(self);
    return index >= 0 && index < c.count ? reinterpret_cast<v3_param_value_queue **>(&c.queues[index]) : nullptr;
}
v3_param_value_queue **V3_API ChangesAdd(void *, v3_param_id *, int32_t *) { return nullptr; }
const v3_param_changes_cpp ChangesVtable = {{NoQuery, Held, Held}, {ChangesCount, ChangesData, ChangesAdd}};

}  // namespace

Plugin::Plugin(const std::string &name) : changes_(new Changes{&ChangesVtable, {}, 0}) {
    v3_plugin_factory **f = Factory();
    if (!f) return;
    for (int32_t i = 0; i < v3_cpp_obj(f)->num_classes(f); ++i) {
        v3_class_info info{};
        if (v3_cpp_obj(f)->get_class_info(f, i, &info) != V3_OK || name != info.name) continue;
        void *obj = nullptr;
        if (v3_cpp_obj(f)->create_instance(f, info.class_id, v3_component_iid, &obj) != V3_OK) return;
        component = static_cast<v3_component **>(obj);
        v3_cpp_obj_initialize(component, nullptr);
        v3_cpp_obj_query_interface(component, v3_audio_processor_iid, &processor);
        v3_cpp_obj_query_interface(component, v3_edit_controller_iid, &controller);
        return;
    }
}

Plugin::~Plugin() {
    if (active_) {
        v3_cpp_obj(processor)->set_processing(processor, false);
        v3_cpp_obj(component)->set_active(component, false);
    }
    if (controller) v3_cpp_obj_unref(controller);
    if (processor) v3_cpp_obj_unref(processor);
    if (component) {
        v3_cpp_obj_terminate(component);
        v3_cpp_obj_unref(component);
    }
    delete changes_;
}

void Plugin::SetPlain(uint32_t id, double plain) {
    auto *c = v3_cpp_obj(controller);
    c->set_parameter_normalised(controller, id, c->plain_parameter_to_normalised(controller, id, plain));
}

void Plugin::Change(uint32_t id, double plain, int32_t offset) {
    if (changes_->count == 16) return;
    auto *c = v3_cpp_obj(controller);
    changes_->queues[changes_->count++] = {&QueueVtable, id, c->plain_parameter_to_normalised(controller, id, plain),
                                           offset};
}

void Plugin::Deactivate() {
    if (!active_) return;
    v3_cpp_obj(processor)->set_processing(processor, false);
    v3_cpp_obj(component)->set_active(component, false);
    active_ = false;
}

bool Plugin::Activate(double rate, int32_t maxBlock, bool offline) {
    mode_ = offline ? V3_OFFLINE : V3_REALTIME;
    v3_process_setup setup{mode_, V3_SAMPLE_32, maxBlock, rate};
    if (v3_cpp_obj(processor)->setup_processing(processor, &setup) != V3_OK) return false;
    if (v3_cpp_obj(component)->set_active(component, true) != V3_OK) return false;
    active_ = true;
    return v3_cpp_obj(processor)->set_processing(processor, true) == V3_OK;
}

bool Plugin::Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, int32_t n,
                     const v3_process_context *ctx) {
    float *in[2] = {const_cast<float *>(inLeft), const_cast<float *>(inRight)};
    float *out[2] = {outLeft, outRight};
    v3_audio_bus_buffers inBus{}, outBus{};
    inBus.num_channels = outBus.num_channels = 2;
    inBus.channel_buffers_32 = in;
    outBus.channel_buffers_32 = out;
    auto *changes = reinterpret_cast<v3_param_changes **>(changes_);
    v3_process_data data{};
    data.process_mode = mode_;
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.nframes = n;
    data.num_input_buses = data.num_output_buses = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    data.input_params = changes;
    data.ctx = const_cast<v3_process_context *>(ctx);
    const bool ok = v3_cpp_obj(processor)->process(processor, &data) == V3_OK;
    changes_->count = 0;
    return ok;
}

}  // namespace qtest::vst3
