#include "plugins/ui/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "plugins/ui/draw.h"
#include "plugins/ui/layout.h"

// Xlib's own (declared in Xlibint.h, whose macros clash with C++): a
// connection's hook for each error code, and the process's error handler
// with Xlib's default, which ends the process.
extern "C" {
Bool (*XESetWireToError(Display *, int, Bool (*)(Display *, XErrorEvent *, xError *)))(Display *, XErrorEvent *, xError *);
extern int (*_XErrorFunction)(Display *, XErrorEvent *);
int _XDefaultError(Display *, XErrorEvent *);
}

namespace quadfx::ui {

namespace {

enum class Drag { Nothing, OnHandle, OnControl };

// An error on the window's own connection (the host destroyed the window
// it gave, or gave one that does not exist) goes to the error handler the
// host installed, and is dropped where it installed none: Xlib's default
// would end the host's process.
Bool PassErrorToHostsHandler(Display *, XErrorEvent *, xError *) {
    return _XErrorFunction != nullptr && _XErrorFunction != _XDefaultError;
}

bool Same(const std::optional<PathPoint> &a, const std::optional<PathPoint> &b) {
    return a.has_value() == b.has_value() && (!a || (a->x == b->x && a->y == b->y && a->seconds == b->seconds));
}
template <typename T>
bool Same(const T &a, const T &b) {
    return a == b;
}

// The owner's news marks the window for drawing only where it changes
// something: the owner hands over the same dot and meters at every idle
// call, and the window would otherwise draw itself anew 30 times a second.
template <typename T>
void Update(T &shown, const T &news, bool *dirty) {
    if (Same(shown, news)) return;
    shown = news;
    *dirty = true;
}

}  // namespace

struct ViewWindow::Impl {
    Display *display = nullptr;
    Window window = 0;
    Visual *visual = nullptr;
    Colormap colormap = 0;
    GC gc = nullptr;
    Atom deleteWindow = 0;
    // Drawn into an image and put into the window whole: no flicker, and
    // no state of cairo's own tied to the X connection.
    cairo_surface_t *surface = nullptr;
    int width = 0, height = 0;
    double scale = 1;
    ViewModel model;
    ViewCallbacks callbacks;
    Layout layout;
    Interaction interaction;
    Drag drag = Drag::Nothing;
    size_t dragged = 0;  // the handle or control being dragged
    bool pressed = false;  // button 1 is down, as far as this window has seen
    bool dirty = true;
    bool closeRequested = false;
    bool exposed = false;  // the server has shown the window
    bool shown = false;    // and it has been drawn since
    bool gone = false;     // the server destroyed it (with the host's window it was in)

    // The smallest size, for the window manager and a host that reads it
    // (an LV2 host's embedding widget): the layout's at the current scale,
    // the minimum the standards' size answers give too.
    void SetSizeHints() {
        if (gone) return;
        XSizeHints hints{};
        hints.flags = PMinSize;
        hints.min_width = SmallestWindowWidth(scale);
        hints.min_height = SmallestWindowHeight(scale);
        XSetWMNormalHints(display, window, &hints);
    }

    void Relayout() {
        layout = LayoutFor(model, width, height, scale);
        dirty = true;
    }

    void Draw() {
        dirty = false;
        if (gone) return;
        if (!surface || cairo_image_surface_get_width(surface) != width ||
            cairo_image_surface_get_height(surface) != height) {
            if (surface) cairo_surface_destroy(surface);
            surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
            if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {  // no memory for it
                cairo_surface_destroy(surface);
                surface = nullptr;
                return;
            }
        }
        cairo_t *cr = cairo_create(surface);
        DrawView(cr, model, layout, interaction);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        XImage *image = XCreateImage(display, visual, 24, ZPixmap, 0,
                                     reinterpret_cast<char *>(cairo_image_surface_get_data(surface)), width, height,
                                     32, cairo_image_surface_get_stride(surface));
        if (image) {
            XPutImage(display, window, gc, image, 0, 0, 0, 0, width, height);
            image->data = nullptr;  // cairo's
            XDestroyImage(image);
        }
        // The first drawing after the window appears waits for the server to
        // have done it, so whoever is told it is shown (a screenshot) sees it.
        if (exposed && !shown) XSync(display, False);
        else XFlush(display);
        shown = exposed;
    }

