// The conversions on the chosen vector set.
#include "common/pcm16/pcm16.h"

#include <algorithm>

#include "common/isa/isa.h"
#include "common/pcm16/pcm16_kernels.h"

namespace {

// Indexed by VectorIsa.
const Pcm16Kernels *const kKernels[VectorIsaCount] = {&kPcm16Sse2, &kPcm16Avx2, &kPcm16Avx512};

// The value picked indexes the table directly, so the table's order must stay that of VectorIsa.
const Pcm16Kernels &Chosen() { return *kKernels[VectorIsaChosen()]; }

// The kernels count in 32 bits: longer runs go in pieces. piece(at, n)
// converts samples or frames [at, at + n) and returns its count.
template <typename Piece>
size_t InPieces(size_t total, Piece piece) {
    // A piece of 2^28 frames holds 2^29 samples as a pair, so even a count of every one fits in 32
    // bits.
    constexpr size_t kPiece = size_t{1} << 28;
    size_t count = 0;
    // A total of 0 makes no call and returns 0; 2^28 + 5 gives one full piece, then one of 5
    // starting at 2^28.
    for (size_t at = 0; at < total; at += kPiece) count += piece(at, std::min(kPiece, total - at));
    return count;
}

}  // namespace

size_t Pcm16FromFloat(const float *in, int16_t *out, size_t n) {
    return InPieces(n, [&](size_t at, size_t k) { return Chosen().fromFloat(in + at, out + at, k); });
}

size_t Pcm16FromFloatPair(const float *left, const float *right, int16_t *out, size_t frames) {
    return InPieces(frames, [&](size_t at, size_t k) {
        // The inputs advance by frames but out by samples, two per frame: the second piece reads
        // from 2^28 and writes from 2^29.
        return Chosen().fromFloatPair(left + at, right + at, out + 2 * at, k);
    });
}

size_t Pcm16FromDouble(const double *in, double scale, int16_t *out, size_t n) {
    return InPieces(n, [&](size_t at, size_t k) { return Chosen().fromDouble(in + at, scale, out + at, k); });
}

size_t Pcm16FromDoublePair(const double *left, const double *right, int16_t *out, size_t frames) {
    return InPieces(frames, [&](size_t at, size_t k) {
        return Chosen().fromDoublePair(left + at, right + at, out + 2 * at, k);
    });
}

void Pcm16ToFloatPair(const int16_t *in, float *left, float *right, size_t frames) {
    Chosen().toFloatPair(in, left, right, frames);
}

size_t Pcm16CountFullScale(const int16_t *in, size_t n) {
    // Each sample is judged alone, so the pieces' counts simply add up.
    return InPieces(n, [&](size_t at, size_t k) { return Chosen().countFullScale(in + at, k); });
}
