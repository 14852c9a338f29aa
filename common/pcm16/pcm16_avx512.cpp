// The conversions built for avx512.
#define PCM16_SET pcm16_avx512
#define PCM16_FLOATS 16
#include "common/pcm16/pcm16_loops.inc"
#include "common/pcm16/pcm16_kernels.h"

const Pcm16Kernels kPcm16Avx512 = PCM16_KERNELS(pcm16_avx512);
