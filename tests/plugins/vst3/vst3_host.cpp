// The VST3 test host.
#include "tests/plugins/vst3/vst3_host.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

namespace qtest::vst3 {

namespace {
// Set together with gFactory after ModuleEntry has succeeded and cleared together in UnloadModule,
// so a non-null handle means that ModuleExit is still owed.
void *gModule = nullptr;
v3_plugin_factory **gFactory = nullptr;
}  // namespace

// Loads the module on the first successful call and returns the cached factory afterwards.
// ModuleEntry has to succeed before the factory is requested; a failed load or a missing entry
// point gives null.
v3_plugin_factory **Factory() {
    if (gFactory) return gFactory;
    // RTLD_NOW resolves the symbols here, so an unresolved function fails the load and is not
    // looked up later during processing. RTLD_LOCAL keeps the module's symbols out of the global
    // scope.
    void *handle = dlopen(QUADFX_VST3_BUNDLE "/Contents/" QUADFX_ARCH "-linux/quadfx.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto entry = reinterpret_cast<bool (*)(void *)>(dlsym(handle, "ModuleEntry"));
    auto get = reinterpret_cast<void *(*)()>(dlsym(handle, "GetPluginFactory"));
    if (!entry || !get || !entry(handle)) return nullptr;
    gModule = handle;
    gFactory = static_cast<v3_plugin_factory **>(get());
    return gFactory;
}

// Plugin objects must be destroyed first, because their interfaces point to code inside the
// module. ModuleExit runs while that code is still mapped, and a later Factory call loads the
// module again.
void UnloadModule() {
    if (!gModule) return;
    if (auto exit = reinterpret_cast<bool (*)()>(dlsym(gModule, "ModuleExit"))) exit();
    dlclose(gModule);
    gModule = nullptr;
    gFactory = nullptr;
}

// IParameterChanges with up to 16 queues of one point each, no allocation.
struct Plugin::Changes {
    // The vtable pointer has to stay the first member: a VST3 interface pointer is the address of
    // such a pointer, so the address of a Queue can be passed as one.
    struct Queue {
        const v3_param_value_queue_cpp *vtable;
        v3_param_id id;
        double value;
        int32_t offset;
    };
    const v3_param_changes_cpp *vtable;
    // A fixed array, so that queueing a change during an allocation watch touches no heap.
    Queue queues[16];
    // Entries below count are live. Change appends one and ProcessBuses sets it back to 0 after
    // the block.
    int32_t count = 0;
};

namespace {

using Changes = Plugin::Changes;

v3_result V3_API NoQuery(void *, const v3_tuid, void **obj) {
    *obj = nullptr;
    return V3_NO_INTERFACE;
}
// Serves as both ref and unref. The host objects belong to Plugin, so a constant count keeps the
// plug-in's references from ever freeing them.
uint32_t V3_API Held(void *) { return 1; }

v3_param_id V3_API QueueId(void *self) { return static_cast<Changes::Queue *>(self)->id; }
int32_t V3_API QueuePoints(void *) { return 1; }
// Each queue holds one point, so only index 0 is valid.
v3_result V3_API QueuePoint(void *self, int32_t index, int32_t *offset, double *value) {
    if (index != 0) return V3_INVALID_ARG;
    *offset = static_cast<Changes::Queue *>(self)->offset;
    *value = static_cast<Changes::Queue *>(self)->value;
    return V3_OK;
}
v3_result V3_API QueueAdd(void *, int32_t, double, int32_t *) { return V3_NOT_IMPLEMENTED; }
// The order is binary layout: query, ref and unref come first, then the functions of the interface
// in its declared order.
const v3_param_value_queue_cpp QueueVtable = {{NoQuery, Held, Held}, {QueueId, QueuePoints, QueuePoint, QueueAdd}};

int32_t V3_API ChangesCount(void *self) { return static_cast<Changes *>(self)->count; }
// With count at 2, indices 0 and 1 return the address of their queue and 2 returns null, so stale
// entries from earlier blocks stay out of reach.
v3_param_value_queue **V3_API ChangesData(void *self, int32_t index) {
    auto &c = *static_cast<Changes *>(self);
    return index >= 0 && index < c.count ? reinterpret_cast<v3_param_value_queue **>(&c.queues[index]) : nullptr;
}
// The list is input only; the plug-in gets no queue to write to.
v3_param_value_queue **V3_API ChangesAdd(void *, v3_param_id *, int32_t *) { return nullptr; }
const v3_param_changes_cpp ChangesVtable = {{NoQuery, Held, Held}, {ChangesCount, ChangesData, ChangesAdd}};

}  // namespace

// The host's side of a view: the component handler, the plug frame and its run loop.
// The headers give the component handler no C++ form of its own.
struct ComponentHandlerVtable : v3_funknown {
    // The inherited v3_funknown functions lie in front of this member, which gives the layout a
    // VST3 object needs.
    v3_component_handler handler;
};

// Holds what a view registers or reports through its host interfaces, to be served by RunLoop and
// read by the tests. OpenView creates it once; it outlives CloseView, so entries a closed view
// left behind can still be counted.
struct Plugin::Gui {
    using Clock = std::chrono::steady_clock;
    // Each of the three parts pairs a vtable with a pointer back to the Gui, because a callback
    // receives only the address of its own part.
    struct Handler {
        const ComponentHandlerVtable *vtable;
        Gui *gui;
    } handler;
    struct Frame {
        const v3_plugin_frame_cpp *vtable;
        Gui *gui;
    } frame;
    struct Loop {
        const v3_run_loop_cpp *vtable;
        Gui *gui;
    } loop;
    struct Watch {
        v3_event_handler **handler;
        int fd;
    };
    struct Timer {
        v3_timer_handler **handler;
        uint64_t periodMs;
        // The earliest time of the next tick; RunLoop moves it on before each call.
        Clock::time_point due;
    };
    std::vector<Watch> watches;
    std::vector<Timer> timers;
    std::vector<HostEdit> edits;
    std::vector<std::pair<uint32_t, uint32_t>> resizeRequests;
};

namespace {

using Gui = Plugin::Gui;

// Part must be the struct whose vtable contains the calling function, since self is cast to it
// unchecked.
template <typename Part>
Gui &GuiOf(void *self) {
    return *static_cast<Part *>(self)->gui;
}

// Begin, perform and end go into one list, so their order across parameters is kept. Begin and end
// carry 0 as a placeholder value.
void Record(void *self, HostEdit::Kind kind, v3_param_id id, double value) {
    GuiOf<Gui::Handler>(self).edits.push_back({kind, id, value});
}
v3_result V3_API EditBegin(void *self, v3_param_id id) {
    Record(self, HostEdit::Begin, id, 0);
    return V3_OK;
}
v3_result V3_API EditPerform(void *self, v3_param_id id, double value) {
    Record(self, HostEdit::Perform, id, value);
    return V3_OK;
}
v3_result V3_API EditEnd(void *self, v3_param_id id) {
    Record(self, HostEdit::End, id, 0);
    return V3_OK;
}
v3_result V3_API Restart(void *, int32_t) { return V3_OK; }
const ComponentHandlerVtable HandlerVtable = {{NoQuery, Held, Held}, {EditBegin, EditPerform, EditEnd, Restart}};

// On Linux a view gets the host's run loop by querying its frame, so this is the way to
// RegisterHandler and RegisterTimer. No reference is counted, as Held would ignore it.
v3_result V3_API FrameQuery(void *self, const v3_tuid iid, void **obj) {
    if (v3_tuid_match(iid, v3_run_loop_iid)) {
        *obj = &GuiOf<Gui::Frame>(self).loop;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}
// Granted at once: the host's window follows and the view gets onSize, as a host's frame does.
v3_result V3_API ResizeView(void *self, v3_plugin_view **view, v3_view_rect *rect) {
    if (!view || !rect) return V3_INVALID_ARG;
    // Logged before the view is told, so the request is recorded even if on_size then fails. A
    // rect from 10 to 650 counts as 640 wide.
    GuiOf<Gui::Frame>(self).resizeRequests.emplace_back(rect->right - rect->left, rect->bottom - rect->top);
    return v3_cpp_obj(view)->on_size(view, rect);
}
const v3_plugin_frame_cpp FrameVtable = {{FrameQuery, Held, Held}, {ResizeView}};

// Stores the bare pointer without taking a reference, so the handler must stay alive until it is
// unregistered.
v3_result V3_API RegisterHandler(void *self, v3_event_handler **handler, int fd) {
    GuiOf<Gui::Loop>(self).watches.push_back({handler, fd});
    return V3_OK;
}
v3_result V3_API UnregisterHandler(void *self, v3_event_handler **handler) {
    auto &w = GuiOf<Gui::Loop>(self).watches;
    // The lookup goes by handler alone and one entry is removed per call; a handler registered for
    // two descriptors needs two calls.
    const auto at = std::find_if(w.begin(), w.end(), [&](const Gui::Watch &x) { return x.handler == handler; });
    if (at == w.end()) return V3_INVALID_ARG;
    w.erase(at);
    return V3_OK;
}
v3_result V3_API RegisterTimer(void *self, v3_timer_handler **handler, uint64_t ms) {
    // A period of 0 is raised to 1 ms, so that the due time moves forward after each tick. Since
    // due starts at the current time, the first tick comes on the next pass of RunLoop, not one
    // period later.
    GuiOf<Gui::Loop>(self).timers.push_back({handler, std::max<uint64_t>(ms, 1), Gui::Clock::now()});
    return V3_OK;
}
v3_result V3_API UnregisterTimer(void *self, v3_timer_handler **handler) {
    auto &t = GuiOf<Gui::Loop>(self).timers;
    const auto at = std::find_if(t.begin(), t.end(), [&](const Gui::Timer &x) { return x.handler == handler; });
    if (at == t.end()) return V3_INVALID_ARG;
    t.erase(at);
    return V3_OK;
}
const v3_run_loop_cpp LoopVtable = {{NoQuery, Held, Held},
                                    {RegisterHandler, UnregisterHandler, RegisterTimer, UnregisterTimer}};

}  // namespace

// The controller stores normalised values from 0 to 1; its own conversion turns them into the
// parameter's units.
double Plugin::Plain(uint32_t id) const {
    auto *c = v3_cpp_obj(controller);
    return c->normalised_parameter_to_plain(controller, id, c->get_parameter_normalised(controller, id));
}

// Returns true only with a view attached to the parent window. The component handler is installed
// once, before the first view exists, so edits made by that view are recorded.
bool Plugin::OpenView(unsigned long parent, double scale) {
    if (!gui_) {
        gui_ = new Gui;
        gui_->handler = {&HandlerVtable, gui_};
        gui_->frame = {&FrameVtable, gui_};
        gui_->loop = {&LoopVtable, gui_};
        v3_cpp_obj(controller)->set_component_handler(controller,
                                                      reinterpret_cast<v3_component_handler **>(&gui_->handler));
    }
    // One view at a time: a second call leaves the open one untouched.
    if (view_) return false;
    view_ = v3_cpp_obj(controller)->create_view(controller, "editor");
    if (!view_) return false;
    v3_plugin_view_content_scale **scaling = nullptr;
    // The scale interface is optional, and a view without it still opens. The scale is given
    // before attaching, so the view knows it when it gets its parent, and the queried reference is
    // released at once.
    if (v3_cpp_obj_query_interface(view_, v3_plugin_view_content_scale_iid, &scaling) == V3_OK && scaling) {
        v3_cpp_obj(scaling)->set_content_scale_factor(scaling, static_cast<float>(scale));
        v3_cpp_obj_unref(scaling);
    }
    auto *v = v3_cpp_obj(view_);
    // The frame is set before attached so that the view can already reach the run loop through it
    // while attaching.
    if (v->is_platform_type_supported(view_, V3_VIEW_PLATFORM_TYPE_X11) != V3_TRUE ||
        v->set_frame(view_, reinterpret_cast<v3_plugin_frame **>(&gui_->frame)) != V3_OK ||
        v->attached(view_, reinterpret_cast<void *>(static_cast<uintptr_t>(parent)), V3_VIEW_PLATFORM_TYPE_X11) != V3_OK) {
        CloseView();
        return false;
    }
    return true;
}

// The frame stays in place during removed, so the view can still unregister its handlers and
// timers; only then is it cleared and the reference dropped. Without a view this does nothing, so
// the destructor can call it unconditionally.
void Plugin::CloseView() {
    if (!view_) return;
    v3_cpp_obj(view_)->removed(view_);
    v3_cpp_obj(view_)->set_frame(view_, nullptr);
    v3_cpp_obj_unref(view_);
    view_ = nullptr;
}

// On failure the output values are left as they were.
bool Plugin::ViewSize(uint32_t *width, uint32_t *height) const {
    v3_view_rect rect{};
    if (!view_ || v3_cpp_obj(view_)->get_size(view_, &rect) != V3_OK) return false;
    *width = static_cast<uint32_t>(rect.right - rect.left);
    *height = static_cast<uint32_t>(rect.bottom - rect.top);
    return true;
}

bool Plugin::SetViewSize(uint32_t width, uint32_t height) {
    v3_view_rect rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    return view_ && v3_cpp_obj(view_)->on_size(view_, &rect) == V3_OK;
}

// The sizes go both ways: the caller's proposal goes in, and the rect as the view adjusted it
// comes out. The view itself is not resized.
bool Plugin::CheckViewSize(uint32_t *width, uint32_t *height) const {
    v3_view_rect rect{0, 0, static_cast<int32_t>(*width), static_cast<int32_t>(*height)};
    if (!view_ || v3_cpp_obj(view_)->check_size_constraint(view_, &rect) != V3_OK) return false;
    *width = static_cast<uint32_t>(rect.right - rect.left);
    *height = static_cast<uint32_t>(rect.bottom - rect.top);
    return true;
}

// False covers three cases: no view, no scale interface, or a factor the view refused.
bool Plugin::SetViewScale(double scale) {
    v3_plugin_view_content_scale **scaling = nullptr;
    if (!view_ || v3_cpp_obj_query_interface(view_, v3_plugin_view_content_scale_iid, &scaling) != V3_OK || !scaling)
        return false;
    const bool set = v3_cpp_obj(scaling)->set_content_scale_factor(scaling, static_cast<float>(scale)) == V3_OK;
    v3_cpp_obj_unref(scaling);
    return set;
}

// Returns a copy and keeps the list, unlike TakeEdits, so requests add up over the life of the
// Gui.
std::vector<std::pair<uint32_t, uint32_t>> Plugin::ResizeRequests() const {
    return gui_ ? gui_->resizeRequests : std::vector<std::pair<uint32_t, uint32_t>>{};
}

// Plays the host's event loop on the calling thread: sleep until a descriptor is readable or a
// timer is due, call the handlers, repeat until the time is up. The body runs at least once, so 0
// seconds still serves what is pending.
void Plugin::RunLoop(double seconds) {
    if (!gui_) return;
    using Clock = Gui::Clock;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    do {
        auto next = until;
        // The sleep ends at the earliest timer or at the end of the run. With 100 ms left and a
        // timer due in 16 ms, poll waits about 16 ms.
        for (const auto &t : gui_->timers) next = std::min(next, t.due);
        std::vector<pollfd> fds;
        for (const auto &w : gui_->watches) fds.push_back({w.fd, POLLIN, 0});
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // A timer already overdue gives a negative wait, which poll would take as no timeout at
        // all; clamping to 0 makes it return immediately.
        poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait, 0)));
        // Handlers may register or unregister during the call, so the loop goes by index and
        // checks the current size each time; iterators could be invalidated.
        for (size_t i = 0; i < fds.size() && i < gui_->watches.size(); ++i)
            if (fds[i].revents & POLLIN) {
                v3_event_handler **h = gui_->watches[i].handler;
                v3_cpp_obj(h)->on_fd_is_set(h, fds[i].fd);
            }
        const auto now = Clock::now();
        for (size_t i = 0; i < gui_->timers.size(); ++i)
            if (gui_->timers[i].due <= now) {
                // The due time is set before the call, as on_timer may unregister the timer and
                // remove this entry. It counts from now, so ticks missed during a long wait are
                // not made up.
                gui_->timers[i].due = now + std::chrono::milliseconds(gui_->timers[i].periodMs);
                v3_timer_handler **h = gui_->timers[i].handler;
                v3_cpp_obj(h)->on_timer(h);
            }
    } while (Clock::now() < until);
}

