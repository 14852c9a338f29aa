// A host of one plug-in window, for the tests and for pictures: the
// operator's model made from its settings, the position measured by the
// audio side's probe from the plug-in core's own output on noise, and the
// window opened on the X display (or drawn into a PNG file).
//
//   quadfx_view_harness OP [--set NAME=VALUE]... [--measure SECONDS] [--playhead SECONDS]
//       [--size WxH] [--scale F] [--parent WID] [--png FILE] [--cycles N]
//
// OP is a deliverable, or "decoder" or "headphones": their meters show
// what they make of quadplace's output (the rear right corner) on noise;
// or "encoder-4.0" or "encoder-5.1": their meters and measured dot show a
// mix of a different tone in each channel.
// With --measure, the dot is measured again after every change
// ("measured X Y").
//
// In a window it prints "window ID" once the window is drawn, then one line
// per edit ("begin I", "change I VALUE", "end I"), and after each change the
// handles' places ("handle H X Y"); it stops when its standard input ends.
// --cycles N opens, draws and closes the window N times and prints
// "cycles N errors E growth BYTES" (X errors; the heap in use grown after
// the first ten).
#include <X11/Xlib.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core_on_noise.h"
#include "plugins/core/value_text.h"
#include "plugins/meter/level_meter.h"
#include "plugins/meter/position_probe.h"
#include "plugins/monitor/monitor.h"
#include "plugins/ui/draw.h"
#include "plugins/ui/meter_view.h"
#include "plugins/ui/operator_view.h"
#include "plugins/ui/window.h"
#include "tests/plugins/encoder_reference.h"

using namespace quadfx;

namespace {

int errors = 0;
int CountError(Display *, XErrorEvent *) {
    ++errors;
    return 0;
}

// Bytes of the heap in use.
long HeapInUse() { return static_cast<long>(mallinfo2().uordblks); }

[[noreturn]] void Fail(const std::string &why) {
    std::fprintf(stderr, "quadfx_view_harness: %s\n", why.c_str());
    std::exit(1);
}

// The position the probe measures from the core's output after `seconds` of noise.
std::optional<PathPoint> Measure(const Operator &op, const std::vector<double> &values, double seconds, double rate) {
    try {
        const qtest::ui::StereoOutput out = qtest::ui::CoreOnNoise(op, values, seconds, rate);
        plugin::PositionProbe probe(rate, plugin::PositionProbe::DefaultStride,
                                    plugin::MovesOverSpan(op.name) ? plugin::PositionProbe::MovingSmoothing
                                                                   : plugin::PositionProbe::FixedSmoothing);
        probe.Add(out.left.data(), out.right.data(), static_cast<uint32_t>(out.left.size()));
        return probe.Position();
    } catch (const std::exception &e) {
        Fail(e.what());
    }
}

// The decoder or the headphone monitor after quadplace's output: its model
// with the meters and the steering direction the monitor publishes.
ui::ViewModel MonitorModel(plugin::MonitorKind kind, double rate) {
    try {
        const auto source = LoadOperator("quadplace", DefaultPluginDir());
        std::vector<double> defaults;
        for (const auto &c : plugin::DescribePlugin(*source).controls) defaults.push_back(c.defaultValue);
        const qtest::ui::StereoOutput in = qtest::ui::CoreOnNoise(*source, defaults, 1.5, rate);
        std::string why;
        const auto monitor = plugin::Monitor::Create(kind, rate, 512, "", &why);
        if (!monitor) Fail(why);
        const unsigned outputs = monitor->Description().outputs;
        std::vector<std::vector<float>> out(outputs, std::vector<float>(512));
        float *outs[4] = {};
        for (unsigned c = 0; c < outputs; ++c) outs[c] = out[c].data();
        for (size_t at = 0; at < in.left.size(); at += 512) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(512, in.left.size() - at));
            monitor->Process(in.left.data() + at, in.right.data() + at, outs, n, plugin::Monitor::DefaultSteering(kind));
        }
        ui::ViewModel model = ui::MonitorView(kind);
        const auto db = monitor->Meter().Levels();
        model.meterDb.assign(db.begin(), db.begin() + outputs);
        model.steering = monitor->Direction().Direction();
        return model;
    } catch (const std::exception &e) {
        Fail(e.what());
    }
}

