// The progress bar: a thread redraws it on stderr a few times a second.
#include <chrono>

#include "host/quadfx/quadfx.h"

namespace quadfx {

namespace {
constexpr auto FirstDraw = std::chrono::milliseconds(500);  // quick runs show no bar
constexpr auto Redraw = std::chrono::milliseconds(100);
constexpr int BarWidth = 40;
}  // namespace

Progress::Progress(uint64_t total, bool enabled) : total_(total), enabled_(enabled && total > 0) {
    if (enabled_) thread_ = std::thread([this] { Run(); });
}

Progress::~Progress() {
    if (!enabled_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
}

void Progress::Clear() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
}

void Progress::Print(const std::string &line, FILE *to) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
    std::fflush(stderr);
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
}

void Progress::Run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, FirstDraw, [this] { return stop_; })) return;
    while (!stop_) {
        const uint64_t done = std::min<uint64_t>(this->done.load(), total_);
        const int filled = static_cast<int>(BarWidth * done / total_);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %.1f s", filled,
                     "########################################", BarWidth - filled, "",
                     static_cast<int>(100 * done / total_), elapsed);
        std::fflush(stderr);
        drawn_ = true;
        wake_.wait_for(lock, Redraw, [this] { return stop_; });
    }
}

}  // namespace quadfx
