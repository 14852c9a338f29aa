// The plug-in window on a virtual X server (Xvfb) through its harness: the
// handle and the measured dot where the settings put them on screen, drags
// and menus giving one gesture each with the values the pointer asks for,
// and 200 windows opened and closed in one process. Skipped without Xvfb,
// xdotool or ImageMagick's import.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/matrix/matrix_analysis.h"
#include "host/monitor/monitor.h"
#include "plugins/ui/draw.h"
#include "plugins/ui/layout.h"
#include "virtual_display.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace quadfx;

bool OnPath(const char *program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A child with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buffered;

    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) || pipe(fromChild)) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::vector<std::string> environment = env;
        for (char **e = environ; *e; ++e)
            if (std::string(*e).rfind("DISPLAY=", 0) != 0) environment.push_back(*e);
        std::vector<char *> args, envs;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const auto &e : environment) envs.push_back(const_cast<char *>(e.c_str()));
        envs.push_back(nullptr);
        if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envs.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    ~Child() {
        if (in >= 0) close(in);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }

    // The next line, waiting up to seconds; empty at the end or the limit.
    std::string Line(double seconds = 30) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const size_t at = buffered.find('\n');
            if (at != std::string::npos) {
                std::string line = buffered.substr(0, at);
                buffered.erase(0, at + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd fd{out, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[4096];
            const ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }

    // Lines until one starts with prefix (that one included).
    std::vector<std::string> LinesUntil(const std::string &prefix, double seconds = 30) {
        std::vector<std::string> lines;
        for (std::string l = Line(seconds); !l.empty(); l = Line(seconds)) {
            lines.push_back(l);
            if (l.rfind(prefix, 0) == 0) break;
        }
        return lines;
    }

    // Ends its input: the harness closes its window and says "errors N".
    void CloseInput() {
        if (in >= 0) close(in);
        in = -1;
    }

    // Ends its input and waits for its exit status.
    int Finish() {
        CloseInput();
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

class PluginWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!OnPath("Xvfb") || !OnPath("xdotool") || !OnPath("import")) return;
        server = new qtest::ui::VirtualDisplay("1600x1200x24");
        display = server->Name();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (display.empty()) GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";
    }

    static std::unique_ptr<Child> Harness(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {QUADFX_VIEW_HARNESS};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv, std::vector<std::string>{"DISPLAY=" + display});
    }

    static int Run(const std::string &command) {
        return std::system(("DISPLAY=" + display + " " + command + " >/dev/null 2>&1").c_str());
    }

    static inline qtest::ui::VirtualDisplay *server = nullptr;
    static inline std::string display;
};

unsigned long WindowId(const std::vector<std::string> &lines) {
    for (const auto &l : lines)
        if (l.rfind("window ", 0) == 0) return std::stoul(l.substr(7));
    return 0;
}

// The centre of the pixels of a colour (within 0.1 in each component) in a
// PNG file, or with box the centre of the box around them (a ring the dot
// covers in part); NaN when there are none.
struct Blob {
    double x = NAN, y = NAN;
    size_t pixels = 0;
};
Blob FindColour(const std::string &png, ui::Colour colour, const ui::Rect &within, bool box = false) {
    cairo_surface_t *image = cairo_image_surface_create_from_png(png.c_str());
    Blob blob;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
        const int stride = cairo_image_surface_get_stride(image);
        const unsigned char *data = cairo_image_surface_get_data(image);
        double sx = 0, sy = 0, left = INFINITY, right = -INFINITY, top = INFINITY, bottom = -INFINITY;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (!within.Contains(x, y)) continue;
                uint32_t p;
                std::memcpy(&p, data + y * stride + 4 * x, 4);
                const double r = ((p >> 16) & 255) / 255.0, g = ((p >> 8) & 255) / 255.0, b = (p & 255) / 255.0;
                if (std::abs(r - colour.r) < 0.1 && std::abs(g - colour.g) < 0.1 && std::abs(b - colour.b) < 0.1) {
                    sx += x;
                    sy += y;
                    left = std::min<double>(left, x), right = std::max<double>(right, x);
                    top = std::min<double>(top, y), bottom = std::max<double>(bottom, y);
                    ++blob.pixels;
                }
            }
        if (blob.pixels) {
            blob.x = box ? (left + right) / 2 : sx / blob.pixels;
            blob.y = box ? (top + bottom) / 2 : sy / blob.pixels;
        }
    }
    cairo_surface_destroy(image);
    return blob;
}

