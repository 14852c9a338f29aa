// The steered decoder's per-frame loops, W neighbouring frames a vector: 2
// on SSE2, 4 on AVX2, 8 on AVX-512F, and one at a time in the plain form;
// the covariance's four feeds in one vector of four in the vector forms.
#include "host/matrix/steering_frames.h"

#include <algorithm>

#include "common/isa/lanes.h"
#include "host/matrix/steering.h"

namespace {

using quadfx::SteeringFrames;

// body(i, zero) for frames i, i + W, ... while W of them remain, zero a
// vector of W lanes of +0.0, then for the rest one at a time, zero 0.0.
template <unsigned W, class Body>
ISA_INLINE void ForFrames(size_t n, Body &&body) {
    size_t i = 0;
    if constexpr (W > 1) {
        using V = typename isa::Lanes<W>::Doubles;
        for (; i + W <= n; i += W) body(i, V{});
    }
    for (; i < n; ++i) body(i, 0.0);
}

// The covariance sums of the feeds high-passed, frame after frame.
ISA_INLINE void CovariancePlain(SteeringFrames &s, const double *const *f, size_t n) {
    const double a = s.highPass;
    double in0 = s.last[0], in1 = s.last[1], in2 = s.last[2], in3 = s.last[3];
    double e0 = s.high[0], e1 = s.high[1], e2 = s.high[2], e3 = s.high[3];
    std::array<double, 10> &sums = s.blockSums;
    double s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3], s4 = sums[4], s5 = sums[5], s6 = sums[6],
           s7 = sums[7], s8 = sums[8], s9 = sums[9];
    for (size_t i = 0; i < n; ++i) {
        e0 = a * (e0 + (f[0][i] - in0));
        e1 = a * (e1 + (f[1][i] - in1));
        e2 = a * (e2 + (f[2][i] - in2));
        e3 = a * (e3 + (f[3][i] - in3));
        in0 = f[0][i], in1 = f[1][i], in2 = f[2][i], in3 = f[3][i];
        s0 += e0 * e0;
        s1 += e1 * e1;
        s2 += e2 * e2;
        s3 += e3 * e3;
        s4 += e0 * e1;
        s5 += e0 * e2;
        s6 += e0 * e3;
        s7 += e1 * e2;
        s8 += e1 * e3;
        s9 += e2 * e3;
    }
    s.high = {e0, e1, e2, e3};
    s.last = {in0, in1, in2, in3};
    sums = {s0, s1, s2, s3, s4, s5, s6, s7, s8, s9};
}

// The same with the four feeds side by side: e e gives the four powers,
// e times e turned by one 01 12 23 30, turned by two 02 13 (and those
// again); a product of two values is the same whichever comes first.
ISA_INLINE void CovarianceLanes(SteeringFrames &s, const double *const *f, size_t n) {
    using V = isa::Lanes<4>::Doubles;
    const double a = s.highPass;
    std::array<double, 10> &sums = s.blockSums;
    V in = isa::Load<V>(s.last.data()), e = isa::Load<V>(s.high.data());
    V powers = {sums[0], sums[1], sums[2], sums[3]};
    V byOne = {sums[4], sums[7], sums[9], sums[6]};
    V byTwo = {sums[5], sums[8], 0.0, 0.0};
    for (size_t i = 0; i < n; ++i) {
        const V x = {f[0][i], f[1][i], f[2][i], f[3][i]};
        e = a * (e + (x - in));
        in = x;
        powers = powers + e * e;
        byOne = byOne + e * __builtin_shufflevector(e, e, 1, 2, 3, 0);
        byTwo = byTwo + e * __builtin_shufflevector(e, e, 2, 3, 0, 1);
    }
    isa::Store(s.high.data(), e);
    isa::Store(s.last.data(), in);
    sums = {powers[0], powers[1], powers[2], powers[3], byOne[0], byTwo[0], byOne[3], byOne[1], byTwo[1], byOne[2]};
}