    void Change(size_t control, double value) {
        if (control >= model.values.size() || model.values[control] == value) return;
        model.values[control] = value;
        dirty = true;
        if (callbacks.change) callbacks.change(callbacks.context, control, value);
    }

    void Begin(size_t control) {
        if (callbacks.begin) callbacks.begin(callbacks.context, control);
    }
    void End(size_t control) {
        if (callbacks.end) callbacks.end(callbacks.context, control);
    }

    void MoveHandle(double px, double py) {
        if (dragged >= model.handles.size() || !callbacks.moveHandle) return;
        const Handle handle = model.handles[dragged];  // a copy: Change may bring a new model
        double x, y;
        PixelToSquare(layout, px, py, &x, &y);
        std::vector<double> values(handle.controls.size());
        if (!callbacks.moveHandle(callbacks.context, dragged, x, y, values.data())) return;
        for (size_t k = 0; k < handle.controls.size(); ++k) Change(handle.controls[k], values[k]);
    }

    void MoveControl(double px) {
        const Rect &bar = layout.bars[dragged];
        Change(dragged, ShareValue(model.controls[dragged], (px - bar.x) / bar.w));
    }

    void Press(double px, double py) {
        if (interaction.menu) {
            const size_t i = *interaction.menu;
            interaction.menu.reset();
            dirty = true;
            for (size_t e = 0; e < model.controls[i].entries.size(); ++e)
                if (MenuEntryRect(layout, model, i, e).Contains(px, py)) {
                    Begin(i);
                    Change(i, static_cast<double>(e));
                    End(i);
                }
            return;
        }
        if (model.kind == ViewKind::Path)
            for (size_t h = 0; h < model.handles.size(); ++h) {
                double hx, hy;
                SquareToPixel(layout, model.handles[h].at.x, model.handles[h].at.y, &hx, &hy);
                if (model.handles[h].controls.empty() || std::hypot(px - hx, py - hy) > layout.handleRadius * 1.8)
                    continue;
                drag = Drag::OnHandle;
                dragged = h;
                for (size_t c : model.handles[h].controls) Begin(c);
                return;
            }
        for (size_t i = 0; i < layout.rows.size(); ++i) {
            if (!layout.rows[i].Contains(px, py)) continue;
            if (model.controls[i].kind == plugin::ControlKind::Choice) {
                interaction.menu = i;
                dirty = true;
            } else {
                drag = Drag::OnControl;
                dragged = i;
                interaction.active = i;
                Begin(i);
                MoveControl(px);
            }
            return;
        }
    }

    void Release() {
        if (drag == Drag::OnHandle && dragged < model.handles.size())
            for (size_t c : model.handles[dragged].controls) End(c);
        if (drag == Drag::OnControl) End(dragged);
        drag = Drag::Nothing;
        interaction.active.reset();
        dirty = true;
    }