// Handlers and timers still registered; a value above 0 after CloseView means the view left some
// behind.
size_t Plugin::Watched() const { return gui_ ? gui_->watches.size() + gui_->timers.size() : 0; }

// Swapping empties the stored list, so each edit is returned once.
std::vector<HostEdit> Plugin::TakeEdits() {
    if (!gui_) return {};
    std::vector<HostEdit> taken;
    taken.swap(gui_->edits);
    return taken;
}

// Looks up the class by its display name. If the module does not load, no name matches or creation
// fails, the constructor returns early without interfaces.
Plugin::Plugin(const std::string &name) : changes_(new Changes{&ChangesVtable, {}, 0}) {
    v3_plugin_factory **f = Factory();
    if (!f) return;
    for (int32_t i = 0; i < v3_cpp_obj(f)->num_classes(f); ++i) {
        v3_class_info info{};
        if (v3_cpp_obj(f)->get_class_info(f, i, &info) != V3_OK || name != info.name) continue;
        void *obj = nullptr;
        if (v3_cpp_obj(f)->create_instance(f, info.class_id, v3_component_iid, &obj) != V3_OK) return;
        component = static_cast<v3_component **>(obj);
        // The component is initialised before its other interfaces are requested. Processor and
        // controller are queried from this same object, so the plug-in is expected to be a single
        // component, not a separate pair.
        v3_cpp_obj_initialize(component, nullptr);
        v3_cpp_obj_query_interface(component, v3_audio_processor_iid, &processor);
        v3_cpp_obj_query_interface(component, v3_edit_controller_iid, &controller);
        return;
    }
}

