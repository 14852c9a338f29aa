// The phase shifter's lane kernel on AVX2: four lanes. Built with -mavx2 and
// never -mfma; run only where the processor has AVX2.
#include <immintrin.h>

#define QUADFX_LANES_KERNEL
#include "common/signal/quadrature_lanes.inc"

namespace {

struct Avx2Lanes {
    using Reg = __m256d;
    static constexpr uint32_t Width = 4;
    static Reg Zero() { return _mm256_setzero_pd(); }
    static Reg Load(const double *p) { return _mm256_load_pd(p); }
    static Reg Broadcast(const double *p) { return _mm256_broadcast_sd(p); }
    static Reg Mul(Reg a, Reg b) { return _mm256_mul_pd(a, b); }
    static Reg Add(Reg a, Reg b) { return _mm256_add_pd(a, b); }
    static void Store(double *p, Reg a) { _mm256_store_pd(p, a); }
};

// Four rows of lanes quad*4 .. quad*4+3 at once: four samples of each lane,
// widened to doubles, transposed 4 x 4.
template <uint32_t Width>
void BuildRows(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
    uint32_t t = 0;
    for (; t + 4 <= rowCount; t += 4) {
        double *to = rows + size_t{t} * Width;
        for (uint32_t quad = 0; quad < Width / 4; ++quad) {
            __m256d lane[4];
            for (uint32_t j = 0; j < 4; ++j) {
                const int16_t *from = line + size_t{quad * 4 + j} * perLane + t;
                const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(from));
                lane[j] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(four));
            }
            // lo01 = l0[0] l1[0] l0[2] l1[2], hi01 = l0[1] l1[1] l0[3] l1[3], ...
            const __m256d lo01 = _mm256_unpacklo_pd(lane[0], lane[1]), hi01 = _mm256_unpackhi_pd(lane[0], lane[1]);
            const __m256d lo23 = _mm256_unpacklo_pd(lane[2], lane[3]), hi23 = _mm256_unpackhi_pd(lane[2], lane[3]);
            _mm256_store_pd(to + 4 * quad, _mm256_permute2f128_pd(lo01, lo23, 0x20));
            _mm256_store_pd(to + Width + 4 * quad, _mm256_permute2f128_pd(hi01, hi23, 0x20));
            _mm256_store_pd(to + 2 * Width + 4 * quad, _mm256_permute2f128_pd(lo01, lo23, 0x31));
            _mm256_store_pd(to + 3 * Width + 4 * quad, _mm256_permute2f128_pd(hi01, hi23, 0x31));
        }
    }
    for (; t < rowCount; ++t) {
        for (uint32_t j = 0; j < Width; ++j) rows[size_t{t} * Width + j] = line[size_t{j} * perLane + t];
    }
}

}  // namespace

void QuadratureLanesAvx2(const QuadratureLanesJob &job) { RunLanes<Avx2Lanes>(job); }

void QuadratureRows4Avx2(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
    BuildRows<4>(line, perLane, rowCount, rows);
}

void QuadratureRows8Avx2(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
    BuildRows<8>(line, perLane, rowCount, rows);
}
