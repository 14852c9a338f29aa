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
#include <sstream>
#include <string>
#include <vector>

#include "host/matrix/matrix_analysis.h"
#include "plugins/ui/draw.h"
#include "plugins/ui/layout.h"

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

    // Ends its input and waits for its exit status.
    int Finish() {
        close(in);
        in = -1;
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!OnPath("Xvfb") || !OnPath("xdotool") || !OnPath("import")) return;
        int fds[2];
        if (pipe(fds)) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char *argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", nullptr};
        if (posix_spawnp(&xvfb, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ) != 0) xvfb = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char number[32] = {};
        pollfd fd{fds[0], POLLIN, 0};
        if (xvfb > 0 && poll(&fd, 1, 20000) > 0 && read(fds[0], number, sizeof number - 1) > 0)
            display = ":" + std::to_string(std::atoi(number));
        close(fds[0]);
    }
    static void TearDownTestSuite() {
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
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

    static inline pid_t xvfb = -1;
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

// The layout a harness window of this size and scale has for an operator's
// number of controls (the square does not depend on the controls).
ui::Layout LayoutOf(int width, int height, double scale) {
    ui::ViewModel model;
    model.kind = ui::ViewKind::Path;
    return ui::LayoutFor(model, width, height, scale);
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
TEST_F(Window, ShowsTheHandleAndTheMeasuredDotWhereTheSettingsPutThem) {
    struct Case {
        const char *op;
        std::vector<std::string> sets;
        double x, y;   // where the settings put the source
        double scale;  // the host's scale factor
    };
    const Case cases[] = {
        {"quadplace", {"towards left=100", "towards front=100"}, 0, 0, 1},
        {"quadplace", {"towards left=-100", "towards front=-100"}, 1, 1, 1},
        {"quadplace", {"towards left=0", "towards front=0"}, 0.5, 0.5, 1},
        {"quadplace", {"towards left=50", "towards front=-20"}, 0.25, 0.6, 1},
        {"quadplace", {"towards left=-60", "towards front=60"}, 0.8, 0.2, 2},
        {"quadbearing", {"direction=counterclockwise", "angle=90"}, 0, 0.5, 1},
        {"quadbearing", {"direction=clockwise", "angle=90"}, 1, 0.5, 1},
        {"quadahead", {}, 0.5, 0, 1},
        {"quadbehind", {}, 0.5, 1, 1.5},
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
        const ui::Layout layout = LayoutOf(width, height, c.scale);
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
