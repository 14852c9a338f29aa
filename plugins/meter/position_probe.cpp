#include "plugins/meter/position_probe.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/isa/lanes.h"
#include "host/matrix/matrix_decoder.h"

namespace quadfx::plugin {

namespace {

constexpr double Half = 0.707106781;  // the decoder's centre weight
constexpr double PublicationsPerSecond = 30;
constexpr uint32_t Span = 2 * 256;  // the rear response's length, and the centre's lag behind the rear
constexpr uint32_t RearLanes = 16;  // lanes of the rear feed's sum: product j goes into lane j mod 16
constexpr uint32_t Gap = 16;        // frames between the measured frames of a four
constexpr uint32_t Four = 4;        // measured frames together
constexpr uint32_t Group = PowerLanes::Count;
constexpr uint32_t PowerBits = 3;
constexpr uint32_t PowerStride = 1 << PowerBits;   // groups of 16 frames for each whose powers are taken
constexpr uint32_t Stratum = Group * PowerStride;  // frames holding one power group

// The place within unit k (of `places`) its measured group or four takes:
// the fraction of k times an irrational number, a sequence that covers the
// places evenly and never repeats, so a steady tone is seen at every phase.
constexpr uint64_t GoldenGroups = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio
constexpr uint64_t GoldenFours = 0x6A09E667F3BCC909ull;   // 2^64 (sqrt 2 - 1)
ISA_INLINE uint32_t PlaceIn(int64_t k, uint64_t irrational, uint32_t places) {
    const uint64_t fraction = (static_cast<uint64_t>(k) * irrational) >> 32;
    return static_cast<uint32_t>((fraction * places) >> 32);
}

// The sum of one vector's lanes, halves first: lane k takes lane k + W/2,
// then k + W/4, ... Every vector path combines its lanes this way (the
// vectors first, then within the last), so all give the same bits.
template <class F>
ISA_INLINE float Fold(F v) {
    if constexpr (sizeof(F) == 64) {
        return Fold(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
                    __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15));
    } else if constexpr (sizeof(F) == 32) {
        return Fold(__builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7));
    } else if constexpr (sizeof(F) == 16) {
        return Fold(__builtin_shufflevector(v, v, 0, 1) + __builtin_shufflevector(v, v, 2, 3));
    } else {
        return v[0] + v[1];
    }
}

// V vectors (a power of two) into one, halves first.
template <uint32_t V, class F>
ISA_INLINE float FoldAll(F (&v)[V]) {
#pragma GCC unroll 8
    for (uint32_t half = V / 2; half > 0; half /= 2)
#pragma GCC unroll 8
        for (uint32_t k = 0; k < half; ++k) v[k] += v[k + half];
    return Fold(v[0]);
}

// The odd frames' differences of n frames from stream frame `first`: whole
// groups of the stream (16 frames, their odd lanes) W floats a vector, the
// frames before and after them one at a time.
template <uint32_t W>
ISA_INLINE float *DifferencesOf(const float *lt, const float *rt, uint32_t n, int64_t first, float *odd) {
    using F = typename isa::Lanes<W>::Floats;
    uint32_t i = 0;
    for (; i < n && ((first + i) & (Group - 1)) != 0; ++i)
        if ((first + i) & 1) *odd++ = lt[i] - rt[i];  // exact: 16-bit steps
    for (; i + Group <= n; i += Group, odd += Group / 2) {
        // At a group's start odd is 32-byte aligned (odd_ keeps stream order).
        if constexpr (W == 16) {
            const F d = isa::Load<F>(lt + i) - isa::Load<F>(rt + i);
            isa::Store(odd, __builtin_shufflevector(d, d, 1, 3, 5, 7, 9, 11, 13, 15));
        } else if constexpr (W == 8) {
            const F d0 = isa::Load<F>(lt + i) - isa::Load<F>(rt + i);
            const F d1 = isa::Load<F>(lt + i + 8) - isa::Load<F>(rt + i + 8);
            // In-lane picks, then the middle pairs swapped: two cheap shuffles.
            typedef double Pairs __attribute__((vector_size(32)));
            const F picked = __builtin_shufflevector(d0, d1, 1, 3, 9, 11, 5, 7, 13, 15);
            Pairs pairs;
            __builtin_memcpy(&pairs, &picked, sizeof pairs);
            isa::Store(odd, __builtin_shufflevector(pairs, pairs, 0, 2, 1, 3));
        } else {
#pragma GCC unroll 2
            for (uint32_t h = 0; h < Group; h += 8) {
                const F d0 = isa::Load<F>(lt + i + h) - isa::Load<F>(rt + i + h);
                const F d1 = isa::Load<F>(lt + i + h + 4) - isa::Load<F>(rt + i + h + 4);
                isa::Store(odd + h / 2, __builtin_shufflevector(d0, d1, 1, 3, 5, 7));
            }
        }
    }
    for (; i < n; ++i)
        if ((first + i) & 1) *odd++ = lt[i] - rt[i];
    return odd;
}

