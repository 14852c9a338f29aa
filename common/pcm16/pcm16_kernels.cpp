// The conversions built for each instruction set from pcm16_loops.inc: 4
// floats a step on SSE2, 8 on AVX2, 16 on AVX-512F, the wider two as regions
// of target functions (common/isa/lanes.h).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/isa/lanes.h"
#include "common/pcm16/pcm16_kernels.h"

#define PCM16_SET pcm16_sse2
#define PCM16_FLOATS 4
#include "common/pcm16/pcm16_loops.inc"
#undef PCM16_SET
#undef PCM16_FLOATS

ISA_REGION_AVX2
#define PCM16_SET pcm16_avx2
#define PCM16_FLOATS 8
#include "common/pcm16/pcm16_loops.inc"
#undef PCM16_SET
#undef PCM16_FLOATS
ISA_REGION_END

ISA_REGION_AVX512
#define PCM16_SET pcm16_avx512
#define PCM16_FLOATS 16
#include "common/pcm16/pcm16_loops.inc"
#undef PCM16_SET
#undef PCM16_FLOATS
ISA_REGION_END

const Pcm16Kernels kPcm16Sse2 = PCM16_KERNELS(pcm16_sse2);
const Pcm16Kernels kPcm16Avx2 = PCM16_KERNELS(pcm16_avx2);
const Pcm16Kernels kPcm16Avx512 = PCM16_KERNELS(pcm16_avx512);
