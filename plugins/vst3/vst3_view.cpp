/*
 * Presents a plug-in window to a VST3 host as one reference-counted object that answers to four
 * interfaces. CreatePlugView builds it with one reference. The host must hand over a frame before
 * attaching, because attaching takes the run loop from that frame, opens the window and registers
 * the event and timer handlers, which both end in Idle. Removal undoes this, and dropping the last
 * reference does the same before freeing the object. A size or scale set before attaching is
 * stored and used when the window opens.
 */
#include "plugins/vst3/vst3_view.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "plugins/ui/layout.h"

namespace quadfx::plugin {

namespace {

struct View;

// An interface pointer held by the host is the address of one of these. The vtable pointer must
// stay first, since callers read it there; owner leads back to the View from whichever slot was
// called.
template <typename Vtable>
struct Slot {
    const Vtable *vtable;
    View *owner;
};

struct View {
    Slot<v3_plugin_view_cpp> view;
    Slot<v3_plugin_view_content_scale_cpp> scale;
    Slot<v3_event_handler_cpp> events;
    Slot<v3_timer_handler_cpp> timer;
    // One count shared by all four interfaces; the initial 1 belongs to the caller of
    // CreatePlugView.
    std::atomic<uint32_t> refs{1};
    ViewSource source;
    // A counted reference, taken in SetFrame and given up on replacement or destruction.
    v3_plugin_frame **frame = nullptr;
    v3_run_loop **loop = nullptr;  // the frame's, while attached
    std::unique_ptr<ui::HostedView> window;
    double contentScale = 1;
    int width = 0, height = 0;     // the host's size before attaching; 0: the default
};

// Vtable must name the interface the call came through, as the cast from void is unchecked.
template <typename Vtable>
View &Of(void *self) {
    return *static_cast<Slot<Vtable> *>(self)->owner;
}

template <typename T>
void Release(T **&object) {
    if (object) v3_cpp_obj_unref(object);
    object = nullptr;
}

// A non-null loop marks the handlers as registered. Clearing it makes a second call do nothing, so
// Removed followed by the last unref is fine.
void Unregister(View &v) {
    if (v.loop) {
        v3_cpp_obj(v.loop)->unregister_event_handler(v.loop, reinterpret_cast<v3_event_handler **>(&v.events));
        v3_cpp_obj(v.loop)->unregister_timer(v.loop, reinterpret_cast<v3_timer_handler **>(&v.timer));
    }
    Release(v.loop);
}

void Idle(View &v) {
    if (v.window) v.window->Idle(v.source.live ? v.source.live(v.source.context) : ui::LiveSide{});
}

// FUnknown yields the view slot whichever interface is asked, so the object has one identity. A
// match adds a reference the caller must drop; a miss stores null.
v3_result QueryView(View &v, const v3_tuid iid, void **obj) {
    void *found = nullptr;
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_view_iid)) found = &v.view;
    else if (v3_tuid_match(iid, v3_plugin_view_content_scale_iid)) found = &v.scale;
    else if (v3_tuid_match(iid, v3_event_handler_iid)) found = &v.events;
    else if (v3_tuid_match(iid, v3_timer_handler_iid)) found = &v.timer;
    *obj = found;
    if (!found) return V3_NO_INTERFACE;
    v.refs.fetch_add(1);
    return V3_OK;
}

uint32_t UnrefView(View &v) {
    // fetch_sub returns the count before the subtraction: 1 means this was the last reference and
    // left is 0.
    const uint32_t left = v.refs.fetch_sub(1) - 1;
    if (left == 0) {
        // The order matters: the run loop lets go of the window's descriptor before the window
        // closes, and the window closes before the source it was opened on is released.
        Unregister(v);
        v.window.reset();
        Release(v.frame);
        if (v.source.release) v.source.release(v.source.context);
        delete &v;
    }
    return left;
}