// A model with as many controls as an operator has, control `choice` a
// choice of `entries` entries: what the layout depends on.
ui::ViewModel ModelLike(size_t controls, size_t choice = SIZE_MAX, size_t entries = 0) {
    ui::ViewModel model;
    model.kind = ui::ViewKind::Path;
    model.controls.resize(controls);
    if (choice < controls) model.controls[choice].entries.resize(entries);
    return model;
}

// The layout a harness window of this size and scale has for an operator
// with this many controls.
ui::Layout LayoutOf(int width, int height, double scale, size_t controls = 0) {
    return ui::LayoutFor(ModelLike(controls), width, height, scale);
}

// "name a b ..." lines whose name is one of names, in order.
std::vector<std::string> Edits(const std::vector<std::string> &lines) {
    std::vector<std::string> edits;
    for (const auto &l : lines)
        if (l.rfind("begin ", 0) == 0 || l.rfind("end ", 0) == 0 || l.rfind("change ", 0) == 0) edits.push_back(l);
    return edits;
}

// The last "change I VALUE" of control i, NaN for none.
double LastChange(const std::vector<std::string> &lines, size_t i) {
    double value = NAN;
    for (const auto &l : lines) {
        std::istringstream in(l);
        std::string word;
        size_t control;
        double v;
        if (in >> word >> control >> v && word == "change" && control == i) value = v;
    }
    return value;
}

// The last "NAME X Y" line (handle 0, measured), as a point.
std::optional<PathPoint> LastPoint(const std::vector<std::string> &lines, const std::string &name) {
    std::optional<PathPoint> point;
    for (const auto &l : lines)
        if (l.rfind(name + " ", 0) == 0) {
            std::istringstream in(l.substr(name.size()));
            PathPoint p{};
            if (in >> p.x >> p.y) point = p;
        }
    return point;
}

// Pointer steps for xdotool in the window: press at the first point,
// move through the others, release at the last (or click when one).
std::string Drag(unsigned long id, const std::vector<std::pair<double, double>> &points) {
    std::ostringstream c;
    const std::string window = " --window " + std::to_string(id) + " ";
    auto at = [&](std::pair<double, double> p) { return std::to_string(std::lround(p.first)) + " " + std::to_string(std::lround(p.second)); };
    c << "xdotool mousemove" << window << at(points[0]) << " sleep 0.1 mousedown 1";
    for (size_t i = 1; i < points.size(); ++i) c << " sleep 0.05 mousemove" << window << at(points[i]);
    c << " sleep 0.1 mouseup 1 sleep 0.3";
    return c.str();
}

std::string Screenshot(const std::string &display, unsigned long id, const std::string &file) {
    const std::string command = "DISPLAY=" + display + " import -window " + std::to_string(id) + " png:" + file;
    return std::system(command.c_str()) == 0 ? file : "";
}

}  // namespace

