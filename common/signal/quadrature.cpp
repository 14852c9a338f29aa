// The odd-length FIR 90-degree phase shifter: design and the per-sample sum.
#include <cmath>
#include <cstdlib>

#include "common/signal/signal.h"

bool QuadratureDesign(QuadratureFilter *filter) {
    const uint32_t taps = filter->taps;
    // The centre tap must land on an entry: an even length has no centre.
    if (taps % 2 == 0 || taps > 32767) return false;
    // The rising half of a window of twice the length.
    filter->windowTable = MakeWindow(static_cast<uint16_t>(2 * taps),
                                     static_cast<uint8_t>(filter->window.kind), &filter->window.parameter);
    if (!filter->windowTable) return false;
    filter->coefficients = static_cast<double *>(std::malloc(taps * sizeof(double)));
    if (!filter->coefficients) return false;
    filter->runs = static_cast<QuadratureRun *>(std::malloc(taps * sizeof(QuadratureRun)));
    if (!filter->runs) return false;
    MaskedRing &ring = filter->ring;
    ring.ringAlloc = MaskedRingAlloc(taps, &ring.ringBase, &ring.ringMask, &ring.ringBytes);
    if (!ring.ringAlloc) return false;
    const int32_t half = static_cast<int32_t>(taps / 2);
    for (int32_t i = -half; i <= half; ++i) {
        const int32_t j = half + i;
        if (i == 0) {
            filter->coefficients[j] = 0;
        } else {
            const double a = i * 3.141592653589793;
            filter->coefficients[j] = (1 - std::cos(a)) / a * filter->windowTable[j];
        }
    }
    QuadraturePlan(filter);
    return true;
}

// The block form sums only the taps whose coefficient is not zero. The others
// (every even distance from the centre, and the centre, in the designed
// filters) are exactly +0.0 or -0.0: their products are zeros, and adding a
// zero leaves the sum's bits alone, since the sum starts at +0.0 and,
// rounding to nearest, never becomes -0.0. Leaving them out halves the work
// without changing a bit. The live taps of a designed filter stand two apart
// in one long run, which the block form takes several taps a step.
void QuadraturePlan(QuadratureFilter *filter) {
    const double *c = filter->coefficients;
    uint32_t count = 0;
    for (uint32_t k = 0; k < filter->taps; ++k) {
        if (c[k] == 0) continue;
        QuadratureRun *last = count ? &filter->runs[count - 1] : nullptr;
        // (the run's last tap is then the live tap before k)
        if (last && last->first + 2u * last->length == k) {
            ++last->length;
        } else {
            filter->runs[count++] = QuadratureRun{static_cast<uint16_t>(k), 1};
        }
    }
    filter->runCount = count;
}

void QuadratureReset(QuadratureFilter *filter) {
    MaskedRing &ring = filter->ring;
    MaskedRingClear(ring.ringAlloc, ring.ringBytes, ring.ringBase, &ring.ringWrite);
}

void QuadratureRelease(QuadratureFilter *filter) {
    std::free(filter->windowTable);
    std::free(filter->coefficients);
    std::free(filter->runs);
    std::free(filter->ring.ringAlloc);
    filter->windowTable = nullptr;
    filter->coefficients = nullptr;
    filter->runs = nullptr;
    filter->runCount = 0;
    filter->ring.ringAlloc = nullptr;
    filter->ring.ringBase = nullptr;
    filter->ring.ringWrite = nullptr;
}

double QuadratureSum(const QuadratureFilter *filter) {
    const MaskedRing &ring = filter->ring;
    const uint32_t slotMask = ring.ringMask >> 1;
    const uint32_t write = static_cast<uint32_t>(ring.ringWrite - ring.ringBase);
    const uint32_t taps = filter->taps;
    uint32_t slot = write - taps;
    double sum = 0.0;
    for (uint32_t k = 0; k < taps; ++k, ++slot) {
        sum = sum + ring.ringBase[slot & slotMask] * filter->coefficients[k];
    }
    return sum;
}

void QuadratureBlockPlain(QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t n) {
    MaskedRing &ring = filter->ring;
    for (uint32_t i = 0; i < n; ++i) {
        *ring.ringWrite = rear[i];
        sums[i] = QuadratureSum(filter);
        ring.ringWrite = RingNext(ring.ringBase, ring.ringWrite, ring.ringMask);
    }
}
