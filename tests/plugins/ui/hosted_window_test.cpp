// The VST3 and CLAP windows in the project's test hosts under a virtual X
// server (Xvfb): each plug-in's window embedded into a window of the host's,
// driven by the host's run loop (VST3) or fd and timer support (CLAP); the
// handle where the parameters put it, the measured dot from the plug-in's
// own output, the playhead following the transport, a drag that reaches
// the host as one gesture, the monitors' and encoders' meters and the
// direction they show for a placed source, 200 windows opened and closed,
// and a picture of each kind of window taken in the host. Skipped without
// Xvfb or xdotool.
#include <clap/events.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <malloc.h>
#include <unistd.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include "plugins/core/core.h"
#include "plugins/encoder/encoder.h"
#include "plugins/lv2/lv2_ports.h"
#include "plugins/lv2/lv2_window_link.h"
#include "plugins/ui/draw.h"
#include "plugins/ui/hosted_view.h"
#include "plugins/ui/layout.h"
#include "plugins/ui/meter_view.h"
#include "plugins/ui/operator_view.h"
#include "tests/plugins/encoder_reference.h"
#include "tests/plugins/clap/clap_test_host.h"
#include "tests/plugins/lv2/lv2_test_host.h"
#include "tests/plugins/vst3/vst3_host.h"
#include "virtual_display.h"

// Last: Xlib's macros (None, Bool, ...) clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace quadfx;

const std::string ModulePath = std::string(QUADFX_CLAP_DIR) + "/quadfx.clap";
constexpr int Width = 1100, Height = 720;  // the host's window: room for a window at scale 1.5