// Tolerances: the handle's ring within 2 pixels of where its settings put
// it (x = (100 - towards left) / 200 of the square's side, y = (100 -
// towards front) / 200, and so on); the dot, measured from the plug-in
// core's output on 1.5 s of noise, within 0.08 of the side of where a
// measurement can put that point at best (MeasurableAs): the scatter of the
// probe's estimate, smoothed over a second, on noise.
TEST_F(PluginWindow, ShowsTheHandleAndTheMeasuredDotWhereTheSettingsPutThem) {
    struct Case {
        const char *op;
        std::vector<std::string> sets;
        double x, y;      // where the settings put the source
        double scale;     // the host's scale factor
        size_t controls;  // the operator's (the layout leaves room for them)
    };
    const Case cases[] = {
        {"quadplace", {"towards left=100", "towards front=100"}, 0, 0, 1, 2},
        {"quadplace", {"towards left=-100", "towards front=-100"}, 1, 1, 1, 2},
        {"quadplace", {"towards left=0", "towards front=0"}, 0.5, 0.5, 1, 2},
        {"quadplace", {"towards left=50", "towards front=-20"}, 0.25, 0.6, 1, 2},
        {"quadplace", {"towards left=-60", "towards front=60"}, 0.8, 0.2, 2, 2},
        {"quadbearing", {"direction=counterclockwise", "angle=90"}, 0, 0.5, 1, 2},
        {"quadbearing", {"direction=clockwise", "angle=90"}, 1, 0.5, 1, 2},
        {"quadahead", {}, 0.5, 0, 1, 0},
        {"quadbehind", {}, 0.5, 1, 1.5, 0},
    };
    const fs::path dir = fs::path(testing::TempDir()) / "quadfx-window";
    fs::create_directories(dir);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " at " + std::to_string(c.x) + ", " + std::to_string(c.y));
        const int width = static_cast<int>(720 * c.scale), height = static_cast<int>(460 * c.scale);
        std::vector<std::string> args = {c.op, "--measure", "1.5", "--scale", std::to_string(c.scale), "--size",
                                         std::to_string(width) + "x" + std::to_string(height)};
        for (const auto &s : c.sets) args.insert(args.end(), {"--set", s});
        auto harness = Harness(args);
        const unsigned long id = WindowId(harness->LinesUntil("window "));
        ASSERT_NE(id, 0u);
        const std::string png = Screenshot(display, id, (dir / ("shot" + std::to_string(n++) + ".png")).string());
        ASSERT_FALSE(png.empty());
        const ui::Layout layout = LayoutOf(width, height, c.scale, c.controls);
        ui::Rect around = layout.square;
        const double pad = layout.handleRadius * 2;
        around = {around.x - pad, around.y - pad, around.w + 2 * pad, around.h + 2 * pad};
        double hx, hy;
        ui::SquareToPixel(layout, c.x, c.y, &hx, &hy);
        const Blob handle = FindColour(png, ui::HandleColour, around, true);
        ASSERT_GT(handle.pixels, 20u);
        EXPECT_NEAR(handle.x, hx, 2);
        EXPECT_NEAR(handle.y, hy, 2);
        const PathPoint best = MeasurableAs({c.x, c.y, 0});
        double dx, dy;
        ui::SquareToPixel(layout, best.x, best.y, &dx, &dy);
        const Blob dot = FindColour(png, ui::MeasuredColour, around);
        ASSERT_GT(dot.pixels, 20u);
        EXPECT_LT(std::hypot(dot.x - dx, dot.y - dy), 0.08 * layout.square.w)
            << "dot at " << dot.x << ", " << dot.y << ", expected " << dx << ", " << dy;
        EXPECT_EQ(harness->Finish(), 0) << "X errors";
    }
}

