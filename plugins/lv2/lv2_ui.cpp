// The LV2 window of every deliverable's plug-in: an X11 UI in its own
// binary (quadfx_lv2_ui.so, beside quadfx_lv2.so), embedded into the host's
// window (ui:parent), driven by the host's idle calls (ui:idleInterface),
// telling the host its size (ui:resize) and its gestures (ui:touch, where
// the host offers it). It talks to the plug-in through the control ports:
// the host's port notifications move it, its edits go to the ports, its
// playhead port gives the playhead's point. An operator's measured dot
// comes one of two ways (lv2_window_link.h): in the plug-in's process (the
// host offers instance-access and data-access) the window attaches to the
// instance's capture ring and measures the output itself, as the VST3 and
// CLAP windows do; elsewhere it sends the plug-in watching events and the
// plug-in's sum ports give the probe's sums (the point found here: the
// search is too long for the plug-in's run). The decoder's, the headphone monitor's and the encoders' windows
// (their meters, the steering direction, an encoder's measured dot) read
// their window ports (lv2_ports.h) the same way.
#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/core/core.h"
#include "plugins/lv2/lv2_ports.h"
#include "plugins/lv2/lv2_uris.h"
#include "plugins/lv2/lv2_window_link.h"
#include "plugins/meter/position_probe.h"
#include "plugins/meter/position_reader.h"
#include "plugins/ui/layout.h"
#include "plugins/ui/meter_view.h"
#include "plugins/ui/operator_view.h"
#include "plugins/ui/window.h"

namespace {

using namespace quadfx;

constexpr uint32_t AnalysisRate = 48000;  // the rate the window's paths and envelopes are drawn at
constexpr uint32_t NoPort = 0xFFFFFFFF;

// Where a plug-in's ports are, for its window.
struct PortMap {
    uint32_t firstControl = lv2::PortFirstSetting;  // control 0
    uint32_t firstSum = NoPort;                     // the probe's sums
    uint32_t firstLevel = NoPort;                   // the meters' levels
    uint32_t levels = 0;
    uint32_t firstDirection = NoPort;               // the steering direction: x, y, shown
    uint32_t playhead = NoPort;                     // seconds into the span, negative without one
};

struct Ui {
    std::unique_ptr<ui::OperatorView> view;  // an operator's
    const ui::ViewModel *meters = nullptr;   // or a model of meters
    std::unique_ptr<ui::ViewWindow> window;
    PortMap ports;
    std::vector<double> values;  // one per control, as the host last said or the window last set
    std::array<double, lv2::MeasuredSums> sums{};  // the sum ports, as the host last said
    bool sumsChanged = false;                      // since the dot was last found
    std::optional<double> playhead;                // the playhead port, as the host last said
    std::array<double, ui::MaxMeters> levels{};    // the level ports, as the host last said
    std::array<double, lv2::DirectionPorts> direction{};
    bool metersChanged = false;                    // since the window was last told
    LV2UI_Write_Function write = nullptr;
    LV2UI_Controller controller = nullptr;
    const LV2UI_Touch *touch = nullptr;
    const LV2UI_Resize *resize = nullptr;

    // In the plug-in's process: the instance's capture, measured here.
    LV2_Handle instance = nullptr;
    const lv2::CaptureAccess *capture = nullptr;
    const plugin::FrameRing *ring = nullptr;           // attached while set
    void *pluginBinary = nullptr;                      // held loaded while attached (the host may unload it first)
    double rate = 0;                                   // the instance's
    uint32_t activation = 0;                           // the one reader measures
    std::unique_ptr<plugin::PositionReader> reader;
    // Elsewhere: the watching events (none without urid:map).
    LV2_URID eventTransfer = 0, atomObject = 0, watching = 0;
    std::optional<std::chrono::steady_clock::time_point> lastWatching;  // when the last was sent

    ui::ViewModel Model() const {
        if (view) return view->Model(values);
        ui::ViewModel model = *meters;
        model.values = values;
        return model;
    }

