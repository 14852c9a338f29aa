#include "host/matrix/matrix_analysis.h"

#include <algorithm>
#include <cmath>

#include "common/signal/signal.h"

namespace quadfx {

namespace {

constexpr double Half = 0.707106781;
constexpr int Grid = 101;  // the square is searched on a 101 x 101 grid

struct Signature {
    double x, y;
    std::array<double, 4> share;
};

const std::vector<Signature> &Signatures() {
    static const std::vector<Signature> table = [] {
        std::vector<Signature> t;
        for (int i = 0; i < Grid; ++i)
            for (int j = 0; j < Grid; ++j) {
                const double x = i / double(Grid - 1), y = j / double(Grid - 1);
                t.push_back({x, y, DecodedPowerShare(x, y)});
            }
        return t;
    }();
    return table;
}

}  // namespace

std::array<double, 4> DecodedPowerShare(double x, double y) {
    // The encoder's weights at (x, y).
    const double u = 1 - y, v = 1 - x;
    const double wL = std::max(0.0, 1 - y - 2 * x);
    const double wR = std::max(0.0, 2 * x - 1 - y);
    const double wC = std::max(0.0, v > 0.5 ? u - 2 * (v - 0.5) : u - 2 * (x - 0.5));
    const double wS = y;
    const double b = wL + wR + wC + wS;
    const double l = wL / b, r = wR / b, c = wC / b, s = wS / b;
    const double rearLeft = Half * (v * 7 / 12 + 0.75), rearRight = Half * (x * 7 / 12 + 0.75);
    // Decoded feeds: in-phase parts add as amplitudes, the rear part as power.
    const double pl = std::pow(l + Half * c, 2) + std::pow(rearLeft * s, 2);
    const double pr = std::pow(r + Half * c, 2) + std::pow(rearRight * s, 2);
    const double pc = 0.5 * (std::pow(l + r + 2 * Half * c, 2) + std::pow((rearLeft - rearRight) * s, 2));
    const double ps = 0.5 * (std::pow(l - r, 2) + std::pow((rearLeft + rearRight) * s, 2));
    const double sum = pl + pr + pc + ps;
    return {pl / sum, pr / sum, pc / sum, ps / sum};
}

std::vector<PathPoint> MeasurePath(const std::vector<DecodedFrame> &decoded, double rate,
                                   double windowSeconds) {
    std::vector<PathPoint> path;
    const size_t window = std::max<size_t>(1, static_cast<size_t>(windowSeconds * rate));
    const double floor = window * std::pow(32768.0 * 1e-3, 2);  // -60 dBFS
    for (size_t start = 0; start + window <= decoded.size(); start += window) {
        std::array<double, 4> power{};
        for (size_t i = start; i < start + window; ++i)
            for (int ch = 0; ch < 4; ++ch) power[ch] += decoded[i][ch] * decoded[i][ch];
        const double total = power[0] + power[1] + power[2] + power[3];
        if (total / 2 < floor) continue;
        const Signature *best = nullptr;
        double bestDistance = 0;
        for (const Signature &sig : Signatures()) {
            double d = 0;
            for (int ch = 0; ch < 4; ++ch) d += std::pow(power[ch] / total - sig.share[ch], 2);
            if (!best || d < bestDistance) best = &sig, bestDistance = d;
        }
        // Centre of the window, less the decoder's own delay.
        const double seconds = (start + window / 2.0 - MatrixDecoder::Latency) / rate;
        path.push_back({best->x, best->y, std::max(0.0, seconds)});
    }
    return path;
}

std::array<double, 4> FeedLevels(const std::vector<DecodedFrame> &decoded) {
    std::array<double, 4> level{};
    for (int ch = 0; ch < 4; ++ch) {
        double sum = 0;
        for (const auto &f : decoded) sum += f[ch] * f[ch];
        const double rms = decoded.empty() ? 0 : std::sqrt(sum / decoded.size());
        level[ch] = rms > 0 ? 20 * std::log10(rms / 32768.0) : -200;
    }
    return level;
}

double MatrixCoherence(const std::vector<int16_t> &lt, const std::vector<int16_t> &rt) {
    // Analytic signals a = x + iH(x), each channel through the same shifter.
    QuadratureFilter filter{};
    filter.window = WindowSpec{WindowHamming, .54};
    filter.taps = 511;
    if (!QuadratureDesign(&filter)) {
        QuadratureRelease(&filter);
        return 0;
    }
    const size_t n = std::min(lt.size(), rt.size());
    auto shift = [&](const std::vector<int16_t> &x) {
        std::vector<double> out(n);
        QuadratureReset(&filter);
        QuadratureBlockPlain(&filter, x.data(), out.data(), static_cast<uint32_t>(n));
        return out;
    };
    const std::vector<double> hl = shift(lt), hr = shift(rt);
    QuadratureRelease(&filter);
    double crossRe = 0, crossIm = 0, powerL = 0, powerR = 0;
    for (size_t t = 256; t < n; ++t) {
        const double lr = lt[t - 256], li = hl[t], rr = rt[t - 256], ri = hr[t];
        crossRe += lr * rr + li * ri;
        crossIm += li * rr - lr * ri;
        powerL += lr * lr + li * li;
        powerR += rr * rr + ri * ri;
    }
    if (powerL <= 0 || powerR <= 0) return 0;
    return (crossRe * crossRe + crossIm * crossIm) / (powerL * powerR);
}

std::vector<DecodedFrame> DecodeAll(const std::vector<int16_t> &lt, const std::vector<int16_t> &rt) {
    MatrixDecoder decoder;
    std::vector<DecodedFrame> out;
    decoder.Process(lt.data(), rt.data(), std::min(lt.size(), rt.size()), out);
    return out;
}

}  // namespace quadfx
