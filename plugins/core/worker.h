// A worker of the plug-in core's own, for standards that have none (CLAP,
// VST3, a JACK program): one thread per plug-in instance that looks about
// every millisecond whether the audio thread has woken it (an atomic flag,
// so the audio thread never needs a system call to wake it) and then does
// the core's work.
#ifndef QUADFX_PLUGINS_CORE_WORKER_H
#define QUADFX_PLUGINS_CORE_WORKER_H

#include <atomic>
#include <thread>

#include "plugins/core/core.h"

namespace quadfx::plugin {

class Worker {
public:
    Worker() = default;
    ~Worker();  // Stop()
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // What the core is set up with: the audio thread's way to this worker.
    WorkQueue Queue();

    // Starts the thread for a core made with Queue(). Main thread.
    void Start(Core &core);
    // Ends the thread and does what is still to do (frees what the core
    // retired). No audio thread may run any more; the core must still exist.
    void Stop();

private:
    void Loop();
    static bool Schedule(void *context, uint32_t size, const void *data);

    Core *core_ = nullptr;
    std::atomic<bool> woken_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace quadfx::plugin

#endif