bool OnPath(const char *program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

int xErrors = 0;
int CountError(Display *, XErrorEvent *) {
    ++xErrors;
    return 0;
}

// What the host saw of a window's edits.
struct EditCount {
    int begins = 0, ends = 0, values = 0;
    bool beginFirst = false, endLast = false;
    double lastValue = NAN;  // the last value the host was sent, plain
};

// One plug-in of a standard in its test host. Parameter ids are the control
// indices in both standards.
class Hosted {
public:
    virtual ~Hosted() = default;
    virtual bool Ok() const = 0;
    virtual bool Open(unsigned long parent, double scale) = 0;
    virtual void Close() = 0;
    virtual bool Size(uint32_t *width, uint32_t *height) = 0;
    virtual bool Resize(uint32_t width, uint32_t height) = 0;  // as the host's window is resized
    virtual bool Fit(uint32_t *width, uint32_t *height) = 0;   // the size the plug-in would take for this one
    virtual bool SetScale(double scale) = 0;                    // on the open window
    virtual std::vector<std::pair<uint32_t, uint32_t>> ResizeRequests() const = 0;  // the plug-in's, granted
    virtual void RunLoop(double seconds) = 0;
    virtual size_t Watched() const = 0;
    virtual double Value(uint32_t id) const = 0;
    virtual void SetBefore(uint32_t id, double plain) = 0;  // before activation, as a session restores it
    virtual bool Activate() = 0;                            // 48 kHz, blocks of 512
    virtual void Automate(uint32_t id, double plain) = 0;   // with the next block
    virtual uint32_t Channels(bool input) const = 0;        // of the main bus or port
    // A block of 512 frames at the timeline's frame, the transport rolling:
    // Channels(true) inputs, Channels(false) outputs.
    virtual void ProcessBlock(const float *const *in, float *const *out, int64_t frame) = 0;
    virtual EditCount TakeEdits() = 0;

    void Process(const float *inL, const float *inR, float *outL, float *outR, int64_t frame) {
        const float *in[2] = {inL, inR};
        float *out[2] = {outL, outR};
        ProcessBlock(in, out, frame);
    }
};

class ClapHosted : public Hosted {
public:
    ClapHosted(const qtest::clap::Module &module, const std::string &name) : p_(module, "quadfx." + name) {}
    bool Ok() const override { return p_.Ok(); }
    bool Open(unsigned long parent, double scale) override { return p_.OpenGui(parent, scale); }
    void Close() override { p_.CloseGui(); }
    bool Size(uint32_t *w, uint32_t *h) override { return p_.GuiSize(w, h); }
    bool Resize(uint32_t w, uint32_t h) override { return p_.SetGuiSize(w, h); }
    bool Fit(uint32_t *w, uint32_t *h) override { return p_.AdjustGuiSize(w, h); }
    bool SetScale(double scale) override { return p_.SetGuiScale(scale); }
    std::vector<std::pair<uint32_t, uint32_t>> ResizeRequests() const override { return p_.ResizeRequests(); }
    void RunLoop(double seconds) override { p_.RunLoop(seconds); }
    size_t Watched() const override { return p_.Watched(); }
    double Value(uint32_t id) const override { return p_.Value(id).value_or(NAN); }
    void SetBefore(uint32_t id, double plain) override { p_.Set(id, plain); }
    bool Activate() override { return p_.Activate(48000, 512); }
    void Automate(uint32_t id, double plain) override { p_.SetAt({0, id, plain}); }
    uint32_t Channels(bool input) const override { return p_.PortChannels(input); }
    void ProcessBlock(const float *const *in, float *const *out, int64_t frame) override {
        p_.ProcessPorts(in, Channels(true), out, Channels(false), 512, {true, true, frame});
    }
    EditCount TakeEdits() override {
        EditCount c;
        const auto edits = p_.TakeEdits();
        for (const auto &e : edits) {
            c.begins += e.type == CLAP_EVENT_PARAM_GESTURE_BEGIN;
            c.ends += e.type == CLAP_EVENT_PARAM_GESTURE_END;
            c.values += e.type == CLAP_EVENT_PARAM_VALUE;
            if (e.type == CLAP_EVENT_PARAM_VALUE) c.lastValue = e.value;  // plain but for a span
        }
        c.beginFirst = !edits.empty() && edits.front().type == CLAP_EVENT_PARAM_GESTURE_BEGIN;
        c.endLast = !edits.empty() && edits.back().type == CLAP_EVENT_PARAM_GESTURE_END;
        return c;
    }

private:
    qtest::clap::Plugin p_;
};

// The name VST3 lists a plug-in by: an operator's own, "quadfx decoder",
// "quadfx encoder 4.0" for the others.
std::string Vst3Title(const std::string &name) {
    if (name.rfind("quad", 0) == 0) return name;
    std::string title = "quadfx " + name;
    std::replace(title.begin(), title.end(), '-', ' ');
    return title;
}

class Vst3Hosted : public Hosted {
public:
    explicit Vst3Hosted(const std::string &name) : p_(Vst3Title(name)) {}
    bool Ok() const override { return p_.Ok(); }
    bool Open(unsigned long parent, double scale) override { return p_.OpenView(parent, scale); }
    void Close() override { p_.CloseView(); }
    bool Size(uint32_t *w, uint32_t *h) override { return p_.ViewSize(w, h); }
    bool Resize(uint32_t w, uint32_t h) override { return p_.SetViewSize(w, h); }
    bool Fit(uint32_t *w, uint32_t *h) override { return p_.CheckViewSize(w, h); }
    bool SetScale(double scale) override { return p_.SetViewScale(scale); }
    std::vector<std::pair<uint32_t, uint32_t>> ResizeRequests() const override { return p_.ResizeRequests(); }
    void RunLoop(double seconds) override { p_.RunLoop(seconds); }
    size_t Watched() const override { return p_.Watched(); }
    double Value(uint32_t id) const override { return p_.Plain(id); }
    void SetBefore(uint32_t id, double plain) override { p_.SetPlain(id, plain); }
    bool Activate() override { return p_.Activate(48000, 512); }
    void Automate(uint32_t id, double plain) override {
        p_.SetPlain(id, plain);  // the controller's side, as a host moves both
        p_.Change(id, plain);
    }
    uint32_t Channels(bool input) const override { return static_cast<uint32_t>(p_.BusChannels(input)); }
    void ProcessBlock(const float *const *in, float *const *out, int64_t frame) override {
        v3_process_context ctx{};
        ctx.state = V3_PROCESS_CTX_PLAYING;
        ctx.sample_rate = 48000;
        ctx.project_time_in_samples = frame;
        p_.ProcessBuses(in, static_cast<int32_t>(Channels(true)), out, static_cast<int32_t>(Channels(false)), 512, &ctx);
    }
    EditCount TakeEdits() override {
        EditCount c;
        const auto edits = p_.TakeEdits();
        for (const auto &e : edits) {
            c.begins += e.kind == qtest::vst3::HostEdit::Begin;
            c.ends += e.kind == qtest::vst3::HostEdit::End;
            c.values += e.kind == qtest::vst3::HostEdit::Perform;
            if (e.kind == qtest::vst3::HostEdit::Perform)
                c.lastValue = v3_cpp_obj(p_.controller)->normalised_parameter_to_plain(p_.controller, e.id, e.normalised);
        }
        c.beginFirst = !edits.empty() && edits.front().kind == qtest::vst3::HostEdit::Begin;
        c.endLast = !edits.empty() && edits.back().kind == qtest::vst3::HostEdit::End;
        return c;
    }

private:
    mutable qtest::vst3::Plugin p_;
};

const plugin::PluginDescription &Describe(const std::string &name) {
    static std::map<std::string, plugin::PluginDescription> known;
    auto at = known.find(name);
    if (at != known.end()) return at->second;
    std::string why;
    const Operator *op = plugin::SharedOperator(std::string(QUADFX_CLAP_DIR) + "/operators/" + name + ".so", &why);
    if (!op) throw std::runtime_error(why);
    return known.emplace(name, plugin::DescribePlugin(*op)).first->second;
}

uint32_t ParamNamed(const std::string &plugin, const std::string &label) {
    const auto &controls = Describe(plugin).controls;
    for (size_t i = 0; i < controls.size(); ++i)
        if (controls[i].label == label) return static_cast<uint32_t>(i);
    ADD_FAILURE() << "no parameter " << label;
    return 0;
}

struct Blob {
    size_t pixels = 0;
    double x = 0, y = 0;  // centre of the pixels found
};

class HostedWindow : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        if (!OnPath("Xvfb") || !OnPath("xdotool")) return;
        server = new qtest::ui::VirtualDisplay("1280x1024x24");
        display = server->Name();
        if (display.empty()) return;
        setenv("DISPLAY", display.c_str(), 1);
        if (!module) module = new qtest::clap::Module(ModulePath);  // once: each fixture's suite sets up again
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (display.empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
        ASSERT_TRUE(module->Ok()) << module->Error();
        x = XOpenDisplay(display.c_str());
        ASSERT_NE(x, nullptr) << display;
        XSetErrorHandler(CountError);
        parent = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, Width, Height, 0, 0, 0);
        XMapWindow(x, parent);
        XSync(x, False);
    }
    void TearDown() override {
        if (!x) return;
        XDestroyWindow(x, parent);
        XCloseDisplay(x);
    }

    // The centre of the pixels of a colour (within 0.1 each) in the host's window.
    Blob Find(ui::Colour colour, const ui::Rect &within) {
        XImage *image = XGetImage(x, parent, 0, 0, Width, Height, AllPlanes, ZPixmap);
        Blob b;
        if (!image) return b;
        for (int py = std::max(0, int(within.y)); py < std::min(Height, int(within.y + within.h)); ++py)
            for (int px = std::max(0, int(within.x)); px < std::min(Width, int(within.x + within.w)); ++px) {
                const unsigned long v = XGetPixel(image, px, py);
                const double r = ((v >> 16) & 255) / 255.0, g = ((v >> 8) & 255) / 255.0, bl = (v & 255) / 255.0;
                if (std::abs(r - colour.r) < 0.1 && std::abs(g - colour.g) < 0.1 && std::abs(bl - colour.b) < 0.1) {
                    ++b.pixels;
                    b.x += px;
                    b.y += py;
                }
            }
        XDestroyImage(image);
        if (b.pixels) b.x /= b.pixels, b.y /= b.pixels;
        return b;
    }

    // The window's layout for these values, as the plug-in draws it.
    static ui::ViewModel ModelFor(const std::string &name, const std::vector<double> &values) {
        std::string why;
        const Operator *op = plugin::SharedOperator(std::string(QUADFX_CLAP_DIR) + "/operators/" + name + ".so", &why);
        EXPECT_NE(op, nullptr) << why;
        ui::OperatorView view(*op, ui::AnalysisRate);
        return view.Model(values);
    }

    // The plug-in in this test's standard.
    static std::unique_ptr<Hosted> Host(const std::string &name) {
        std::unique_ptr<Hosted> h;
        if (GetParam() == "clap") h = std::make_unique<ClapHosted>(*module, name);
        else h = std::make_unique<Vst3Hosted>(name);
        EXPECT_TRUE(h->Ok()) << name;
        return h;
    }

    static std::vector<double> Values(const Hosted &p, const std::string &name) {
        std::vector<double> v;
        for (size_t i = 0; i < Describe(name).controls.size(); ++i) v.push_back(p.Value(static_cast<uint32_t>(i)));
        return v;
    }

    void Drag(double fromX, double fromY, double toX, double toY, Hosted &p) {
        auto run = [&](const std::string &args) {
            ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0);
            p.RunLoop(0.1);
        };
        run("mousemove --window " + std::to_string(parent) + " " + std::to_string(int(fromX)) + " " + std::to_string(int(fromY)));
        run("mousedown 1");
        for (int k = 1; k <= 5; ++k)
            run("mousemove --window " + std::to_string(parent) + " " + std::to_string(int(fromX + (toX - fromX) * k / 5)) +
                " " + std::to_string(int(fromY + (toY - fromY) * k / 5)));
        run("mouseup 1");
    }

    // The model of a monitor's or an encoder's window ("decoder", "encoder-4.0").
    static const ui::ViewModel &MeterModel(const std::string &name) {
        if (name == "decoder") return ui::MonitorView(plugin::MonitorKind::Decoder);
        if (name == "headphones") return ui::MonitorView(plugin::MonitorKind::Headphones);
        return ui::EncoderView(name == "encoder-4.0" ? plugin::EncoderKind::FourPointZero
                                                     : plugin::EncoderKind::FivePointOne);
    }

    // Seconds of blocks through p, the window's run loop between them: a
    // stereo plug-in gets mix's first two channels encoded by the 4.0
    // encoder (a monitor's input), a surround one the mix itself.
    static void Play(Hosted &p, const qtest::plugins::Channels &mix, double seconds, int64_t *frame) {
        const uint32_t ins = p.Channels(true), outs = p.Channels(false);
        auto encoder = plugin::Encoder::Create(plugin::EncoderKind::FourPointZero, 512);
        std::vector<std::vector<float>> in(std::max(ins, 2u), std::vector<float>(512)), out(outs, std::vector<float>(512));
        std::vector<const float *> inPointers, mixPointers(mix.size());
        std::vector<float *> outPointers;
        for (auto &c : in) inPointers.push_back(c.data());
        for (auto &c : out) outPointers.push_back(c.data());
        const size_t length = mix[0].size() / 512 * 512;
        for (int b = 0; b < int(seconds * 48000 / 512); ++b, *frame += 512) {
            const size_t at = (static_cast<size_t>(b) * 512) % length;
            for (size_t c = 0; c < mix.size(); ++c) mixPointers[c] = mix[c].data() + at;
            if (ins == 2 && mix.size() == 4) encoder->Process(mixPointers.data(), in[0].data(), in[1].data(), 512);
            else
                for (uint32_t c = 0; c < ins; ++c) std::copy_n(mix[c % mix.size()].data() + at, 512, in[c].data());
            p.ProcessBlock(inPointers.data(), outPointers.data(), *frame);
            if (b % 8 == 0) p.RunLoop(0.001);
        }
        p.RunLoop(0.1);
    }

    // Noise in one channel of a 4.0 mix, the others silent.
    static qtest::plugins::Channels OneChannel(unsigned channels, unsigned channel) {
        qtest::plugins::Channels mix(channels, std::vector<float>(48000));
        std::mt19937 random(channel + 1);
        std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
        for (float &v : mix[channel]) v = noise(random);
        return mix;
    }

    // The host's window, w x h from its corner, as a PNG file; empty on success.
    std::string Picture(int w, int h, const std::string &file) {
        XImage *image = XGetImage(x, parent, 0, 0, w, h, AllPlanes, ZPixmap);
        if (!image) return "no image";
        cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        unsigned char *data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int py = 0; py < h; ++py)
            for (int px = 0; px < w; ++px)
                reinterpret_cast<uint32_t *>(data + py * stride)[px] = static_cast<uint32_t>(XGetPixel(image, px, py)) & 0xFFFFFF;
        cairo_surface_mark_dirty(surface);
        XDestroyImage(image);
        const cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
        cairo_surface_destroy(surface);
        return status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status);
    }

    static inline qtest::ui::VirtualDisplay *server = nullptr;
    static inline std::string display;
    static inline qtest::clap::Module *module = nullptr;
    Display *x = nullptr;
    Window parent = 0;
};


