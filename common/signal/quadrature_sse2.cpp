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
    static void Store(double *p, Reg a) { _mm_store_pd(p, a); }
};

}  // namespace

void QuadratureLanesSse2(const QuadratureLanesJob &job) { RunLanes<Sse2Lanes>(job); }