// Takes things down in reverse: the view before its controller, processing before activation, the
// extra interfaces before the component, which is terminated before its last reference goes.
Plugin::~Plugin() {
    CloseView();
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
    // Freed last, because the plug-in may hold pointers to the change list and the component
    // handler until it has been released.
    delete changes_;
    delete gui_;
}

// Sets the value directly on the controller, whereas Change sends it along with the next processed
// block.
void Plugin::SetPlain(uint32_t id, double plain) {
    auto *c = v3_cpp_obj(controller);
    c->set_parameter_normalised(controller, id, c->plain_parameter_to_normalised(controller, id, plain));
}

// Queues a point for the next process call, at an offset in frames within that block. With 16
// points waiting, a further one is dropped. Two changes to the same id take two separate queues.
void Plugin::Change(uint32_t id, double plain, int32_t offset) {
    if (changes_->count == 16) return;
    auto *c = v3_cpp_obj(controller);
    changes_->queues[changes_->count++] = {&QueueVtable, id, c->plain_parameter_to_normalised(controller, id, plain),
                                           offset};
}

// The reverse order of Activate: processing stops before the component is made inactive. The flag
// keeps the destructor from doing it again.
void Plugin::Deactivate() {
    if (!active_) return;
    v3_cpp_obj(processor)->set_processing(processor, false);
    v3_cpp_obj(component)->set_active(component, false);
    active_ = false;
}

