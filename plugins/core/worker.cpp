// The core's own worker: a polling thread between two lock-free rings.
#include "plugins/core/worker.h"

#include <chrono>

namespace quadfx::plugin {

bool MessageRing::Push(const WorkMessage &m) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == Capacity) return false;
    slots_[tail % Capacity] = m;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}

bool MessageRing::Pop(WorkMessage &m) {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    m = slots_[head % Capacity];
    head_.store(head + 1, std::memory_order_release);
    return true;
}

Worker::~Worker() { Stop(); }

WorkQueue Worker::Queue() {
    WorkQueue queue;
    queue.context = this;
    queue.schedule = Schedule;
    return queue;
}

bool Worker::Schedule(void *context, const WorkMessage &m) {
    return static_cast<Worker *>(context)->requests_.Push(m);
}

void Worker::Respond(void *context, const WorkMessage &m) {
    static_cast<Worker *>(context)->responses_.Push(m);  // at most one Prepare is out: never full
}

void Worker::Start(Core &core) {
    Stop();
    core_ = &core;
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { Loop(); });
}

void Worker::Loop() {
    WorkMessage m;
    while (running_.load(std::memory_order_acquire)) {
        while (requests_.Pop(m)) core_->Work(m, Respond, this);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Worker::Deliver() {
    WorkMessage m;
    while (responses_.Pop(m)) core_->TakeResponse(m);
}

void Worker::Stop() {
    if (thread_.joinable()) {
        running_.store(false, std::memory_order_release);
        thread_.join();
    }
    if (!core_) return;
    // What is left: instances to free, answers to take (a late one is
    // retired, which queues it again). Each round leaves fewer.
    WorkMessage m;
    for (int round = 0; round < 8; ++round) {
        bool any = false;
        while (requests_.Pop(m)) any = true, core_->Work(m, Respond, this);
        while (responses_.Pop(m)) any = true, core_->TakeResponse(m);
        if (!any) break;
    }
    core_ = nullptr;
}

}  // namespace quadfx::plugin
