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
#define DELAY_INLINE_LAMBDA __attribute__((always_inline))

// The lane loops are written once (always inlined) over a lane count and
// built three times: eight lanes for AVX-512F (DELAY_AVX512), four for AVX2
// (DELAY_AVX2) and four as SSE2 pairs for the baseline, never with FMA. The
// process's vector set (VectorIsaChosen) picks one. The tests build the
// library once more with the baseline alone, so that it is checked whatever
// QUADFX_ISA says.
#define DELAY_AVX512 __attribute__((target("avx512f")))
#define DELAY_AVX2 __attribute__((target("avx2")))

inline VectorIsa LaneSet() {
#ifdef QUADFX_DELAY_BASELINE_LANES
    return VectorIsaSse2;
#else
    return VectorIsaChosen();
#endif
}

// The lane types of W lanes. (Spelled out per width: a vector size that
// depends on a template parameter is not applied to an alias.)
template <uint32_t W>
struct LaneTypes;
template <>
struct LaneTypes<8> {
    using Doubles = double __attribute__((vector_size(64)));
    using Ints = int32_t __attribute__((vector_size(32)));
    using Shorts = int16_t __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<4> {
    using Doubles = double __attribute__((vector_size(32)));
    using Ints = int32_t __attribute__((vector_size(16)));
    using Shorts = int16_t __attribute__((vector_size(8)));
};

// Lane counts: 8 with AVX-512F, 4 with AVX2 and (as SSE2 pairs) the baseline.
constexpr uint32_t WidestLanes = 8;
constexpr uint32_t Lanes = 4;

// 0, 1, ..., W-1 (W = lanes of V).
template <class V>
DELAY_INLINE V Iota() {
    V v;
    for (uint32_t i = 0; i < sizeof(V) / sizeof(v[0]); ++i) v[i] = static_cast<decltype(+v[0])>(i);
    return v;
}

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
template <class D>
DELAY_INLINE auto ToSample(D v) {
    using L = LaneTypes<sizeof(D) / sizeof(double)>;
    return __builtin_convertvector(__builtin_convertvector(ClampSample(v), typename L::Ints), typename L::Shorts);
}

DELAY_INLINE double ToDouble(int16_t v) { return v; }
// Widened to 32 bits first, which the vector units convert in one step.
template <class S>
DELAY_INLINE auto ToDouble(S v) {
    using L = LaneTypes<sizeof(S) / sizeof(int16_t)>;
    return __builtin_convertvector(__builtin_convertvector(v, typename L::Ints), typename L::Doubles);
}

}  // namespace delay_lanes

#endif