// A drag of the handle is one gesture on the controls it moves, ending at
// the values that put it under the pointer; the output then puts its
// source there too.
TEST_F(PluginWindow, DraggingAHandleIsOneGestureOnItsControlsAndTheOutputFollows) {
    struct Case {
        const char *op;
        size_t controls;
        std::vector<std::string> sets;
        size_t handle;                    // which handle is dragged
        double fromX, fromY, toX, toY;    // in the square
        std::vector<size_t> moved;        // the controls the gesture is on
        std::vector<double> values;       // their values at the end
    };
    const Case cases[] = {
        {"quadplace", 2, {}, 0, 1, 1, 0.25, 0.25, {0, 1}, {50, 50}},
        {"quadplace", 2, {"towards left=0", "towards front=0"}, 0, 0.5, 0.5, 0.9, 0.1, {0, 1}, {-80, 80}},
        {"quadglide", 5, {}, 1, 0.5, 0, 0.1, 0.9, {2, 3}, {80, -80}},
        {"quadbearing", 2, {}, 0, 0, 0.5, 0, 0, {1}, {45}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " handle " + std::to_string(c.handle));
        std::vector<std::string> args = {c.op, "--size", "720x460"};
        const bool fixed = std::string(c.op) != "quadglide";  // the glide moves on: its dot is elsewhere
        if (fixed && c.moved.size() == 2) args.insert(args.end(), {"--measure", "1.5"});
        for (const auto &s : c.sets) args.insert(args.end(), {"--set", s});
        auto harness = Harness(args);
        const unsigned long id = WindowId(harness->LinesUntil("window "));
        ASSERT_NE(id, 0u);
        const ui::Layout layout = LayoutOf(720, 460, 1, c.controls);
        std::vector<std::pair<double, double>> points;
        for (int step = 0; step <= 6; ++step) {
            const double t = step / 6.0;
            double px, py;
            ui::SquareToPixel(layout, c.fromX + t * (c.toX - c.fromX), c.fromY + t * (c.toY - c.fromY), &px, &py);
            points.push_back({px, py});
        }
        ASSERT_EQ(Run(Drag(id, points)), 0);
        harness->CloseInput();
        const auto lines = harness->LinesUntil("errors ", 30);
        EXPECT_EQ(harness->Finish(), 0);
        // Begins on every moved control first, ends on all of them last, changes between.
        const auto edits = Edits(lines);
        ASSERT_GE(edits.size(), 2 * c.moved.size() + 1);
        for (size_t k = 0; k < c.moved.size(); ++k) {
            EXPECT_EQ(edits[k], "begin " + std::to_string(c.moved[k]));
            EXPECT_EQ(edits[edits.size() - c.moved.size() + k], "end " + std::to_string(c.moved[k]));
        }
        for (size_t k = c.moved.size(); k < edits.size() - c.moved.size(); ++k) EXPECT_EQ(edits[k].rfind("change ", 0), 0u);
        for (size_t k = 0; k < c.moved.size(); ++k) EXPECT_NEAR(LastChange(lines, c.moved[k]), c.values[k], 1);
        // The handle redrawn under the pointer; the output measured there.
        const auto handle = LastPoint(lines, "handle " + std::to_string(c.handle));
        ASSERT_TRUE(handle);
        EXPECT_NEAR(handle->x, c.toX, 0.01);
        EXPECT_NEAR(handle->y, c.toY, 0.01);
        if (fixed && c.moved.size() == 2) {
            const auto measured = LastPoint(lines, "measured");
            ASSERT_TRUE(measured);
            EXPECT_LT(std::hypot(measured->x - c.toX, measured->y - c.toY), 0.08);
        }
    }
}

// A choice is a menu: a click opens it, a click on an entry is one gesture
// to that entry. A slider's bar and the span's (logarithmic: its middle is
// the geometric mean of 0.1 s and 3600 s, 19 s) take the pointer.
TEST_F(PluginWindow, MenusAndBarsGiveOneGestureEach) {
    {
        auto harness = Harness({"quadbearing", "--size", "720x460"});
        const unsigned long id = WindowId(harness->LinesUntil("window "));
        ASSERT_NE(id, 0u);
        const ui::ViewModel model = ModelLike(2, 0, 2);
        const ui::Layout layout = ui::LayoutFor(model, 720, 460, 1);
        const ui::Rect row = layout.rows[0], entry = ui::MenuEntryRect(layout, model, 0, 1);
        ASSERT_EQ(Run(Drag(id, {{row.x + 20, row.y + row.h - 8}})), 0);
        ASSERT_EQ(Run(Drag(id, {{entry.x + 20, entry.y + entry.h / 2}})), 0);
        // The angle's bar from its start to three quarters.
        const ui::Rect bar = layout.bars[1];
        ASSERT_EQ(Run(Drag(id, {{bar.x + 1, bar.y + bar.h / 2}, {bar.x + bar.w / 2, bar.y + bar.h / 2},
                                {bar.x + bar.w * 0.75, bar.y + bar.h / 2}})),
                  0);
        harness->CloseInput();
        const auto lines = harness->LinesUntil("errors ", 30);
        EXPECT_EQ(harness->Finish(), 0);
        const auto edits = Edits(lines);
        ASSERT_GE(edits.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(edits.begin(), edits.begin() + 3),
                  (std::vector<std::string>{"begin 0", "change 0 1", "end 0"}));
        EXPECT_EQ(edits[3], "begin 1");
        EXPECT_EQ(edits.back(), "end 1");
        EXPECT_NEAR(LastChange(lines, 1), 0.75 * 359, 1);
    }
    {
        auto harness = Harness({"quadglide", "--size", "720x460"});
        const unsigned long id = WindowId(harness->LinesUntil("window "));
        ASSERT_NE(id, 0u);
        const ui::Rect bar = LayoutOf(720, 460, 1, 5).bars[4];
        ASSERT_EQ(Run(Drag(id, {{bar.x + bar.w / 2, bar.y + bar.h / 2}})), 0);
        harness->CloseInput();
        const auto lines = harness->LinesUntil("errors ", 30);
        EXPECT_EQ(harness->Finish(), 0);
        // One pixel of the bar is a step of 3600 / 0.1 to the 1 / 190th, about 6 %.
        const auto edits = Edits(lines);
        ASSERT_EQ(edits.size(), 3u);
        EXPECT_EQ(edits[0], "begin 4");
        EXPECT_NEAR(LastChange(lines, 4), 19, 1.2);
        EXPECT_EQ(edits[2], "end 4");
    }
}

