// The core's own worker: a polling thread.
#include "plugins/core/worker.h"

#include <chrono>

namespace quadfx::plugin {

Worker::~Worker() { Stop(); }

WorkQueue Worker::Queue() {
    WorkQueue queue;
    queue.context = this;
    queue.schedule = Schedule;
    return queue;
}

// The message is always the core's wake-up: the flag says all there is to say.
bool Worker::Schedule(void *context, uint32_t, const void *) {
    static_cast<Worker *>(context)->woken_.store(true, std::memory_order_release);
    return true;
}

void Worker::Start(Core &core) {
    Stop();
    core_ = &core;
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { Loop(); });
}

void Worker::Loop() {
    const WakeToken &wake = WakeMessage();
    while (running_.load(std::memory_order_acquire)) {
        if (woken_.exchange(false, std::memory_order_acq_rel)) core_->Work(sizeof wake, &wake);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Worker::Stop() {
    if (thread_.joinable()) {
        running_.store(false, std::memory_order_release);
        thread_.join();
    }
    if (!core_) return;
    const WakeToken &wake = WakeMessage();
    core_->Work(sizeof wake, &wake);
    core_ = nullptr;
}

}  // namespace quadfx::plugin