// The power groups among n frames from stream frame `first` (one group in
// each stratum of PowerStride, at its place) into the lanes: lane k of the
// vectors is lane k of the sums, and a group cut by the run's ends takes
// its frames one at a time, the same float operations as a lane. With
// totals, the lanes then summed (FoldAll) into totals and emptied.
template <uint32_t W>
ISA_INLINE void PowersOf(PowerLanes &p, const float *lt, const float *rt, uint32_t n, int64_t first,
                         float *totals) {
    using F = typename isa::Lanes<W>::Floats;
    constexpr uint32_t V = Group / W;
    F left[V], right[V], centre[V];
#pragma GCC unroll 4
    for (uint32_t v = 0; v < V; ++v) {
        left[v] = isa::LoadAligned<F>(p.left + v * W);
        right[v] = isa::LoadAligned<F>(p.right + v * W);
        centre[v] = isa::LoadAligned<F>(p.centre + v * W);
    }
    const int64_t end = first + n;
    for (int64_t s = first / Stratum; s * Stratum < end; ++s) {
        const int64_t group = s * Stratum + Group * PlaceIn(s, GoldenGroups, PowerStride);
        const int64_t from = std::max(group, first), to = std::min(group + Group, end);
        if (from >= to) continue;
        if (to - from == Group) {
            const float *l = lt + (group - first), *r = rt + (group - first);
#pragma GCC unroll 4
            for (uint32_t v = 0; v < V; ++v) {
                const F lv = isa::Load<F>(l + v * W), rv = isa::Load<F>(r + v * W), c = lv + rv;
                left[v] += lv * lv;
                right[v] += rv * rv;
                centre[v] += c * c;
            }
            continue;
        }
        // A cut group: its frames one at a time, through memory.
#pragma GCC unroll 4
        for (uint32_t v = 0; v < V; ++v) {
            isa::Store(p.left + v * W, left[v]);
            isa::Store(p.right + v * W, right[v]);
            isa::Store(p.centre + v * W, centre[v]);
        }
        for (int64_t f = from; f < to; ++f) {
            const float l = lt[f - first], r = rt[f - first], c = l + r;
            const auto lane = static_cast<uint32_t>(f & (Group - 1));
            p.left[lane] += l * l;
            p.right[lane] += r * r;
            p.centre[lane] += c * c;
        }
#pragma GCC unroll 4
        for (uint32_t v = 0; v < V; ++v) {
            left[v] = isa::LoadAligned<F>(p.left + v * W);
            right[v] = isa::LoadAligned<F>(p.right + v * W);
            centre[v] = isa::LoadAligned<F>(p.centre + v * W);
        }
    }
    if (totals) {  // the hop's end: its sums out, the lanes emptied
        totals[0] = FoldAll(left);
        totals[1] = FoldAll(right);
        totals[2] = FoldAll(centre);
#pragma GCC unroll 4
        for (uint32_t v = 0; v < V; ++v) left[v] = right[v] = centre[v] = F{};
    }
#pragma GCC unroll 4
    for (uint32_t v = 0; v < V; ++v) {
        isa::Store(p.left + v * W, left[v]);
        isa::Store(p.right + v * W, right[v]);
        isa::Store(p.centre + v * W, centre[v]);
    }
}

// The rear feed at four frames 16 apart (their differences 8 apart): for
// each, product j of the 256 into lane j mod 16, the lanes then folded.
// As many sets of sums at a time as eight registers hold, sharing the
// weights' loads.
template <uint32_t W>
ISA_INLINE void RearFourOf(const float *weights, const float *d, float *rear) {
    using F = typename isa::Lanes<W>::Floats;
    constexpr uint32_t V = RearLanes / W;
    constexpr uint32_t Sets = 8 / V < Four ? 8 / V : Four;
    for (uint32_t first = 0; first < Four; first += Sets) {
        F sums[Sets][V] = {};
        for (uint32_t j = 0; j < 256; j += RearLanes) {
#pragma GCC unroll 4
            for (uint32_t v = 0; v < V; ++v) {
                const F w = isa::LoadAligned<F>(weights + j + v * W);
#pragma GCC unroll 4
                for (uint32_t q = 0; q < Sets; ++q)
                    sums[q][v] += w * isa::Load<F>(d + (first + q) * (Gap / 2) + j + v * W);
            }
        }
#pragma GCC unroll 4
        for (uint32_t q = 0; q < Sets; ++q) rear[first + q] = FoldAll(sums[q]);
    }
}