TEST_P(HostedWindow, EveryPluginOpensAndDraws) {
    ASSERT_EQ(module->Plugins().size(), 22u);
    for (const auto &listing : module->Plugins()) {
        const std::string name = listing.id.substr(std::string("quadfx.").size());
        SCOPED_TRACE(name);
        auto p = Host(name);
        ASSERT_TRUE(p->Open(parent, 1));
        p->RunLoop(0.15);
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(p->Size(&w, &h));
        EXPECT_EQ(w, uint32_t(ui::DefaultWindowWidth));
        EXPECT_GT(Find({0.2, 0.22, 0.3}, {0, 0, double(Width), 40}).pixels, 1000u);  // the title band
        p->Close();
        EXPECT_EQ(p->Watched(), 0u);
    }
    EXPECT_EQ(xErrors, 0);
}

// The handle where the parameters put it, at scale factors 1 and 1.5.
TEST_P(HostedWindow, HandleWhereTheParametersPutIt) {
    struct Case {
        double left, front, scale;
    } cases[] = {{0, 0, 1}, {100, 100, 1}, {-100, 50, 1}, {60, -100, 1.5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << " " << c.front << " x" << c.scale);
        auto p = Host("quadplace");
        p->SetBefore(ParamNamed("quadplace", "Towards left"), c.left);
        p->SetBefore(ParamNamed("quadplace", "Towards front"), c.front);
        ASSERT_TRUE(p->Open(parent, c.scale));
        p->RunLoop(0.15);
        uint32_t w = 0, h = 0;
        p->Size(&w, &h);
        EXPECT_EQ(w, uint32_t(ui::DefaultWindowWidth * c.scale));
        ui::ViewModel model = ModelFor("quadplace", Values(*p, "quadplace"));
        const ui::Layout layout = ui::LayoutFor(model, int(w), int(h), c.scale);
        double ex, ey;
        ui::SquareToPixel(layout, model.handles.at(0).at.x, model.handles.at(0).at.y, &ex, &ey);
        const double r = layout.handleRadius * 2;
        const Blob ring = Find(ui::HandleColour, {ex - r, ey - r, 2 * r, 2 * r});
        EXPECT_GT(ring.pixels, 10u);
        EXPECT_NEAR(ring.x, ex, 2);
        EXPECT_NEAR(ring.y, ey, 2);
    }
}

// Host automation moves the handle; a drag is one gesture the host sees,
// and the plug-in's output then measures where the handle was dropped.
TEST_P(HostedWindow, AutomationAndDragGoThroughTheHost) {
    auto host = Host("quadplace");
    Hosted &p = *host;
    const uint32_t left = ParamNamed("quadplace", "Towards left"), front = ParamNamed("quadplace", "Towards front");
    ASSERT_TRUE(p.Activate());
    ASSERT_TRUE(p.Open(parent, 1));
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    std::vector<float> inL(512), inR(512), outL(512), outR(512);
    int64_t frame = 0;
    auto play = [&](double seconds) {
        for (int b = 0; b < int(seconds * 48000 / 512); ++b) {
            for (size_t i = 0; i < 512; ++i) inL[i] = inR[i] = noise(random);
            p.Process(inL.data(), inR.data(), outL.data(), outR.data(), frame);
            frame += 512;
            if (b % 8 == 0) p.RunLoop(0.001);
        }
        p.RunLoop(0.1);
    };
    auto where = [&](ui::Colour colour) {
        ui::ViewModel model = ModelFor("quadplace", Values(p, "quadplace"));
        const ui::Layout layout = ui::LayoutFor(model, ui::DefaultWindowWidth, ui::DefaultWindowHeight, 1);
        const Blob b = Find(colour, layout.square);
        double sx, sy;
        ui::PixelToSquare(layout, b.x, b.y, &sx, &sy);
        return std::pair{sx, sy};
    };

    p.Automate(left, -100);  // automation: fully right, front
    p.Automate(front, 100);
    play(4);
    auto [hx, hy] = where(ui::HandleColour);
    auto [dx, dy] = where(ui::MeasuredColour);
    EXPECT_NEAR(dx, hx, 0.08);
    EXPECT_NEAR(dy, hy, 0.08);

    EXPECT_NEAR(hx, 1, 0.05);  // the handle moved with the automation
    EXPECT_NEAR(hy, 0, 0.05);
    ui::ViewModel model = ModelFor("quadplace", Values(p, "quadplace"));
    const ui::Layout layout = ui::LayoutFor(model, ui::DefaultWindowWidth, ui::DefaultWindowHeight, 1);
    double fx, fy, tx, ty;
    ui::SquareToPixel(layout, model.handles.at(0).at.x, model.handles.at(0).at.y, &fx, &fy);
    ui::SquareToPixel(layout, 0.25, 0.35, &tx, &ty);  // towards the front left
    p.TakeEdits();
    Drag(fx, fy, tx, ty, p);
    play(0.05);
    const EditCount edits = p.TakeEdits();
    EXPECT_EQ(edits.begins, 2);  // one gesture on each of the two parameters
    EXPECT_EQ(edits.ends, 2);
    EXPECT_GT(edits.values, 0);
    EXPECT_TRUE(edits.beginFirst);
    EXPECT_TRUE(edits.endLast);
    EXPECT_GT(p.Value(left), 0);  // the host's values now put it left
    play(4);
    auto [hx2, hy2] = where(ui::HandleColour);
    auto [dx2, dy2] = where(ui::MeasuredColour);
    EXPECT_NEAR(hx2, 0.25, 0.05);
    EXPECT_NEAR(hy2, 0.35, 0.05);
    EXPECT_NEAR(dx2, hx2, 0.08);
    EXPECT_NEAR(dy2, hy2, 0.08);
    EXPECT_EQ(xErrors, 0);
}

// The playhead's point follows the transport along a glide's path.
TEST_P(HostedWindow, PlayheadFollowsTheTransport) {
    auto host = Host("quadglide");
    Hosted &p = *host;
    ASSERT_TRUE(p.Activate());
    ASSERT_TRUE(p.Open(parent, 1));
    std::vector<float> in(512, 0.1f), outL(512), outR(512);
    ui::ViewModel model = ModelFor("quadglide", Values(p, "quadglide"));
    const ui::Layout layout = ui::LayoutFor(model, ui::DefaultWindowWidth, ui::DefaultWindowHeight, 1);
    std::vector<Blob> seen;
    int64_t frame = 0;
    for (int step = 0; step < 3; ++step) {
        for (int b = 0; b < 48000 * 2 / 512; ++b, frame += 512)
            p.Process(in.data(), in.data(), outL.data(), outR.data(), frame);
        p.RunLoop(0.1);
        seen.push_back(Find(ui::PlayheadColour, layout.square));
        ASSERT_GT(seen.back().pixels, 5u);
    }
    EXPECT_GT(std::hypot(seen[1].x - seen[0].x, seen[1].y - seen[0].y), 5);
    EXPECT_GT(std::hypot(seen[2].x - seen[1].x, seen[2].y - seen[1].y), 5);
}

