// Inside the delay library only: four samples at a time in vector lanes.
// An expression written once as a template over D runs for one sample
// (D = double) and for four (D = Doubles); element by element the lanes do
// the same operations in the same order, so both give the same bits.
#ifndef QUADFX_DELAY_LANES_H
#define QUADFX_DELAY_LANES_H

#include <cstdint>
#include <cstring>

#include "common/isa/isa.h"

// Vector values pass only between always-inlined functions of the delay
// library, so the note that their calling convention differs between
// instruction sets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace delay_lanes {

#define DELAY_INLINE inline __attribute__((always_inline))

// The lane loops are written once (always inlined) and built twice, for
// AVX2 (DELAY_AVX2, never FMA) and for the baseline instruction set; the
// AVX2 build runs where the process's vector set includes it. The tests
// build the library once more with the baseline alone, so that both builds
// are checked whatever QUADFX_ISA says.
#define DELAY_AVX2 __attribute__((target("avx2")))

inline bool WideLanes() {
#ifdef QUADFX_DELAY_BASELINE_LANES
    return false;
#else
    return VectorIsaChosen() >= VectorIsaAvx2;
#endif
}

using Doubles = double __attribute__((vector_size(32)));
using Ints = int32_t __attribute__((vector_size(16)));
using Shorts = int16_t __attribute__((vector_size(8)));
constexpr uint32_t Lanes = 4;

template <class V, class T>
DELAY_INLINE V Load(const T *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V, class T>
DELAY_INLINE void Store(T *p, V v) {
    std::memcpy(p, &v, sizeof v);
}

template <class D>
DELAY_INLINE D Splat(double value) {
    return D{} + value;
}

// Clamped to the 16-bit range; the comparisons select, so lanes need no branch.
template <class D>
DELAY_INLINE D ClampSample(D v) {
    const D high = v > 32767.0 ? Splat<D>(32767.0) : v;
    return v < -32768.0 ? Splat<D>(-32768.0) : high;
}

// Clamped, then truncated toward zero.
DELAY_INLINE int16_t ToSample(double v) { return static_cast<int16_t>(static_cast<int32_t>(ClampSample(v))); }
DELAY_INLINE Shorts ToSample(Doubles v) {
    return __builtin_convertvector(__builtin_convertvector(ClampSample(v), Ints), Shorts);
}

DELAY_INLINE double ToDouble(int16_t v) { return v; }
// Widened to 32 bits first, which the vector units convert in one step.
DELAY_INLINE Doubles ToDouble(Shorts v) { return __builtin_convertvector(__builtin_convertvector(v, Ints), Doubles); }

}  // namespace delay_lanes

#endif
