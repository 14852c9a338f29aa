#include "plugins/meter/position_probe.h"

#include <algorithm>
#include <cmath>

#include "host/matrix/matrix_decoder.h"

namespace quadfx::plugin {

namespace {

constexpr double Half = 0.707106781;  // the decoder's centre weight
constexpr double SmoothingSeconds = 0.3;
constexpr double PublicationsPerSecond = 30;

}  // namespace

PositionProbe::PositionProbe(double rate, uint32_t stride)
    : difference_(History, 0.0), sum_(History, 0.0), stride_(std::max(1u, stride)),
      hop_(std::max<uint32_t>(1, static_cast<uint32_t>(rate / PublicationsPerSecond))) {
    // Only the taps that are not zero (every other one).
    const std::vector<double> &g = MatrixDecoder::RearResponse();
    for (size_t n = 0; n < g.size(); ++n)
        if (g[n] != 0) rearTaps_.push_back({static_cast<uint32_t>(n), g[n]});
    keep_ = std::exp(-static_cast<double>(hop_) / (SmoothingSeconds * rate));
}

void PositionProbe::Reset() {
    std::fill(difference_.begin(), difference_.end(), 0.0);
    std::fill(sum_.begin(), sum_.end(), 0.0);
    hop5_ = {};
    smoothed_ = {};
    hopTerms_ = 0;
    inHop_ = 0;
    untilNext_ = 0;
}

void PositionProbe::Add(const float *lt, const float *rt, uint32_t n) {
    constexpr uint32_t Mask = History - 1;
    for (uint32_t i = 0; i < n; ++i) {
        const double l = lt[i] * 32768.0, r = rt[i] * 32768.0;
        difference_[at_] = l - r;
        sum_[at_] = l + r;
        if (untilNext_ == 0) {
            untilNext_ = stride_;
            // The decoded feeds at this frame: left, right, centre from the
            // frame itself, the rear from the last 512 differences; the
            // centre the product takes is the one the rear's restored part
            // lines up with, 512 frames back.
            double rear[4] = {0, 0, 0, 0};
            const size_t taps = rearTaps_.size();
            size_t k = 0;
            for (; k + 4 <= taps; k += 4)
                for (size_t lane = 0; lane < 4; ++lane) {
                    const RearTap &tap = rearTaps_[k + lane];
                    rear[lane] += tap.weight * difference_[(at_ - tap.offset) & Mask];
                }
            for (; k < taps; ++k) rear[0] += rearTaps_[k].weight * difference_[(at_ - rearTaps_[k].offset) & Mask];
            const double s = (rear[0] + rear[1]) + (rear[2] + rear[3]);
            const double c = Half * sum_[at_];
            hop5_[0] += l * l;
            hop5_[1] += r * r;
            hop5_[2] += c * c;
            hop5_[3] += s * s;
            hop5_[4] += Half * sum_[(at_ - 2 * MatrixDecoder::Latency) & Mask] * s;
            hopTerms_ += 1;
        }
        --untilNext_;
        at_ = (at_ + 1) & Mask;
        if (++inHop_ == hop_) {
            inHop_ = 0;
            for (size_t j = 0; j < 5; ++j) smoothed_[j] = smoothed_[j] * keep_ + hop5_[j];
            smoothed_[5] = smoothed_[5] * keep_ + hopTerms_;
            hop5_ = {};
            hopTerms_ = 0;
            published_.Publish(smoothed_);
        }
    }
}

std::optional<PathPoint> PositionProbe::Position(uint32_t *serial) const {
    std::array<double, 6> values;
    uint32_t count = 0;
    if (!published_.Read(values, &count) || count == 0) return std::nullopt;
    if (serial) *serial = count;
    return PointOfSums({values[0], values[1], values[2], values[3], values[4]}, values[5]);
}

}  // namespace quadfx::plugin
