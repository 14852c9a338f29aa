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

// Frame i of out, interleaved, from lt[i] and rt[i]: times 32768, rounded
// to the nearest step (ties to even; exact for the steps the operators
// make), saturated to the range. What the output never holds (a NaN, an
// infinity, a value 96 dB beyond full scale) becomes -32768, as the
// processor's conversion in the vector forms makes it.
int16_t StepOf(float x) {
    const float v = x * 32768.0f;
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return -32768;
    return static_cast<int16_t>(std::clamp<long>(std::lrint(v), -32768, 32767));
}
void TailPairs(const float *lt, const float *rt, int16_t *out, uint32_t from, uint32_t n) {
    for (uint32_t i = from; i < n; ++i) {
        out[2 * i] = StepOf(lt[i]);
        out[2 * i + 1] = StepOf(rt[i]);
    }
}

// Sixteen frames a step: each channel's steps packed with saturation
// (within each 128-bit half: frames 0-3 and 8-11, then 4-7 and 12-15), then
// the two channels' side by side, which puts the frames back in order.
ISA_TARGET_AVX2 ISA_INLINE __m256i StepsAvx2(const float *x) {
    return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x), _mm256_set1_ps(32768.0f)));
}
ISA_TARGET_AVX2 void PairsAvx2(const float *lt, const float *rt, int16_t *out, uint32_t n) {
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i l = _mm256_packs_epi32(StepsAvx2(lt + i), StepsAvx2(lt + i + 8));
        const __m256i r = _mm256_packs_epi32(StepsAvx2(rt + i), StepsAvx2(rt + i + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i), _mm256_unpacklo_epi16(l, r));  // 0-3 | 4-7
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i + 16), _mm256_unpackhi_epi16(l, r));
    }
    TailPairs(lt, rt, out, i, n);
}

// Eight frames a step, the same way.
ISA_INLINE __m128i StepsSse2(const float *x) {
    return _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x), _mm_set1_ps(32768.0f)));
}
void PairsSse2(const float *lt, const float *rt, int16_t *out, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i l = _mm_packs_epi32(StepsSse2(lt + i), StepsSse2(lt + i + 4));
        const __m128i r = _mm_packs_epi32(StepsSse2(rt + i), StepsSse2(rt + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), _mm_unpacklo_epi16(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i + 8), _mm_unpackhi_epi16(l, r));
    }
    TailPairs(lt, rt, out, i, n);
}

}  // namespace

FrameRing::FrameRing(double rate, VectorIsa isa)
    : mask_(std::bit_ceil(std::max(MinFrames, static_cast<uint32_t>(std::min(rate, 1e7) / 2))) - 1),
      id_(gRings.fetch_add(1, std::memory_order_relaxed) + 1),
      pairs_(isa >= VectorIsaAvx2 && VectorIsaSupported(VectorIsaAvx2) ? PairsAvx2 : PairsSse2) {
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
