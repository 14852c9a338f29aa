// Block form of the phase shifter. For now the per-sample form itself.
#include "common/signal/signal.h"

void QuadratureBlock(QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t n) {
    QuadratureBlockPlain(filter, rear, sums, n);
}
