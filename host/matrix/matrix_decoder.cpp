#include "host/matrix/matrix_decoder.h"

#include "common/signal/signal.h"

namespace quadfx {

namespace {
constexpr uint32_t Taps = 511;
constexpr uint32_t RingSize = 512;
constexpr uint32_t RingMask = RingSize - 1;
constexpr double Half = 0.707106781;
}  // namespace

MatrixDecoder::MatrixDecoder() : difference_(RingSize, 0.0), front_(RingSize, {0.0, 0.0, 0.0}) {
    // The encoders' own design, so the decoder undoes exactly their shift.
    QuadratureFilter filter{};
    filter.window = WindowSpec{WindowHamming, .54};
    filter.taps = Taps;
    if (QuadratureDesign(&filter)) coefficients_.assign(filter.coefficients, filter.coefficients + Taps);
    QuadratureRelease(&filter);
    if (coefficients_.empty()) coefficients_.assign(Taps, 0.0);
}

void MatrixDecoder::Process(const int16_t *lt, const int16_t *rt, size_t n, std::vector<DecodedFrame> &out) {
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double l = lt[i];
        const double r = rt[i];
        difference_[write_] = l - r;
        front_[write_] = {l, r, Half * (l + r)};
        // H over the 511 differences before this one, oldest first.
        double shifted = 0.0;
        uint32_t slot = write_ - Taps;
        for (uint32_t k = 0; k < Taps; ++k, ++slot) shifted += difference_[slot & RingMask] * coefficients_[k];
        const auto &aligned = front_[(write_ - Latency) & RingMask];
        out[i] = {aligned[0], aligned[1], aligned[2], -Half * shifted};
        write_ = (write_ + 1) & RingMask;
    }
}

}  // namespace quadfx
