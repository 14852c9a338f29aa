// The conversions built for avx2.
#define PCM16_SET pcm16_avx2
#define PCM16_FLOATS 8
#include "common/pcm16/pcm16_loops.inc"
#include "common/pcm16/pcm16_kernels.h"

const Pcm16Kernels kPcm16Avx2 = PCM16_KERNELS(pcm16_avx2);
