#include "plugins/meter/level_meter.h"

#include <algorithm>
#include <cmath>

namespace quadfx::plugin {

LevelMeter::LevelMeter(double rate, unsigned channels)
    : channels_(std::min(channels, MaxChannels)), hop_(std::max<uint32_t>(1, static_cast<uint32_t>(rate / 30))),
      keep_(std::exp(-static_cast<double>(hop_) / (0.3 * rate))) {}

void LevelMeter::Add(const float *const *channels, uint32_t n) {
    for (uint32_t done = 0; done < n;) {
        const uint32_t count = std::min(n - done, hop_ - inHop_);
        for (unsigned c = 0; c < channels_; ++c) {
            double sum = 0;
            for (uint32_t i = done; i < done + count; ++i) sum += static_cast<double>(channels[c][i]) * channels[c][i];
            hopSums_[c] += sum;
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
