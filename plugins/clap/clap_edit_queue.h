// The window's edits on their way to the host: the main thread queues them,
// the next process or params flush sends them as output events (gesture
// begin, value, gesture end). One writer, one reader, no lock; a full queue
// drops the newest (the store already holds the value).
#ifndef QUADFX_PLUGINS_CLAP_EDIT_QUEUE_H
#define QUADFX_PLUGINS_CLAP_EDIT_QUEUE_H

#include <array>
#include <atomic>
#include <cstdint>

namespace quadfx::plugin {

struct Edit {
    uint16_t type = 0;  // CLAP_EVENT_PARAM_GESTURE_BEGIN, _VALUE or _GESTURE_END
    uint32_t param = 0;
    double value = 0;   // for a value
};

class EditQueue {
public:
    static constexpr uint32_t Capacity = 256;
    // Main thread.
    bool Push(const Edit &edit) {
        const uint32_t at = write_.load(std::memory_order_relaxed);
        if (at - read_.load(std::memory_order_acquire) >= Capacity) return false;
        edits_[at % Capacity] = edit;
        write_.store(at + 1, std::memory_order_release);
        return true;
    }
    // The thread that flushes (audio or main, never both at once).
    bool Pop(Edit *edit) {
        const uint32_t at = read_.load(std::memory_order_relaxed);
        if (at == write_.load(std::memory_order_acquire)) return false;
        *edit = edits_[at % Capacity];
        read_.store(at + 1, std::memory_order_release);
        return true;
    }

private:
    std::array<Edit, Capacity> edits_{};
    std::atomic<uint32_t> write_{0}, read_{0};
};

}  // namespace quadfx::plugin

#endif
