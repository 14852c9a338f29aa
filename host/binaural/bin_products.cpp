// The spectral product sum: Width neighbouring bins a vector, 2 on SSE2, 4
// on AVX2, 8 on AVX-512F.
#include "host/binaural/bin_products.h"

#include "common/isa/lanes.h"

#include <utility>

namespace {

// Multiplies pairs of complex spectra bin by bin, adds up the products, and converts spectra
// between two layouts. The interleaved layout holds re, im, re, im; the split one holds real parts
// from index 0 and imaginary parts from index stride, so one vector load takes neighbouring bins
// of one kind. The sum reads and writes the split form, so split, sum and join must agree on
// stride. The templates hold the arithmetic once and the functions after them fix the lane width;
// nothing here checks the processor, so the caller picks the set.
template <unsigned Width>
ISA_INLINE void RunSpectralLanes(const quadfx::SpectralPair *pairs, size_t count, double *sum, size_t stride) {
    using Vec = typename isa::Lanes<Width>::Doubles;
    // Vectors summed together: enough independent sums to hide the adds'
    // latency, few enough to stay in registers.
    constexpr unsigned Group = Width >= 4 ? quadfx::SpectralStrideStep / Width : 4;
    const auto load = [](const double *p) ISA_INLINE_LAMBDA { return isa::Load<Vec>(p); };
    // Each pass handles Group * Width whole bins with no tail loop, so stride must be a multiple
    // of that: 4 * 2 = 8 bins on two lanes. With a stride of 12, the pass over bins 8 to 15 would
    // run from the real half into the imaginary one.
    for (size_t k = 0; k < stride; k += Group * Width) {
        Vec re[Group], im[Group];
#pragma GCC unroll 8
        // Starting from zero means sum is overwritten, not added to, and a count of 0 stores
        // zeros.
        for (unsigned a = 0; a < Group; ++a) re[a] = im[a] = Vec{};
        for (size_t j = 0; j < count; ++j) {
            const double *x = pairs[j].x + k, *h = pairs[j].h + k;
#pragma GCC unroll 8
            for (unsigned a = 0; a < Group; ++a) {
                const Vec xr = load(x + a * Width), xi = load(x + stride + a * Width);
                const Vec hr = load(h + a * Width), hi = load(h + stride + a * Width);
                // Plain complex product, neither side conjugated: (1 + 2i)(3 + 4i) adds 3 - 8 = -5
                // here and 4 + 6 = 10 to im.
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

// Lanes 0, 2, 4, ... (Offset 0) or 1, 3, 5, ... (Offset 1) of a then b.
template <class Vec, size_t Offset, size_t... I>
ISA_INLINE Vec Alternate(Vec a, Vec b, std::index_sequence<I...>) {
    // Shuffle indices run on from a into b. With four lanes, Offset 0 picks 0, 2, 4, 6, the real
    // parts of four interleaved bins, and Offset 1 picks their imaginary parts.
    return __builtin_shufflevector(a, b, (2 * I + Offset)...);
}
// Lane I / 2 of re (I even) or of im (I odd), for I from Offset on.
template <class Vec, size_t Offset, size_t... I>
ISA_INLINE Vec Pairs(Vec re, Vec im, std::index_sequence<I...>) {
    constexpr size_t W = sizeof...(I);
    // With W = 4, Offset 0 gives indices 0, 4, 1, 5 (re0, im0, re1, im1) and Offset 4 gives 2, 6,
    // 3, 7, the other two bins.
    return __builtin_shufflevector(re, im, ((I + Offset) % 2 == 0 ? (I + Offset) / 2 : W + (I + Offset) / 2)...);
}

template <unsigned Width>
ISA_INLINE void SplitLanes(const double *c, double *split, size_t bins, size_t stride) {
    size_t k = 0;
    if constexpr (Width > 1) {
        using Vec = typename isa::Lanes<Width>::Doubles;
        constexpr auto lanes = std::make_index_sequence<Width>();
        for (; k + Width <= bins; k += Width) {
            const Vec a = isa::Load<Vec>(c + 2 * k), b = isa::Load<Vec>(c + 2 * k + Width);
            isa::Store(split + k, Alternate<Vec, 0>(a, b, lanes));
            isa::Store(split + stride + k, Alternate<Vec, 1>(a, b, lanes));
        }
    }
    // Takes the bins left after the last full vector, or all of them at Width 1: 13 bins on four
    // lanes leave bin 12. Entries of split from bins up to stride are not written.
    for (; k < bins; ++k) {
        split[k] = c[2 * k];
        split[stride + k] = c[2 * k + 1];
    }
}

template <unsigned Width>
ISA_INLINE void JoinLanes(const double *split, double *c, size_t bins, size_t stride) {
    size_t k = 0;
    if constexpr (Width > 1) {
        using Vec = typename isa::Lanes<Width>::Doubles;
        constexpr auto lanes = std::make_index_sequence<Width>();
        for (; k + Width <= bins; k += Width) {
            const Vec re = isa::Load<Vec>(split + k), im = isa::Load<Vec>(split + stride + k);
            isa::Store(c + 2 * k, Pairs<Vec, 0>(re, im, lanes));
            isa::Store(c + 2 * k + Width, Pairs<Vec, Width>(re, im, lanes));
        }
    }
    for (; k < bins; ++k) {
        c[2 * k] = split[k];
        c[2 * k + 1] = split[stride + k];
    }
}

void SplitPlain(const double *c, double *split, size_t bins, size_t stride) { SplitLanes<1>(c, split, bins, stride); }
void JoinPlain(const double *split, double *c, size_t bins, size_t stride) { JoinLanes<1>(split, c, bins, stride); }
void SplitSse2(const double *c, double *split, size_t bins, size_t stride) {
    SplitLanes<isa::Sse2Lanes>(c, split, bins, stride);
}
void JoinSse2(const double *split, double *c, size_t bins, size_t stride) {
    JoinLanes<isa::Sse2Lanes>(split, c, bins, stride);
}
ISA_TARGET_AVX2 void SplitAvx2(const double *c, double *split, size_t bins, size_t stride) {
    SplitLanes<isa::Avx2Lanes>(c, split, bins, stride);
}
ISA_TARGET_AVX2 void JoinAvx2(const double *split, double *c, size_t bins, size_t stride) {
    JoinLanes<isa::Avx2Lanes>(split, c, bins, stride);
}
ISA_TARGET_AVX512 void SplitAvx512(const double *c, double *split, size_t bins, size_t stride) {
    SplitLanes<isa::Avx512Lanes>(c, split, bins, stride);
}
ISA_TARGET_AVX512 void JoinAvx512(const double *split, double *c, size_t bins, size_t stride) {
    JoinLanes<isa::Avx512Lanes>(split, c, bins, stride);
}

}  // namespace

quadfx::SpectrumCopies quadfx::SpectrumCopiesPlain() { return {SplitPlain, JoinPlain}; }
quadfx::SpectrumCopies quadfx::SpectrumCopiesSse2() { return {SplitSse2, JoinSse2}; }
quadfx::SpectrumCopies quadfx::SpectrumCopiesAvx2() { return {SplitAvx2, JoinAvx2}; }
quadfx::SpectrumCopies quadfx::SpectrumCopiesAvx512() { return {SplitAvx512, JoinAvx512}; }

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
