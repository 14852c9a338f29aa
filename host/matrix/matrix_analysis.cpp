/*
 * Turns the four decoded feeds back into positions and levels, and rates how far two undecoded
 * channels behave like one panned source. A position comes from a model run backwards:
 * DecodedSignature computes what a point would produce, Signatures tabulates that over the square,
 * and NearestPoint searches the table for the signature PointOfSums has normalised. PathMeter
 * gathers the sums hop by hop and joins hops into windows in Path. CoherenceMeter builds up from
 * frames to segments to stretches. Both meters carry state from one Add to the next, so a meter
 * serves one signal, fed in order.
 */
#include "host/matrix/matrix_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quadfx {

namespace {

constexpr double Half = 0.707106781;
constexpr int Grid = 201;  // the square is searched on a 201 x 201 grid

struct Signature {
    double x, y;
    MatrixSignature share;
};

// Built x by x, y ascending within each x: NearestPoint relies on that order.
const std::vector<Signature> &Signatures() {
    // Built on first use, once even if several threads call together, and only read afterwards.
    // Entry i * 201 + j stands for (i / 200, j / 200), so i = 50, j = 100 is the point (0.25,
    // 0.5).
    static const std::vector<Signature> table = [] {
        std::vector<Signature> t;
        t.reserve(Grid * Grid);
        for (int i = 0; i < Grid; ++i)
            for (int j = 0; j < Grid; ++j) {
                const double x = i / double(Grid - 1), y = j / double(Grid - 1);
                t.push_back({x, y, DecodedSignature(x, y)});
            }
        return t;
    }();
    return table;
}

// Full scale is 32768, as for 16-bit samples. Zero power takes the fixed -200 because its
// logarithm would be minus infinity.
double Db(double meanSquare) { return meanSquare > 0 ? 10 * std::log10(meanSquare / (32768.0 * 32768.0)) : -200; }

// In-place radix-2 transform of a power-of-two length.
void Fft(std::vector<std::complex<double>> &a) {
    const size_t n = a.size();
    // Bit-reversal order: j is i with its bits mirrored, counted up by carrying from the top bit
    // down. For n = 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j keeps a pair from
    // being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // The butterflies merge transforms of length len / 2 into length len. The result is not
    // divided by n; the coherence is a ratio of powers, in which that factor cancels.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * M_PI / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k, w *= step) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

}  // namespace

MatrixSignature DecodedSignature(double x, double y) {
    // The encoder's weights at (x, y).
    const double u = 1 - y, v = 1 - x;
    const double wL = std::max(0.0, 1 - y - 2 * x);
    const double wR = std::max(0.0, 2 * x - 1 - y);
    const double wC = std::max(0.0, v > 0.5 ? u - 2 * (v - 0.5) : u - 2 * (x - 0.5));
    const double wS = y;
    // Never 0 inside the square: on the front edge the three front weights sum to 1, and behind it
    // wS = y is positive. At (0.25, 0) wL and wC are both 0.5 and the other two are 0.
    const double b = wL + wR + wC + wS;
    const double l = wL / b, r = wR / b, c = wC / b, s = wS / b;
    // The rear part reaches Lt and Rt through the encoders' shifter and its gain.
    const double g = MatrixDecoder::ShifterGain();
    const double rearLeft = Half * (v * 7 / 12 + 0.75) * g, rearRight = Half * (x * 7 / 12 + 0.75) * g;
    // Decoded feeds: in-phase parts add as amplitudes, the rear part (turned
    // and late) as power. Each pass through a shifter weighs the noise's
    // power by the shifter's mean response.
    const MatrixDecoder::NoiseResponse &q = MatrixDecoder::ShifterNoiseResponse();
    const double front = l + r + 2 * Half * c;
    const double pl = std::pow(l + Half * c, 2) + std::pow(rearLeft * s, 2) * q.power;
    const double pr = std::pow(r + Half * c, 2) + std::pow(rearRight * s, 2) * q.power;
    const double pc = 0.5 * (front * front + std::pow((rearLeft - rearRight) * s, 2) * q.power);
    // The rear parts of Lt and Rt have opposite signs, so they subtract in the centre feed and add
    // here. They have also passed the encoder's shifter and then the decoder's, hence powerTwice,
    // while the front difference passes only the decoder's.
    const double ps = 0.5 * (std::pow(l - r, 2) * q.power + std::pow((rearLeft + rearRight) * s, 2) * q.powerTwice);
    // The centre's front part against the rear feed's restored part, 256
    // samples later: both are the source itself, in phase.
    const double cs = 0.5 * front * (rearLeft + rearRight) * s * q.restoredPhase;
    const double sum = pl + pr + pc + ps;
    // At (0.5, 0) only c is 1: pl and pr are 0.5, pc is 1 and ps is 0, which gives the shares
    // 0.25, 0.25, 0.5, 0 and a product of 0.
    return {pl / sum, pr / sum, pc / sum, ps / sum, cs / sum};
}

std::array<double, 4> DecodedPowerShare(double x, double y) {
    const MatrixSignature s = DecodedSignature(x, y);
    return {s[0], s[1], s[2], s[3]};
}

PathPoint NearestPoint(const MatrixSignature &share) {
    const Signature *best = nullptr;
    double bestDistance = 0;
    for (const Signature &sig : Signatures()) {
        double d = 0;
        for (size_t k = 0; k < share.size(); ++k) d += (share[k] - sig.share[k]) * (share[k] - sig.share[k]);
        // Equal signatures differ only in y (the rear zone): the last, the
        // largest y, wins.
        if (!best || d <= bestDistance) best = &sig, bestDistance = d;
    }
    return {best->x, best->y, 0};
}

PathPoint MeasurableAs(const PathPoint &p) {
    const double y = p.y, x = p.x;
    // The same three front weights as in DecodedSignature, so the two must change together. At
    // (0.25, 0.6) they are -0.1, -1.1 and -0.1, and the point moves to (0.25, 1).
    const bool front = 1 - y - 2 * x > 0 || 2 * x - 1 - y > 0 || 1 - y - std::abs(2 * x - 1) > 0;
    return front ? p : PathPoint{x, 1, p.seconds};
}

// ---- path -------------------------------------------------------------------

std::optional<PathPoint> PointOfSums(const std::array<double, 5> &sums, double frames) {
    const double floor = frames * std::pow(32768.0 * 1e-3, 2);  // -60 dBFS
    const double sum = sums[0] + sums[1] + sums[2] + sums[3];
    // The four feeds together carry about twice the power of Lt and Rt, hence the half. Written as
    // a negated >= so that a NaN sum is refused too.
    if (!(sum / 2 >= floor)) return std::nullopt;
    return NearestPoint({sums[0] / sum, sums[1] / sum, sums[2] / sum, sums[3] / sum, sums[4] / sum});
}

// hop_ is computed from hops_, which is declared before it and so is already set. The hop is cut
// to whole frames: 0.1 s at 44100 Hz in 4 hops gives 1102 frames, and a window of 4408. At least
// one frame is kept, or Add would never complete a hop.
PathMeter::PathMeter(double rate, double windowSeconds, unsigned hopsPerWindow)
    : rate_(rate), hops_(std::max(1u, hopsPerWindow)),
      hop_(std::max<size_t>(1, static_cast<size_t>(windowSeconds * rate / hops_))) {}

void PathMeter::Add(const DecodedFrame *frames, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // terms_ is not reset between hops, so a rear sample early in a hop still meets the centre
        // sample from the hop before.
        terms_.Add(frames[i], current_);
        // Kept apart from the hops so that Levels also covers the frames of a hop still open.
        for (int ch = 0; ch < 4; ++ch) total_[ch] += frames[i][ch] * frames[i][ch];
        if (++inWindow_ == hop_) {
            windows_.push_back(current_);
            current_ = {};
            inWindow_ = 0;
        }
    }
    count_ += n;
}