// VST3 accepts a processing setup only while the component is inactive, so setup comes first, then
// activation, then the start of processing. The mode is kept, because each process call has to
// repeat it.
bool Plugin::Activate(double rate, int32_t maxBlock, bool offline) {
    mode_ = offline ? V3_OFFLINE : V3_REALTIME;
    v3_process_setup setup{mode_, V3_SAMPLE_32, maxBlock, rate};
    if (v3_cpp_obj(processor)->setup_processing(processor, &setup) != V3_OK) return false;
    if (v3_cpp_obj(component)->set_active(component, true) != V3_OK) return false;
    // Set before processing starts, so a component that is active but refuses to start is still
    // deactivated later.
    active_ = true;
    return v3_cpp_obj(processor)->set_processing(processor, true) == V3_OK;
}

bool Plugin::ProcessChannels(const float *const *ins, int32_t channels, float *outLeft, float *outRight, int32_t n) {
    float *out[2] = {outLeft, outRight};
    return ProcessBuses(ins, channels, out, 2, n, nullptr);
}

bool Plugin::Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, int32_t n,
                     const v3_process_context *ctx) {
    const float *in[2] = {inLeft, inRight};
    float *out[2] = {outLeft, outRight};
    return ProcessBuses(in, 2, out, 2, n, ctx);
}