// 200 windows opened, drawn and closed in one process: no X error, and the
// heap in use after the first ten grows by less than 16 KiB (a window that
// left 100 bytes behind would leave 19 000).
TEST_F(PluginWindow, OpensAndClosesTwoHundredTimes) {
    auto harness = Harness({"quadglide", "--cycles", "200"});
    const auto lines = harness->LinesUntil("cycles ", 120);
    ASSERT_FALSE(lines.empty());
    std::istringstream in(lines.back());
    std::string word;
    int cycles = 0, errors = -1;
    long growth = -1;
    in >> word >> cycles >> word >> errors >> word >> growth;
    EXPECT_EQ(cycles, 200);
    EXPECT_EQ(errors, 0);
    EXPECT_LT(growth, 16384) << "bytes";
    EXPECT_EQ(harness->Finish(), 0);
}

// A glide over a span of 4 s, the transport rolling from 0: the playhead's
// point on the path within 2 pixels of where the glide is at that time, the
// measured dot within 0.08 of the side of where it was 0.3 s before (the
// probe's smoothing for a moving source), and the dot moving on along the
// path from one time to the next.
TEST_F(PluginWindow, TheMovingDotFollowsThePathAsTheTransportRolls) {
    const ui::Layout layout = LayoutOf(720, 460, 1, 5);
    auto glide = [](double t) { return PathPoint{1 - 0.5 * t / 4, 0.5 - 0.5 * t / 4, t}; };  // the defaults
    const fs::path dir = fs::path(testing::TempDir()) / "quadfx-window";
    fs::create_directories(dir);
    double lastX = INFINITY;
    for (double t : {1.5, 2.5, 3.5}) {
        SCOPED_TRACE(t);
        auto harness = Harness({"quadglide", "--set", "span=4", "--measure", std::to_string(t), "--playhead",
                                std::to_string(t), "--size", "720x460"});
        const unsigned long id = WindowId(harness->LinesUntil("window "));
        ASSERT_NE(id, 0u);
        const std::string png = Screenshot(display, id, (dir / "moving.png").string());
        ASSERT_FALSE(png.empty());
        double px, py;
        ui::SquareToPixel(layout, glide(t).x, glide(t).y, &px, &py);
        const Blob playhead = FindColour(png, ui::PlayheadColour, layout.square);
        ASSERT_GT(playhead.pixels, 10u);
        EXPECT_NEAR(playhead.x, px, 2);
        EXPECT_NEAR(playhead.y, py, 2);
        ui::SquareToPixel(layout, glide(t - 0.3).x, glide(t - 0.3).y, &px, &py);
        const Blob dot = FindColour(png, ui::MeasuredColour, layout.square);
        ASSERT_GT(dot.pixels, 20u);
        EXPECT_LT(std::hypot(dot.x - px, dot.y - py), 0.08 * layout.square.w);
        EXPECT_LT(dot.x, lastX);
        lastX = dot.x;
        EXPECT_EQ(harness->Finish(), 0);
    }
}