    void Rebuild() {
        ui::ViewModel model = Model();
        const ui::ViewModel &shown = window->Model();
        model.measured = shown.measured;
        model.playhead = shown.playhead;
        model.meterDb = shown.meterDb;
        model.steering = shown.steering;
        window->SetModel(std::move(model));
    }
};

void Begin(void *context, size_t control) {
    auto *u = static_cast<Ui *>(context);
    if (u->touch) u->touch->touch(u->touch->handle, u->ports.firstControl + static_cast<uint32_t>(control), true);
}

void End(void *context, size_t control) {
    auto *u = static_cast<Ui *>(context);
    if (u->touch) u->touch->touch(u->touch->handle, u->ports.firstControl + static_cast<uint32_t>(control), false);
}

void Change(void *context, size_t control, double value) {
    auto *u = static_cast<Ui *>(context);
    u->values[control] = value;
    const float port = static_cast<float>(value);
    u->write(u->controller, u->ports.firstControl + static_cast<uint32_t>(control), sizeof port, 0, &port);
    u->Rebuild();
}

bool MoveHandle(void *context, size_t handle, double x, double y, double *values) {
    auto *u = static_cast<Ui *>(context);
    return u->view && u->view->MoveHandle(handle, x, y, values);
}

const void *Feature(const LV2_Feature *const *features, const char *uri) {
    for (int i = 0; features && features[i]; ++i)
        if (std::strcmp(features[i]->URI, uri) == 0) return features[i]->data;
    return nullptr;
}

// The host's scale factor, where it gives one through the options.
double ScaleFactor(const LV2_Feature *const *features) {
    const auto *map = static_cast<const LV2_URID_Map *>(Feature(features, LV2_URID__map));
    const auto *options = static_cast<const LV2_Options_Option *>(Feature(features, LV2_OPTIONS__options));
    if (!map || !options) return 1;
    const LV2_URID scale = map->map(map->handle, LV2_UI__scaleFactor);
    const LV2_URID floatType = map->map(map->handle, "http://lv2plug.in/ns/ext/atom#Float");
    for (; options->key; ++options)
        if (options->key == scale && options->type == floatType && options->size == sizeof(float) &&
            ui::UsableScale(*static_cast<const float *>(options->value)))
            return *static_cast<const float *>(options->value);
    return 1;
}

// Attaches to the plug-in instance's capture where the host gives access to
// it (an operator's window in the plug-in's process).
void AttachToInstance(Ui &u, const LV2_Feature *const *features) {
    const auto instance = static_cast<LV2_Handle>(const_cast<void *>(Feature(features, LV2_INSTANCE_ACCESS_URI)));
    const auto *data = static_cast<const LV2_Extension_Data_Feature *>(Feature(features, LV2_DATA_ACCESS_URI));
    if (!instance || !data || !data->data_access) return;
    const auto *capture = static_cast<const lv2::CaptureAccess *>(data->data_access(lv2::CaptureUri));
    if (!capture) return;
    double rate = 0;
    const plugin::FrameRing *ring = capture->attach(instance, &rate);
    if (!ring) return;
    Dl_info binary{};
    if (dladdr(reinterpret_cast<void *>(capture->detach), &binary) && binary.dli_fname)
        u.pluginBinary = dlopen(binary.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    u.instance = instance;
    u.capture = capture;
    u.ring = ring;
    u.rate = rate;
}

// The dot from the ring: measured from the frames since the last call, by a
// reader made afresh at each activation; none while the instance is inactive.
std::optional<PathPoint> MeasuredFromRing(Ui &u) {
    const uint32_t activation = u.capture->activation(u.instance);
    if (activation == 0) return std::nullopt;
    if (!u.reader || activation != u.activation) {
        u.reader = std::make_unique<plugin::PositionReader>(
            u.rate, u.view->Description().moving ? plugin::PositionProbe::MovingSmoothing
                                                 : plugin::PositionProbe::FixedSmoothing);
        u.activation = activation;
    }
    u.reader->Take(*u.ring);
    return u.reader->Position();
}

// A watching event to the plug-in's control port every WatchingEverySeconds.
void SendWatching(Ui &u) {
    if (!u.watching || !u.view) return;
    const auto now = std::chrono::steady_clock::now();
    if (u.lastWatching && now - *u.lastWatching < std::chrono::duration<double>(lv2::WatchingEverySeconds)) return;
    const LV2_Atom_Object event{{sizeof(LV2_Atom_Object_Body), u.atomObject}, {0, u.watching}};
    u.write(u.controller, lv2::PortControl, sizeof event, u.eventTransfer, &event);
    u.lastWatching = now;
}

LV2UI_Handle Instantiate(const LV2UI_Descriptor *, const char *pluginUri, const char *bundlePath,
                         LV2UI_Write_Function write, LV2UI_Controller controller, LV2UI_Widget *widget,
                         const LV2_Feature *const *features) {
    const std::string prefix = QUADFX_LV2_URI_PREFIX;
    if (!pluginUri || std::strncmp(pluginUri, prefix.c_str(), prefix.size()) != 0) return nullptr;
    std::string bundle = bundlePath ? bundlePath : "";
    if (!bundle.empty() && bundle.back() != '/') bundle += '/';
    const std::string name = pluginUri + prefix.size();
    std::string why;
    auto u = std::make_unique<Ui>();
    const Operator *op = nullptr;
    for (unsigned k = 0; k < plugin::MonitorKinds; ++k) {
        const auto kind = static_cast<plugin::MonitorKind>(k);
        const plugin::MonitorDescription &d = plugin::DescriptionOf(kind);
        if (name != d.name) continue;
        u->meters = &ui::MonitorView(kind);
        u->ports.firstControl = lv2::MonitorSteeringPort(d.outputs);
        u->ports.firstLevel = lv2::MonitorFirstLevelPort(d.outputs, kind == plugin::MonitorKind::Headphones);
        u->ports.levels = d.outputs;
        u->ports.firstDirection = u->ports.firstLevel + d.outputs;
    }
    for (unsigned k = 0; k < plugin::EncoderKinds; ++k) {
        const auto kind = static_cast<plugin::EncoderKind>(k);
        const plugin::EncoderDescription &d = plugin::DescriptionOf(kind);
        if (name != d.name) continue;
        u->meters = &ui::EncoderView(kind);
        u->ports.firstControl = lv2::EncoderFirstControlPort(d.inputs);
        u->ports.firstLevel = lv2::EncoderFirstLevelPort(d.inputs);
        u->ports.levels = d.inputs + 2;
        u->ports.firstSum = u->ports.firstLevel + d.inputs + 2;
    }
    if (!u->meters) {
        op = plugin::SharedOperator(bundle + "operators/" + name + ".so", &why);
        if (!op) return nullptr;
    }
    u->write = write;
    u->controller = controller;
    u->touch = static_cast<const LV2UI_Touch *>(Feature(features, LV2_UI__touch));
    u->resize = static_cast<const LV2UI_Resize *>(Feature(features, LV2_UI__resize));
    if (const auto *map = static_cast<const LV2_URID_Map *>(Feature(features, LV2_URID__map))) {
        u->eventTransfer = map->map(map->handle, LV2_ATOM__eventTransfer);
        u->atomObject = map->map(map->handle, LV2_ATOM__Object);
        u->watching = map->map(map->handle, lv2::WatchingUri);
    }
    const auto parent = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(Feature(features, LV2_UI__parent)));
    try {
        if (op) {
            u->view = std::make_unique<ui::OperatorView>(*op, AnalysisRate);
            u->ports.firstSum = lv2::FirstSumPort(u->view->Description().controls.size());
            u->ports.playhead = lv2::PlayheadPort(u->view->Description().controls.size());
            for (const auto &c : u->view->Description().controls) u->values.push_back(c.defaultValue);
            AttachToInstance(*u, features);
        } else {
            u->values = u->meters->values;
        }
        u->levels.fill(-200);
        ui::WindowOptions options;
        options.parent = parent;
        options.scale = ScaleFactor(features);
        const ui::ViewCallbacks callbacks{u.get(), Begin, Change, End, MoveHandle};
        u->window = ui::ViewWindow::Open(options, u->Model(), callbacks, &why);
    } catch (const std::exception &) {
        return nullptr;
    }
    if (!u->window) return nullptr;
    int width = 0, height = 0;
    u->window->Size(&width, &height);
    if (u->resize) u->resize->ui_resize(u->resize->handle, width, height);
    *widget = reinterpret_cast<LV2UI_Widget>(static_cast<uintptr_t>(u->window->Id()));
    return u.release();
}

void Cleanup(LV2UI_Handle handle) {
    auto *u = static_cast<Ui *>(handle);
    if (u->ring) u->capture->detach(u->instance);
    if (u->pluginBinary) dlclose(u->pluginBinary);
    delete u;
}

void PortEvent(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t format, const void *buffer) {
    auto *u = static_cast<Ui *>(handle);
    if (format != 0 || size != sizeof(float) || !buffer) return;  // a float control value, or nothing to read
    const double value = *static_cast<const float *>(buffer);
    // Unsigned differences: a port before the first of a kind lies far past it.
    const PortMap &ports = u->ports;
    if (const uint32_t sum = port - ports.firstSum; ports.firstSum != NoPort && sum < lv2::MeasuredSums) {
        u->sumsChanged = u->sumsChanged || u->sums[sum] != value;
        u->sums[sum] = value;
        return;
    }
    if (ports.playhead != NoPort && port == ports.playhead) {
        // NaN and the infinities are no place in the span either.
        u->playhead = std::isfinite(value) && value >= 0 ? std::optional<double>(value) : std::nullopt;
        return;
    }
    if (const uint32_t level = port - ports.firstLevel; ports.firstLevel != NoPort && level < ports.levels) {
        u->metersChanged = u->metersChanged || u->levels[level] != value;
        u->levels[level] = value;
        return;
    }
    if (const uint32_t k = port - ports.firstDirection; ports.firstDirection != NoPort && k < lv2::DirectionPorts) {
        u->metersChanged = u->metersChanged || u->direction[k] != value;
        u->direction[k] = value;
        return;
    }
    const size_t control = port - ports.firstControl;
    if (port < ports.firstControl || control >= u->values.size() || u->values[control] == value) return;
    u->values[control] = value;
    u->window->SetValue(control, value);
    u->Rebuild();
}

int Idle(LV2UI_Handle handle) try {
    auto *u = static_cast<Ui *>(handle);
    if (u->ring) {
        u->window->SetMeasured(MeasuredFromRing(*u));
    } else {
        SendWatching(*u);
        if (u->sumsChanged) {
            u->window->SetMeasured(PointOfSums(u->sums, 1));
            u->sumsChanged = false;
        }
    }
    u->window->SetPlayhead(u->playhead);
    if (u->metersChanged) {
        u->window->SetMeters(u->levels);
        const bool shown = u->ports.firstDirection != NoPort && u->direction[2] >= 0.5;
        u->window->SetSteering(shown ? std::optional<PathPoint>({u->direction[0], u->direction[1], 0}) : std::nullopt);
        u->metersChanged = false;
    }
    u->window->Idle();
    return u->window->CloseRequested() ? 1 : 0;
} catch (const std::exception &) {
    return 0;  // out of memory for a reader: no dot this time
}

int HostResized(LV2UI_Feature_Handle handle, int width, int height) {
    static_cast<Ui *>(handle)->window->Resize(width, height);
    return 0;
}

const void *ExtensionData(const char *uri) {
    static const LV2UI_Idle_Interface idle{Idle};
    static const LV2UI_Resize resize{nullptr, HostResized};
    if (std::strcmp(uri, LV2_UI__idleInterface) == 0) return &idle;
    if (std::strcmp(uri, LV2_UI__resize) == 0) return &resize;
    return nullptr;
}

// One descriptor a deliverable: "urn:quadfx:NAME#ui".
const std::vector<LV2UI_Descriptor> &Descriptors() {
    static const std::vector<std::string> uris = [] {
        std::vector<std::string> u;
        const std::string prefix = QUADFX_LV2_URI_PREFIX;
        for (const char *name : kOperatorNames) u.push_back(prefix + name + "#ui");
        for (unsigned k = 0; k < plugin::MonitorKinds; ++k)
            u.push_back(prefix + plugin::DescriptionOf(static_cast<plugin::MonitorKind>(k)).name + "#ui");
        for (unsigned k = 0; k < plugin::EncoderKinds; ++k)
            u.push_back(prefix + plugin::DescriptionOf(static_cast<plugin::EncoderKind>(k)).name + "#ui");
        return u;
    }();
    static const std::vector<LV2UI_Descriptor> descriptors = [] {
        std::vector<LV2UI_Descriptor> d;
        for (const std::string &uri : uris) d.push_back({uri.c_str(), Instantiate, Cleanup, PortEvent, ExtensionData});
        return d;
    }();
    return descriptors;
}

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2UI_Descriptor *lv2ui_descriptor(uint32_t index) {
    const auto &d = Descriptors();
    return index < d.size() ? &d[index] : nullptr;
}