std::vector<PathPoint> PathMeter::Path() const {
    std::vector<PathPoint> path;
    const size_t window = hop_ * hops_;
    // Successive windows start one hop apart and share the rest: 5 complete hops at 4 per window
    // give 2 windows. Fewer hops than one window give an empty path.
    for (size_t k = 0; k + hops_ <= windows_.size(); ++k) {
        std::array<double, 5> sums{};
        for (size_t h = k; h < k + hops_; ++h)
            for (size_t i = 0; i < sums.size(); ++i) sums[i] += windows_[h][i];
        const std::optional<PathPoint> at = PointOfSums(sums, static_cast<double>(window));
        if (!at) continue;
        PathPoint p = *at;
        // The window's middle, less the decoder's own delay.
        const double middle = static_cast<double>(k * hop_) + static_cast<double>(window) / 2;
        // With hops of 1102 frames, 4 per window, k = 1 has its middle at frame 3306; less 256
        // that is 3050, or about 0.069 s at 44100 Hz. Very short windows would start below 0,
        // hence the clamp.
        p.seconds = std::max(0.0, (middle - MatrixDecoder::Latency) / rate_);
        path.push_back(p);
    }
    return path;
}

std::array<double, 4> PathMeter::Levels() const {
    std::array<double, 4> level{};
    for (int ch = 0; ch < 4; ++ch) level[ch] = count_ ? Db(total_[ch] / static_cast<double>(count_)) : -200;
    return level;
}