// The meters of the decoder, the headphone monitor and an encoder move
// with the signal, the loudest where a source placed in one channel of a
// 4.0 mix is; the active steering's direction (the monitors) and the
// position measured from the output (the encoder) point at it.
TEST_P(HostedWindow, MetersAndDirectionFollowAPlacedSource) {
    constexpr size_t EarsAlike = 99;  // no loudest meter: a rear source reaches both ears alike
    struct Case {
        const char *plugin;
        unsigned channel;   // of the 4.0 mix: left, right, centre, surround
        double x, y;        // where the window points
        size_t loudest;     // meter
    } cases[] = {
        {"decoder", 0, 0, 0, 0},       {"decoder", 1, 1, 0, 2},         {"decoder", 3, 0.5, 1, 3},
        {"headphones", 0, 0, 0, 0},    {"headphones", 1, 1, 0, 1},      {"headphones", 3, 0.5, 1, EarsAlike},
        {"encoder-4.0", 0, 0, 0, 0},   {"encoder-4.0", 1, 1, 0, 1},     {"encoder-4.0", 3, 0.5, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.plugin << " channel " << c.channel);
        auto host = Host(c.plugin);
        Hosted &p = *host;
        const ui::ViewModel &model = MeterModel(c.plugin);
        const bool monitor = model.kind != ui::ViewKind::Encoder;
        if (monitor) p.SetBefore(0, 1);  // active steering
        ASSERT_TRUE(p.Activate());
        ASSERT_TRUE(p.Open(parent, 1));
        p.RunLoop(0.1);
        const ui::Layout layout = ui::LayoutFor(model, ui::DefaultWindowWidth, ui::DefaultWindowHeight, 1);
        EXPECT_EQ(Find(ui::MeterColour, layout.meters).pixels, 0u);  // silent before any sound
        int64_t frame = 0;
        Play(p, OneChannel(4, c.channel), 3, &frame);
        // The loudest among the monitor's outputs, or the encoder's inputs.
        const size_t meters = monitor ? model.meterNames.size() : model.meterNames.size() - 2;
        std::vector<size_t> bars;
        for (size_t i = 0; i < meters; ++i)
            bars.push_back(Find(ui::MeterColour, ui::BarSlot(layout, layout.meters, model.meterNames.size(), i)).pixels);
        EXPECT_GT(*std::max_element(bars.begin(), bars.end()), 1000u);
        if (c.loudest != EarsAlike) {
            EXPECT_EQ(size_t(std::max_element(bars.begin(), bars.end()) - bars.begin()), c.loudest);
        }
        const double r = 2 * layout.dotRadius;  // a point at a corner lies partly outside the square
        const ui::Rect around{layout.square.x - r, layout.square.y - r, layout.square.w + 2 * r, layout.square.h + 2 * r};
        const Blob dot = Find(monitor ? ui::SteeringColour : ui::MeasuredColour, around);
        ASSERT_GT(dot.pixels, 20u);
        double sx, sy;
        ui::PixelToSquare(layout, dot.x, dot.y, &sx, &sy);
        EXPECT_NEAR(sx, c.x, 0.08);
        EXPECT_NEAR(sy, c.y, 0.08);
        p.Close();
    }
    EXPECT_EQ(xErrors, 0);
}

// A change of a monitor's or an encoder's control in its window reaches
// the host as one gesture: a choice from the Steering menu, a drag along
// the Gain bar.
TEST_P(HostedWindow, ControlChangeIsOneGesture) {
    struct Case {
        const char *plugin;
        uint32_t control;
        double to;  // a menu's entry, or the share of the bar dragged to
        double expected, tolerance;
    } cases[] = {
        {"decoder", 0, 1, 1, 0},            // Passive to Active
        {"headphones", 0, 0, 0, 0},         // Active to Passive
        {"encoder-5.1", 1, 0.75, 3, 0.5},   // Gain, -24 .. 12 dB: three quarters is 3 dB
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plugin);
        auto host = Host(c.plugin);
        Hosted &p = *host;
        ASSERT_TRUE(p.Activate());
        ASSERT_TRUE(p.Open(parent, 1));
        p.RunLoop(0.1);
        const ui::ViewModel &model = MeterModel(c.plugin);
        const ui::Layout layout = ui::LayoutFor(model, ui::DefaultWindowWidth, ui::DefaultWindowHeight, 1);
        p.TakeEdits();
        const std::string window = "mousemove --window " + std::to_string(parent) + " ";
        auto at = [](double px, double py) { return std::to_string(int(px)) + " " + std::to_string(int(py)); };
        if (model.controls[c.control].kind == plugin::ControlKind::Choice) {
            const ui::Rect &bar = layout.bars[c.control];
            const ui::Rect entry = ui::MenuEntryRect(layout, model, c.control, size_t(c.to));
            for (const std::string &step : {window + at(bar.x + 10, bar.y + bar.h / 2) + " click 1",
                                            window + at(entry.x + 10, entry.y + entry.h / 2) + " click 1"}) {
                ASSERT_EQ(std::system(("xdotool " + step).c_str()), 0);
                p.RunLoop(0.1);
            }
        } else {
            const ui::Rect &bar = layout.bars[c.control];
            Drag(bar.x + bar.w * 0.3, bar.y + bar.h / 2, bar.x + bar.w * c.to, bar.y + bar.h / 2, p);
        }
        int64_t frame = 0;
        Play(p, OneChannel(p.Channels(true) == 2 ? 4 : p.Channels(true), 0), 0.05, &frame);
        const EditCount edits = p.TakeEdits();
        EXPECT_EQ(edits.begins, 1);
        EXPECT_EQ(edits.ends, 1);
        EXPECT_GT(edits.values, 0);
        EXPECT_TRUE(edits.beginFirst);
        EXPECT_TRUE(edits.endLast);
        EXPECT_NEAR(p.Value(c.control), c.expected, c.tolerance);
        p.Close();
    }
    EXPECT_EQ(xErrors, 0);
}

// A scale change on an open window asks the host for the same size in
// points, and the window takes what the host grants; the factor it already
// has asks for nothing (a host setting it again from within its resize
// callback would otherwise be asked without end).
TEST_P(HostedWindow, ScaleChangeAsksTheHostForTheScaledSize) {
    auto host = Host("quadplace");
    Hosted &p = *host;
    ASSERT_TRUE(p.Open(parent, 1));
    p.RunLoop(0.1);
    ASSERT_TRUE(p.SetScale(1));
    EXPECT_TRUE(p.ResizeRequests().empty());
    ASSERT_TRUE(p.SetScale(2));
    p.RunLoop(0.2);
    ASSERT_TRUE(p.SetScale(2));
    const std::pair<uint32_t, uint32_t> scaled{2 * ui::DefaultWindowWidth, 2 * ui::DefaultWindowHeight};
    EXPECT_EQ(p.ResizeRequests(), std::vector{scaled});
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(p.Size(&w, &h));
    EXPECT_EQ(std::pair(w, h), scaled);
    Window root, up, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(x, parent, &root, &up, &children, &count) && count == 1);
    int gx, gy;
    unsigned gw, gh, border, depth;
    XGetGeometry(x, children[0], &root, &gx, &gy, &gw, &gh, &border, &depth);
    XFree(children);
    EXPECT_EQ(std::pair(gw, gh), scaled);  // the X window itself
    EXPECT_EQ(xErrors, 0);
}

// The smallest size follows the scale: the window's hints (what a window
// manager or an embedding widget reads) and the standard's answer to a size
// of nothing (CLAP adjust_size, VST3 checkSizeConstraint) give the same,
// 360 x 240 times the scale to the nearest pixel, before and after each
// change on the open window.
TEST_P(HostedWindow, SmallestSizeFollowsTheScale) {
    auto host = Host("quadplace");
    Hosted &p = *host;
    ASSERT_TRUE(p.Open(parent, 1));
    p.RunLoop(0.1);
    Window root, up, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(x, parent, &root, &up, &children, &count) && count == 1);
    const Window shown = children[0];
    XFree(children);
    // 1.33 has a fraction past the half in its width (478.8), which truncation would lose.
    for (const double scale : {1.0, 1.33, 2.0, 0.75}) {
        SCOPED_TRACE(scale);
        if (scale != 1) {
            ASSERT_TRUE(p.SetScale(scale));
        }
        p.RunLoop(0.1);
        const std::pair<long, long> smallest(std::lround(360 * scale), std::lround(240 * scale));
        XSizeHints hints{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(x, shown, &hints, &supplied));
        ASSERT_TRUE(hints.flags & PMinSize);
        EXPECT_EQ(std::pair(long(hints.min_width), long(hints.min_height)), smallest);
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(p.Fit(&w, &h));
        EXPECT_EQ(std::pair(long(w), long(h)), smallest);
    }
    p.Close();
    EXPECT_EQ(xErrors, 0);
}

