// The phase shifter's lane kernel on AVX-512F: eight lanes. Built with
// -mavx512f; the kernel uses separate multiplies and adds only, and the build
// forbids contraction, so no fused multiply-add is emitted. Run only where
// the processor and the operating system support AVX-512F.
// GCC 12 warns of the undefined source operand inside several AVX-512
// intrinsics, which the unmasked forms never read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#define QUADFX_LANES_KERNEL
#include "common/signal/quadrature_lanes.inc"

namespace {

// Eight vectors of eight doubles turned 8 x 8: element i of v[j] becomes
// element j of the result i.
inline __attribute__((always_inline)) void Transpose8(__m512d (&v)[8]) {
    // t[2m] = v[2m][0] v[2m+1][0] v[2m][2] v[2m+1][2] ..., t[2m+1] the odd elements
    __m512d t[8];
#pragma GCC unroll 8
    for (uint32_t m = 0; m < 4; ++m) {
        t[2 * m] = _mm512_unpacklo_pd(v[2 * m], v[2 * m + 1]);
        t[2 * m + 1] = _mm512_unpackhi_pd(v[2 * m], v[2 * m + 1]);
    }
    // pairs of pairs: u[0] = elements 0 and 4 of v[0..3], u[1] = 2 and 6,
    // u[2] = 1 and 5, u[3] = 3 and 7; u[4..7] the same of v[4..7]
    const __m512i even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    __m512d u[8];
#pragma GCC unroll 8
    for (uint32_t h = 0; h < 2; ++h) {
        u[4 * h] = _mm512_permutex2var_pd(t[4 * h], even, t[4 * h + 2]);
        u[4 * h + 1] = _mm512_permutex2var_pd(t[4 * h], odd, t[4 * h + 2]);
        u[4 * h + 2] = _mm512_permutex2var_pd(t[4 * h + 1], even, t[4 * h + 3]);
        u[4 * h + 3] = _mm512_permutex2var_pd(t[4 * h + 1], odd, t[4 * h + 3]);
    }
    // halves: element e from the low half of u[q] (v[0..3]) and u[q+4] (v[4..7])
    // (u[q]'s low half holds element 0, 2, 1, 3 for q = 0 .. 3)
    v[0] = _mm512_shuffle_f64x2(u[0], u[4], 0x44);
    v[4] = _mm512_shuffle_f64x2(u[0], u[4], 0xEE);
    v[2] = _mm512_shuffle_f64x2(u[1], u[5], 0x44);
    v[6] = _mm512_shuffle_f64x2(u[1], u[5], 0xEE);
    v[1] = _mm512_shuffle_f64x2(u[2], u[6], 0x44);
    v[5] = _mm512_shuffle_f64x2(u[2], u[6], 0xEE);
    v[3] = _mm512_shuffle_f64x2(u[3], u[7], 0x44);
    v[7] = _mm512_shuffle_f64x2(u[3], u[7], 0xEE);
}

struct Avx512Lanes {
    using Reg = __m512d;
    static constexpr uint32_t Width = 8;
    static Reg Zero() { return _mm512_setzero_pd(); }
    static Reg Load(const double *p) { return _mm512_load_pd(p); }
    static Reg Broadcast(const double *p) { return _mm512_set1_pd(*p); }
    static Reg Mul(Reg a, Reg b) { return _mm512_mul_pd(a, b); }
    static Reg Add(Reg a, Reg b) { return _mm512_add_pd(a, b); }

    // Rows 0 .. perLane - 1 eight at a time: eight samples of each lane,
    // widened to doubles and turned 8 x 8. Every later row is the row
    // perLane before it moved down one lane (lane j + 1's stretch starts
    // where lane j's reaches perLane) with the next sample of the line in
    // the last lane: one permute a row instead of a share of a transpose.
    static void BuildRows(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
        uint32_t t = 0;
        const uint32_t direct = perLane < rowCount ? perLane : rowCount;
        for (; t + 8 <= direct; t += 8) {
            __m512d lane[8];
#pragma GCC unroll 8
            for (uint32_t j = 0; j < 8; ++j) {
                const int16_t *from = line + size_t{j} * perLane + t;
                const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
                lane[j] = _mm512_cvtepi32_pd(_mm256_cvtepi16_epi32(eight));
            }
            Transpose8(lane);
#pragma GCC unroll 8
            for (uint32_t i = 0; i < 8; ++i) _mm512_store_pd(rows + size_t{t + i} * Width, lane[i]);
        }
        for (; t < direct; ++t) {
            for (uint32_t j = 0; j < Width; ++j) rows[size_t{t} * Width + j] = line[size_t{j} * perLane + t];
        }
        // row t: lanes 1 .. 7 of row t - perLane, then line[7 perLane + t]
        const int16_t *last = line + size_t{7} * perLane;
        for (; t + 8 <= rowCount; t += 8) {
            const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i *>(last + t));
            const __m512d next = _mm512_cvtepi32_pd(_mm256_cvtepi16_epi32(eight));
#pragma GCC unroll 8
            for (uint32_t i = 0; i < 8; ++i) {
                const __m512i down = _mm512_set_epi64(8 + i, 7, 6, 5, 4, 3, 2, 1);
                const __m512d before = _mm512_load_pd(rows + size_t{t + i - perLane} * Width);
                _mm512_store_pd(rows + size_t{t + i} * Width, _mm512_permutex2var_pd(before, down, next));
            }
        }
        for (; t < rowCount; ++t) {
            for (uint32_t j = 0; j < Width; ++j) rows[size_t{t} * Width + j] = line[size_t{j} * perLane + t];
        }
    }

    static void StoreLanes(const Reg *sum, double *out, uint32_t perLane) {
        __m512d v[8];
#pragma GCC unroll 8
        for (uint32_t i = 0; i < 8; ++i) v[i] = sum[i];
        Transpose8(v);
#pragma GCC unroll 8
        for (uint32_t j = 0; j < 8; ++j) _mm512_storeu_pd(out + size_t{j} * perLane, v[j]);
    }
};

}  // namespace

void QuadratureLanesAvx512(const QuadratureLanesJob &job) { RunLanes<Avx512Lanes, QuadratureGroupAvx512, 4>(job); }
