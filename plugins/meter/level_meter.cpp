#include "plugins/meter/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quadfx::plugin {

namespace {
typedef float Floats4 __attribute__((vector_size(16)));  // SSE2 and every later set
}  // namespace

LevelMeter::LevelMeter(double rate, unsigned channels)
    : channels_(std::min(channels, MaxChannels)), hop_(std::max<uint32_t>(1, static_cast<uint32_t>(rate / 30))),
      keep_(std::exp(-static_cast<double>(hop_) / (0.3 * rate))) {}

void LevelMeter::Add(const float *const *channels, uint32_t n) {
    for (uint32_t done = 0; done < n;) {
        const uint32_t count = std::min(n - done, hop_ - inHop_);
        for (unsigned c = 0; c < channels_; ++c) {
            // Eight running sums in float, in two vector registers: a meter
            // needs no more than float's precision over a hop, and one sum
            // would wait on each addition before the next.
            const float *x = channels[c] + done;
            Floats4 a{}, b{};
            uint32_t i = 0;
            for (; i + 8 <= count; i += 8) {
                Floats4 u, v;
                std::memcpy(&u, x + i, sizeof u);
                std::memcpy(&v, x + i + 4, sizeof v);
                a += u * u;
                b += v * v;
            }
            double total = 0;
            for (int k = 0; k < 4; ++k) total += static_cast<double>(a[k]) + b[k];
            for (; i < count; ++i) total += static_cast<double>(x[i]) * x[i];
            hopSums_[c] += total;
        }
        done += count;
        inHop_ += count;
        if (inHop_ == hop_) {
            for (unsigned c = 0; c < channels_; ++c)
                smoothed_[c] = smoothed_[c] * keep_ + (1 - keep_) * hopSums_[c] / hop_;
            hopSums_ = {};
            inHop_ = 0;
            published_.Publish(smoothed_);
        }
    }
}

std::array<double, LevelMeter::MaxChannels> LevelMeter::Levels() const {
    std::array<double, MaxChannels> meanSquare{}, db;
    published_.Read(meanSquare);
    for (unsigned c = 0; c < MaxChannels; ++c) db[c] = meanSquare[c] > 0 ? 10 * std::log10(meanSquare[c]) : -200;
    return db;
}

}  // namespace quadfx::plugin
