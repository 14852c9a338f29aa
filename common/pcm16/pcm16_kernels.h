// The conversions of one instruction set (private to common/pcm16).
#ifndef QUADFX_COMMON_PCM16_KERNELS_H
#define QUADFX_COMMON_PCM16_KERNELS_H

#include <cstddef>
#include <cstdint>

struct Pcm16Kernels {
    size_t (*fromFloat)(const float *in, int16_t *out, size_t n);
    size_t (*fromFloatPair)(const float *left, const float *right, int16_t *out, size_t frames);
    size_t (*fromDouble)(const double *in, double scale, int16_t *out, size_t n);
    size_t (*fromDoublePair)(const double *left, const double *right, int16_t *out, size_t frames);
    void (*toFloatPair)(const int16_t *in, float *left, float *right, size_t frames);
    size_t (*countFullScale)(const int16_t *in, size_t n);
};

// Each built from pcm16_loops.inc for its instruction set (pcm16_kernels.cpp).
extern const Pcm16Kernels kPcm16Sse2, kPcm16Avx2, kPcm16Avx512;

// The kernels' table in a file that includes pcm16_loops.inc.
#define PCM16_KERNELS(set)                                                                        \
    {set::FromFloat, set::FromFloatPair, set::FromDouble, set::FromDoublePair, set::ToFloatPair, \
     set::CountFullScale}

#endif