// What a host asks of the window with no turn of its loop between: the
// size it set is the size it reads back, each change of a burst of scale
// changes scales the size asked last, and a window closed mid-drag still
// ends its gesture.
TEST_P(HostedWindow, AnswersAtOnceAndEndsAGestureWhenClosed) {
    auto host = Host("quadplace");
    Hosted &p = *host;
    ASSERT_TRUE(p.Open(parent, 1));
    p.RunLoop(0.1);
    ASSERT_TRUE(p.Resize(900, 700));
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(p.Size(&w, &h));
    EXPECT_EQ(std::pair(w, h), std::pair(900u, 700u));
    for (const double scale : {2.0, 1.5, 1.0}) ASSERT_TRUE(p.SetScale(scale));
    using Size2 = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(p.ResizeRequests(), (std::vector<Size2>{{1800, 1400}, {1350, 1050}, {900, 700}}));
    p.RunLoop(0.2);

    ui::ViewModel model = ModelFor("quadplace", Values(p, "quadplace"));
    const ui::Layout layout = ui::LayoutFor(model, 900, 700, 1);
    double fx, fy;
    ui::SquareToPixel(layout, model.handles.at(0).at.x, model.handles.at(0).at.y, &fx, &fy);
    p.TakeEdits();
    auto xdotool = [&](const std::string &args) {
        ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0);
        p.RunLoop(0.1);
    };
    const std::string window = " --window " + std::to_string(parent) + " ";
    xdotool("mousemove" + window + std::to_string(int(fx)) + " " + std::to_string(int(fy)));
    xdotool("mousedown 1");
    xdotool("mousemove" + window + std::to_string(int(fx) + 40) + " " + std::to_string(int(fy) + 30));
    p.Close();
    const EditCount edits = p.TakeEdits();
    xdotool("mouseup 1");
    EXPECT_GT(edits.begins, 0);
    EXPECT_EQ(edits.ends, edits.begins) << "each control's gesture ended when the window went";
    EXPECT_EQ(xErrors, 0);
}

// A drag of many thousand motions the host does not flush until it ends
// (the plug-in inactive): still one gesture, ending on the drag's last value.
TEST_P(HostedWindow, LongDragUnflushedIsOneGesture) {
    auto host = Host("quadplace");
    Hosted &p = *host;
    const uint32_t left = ParamNamed("quadplace", "Towards left");
    ASSERT_TRUE(p.Open(parent, 1));
    p.RunLoop(0.1);
    p.TakeEdits();
    Window root, up, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(x, parent, &root, &up, &children, &count) && count == 1);
    const Window window = children[0];
    XFree(children);
    const ui::Rect bar = ui::LayoutFor(ModelFor("quadplace", Values(p, "quadplace")), ui::DefaultWindowWidth,
                                       ui::DefaultWindowHeight, 1)
                             .bars[left];
    const int y = int(bar.y + bar.h / 2);
    auto send = [&](int type, int px, long mask) {
        XEvent e{};
        e.type = type;
        e.xbutton.display = x;
        e.xbutton.window = window;
        e.xbutton.x = px;
        e.xbutton.y = y;
        e.xbutton.same_screen = True;
        if (type == MotionNotify) e.xmotion.state = Button1Mask;
        else e.xbutton.button = Button1;
        XSendEvent(x, window, False, mask, &e);
    };
    send(ButtonPress, int(bar.x + bar.w * 0.5), ButtonPressMask);
    const int sweep = int(bar.w * 0.8), motions = 6000;
    for (int k = 0; k < motions; ++k) {
        const int step = k % (2 * sweep), along = step < sweep ? step : 2 * sweep - step;  // back and forth
        send(MotionNotify, int(bar.x + bar.w * 0.1) + along, ButtonMotionMask);
        if (k % 500 == 0) XSync(x, False), p.RunLoop(0.01);
    }
    const int last = int(bar.x + bar.w * 0.75);
    send(MotionNotify, last, ButtonMotionMask);
    send(ButtonRelease, last, ButtonReleaseMask);
    XSync(x, False);
    p.RunLoop(0.2);
    const EditCount edits = p.TakeEdits();
    EXPECT_EQ(edits.begins, 1);
    EXPECT_EQ(edits.ends, 1);
    EXPECT_TRUE(edits.beginFirst);
    EXPECT_TRUE(edits.endLast);
    EXPECT_NEAR(edits.lastValue, -100 + 200 * (last - bar.x) / bar.w, 1);
    EXPECT_DOUBLE_EQ(edits.lastValue, p.Value(left));
    EXPECT_EQ(xErrors, 0);
}

// A picture of each kind of window, taken in the host's own window after
// some sound: into the build tree, and into the folder
// QUADFX_WINDOW_PICTURES names when set (docs/windows for docs/plugins.md).
TEST_P(HostedWindow, PicturesOfEachKind) {
    struct Case {
        const char *plugin, *standard;
        std::vector<std::pair<const char *, double>> settings;  // before activation
        unsigned channels, channel;  // the mix played: channel only, or all (channel >= channels)
    } cases[] = {
        {"quadplace", "vst3", {{"Towards left", 60}, {"Towards front", 40}}, 2, 2},
        {"quadorbit", "clap", {}, 2, 2},
        {"quadverb", "vst3", {}, 2, 2},
        {"quadechotwin", "clap", {}, 2, 2},
        {"quadrebalance", "vst3", {}, 2, 2},
        {"decoder", "clap", {{"Steering", 1}}, 4, 3},
        {"headphones", "vst3", {}, 4, 0},
        {"encoder-5.1", "clap", {}, 6, 6},
    };
    std::vector<std::filesystem::path> dirs = {QUADFX_HOSTED_PICTURE_DIR};
    if (const char *docs = std::getenv("QUADFX_WINDOW_PICTURES")) dirs.emplace_back(docs);
    for (const auto &d : dirs) std::filesystem::create_directories(d);
    for (const Case &c : cases) {
        if (GetParam() != c.standard) continue;
        SCOPED_TRACE(c.plugin);
        auto host = Host(c.plugin);
        Hosted &p = *host;
        const bool op = std::string(c.plugin).rfind("quad", 0) == 0;
        for (const auto &[label, value] : c.settings) p.SetBefore(op ? ParamNamed(c.plugin, label) : 0, value);
        ASSERT_TRUE(p.Activate());
        ASSERT_TRUE(p.Open(parent, 1));
        int64_t frame = 0;
        const qtest::plugins::Channels mix =
            c.channel < c.channels ? OneChannel(c.channels, c.channel) : qtest::plugins::SurroundSignal(c.channels, 48000);
        Play(p, mix, 3, &frame);
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(p.Size(&w, &h));
        const std::string name = std::string("hosted-") + c.standard + "-" + c.plugin + ".png";
        ASSERT_EQ(Picture(int(w), int(h), (dirs[0] / name).string()), "");
        for (size_t d = 1; d < dirs.size(); ++d)
            std::filesystem::copy_file(dirs[0] / name, dirs[d] / name, std::filesystem::copy_options::overwrite_existing);
        p.Close();
    }
}

// 200 windows opened, drawn and closed in one host, of an operator and of
// the decoder: no X error, nothing left registered, the heap no larger.
TEST_P(HostedWindow, OpenAndClose200Times) {
    for (const char *name : {"quadorbit", "decoder"}) {
        SCOPED_TRACE(name);
        auto host = Host(name);
        Hosted &p = *host;
        auto cycle = [&] {
            ASSERT_TRUE(p.Open(parent, 1));
            p.RunLoop(0.005);
            p.Close();
        };
        for (int i = 0; i < 10; ++i) cycle();
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 190; ++i) cycle();
        const size_t after = mallinfo2().uordblks;
        EXPECT_EQ(p.Watched(), 0u);
        EXPECT_LT(static_cast<long>(after) - static_cast<long>(before), 64 * 1024);
        XSync(x, False);
        EXPECT_EQ(xErrors, 0);
    }
}

// A window whose plug-in shows nothing new is not drawn again: a patch the
// host paints over it stays until a control changes.
TEST_P(HostedWindow, DrawsOnlyWhatChanged) {
    for (const char *name : {"quadorbit", "decoder"}) {
        SCOPED_TRACE(name);
        auto host = Host(name);
        Hosted &p = *host;
        ASSERT_TRUE(p.Open(parent, 1));
        p.RunLoop(0.3);
        Window root, up, *children = nullptr;
        unsigned count = 0;
        XQueryTree(x, parent, &root, &up, &children, &count);
        ASSERT_EQ(count, 1u);
        const Window shown = children[0];
        XFree(children);
        GC gc = XCreateGC(x, shown, 0, nullptr);
        XSetForeground(x, gc, 0x000000);
        XFillRectangle(x, shown, gc, 0, 0, 40, 40);
        XFreeGC(x, gc);
        XSync(x, False);
        p.RunLoop(0.3);
        EXPECT_GT(Find({0, 0, 0}, {0, 0, 40, 40}).pixels, 1500u) << "drawn again with nothing new";
        const plugin::ControlDescription &first =
            std::string(name) == "decoder" ? MeterModel(name).controls[0] : Describe(name).controls[0];
        p.SetBefore(0, first.defaultValue == first.maximum ? first.minimum : first.maximum);
        p.RunLoop(0.3);
        EXPECT_LT(Find({0, 0, 0}, {0, 0, 40, 40}).pixels, 100u) << "not drawn after a control changed";
        p.Close();
    }
}

