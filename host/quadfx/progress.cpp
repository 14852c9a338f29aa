// The progress bar: a thread redraws it on stderr a few times a second.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "host/quadfx/quadfx.h"

namespace quadfx {

namespace {
constexpr auto FirstDraw = std::chrono::milliseconds(500);  // quick runs show no bar
constexpr auto Redraw = std::chrono::milliseconds(100);
constexpr int MaxBarWidth = 40;

int TerminalWidth() {
    winsize size{};
    // The call fails when stderr is not a terminal, and some terminals report 0 columns; both fall
    // back to 80.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}
}  // namespace

Progress::Progress(uint64_t total, bool enabled) : total_(total), enabled_(enabled) {
    if (!enabled_) return;
    try {
        // Started in the body, when mutex_, wake_ and stop_ are already initialised, since Run
        // uses them at once.
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
        // Also keeps the destructor from joining a thread that never started, which would throw.
        enabled_ = false;  // no thread to spare: no bar
    }
}

Progress::~Progress() {
    if (!enabled_) return;
    {
        // Setting stop_ under the mutex means Run cannot miss the wake-up between testing it and
        // going to sleep. The lock must end before join, as Run needs the mutex to leave its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
}

void Progress::SetTotal(uint64_t total) { total_ = total; }

// The caller holds mutex_, which guards drawn_. Without a bar on screen nothing is erased.
void Progress::Clear() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
}

void Progress::Print(const std::string &line, FILE *to) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
    // The erasure has to reach the terminal before the line does, and `to` may be another stream
    // with its own buffer.
    std::fflush(stderr);
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
}

// For 50 of 200 after 2 s at width 30, the percentage and time take 12 columns, so room and bar
// are 15 and filled is 15 * 50 / 200 = 3; with brackets that makes 29 columns.
std::string Progress::Line(uint64_t done, uint64_t total, double elapsed, int width) {
    char time[32];
    std::snprintf(time, sizeof time, "  %.1f s", elapsed);
    char percent[16] = "";
    if (total) std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(100 * std::min(done, total) / total));
    // One column spare: a line as wide as the terminal wraps on some.
    const int room = width - 1 - 2 - static_cast<int>(std::strlen(percent) + std::strlen(time));
    const int bar = std::min(MaxBarWidth, room);
    std::string line = "\r";
    if (bar >= 4) {
        line += '[';
        if (total) {
            const int filled = static_cast<int>(static_cast<uint64_t>(bar) * std::min(done, total) / total);
            line += std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(bar - filled), ' ');
        } else {
            // Unknown length: a mark that moves.
            const int at = static_cast<int>(elapsed * 10) % bar;
            // After 4.5 s in a bar of 40, at is 45 % 40 = 5: five spaces, the mark, 34 spaces.
            line += std::string(static_cast<size_t>(at), ' ') + '#' + std::string(static_cast<size_t>(bar - at - 1), ' ');
        }
        line += ']';
    }
    const std::string tail = std::string(percent) + time;
    // The leading \r takes no column, so it is not counted; a narrow terminal cuts the end of the
    // text.
    const size_t fit = static_cast<size_t>(std::max(0, width - 1 - static_cast<int>(line.size() - 1)));
    line += tail.substr(0, fit);
    return line;
}

void Progress::Run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting releases the mutex, so Print can run between draws but not during one.
    if (wake_.wait_for(lock, FirstDraw, [this] { return stop_; })) return;
    while (!stop_) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fputs(Line(done.load(), total_.load(), elapsed, TerminalWidth()).c_str(), stderr);
        std::fflush(stderr);
        drawn_ = true;
        wake_.wait_for(lock, Redraw, [this] { return stop_; });
    }
}

}  // namespace quadfx
