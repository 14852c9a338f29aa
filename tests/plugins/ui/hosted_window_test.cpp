// The VST3 and CLAP windows in the project's test hosts under a virtual X
// server (Xvfb): each plug-in's window embedded into a window of the host's,
// driven by the host's run loop (VST3) or fd and timer support (CLAP); the
// handle where the parameters put it, the measured dot from the plug-in's
// own output, the playhead following the transport, a drag that reaches
// the host as one gesture, and 200 windows opened and closed. Skipped
// without Xvfb or xdotool.
#include <clap/events.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include "plugins/core/core.h"
#include "plugins/ui/draw.h"
#include "plugins/ui/hosted_view.h"
#include "plugins/ui/layout.h"
#include "plugins/ui/operator_view.h"
#include "tests/plugins/clap/clap_test_host.h"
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
    virtual void RunLoop(double seconds) = 0;
    virtual size_t Watched() const = 0;
    virtual double Value(uint32_t id) const = 0;
    virtual void SetBefore(uint32_t id, double plain) = 0;  // before activation, as a session restores it
    virtual bool Activate() = 0;                            // 48 kHz, blocks of 512
    virtual void Automate(uint32_t id, double plain) = 0;   // with the next block
    // A block of 512 frames at the timeline's frame, the transport rolling.
    virtual void Process(const float *inL, const float *inR, float *outL, float *outR, int64_t frame) = 0;
    virtual EditCount TakeEdits() = 0;
};

class ClapHosted : public Hosted {
public:
    ClapHosted(const qtest::clap::Module &module, const std::string &name) : p_(module, "quadfx." + name) {}
    bool Ok() const override { return p_.Ok(); }
    bool Open(unsigned long parent, double scale) override { return p_.OpenGui(parent, scale); }
    void Close() override { p_.CloseGui(); }
    bool Size(uint32_t *w, uint32_t *h) override { return p_.GuiSize(w, h); }
    void RunLoop(double seconds) override { p_.RunLoop(seconds); }
    size_t Watched() const override { return p_.Watched(); }
    double Value(uint32_t id) const override { return p_.Value(id).value_or(NAN); }
    void SetBefore(uint32_t id, double plain) override { p_.Set(id, plain); }
    bool Activate() override { return p_.Activate(48000, 512); }
    void Automate(uint32_t id, double plain) override { p_.SetAt({0, id, plain}); }
    void Process(const float *inL, const float *inR, float *outL, float *outR, int64_t frame) override {
        p_.Process(inL, inR, outL, outR, 512, {true, true, frame});
    }
    EditCount TakeEdits() override {
        EditCount c;
        const auto edits = p_.TakeEdits();
        for (const auto &e : edits) {
            c.begins += e.type == CLAP_EVENT_PARAM_GESTURE_BEGIN;
            c.ends += e.type == CLAP_EVENT_PARAM_GESTURE_END;
            c.values += e.type == CLAP_EVENT_PARAM_VALUE;
        }
        c.beginFirst = !edits.empty() && edits.front().type == CLAP_EVENT_PARAM_GESTURE_BEGIN;
        c.endLast = !edits.empty() && edits.back().type == CLAP_EVENT_PARAM_GESTURE_END;
        return c;
    }

private:
    qtest::clap::Plugin p_;
};

class Vst3Hosted : public Hosted {
public:
    explicit Vst3Hosted(const std::string &name) : p_(name) {}
    bool Ok() const override { return p_.Ok(); }
    bool Open(unsigned long parent, double scale) override { return p_.OpenView(parent, scale); }
    void Close() override { p_.CloseView(); }
    bool Size(uint32_t *w, uint32_t *h) override { return p_.ViewSize(w, h); }
    void RunLoop(double seconds) override { p_.RunLoop(seconds); }
    size_t Watched() const override { return p_.Watched(); }
    double Value(uint32_t id) const override { return p_.Plain(id); }
    void SetBefore(uint32_t id, double plain) override { p_.SetPlain(id, plain); }
    bool Activate() override { return p_.Activate(48000, 512); }
    void Automate(uint32_t id, double plain) override {
        p_.SetPlain(id, plain);  // the controller's side, as a host moves both
        p_.Change(id, plain);
    }
    void Process(const float *inL, const float *inR, float *outL, float *outR, int64_t frame) override {
        v3_process_context ctx{};
        ctx.state = V3_PROCESS_CTX_PLAYING;
        ctx.sample_rate = 48000;
        ctx.project_time_in_samples = frame;
        p_.Process(inL, inR, outL, outR, 512, &ctx);
    }
    EditCount TakeEdits() override {
        EditCount c;
        const auto edits = p_.TakeEdits();
        for (const auto &e : edits) {
            c.begins += e.kind == qtest::vst3::HostEdit::Begin;
            c.ends += e.kind == qtest::vst3::HostEdit::End;
            c.values += e.kind == qtest::vst3::HostEdit::Perform;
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
        module = new qtest::clap::Module(ModulePath);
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

    static inline qtest::ui::VirtualDisplay *server = nullptr;
    static inline std::string display;
    static inline qtest::clap::Module *module = nullptr;
    Display *x = nullptr;
    Window parent = 0;
};


TEST_P(HostedWindow, EveryPluginOpensAndDraws) {
    for (const auto &listing : module->Plugins()) {
        // The decoder, the headphone monitor and the encoders have no window of their own yet.
        if (listing.id == "quadfx.decoder" || listing.id == "quadfx.headphones" ||
            listing.id.rfind("quadfx.encoder-", 0) == 0)
            continue;
        SCOPED_TRACE(listing.name);
        auto p = Host(listing.name);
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

// 200 windows opened, drawn and closed in one host: no X error, nothing
// left registered, the heap no larger.
TEST_P(HostedWindow, OpenAndClose200Times) {
    auto host = Host("quadorbit");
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

INSTANTIATE_TEST_SUITE_P(Standards, HostedWindow, ::testing::Values("vst3", "clap"),
                         [](const auto &info) { return info.param; });

}  // namespace
