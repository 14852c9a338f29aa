/*
 * Joins a window to a running plug-in, with values_ as the copy of the control values both sides
 * are compared against. Idle carries host changes from the store into the window, then the live
 * readings, and lastly lets the window run. Edits go the other way: the window calls the static
 * functions, which pass gestures to the sink and write changes to the store. A changed value makes
 * Rebuild replace the window's model.
 */
#include "plugins/ui/hosted_view.h"

#include <dlfcn.h>

namespace quadfx::ui {

// RTLD_NOLOAD loads nothing new: it finds a library already in the process, and RTLD_NODELETE then
// marks it to stay. The handles are not needed afterwards.
void KeepWindowLibrariesLoaded() {
    for (const char *library : {"libcairo.so.2", "libX11.so.6"}) dlopen(library, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

static_assert(plugin::LevelMeter::MaxChannels == MaxMeters);

std::unique_ptr<HostedView> HostedView::Open(const ViewContent &content, plugin::ControlStore &store,
                                             const WindowOptions &options, const EditSink &sink, std::string *why) {
    if (!content.op && !content.meters) {
        if (why) *why = "nothing to show";
        return nullptr;
    }
    std::unique_ptr<HostedView> v(new HostedView);
    if (content.windowsOpen) {
        v->windowsOpen_ = content.windowsOpen;
        // Counted before the window is opened. If that fails, destroying v runs the destructor,
        // which takes the count back.
        v->windowsOpen_->fetch_add(1, std::memory_order_relaxed);
    }
    v->store_ = &store;
    v->sink_ = sink;
    if (content.op) v->view_ = std::make_unique<OperatorView>(*content.op, AnalysisRate);
    v->meters_ = content.meters;
    v->values_ = store.All();
    // The context is the object's heap address, which stays the same when the unique_ptr is
    // returned.
    const ViewCallbacks callbacks{v.get(), Begin, Change, End, MoveHandle};
    v->window_ = ViewWindow::Open(options, v->Model(), callbacks, why);
    if (!v->window_) return nullptr;
    return v;
}

HostedView::~HostedView() {
    if (windowsOpen_) windowsOpen_->fetch_sub(1, std::memory_order_relaxed);
}

ViewModel HostedView::Model() const {
    if (view_) return view_->Model(values_);
    ViewModel model = *meters_;
    model.values = values_;
    model.values.resize(model.controls.size());
    return model;
}

// Model() knows only the control values, so the live readings are carried over from the model on
// show. Without this, the dot and meters would vanish until the next Idle.
void HostedView::Rebuild() {
    ViewModel model = Model();
    const ViewModel &shown = window_->Model();
    model.measured = shown.measured;
    model.playhead = shown.playhead;
    model.meterDb = shown.meterDb;
    model.steering = shown.steering;
    window_->SetModel(std::move(model));
}

void HostedView::Idle(const LiveSide &live) {
    const std::vector<double> now = store_->All();
    if (now != values_) {
        values_ = now;
        Rebuild();
    }
    // Set on each call, so the dot disappears once there is nothing to measure.
    window_->SetMeasured(Measured(live));
    if (view_ && live.core && view_->Description().moving) window_->SetPlayhead(live.core->PlayheadSeconds());
    if (meters_) {
        std::array<double, MaxMeters> silent;
        silent.fill(-200);
        window_->SetMeters(live.meter ? live.meter->Levels() : silent);
        window_->SetSteering(live.steering ? live.steering->Direction() : std::nullopt);
    }
    window_->Idle();
}

std::optional<PathPoint> HostedView::Measured(const LiveSide &live) {
    if (live.probe) return live.probe->Position();
    // Written as a negation so that a NaN rate is refused too.
    if (!live.output || !view_ || !(live.rate > 0)) return std::nullopt;
    // A reader is tied to its rate, so a new host rate needs a new one.
    if (!reader_ || readerRate_ != live.rate) {
        reader_ = std::make_unique<plugin::PositionReader>(
            live.rate, view_->Description().moving ? plugin::PositionProbe::MovingSmoothing
                                                   : plugin::PositionProbe::FixedSmoothing);
        readerRate_ = live.rate;
    }
    reader_->Take(*live.output);
    return reader_->Position();
}

void HostedView::Begin(void *context, size_t control) {
    auto *v = static_cast<HostedView *>(context);
    if (v->sink_.begin) v->sink_.begin(v->sink_.context, control);
}

void HostedView::End(void *context, size_t control) {
    auto *v = static_cast<HostedView *>(context);
    if (v->sink_.end) v->sink_.end(v->sink_.context, control);
}

void HostedView::Change(void *context, size_t control, double value) {
    auto *v = static_cast<HostedView *>(context);
    // values_ is updated before the store, so the next Idle does not take the user's own edit for
    // a host change.
    if (control >= v->values_.size()) return;
    v->values_[control] = value;
    v->store_->Set(control, value);
    if (v->sink_.change) v->sink_.change(v->sink_.context, control, value);
    v->Rebuild();
}

bool HostedView::MoveHandle(void *context, size_t handle, double x, double y, double *values) {
    auto *v = static_cast<HostedView *>(context);
    return v->view_ && v->view_->MoveHandle(handle, x, y, values);
}

}  // namespace quadfx::ui
