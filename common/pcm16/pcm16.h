// Samples between floating point and 16-bit steps, in both directions, for
// every place that converts: the command line's deep input and its decoder,
// the plug-ins' host blocks. One rule everywhere:
// - a value v in 16-bit steps (a float x at full scale +-1 is v = x * 32768,
//   exact) becomes the nearest step, halves away from zero, clamped to
//   -32768..32767; NaN becomes 0;
// - a sample is counted as clipped when it lay beyond full scale
//   (|v| > 32768) or was NaN. +-32768 itself is full scale, not a clip, on
//   either side (+32768 is written as 32767, one step short, like any
//   rounding of a value the format holds only approximately);
// - a step s back to a float is s / 32768.
// Each call runs on the vector set the process chose (common/isa); every set
// gives the bits of the per-sample rule.
#ifndef QUADFX_COMMON_PCM16_H
#define QUADFX_COMMON_PCM16_H

#include <cstddef>
#include <cstdint>

// 1 / 32768: a 16-bit step as a float at full scale +-1.
constexpr float Pcm16Step = 1.0f / 32768.0f;

// out[i] from in[i] * 32768; returns the clipped count.
size_t Pcm16FromFloat(const float *in, int16_t *out, size_t n);

// Frame i of out (two interleaved samples) from left[i] and right[i] times
// 32768; returns the clipped count.
size_t Pcm16FromFloatPair(const float *left, const float *right, int16_t *out, size_t frames);

// out[i] from in[i] * scale, where scale is a power of two (32768 for values
// at full scale +-1, 1 for values already in steps); returns the clipped count.
size_t Pcm16FromDouble(const double *in, double scale, int16_t *out, size_t n);

// Frame i of out from left[i] and right[i], already in steps; returns the
// clipped count.
size_t Pcm16FromDoublePair(const double *left, const double *right, int16_t *out, size_t frames);

// left[i] and right[i] from frame i of the interleaved in, as s / 32768.
void Pcm16ToFloatPair(const int16_t *in, float *left, float *right, size_t frames);

// Samples at either end of the range (-32768 or 32767).
size_t Pcm16CountFullScale(const int16_t *in, size_t n);

#endif
