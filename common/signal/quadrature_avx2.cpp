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

}  // namespace

void QuadratureLanesAvx2(const QuadratureLanesJob &job) { RunLanes<Avx2Lanes>(job); }
