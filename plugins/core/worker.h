// A worker of the plug-in core's own, for standards that have none (CLAP,
// VST3, a JACK program): one thread per plug-in instance that takes the
// audio thread's messages from a lock-free ring, polling it about every
// millisecond, so that the audio thread never has to wake it with a system
// call; its answers come back through a second ring that the audio thread
// empties at the start of each block.
#ifndef QUADFX_PLUGINS_CORE_WORKER_H
#define QUADFX_PLUGINS_CORE_WORKER_H

#include <atomic>
#include <cstddef>
#include <thread>

#include "plugins/core/core.h"

namespace quadfx::plugin {

// A single-producer, single-consumer ring of messages; no locks, no
// allocation after construction.
class MessageRing {
public:
    static constexpr size_t Capacity = 256;
    bool Push(const WorkMessage &m);  // the producer; false when full
    bool Pop(WorkMessage &m);         // the consumer; false when empty

private:
    WorkMessage slots_[Capacity];
    std::atomic<size_t> head_{0};  // next to pop
    std::atomic<size_t> tail_{0};  // next to push
};

class Worker {
public:
    Worker() = default;
    ~Worker();  // Stop()
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // What Core::Create is given: the audio thread's way to this worker.
    WorkQueue Queue();

    // Starts the thread for a core made with Queue(). Main thread.
    void Start(Core &core);
    // Audio thread, before Core::Process: hands the worker's answers to the core.
    void Deliver();
    // Ends the thread and finishes what is still queued (no audio thread may
    // run any more). Main thread; the core must still exist.
    void Stop();

private:
    void Loop();
    static bool Schedule(void *context, const WorkMessage &m);
    static void Respond(void *context, const WorkMessage &m);

    Core *core_ = nullptr;
    MessageRing requests_;   // audio -> worker
    MessageRing responses_;  // worker -> audio
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace quadfx::plugin

#endif
