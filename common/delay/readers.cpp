// The four fractional delay readers and their forms over runs of samples.
#include <cmath>

#include "common/delay/delay.h"
#include "common/isa/lanes.h"

namespace {

constexpr double Pi = 3.141592653589793;

// Sample k of the ring, any k taken modulo the ring length.
inline double At(const int16_t *base, uint32_t mask, uint32_t k) { return base[k & (mask >> 1)]; }

inline double ClampSum(double sum) { return sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum); }

// Positions are never negative, so the cast truncates like floor.
inline double TruncatingAt(const int16_t *base, double p, uint32_t mask, uint32_t) {
    return At(base, mask, static_cast<uint32_t>(p));
}

inline double LinearAt(const int16_t *base, double p, uint32_t mask, uint32_t) {
    const uint32_t i = static_cast<uint32_t>(p);
    const double f = p - i;
    return At(base, mask, i) * (1 - f) + At(base, mask, i + 1) * f;
}

// The window of N samples starts N/2 below the integer part; its first index
// is formed as ring length + i - N/2 and wraps like any other.
inline uint32_t WindowStart(uint32_t i, uint32_t taps, uint32_t mask) {
    return (mask >> 1) + 1 + i - taps / 2;
}

inline double SincAt(const int16_t *base, double p, uint32_t mask, uint32_t taps) {
    if (taps == 0) return 0;
    const uint32_t i = static_cast<uint32_t>(p);
    const double f = p - i;
    const uint32_t first = WindowStart(i, taps, mask);
    const double offset = f + taps / 2;
    double sum = 0.0;
    for (uint32_t k = 0; k < taps; ++k) {
        // Distance of sample k from the position, formed anew for each sample
        // (not stepped down by pi); the sample at distance 0 counts whole, the
        // others as s x sin(pi x) / (pi x) in that order.
        const double x = offset - k;
        const double s = At(base, mask, first + k);
        if (x == 0) {
            sum = sum + s;
        } else {
            const double a = Pi * x;
            sum = sum + s * std::sin(a) / a;
        }
    }
    return ClampSum(sum);
}

inline double LagrangeAt(const int16_t *base, double p, uint32_t mask, uint32_t taps) {
    if (taps == 0) return 0;
    const uint32_t i = static_cast<uint32_t>(p);
    const double f = p - i;
    const uint32_t first = WindowStart(i, taps, mask);
    // The position measured from the window's first sample.
    const double x = f + taps / 2;
    double sum = 0.0;
    for (uint32_t k = 0; k < taps; ++k) {
        // The factors (x - m) / (k - m) multiplied up in the order of m.
        double weight = 1.0;
        for (uint32_t m = 0; m < taps; ++m) {
            if (m == k) continue;
            weight = weight * ((x - m) / (static_cast<double>(k) - static_cast<double>(m)));
        }
        sum = sum + At(base, mask, first + k) * weight;
    }
    return ClampSum(sum);
}

using ReadAt = double (*)(const int16_t *, double, uint32_t, uint32_t);

template <ReadAt Read>
void ReadSlice(const int16_t *base, uint32_t mask, uint32_t taps, uint32_t write, const double *delays,
               double *values, uint32_t n) {
    const uint32_t ringBytes = mask + 1;
    const uint32_t slotMask = mask >> 1;
    for (uint32_t k = 0; k < n; ++k) {
        const double position = DelayPosition((write + k) & slotMask, delays[k], ringBytes);
        values[k] = Read(base, position, mask, taps);
    }
}

// The linear reader over up to RunPiece samples. The positions, integer
// parts and fractions are formed in lanes exactly as LinearAt forms them.
// When the integer parts are consecutive around the ring (as they are for a
// steady delay), the samples they read are one stretch of the ring, or two
// where it passes the ring's end, widened once; otherwise each is fetched by
// its index.
constexpr uint32_t RunPiece = 512;