template <typename Vtable>
v3_result V3_API Query(void *self, const v3_tuid iid, void **obj) {
    return QueryView(Of<Vtable>(self), iid, obj);
}
template <typename Vtable>
uint32_t V3_API Ref(void *self) {
    return Of<Vtable>(self).refs.fetch_add(1) + 1;
}
template <typename Vtable>
uint32_t V3_API Unref(void *self) {
    return UnrefView(Of<Vtable>(self));
}
template <typename Vtable>
constexpr v3_funknown Unknown() {
    return v3_funknown{Query<Vtable>, Ref<Vtable>, Unref<Vtable>};
}

using V = v3_plugin_view_cpp;

v3_result V3_API PlatformSupported(void *, const char *type) {
    return type && !std::strcmp(type, V3_VIEW_PLATFORM_TYPE_X11) ? V3_TRUE : V3_FALSE;
}

v3_result V3_API Attached(void *self, void *parent, const char *type) try {
    View &v = Of<V>(self);
    if (!type || std::strcmp(type, V3_VIEW_PLATFORM_TYPE_X11) || !parent) return V3_INVALID_ARG;
    // A second attach is refused while a window is open, leaving its registrations as they are.
    if (v.window) return V3_FALSE;
    // The host's run loop drives the window; without one it would stand still.
    if (!v.frame || v3_cpp_obj_query_interface(v.frame, v3_run_loop_iid, &v.loop) != V3_OK || !v.loop) {
        v.loop = nullptr;
        return V3_FALSE;
    }
    ui::WindowOptions options;
    // The pointer's value is itself the X11 window id, not an address to read.
    options.parent = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(parent));
    options.scale = v.contentScale;
    options.width = v.width;
    options.height = v.height;
    std::string why;
    v.window = ui::HostedView::Open(v.source.content, *v.source.values, options, v.source.edits, &why);
    if (!v.window) {
        // Nothing is registered yet, so only the loop reference has to go back.
        Release(v.loop);
        return V3_FALSE;
    }
    // Registration has to follow opening, since the descriptor belongs to the new window.
    v3_cpp_obj(v.loop)->register_event_handler(v.loop, reinterpret_cast<v3_event_handler **>(&v.events), v.window->Window().Fd());
    // The interval is in milliseconds, about 30 calls a second, so live values move even when no X
    // event arrives.
    v3_cpp_obj(v.loop)->register_timer(v.loop, reinterpret_cast<v3_timer_handler **>(&v.timer), 33);
    Idle(v);
    return V3_OK;
} catch (const std::exception &) {
    // No exception may cross the interface into the host.
    return V3_INTERNAL_ERR;
}

v3_result V3_API Removed(void *self) {
    View &v = Of<V>(self);
    Unregister(v);
    v.window.reset();
    return V3_OK;
}

v3_result V3_API OnWheel(void *, float) { return V3_FALSE; }
v3_result V3_API OnKey(void *, int16_t, int16_t, int16_t) { return V3_FALSE; }

v3_result V3_API GetSize(void *self, v3_view_rect *rect) {
    View &v = Of<V>(self);
    if (!rect) return V3_INVALID_ARG;
    // Each side falls back on its own to the default times the scale, cut to whole pixels; an open
    // window's actual size replaces both.
    int w = v.width ? v.width : static_cast<int>(ui::DefaultWindowWidth * v.contentScale);
    int h = v.height ? v.height : static_cast<int>(ui::DefaultWindowHeight * v.contentScale);
    if (v.window) v.window->Window().Size(&w, &h);
    *rect = {0, 0, w, h};
    return V3_OK;
}

// Any side a host asks for (right before left, or wider than a window can be)
// becomes one the window takes.
int32_t SideEnd(int32_t from, int side) { return static_cast<int32_t>(std::min<int64_t>(int64_t(from) + side, INT32_MAX)); }

v3_result V3_API CheckSize(void *self, v3_view_rect *rect) {
    const View &v = Of<V>(self);
    if (!rect) return V3_INVALID_ARG;
    // The subtraction is done in double because int32 could overflow: left -2147483648 and right
    // 2147483647 are 4294967295 apart. The left edge stays and only the right one moves.
    rect->right = SideEnd(rect->left, ui::WindowWidthFor(double(rect->right) - rect->left, v.contentScale));
    rect->bottom = SideEnd(rect->top, ui::WindowHeightFor(double(rect->bottom) - rect->top, v.contentScale));
    return V3_OK;
}

