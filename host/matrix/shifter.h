// Internal to the matrix decoder: the rear feed's shifter sums, built once
// per instruction set (shifter.cpp).
//
// sums[i] = sum over the live taps k, in increasing order, of
// history[i + k] x c[k], starting from 0.0: exactly the per-sample sum (the
// taps left out are zeros, whose products leave such a sum's bits alone).
// A vector holds Width neighbouring outputs, so each lane keeps its own sum
// in that order, one multiply and one add per term; only the outputs run in
// parallel, never the terms of one sum.
#ifndef QUADFX_MATRIX_SHIFTER_H
#define QUADFX_MATRIX_SHIFTER_H

#include <cstddef>
#include <cstdint>

namespace quadfx {

struct ShifterJob {
    const double *history;       // n + the filter's length - 1 values
    const double *coefficients;  // c[0..N-1]
    uint32_t taps;               // N
    const uint32_t *live;        // the taps with c[k] not zero, increasing
    uint32_t liveCount;
    double *sums;                // n outputs
    size_t n;
};

using ShifterKernel = void (*)(const ShifterJob &job);

void ShifterSumsPlain(const ShifterJob &job);
void ShifterSumsSse2(const ShifterJob &job);
void ShifterSumsAvx2(const ShifterJob &job);
void ShifterSumsAvx512(const ShifterJob &job);

}  // namespace quadfx

#endif