// Every plug-in's window opens and draws (its title band, and a panner's
// handle ring); the screenshots go to the build tree, and into the folder
// QUADFX_WINDOW_PICTURES names when set (docs/windows for docs/plugins.md).
TEST_F(PluginWindow, EveryPluginsWindowOpensAndDraws) {
    std::vector<std::string> names = OperatorNames(QUADFX_PLUGIN_DIR);
    ASSERT_EQ(names.size(), 18u);
    names.insert(names.end(), {"decoder", "headphones", "encoder-4.0", "encoder-5.1"});
    std::vector<fs::path> dirs = {QUADFX_PICTURE_DIR};
    if (const char *docs = std::getenv("QUADFX_WINDOW_PICTURES")) dirs.emplace_back(docs);
    for (const auto &d : dirs) fs::create_directories(d);
    const ui::Layout layout = LayoutOf(720, 460, 1);  // the title band is the same for all
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = {name, "--size", "720x460"};
        const bool panner = PlotKindOf(name) == PlotKind::Path;
        if (panner) args.insert(args.end(), {"--measure", "2", "--playhead", "2"});
        auto harness = Harness(args);
        const unsigned long id = WindowId(harness->LinesUntil("window ", 60));
        ASSERT_NE(id, 0u);
        const std::string png = Screenshot(display, id, (dirs[0] / (name + ".png")).string());
        ASSERT_FALSE(png.empty());
        EXPECT_GT(FindColour(png, {0.2, 0.22, 0.3}, layout.title).pixels, 1000u);
        if (panner) {
            EXPECT_GT(FindColour(png, ui::HandleColour, layout.picture).pixels, 20u);
        }
        for (size_t d = 1; d < dirs.size(); ++d)
            fs::copy_file(png, dirs[d] / (name + ".png"), fs::copy_options::overwrite_existing);
        EXPECT_EQ(harness->Finish(), 0);
    }
}

