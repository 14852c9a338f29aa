// The rear feed's shifter sums: Width neighbouring outputs a vector, 2 on
// SSE2, 4 on AVX2, 8 on AVX-512F.
#include "host/matrix/shifter.h"

#include "common/isa/lanes.h"

namespace {

// Each sums[i] totals history[i + k] * coefficients[k] over the live taps k, so history must be
// readable up to index n - 1 plus the largest live tap.
template <unsigned Width>
ISA_INLINE void RunShifterLanes(const quadfx::ShifterJob &job) {
    using Vec = typename isa::Lanes<Width>::Doubles;
    constexpr unsigned Group = 8;  // independent vectors of sums that hide the adds' latency
    const double *h = job.history;
    const double *c = job.coefficients;
    size_t i = 0;
    // Only whole blocks use the lanes: at Width 4 a block is 32 outputs, so n = 100 takes three
    // and leaves 4 to the scalar loop.
    for (; i + Group * Width <= job.n; i += Group * Width) {
        Vec sum[Group];
#pragma GCC unroll 8
        for (unsigned a = 0; a < Group; ++a) sum[a] = Vec{};
        // Every lane adds its products in live order, as the scalar loop does; another order could
        // change the rounding.
        for (uint32_t t = 0; t < job.liveCount; ++t) {
            const uint32_t k = job.live[t];
            const Vec tap = isa::Splat<Vec>(c[k]);
#pragma GCC unroll 8
            for (unsigned a = 0; a < Group; ++a) sum[a] = sum[a] + isa::Load<Vec>(h + i + a * Width + k) * tap;
        }
#pragma GCC unroll 8
        for (unsigned a = 0; a < Group; ++a) isa::Store(job.sums + i + a * Width, sum[a]);
    }
    for (; i < job.n; ++i) {
        double sum = 0.0;
        for (uint32_t t = 0; t < job.liveCount; ++t) sum += h[i + job.live[t]] * c[job.live[t]];
        job.sums[i] = sum;
    }
}

}  // namespace

void quadfx::ShifterSumsSse2(const ShifterJob &job) { RunShifterLanes<isa::Sse2Lanes>(job); }
// Needs a processor with AVX2, which the encoder's constructor checks before choosing it.
ISA_TARGET_AVX2 void quadfx::ShifterSumsAvx2(const ShifterJob &job) { RunShifterLanes<isa::Avx2Lanes>(job); }
ISA_TARGET_AVX512 void quadfx::ShifterSumsAvx512(const ShifterJob &job) { RunShifterLanes<isa::Avx512Lanes>(job); }
