// The spectral product sum, 8 bins at a time. Built with -mavx512f and never -mfma; run
// only where the processor has it.
#define QUADFX_SPECTRAL_KERNEL
#include "host/binaural/bin_products_lanes.inc"

void quadfx::SpectralSumAvx512(const SpectralPair *pairs, size_t count, double *sum, size_t stride) {
    RunSpectralLanes<8>(pairs, count, sum, stride);
}
