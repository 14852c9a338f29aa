// The phase shifter's lane kernel on SSE2: two lanes, every x86-64 machine.
#include <emmintrin.h>

#define QUADFX_LANES_KERNEL
#include "common/signal/quadrature_lanes.inc"

namespace {

struct Sse2Lanes {
    using Reg = __m128d;
    static constexpr uint32_t Width = 2;
    static Reg Zero() { return _mm_setzero_pd(); }
    static Reg Load(const double *p) { return _mm_load_pd(p); }
    static Reg Broadcast(const double *p) { return _mm_load1_pd(p); }
    static Reg Mul(Reg a, Reg b) { return _mm_mul_pd(a, b); }
    static Reg Add(Reg a, Reg b) { return _mm_add_pd(a, b); }

    // Row t = sample t of both lanes' stretches.
    static void BuildRows(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
        for (uint32_t j = 0; j < Width; ++j) {
            const int16_t *from = line + size_t{j} * perLane;
            double *to = rows + j;
            for (uint32_t t = 0; t < rowCount; ++t, to += Width) *to = from[t];
        }
    }

    // sum[0], sum[1]: outputs a and a+1 of both lanes.
    static void StoreLanes(const Reg *sum, double *out, uint32_t perLane) {
        _mm_storeu_pd(out, _mm_unpacklo_pd(sum[0], sum[1]));
        _mm_storeu_pd(out + perLane, _mm_unpackhi_pd(sum[0], sum[1]));
    }
};

}  // namespace

void QuadratureLanesSse2(const QuadratureLanesJob &job) { RunLanes<Sse2Lanes, QuadratureGroupSse2, 2>(job); }
