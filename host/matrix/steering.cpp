#include "host/matrix/steering.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quadfx {

namespace {

constexpr double Half = 0.707106781;
constexpr uint32_t Shift = MatrixDecoder::Latency;  // the front feeds' extra delay
constexpr int PointsPerSide = 32;
constexpr int Points = 4 * PointsPerSide;  // edge points the covariance is compared with

// How near a block's shape must lie to a single source's to be steered
// fully (DominantNear) and at all (DominantFar), in squared distance. Two
// uncorrelated sources in the rear corners lie 0.0079 from a single one at
// rear centre, the nearest any pair of corners comes to one source; other
// pairs and independent channels lie beyond 0.05.
constexpr double DominantNear = 0.003;
constexpr double DominantFar = 0.0078;

// The point of the square's edge at t in [0, Points): along the front from
// left to right, down the right side, along the rear from right to left, up
// the left side.
void EdgePoint(double t, double *x, double *y) {
    const int side = std::min(static_cast<int>(t / PointsPerSide), 3);
    const double along = t / PointsPerSide - side;
    switch (side) {
    case 0: *x = along, *y = 0; break;
    case 1: *x = 1, *y = along; break;
    case 2: *x = 1 - along, *y = 1; break;
    default: *x = 0, *y = 1 - along; break;
    }
}

struct EdgeTable {
    std::array<SourceShape, Points> points;
};

const EdgeTable &Edge() {
    static const EdgeTable table = [] {
        EdgeTable t;
        for (int j = 0; j < Points; ++j) {
            double x, y;
            EdgePoint(j, &x, &y);
            t.points[j] = SingleSourceShape(x, y);
        }
        return t;
    }();
    return table;
}

double Distance(const std::array<double, 10> &a, const std::array<double, 10> &b) {
    double d = 0;
    for (int k = 0; k < 10; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
    return d;
}

// Equal power across a pair: the share t of the way from the first to the second.
void Pan(double t, double *first, double *second) {
    *first = std::cos(t * M_PI / 2);
    *second = std::sin(t * M_PI / 2);
}

// A corner or an edge centre reaches its own feed alone (front corners and
// edges their side's, the rear corners and rear centre the rear feed); in
// between, the two neighbours' feeds share it.
void FeedGains(double x, double y, double *g) {
    std::fill(g, g + 4, 0.0);
    constexpr double E = 1e-9;
    if (y < E) {  // front: left, centre, right
        if (x <= 0.5)
            Pan(2 * x, &g[DecodedLeft], &g[DecodedCentre]);
        else
            Pan(2 * x - 1, &g[DecodedCentre], &g[DecodedRight]);
    } else if (x > 1 - E) {  // right side: right, then towards the rear
        if (y <= 0.5)
            g[DecodedRight] = 1;
        else
            Pan(2 * y - 1, &g[DecodedRight], &g[DecodedRear]);
    } else if (y > 1 - E) {
        g[DecodedRear] = 1;
    } else {  // left side, from the rear up
        if (y <= 0.5)
            g[DecodedLeft] = 1;
        else
            Pan(2 - 2 * y, &g[DecodedRear], &g[DecodedLeft]);
    }
}

}  // namespace

SourceShape SingleSourceShape(double x, double y) {
    // The encoders' placement: four weights normalised to sum 1.
    const double u = 1.0 - y, v = 1.0 - x;
    const double wL = std::max(0.0, ((u - 0.5) - x) + (v - 0.5));
    const double wR = std::max(0.0, ((u - 0.5) - v) + (x - 0.5));
    const double wC = std::max(0.0, v > 0.5 ? u - 2.0 * (v - 0.5) : u - 2.0 * (x - 0.5));
    const double wS = y;
    const double sum = wL + wR + wC + wS;
    const double l = wL / sum, r = wR / sum, c = wC / sum, s = wS / sum;
    const double k = MatrixDecoder::ShifterGain();
    const double leftGain = (1 - x) * 7.0 / 12 + 0.75, rightGain = x * 7.0 / 12 + 0.75;
    const double frontL = l + Half * c, frontR = r + Half * c;
    // The source itself in the aligned feeds; its rear part in the front
    // feeds 256 frames late; its front part in the rear feed 256 frames
    // early. On noise the three are uncorrelated.
    const std::array<double, 4> own = {frontL, frontR, Half * (frontL + frontR),
                                       Half * Half * k * (leftGain + rightGain) * s};
    const double rearL = Half * k * leftGain * s, rearR = -Half * k * rightGain * s;
    const std::array<double, 4> late = {rearL, rearR, Half * (rearL + rearR), 0};
    const std::array<double, 4> early = {0, 0, 0, Half * (frontL - frontR)};
    std::array<std::array<double, 4>, 4> cov{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) cov[i][j] = own[i] * own[j] + late[i] * late[j] + early[i] * early[j];
    const double trace = cov[0][0] + cov[1][1] + cov[2][2] + cov[3][3];
    SourceShape shape;
    shape.shape = {cov[0][0], cov[1][1], cov[2][2], cov[3][3], M_SQRT2 * cov[0][1], M_SQRT2 * cov[0][2],
                   M_SQRT2 * cov[0][3], M_SQRT2 * cov[1][2], M_SQRT2 * cov[1][3], M_SQRT2 * cov[2][3]};
    for (double &value : shape.shape) value /= trace;
    const double norm = std::sqrt(own[0] * own[0] + own[1] * own[1] + own[2] * own[2] + own[3] * own[3]);
    for (int i = 0; i < 4; ++i) shape.direction[i] = own[i] / norm;
    return shape;
}

SteeringLayout FeedLayout() {
    SteeringLayout layout{};
    layout.outputs = 4;
    layout.dominantGains = FeedGains;
    for (int f = 0; f < 4; ++f) layout.passive[f][f] = 1;
    layout.rearDelay = 0;
    return layout;
}

SteeredDecoder::SteeredDecoder(const SteeringLayout &layout, uint32_t sampleRate, VectorIsa isa)
    : layout_(layout),
      decoder_(isa),
      keep_(std::exp(-static_cast<double>(Block) / (Smoothing * sampleRate))),
      rearLine_(std::max<uint32_t>(layout.rearDelay, 1), 0.0),
      runFrames_(SteeringFramesFor(isa)) {
    for (auto &feed : feeds_) feed.resize(MatrixDecoder::Chunk);
    for (auto &history : front_) history.resize(Shift + MatrixDecoder::Chunk);
    frames_.layout = &layout_;
    frames_.rearLine = rearLine_.data();
    frames_.rearLength = rearLine_.size();
    frames_.highPass = std::exp(-2 * M_PI * 800.0 / sampleRate);
    for (uint32_t k = 0; k < Block; ++k) frames_.weights[k] = static_cast<double>(k + 1) / Block;
    Edge();  // the table, before the first process call
    Reset();
}

void SteeredDecoder::Reset() {
    decoder_.Reset();
    for (auto &history : front_) std::fill(history.begin(), history.end(), 0.0);
    std::fill(rearLine_.begin(), rearLine_.end(), 0.0);
    frames_.rearAt = frames_.fill = 0;
    covariance_.fill(0);
    frames_.blockSums.fill(0);
    frames_.last.fill(0);
    frames_.high.fill(0);
    // From silence the passive decode.
    frames_.now = SteeringRamp{};
    frames_.now.passive = 1;
    frames_.previous = frames_.now;
    dominance_ = 0;
}

void SteeredDecoder::Process(const double *lt, const double *rt, size_t n, double *const *out) {
    for (size_t done = 0; done < n; done += MatrixDecoder::Chunk) {
        const size_t m = std::min<size_t>(MatrixDecoder::Chunk, n - done);
        double *const feeds[4] = {feeds_[0].data(), feeds_[1].data(), feeds_[2].data(), feeds_[3].data()};
        decoder_.Process(lt + done, rt + done, m, feeds);
        Steered(m, out, done);
    }
}

void SteeredDecoder::ProcessAligned(const double *const feeds[4], size_t n, double *const *out) {
    for (size_t at = 0; at < n;) {
        const size_t run = std::min<size_t>(n - at, Block - frames_.fill);
        Run(feeds, at, run, out);
        at += run;
    }
}

void SteeredDecoder::Steered(size_t m, double *const *out, size_t done) {
    // The front feeds another 256 frames late, in line with the rear one.
    for (int c = 0; c < 3; ++c) {
        double *history = front_[c].data();
        std::copy(feeds_[c].begin(), feeds_[c].begin() + static_cast<long>(m), history + Shift);
        std::copy(history, history + m, feeds_[c].begin());
        std::memmove(history, history + m, Shift * sizeof(double));
    }
    double *part[MaxSteeredOutputs];
    for (unsigned o = 0; o < layout_.outputs; ++o) part[o] = out[o] + done;
    const double *const feeds[4] = {feeds_[0].data(), feeds_[1].data(), feeds_[2].data(), feeds_[3].data()};
    for (size_t at = 0; at < m;) {
        const size_t run = std::min<size_t>(m - at, Block - frames_.fill);
        Run(feeds, at, run, part);
        at += run;
    }
}

void SteeredDecoder::Run(const double *const *feeds, size_t at, size_t n, double *const *out) {
    // Frames [at, at + n) of the aligned feeds are frames [fill, fill + n)
    // of the block; each frame's values lie between the last block's and
    // this one's. The covariance is that of the feeds high-passed at 800 Hz:
    // music and pink noise correlate over the 256 frames that part a
    // source's parts, their bass most; above it the spectrum keeps its
    // balance, so a source in a higher band does not outweigh one in a lower.
    runFrames_(frames_, feeds, at, n, out);
    frames_.fill += n;
    if (frames_.fill == Block) {
        for (int k = 0; k < 10; ++k)
            covariance_[k] = keep_ * covariance_[k] + (1 - keep_) * frames_.blockSums[k];
        frames_.blockSums.fill(0);
        frames_.fill = 0;
        Steer();
    }
}

void SteeredDecoder::Steer() {
    SteeringRamp &now = frames_.now;
    frames_.previous = now;
    const std::array<double, 10> &c = covariance_;
    const double trace = c[0] + c[1] + c[2] + c[3];
    // Below about -200 dBFS (on sample scale) nothing can be read: the last
    // direction stays.
    if (!(trace > 1e-12)) return;
    std::array<double, 10> shape;
    for (int k = 0; k < 4; ++k) shape[k] = c[k] / trace;
    for (int k = 4; k < 10; ++k) shape[k] = M_SQRT2 * c[k] / trace;
    const EdgeTable &edge = Edge();
    // Every Coarse-th point, then the points around the nearest of those.
    constexpr int Coarse = 8;
    int best = 0;
    double nearest = Distance(shape, edge.points[0].shape);
    for (int j = Coarse; j < Points; j += Coarse) {
        const double d = Distance(shape, edge.points[j].shape);
        if (d < nearest) nearest = d, best = j;
    }
    const int around = best;
    for (int k = 1 - Coarse; k < Coarse; ++k) {
        const int j = (around + k + Points) % Points;
        const double d = Distance(shape, edge.points[j].shape);
        if (d < nearest) nearest = d, best = j;
    }
    // Between the nearest point and its neighbours: the vertex of the parabola.
    const double before = Distance(shape, edge.points[(best + Points - 1) % Points].shape), at = nearest,
                 after = Distance(shape, edge.points[(best + 1) % Points].shape);
    const double curve = before - 2 * at + after;
    const double offset = curve > 0 ? std::clamp(0.5 * (before - after) / curve, -0.5, 0.5) : 0.0;
    const double t = std::fmod(best + offset + Points, static_cast<double>(Points));
    const int j0 = static_cast<int>(t) % Points, j1 = (j0 + 1) % Points;
    const double share = t - std::floor(t);
    std::array<double, 4> v;
    double norm = 0;
    for (int k = 0; k < 4; ++k) {
        v[k] = (1 - share) * edge.points[j0].direction[k] + share * edge.points[j1].direction[k];
        norm += v[k] * v[k];
    }
    norm = std::sqrt(norm);
    for (double &value : v) value /= norm;
    double x, y;
    EdgePoint(t, &x, &y);
    double gains[MaxSteeredOutputs] = {};
    layout_.dominantGains(x, y, gains);
    const double d = std::clamp((DominantFar - at) / (DominantFar - DominantNear), 0.0, 1.0);
    dominance_ = d;
    direction_ = {x, y};
    for (int f = 0; f < 4; ++f) now.along[f] = d * v[f];
    for (unsigned o = 0; o < layout_.outputs; ++o) now.gains[o] = gains[o];
    now.passive = 1 - d;
}

std::array<std::array<double, 4>, MaxSteeredOutputs> SteeredDecoder::Matrix() const {
    std::array<std::array<double, 4>, MaxSteeredOutputs> m{};
    const SteeringRamp &now = frames_.now;
    for (unsigned o = 0; o < layout_.outputs; ++o)
        for (int f = 0; f < 4; ++f) m[o][f] = now.gains[o] * now.along[f] + now.passive * layout_.passive[o][f];
    return m;
}

}  // namespace quadfx