    void OnEvent(const XEvent &e) {
        switch (e.type) {
        case Expose:
            dirty = true;
            exposed = true;
            break;
        case ConfigureNotify: {
            // A host may size the window itself; the image stops at the largest.
            const int w = std::min(e.xconfigure.width, MaxWindowSide), h = std::min(e.xconfigure.height, MaxWindowSide);
            if (w != width || h != height) {
                width = w;
                height = h;
                Relayout();
            }
            break;
        }
        case DestroyNotify:
            if (e.xdestroywindow.window == window) gone = true;
            break;
        case ButtonPress:
            if (e.xbutton.button == Button1) {
                pressed = true;
                Press(e.xbutton.x, e.xbutton.y);
            }
            break;
        case ButtonRelease:
            if (e.xbutton.button == Button1) {
                if (!pressed) Press(e.xbutton.x, e.xbutton.y);  // a click whose press the host took
                pressed = false;
                Release();
            }
            break;
        case MotionNotify:
            // Some hosts take the press for themselves (GTK's plug grabs it
            // to handle focus) and let the drag through: the first motion
            // with the button held is then the press.
            if (drag == Drag::Nothing && !pressed && (e.xmotion.state & Button1Mask)) {
                pressed = true;
                Press(e.xmotion.x, e.xmotion.y);
            }
            if (drag == Drag::OnHandle) MoveHandle(e.xmotion.x, e.xmotion.y);
            if (drag == Drag::OnControl) MoveControl(e.xmotion.x);
            break;
        case ClientMessage:
            if (static_cast<Atom>(e.xclient.data.l[0]) == deleteWindow) closeRequested = true;
            break;
        default: break;
        }
    }
};

ViewWindow::ViewWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ViewWindow> ViewWindow::Open(const WindowOptions &options, ViewModel model,
                                             const ViewCallbacks &callbacks, std::string *why) {
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
    if (!impl->display) {
        if (why) *why = "cannot open the X display " + (options.display.empty() ? std::string("$DISPLAY") : options.display);
        return nullptr;
    }
    Display *d = impl->display;
    for (int code = 1; code < 256; ++code) XESetWireToError(d, code, PassErrorToHostsHandler);
    const int screen = DefaultScreen(d);
    // Cairo's RGB24 image is the screen's own pixel format on a 24-bit true-colour visual.
    impl->visual = DefaultVisual(d, screen);
    if (DefaultDepth(d, screen) < 24 || impl->visual->red_mask != 0xff0000 || impl->visual->green_mask != 0xff00 ||
        impl->visual->blue_mask != 0xff) {
        XCloseDisplay(d);
        if (why) *why = "the X display is not a 24-bit true-colour one";
        return nullptr;
    }
    const Window parent = options.parent ? options.parent : RootWindow(d, screen);
    XWindowAttributes parentAttributes;
    if (!XGetWindowAttributes(d, parent, &parentAttributes)) {
        XCloseDisplay(d);
        if (why) *why = "the host's window " + std::to_string(parent) + " does not exist";
        return nullptr;
    }
    impl->scale = UsableScale(options.scale) ? options.scale : 1;
    impl->width = WindowWidthFor(options.width > 0 ? options.width : DefaultWindowWidth * impl->scale, impl->scale);
    impl->height = WindowHeightFor(options.height > 0 ? options.height : DefaultWindowHeight * impl->scale, impl->scale);
    impl->model = std::move(model);
    impl->callbacks = callbacks;
    // A colormap of its own: a host's window may have another visual (GTK's
    // 32-bit one), and a child of another visual without one is a BadMatch.
    impl->colormap = XCreateColormap(d, RootWindow(d, screen), impl->visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(d, screen);
    attributes.border_pixel = 0;
    attributes.colormap = impl->colormap;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | ButtonMotionMask | StructureNotifyMask;
    impl->window = XCreateWindow(d, parent, 0, 0, impl->width, impl->height, 0, DefaultDepth(d, screen), InputOutput,
                                 impl->visual, CWBackPixel | CWBorderPixel | CWColormap | CWEventMask, &attributes);
    impl->gc = XCreateGC(d, impl->window, 0, nullptr);
    impl->SetSizeHints();
    // Named for the tests and tools that look for it; a top-level window's
    // name is its title.
    const std::string title = "quadfx " + impl->model.title + (options.parent ? " (embedded)" : "");
    XStoreName(d, impl->window, title.c_str());
    if (options.parent) {
        // XEmbed: a host embedding through a socket maps us when told to.
        const long info[2] = {0, 1};  // version 0, mapped
        const Atom xembed = XInternAtom(d, "_XEMBED_INFO", False);
        XChangeProperty(d, impl->window, xembed, xembed, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(info), 2);
    } else {
        impl->deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(d, impl->window, &impl->deleteWindow, 1);
    }
    impl->Relayout();
    XMapWindow(d, impl->window);
    XFlush(d);
    return std::unique_ptr<ViewWindow>(new ViewWindow(std::move(impl)));
}

ViewWindow::~ViewWindow() {
    Impl &w = *impl_;
    if (w.drag != Drag::Nothing) w.Release();  // a window closed mid-drag still ends its gesture
    if (w.surface) cairo_surface_destroy(w.surface);
    XFreeGC(w.display, w.gc);
    if (!w.gone) XDestroyWindow(w.display, w.window);
    XFreeColormap(w.display, w.colormap);
    XCloseDisplay(w.display);
}

unsigned long ViewWindow::Id() const { return impl_->window; }
int ViewWindow::Fd() const { return ConnectionNumber(impl_->display); }
bool ViewWindow::Shown() const { return impl_->shown; }
bool ViewWindow::CloseRequested() const { return impl_->closeRequested; }
const ViewModel &ViewWindow::Model() const { return impl_->model; }

void ViewWindow::Idle() {
    Impl &w = *impl_;
    while (XPending(w.display)) {
        XEvent e;
        XNextEvent(w.display, &e);
        w.OnEvent(e);
    }
    if (w.dirty) w.Draw();
}

void ViewWindow::Show(bool shown) {
    if (shown) XMapWindow(impl_->display, impl_->window);
    else XUnmapWindow(impl_->display, impl_->window);
    XFlush(impl_->display);
}

void ViewWindow::SetModel(ViewModel model) {
    Impl &w = *impl_;
    const bool sameControls = model.controls.size() == w.model.controls.size();
    if (!sameControls && w.drag != Drag::Nothing) w.Release();  // on the controls its gesture began on
    w.model = std::move(model);
    if (!sameControls) w.interaction = {};
    w.Relayout();
}

void ViewWindow::SetValue(size_t control, double value) {
    Impl &w = *impl_;
    if (control < w.model.values.size() && w.model.values[control] != value) {
        w.model.values[control] = value;
        w.dirty = true;
    }
}

void ViewWindow::SetMeasured(const std::optional<PathPoint> &measured) {
    Update(impl_->model.measured, measured, &impl_->dirty);
}

void ViewWindow::SetPlayhead(const std::optional<double> &seconds) {
    Update(impl_->model.playhead, seconds, &impl_->dirty);
}

void ViewWindow::SetMeters(const std::array<double, MaxMeters> &db) {
    const size_t shown = std::min(impl_->model.meterNames.size(), MaxMeters);
    Update(impl_->model.meterDb, std::vector<double>(db.begin(), db.begin() + static_cast<long>(shown)), &impl_->dirty);
}

void ViewWindow::SetSteering(const std::optional<PathPoint> &direction) {
    Update(impl_->model.steering, direction, &impl_->dirty);
}

void ViewWindow::Resize(int width, int height) {
    Impl &w = *impl_;
    const int kept = WindowWidthFor(width, w.scale), keptHeight = WindowHeightFor(height, w.scale);
    if (!w.gone) XResizeWindow(w.display, w.window, kept, keptHeight);
    XFlush(w.display);
    // The new size at once, not at the server's answer: a host asks Size()
    // right after, and a scale change scales what was asked last.
    if (kept != w.width || keptHeight != w.height) {
        w.width = kept;
        w.height = keptHeight;
        w.Relayout();
    }
}

void ViewWindow::SetScale(double scale) {
    if (!UsableScale(scale)) return;
    impl_->scale = scale;
    impl_->SetSizeHints();
    XFlush(impl_->display);
    impl_->Relayout();
}

void ViewWindow::Size(int *width, int *height) const {
    *width = impl_->width;
    *height = impl_->height;
}

}  // namespace quadfx::ui
