// The conversions built for sse2.
#define PCM16_SET pcm16_sse2
#define PCM16_FLOATS 4
#include "common/pcm16/pcm16_loops.inc"
#include "common/pcm16/pcm16_kernels.h"

const Pcm16Kernels kPcm16Sse2 = PCM16_KERNELS(pcm16_sse2);