v3_result V3_API OnSize(void *self, v3_view_rect *rect) {
    View &v = Of<V>(self);
    if (!rect) return V3_INVALID_ARG;
    v3_view_rect fitted = *rect;  // the host's own record, left as it is
    CheckSize(self, &fitted);
    // With left 100 and an accepted width of 800, right became 900, and this gives 800 back.
    v.width = fitted.right - fitted.left;
    v.height = fitted.bottom - fitted.top;
    if (v.window) v.window->Window().Resize(v.width, v.height);
    return V3_OK;
}

v3_result V3_API OnFocus(void *, v3_bool) { return V3_OK; }

v3_result V3_API SetFrame(void *self, v3_plugin_frame **frame) {
    View &v = Of<V>(self);
    // The new frame is referenced before the old one is released, so setting the same frame again
    // cannot drop its last reference in between.
    if (frame) v3_cpp_obj_ref(frame);
    Release(v.frame);
    v.frame = frame;
    return V3_OK;
}

v3_result V3_API CanResize(void *) { return V3_TRUE; }

const v3_plugin_view_cpp ViewVtable = {
    Unknown<V>(),
    {PlatformSupported, Attached, Removed, OnWheel, OnKey, OnKey, GetSize, OnSize, OnFocus, SetFrame, CanResize,
     CheckSize},
};

using S = v3_plugin_view_content_scale_cpp;
v3_result V3_API SetContentScale(void *self, float factor) {
    View &v = Of<S>(self);
    if (!ui::UsableScale(factor)) return V3_INVALID_ARG;
    // Kept for the rescaling below, which needs the old factor after contentScale is overwritten.
    const double was = v.contentScale;
    // The factor it has already asks the frame for nothing: a host that sets
    // it again from within resizeView would otherwise never return.
    if (factor == was) return V3_OK;
    v.contentScale = factor;
    if (!v.window) return V3_OK;
    // An open window keeps its size in points: the frame is asked for the
    // new pixels, and the host's onSize (within resizeView or later) sizes it.
    v.window->Window().SetScale(factor);
    int width = 0, height = 0;
    v.window->Window().Size(&width, &height);
    ui::ScaledWindowSize(width, height, was, factor, &width, &height);
    v3_view_rect rect{0, 0, width, height};
    // Without a frame the window takes the new scale but no resize is requested.
    if (v.frame) v3_cpp_obj(v.frame)->resize_view(v.frame, reinterpret_cast<v3_plugin_view **>(&v.view), &rect);
    return V3_OK;
}
const v3_plugin_view_content_scale_cpp ScaleVtable = {Unknown<S>(), {SetContentScale}};

using H = v3_event_handler_cpp;
void V3_API OnFd(void *self, int) { Idle(Of<H>(self)); }
const v3_event_handler_cpp EventsVtable = {Unknown<H>(), {OnFd}};

using T = v3_timer_handler_cpp;
void V3_API OnTimer(void *self) { Idle(Of<T>(self)); }
const v3_timer_handler_cpp TimerVtable = {Unknown<T>(), {OnTimer}};

}  // namespace

v3_plugin_view **CreatePlugView(const ViewSource &source) {
    // Attached dereferences values without a check, so a source lacking them is turned away here.
    if ((!source.content.op && !source.content.meters) || !source.values) return nullptr;
    auto *v = new View;
    // Each slot stores the View's address, so the object must never be moved or copied.
    v->view = {&ViewVtable, v};
    v->scale = {&ScaleVtable, v};
    v->events = {&EventsVtable, v};
    v->timer = {&TimerVtable, v};
    v->source = source;
    // Paired with the release call made when the last reference goes.
    if (source.retain) source.retain(source.context);
    return reinterpret_cast<v3_plugin_view **>(&v->view);
}

}  // namespace quadfx::plugin