// Sixteen floats a vector with AVX-512F, eight with AVX2, four with SSE2.
ISA_TARGET_AVX512 float *DifferencesAvx512(const float *lt, const float *rt, uint32_t n, int64_t first, float *odd) {
    return DifferencesOf<16>(lt, rt, n, first, odd);
}
ISA_TARGET_AVX2 float *DifferencesAvx2(const float *lt, const float *rt, uint32_t n, int64_t first, float *odd) {
    return DifferencesOf<8>(lt, rt, n, first, odd);
}
float *DifferencesSse2(const float *lt, const float *rt, uint32_t n, int64_t first, float *odd) {
    return DifferencesOf<4>(lt, rt, n, first, odd);
}
ISA_TARGET_AVX512 void PowersAvx512(PowerLanes &p, const float *lt, const float *rt, uint32_t n, int64_t first,
                                    float *totals) {
    PowersOf<16>(p, lt, rt, n, first, totals);
}
ISA_TARGET_AVX2 void PowersAvx2(PowerLanes &p, const float *lt, const float *rt, uint32_t n, int64_t first,
                                float *totals) {
    PowersOf<8>(p, lt, rt, n, first, totals);
}
void PowersSse2(PowerLanes &p, const float *lt, const float *rt, uint32_t n, int64_t first, float *totals) {
    PowersOf<4>(p, lt, rt, n, first, totals);
}
ISA_TARGET_AVX512 void RearFourAvx512(const float *weights, const float *d, float *rear) {
    RearFourOf<16>(weights, d, rear);
}
ISA_TARGET_AVX2 void RearFourAvx2(const float *weights, const float *d, float *rear) { RearFourOf<8>(weights, d, rear); }
void RearFourSse2(const float *weights, const float *d, float *rear) { RearFourOf<4>(weights, d, rear); }

ProbeKernels KernelsOf(VectorIsa isa) {
    switch (isa) {
        case VectorIsaAvx512: return {DifferencesAvx512, PowersAvx512, RearFourAvx512};
        case VectorIsaAvx2: return {DifferencesAvx2, PowersAvx2, RearFourAvx2};
        default: return {DifferencesSse2, PowersSse2, RearFourSse2};
    }
}

// odd_'s room: the kept differences, a piece's and the alignment's slack.
constexpr size_t OddRoom = 256 + 16 + Span + 64 + 2048 / 2 + 16;

}  // namespace

PositionProbe::PositionProbe(double rate, uint32_t stride, double smoothingSeconds, VectorIsa isa)
    : kernels_(KernelsOf(VectorIsaSupported(isa) ? isa : VectorIsaSse2)), oddStore_(OddRoom + 16),
      odd_(oddStore_.data() + (16 - reinterpret_cast<uintptr_t>(oddStore_.data()) / sizeof(float) % 16) % 16),
      unit_(Four * std::bit_floor(std::clamp(stride, Gap, Span / Four))),
      unitBits_(static_cast<uint32_t>(std::countr_zero(unit_))), lag_(Span / unit_),
      centres_(std::bit_ceil(lag_ + Piece / unit_ + 2)),
      hop_(std::max<uint32_t>(1, static_cast<uint32_t>(rate / PublicationsPerSecond))) {
    // rear(t) = sum over n of g[n] (Lt - Rt)(t - n), n < 512, where only
    // the odd n have weights: at an even t, the odd frames t - 511 .. t - 1.
    const std::vector<double> &g = MatrixDecoder::RearResponse();
    for (uint32_t j = 0; j < Taps; ++j) weights_[j] = static_cast<float>(g[Span - 1 - 2 * j] * 32768.0);
    keep_ = std::exp(-static_cast<double>(hop_) / (std::max(0.01, smoothingSeconds) * rate));
    Reset();
}

void PositionProbe::Reset() {
    // Silence before the first frame: odd frames from -Span on.
    std::fill(oddStore_.begin(), oddStore_.end(), 0.0f);
    oddBase_ = -static_cast<int64_t>(Span / 2);
    frame_ = 0;
    hopEnd_ = hop_;
    std::fill(centres_.begin(), centres_.end(), std::array<double, 4>{});
    // The first four, and the first centres (those of unit lag, 512 frames
    // before it: the first unit's).
    rearUnit_ = 0;
    rearReady_ = MeasuredFrame(0) + (Four - 1) * Gap;
    centreUnit_ = lag_;
    centreIndex_ = 0;
    centreFrame_ = MeasuredFrame(lag_) - Span;
    powers_ = {};
    hopSums_ = {};
    hopFrames_ = 0;
    smoothed_ = {};
    // No position until the first hop after it (a fresh probe has published nothing).
    std::array<double, 6> last;
    uint32_t publications = 0;
    if (published_.Read(last, &publications) && publications > 0) published_.Publish({});
}

