// A few numbers handed from the audio thread to any other thread without a
// lock: a sequence lock over atomic fields. The writer never waits; a reader
// that overlaps a write sees an odd or changed sequence and tries again.
#ifndef QUADFX_PLUGINS_METER_SNAPSHOT_H
#define QUADFX_PLUGINS_METER_SNAPSHOT_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quadfx::plugin {

template <size_t N>
class Snapshot {
public:
    Snapshot() {
        for (auto &v : values_) v.store(0, std::memory_order_relaxed);
    }

    // One writer thread only (the audio thread).
    void Publish(const std::array<double, N> &values) {
        const uint32_t at = sequence_.load(std::memory_order_relaxed);
        sequence_.store(at + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (size_t i = 0; i < N; ++i) values_[i].store(values[i], std::memory_order_relaxed);
        sequence_.store(at + 2, std::memory_order_release);
    }

    // Any thread: the last values published and how many publications came
    // before them (0: none yet). False when every try overlapped a write.
    bool Read(std::array<double, N> &values, uint32_t *serial = nullptr) const {
        for (int attempt = 0; attempt < 64; ++attempt) {
            const uint32_t before = sequence_.load(std::memory_order_acquire);
            if (before & 1) continue;
            for (size_t i = 0; i < N; ++i) values[i] = values_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) {
                if (serial) *serial = before / 2;
                return true;
            }
        }
        return false;
    }

private:
    std::atomic<uint32_t> sequence_{0};  // odd while a write is under way
    std::array<std::atomic<double>, N> values_;
};

}  // namespace quadfx::plugin

#endif