// An encoder on a mix of a different tone in each channel: its model with
// the meters and the position the encoder's probe measured.
ui::ViewModel EncoderModel(plugin::EncoderKind kind, double rate) {
    const unsigned inputs = plugin::DescriptionOf(kind).inputs;
    const qtest::plugins::Channels mix = qtest::plugins::SurroundSignal(inputs, static_cast<size_t>(rate * 1.5));
    const auto encoder = plugin::Encoder::Create(kind, 512, rate);
    std::vector<float> lt(512), rt(512);
    for (size_t at = 0; at + 512 <= mix[0].size(); at += 512) {
        const float *in[quadfx::MaxChannels];
        for (unsigned c = 0; c < inputs; ++c) in[c] = mix[c].data() + at;
        encoder->Process(in, lt.data(), rt.data(), 512);
    }
    ui::ViewModel model = ui::EncoderView(kind);
    const auto db = encoder->Meter().Levels();
    model.meterDb.assign(db.begin(), db.begin() + inputs + 2);
    model.measured = encoder->Probe().Position();
    return model;
}

struct Harness {
    const Operator *op = nullptr;
    ui::OperatorView *view = nullptr;
    ui::ViewWindow *window = nullptr;
    std::vector<double> values;
    double measure = 0, rate = 44100;
};