int64_t PositionProbe::MeasuredFrame(int64_t k) const {
    // An even frame, the four within the unit.
    return (k << unitBits_) + 2 * PlaceIn(k, GoldenFours, (unit_ - (Four - 1) * Gap) / 2);
}

void PositionProbe::MeasureRear(const float *lt, const float *rt, int64_t pieceStart, int64_t to) {
    const size_t ring = centres_.size() - 1;
    // The centres coming fours line up with, 512 frames before each (taken
    // up to a piece ahead of the fours that use them: the ring holds that).
    while (centreFrame_ < to) {
        const auto i = static_cast<size_t>(centreFrame_ - pieceStart);
        centres_[static_cast<size_t>(centreUnit_) & ring][centreIndex_] =
            (lt[i] + static_cast<double>(rt[i])) * 32768.0;
        if (++centreIndex_ == Four) {
            centreIndex_ = 0;
            centreFrame_ = MeasuredFrame(++centreUnit_) - Span;
        } else {
            centreFrame_ += Gap;
        }
    }
    // The fours whose differences are in: the Taps odd differences before
    // each measured frame t, the last of them t - 1.
    while (rearReady_ <= to) {
        const int64_t t = rearReady_ - (Four - 1) * Gap;
        float rear[Four];
        kernels_.rearFour(weights_.data(), OddAt(t - 1) + 1 - Taps, rear);
        // Each measured frame stands for a quarter of its unit. (Summed
        // here first: the hop's sums would be read and written in turn.)
        const std::array<double, 4> &centre = centres_[static_cast<size_t>(rearUnit_) & ring];
        double squares = 0, products = 0;
        for (uint32_t q = 0; q < Four; ++q) {
            squares += static_cast<double>(rear[q]) * rear[q];
            products += centre[q] * rear[q];
        }
        const double share = unit_ / Four;
        hopSums_[3] += squares * share;
        hopSums_[4] += Half * products * share;
        rearReady_ = MeasuredFrame(++rearUnit_) + (Four - 1) * Gap;
    }
}

void PositionProbe::Publish(const float *totals) {
    // Each group whose powers are taken stands for PowerStride groups.
    constexpr double Scale = 32768.0 * 32768.0 * PowerStride;
    hopSums_[0] = totals[0] * Scale;
    hopSums_[1] = totals[1] * Scale;
    hopSums_[2] = totals[2] * (Half * Half * Scale);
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
        // Keep the differences the next rear terms need (the last Span
        // frames' and the pairs' gap), in stream order at a 64-byte step.
        const int64_t keepFrom = ((frame_ - Span - Four * Gap) >> 1) & ~int64_t{15};
        if ((frame_ + count) / 2 + 1 - oddBase_ > static_cast<int64_t>(OddRoom)) {
            const int64_t shift = keepFrom - oddBase_;
            std::memmove(odd_, odd_ + shift, static_cast<size_t>((frame_ >> 1) - keepFrom + 1) * sizeof(float));
            oddBase_ = keepFrom;
        }
        // The piece hop by hop: every odd frame's difference and the power
        // groups, then the rear terms of the measured frames.
        float *odd = OddAt(frame_ | 1);
        const int64_t end = frame_ + count;
        for (int64_t at = frame_; at < end;) {
            const int64_t to = std::min(end, hopEnd_);
            const auto from = static_cast<uint32_t>(at - frame_), frames = static_cast<uint32_t>(to - at);
            odd = kernels_.differences(l + from, r + from, frames, at, odd);
            float totals[3];
            kernels_.powers(powers_, l + from, r + from, frames, at, to == hopEnd_ ? totals : nullptr);
            MeasureRear(l, r, frame_, to);
            hopFrames_ += static_cast<double>(frames);
            if (to == hopEnd_) {
                Publish(totals);
                hopEnd_ += hop_;
            }
            at = to;
        }
        frame_ = end;
        done += count;
    }
}

std::array<double, 5> PositionProbe::SumsPerFrame(uint32_t *serial) const {
    std::array<double, 6> values;
    uint32_t count = 0;
    if (!published_.Read(values, &count) || count == 0 || !(values[5] > 0)) return {};
    if (serial) *serial = count;
    std::array<double, 5> sums;
    for (size_t j = 0; j < 5; ++j) sums[j] = values[j] / values[5];
    return sums;
}

std::optional<PathPoint> PositionProbe::Position(uint32_t *serial) const {
    return PointOfSums(SumsPerFrame(serial), 1);
}

}  // namespace quadfx::plugin
