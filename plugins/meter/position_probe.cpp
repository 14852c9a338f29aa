#include "plugins/meter/position_probe.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/matrix/matrix_decoder.h"

namespace quadfx::plugin {

namespace {

constexpr double Half = 0.707106781;  // the decoder's centre weight
constexpr double PublicationsPerSecond = 30;
constexpr uint32_t Span = 2 * 256;  // the rear response's length, and the centre's lag behind the rear

}  // namespace

PositionProbe::PositionProbe(double rate, uint32_t stride, double smoothingSeconds)
    : odd_(Taps + Piece / 2 + 1), stride_(std::bit_floor(std::clamp(stride, 2u, Span))),
      centres_(Span / stride_, 0.0),
      hop_(std::max<uint32_t>(1, static_cast<uint32_t>(rate / PublicationsPerSecond))) {
    // rear(t) = sum over n of g[n] (Lt - Rt)(t - n), n < 512, where only
    // the odd n have weights: at an even t, the odd frames t - 511 .. t - 1.
    const std::vector<double> &g = MatrixDecoder::RearResponse();
    for (uint32_t j = 0; j < Taps; ++j) weights_[j] = static_cast<float>(g[Span - 1 - 2 * j] * 32768.0);
    keep_ = std::exp(-static_cast<double>(hop_) / (std::max(0.01, smoothingSeconds) * rate));
    Reset();
}

void PositionProbe::Reset() {
    // Silence before the first frame.
    std::fill(odd_.begin(), odd_.end(), 0.0f);
    oddUsed_ = Taps;
    frame_ = 0;
    std::fill(centres_.begin(), centres_.end(), 0.0);
    centreAt_ = 0;
    hopSums_ = {};
    hopFrames_ = 0;
    smoothed_ = {};
}

namespace {

using Lanes = float __attribute__((vector_size(16)));  // four floats; SSE2 on every x86-64

Lanes Load(const float *p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Lanes 0 and 2 of a, then of b.
Lanes Evens(Lanes a, Lanes b) {
#if defined(__clang__)
    return __builtin_shufflevector(a, b, 0, 2, 4, 6);
#else
    using Mask = int __attribute__((vector_size(16)));
    return __builtin_shuffle(a, b, Mask{0, 2, 4, 6});
#endif
}

double Total(Lanes v) { return (static_cast<double>(v[0]) + v[1]) + (static_cast<double>(v[2]) + v[3]); }

}  // namespace

void PositionProbe::AddPowers(const float *lt, const float *rt, uint32_t from, uint32_t to) {
    // Left, right and centre are the frames themselves: every frame counts
    // (eight at a time in two sets of lanes, then one at a time).
    Lanes left0{}, right0{}, sum0{}, left1{}, right1{}, sum1{};
    uint32_t i = from;
    for (; i + 8 <= to; i += 8) {
        const Lanes l0 = Load(lt + i), r0 = Load(rt + i), c0 = l0 + r0;
        const Lanes l1 = Load(lt + i + 4), r1 = Load(rt + i + 4), c1 = l1 + r1;
        left0 += l0 * l0;
        right0 += r0 * r0;
        sum0 += c0 * c0;
        left1 += l1 * l1;
        right1 += r1 * r1;
        sum1 += c1 * c1;
    }
    double pl = Total(left0 + left1), pr = Total(right0 + right1), pc = Total(sum0 + sum1);
    for (; i < to; ++i) {
        const double l = lt[i], r = rt[i];
        pl += l * l;
        pr += r * r;
        pc += (l + r) * (l + r);
    }
    constexpr double Scale = 32768.0 * 32768.0;
    hopSums_[0] += pl * Scale;
    hopSums_[1] += pr * Scale;
    hopSums_[2] += pc * (Half * Half * Scale);
    hopFrames_ += to - from;
}

void PositionProbe::MeasureRear(const float *lt, const float *rt, uint32_t i, const float *odd) {
    // The rear feed here: the Taps odd differences before frame i (odd
    // points past them) against the response, in eight sets of lanes (a
    // measurement: float sums do).
    const float *d = odd - Taps;
    const float *w = weights_.data();
    Lanes a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};  // named, so that they stay in registers
    for (uint32_t j = 0; j < Taps; j += 32) {
        a0 += Load(w + j) * Load(d + j);
        a1 += Load(w + j + 4) * Load(d + j + 4);
        a2 += Load(w + j + 8) * Load(d + j + 8);
        a3 += Load(w + j + 12) * Load(d + j + 12);
        a4 += Load(w + j + 16) * Load(d + j + 16);
        a5 += Load(w + j + 20) * Load(d + j + 20);
        a6 += Load(w + j + 24) * Load(d + j + 24);
        a7 += Load(w + j + 28) * Load(d + j + 28);
    }
    const double rear = Total(((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)));
    // Each measured frame stands for stride frames.
    hopSums_[3] += rear * rear * stride_;
    // The centre the rear's restored part lines up with: 512 frames back,
    // itself a measured frame (the stride divides 512).
    hopSums_[4] += Half * centres_[centreAt_] * rear * stride_;
    centres_[centreAt_] = (lt[i] + static_cast<double>(rt[i])) * 32768.0;
    centreAt_ = centreAt_ + 1 == centres_.size() ? 0 : centreAt_ + 1;
}

void PositionProbe::Publish() {
    for (size_t j = 0; j < 5; ++j) smoothed_[j] = smoothed_[j] * keep_ + hopSums_[j];
    smoothed_[5] = smoothed_[5] * keep_ + hopFrames_;
    hopSums_ = {};
    hopFrames_ = 0;
    published_.Publish(smoothed_);
}

void PositionProbe::Add(const float *lt, const float *rt, uint32_t n) {
    for (uint32_t done = 0; done < n;) {
        const uint32_t count = std::min(Piece, n - done);
        const float *l = lt + done, *r = rt + done;
        // Keep the last Taps odd differences, then add the piece's: the
        // frames k of the piece where frame_ + k is odd.
        if (oddUsed_ + count / 2 + 1 > odd_.size()) {
            std::copy(odd_.begin() + static_cast<long>(oddUsed_ - Taps), odd_.begin() + static_cast<long>(oddUsed_),
                      odd_.begin());
            oddUsed_ = Taps;
        }
        const uint32_t firstOdd = (frame_ & 1) ? 0 : 1;
        float *const oddStart = odd_.data() + oddUsed_;
        float *o = oddStart;
        uint32_t k = firstOdd;
        for (; k + 8 <= count; k += 8, o += 4) {
            const Lanes v = Evens(Load(l + k) - Load(r + k), Load(l + k + 4) - Load(r + k + 4));  // exact: 16-bit steps
            std::memcpy(o, &v, sizeof v);
        }
        for (; k < count; k += 2) *o++ = l[k] - r[k];
        oddUsed_ = static_cast<size_t>(o - odd_.data());
        // The piece hop by hop: the powers of every frame, the rear terms
        // of the measured ones.
        const int64_t end = frame_ + count;
        int64_t measured = (frame_ + stride_ - 1) / stride_ * stride_;
        int64_t hopEnd = (frame_ / hop_ + 1) * hop_;
        for (int64_t at = frame_; at < end;) {
            const int64_t to = std::min(end, hopEnd);
            AddPowers(l, r, static_cast<uint32_t>(at - frame_), static_cast<uint32_t>(to - frame_));
            for (; measured < to; measured += stride_) {
                const auto i = static_cast<uint32_t>(measured - frame_);
                MeasureRear(l, r, i, oddStart + (i + 1 - firstOdd) / 2);  // past the odd frames before i
            }
            if (to == hopEnd) {
                Publish();
                hopEnd += hop_;
            }
            at = to;
        }
        frame_ = end;
        done += count;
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
