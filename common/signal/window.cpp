// Window shapes for filter design.
#include <cmath>
#include <cstdlib>

#include "common/signal/signal.h"

namespace {

// The ten-digit constant the shapes are defined with, not the double's pi.
constexpr double ShapePi = 3.141592654;

// Sum of (x/2)^m / m! for m = 1..11, as a running power.
double SeriesSum(double x) {
    static const double kFactorials[11] = {1,      2,       6,        24,        120,     720,
                                           5040,   40320,   362880,   3628800,   39916800};
    const double half = x / 2;
    double term = half;
    double sum = 0;
    for (double factorial : kFactorials) {
        sum = sum + term / factorial;
        term = term * half;
    }
    return sum;
}

// w(i) of the symmetric kinds 0..8.
double SymmetricShape(uint8_t kind, uint32_t i, double count, double b, double beta) {
    const double di = i;
    switch (kind) {
        case WindowTriangle: return 2 * di / count;
        case WindowBlackman: return .42 - .5 * std::cos(2 * b * di) + .08 * std::cos(4 * b * di);
        case WindowHalfRamp: return di / count + .5;
        case WindowSine: return std::sin(b * di);
        case WindowSineSquared: return std::sin(b * di) * std::sin(b * di);
        case WindowSineRoot: return std::sqrt(std::sin(b * di));
        case WindowHamming: return .54 - .46 * std::cos(2 * b * di);
        case WindowHann: return .5 - .5 * std::cos(2 * b * di);
        default: {  // WindowSeriesRatio
            const double x = di / count;
            const double whole = SeriesSum(beta);
            // beta 0 would divide 0 by 0; take the ratio's limit there instead.
            if (whole == 0) return 2 * std::sqrt(x - x * x);
            return SeriesSum(2 * beta * std::sqrt(x - x * x)) / whole;
        }
    }
}

}  // namespace

double *MakeWindow(uint16_t count, uint8_t kind, const double *parameter) {
    // Zero-filled, so kinds without a shape never hand out stale memory.
    double *table = static_cast<double *>(std::calloc(count ? count : 1, sizeof(double)));
    if (!table) return nullptr;
    if (count == 1) {
        table[0] = 1;
        return table;
    }
    if (count == 2) {
        table[0] = table[1] = .5;
        return table;
    }
    const uint32_t half = count / 2;
    if (kind <= WindowSeriesRatio) {
        const double n = count;
        const double b = ShapePi / n;
        const double beta = (kind == WindowSeriesRatio && parameter) ? *parameter : 0;
        for (uint32_t i = 0; i < half; ++i) {
            const double w = SymmetricShape(kind, i, n, b, beta);
            table[i] = w;
            table[count - 1 - i] = w;
        }
        // An odd count leaves the middle entry to the formula at i = h.
        if (count % 2) table[half] = SymmetricShape(kind, half, n, b, beta);
    } else if (kind == WindowRectangle) {
        for (uint32_t i = 0; i < count; ++i) table[i] = 1;
    } else if (kind == WindowParabola) {
        // Placed around entry h; i runs to h itself so the outermost entries
        // (entry 0, and entry 2h of an odd count) get the formula's 0.
        const uint64_t nn = static_cast<uint64_t>(half) * half;
        for (uint32_t i = 0; i <= half; ++i) {
            const double w = 1 - static_cast<double>(static_cast<uint64_t>(i) * i) / static_cast<double>(nn);
            if (half - i < count) table[half - i] = w;
            if (half + i < count) table[half + i] = w;
        }
    }
    return table;
}