// ---- coherence --------------------------------------------------------------

CoherenceMeter::CoherenceMeter()
    : window_(SegmentFrames), left_(SegmentFrames), right_(SegmentFrames), powerLeft_(SegmentFrames / 2 + 1),
      powerRight_(SegmentFrames / 2 + 1), cross_(SegmentFrames / 2 + 1) {
    for (size_t i = 0; i < SegmentFrames; ++i)
        window_[i] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / SegmentFrames);
}

void CoherenceMeter::Add(const int16_t *lt, const int16_t *rt, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        left_[next_] = lt[i];
        right_[next_] = rt[i];
        next_ = (next_ + 1) % SegmentFrames;
        filled_ = std::min(filled_ + 1, SegmentFrames);
        // The first segment once the ring is full, then one per half segment.
        if (filled_ == SegmentFrames && ++sinceSegment_ >= SegmentFrames / 2) Segment();
    }
}

void CoherenceMeter::Segment() {
    sinceSegment_ = 0;
    std::vector<std::complex<double>> a(SegmentFrames), b(SegmentFrames);
    for (size_t i = 0; i < SegmentFrames; ++i) {
        // Add has already moved next_ past the newest frame, so it points at the oldest and the
        // window falls on the frames in time order.
        const size_t at = (next_ + i) % SegmentFrames;  // oldest first
        a[i] = left_[at] * window_[i];
        b[i] = right_[at] * window_[i];
    }
    Fft(a);
    Fft(b);
    // Real input has a mirrored spectrum, so the bands 0 to 1024 hold all of it.
    for (size_t k = 0; k < powerLeft_.size(); ++k) {
        powerLeft_[k] += std::norm(a[k]);
        powerRight_[k] += std::norm(b[k]);
        cross_[k] += a[k] * std::conj(b[k]);
    }
    if (++segments_ == SegmentsPerStretch) CloseStretch();
}

void CoherenceMeter::CloseStretch() {
    double power = 0, value = 0;
    for (size_t k = 0; k < powerLeft_.size(); ++k) {
        const double trace = powerLeft_[k] + powerRight_[k];
        if (trace > 0) {
            // The sums must span several segments: a single one always has det = 0 and would read
            // 1 whatever the channels hold. With both powers 1 and |cross|^2 = 0.25, det is 0.75,
            // the trace 2 and the value 0.25. The clamp absorbs rounding.
            const double det = powerLeft_[k] * powerRight_[k] - std::norm(cross_[k]);
            value += trace * std::clamp(1 - 4 * det / (trace * trace), 0.0, 1.0);
            power += trace;
        }
        powerLeft_[k] = powerRight_[k] = 0;
        cross_[k] = 0;
    }
    segments_ = 0;
    weighted_ += value;
    weight_ += power;
}

double CoherenceMeter::Value() const {
    // A stretch still open is left out: fewer segments would read higher.
    if (!(weight_ > 0)) return std::numeric_limits<double>::quiet_NaN();
    // A raw mean of 0.6 becomes 0.357 / 0.757, about 0.47; means below IndependentReading become
    // 0.
    return std::max(0.0, (weighted_ / weight_ - IndependentReading) / (1 - IndependentReading));
}

double MatrixCoherence(const std::vector<int16_t> &lt, const std::vector<int16_t> &rt) {
    CoherenceMeter meter;
    // Frames beyond the shorter channel are ignored. One stretch takes 2048 + 5 * 1024 = 7168
    // frames; anything shorter yields NaN.
    meter.Add(lt.data(), rt.data(), std::min(lt.size(), rt.size()));
    return meter.Value();
}

// ---- whole signals ------------------------------------------------------------

std::vector<PathPoint> MeasurePath(const std::vector<DecodedFrame> &decoded, double rate,
                                   double windowSeconds, unsigned hopsPerWindow) {
    PathMeter meter(rate, windowSeconds, hopsPerWindow);
    meter.Add(decoded.data(), decoded.size());
    return meter.Path();
}

std::array<double, 4> FeedLevels(const std::vector<DecodedFrame> &decoded) {
    // Levels reads only the running totals, so the rate and window given here do not affect the
    // result.
    PathMeter meter(1, 1);
    meter.Add(decoded.data(), decoded.size());
    return meter.Levels();
}

std::vector<DecodedFrame> DecodeAll(const std::vector<int16_t> &lt, const std::vector<int16_t> &rt) {
    MatrixDecoder decoder;
    std::vector<DecodedFrame> out;
    // The output is as long as the shorter input, so the last Latency frames of the front feeds
    // stay inside the decoder.
    decoder.Process(lt.data(), rt.data(), std::min(lt.size(), rt.size()), out);
    return out;
}

}  // namespace quadfx
