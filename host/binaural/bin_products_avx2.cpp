// The spectral product sum, 4 bins at a time. Built with -mavx2 and never -mfma; run
// only where the processor has it.
#define QUADFX_SPECTRAL_KERNEL
#include "host/binaural/bin_products_lanes.inc"

void quadfx::SpectralSumAvx2(const SpectralPair *pairs, size_t count, double *sum, size_t stride) {
    RunSpectralLanes<4>(pairs, count, sum, stride);
}
