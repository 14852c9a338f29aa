// The spectral product sum: Width neighbouring bins a vector, 2 on SSE2, 4
// on AVX2, 8 on AVX-512F.
#include "host/binaural/bin_products.h"

#include "common/isa/lanes.h"

namespace {

template <unsigned Width>
ISA_INLINE void RunSpectralLanes(const quadfx::SpectralPair *pairs, size_t count, double *sum, size_t stride) {
    using Vec = typename isa::Lanes<Width>::Doubles;
    // Vectors summed together: enough independent sums to hide the adds'
    // latency, few enough to stay in registers.
    constexpr unsigned Group = Width >= 4 ? quadfx::SpectralStrideStep / Width : 4;
    const auto load = [](const double *p) ISA_INLINE_LAMBDA { return isa::Load<Vec>(p); };
    for (size_t k = 0; k < stride; k += Group * Width) {
        Vec re[Group], im[Group];
#pragma GCC unroll 8
        for (unsigned a = 0; a < Group; ++a) re[a] = im[a] = Vec{};
        for (size_t j = 0; j < count; ++j) {
            const double *x = pairs[j].x + k, *h = pairs[j].h + k;
#pragma GCC unroll 8
            for (unsigned a = 0; a < Group; ++a) {
                const Vec xr = load(x + a * Width), xi = load(x + stride + a * Width);
                const Vec hr = load(h + a * Width), hi = load(h + stride + a * Width);
                re[a] = re[a] + (xr * hr - xi * hi);
                im[a] = im[a] + (xr * hi + xi * hr);
            }
        }
#pragma GCC unroll 8
        for (unsigned a = 0; a < Group; ++a) {
            isa::Store(sum + k + a * Width, re[a]);
            isa::Store(sum + stride + k + a * Width, im[a]);
        }
    }
}

}  // namespace

void quadfx::SpectralSumSse2(const SpectralPair *pairs, size_t count, double *sum, size_t stride) {
    RunSpectralLanes<isa::Sse2Lanes>(pairs, count, sum, stride);
}
ISA_TARGET_AVX2 void quadfx::SpectralSumAvx2(const SpectralPair *pairs, size_t count, double *sum, size_t stride) {
    RunSpectralLanes<isa::Avx2Lanes>(pairs, count, sum, stride);
}
ISA_TARGET_AVX512 void quadfx::SpectralSumAvx512(const SpectralPair *pairs, size_t count, double *sum,
                                                 size_t stride) {
    RunSpectralLanes<isa::Avx512Lanes>(pairs, count, sum, stride);
}
