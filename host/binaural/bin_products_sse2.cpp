// The spectral product sum, 2 bins at a time. Every x86-64 processor has
// SSE2.
#define QUADFX_SPECTRAL_KERNEL
#include "host/binaural/bin_products_lanes.inc"

void quadfx::SpectralSumSse2(const SpectralPair *pairs, size_t count, double *sum, size_t stride) {
    RunSpectralLanes<2>(pairs, count, sum, stride);
}