template <unsigned W>
ISA_INLINE void RunFrames(SteeringFrames &s, const double *const *feeds, size_t at, size_t n, double *const *out) {
    const quadfx::SteeringLayout &layout = *s.layout;
    const double *f[4] = {feeds[0] + at, feeds[1] + at, feeds[2] + at, feeds[3] + at};
    const double *w = s.weights.data() + s.fill;
    double *dominant = s.dominant.data(), *share = s.share.data();
    std::array<double, 4> alongFrom, alongChange;
    for (int c = 0; c < 4; ++c) {
        alongFrom[c] = s.previous.along[c];
        alongChange[c] = s.now.along[c] - s.previous.along[c];
    }
    const double shareFrom = s.previous.passive, shareChange = s.now.passive - s.previous.passive;
    ForFrames<W>(n, [&](size_t i, auto zero) ISA_INLINE_LAMBDA {
        using V = decltype(zero);
        const V wi = isa::Load<V>(w + i);
        V sum = zero;
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) sum = sum + (alongFrom[c] + alongChange[c] * wi) * isa::Load<V>(f[c] + i);
        isa::Store(dominant + i, sum);
        isa::Store(share + i, shareFrom + shareChange * wi);
    });
    const bool delayed = layout.rearDelay > 0;
    for (unsigned o = 0; o < layout.outputs; ++o) {
        double *dst = out[o] + at;
        const double from = s.previous.gains[o], change = s.now.gains[o] - s.previous.gains[o];
        if (from == 0 && change == 0)  // an output the dominant part does not reach: most of them
            std::fill(dst, dst + n, 0.0);
        else
            ForFrames<W>(n, [&](size_t i, auto zero) ISA_INLINE_LAMBDA {
                using V = decltype(zero);
                isa::Store(dst + i, (from + change * isa::Load<V>(w + i)) * isa::Load<V>(dominant + i));
            });
        for (int c = 0; c < 4; ++c) {
            const double p = layout.passive[o][c];
            if (p == 0 || (c == quadfx::DecodedRear && delayed)) continue;
            const double *fc = f[c];
            ForFrames<W>(n, [&](size_t i, auto zero) ISA_INLINE_LAMBDA {
                using V = decltype(zero);
                isa::Store(dst + i, isa::Load<V>(dst + i) + isa::Load<V>(share + i) * (p * isa::Load<V>(fc + i)));
            });
        }
    }
    if (delayed) {
        // The share of the rear feed into the ring; what comes out, the
        // share of rearLength frames before, takes its place in share. A
        // stretch up to the ring's end touches each slot once.
        for (size_t done = 0; done < n;) {
            const size_t m = std::min(n - done, s.rearLength - s.rearAt);
            double *ring = s.rearLine + s.rearAt, *part = share + done;
            const double *rear = f[3] + done;
            ForFrames<W>(m, [&](size_t i, auto zero) ISA_INLINE_LAMBDA {
                using V = decltype(zero);
                const V late = isa::Load<V>(ring + i);
                isa::Store(ring + i, isa::Load<V>(part + i) * isa::Load<V>(rear + i));
                isa::Store(part + i, late);
            });
            s.rearAt = s.rearAt + m == s.rearLength ? 0 : s.rearAt + m;
            done += m;
        }
        for (unsigned o = 0; o < layout.outputs; ++o) {
            const double p = layout.passive[o][quadfx::DecodedRear];
            if (p == 0) continue;
            double *dst = out[o] + at;
            ForFrames<W>(n, [&](size_t i, auto zero) ISA_INLINE_LAMBDA {
                using V = decltype(zero);
                isa::Store(dst + i, isa::Load<V>(dst + i) + p * isa::Load<V>(share + i));
            });
        }
    }
    if constexpr (W == 1)
        CovariancePlain(s, f, n);
    else
        CovarianceLanes(s, f, n);
}

}  // namespace

void quadfx::SteeringFramesPlain(SteeringFrames &s, const double *const *feeds, size_t at, size_t n,
                                 double *const *out) {
    RunFrames<1>(s, feeds, at, n, out);
}
void quadfx::SteeringFramesSse2(SteeringFrames &s, const double *const *feeds, size_t at, size_t n,
                                double *const *out) {
    RunFrames<isa::Sse2Lanes>(s, feeds, at, n, out);
}
ISA_TARGET_AVX2 void quadfx::SteeringFramesAvx2(SteeringFrames &s, const double *const *feeds, size_t at, size_t n,
                                                double *const *out) {
    RunFrames<isa::Avx2Lanes>(s, feeds, at, n, out);
}
ISA_TARGET_AVX512 void quadfx::SteeringFramesAvx512(SteeringFrames &s, const double *const *feeds, size_t at,
                                                    size_t n, double *const *out) {
    RunFrames<isa::Avx512Lanes>(s, feeds, at, n, out);
}

quadfx::SteeringFramesKernel quadfx::SteeringFramesFor(VectorIsa isa) {
    static constexpr SteeringFramesKernel kernels[VectorIsaCount] = {SteeringFramesSse2, SteeringFramesAvx2,
                                                                     SteeringFramesAvx512};
    return VectorIsaSupported(isa) ? kernels[isa] : SteeringFramesPlain;
}
