// Internal to the binaural renderer: the spectral product sum, built once
// per instruction set (bin_products.cpp).
//
// For every bin k of split complex spectra (real parts, then imaginary), the
// sum over the pairs j in order, starting from 0.0:
//   sumRe[k] = sumRe[k] + (x_j,Re[k] h_j,Re[k] - x_j,Im[k] h_j,Im[k])
//   sumIm[k] = sumIm[k] + (x_j,Re[k] h_j,Im[k] + x_j,Im[k] h_j,Re[k])
// Bins are independent, so a vector of neighbouring bins gives each bin the
// same operations in the same order as one bin at a time: the same bits. A
// few vectors of bins are summed over all pairs in registers at a time.
#ifndef QUADFX_BINAURAL_BIN_PRODUCTS_H
#define QUADFX_BINAURAL_BIN_PRODUCTS_H

#include <cstddef>

namespace quadfx {

struct SpectralPair {
    const double *x, *h;
};

// stride: values per part, a multiple of SpectralStrideStep.
using SpectralKernel = void (*)(const SpectralPair *pairs, size_t count, double *sum, size_t stride);
constexpr size_t SpectralStrideStep = 16;

void SpectralSumPlain(const SpectralPair *pairs, size_t count, double *sum, size_t stride);
void SpectralSumSse2(const SpectralPair *pairs, size_t count, double *sum, size_t stride);
void SpectralSumAvx2(const SpectralPair *pairs, size_t count, double *sum, size_t stride);
void SpectralSumAvx512(const SpectralPair *pairs, size_t count, double *sum, size_t stride);

// FFTW's bins, interleaved (re, im, re, im, ...), into a split spectrum of
// this stride (Split), and back (Join); bins of them. Copies, so every form
// gives the same values.
using SpectrumCopy = void (*)(const double *from, double *to, size_t bins, size_t stride);
struct SpectrumCopies {
    SpectrumCopy split, join;
};
SpectrumCopies SpectrumCopiesPlain();
SpectrumCopies SpectrumCopiesSse2();
SpectrumCopies SpectrumCopiesAvx2();
SpectrumCopies SpectrumCopiesAvx512();

}  // namespace quadfx

#endif
