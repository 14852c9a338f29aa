#include "host/matrix/matrix_decoder.h"

#include <cmath>
#include <complex>
#include <new>

#include "common/signal/signal.h"

namespace quadfx {

namespace {
constexpr uint32_t Taps = 511;
constexpr uint32_t RingSize = 512;
constexpr uint32_t RingMask = RingSize - 1;
constexpr double Half = 0.707106781;

// The encoders' design, so the decoder undoes exactly their shift.
std::vector<double> EncoderCoefficients() {
    QuadratureFilter filter{};
    filter.window = WindowSpec{WindowHamming, .54};
    filter.taps = Taps;
    std::vector<double> c;
    if (QuadratureDesign(&filter)) c.assign(filter.coefficients, filter.coefficients + Taps);
    QuadratureRelease(&filter);
    if (c.empty()) throw std::bad_alloc();
    return c;
}

}  // namespace

double MatrixDecoder::ShifterGain() {
    static const double gain = [] {
        // The response at a quarter of the rate: e^(-i pi k / 2) cycles
        // through 1, -i, -1, i.
        const std::vector<double> c = EncoderCoefficients();
        double re = 0, im = 0;
        for (uint32_t k = 0; k < Taps; ++k) {
            const double sign = (k & 2) ? -1 : 1;
            if (k & 1)
                im -= sign * c[k];
            else
                re += sign * c[k];
        }
        return std::hypot(re, im);
    }();
    return gain;
}

const MatrixDecoder::NoiseResponse &MatrixDecoder::ShifterNoiseResponse() {
    static const NoiseResponse response = [] {
        const std::vector<double> c = EncoderCoefficients();
        const double gain = ShifterGain();
        constexpr int Points = 2048;  // frequencies, midpoints of equal bands over 0 .. half the rate
        NoiseResponse r{0, 0, 0};
        for (int i = 0; i < Points; ++i) {
            const double w = M_PI * (i + 0.5) / Points;
            // Sum c[k] e^(-i w (N - k)), its delay of Latency taken off.
            std::complex<double> q = 0;
            for (uint32_t k = 0; k < Taps; ++k)
                q += c[k] * std::polar(1.0, -w * (static_cast<double>(Taps - k) - Latency));
            q /= gain;
            r.power += std::norm(q) / Points;
            r.powerTwice += std::norm(q) * std::norm(q) / Points;
            r.restoredPhase += std::real(-q * q) / Points;
        }
        return r;
    }();
    return response;
}

MatrixDecoder::MatrixDecoder()
    : coefficients_(EncoderCoefficients()), difference_(RingSize, 0.0), front_(RingSize, {0.0, 0.0, 0.0}) {
    const double gain = ShifterGain();
    for (double &c : coefficients_) c /= gain;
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
