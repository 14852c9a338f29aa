// A passive 4-2-4 matrix decoder: turns an encoded stereo pair (Lt, Rt) back
// into left, right, centre and rear feeds.
//
//   left   = Lt
//   right  = Rt
//   centre = 0.707106781 x (Lt + Rt)
//   rear   = 0.707106781 x -H(Lt - Rt)
//
// H is the same 511-tap 90-degree FIR the encoders use. The encoders add
// their rear part as +H(s) to Lt and -H(s) to Rt, so Lt - Rt carries 2H(s)
// (scaled by the balance factors) and shifting it once more, with the
// opposite sign, turns it back into s: H(H(s)) is -s, delayed by 2 x 256
// samples. Left, right and centre are delayed by the filter's 256 samples
// so all four feeds stay aligned with each other.
#ifndef QUADFX_MATRIX_DECODER_H
#define QUADFX_MATRIX_DECODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quadfx {

enum DecodedChannel { DecodedLeft = 0, DecodedRight = 1, DecodedCentre = 2, DecodedRear = 3 };
using DecodedFrame = std::array<double, 4>;  // in DecodedChannel order, sample scale

class MatrixDecoder {
public:
    MatrixDecoder();

    // Decodes n frames; lt and rt are the encoded channels.
    void Process(const int16_t *lt, const int16_t *rt, size_t n, std::vector<DecodedFrame> &out);

    // Samples by which every decoded feed lags its input.
    static constexpr uint32_t Latency = 256;

private:
    std::vector<double> coefficients_;  // c[0..510]
    std::vector<double> difference_;    // ring of past Lt - Rt, 512 entries
    std::vector<std::array<double, 3>> front_;  // ring of past (Lt, Rt, centre), 512 entries
    uint32_t write_ = 0;
};

}  // namespace quadfx

#endif
