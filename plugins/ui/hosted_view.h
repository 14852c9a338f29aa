// A plug-in's window inside the host's process (VST3, CLAP): the plug-in's
// model, the window, and what it reads on each idle call from the running
// plug-in: the host's control values (host automation moves the handles),
// the position the audio side measured, the point the playhead reached, the
// meters' levels and the steering direction.
// Main thread only; edits reach the store at once and the standard's part
// through its callbacks (the gestures it passes on to the host).
#ifndef QUADFX_PLUGINS_UI_HOSTED_VIEW_H
#define QUADFX_PLUGINS_UI_HOSTED_VIEW_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "plugins/core/controls.h"
#include "plugins/meter/direction_meter.h"
#include "plugins/meter/level_meter.h"
#include "plugins/meter/frame_ring.h"
#include "plugins/meter/position_probe.h"
#include "plugins/meter/position_reader.h"
#include "plugins/ui/operator_view.h"
#include "plugins/ui/window.h"

namespace quadfx::ui {

// What a window shows: an operator, its model made for the values by
// OperatorView; or a model of meters (MonitorView, EncoderView) whose
// control values come from the store.
struct ViewContent {
    const Operator *op = nullptr;
    const ViewModel *meters = nullptr;  // when op is null
    std::atomic<uint32_t> *windowsOpen = nullptr;  // the plug-in's count of open windows, each counted while open
};

// What the running plug-in offers the window; any member may be null (inactive).
struct LiveSide {
    const plugin::Core *core = nullptr;                // its playhead
    const plugin::FrameRing *output = nullptr;         // the output captured while a window is open, measured here
    const plugin::PositionProbe *probe = nullptr;      // or the position measured on the audio side
    double rate = 0;                                   // the host's rate, for measuring the output
    const plugin::LevelMeter *meter = nullptr;         // the meters' levels, in ViewModel::meterNames order
    const plugin::DirectionMeter *steering = nullptr;  // the active steering's direction
};

// The standard's part: a gesture on control i (begin, changes, end), to pass on to the host.
struct EditSink {
    void *context = nullptr;
    void (*begin)(void *context, size_t control) = nullptr;
    void (*change)(void *context, size_t control, double value) = nullptr;
    void (*end)(void *context, size_t control) = nullptr;
};

class HostedView {
public:
    // The content's operator or model and the store must outlive the view;
    // null with *why when the window will not open.
    static std::unique_ptr<HostedView> Open(const ViewContent &content, plugin::ControlStore &store,
                                            const WindowOptions &options, const EditSink &sink, std::string *why);
    ~HostedView();

    ViewWindow &Window() { return *window_; }
    // The host's idle call, timer or the window's fd: the store's values,
    // the live side's dot and playhead, then the window's events and drawing.
    void Idle(const LiveSide &live);

private:
    HostedView() = default;
    static void Begin(void *context, size_t control);
    static void Change(void *context, size_t control, double value);
    static void End(void *context, size_t control);
    static bool MoveHandle(void *context, size_t handle, double x, double y, double *values);
    void Rebuild();
    ViewModel Model() const;  // for values_
    std::optional<PathPoint> Measured(const LiveSide &live);  // the dot, from the live side

    std::unique_ptr<OperatorView> view_;  // an operator's
    std::unique_ptr<plugin::PositionReader> reader_;  // measures LiveSide::output (made at its first)
    double readerRate_ = 0;                           // the rate reader_ was made for
    const ViewModel *meters_ = nullptr;   // or the model of meters
    std::unique_ptr<ViewWindow> window_;
    plugin::ControlStore *store_ = nullptr;
    EditSink sink_;
    std::vector<double> values_;  // as the window last showed them
    std::atomic<uint32_t> *windowsOpen_ = nullptr;  // counted down when the view goes
};

// Keeps the window's libraries (cairo, Xlib) loaded to the process's end:
// a host that unloads and loads the module again would otherwise have them
// set themselves up anew each time, and what they keep for the process
// would pile up. Call when the module is loaded.
void KeepWindowLibrariesLoaded();

// The rate a window's paths and envelopes are drawn at.
constexpr uint32_t AnalysisRate = 48000;

}  // namespace quadfx::ui

#endif
