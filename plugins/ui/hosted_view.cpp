#include "plugins/ui/hosted_view.h"

#include <dlfcn.h>

namespace quadfx::ui {

void KeepWindowLibrariesLoaded() {
    for (const char *library : {"libcairo.so.2", "libX11.so.6"}) dlopen(library, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

std::unique_ptr<HostedView> HostedView::Open(const Operator &op, plugin::ControlStore &store,
                                             const WindowOptions &options, const EditSink &sink, std::string *why) {
    std::unique_ptr<HostedView> v(new HostedView);
    v->store_ = &store;
    v->sink_ = sink;
    v->view_ = std::make_unique<OperatorView>(op, AnalysisRate);
    v->values_ = store.All();
    const ViewCallbacks callbacks{v.get(), Begin, Change, End, MoveHandle};
    v->window_ = ViewWindow::Open(options, v->view_->Model(v->values_), callbacks, why);
    if (!v->window_) return nullptr;
    return v;
}

HostedView::~HostedView() = default;

void HostedView::Rebuild() {
    ViewModel model = view_->Model(values_);
    model.measured = window_->Model().measured;
    model.playhead = window_->Model().playhead;
    window_->SetModel(std::move(model));
}

void HostedView::Idle(const LiveSide &live) {
    const std::vector<double> now = store_->All();
    if (now != values_) {
        values_ = now;
        Rebuild();
    }
    window_->SetMeasured(live.probe ? live.probe->Position() : std::nullopt);
    if (live.core && live.rate > 0 && view_->Description().moving)
        window_->SetPlayhead(static_cast<double>(live.core->PlayheadInSpan()) / live.rate);
    window_->Idle();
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
    if (control >= v->values_.size()) return;
    v->values_[control] = value;
    v->store_->Set(control, value);
    if (v->sink_.change) v->sink_.change(v->sink_.context, control, value);
    v->Rebuild();
}

bool HostedView::MoveHandle(void *context, size_t handle, double x, double y, double *values) {
    return static_cast<HostedView *>(context)->view_->MoveHandle(handle, x, y, values);
}

}  // namespace quadfx::ui
