// A small VST3 host for tests: one class of the build's bundle, loaded
// in-process, its component, processor and controller, parameter changes
// handed to process() as the host's IParameterChanges with one point each.
#ifndef QUADFX_TESTS_PLUGINS_VST3_HOST_H
#define QUADFX_TESTS_PLUGINS_VST3_HOST_H

#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>
#include <travesty/view.h>

#include <string>
#include <utility>
#include <vector>

namespace qtest::vst3 {

// The module's factory, loaded on first use; null when it will not load.
v3_plugin_factory **Factory();
// ModuleExit and the library unloaded; the next Factory() loads it again.
// No object of it may be left.
void UnloadModule();

// What the controller told the host's component handler.
struct HostEdit {
    enum Kind { Begin, Perform, End } kind = Begin;
    uint32_t id = 0;
    double normalised = 0;  // for a perform
};

class Plugin {
public:
    explicit Plugin(const std::string &name);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
    bool Ok() const { return processor != nullptr && controller != nullptr; }

    // Before Activate, through the controller, as a host restores a session.
    void SetPlain(uint32_t id, double plain);
    // With the next block, through process()'s parameter changes, at a frame of it.
    void Change(uint32_t id, double plain, int32_t offset = 0);

    bool Activate(double rate, int32_t maxBlock, bool offline = false);
    void Deactivate();
    // One block; ctx null: no transport.
    bool Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, int32_t n,
                 const v3_process_context *ctx = nullptr);

    // One block of `channels` inputs (a surround bus), stereo out.
    bool ProcessChannels(const float *const *in, int32_t channels, float *outLeft, float *outRight, int32_t n);
    // One block of any bus layout: inChannels in, outChannels out (the
    // decoder's four feeds, an encoder's surround input).
    bool ProcessBuses(const float *const *in, int32_t inChannels, float *const *out, int32_t outChannels, int32_t n,
                      const v3_process_context *ctx = nullptr);
    // The channels of the main bus each way, as the component gives them.
    int32_t BusChannels(bool input) const;

    // The controller's plain value of a parameter.
    double Plain(uint32_t id) const;

    // The controller's "editor" view attached to an X11 window of the host's
    // at a content scale, the host's frame and run loop given first, the
    // host's component handler set. False when any step is refused.
    bool OpenView(unsigned long parent, double scale);
    void CloseView();  // removed and released
    bool ViewSize(uint32_t *width, uint32_t *height) const;
    bool SetViewSize(uint32_t width, uint32_t height);  // onSize, as the host's frame resizes
    bool CheckViewSize(uint32_t *width, uint32_t *height) const;  // checkSizeConstraint
    bool SetViewScale(double scale);                    // setContentScaleFactor on the open view
    // The sizes the view asked the frame for (resizeView), each granted with onSize.
    std::vector<std::pair<uint32_t, uint32_t>> ResizeRequests() const;
    // The host's run loop for this long: the registered event handlers (poll) and timers.
    void RunLoop(double seconds);
    size_t Watched() const;  // event handlers and timers registered now
    std::vector<HostEdit> TakeEdits();

    struct Gui;

    v3_component **component = nullptr;
    v3_audio_processor **processor = nullptr;
    v3_edit_controller **controller = nullptr;

    struct Changes;

private:
    bool active_ = false;
    int32_t mode_ = V3_REALTIME;
    Changes *changes_ = nullptr;
    Gui *gui_ = nullptr;
    v3_plugin_view **view_ = nullptr;
};

}  // namespace qtest::vst3

#endif