template <uint32_t W>
ISA_INLINE void ReadLinearPiece(const int16_t *base, uint32_t mask, uint32_t write, const double *delays,
                                double *values, uint32_t n) {
    using namespace isa;
    using Doubles = typename Lanes<W>::Doubles;
    using Ints = typename Lanes<W>::Ints;
    using Shorts = typename Lanes<W>::Shorts;
    if (n == 0) return;
    const uint32_t slotMask = mask >> 1;
    const double slots = static_cast<double>((mask + 1) / 2);
    int32_t index[RunPiece];
    double frac[RunPiece];
    double stretch[RunPiece + W];
    uint32_t k = 0;
    for (; k + W <= n; k += W) {
        const Ints w = (Iota<Ints>() + static_cast<int32_t>(write + k)) & static_cast<int32_t>(slotMask);
        Doubles p = __builtin_convertvector(w, Doubles) - Load<Doubles>(delays + k);
        p = p < 0.0 ? p + slots : p;
        const Ints i = __builtin_convertvector(p, Ints);
        Store(index + k, i);
        Store(frac + k, p - __builtin_convertvector(i, Doubles));
    }
    for (; k < n; ++k) {
        const double p = DelayPosition((write + k) & slotMask, delays[k], mask + 1);
        const uint32_t i = static_cast<uint32_t>(p);
        index[k] = static_cast<int32_t>(i);
        frac[k] = p - i;
    }

    // Consecutive modulo the ring: a stretch that runs over the ring's end
    // continues at its start.
    const int32_t first = index[0];
    const int32_t ringMask = static_cast<int32_t>(slotMask);
    Ints apart = {};
    k = 0;
    for (; k + W <= n; k += W)
        apart |= (Load<Ints>(index + k) - (Iota<Ints>() + (first + static_cast<int32_t>(k)))) & ringMask;
    int32_t stray = 0;
    for (uint32_t j = 0; j < W; ++j) stray |= apart[j];
    for (; k < n; ++k) stray |= (index[k] - (first + static_cast<int32_t>(k))) & ringMask;

    const uint32_t ringSlots = slotMask + 1;
    if (stray == 0 && first >= 0 && n + 1 <= ringSlots) {
        // Samples first .. first + n of the ring, each widened once: up to
        // the ring's end, then on from its start.
        const auto widen = [](const int16_t *from, double *to, uint32_t count) ISA_INLINE_LAMBDA {
            uint32_t j = 0;
            for (; j + W <= count; j += W) Store(to + j, ToDouble(Load<Shorts>(from + j)));
            for (; j < count; ++j) to[j] = from[j];
        };
        const uint32_t toEnd = ringSlots - static_cast<uint32_t>(first);
        const uint32_t head = n + 1 < toEnd ? n + 1 : toEnd;
        widen(base + first, stretch, head);
        widen(base, stretch + head, n + 1 - head);
        k = 0;
        for (; k + W <= n; k += W) {
            const Doubles f = Load<Doubles>(frac + k);
            Store(values + k, Load<Doubles>(stretch + k) * (1.0 - f) + Load<Doubles>(stretch + k + 1) * f);
        }
        for (; k < n; ++k) values[k] = stretch[k] * (1 - frac[k]) + stretch[k + 1] * frac[k];
    } else {
        for (k = 0; k < n; ++k) {
            const uint32_t i = static_cast<uint32_t>(index[k]);
            values[k] = At(base, mask, i) * (1 - frac[k]) + At(base, mask, i + 1) * frac[k];
        }
    }
}

template <uint32_t W>
ISA_INLINE void ReadLinearPieces(const int16_t *base, uint32_t mask, uint32_t write, const double *delays,
                                 double *values, uint32_t n) {
    for (uint32_t k = 0; k < n; k += RunPiece)
        ReadLinearPiece<W>(base, mask, write + k, delays + k, values + k, n - k < RunPiece ? n - k : RunPiece);
}

// Eight lanes with AVX-512F, four with AVX2 and (as SSE2 pairs) the baseline.
ISA_TARGET_AVX512 void ReadLinearRunAvx512(const int16_t *base, uint32_t mask, uint32_t, uint32_t write,
                                           const double *delays, double *values, uint32_t n) {
    ReadLinearPieces<isa::Avx512Lanes>(base, mask, write, delays, values, n);
}

ISA_TARGET_AVX2 void ReadLinearRunAvx2(const int16_t *base, uint32_t mask, uint32_t, uint32_t write,
                                       const double *delays, double *values, uint32_t n) {
    ReadLinearPieces<isa::Avx2Lanes>(base, mask, write, delays, values, n);
}

void ReadLinearRunSse2(const int16_t *base, uint32_t mask, uint32_t, uint32_t write, const double *delays,
                       double *values, uint32_t n) {
    ReadLinearPieces<isa::Avx2Lanes>(base, mask, write, delays, values, n);
}

}  // namespace

double ReadTruncating(const int16_t *base, const double *position, uint32_t mask, uint32_t taps) {
    return TruncatingAt(base, *position, mask, taps);
}

double ReadLinear(const int16_t *base, const double *position, uint32_t mask, uint32_t taps) {
    return LinearAt(base, *position, mask, taps);
}

double ReadSinc(const int16_t *base, const double *position, uint32_t mask, uint32_t taps) {
    return SincAt(base, *position, mask, taps);
}

double ReadLagrange(const int16_t *base, const double *position, uint32_t mask, uint32_t taps) {
    return LagrangeAt(base, *position, mask, taps);
}

DelayReader DelayReaderOf(uint8_t kind) {
    switch (kind) {
        case Linear: return ReadLinear;
        case Sinc: return ReadSinc;
        case Lagrange: return ReadLagrange;
        default: return ReadTruncating;
    }
}

DelaySliceReader DelaySliceReaderOf(uint8_t kind) {
    switch (kind) {
        case Linear: return IsaPick<DelaySliceReader>(ReadLinearRunSse2, ReadLinearRunAvx2, ReadLinearRunAvx512);
        case Sinc: return ReadSlice<SincAt>;
        case Lagrange: return ReadSlice<LagrangeAt>;
        default: return ReadSlice<TruncatingAt>;
    }
}

uint32_t DelayReachAbove(uint8_t kind, uint32_t taps) {
    switch (kind) {
        case Linear: return 1;
        case Sinc:
        case Lagrange: return taps == 0 ? 0 : taps - 1 - taps / 2;
        default: return 0;
    }
}
