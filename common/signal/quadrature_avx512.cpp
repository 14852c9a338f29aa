// The phase shifter's lane kernel on AVX-512F: eight lanes. Built with
// -mavx512f; the kernel uses separate multiplies and adds only, and the build
// forbids contraction, so no fused multiply-add is emitted. Run only where
// the processor and the operating system support AVX-512F.
#include <immintrin.h>

#define QUADFX_LANES_KERNEL
#include "common/signal/quadrature_lanes.inc"

namespace {

struct Avx512Lanes {
    using Reg = __m512d;
    static constexpr uint32_t Width = 8;
    static Reg Zero() { return _mm512_setzero_pd(); }
    static Reg Load(const double *p) { return _mm512_load_pd(p); }
    static Reg Broadcast(const double *p) { return _mm512_set1_pd(*p); }
    static Reg Mul(Reg a, Reg b) { return _mm512_mul_pd(a, b); }
    static Reg Add(Reg a, Reg b) { return _mm512_add_pd(a, b); }
    static void Store(double *p, Reg a) { _mm512_store_pd(p, a); }
};

}  // namespace

void QuadratureLanesAvx512(const QuadratureLanesJob &job) { RunLanes<Avx512Lanes>(job); }
