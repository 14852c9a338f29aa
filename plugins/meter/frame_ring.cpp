#include "plugins/meter/frame_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quadfx::plugin {

namespace {

std::atomic<uint64_t> gRings{0};

// Frames [first, first + count) between the ring's slots and a run's
// floats, the part past the ring's end from its start.
template <class Copy>
void Wrapped(uint64_t first, uint32_t count, uint32_t mask, Copy copy) {
    const auto slot = static_cast<uint32_t>(first & mask);
    const uint32_t head = std::min(count, mask + 1 - slot);
    copy(slot, 0u, head);
    if (head < count) copy(0u, head, count - head);
}

}  // namespace

FrameRing::FrameRing(double rate)
    : mask_(std::bit_ceil(std::max(MinFrames, static_cast<uint32_t>(std::min(rate, 1e7) / 2))) - 1),
      id_(gRings.fetch_add(1, std::memory_order_relaxed) + 1) {
    lt_.assign(Capacity(), 0.0f);
    rt_.assign(Capacity(), 0.0f);
}

void FrameRing::Write(const float *lt, const float *rt, uint32_t n) {
    const uint64_t at = written_.load(std::memory_order_relaxed);
    // Only the newest Capacity() of a longer run can be kept.
    const uint32_t skip = n > Capacity() ? n - Capacity() : 0;
    begun_.store(at + n, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    Wrapped(at + skip, n - skip, mask_, [&](uint32_t slot, uint32_t from, uint32_t count) {
        std::memcpy(lt_.data() + slot, lt + skip + from, count * sizeof(float));
        std::memcpy(rt_.data() + slot, rt + skip + from, count * sizeof(float));
    });
    written_.store(at + n, std::memory_order_release);
}

FrameRun FrameRing::Read(uint64_t from, float *lt, float *rt, uint32_t max) const {
    const uint64_t written = written_.load(std::memory_order_acquire);
    FrameRun run;
    run.first = std::max(from, written > Capacity() ? written - Capacity() : 0);
    if (run.first >= written) return run;
    run.count = static_cast<uint32_t>(std::min<uint64_t>(written - run.first, max));
    Wrapped(run.first, run.count, mask_, [&](uint32_t slot, uint32_t to, uint32_t count) {
        std::memcpy(lt + to, lt_.data() + slot, count * sizeof(float));
        std::memcpy(rt + to, rt_.data() + slot, count * sizeof(float));
    });
    // What the writer began meanwhile may have overwritten the oldest of them.
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t begun = begun_.load(std::memory_order_relaxed);
    const uint64_t whole = begun > Capacity() ? begun - Capacity() : 0;
    if (run.first < whole) {
        const auto torn = static_cast<uint32_t>(std::min<uint64_t>(run.count, whole - run.first));
        std::memmove(lt, lt + torn, (run.count - torn) * sizeof(float));
        std::memmove(rt, rt + torn, (run.count - torn) * sizeof(float));
        run.first += torn;
        run.count -= torn;
    }
    return run;
}

}  // namespace quadfx::plugin