// What a careless or hostile host may do, under Xlib's default error handler
// (which ends the process at the first X error): scale factors no screen
// has, sizes of nothing and of more than any screen, a parent that does
// not exist, and the parent destroyed under the open window.
TEST_P(HostedWindow, OutlivesAHostileHost) {
    auto host = Host("quadorbit");
    Hosted &p = *host;
    XSetErrorHandler(nullptr);
    for (const double scale : {0.0, double(NAN), 1e30, 1e-9}) {
        SCOPED_TRACE(scale);
        if (!p.Open(parent, scale)) continue;  // CLAP refuses it; VST3 opens at 1
        p.RunLoop(0.1);
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(p.Size(&w, &h));
        EXPECT_EQ(w, uint32_t(ui::DefaultWindowWidth));
        EXPECT_EQ(h, uint32_t(ui::DefaultWindowHeight));
        p.Close();
    }
    ASSERT_TRUE(p.Open(parent, 1));
    const struct {
        uint32_t askedWidth, askedHeight, width, height;
    } sizes[] = {{0, 0, ui::MinWindowWidth, ui::MinWindowHeight},
                 {100000, 300, ui::MaxWindowSide, 300},
                 {800, 600, 800, 600}};
    for (const auto &s : sizes) {
        SCOPED_TRACE(s.askedWidth);
        ASSERT_TRUE(p.Resize(s.askedWidth, s.askedHeight));
        p.RunLoop(0.1);
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(p.Size(&w, &h));
        EXPECT_EQ(w, s.width);
        EXPECT_EQ(h, s.height);
    }
    p.Close();
    EXPECT_FALSE(p.Open(0x7fffffff, 1));
    const Window doomed = XCreateSimpleWindow(x, parent, 0, 0, 800, 600, 0, 0, 0);
    XMapWindow(x, doomed);
    XSync(x, False);
    ASSERT_TRUE(p.Open(doomed, 1));
    p.RunLoop(0.1);
    XDestroyWindow(x, doomed);
    XSync(x, False);
    p.RunLoop(0.2);
    p.Close();
    EXPECT_EQ(p.Watched(), 0u);
    XSetErrorHandler(CountError);
}

// The LV2 window of a moving panner given what no plug-in writes (NaN,
// infinities, values far out of range, wrong sizes and formats, ports
// past the last), and an LV2 host's sizes of nothing and too much, then
// its parent destroyed under it, under Xlib's default error handler.
class Lv2Window : public HostedWindow {};

