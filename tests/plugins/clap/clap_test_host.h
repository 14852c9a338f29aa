// A small CLAP host for tests: loads a .clap module in-process, walks its
// factory, and runs one plug-in the way a host's main and audio threads do
// (parameters flushed while inactive or sent as events within a block, the
// transport with each block, the host's log collected).
#ifndef QUADFX_TESTS_PLUGINS_CLAP_TEST_HOST_H
#define QUADFX_TESTS_PLUGINS_CLAP_TEST_HOST_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qtest::clap {

struct Listing {
    std::string id, name, version, description;
};

// A loaded module (kept loaded to the end of the process, as many hosts do,
// unless Unload is called).
class Module {
public:
    explicit Module(const std::string &path);
    // The entry's deinit, then the library unloaded. No plug-in of it may be left.
    void Unload();
    bool Ok() const { return entry_ != nullptr; }
    const std::string &Error() const { return error_; }
    std::vector<Listing> Plugins() const;
    const void *Factory() const { return factory_; }

private:
    const void *entry_ = nullptr;
    const void *factory_ = nullptr;
    void *handle_ = nullptr;
    std::string error_;
};

struct ParamView {
    uint32_t id = 0;
    std::string name;
    double minimum = 0, maximum = 0, defaultValue = 0;
    uint32_t flags = 0;
};

// The host's transport for a block: none, or the timeline frame and whether it rolls.
struct BlockTransport {
    bool present = false;
    bool rolling = false;
    int64_t frame = 0;
};

// A parameter value event within the next block.
struct ValueAt {
    uint32_t offset = 0;
    uint32_t id = 0;
    double value = 0;
};

// What the plug-in sent the host: a gesture's begin or end, or a value
// (CLAP_EVENT_PARAM_GESTURE_BEGIN, _END, CLAP_EVENT_PARAM_VALUE).
struct HostEdit {
    uint16_t type = 0;
    uint32_t id = 0;
    double value = 0;
};

class Plugin {
public:
    Plugin(const Module &module, const std::string &id);  // created and initialised
    ~Plugin();                                             // deactivated and destroyed
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
    bool Ok() const { return plugin_ != nullptr; }

    std::vector<ParamView> Params() const;
    std::optional<double> Value(uint32_t id) const;
    std::optional<std::string> Text(uint32_t id, double value) const;
    std::optional<double> ValueOf(uint32_t id, const std::string &text) const;
    // Flushed at once while inactive; sent with the next block while active.
    void Set(uint32_t id, double value);
    // Sent with the next block at a frame of it.
    void SetAt(const ValueAt &change);

    bool Activate(double rate, uint32_t maxFrames);
    void Deactivate();
    void Reset();                 // the plug-in's reset, as from the audio thread
    bool SetOffline(bool offline);  // the render extension's mode; false without it
    uint32_t Latency() const;
    std::optional<uint32_t> Tail() const;  // none without the tail extension

    // One block (n <= maxFrames), in place when out is in.
    bool Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                 const BlockTransport &transport = {});
    // One block of `channels` inputs (a surround port), stereo out.
    bool ProcessChannels(const float *const *in, uint32_t channels, float *outLeft, float *outRight, uint32_t n,
                         const BlockTransport &transport = {});
    // One block of any port layout: inChannels in, outChannels out (the
    // decoder's four feeds, an encoder's surround input).
    bool ProcessPorts(const float *const *in, uint32_t inChannels, float *const *out, uint32_t outChannels, uint32_t n,
                      const BlockTransport &transport = {});
    // The channels of the main port each way, through the audio-ports extension.
    uint32_t PortChannels(bool input) const;
    // The loudspeakers of the main input's channels through the surround
    // extension; empty without it.
    std::vector<uint8_t> InputChannelMap() const;
    // A whole signal in blocks whose sizes cycle through blocks.
    void ProcessAll(const std::vector<float> &left, const std::vector<float> &right, std::vector<float> &outLeft,
                    std::vector<float> &outRight, const std::vector<uint32_t> &blocks);

    // The state extension: what save writes, and load of a text.
    std::optional<std::string> SaveState() const;
    bool LoadState(const std::string &text);

    std::vector<std::string> Log() const;

    // The gui extension on an X11 window of the host's: create, scale,
    // parent, show. False when the plug-in refuses any step.
    bool OpenGui(unsigned long parent, double scale);
    void CloseGui();  // hide and destroy
    bool GuiSize(uint32_t *width, uint32_t *height) const;
    bool SetGuiSize(uint32_t width, uint32_t height);
    bool AdjustGuiSize(uint32_t *width, uint32_t *height) const;  // the plug-in's usable size for this one
    bool SetGuiScale(double scale);  // on the open window
    // The sizes the plug-in asked for (gui request_resize), each granted.
    std::vector<std::pair<uint32_t, uint32_t>> ResizeRequests() const;
    // The host's main loop for this long: the plug-in's registered fds
    // (poll) and timers, as posix-fd-support and timer-support promise.
    void RunLoop(double seconds);
    size_t Watched() const;  // fds and timers registered now
    // The plug-in's output events so far (from process and params flush); a
    // flush first where the plug-in asked for one while inactive.
    std::vector<HostEdit> TakeEdits();

    struct State;

private:
    const void *plugin_ = nullptr;
    std::unique_ptr<State> s_;
};

}  // namespace qtest::clap

#endif
