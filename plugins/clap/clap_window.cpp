/*
 * Connects the host's CLAP gui, timer and descriptor calls to one hosted view per plug-in.
 * GuiCreate only marks the window as wanted; scale and size set before GuiSetParent are kept until
 * that call opens the view and registers the timer and the descriptor, whose callbacks both end in
 * Idle. Edits travel the other way: the view's sink queues them and asks for a flush, and
 * SendWindowEdits turns them into output events. CloseWindow undoes the registrations, drops the
 * view and allows another create.
 */
#include "plugins/clap/clap_window.h"

#include <clap/ext/gui.h>
#include <clap/ext/params.h>
#include <clap/ext/timer-support.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/clap/clap_log.h"
#include "plugins/clap/clap_posix_fd.h"
#include "plugins/core/value_text.h"
#include "plugins/ui/layout.h"

namespace quadfx::plugin {

namespace {

ClapWindow &WindowOf(const clap_plugin_t *plugin) { return static_cast<ClapWindowed *>(plugin->plugin_data)->window; }

// get_extension returns an untyped pointer, so T must be the struct that id names; callers test
// for null, a host without it.
template <typename T>
const T *HostExtension(const ClapWindow &w, const char *id) {
    return static_cast<const T *>(w.host->get_extension(w.host, id));
}

// An edit of the window: queued for the host, which is asked for a flush.
// A value goes on its parameter's scale (the span's is log10 of its seconds).
void QueueEdit(ClapWindow &w, uint16_t type, size_t control, double value) {
    // Gestures carry no value to scale. The bound check keeps an index beyond the controls from
    // reading past the list.
    if (type == CLAP_EVENT_PARAM_VALUE && control < w.about->controls.size())
        value = ScaleOf(w.about->controls[control], value);
    w.edits->Push(Edit{type, static_cast<uint32_t>(control), value});
    // Asked after the push, so a host that flushes at once finds the edit queued.
    if (const auto *params = HostExtension<clap_host_params_t>(w, CLAP_EXT_PARAMS)) params->request_flush(w.host);
}

void Idle(ClapWindow &w) {
    if (w.view) w.view->Idle(w.live ? w.live(w.context) : ui::LiveSide{});
}

// Unregisters only what the stored id and descriptor show as registered, then resets both, so a
// second call asks the host for nothing.
void Unwatch(ClapWindow &w) {
    if (w.timer != CLAP_INVALID_ID)
        if (const auto *timers = HostExtension<clap_host_timer_support_t>(w, CLAP_EXT_TIMER_SUPPORT))
            timers->unregister_timer(w.host, w.timer);
    if (w.watchedFd >= 0)
        if (const auto *fds = HostExtension<clap_host_posix_fd_support_t>(w, CLAP_EXT_POSIX_FD_SUPPORT))
            fds->unregister_fd(w.host, w.watchedFd);
    w.timer = CLAP_INVALID_ID;
    w.watchedFd = -1;
}

bool GuiApiSupported(const clap_plugin_t *, const char *api, bool floating) {
    return api && !std::strcmp(api, CLAP_WINDOW_API_X11) && !floating;
}

bool GuiPreferredApi(const clap_plugin_t *, const char **api, bool *floating) {
    *api = CLAP_WINDOW_API_X11;
    *floating = false;
    return true;
}

bool GuiCreate(const clap_plugin_t *plugin, const char *api, bool floating) {
    ClapWindow &w = WindowOf(plugin);
    // The window is drawn on the host's timer; without one it would stand still.
    if (!GuiApiSupported(plugin, api, floating) || w.created ||
        !HostExtension<clap_host_timer_support_t>(w, CLAP_EXT_TIMER_SUPPORT))
        return false;
    // The view waits for GuiSetParent, which brings the parent to open it in. Until CloseWindow
    // clears this mark, another create is refused.
    w.created = true;
    return true;
}

void GuiDestroy(const clap_plugin_t *plugin) { CloseWindow(WindowOf(plugin)); }

bool GuiSetScale(const clap_plugin_t *plugin, double scale) {
    ClapWindow &w = WindowOf(plugin);
    if (!ui::UsableScale(scale)) return false;
    const double was = w.scale;
    // The factor it has already asks the host for nothing: a host that sets
    // the scale again from within request_resize would otherwise never return.
    if (scale == was) return true;
    // Stored before request_resize, because the early return above must already find the new
    // factor when the host calls back with it.
    w.scale = scale;
    if (!w.view) return true;
    // An open window keeps its size in points: the host is asked for the
    // new pixels and, when it agrees, the window takes them.
    const ui::HostedView *view = w.view.get();
    ui::ViewWindow &window = w.view->Window();
    window.SetScale(scale);
    int width = 0, height = 0;
    window.Size(&width, &height);
    ui::ScaledWindowSize(width, height, was, scale, &width, &height);
    // Without the gui extension nobody can grant a resize: the window keeps its pixels and takes
    // only the scale.
    const auto *gui = HostExtension<clap_host_gui_t>(w, CLAP_EXT_GUI);
    const bool granted =
        gui && gui->request_resize(w.host, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    // Unless the host, from within request_resize, closed the window or set another scale.
    if (granted && w.view.get() == view && w.scale == scale) window.Resize(width, height);
    return true;
}

bool GuiGetSize(const clap_plugin_t *plugin, uint32_t *width, uint32_t *height) {
    // An open window's real size comes first, then the size stored by GuiSetSize, then the default
    // at the current scale with its fraction cut off (1000.5 gives 1000).
    const ClapWindow &w = WindowOf(plugin);
    if (w.view) {
        int x = 0, y = 0;
        w.view->Window().Size(&x, &y);
        *width = static_cast<uint32_t>(x);
        *height = static_cast<uint32_t>(y);
    } else if (w.width) {
        *width = w.width;
        *height = w.height;
    } else {
        *width = static_cast<uint32_t>(ui::DefaultWindowWidth * w.scale);
        *height = static_cast<uint32_t>(ui::DefaultWindowHeight * w.scale);
    }
    return true;
}

bool GuiCanResize(const clap_plugin_t *) { return true; }

// Both directions resize freely and no aspect ratio is kept, so the two ratio numbers stay 0.
bool GuiResizeHints(const clap_plugin_t *, clap_gui_resize_hints_t *hints) {
    *hints = clap_gui_resize_hints_t{true, true, false, 0, 0};
    return true;
}

bool GuiAdjustSize(const clap_plugin_t *plugin, uint32_t *width, uint32_t *height) {
    const ClapWindow &w = WindowOf(plugin);
    *width = static_cast<uint32_t>(ui::WindowWidthFor(*width, w.scale));
    *height = static_cast<uint32_t>(ui::WindowHeightFor(*height, w.scale));
    return true;
}

bool GuiSetSize(const clap_plugin_t *plugin, uint32_t width, uint32_t height) {
    ClapWindow &w = WindowOf(plugin);
    // Changes this function's own copies, so a host that never called adjust_size still gets the
    // adjusted size.
    GuiAdjustSize(plugin, &width, &height);
    if (w.view) w.view->Window().Resize(static_cast<int>(width), static_cast<int>(height));
    else w.width = width, w.height = height;
    return true;
}

// The try spans the whole body: a std::exception while opening becomes a refusal instead of
// unwinding into the host.
bool GuiSetParent(const clap_plugin_t *plugin, const clap_window_t *window) try {
    ClapWindow &w = WindowOf(plugin);
    // The api name is compared before x11 is read, since the handle is a union whose meaning
    // depends on it.
    if (!w.created || w.view || !window || !window->api || std::strcmp(window->api, CLAP_WINDOW_API_X11) || !window->x11)
        return false;  // embedded only: no window is no parent
    ui::WindowOptions options;
    options.parent = window->x11;
    options.scale = w.scale;
    options.width = static_cast<int>(w.width);
    options.height = static_cast<int>(w.height);
    // The callbacks get the window back through the untyped pointer, so the ClapWindow must
    // outlive the view. Gestures pass 0, which is never sent.
    const ui::EditSink sink{
        &w, [](void *c, size_t i) { QueueEdit(*static_cast<ClapWindow *>(c), CLAP_EVENT_PARAM_GESTURE_BEGIN, i, 0); },
        [](void *c, size_t i, double v) { QueueEdit(*static_cast<ClapWindow *>(c), CLAP_EVENT_PARAM_VALUE, i, v); },
        [](void *c, size_t i) { QueueEdit(*static_cast<ClapWindow *>(c), CLAP_EVENT_PARAM_GESTURE_END, i, 0); }};
    std::string why;
    w.view = ui::HostedView::Open(w.content, *w.values, options, sink, &why);
    // created stays set after a failed open, so the host may try another parent without a new
    // create.
    if (!w.view) {
        const std::string line = "quadfx: " + w.about->name + " window: " + why;
        if (const auto *log = HostExtension<clap_host_log_t>(w, CLAP_EXT_LOG)) log->log(w.host, CLAP_LOG_ERROR, line.c_str());
        else std::fprintf(stderr, "%s\n", line.c_str());
        return false;
    }
    const auto *timers = HostExtension<clap_host_timer_support_t>(w, CLAP_EXT_TIMER_SUPPORT);
    // 33 ms is about 30 calls a second. A refusal puts the id back to invalid, whatever the call
    // wrote, so Unwatch skips it.
    if (!timers || !timers->register_timer(w.host, 33, &w.timer)) w.timer = CLAP_INVALID_ID;
    const auto *fds = HostExtension<clap_host_posix_fd_support_t>(w, CLAP_EXT_POSIX_FD_SUPPORT);
    const int fd = w.view->Window().Fd();
    // Kept only when the host accepts it. A refusal is no failure, as the timer runs the same
    // Idle.
    if (fds && fds->register_fd(w.host, fd, CLAP_POSIX_FD_READ)) w.watchedFd = fd;
    // Run once now rather than waiting for the first timer call.
    Idle(w);
    return true;
} catch (const std::exception &) {
    return false;
}

// Transient parents and titles concern floating windows, which GuiCreate refuses.
bool GuiSetTransient(const clap_plugin_t *, const clap_window_t *) { return false; }
void GuiSuggestTitle(const clap_plugin_t *, const char *) {}

bool GuiShow(const clap_plugin_t *plugin, bool shown) {
    ClapWindow &w = WindowOf(plugin);
    if (!w.view) return false;
    w.view->Window().Show(shown);
    return true;
}

// Filled by position, so the order must follow clap_plugin_gui_t; show and hide have the same
// signature, and swapping them would still compile.
const clap_plugin_gui_t Gui = {GuiApiSupported,
                               GuiPreferredApi,
                               GuiCreate,
                               GuiDestroy,
                               GuiSetScale,
                               GuiGetSize,
                               GuiCanResize,
                               GuiResizeHints,
                               GuiAdjustSize,
                               GuiSetSize,
                               GuiSetParent,
                               GuiSetTransient,
                               GuiSuggestTitle,
                               [](const clap_plugin_t *plugin) { return GuiShow(plugin, true); },
                               [](const clap_plugin_t *plugin) { return GuiShow(plugin, false); }};
const clap_plugin_timer_support_t Timer = {[](const clap_plugin_t *plugin, clap_id) { Idle(WindowOf(plugin)); }};
const clap_plugin_posix_fd_support_t Fd = {
    [](const clap_plugin_t *plugin, int, clap_posix_fd_flags_t) { Idle(WindowOf(plugin)); }};

}  // namespace

const void *ClapWindowExtension(const char *id) {
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &Gui;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &Timer;
    if (!std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT)) return &Fd;
    return nullptr;
}

// w.about must be set first, as its control count sizes the queue.
void MakeEditQueue(ClapWindow &w) { w.edits = std::make_unique<EditQueue>(static_cast<uint32_t>(w.about->controls.size())); }

void SendWindowEdits(ClapWindow &w, const clap_output_events_t *out) {
    // The exchange both claims the flag and tells whether another call holds it; its acquire pairs
    // with the release below, so the next sender sees the finished drain.
    if (w.sending.exchange(true, std::memory_order_acquire)) return;
    w.edits->Drain([out](const Edit &edit) {
        if (!out) return true;  // nowhere to send it: dropped
        // The -1 fields address the parameter as a whole, not one note, port, channel or key.
        if (edit.type == CLAP_EVENT_PARAM_VALUE) {
            clap_event_param_value_t e{};
            e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
            e.param_id = edit.param;
            e.note_id = e.port_index = e.channel = e.key = -1;
            e.value = edit.value;
            return out->try_push(out, &e.header);
        }
        // Begin and end share one struct, so the queued type goes straight into the header.
        clap_event_param_gesture_t e{};
        e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, edit.type, 0};
        e.param_id = edit.param;
        return out->try_push(out, &e.header);
    });
    w.sending.store(false, std::memory_order_release);
}

void CloseWindow(ClapWindow &w) {
    // Comes before the view is dropped, while the watched descriptor still belongs to its window.
    Unwatch(w);
    w.view.reset();
    w.created = false;
    // A later window starts from the default size again, but the scale is kept.
    w.width = w.height = 0;
}

}  // namespace quadfx::plugin