// The bundle's window of a plug-in; null when the binary or the UI is missing.
const LV2UI_Descriptor *Lv2UiOf(const std::string &name) {
    const std::string bundle = std::string(QUADFX_LV2_BUNDLE) + "/";
    void *uis = dlopen((bundle + "quadfx_lv2_ui.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!uis) return nullptr;
    auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(uis, "lv2ui_descriptor"));
    for (uint32_t i = 0; entry && entry(i); ++i)
        if ("urn:quadfx:" + name + "#ui" == entry(i)->URI) return entry(i);
    return nullptr;
}

TEST_F(Lv2Window, OutlivesAHostileHost) {
    const std::string bundle = std::string(QUADFX_LV2_BUNDLE) + "/";
    const LV2UI_Descriptor *u = Lv2UiOf("quadorbit");
    ASSERT_NE(u, nullptr);
    XSetErrorHandler(nullptr);
    const Window doomed = XCreateSimpleWindow(x, parent, 0, 0, 800, 600, 0, 0, 0);
    XMapWindow(x, doomed);
    XSync(x, False);
    const LV2_Feature parentFeature{LV2_UI__parent, reinterpret_cast<void *>(static_cast<uintptr_t>(doomed))};
    const LV2_Feature *features[] = {&parentFeature, nullptr};
    LV2UI_Widget widget = nullptr;
    auto write = [](LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void *) {};
    LV2UI_Handle window = u->instantiate(u, "urn:quadfx:quadorbit", bundle.c_str(), write, nullptr, &widget, features);
    ASSERT_NE(window, nullptr);
    const auto *idle = static_cast<const LV2UI_Idle_Interface *>(u->extension_data(LV2_UI__idleInterface));
    const auto *resize = static_cast<const LV2UI_Resize *>(u->extension_data(LV2_UI__resize));
    ASSERT_TRUE(idle && resize);
    const float junk[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1e9f, -1};
    const double wide = 0.5;
    for (uint32_t port = 0; port < 64; ++port) {
        for (const float v : junk) u->port_event(window, port, sizeof v, 0, &v);
        u->port_event(window, port, sizeof wide, 0, &wide);
        u->port_event(window, port, sizeof junk[0], 1234, &junk[0]);
        u->port_event(window, port, sizeof(float), 0, nullptr);
        idle->idle(window);
    }
    const Window shown = static_cast<Window>(reinterpret_cast<uintptr_t>(widget));
    for (const auto &[asked, got] : {std::pair{0, ui::MinWindowWidth}, std::pair{100000, ui::MaxWindowSide}}) {
        resize->ui_resize(window, asked, 300);
        for (int k = 0; k < 5; ++k) idle->idle(window);
        Window root;
        int px, py;
        unsigned w = 0, h = 0, border, depth;
        XGetGeometry(x, shown, &root, &px, &py, &w, &h, &border, &depth);
        EXPECT_EQ(w, unsigned(got));
    }
    XDestroyWindow(x, doomed);
    XSync(x, False);
    for (int k = 0; k < 5; ++k) idle->idle(window);
    u->cleanup(window);
    XSetErrorHandler(CountError);
}

// The LV2 windows of the decoder, an encoder and a moving panner, as an LV2
// host runs them: the plug-in run on a placed source writes its window
// ports, the host hands them to the window (port events, idle calls), and
// the window shows the meters and the direction there, or the playhead's
// point moving along the path as the position advances; a choice from the
// decoder's menu reaches the host as a port write inside one touch.
class Lv2MeterWindow : public HostedWindow {};

struct Lv2UiHost {
    std::vector<std::pair<uint32_t, float>> writes;
    std::vector<std::pair<uint32_t, bool>> touches;
};

TEST_F(Lv2MeterWindow, ShowsTheWindowPortsAndWritesItsEdits) {
    const std::string bundle = std::string(QUADFX_LV2_BUNDLE) + "/";
    void *plugins = dlopen((bundle + "quadfx_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    void *uis = dlopen((bundle + "quadfx_lv2_ui.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(plugins && uis) << dlerror();
    auto pluginEntry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(plugins, "lv2_descriptor"));
    auto uiEntry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(uis, "lv2ui_descriptor"));
    struct Case {
        const char *plugin;
        unsigned channel;  // of the 4.0 mix: the source
        double x, y;       // where the window points (a panner's playhead moves instead)
    } cases[] = {{"decoder", 3, 0.5, 1}, {"encoder-4.0", 1, 1, 0}, {"quadglide", 0, 0, 0}};
    constexpr int StepBlocks = 2 * 48000 / 512;  // between two looks at the window
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plugin);
        const std::string uri = std::string("urn:quadfx:") + c.plugin;
        const LV2_Descriptor *d = nullptr;
        const LV2UI_Descriptor *u = nullptr;
        for (uint32_t i = 0; pluginEntry(i); ++i)
            if (uri == pluginEntry(i)->URI) d = pluginEntry(i);
        for (uint32_t i = 0; uiEntry(i); ++i)
            if (uri + "#ui" == uiEntry(i)->URI) u = uiEntry(i);
        ASSERT_TRUE(d && u);
        const LV2_Feature *none[] = {nullptr};
        LV2_Handle plugin = d->instantiate(d, 48000, bundle.c_str(), none);
        ASSERT_NE(plugin, nullptr);
        const bool panner = std::string(c.plugin).rfind("quad", 0) == 0;
        std::vector<double> defaults;
        if (panner)
            for (const auto &control : Describe(c.plugin).controls) defaults.push_back(control.defaultValue);
        const ui::ViewModel model = panner ? ModelFor(c.plugin, defaults) : MeterModel(c.plugin);
        const bool monitor = !panner && model.kind != ui::ViewKind::Encoder;
        const unsigned ins = monitor || panner ? 2 : 4, outs = monitor ? 4 : 2;
        // Every port: audio, then the controls at their defaults and the window's outputs.
        std::vector<std::vector<float>> audio(ins + outs, std::vector<float>(512));
        const uint32_t first = panner    ? lv2::FirstSumPort(defaults.size())
                               : monitor ? lv2::MonitorFirstLevelPort(outs, false)
                                         : lv2::EncoderFirstLevelPort(ins);
        const uint32_t windowPorts = panner    ? lv2::MeasuredSums + 1
                                     : monitor ? outs + lv2::DirectionPorts
                                               : ins + 2 + lv2::MeasuredSums;
        std::vector<float> controls(first + windowPorts, 0);
        const uint32_t firstControl = panner    ? lv2::PortFirstSetting
                                      : monitor ? lv2::MonitorSteeringPort(outs)
                                                : lv2::EncoderFirstControlPort(ins);
        for (size_t k = 0; k < model.controls.size(); ++k) controls[firstControl + k] = model.controls[k].defaultValue;
        if (monitor) controls[firstControl] = 1;  // active steering
        for (uint32_t port = 0; port < first + windowPorts; ++port)
            d->connect_port(plugin, port,
                            port < ins + outs                      ? audio[port].data()
                            : panner && port == lv2::PortControl   ? nullptr  // no transport: the frames run count
                                                                   : &controls[port]);
        d->activate(plugin);
        Lv2UiHost host;
        LV2UI_Touch touch{&host, [](LV2UI_Feature_Handle h, uint32_t port, bool grabbed) {
                              static_cast<Lv2UiHost *>(h)->touches.push_back({port, grabbed});
                          }};
        const LV2_Feature parentFeature{LV2_UI__parent, reinterpret_cast<void *>(static_cast<uintptr_t>(parent))};
        const LV2_Feature touchFeature{LV2_UI__touch, &touch};
        const LV2_Feature *features[] = {&parentFeature, &touchFeature, nullptr};
        LV2UI_Widget widget = nullptr;
        auto write = [](LV2UI_Controller h, uint32_t port, uint32_t, uint32_t, const void *buffer) {
            static_cast<Lv2UiHost *>(h)->writes.push_back({port, *static_cast<const float *>(buffer)});
        };
        LV2UI_Handle window = u->instantiate(u, uri.c_str(), bundle.c_str(), write, &host, &widget, features);
        ASSERT_NE(window, nullptr);
        const auto *idle = static_cast<const LV2UI_Idle_Interface *>(u->extension_data(LV2_UI__idleInterface));
        ASSERT_NE(idle, nullptr);
        auto run = [&](double seconds) {
            for (int k = 0; k < int(seconds / 0.02); ++k) {
                idle->idle(window);
                usleep(20000);
            }
        };
        const ui::Layout layout = ui::LayoutFor(model, ui::DefaultWindowWidth, ui::DefaultWindowHeight, 1);
        const qtest::plugins::Channels mix = OneChannel(4, c.channel);
        auto encoder = plugin::Encoder::Create(plugin::EncoderKind::FourPointZero, 512);
        std::vector<Blob> playheads;
        for (int step = 1, block = 0; step <= 3; ++step) {
            for (; block < step * StepBlocks; ++block) {
                const size_t from = (static_cast<size_t>(block) * 512) % (48000 / 512 * 512);
                const float *channels[4] = {mix[0].data() + from, mix[1].data() + from, mix[2].data() + from,
                                            mix[3].data() + from};
                if (ins == 2) encoder->Process(channels, audio[0].data(), audio[1].data(), 512);
                else
                    for (unsigned k = 0; k < 4; ++k) std::copy_n(channels[k], 512, audio[k].data());
                d->run(plugin, 512);
            }
            for (uint32_t port = firstControl; port < first + windowPorts; ++port)
                u->port_event(window, port, sizeof(float), 0, &controls[port]);
            run(0.2);
            if (!panner) continue;
            // Seconds into the span as the plug-in ran them (no transport: its frames).
            EXPECT_NEAR(controls[lv2::PlayheadPort(defaults.size())], block * 512.0 / 48000, 1e-3);
            playheads.push_back(Find(ui::PlayheadColour, layout.square));
            ASSERT_GT(playheads.back().pixels, 5u);
        }
        if (panner) {
            EXPECT_GT(std::hypot(playheads[1].x - playheads[0].x, playheads[1].y - playheads[0].y), 5);
            EXPECT_GT(std::hypot(playheads[2].x - playheads[1].x, playheads[2].y - playheads[1].y), 5);
        } else {
            EXPECT_GT(Find(ui::MeterColour, layout.meters).pixels, 1000u);
            const double r = 2 * layout.dotRadius;
            const Blob dot = Find(monitor ? ui::SteeringColour : ui::MeasuredColour,
                                  {layout.square.x - r, layout.square.y - r, layout.square.w + 2 * r, layout.square.h + 2 * r});
            ASSERT_GT(dot.pixels, 20u);
            double sx, sy;
            ui::PixelToSquare(layout, dot.x, dot.y, &sx, &sy);
            EXPECT_NEAR(sx, c.x, 0.08);
            EXPECT_NEAR(sy, c.y, 0.08);
        }
        if (monitor) {
            // Steering back to Passive from the menu: one touch around the write.
            const ui::Rect &bar = layout.bars[0];
            const ui::Rect entry = ui::MenuEntryRect(layout, model, 0, 0);
            for (const auto &[px, py] : {std::pair{bar.x + 10, bar.y + bar.h / 2}, std::pair{entry.x + 10, entry.y + entry.h / 2}}) {
                const std::string step = "mousemove --window " + std::to_string(parent) + " " + std::to_string(int(px)) +
                                         " " + std::to_string(int(py)) + " click 1";
                ASSERT_EQ(std::system(("xdotool " + step).c_str()), 0);
                run(0.1);
            }
            ASSERT_EQ(host.writes.size(), 1u);
            EXPECT_EQ(host.writes[0], (std::pair<uint32_t, float>{firstControl, 0.0f}));
            ASSERT_EQ(host.touches.size(), 2u);
            EXPECT_EQ(host.touches[0], (std::pair<uint32_t, bool>{firstControl, true}));
            EXPECT_EQ(host.touches[1], (std::pair<uint32_t, bool>{firstControl, false}));
        }
        u->cleanup(window);
        if (d->deactivate) d->deactivate(plugin);
        d->cleanup(plugin);
    }
    EXPECT_EQ(xErrors, 0);
}

// An operator's LV2 window on a plug-in in the test host, as an LV2 host
// runs it: with instance access the dot comes from the capture ring (the
// sum ports stay at 0 and the window sends no watching events), through
// the hostile host's moves: the window opened before activation, the
// instance deactivated and activated under it, a second window on the same
// instance and the first closed mid-run, and once the last is closed the
// ring is written no more. Without instance access the window's watching
// events, handed on to the plug-in, run its probe, and the sum ports give
// the dot.
class Lv2DotWindow : public HostedWindow {};

struct Lv2DotHost {
    qtest::lv2::TestHost *plugin = nullptr;
    LV2_URID eventTransfer = 0, watching = 0;
    int watchingEvents = 0;
};