// Reports bus 0 of the given direction, or 0 channels if the bus cannot be described.
int32_t Plugin::BusChannels(bool input) const {
    v3_bus_info info{};
    if (v3_cpp_obj(component)->get_bus_info(component, V3_AUDIO, input ? V3_INPUT : V3_OUTPUT, 0, &info) != V3_OK)
        return 0;
    return info.channel_count;
}

// The common path of Process and ProcessChannels: wraps the caller's buffers in one input and one
// output bus without copying samples. The arrays live on the stack, so a call allocates nothing on
// the host side.
bool Plugin::ProcessBuses(const float *const *ins, int32_t channels, float *const *outs, int32_t outChannels,
                          int32_t n, const v3_process_context *ctx) {
    float *in[16] = {}, *out[16] = {};
    // VST3 uses one buffer type for both directions, so the const has to be cast away for the
    // inputs.
    for (int32_t c = 0; c < channels && c < 16; ++c) in[c] = const_cast<float *>(ins[c]);
    for (int32_t c = 0; c < outChannels && c < 16; ++c) out[c] = outs[c];
    // Zeroed, so no channel is flagged as silent.
    v3_audio_bus_buffers inBus{}, outBus{};
    inBus.num_channels = channels;
    outBus.num_channels = outChannels;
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
    // The list is passed even when it is empty; the plug-in then reads a count of 0.
    data.input_params = changes;
    data.ctx = const_cast<v3_process_context *>(ctx);
    const bool ok = v3_cpp_obj(processor)->process(processor, &data) == V3_OK;
    // Cleared whether or not the call succeeded, so a point applies to one block and is not sent
    // again with the next.
    changes_->count = 0;
    return ok;
}

}  // namespace qtest::vst3