void Begin(void *, size_t i) { std::printf("begin %zu\n", i), std::fflush(stdout); }
void End(void *, size_t i) { std::printf("end %zu\n", i), std::fflush(stdout); }
void Change(void *context, size_t i, double value) {
    auto *h = static_cast<Harness *>(context);
    std::printf("change %zu %g\n", i, value);
    h->values[i] = value;
    ui::ViewModel model = h->view->Model(h->values);
    model.measured = h->window->Model().measured;
    model.playhead = h->window->Model().playhead;
    if (h->measure > 0) {
        model.measured = Measure(*h->op, h->values, h->measure, h->rate);
        if (model.measured) std::printf("measured %.4f %.4f\n", model.measured->x, model.measured->y);
    }
    for (size_t k = 0; k < model.handles.size(); ++k)
        std::printf("handle %zu %.4f %.4f\n", k, model.handles[k].at.x, model.handles[k].at.y);
    std::fflush(stdout);
    h->window->SetModel(std::move(model));
}
bool MoveHandle(void *context, size_t handle, double x, double y, double *values) {
    return static_cast<Harness *>(context)->view->MoveHandle(handle, x, y, values);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) Fail("usage: quadfx_view_harness OP [--set NAME=VALUE]... [options]");
    std::string png;
    std::vector<std::string> sets;
    double measure = 0, rate = 44100;
    std::optional<double> playhead;
    int cycles = 0;
    ui::WindowOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Fail(a + " wants a value");
            return argv[++i];
        };
        if (a == "--set") sets.push_back(next());
        else if (a == "--measure") measure = std::stod(next());
        else if (a == "--playhead") playhead = std::stod(next());
        else if (a == "--scale") options.scale = std::stod(next());
        else if (a == "--parent") options.parent = std::stoul(next(), nullptr, 0);
        else if (a == "--png") png = next();
        else if (a == "--cycles") cycles = std::stoi(next());
        else if (a == "--size") {
            const std::string s = next();
            if (std::sscanf(s.c_str(), "%dx%d", &options.width, &options.height) != 2) Fail("--size WxH");
        } else Fail("unknown option " + a);
    }
    const std::string name = argv[1];
    ui::ViewModel model;
    std::unique_ptr<Operator> op;
    std::unique_ptr<ui::OperatorView> view;
    Harness harness;
    harness.measure = measure;
    harness.rate = rate;
    if (name == "decoder" || name == "headphones") {
        const auto kind = name == "decoder" ? plugin::MonitorKind::Decoder : plugin::MonitorKind::Headphones;
        model = MonitorModel(kind, rate);
        std::printf("meters");
        for (const double db : model.meterDb) std::printf(" %.1f", db);
        std::printf("\n");
    } else if (name == "encoder-4.0" || name == "encoder-5.1") {
        model = EncoderModel(name == "encoder-4.0" ? plugin::EncoderKind::FourPointZero : plugin::EncoderKind::FivePointOne,
                             rate);
    } else {
        try {
            op = LoadOperator(name, DefaultPluginDir());
        } catch (const std::exception &e) {
            Fail(e.what());
        }
        view = std::make_unique<ui::OperatorView>(*op, static_cast<uint32_t>(rate));
        const plugin::PluginDescription &about = view->Description();
        harness.op = op.get();
        harness.view = view.get();
        for (const auto &c : about.controls) harness.values.push_back(c.defaultValue);
        for (const std::string &s : sets) {
            const size_t eq = s.find('=');
            const int i = eq == std::string::npos ? -1 : plugin::FindControl(about, s.substr(0, eq));
            if (i < 0) Fail("no control " + s);
            const auto v = plugin::ValueOfText(about.controls[i], s.substr(eq + 1));
            if (!v) Fail("not a value of " + about.controls[i].label + ": " + s.substr(eq + 1));
            harness.values[i] = *v;
        }
        model = view->Model(harness.values);
        if (measure > 0) {
            model.measured = Measure(*op, harness.values, measure, rate);
            if (!model.measured) Fail("nothing measured");
            std::printf("measured %.4f %.4f\n", model.measured->x, model.measured->y);
        }
    }
    model.playhead = playhead;
    for (size_t k = 0; k < model.handles.size(); ++k)
        std::printf("handle %zu %.4f %.4f\n", k, model.handles[k].at.x, model.handles[k].at.y);
    std::fflush(stdout);
    if (!png.empty()) {
        const int w = options.width ? options.width : static_cast<int>(ui::DefaultWindowWidth * options.scale);
        const int h = options.height ? options.height : static_cast<int>(ui::DefaultWindowHeight * options.scale);
        const std::string why = ui::DrawViewToPng(model, w, h, options.scale, png);
        if (!why.empty()) Fail(why);
        return 0;
    }

    XSetErrorHandler(CountError);
    ui::ViewCallbacks callbacks{&harness, Begin, Change, End, MoveHandle};
    std::string why;
    if (cycles > 0) {
        long base = 0;
        for (int c = 0; c < cycles; ++c) {
            if (c == 10) base = HeapInUse();
            auto window = ui::ViewWindow::Open(options, model, callbacks, &why);
            if (!window) Fail(why + " (window " + std::to_string(c + 1) + ")");
            // Drawn at least once, and everything the server said taken in.
            while (!window->Shown()) {
                pollfd fd{window->Fd(), POLLIN, 0};
                poll(&fd, 1, 20);
                window->Idle();
            }
        }
        std::printf("cycles %d errors %d growth %ld\n", cycles, errors, cycles > 10 ? HeapInUse() - base : 0);
        return errors ? 1 : 0;
    }
    auto window = ui::ViewWindow::Open(options, model, callbacks, &why);
    if (!window) Fail(why);
    harness.window = window.get();
    bool announced = false;
    for (;;) {
        window->Idle();
        if (!announced && window->Shown()) {
            std::printf("window %lu\n", window->Id());
            std::fflush(stdout);
            announced = true;
        }
        pollfd fds[2] = {{window->Fd(), POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, 50) < 0) break;
        if (fds[1].revents) {
            char buffer[256];
            if (read(0, buffer, sizeof buffer) <= 0) break;
        }
        if (window->CloseRequested()) break;
    }
    std::printf("errors %d\n", errors);
    return errors ? 1 : 0;
}
