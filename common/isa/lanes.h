// The vector kit of the fast forms: lane types of W doubles, 32-bit and
// 16-bit integers, the always-inlined helpers over them, and the one way a
// fast form is built per instruction set and chosen at run time.
//
// An expression written once as a template over its lane type runs for one
// sample (W = 1, plain scalars) and for W samples (GCC vector extensions);
// element by element the lanes do the same operations in the same order, so
// every width gives the same bits.
//
// Building per instruction set: a kernel is an always-inlined template,
// instantiated inside three entry points, one plain (SSE2, every x86-64
// machine), one marked ISA_TARGET_AVX2 and one ISA_TARGET_AVX512, all in
// the same file (or plain functions, once per set, inside ISA_REGION_*);
// IsaPick takes the one of the process's vector set. The
// target attribute reaches only the inlined body, so nothing compiled for a
// wider set can stand in for a plain function elsewhere (with per-file -m
// flags every inline function of a header, library ones included, would be
// compiled wide in that file and the linker could keep that copy for all).
// No set includes FMA, and the build forbids contraction: products and sums
// stay separate roundings.
#ifndef QUADFX_ISA_LANES_H
#define QUADFX_ISA_LANES_H

#include <cstdint>
#include <type_traits>

#include "common/isa/isa.h"

// Vector values pass only between always-inlined functions, so the note that
// their calling convention differs between instruction sets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#define ISA_INLINE inline __attribute__((always_inline))
#define ISA_INLINE_LAMBDA __attribute__((always_inline))
#define ISA_TARGET_AVX2 __attribute__((target("avx2")))
#ifdef QUADFX_WIDE_LANES_ON_AVX2  // the check build (see the top CMakeLists.txt)
#define ISA_TARGET_AVX512 __attribute__((target("avx2")))
#define ISA_REGION_AVX512 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#else
#define ISA_TARGET_AVX512 __attribute__((target("avx512f")))
#define ISA_REGION_AVX512 _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f\")")
#endif
// The same for code written as plain functions of one set: every function
// defined between ISA_REGION_AVX2 (or ISA_REGION_AVX512) and ISA_REGION_END
// carries that target, as if each were marked; the headers it needs go
// before the region.
#define ISA_REGION_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define ISA_REGION_END _Pragma("GCC pop_options")