// Resized by its host (or a window manager), the window lays itself out
// for the new size: the ring where the new layout puts it.
TEST_F(PluginWindow, FollowsAResize) {
    auto harness = Harness({"quadplace", "--set", "towards left=50", "--set", "towards front=50", "--size", "720x460"});
    const unsigned long id = WindowId(harness->LinesUntil("window "));
    ASSERT_NE(id, 0u);
    const fs::path dir = fs::path(testing::TempDir()) / "quadfx-window";
    fs::create_directories(dir);
    for (auto [w, h] : {std::pair{500, 300}, std::pair{1000, 800}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        ASSERT_EQ(Run("xdotool windowsize " + std::to_string(id) + " " + std::to_string(w) + " " + std::to_string(h) +
                      " sleep 0.5"),
                  0);
        const std::string png = Screenshot(display, id, (dir / "resized.png").string());
        ASSERT_FALSE(png.empty());
        const ui::Layout layout = LayoutOf(w, h, 1, 2);
        double px, py;
        ui::SquareToPixel(layout, 0.25, 0.25, &px, &py);
        const Blob handle = FindColour(png, ui::HandleColour, {0, 0, double(w), double(h)}, true);
        ASSERT_GT(handle.pixels, 20u);
        EXPECT_NEAR(handle.x, px, 2);
        EXPECT_NEAR(handle.y, py, 2);
    }
    EXPECT_EQ(harness->Finish(), 0);
}

#ifdef QUADFX_JACK_PLAYREC
// The LV2 window in jalv.gtk3 (which embeds it through suil) on a JACK
// server of its own with the dummy driver: it shows the ring where the
// plug-in's controls put it, a drag moves the ring, and the plug-in's output,
// played through and recorded, then measures where the ring was dropped:
// the host passed the values on; the window's dot (jalv gives the window
// instance access: measured from the plug-in's capture ring) is there too
// (the tolerance of the harness's dot).
TEST_F(PluginWindow, Lv2WindowInJalvMovesThePluginsOutput) {
    if (!OnPath("jackd") || !OnPath("jalv.gtk3")) GTEST_SKIP() << "needs jackd and jalv.gtk3";
    const fs::path dir = fs::path(testing::TempDir()) / ("quadfx-jalv-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string server = "quadfx_window_" + std::to_string(getpid());
    const std::vector<std::string> env = {"DISPLAY=" + display, "JACK_DEFAULT_SERVER=" + server,
                                          "LV2_PATH=" + std::string(QUADFX_LV2_DIR)};
    auto which = [](const char *program) {
        std::string path;
        if (FILE *p = popen(("command -v " + std::string(program)).c_str(), "r")) {
            char line[512];
            if (fgets(line, sizeof line, p)) path = line;
            pclose(p);
        }
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    };
    Child jackd({which("jackd"), "-n", server, "--no-realtime", "--sync", "-d", "dummy", "-r", "48000", "-p", "256"},
                env);
    const std::string inEnv = "DISPLAY=" + display + " JACK_DEFAULT_SERVER=" + server + " ";
    ASSERT_EQ(std::system((inEnv + QUADFX_JACK_PLAYREC + " --ping --name ping --wait 10 >/dev/null 2>&1").c_str()), 0)
        << "the JACK server did not start";
    Child jalv({which("jalv.gtk3"), "--jack-name", "under_test", "-x", "urn:quadfx:quadplace"}, env);
    // Its window, by the name the window gives itself when embedded.
    std::string id;
    for (int attempt = 0; attempt < 100 && id.empty(); ++attempt) {
        if (FILE *p = popen(("DISPLAY=" + display + " xdotool search --name 'quadfx quadplace \\(embedded\\)' 2>/dev/null").c_str(), "r")) {
            char line[64];
            if (fgets(line, sizeof line, p)) id = std::to_string(std::stoul(line));
            pclose(p);
        }
        if (id.empty()) usleep(100000);
    }
    ASSERT_FALSE(id.empty()) << "no window in jalv.gtk3";
    const unsigned long window = std::stoul(id);
    usleep(500000);  // drawn at the host's next idle call
    const ui::Layout layout = LayoutOf(ui::DefaultWindowWidth, ui::DefaultWindowHeight, 1, 2);
    auto ringAt = [&](double x, double y) {
        const std::string png = Screenshot(display, window, (dir / "jalv.png").string());
        ASSERT_FALSE(png.empty());
        double px, py;
        ui::SquareToPixel(layout, x, y, &px, &py);
        const Blob ring = FindColour(png, ui::HandleColour, layout.picture, true);
        ASSERT_GT(ring.pixels, 20u);
        EXPECT_NEAR(ring.x, px, 2);
        EXPECT_NEAR(ring.y, py, 2);
    };
    ringAt(1, 1);  // the defaults: the rear right corner
    std::vector<std::pair<double, double>> points;
    for (int step = 0; step <= 6; ++step) {
        double px, py;
        ui::SquareToPixel(layout, 1 - 0.75 * step / 6, 1 - 0.75 * step / 6, &px, &py);
        points.push_back({px, py});
    }
    ASSERT_EQ(Run(Drag(window, points)), 0);
    ringAt(0.25, 0.25);
    // Noise through the plug-in, recorded, measured.
    const std::string noise = (dir / "noise.wav").string(), recorded = (dir / "recorded.wav").string();
    ASSERT_EQ(std::system((std::string(QUADFX_LIVE_FILES) + " noise '" + noise + "' 72000 48000").c_str()), 0);
    ASSERT_EQ(std::system((inEnv + QUADFX_JACK_PLAYREC + " --name playrec --play '" + noise + "' --record '" + recorded +
                           "' --to under_test:in_l,under_test:in_r --from under_test:out_l,under_test:out_r" +
                           " --tail 8192 --wait 10 >/dev/null 2>&1")
                              .c_str()),
              0);
    {
        // The sums decay after the noise, keeping their ratios: the dot stays.
        const std::string png = Screenshot(display, window, (dir / "jalv-dot.png").string());
        ASSERT_FALSE(png.empty());
        const PathPoint best = MeasurableAs({0.25, 0.25, 0});
        double dx, dy;
        ui::SquareToPixel(layout, best.x, best.y, &dx, &dy);
        const Blob dot = FindColour(png, ui::MeasuredColour, layout.picture);
        ASSERT_GT(dot.pixels, 20u) << "no measured dot in the jalv.gtk3 window";
        EXPECT_LT(std::hypot(dot.x - dx, dot.y - dy), 0.08 * layout.square.w)
            << "dot at " << dot.x << ", " << dot.y << ", expected " << dx << ", " << dy;
    }
    const FileAnalysis heard = AnalyseFile(recorded);
    ASSERT_GT(heard.picture.measured.size(), 4u);
    const PathPoint &late = heard.picture.measured[heard.picture.measured.size() * 3 / 4];
    EXPECT_LT(std::hypot(late.x - 0.25, late.y - 0.25), 0.08) << late.x << ", " << late.y;
    fs::remove_all(dir);
}
#endif
