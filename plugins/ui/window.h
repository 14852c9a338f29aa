// A plug-in's window on Xlib, drawn with cairo: top-level or embedded in a
// host's X window, resizable, at the host's scale factor. It has its own X
// connection and no thread: the owner calls Idle() from the host's idle
// call, timer or when Fd() is readable (LV2 idle interface, VST3 run loop,
// CLAP fd and timer support), and Idle() handles what came in and redraws
// what changed. Nothing here touches the audio thread.
#ifndef QUADFX_PLUGINS_UI_WINDOW_H
#define QUADFX_PLUGINS_UI_WINDOW_H

#include <memory>
#include <string>

#include "plugins/ui/view_model.h"

namespace quadfx::ui {

struct WindowOptions {
    unsigned long parent = 0;  // the host's X window to embed into; 0: a top-level window
    int width = 0;             // pixels; 0: the default size times the scale (see Resize)
    int height = 0;
    double scale = 1;          // the host's scale factor (1, 1.5, 2, ...); 1 when not UsableScale
    std::string display;       // X display name; empty: $DISPLAY
};

class ViewWindow {
public:
    // Opens and maps the window; null with *why when the display will not
    // open or the parent does not exist. An X error on the window's own
    // connection never ends the process (the host's handler sees it, if it
    // installed one).
    static std::unique_ptr<ViewWindow> Open(const WindowOptions &options, ViewModel model,
                                            const ViewCallbacks &callbacks, std::string *why);
    ~ViewWindow();  // unmaps and closes, the X connection with it
    ViewWindow(const ViewWindow &) = delete;
    ViewWindow &operator=(const ViewWindow &) = delete;

    unsigned long Id() const;  // the X window
    int Fd() const;            // the X connection's file descriptor
    // Handles every pending event and redraws when anything changed.
    void Idle();
    // Maps or unmaps the window (a host's show and hide).
    void Show(bool shown);
    // True once the window has been drawn on screen (after its first Expose).
    bool Shown() const;
    // True once the user closed a top-level window.
    bool CloseRequested() const;

    // The owner's news: a whole new model, or parts of it. A control's new
    // value (host automation) moves its bar and text at once; the rings and
    // the path move with the model the owner makes for it
    // (OperatorView::Model) and hands over with SetModel.
    void SetModel(ViewModel model);
    void SetValue(size_t control, double value);
    void SetMeasured(const std::optional<PathPoint> &measured);
    void SetPlayhead(const std::optional<double> &seconds);
    void SetMeters(const std::array<double, MaxMeters> &db);  // the first meterNames.size() count
    void SetSteering(const std::optional<PathPoint> &direction);
    const ViewModel &Model() const;

    // The host's new size (pixels; kept within the smallest the layout fits
    // and MaxWindowSide) or scale factor (one outside MinScale..MaxScale is ignored).
    void Resize(int width, int height);
    void SetScale(double scale);
    void Size(int *width, int *height) const;

private:
    struct Impl;
    explicit ViewWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quadfx::ui

#endif