namespace isa {

// The lane types of W lanes (2, 4, 8, 16): doubles, floats, 32-bit integers
// signed and unsigned, 16-bit samples; one lane is the plain scalars. (Member
// typedefs: GCC applies a vector size that depends on a template parameter
// to a typedef, not to an alias.)
template <uint32_t W>
struct Lanes {
    typedef double Doubles __attribute__((vector_size(W * sizeof(double))));
    typedef float Floats __attribute__((vector_size(W * sizeof(float))));
    typedef int32_t Ints __attribute__((vector_size(W * sizeof(int32_t))));
    typedef uint32_t Indices __attribute__((vector_size(W * sizeof(uint32_t))));
    typedef int16_t Shorts __attribute__((vector_size(W * sizeof(int16_t))));
};
template <>
struct Lanes<1> {
    using Doubles = double;
    using Floats = float;
    using Ints = int32_t;
    using Indices = uint32_t;
    using Shorts = int16_t;
};

// Lanes of a value: 1 for a scalar.
template <class V>
constexpr uint32_t LaneCountOf() {
    if constexpr (std::is_arithmetic_v<V>) {
        return 1;
    } else {
        return sizeof(V) / sizeof(V{}[0]);
    }
}
template <class V>
constexpr uint32_t LaneCount = LaneCountOf<V>();

// Lanes of each instruction set's registers of doubles.
constexpr uint32_t Sse2Lanes = 2;
constexpr uint32_t Avx2Lanes = 4;
constexpr uint32_t Avx512Lanes = 8;

template <class V, class T>
ISA_INLINE V Load(const T *p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// The same from an address aligned to the whole vector, which lets a baseline
// instruction take the value straight from memory.
template <class V, class T>
ISA_INLINE V LoadAligned(const T *p) {
    V v;
    __builtin_memcpy(&v, __builtin_assume_aligned(p, sizeof v), sizeof v);
    return v;
}

template <class T, class V>
ISA_INLINE void Store(T *p, V v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// 0, 1, ..., W-1.
template <class V>
ISA_INLINE V Iota() {
    V v;
    for (uint32_t i = 0; i < LaneCount<V>; ++i) v[i] = static_cast<decltype(+v[0])>(i);
    return v;
}

// value in every lane (or the value itself), as +0.0 + value: -0.0 becomes
// +0.0, as the lane forms have always formed it.
template <class D>
ISA_INLINE D Splat(double value) {
    return D{} + value;
}

// value in every lane, bit for bit (-0.0 stays -0.0); one broadcast.
template <class D>
ISA_INLINE D Broadcast(double value) {
    D v;
    for (uint32_t i = 0; i < LaneCount<D>; ++i) v[i] = value;
    return v;
}

// A conversion of one value or of W lanes: toward zero, exact or narrowing
// as the C++ conversion of one value is.
template <class To, class From>
ISA_INLINE To Convert(From v) {
    if constexpr (std::is_arithmetic_v<From>) {
        return static_cast<To>(v);
    } else {
        return __builtin_convertvector(v, To);
    }
}

// 16-bit samples as doubles, through 32 bits (which the vector units convert
// in one step); exact.
template <class S>
ISA_INLINE auto ToDouble(S v) {
    using L = Lanes<LaneCount<S>>;
    return Convert<typename L::Doubles>(Convert<typename L::Ints>(v));
}

// Clamped to the 16-bit range; the comparisons select, so lanes need no
// branch, and NaN passes through.
template <class D>
ISA_INLINE D Saturate16(D v) {
    const D low = v < -32768.0 ? Splat<D>(-32768.0) : v;
    return v > 32767.0 ? Splat<D>(32767.0) : low;
}

// Truncated toward zero to 16 bits, through 32; the value is already within
// the 16-bit range (Saturate16).
template <class D>
ISA_INLINE auto Truncate16(D v) {
    using L = Lanes<LaneCount<D>>;
    return Convert<typename L::Shorts>(Convert<typename L::Ints>(v));
}

// Clamped, then truncated: a double as a 16-bit sample.
template <class D>
ISA_INLINE auto ToSample(D v) {
    return Truncate16(Saturate16(v));
}

// W vectors of W doubles turned W x W: element i of r[j] becomes element j
// of r[i] (W = 2, 4 or 8).
template <class D>
ISA_INLINE void Transpose(D (&r)[2]) {
    const D a = __builtin_shufflevector(r[0], r[1], 0, 2);
    r[1] = __builtin_shufflevector(r[0], r[1], 1, 3);
    r[0] = a;
}

template <class D>
ISA_INLINE void Transpose(D (&r)[4]) {
    const D ab0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
    const D ab1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
    const D cd0 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
    const D cd1 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
    r[0] = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);
    r[2] = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    r[3] = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
}

template <class D>
ISA_INLINE void Transpose(D (&r)[8]) {
    // pairs: t[2m] = elements 0, 2, 4, 6 of rows 2m and 2m+1 interleaved, t[2m+1] the odd ones
    D t[8];
#pragma GCC unroll 4
    for (uint32_t m = 0; m < 4; ++m) {
        t[2 * m] = __builtin_shufflevector(r[2 * m], r[2 * m + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        t[2 * m + 1] = __builtin_shufflevector(r[2 * m], r[2 * m + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    // fours: u[4h] = elements 0 and 4 of rows 4h .. 4h+3, u[4h+1] 2 and 6, u[4h+2] 1 and 5, u[4h+3] 3 and 7
    D u[8];
#pragma GCC unroll 2
    for (uint32_t h = 0; h < 2; ++h) {
        u[4 * h] = __builtin_shufflevector(t[4 * h], t[4 * h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[4 * h + 1] = __builtin_shufflevector(t[4 * h], t[4 * h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[4 * h + 2] = __builtin_shufflevector(t[4 * h + 1], t[4 * h + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[4 * h + 3] = __builtin_shufflevector(t[4 * h + 1], t[4 * h + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    r[0] = __builtin_shufflevector(u[0], u[4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[4] = __builtin_shufflevector(u[0], u[4], 4, 5, 6, 7, 12, 13, 14, 15);
    r[2] = __builtin_shufflevector(u[1], u[5], 0, 1, 2, 3, 8, 9, 10, 11);
    r[6] = __builtin_shufflevector(u[1], u[5], 4, 5, 6, 7, 12, 13, 14, 15);
    r[1] = __builtin_shufflevector(u[2], u[6], 0, 1, 2, 3, 8, 9, 10, 11);
    r[5] = __builtin_shufflevector(u[2], u[6], 4, 5, 6, 7, 12, 13, 14, 15);
    r[3] = __builtin_shufflevector(u[3], u[7], 0, 1, 2, 3, 8, 9, 10, 11);
    r[7] = __builtin_shufflevector(u[3], u[7], 4, 5, 6, 7, 12, 13, 14, 15);
}

}  // namespace isa

namespace {

// The entry point of the process's vector set (VectorIsaChosen) among a fast
// form's three. A file built with QUADFX_ISA_BASELINE_ONLY (a test's second
// build of a library) always takes the plain one. File-local, so that both
// builds can share a program.
template <class Entry>
ISA_INLINE Entry IsaPick(Entry sse2, [[maybe_unused]] Entry avx2, [[maybe_unused]] Entry avx512) {
#ifdef QUADFX_ISA_BASELINE_ONLY
    return sse2;
#else
    switch (VectorIsaChosen()) {
        case VectorIsaAvx512: return avx512;
        case VectorIsaAvx2: return avx2;
        default: return sse2;
    }
#endif
}

}  // namespace

#endif