TEST_F(Lv2DotWindow, FromTheRingInTheProcessOrFromTheWatchedSumPorts) {
    const std::string bundle = std::string(QUADFX_LV2_BUNDLE) + "/";
    const LV2UI_Descriptor *u = Lv2UiOf("quadplace");
    ASSERT_NE(u, nullptr);
    const auto *idle = static_cast<const LV2UI_Idle_Interface *>(u->extension_data(LV2_UI__idleInterface));
    std::vector<double> values;
    for (const auto &control : Describe("quadplace").controls) values.push_back(control.defaultValue);
    values[0] = 50;   // towards left
    values[1] = -20;  // towards front
    const ui::Layout layout = ui::LayoutFor(ModelFor("quadplace", values), ui::DefaultWindowWidth,
                                            ui::DefaultWindowHeight, 1);
    const PathPoint best = MeasurableAs({0.25, 0.6, 0});
    std::vector<float> noise(512), outL(512), outR(512);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.25f, 0.25f);
    for (const bool access : {true, false}) {
        SCOPED_TRACE(access ? "instance access" : "ports only");
        qtest::lv2::TestHost plugin("quadplace", qtest::lv2::HostSetup{48000, 4096, true, false, false});
        ASSERT_TRUE(plugin.Ok()) << plugin.Error();
        plugin.SetControl(0, 50);
        plugin.SetControl(1, -20);
        const auto *map = static_cast<const LV2_Feature *>(plugin.UridMapFeature());
        const auto *mapper = static_cast<const LV2_URID_Map *>(map->data);
        Lv2DotHost host{&plugin, mapper->map(mapper->handle, LV2_ATOM__eventTransfer),
                        mapper->map(mapper->handle, lv2::WatchingUri)};
        const LV2_Feature parentFeature{LV2_UI__parent, reinterpret_cast<void *>(static_cast<uintptr_t>(parent))};
        const LV2_Feature instanceFeature{LV2_INSTANCE_ACCESS_URI, plugin.Instance()};
        LV2_Extension_Data_Feature data{plugin.ExtensionDataFunction()};
        const LV2_Feature dataFeature{LV2_DATA_ACCESS_URI, &data};
        std::vector<const LV2_Feature *> features = {&parentFeature, map};
        if (access) features.insert(features.end(), {&instanceFeature, &dataFeature});
        features.push_back(nullptr);
        // The host hands a watching event on to the plug-in's control port.
        auto write = [](LV2UI_Controller c, uint32_t port, uint32_t size, uint32_t format, const void *buffer) {
            auto *h = static_cast<Lv2DotHost *>(c);
            if (format != h->eventTransfer || port != lv2::PortControl || size < sizeof(LV2_Atom_Object)) return;
            if (static_cast<const LV2_Atom_Object *>(buffer)->body.otype != h->watching) return;
            ++h->watchingEvents;
            h->plugin->SendWatching();
        };
        auto open = [&] {
            LV2UI_Widget widget = nullptr;
            return u->instantiate(u, "urn:quadfx:quadplace", bundle.c_str(), write, &host, &widget, features.data());
        };
        std::vector<LV2UI_Handle> windows = {open()};
        ASSERT_NE(windows[0], nullptr);
        for (float v : {50.0f, -20.0f})
            u->port_event(windows[0], lv2::PortFirstSetting + (v < 0), sizeof v, 0, &v);
        // Seconds of noise, each window idle every 4 blocks (as a host's 24 Hz
        // idle calls) with the sum ports handed on; in real time where the
        // watching events (a few a second of the clock) keep the probe going.
        auto play = [&](double seconds) {
            for (int block = 0; block < int(seconds * 48000 / 512); ++block) {
                for (float &v : noise) v = uniform(random);
                plugin.Cycle(noise.data(), noise.data(), outL.data(), outR.data(), 512);
                if (block % 4) continue;
                const std::array<float, 5> sums = plugin.MeasuredSums();
                for (LV2UI_Handle w : windows) {
                    for (uint32_t j = 0; j < lv2::MeasuredSums; ++j)
                        u->port_event(w, lv2::FirstSumPort(values.size()) + j, sizeof(float), 0, &sums[j]);
                    idle->idle(w);
                }
                usleep(access ? 1000 : 42000);
            }
        };
        auto dotNearBest = [&] {
            for (int k = 0; k < 5; ++k) idle->idle(windows.back()), usleep(20000);
            const double r = 2 * layout.dotRadius;
            const Blob dot = Find(ui::MeasuredColour, {layout.square.x - r, layout.square.y - r,
                                                       layout.square.w + 2 * r, layout.square.h + 2 * r});
            ASSERT_GT(dot.pixels, 20u);
            double sx, sy;
            ui::PixelToSquare(layout, dot.x, dot.y, &sx, &sy);
            EXPECT_LT(std::hypot(sx - best.x, sy - best.y), 0.08) << sx << ", " << sy;
        };
        for (int k = 0; k < 5; ++k) idle->idle(windows[0]);  // before activation: nothing to measure
        plugin.Activate();
        play(2);
        dotNearBest();
        const std::array<float, 5> sums = plugin.MeasuredSums();
        EXPECT_EQ(sums == (std::array<float, 5>{}), access) << "the probe's sums with instance access, or none without";
        EXPECT_EQ(host.watchingEvents == 0, access);
        if (access) {
            plugin.Deactivate();
            for (int k = 0; k < 5; ++k) idle->idle(windows[0]);
            plugin.Activate();
            windows.push_back(open());
            ASSERT_NE(windows[1], nullptr);
            play(0.5);
            u->cleanup(windows[0]);
            windows.erase(windows.begin());
            play(1.5);
            dotNearBest();
            const auto *capture = static_cast<const lv2::CaptureAccess *>(plugin.ExtensionData(lv2::CaptureUri));
            const plugin::FrameRing *ring = capture->attach(plugin.Instance(), nullptr);
            capture->detach(plugin.Instance());
            u->cleanup(windows[0]);
            windows.clear();
            const uint64_t written = ring->Written();
            play(0.2);
            EXPECT_EQ(ring->Written(), written) << "captured with no window";
            EXPECT_EQ(plugin.MeasuredSums(), (std::array<float, 5>{}));
        }
        for (LV2UI_Handle w : windows) u->cleanup(w);
    }
    EXPECT_EQ(xErrors, 0);
}

// A host that frees the instance and unloads the plug-in's binary before
// it closes the window (against instance access's order): the window shows
// no dot from then on and closes cleanly.
TEST_F(Lv2DotWindow, OutlivesItsInstance) {
    const std::string bundle = std::string(QUADFX_LV2_BUNDLE) + "/";
    const LV2UI_Descriptor *u = Lv2UiOf("quadplace");
    ASSERT_NE(u, nullptr);
    const auto *idle = static_cast<const LV2UI_Idle_Interface *>(u->extension_data(LV2_UI__idleInterface));
    auto plugin = std::make_unique<qtest::lv2::TestHost>("quadplace",
                                                         qtest::lv2::HostSetup{48000, 4096, true, false, true, true});
    ASSERT_TRUE(plugin->Ok()) << plugin->Error();
    const LV2_Feature parentFeature{LV2_UI__parent, reinterpret_cast<void *>(static_cast<uintptr_t>(parent))};
    const LV2_Feature instanceFeature{LV2_INSTANCE_ACCESS_URI, plugin->Instance()};
    LV2_Extension_Data_Feature data{plugin->ExtensionDataFunction()};
    const LV2_Feature dataFeature{LV2_DATA_ACCESS_URI, &data};
    const LV2_Feature *features[] = {&parentFeature, &instanceFeature, &dataFeature, nullptr};
    LV2UI_Widget widget = nullptr;
    auto write = [](LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void *) {};
    LV2UI_Handle window = u->instantiate(u, "urn:quadfx:quadplace", bundle.c_str(), write, nullptr, &widget, features);
    ASSERT_NE(window, nullptr);
    std::vector<float> noise(512), out(512);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-0.25f, 0.25f);
    for (int block = 0; block < 100; ++block) {
        for (float &v : noise) v = uniform(random);
        plugin->Cycle(noise.data(), noise.data(), out.data(), out.data(), 512);
        if (block % 4 == 0) idle->idle(window);
    }
    for (int k = 0; k < 5; ++k) idle->idle(window), usleep(20000);
    std::vector<double> defaults;
    for (const auto &control : Describe("quadplace").controls) defaults.push_back(control.defaultValue);
    const ui::Layout layout = ui::LayoutFor(ModelFor("quadplace", defaults), ui::DefaultWindowWidth,
                                            ui::DefaultWindowHeight, 1);
    EXPECT_GT(Find(ui::MeasuredColour, layout.picture).pixels, 20u);
    plugin.reset();
    for (int k = 0; k < 5; ++k) idle->idle(window), usleep(20000);
    EXPECT_EQ(Find(ui::MeasuredColour, layout.picture).pixels, 0u) << "a dot from a freed instance";
    u->cleanup(window);
    EXPECT_EQ(xErrors, 0);
}

INSTANTIATE_TEST_SUITE_P(Standards, HostedWindow, ::testing::Values("vst3", "clap"),
                         [](const auto &info) { return info.param; });

}  // namespace
