#include "plugins/meter/frame_ring.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "common/isa/lanes.h"

namespace quadfx::plugin {

namespace {

std::atomic<uint64_t> gRings{0};

// Frames [first, first + count) between the ring's slots and a run's, the
// part past the ring's end from its start.
template <class Copy>
void Wrapped(uint64_t first, uint32_t count, uint32_t mask, Copy copy) {
    const auto slot = static_cast<uint32_t>(first & mask);
    const uint32_t head = std::min(count, mask + 1 - slot);
    copy(slot, 0u, head);
    if (head < count) copy(0u, head, count - head);
}

// Frame i of out, interleaved, from lt[i] and rt[i] times 32768 rounded to
// the nearest step (ties to even: exact for the steps the operators make);
// beyond the range, clamped.
int16_t StepOf(float x) {
    return static_cast<int16_t>(std::clamp<long>(std::lrint(x * 32768.0f), -32768, 32767));
}
void TailPairs(const float *lt, const float *rt, int16_t *out, uint32_t from, uint32_t n) {
    for (uint32_t i = from; i < n; ++i) {
        out[2 * i] = StepOf(lt[i]);
        out[2 * i + 1] = StepOf(rt[i]);
    }
}

// Eight frames a step: the two channels' steps side by side, then packed
// with saturation (within each 128-bit half, which keeps the frames in order).
ISA_TARGET_AVX2 void PairsAvx2(const float *lt, const float *rt, int16_t *out, uint32_t n) {
    const __m256 scale = _mm256_set1_ps(32768.0f);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i l = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(lt + i), scale));
        const __m256i r = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(rt + i), scale));
        const __m256i pairs = _mm256_packs_epi32(_mm256_unpacklo_epi32(l, r), _mm256_unpackhi_epi32(l, r));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i), pairs);
    }
    TailPairs(lt, rt, out, i, n);
}

// Four frames a step, the same way.
void PairsSse2(const float *lt, const float *rt, int16_t *out, uint32_t n) {
    const __m128 scale = _mm_set1_ps(32768.0f);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i l = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(lt + i), scale));
        const __m128i r = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(rt + i), scale));
        const __m128i pairs = _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), pairs);
    }
    TailPairs(lt, rt, out, i, n);
}

}  // namespace

FrameRing::FrameRing(double rate)
    : mask_(std::bit_ceil(std::max(MinFrames, static_cast<uint32_t>(std::min(rate, 1e7) / 2))) - 1),
      id_(gRings.fetch_add(1, std::memory_order_relaxed) + 1),
      pairs_(VectorIsaChosen() >= VectorIsaAvx2 ? PairsAvx2 : PairsSse2) {
    slots_.assign(2 * size_t{Capacity()}, 0);
}

void FrameRing::Write(const float *lt, const float *rt, uint32_t n) {
    const uint64_t at = written_.load(std::memory_order_relaxed);
    // Only the newest Capacity() of a longer run can be kept.
    const uint32_t skip = n > Capacity() ? n - Capacity() : 0;
    begun_.store(at + n, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    Wrapped(at + skip, n - skip, mask_, [&](uint32_t slot, uint32_t from, uint32_t count) {
        pairs_(lt + skip + from, rt + skip + from, slots_.data() + 2 * size_t{slot}, count);
    });
    written_.store(at + n, std::memory_order_release);
}

FrameRun FrameRing::Read(uint64_t from, int16_t *frames, uint32_t max) const {
    const uint64_t written = written_.load(std::memory_order_acquire);
    FrameRun run;
    run.first = std::max(from, written > Capacity() ? written - Capacity() : 0);
    if (run.first >= written) return run;
    run.count = static_cast<uint32_t>(std::min<uint64_t>(written - run.first, max));
    Wrapped(run.first, run.count, mask_, [&](uint32_t slot, uint32_t to, uint32_t count) {
        std::memcpy(frames + 2 * size_t{to}, slots_.data() + 2 * size_t{slot}, 2 * size_t{count} * sizeof(int16_t));
    });
    // What the writer began meanwhile may have overwritten the oldest of them.
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t begun = begun_.load(std::memory_order_relaxed);
    const uint64_t whole = begun > Capacity() ? begun - Capacity() : 0;
    if (run.first < whole) {
        const auto torn = static_cast<uint32_t>(std::min<uint64_t>(run.count, whole - run.first));
        std::memmove(frames, frames + 2 * size_t{torn}, 2 * size_t{run.count - torn} * sizeof(int16_t));
        run.first += torn;
        run.count -= torn;
    }
    return run;
}

}  // namespace quadfx::plugin
