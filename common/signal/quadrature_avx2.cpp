// The phase shifter's lane kernel on AVX2: four lanes. Built with -mavx2 and
// never -mfma; run only where the processor has AVX2.
#include <immintrin.h>

#define QUADFX_LANES_KERNEL
#include "common/signal/quadrature_lanes.inc"

namespace {

// Four vectors of four doubles turned 4 x 4: element i of v[j] becomes
// element j of the result i.
inline void Transpose4(__m256d (&v)[4]) {
    // lo01 = v0[0] v1[0] v0[2] v1[2], hi01 = v0[1] v1[1] v0[3] v1[3], ...
    const __m256d lo01 = _mm256_unpacklo_pd(v[0], v[1]), hi01 = _mm256_unpackhi_pd(v[0], v[1]);
    const __m256d lo23 = _mm256_unpacklo_pd(v[2], v[3]), hi23 = _mm256_unpackhi_pd(v[2], v[3]);
    v[0] = _mm256_permute2f128_pd(lo01, lo23, 0x20);
    v[1] = _mm256_permute2f128_pd(hi01, hi23, 0x20);
    v[2] = _mm256_permute2f128_pd(lo01, lo23, 0x31);
    v[3] = _mm256_permute2f128_pd(hi01, hi23, 0x31);
}

struct Avx2Lanes {
    using Reg = __m256d;
    static constexpr uint32_t Width = 4;
    static Reg Zero() { return _mm256_setzero_pd(); }
    static Reg Load(const double *p) { return _mm256_load_pd(p); }
    static Reg Broadcast(const double *p) { return _mm256_broadcast_sd(p); }
    static Reg Mul(Reg a, Reg b) { return _mm256_mul_pd(a, b); }
    static Reg Add(Reg a, Reg b) { return _mm256_add_pd(a, b); }

    // Four rows at once: four samples of each lane, widened to doubles and
    // turned 4 x 4.
    static void BuildRows(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
        uint32_t t = 0;
        for (; t + 4 <= rowCount; t += 4) {
            __m256d lane[4];
            for (uint32_t j = 0; j < 4; ++j) {
                const int16_t *from = line + size_t{j} * perLane + t;
                const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(from));
                lane[j] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(four));
            }
            Transpose4(lane);
            for (uint32_t i = 0; i < 4; ++i) _mm256_store_pd(rows + size_t{t + i} * Width, lane[i]);
        }
        for (; t < rowCount; ++t) {
            for (uint32_t j = 0; j < Width; ++j) rows[size_t{t} * Width + j] = line[size_t{j} * perLane + t];
        }
    }

    static void StoreLanes(const Reg *sum, double *out, uint32_t perLane) {
        __m256d v[4] = {sum[0], sum[1], sum[2], sum[3]};
        Transpose4(v);
        for (uint32_t j = 0; j < 4; ++j) _mm256_storeu_pd(out + size_t{j} * perLane, v[j]);
    }
};

}  // namespace

void QuadratureLanesAvx2(const QuadratureLanesJob &job) { RunLanes<Avx2Lanes, QuadratureGroupAvx2, 4>(job); }
