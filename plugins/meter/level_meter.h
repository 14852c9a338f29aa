// Meter levels of up to eight channels (the decoder's feeds, the headphone
// monitor's ears, an encoder's inputs and outputs) for a plug-in's window:
// the RMS of about 33 ms, smoothed with a time constant of 0.3 s, published
// 30 times a second through a Snapshot.
#ifndef QUADFX_PLUGINS_METER_LEVEL_METER_H
#define QUADFX_PLUGINS_METER_LEVEL_METER_H

#include <array>
#include <cstdint>

#include "plugins/meter/snapshot.h"

namespace quadfx::plugin {

class LevelMeter {
public:
    static constexpr unsigned MaxChannels = 8;  // an encoder's six inputs and its two outputs

    LevelMeter(double rate, unsigned channels);

    // Audio thread: n frames of each channel, full scale 1. Allocates
    // nothing, takes no lock, makes no system call.
    void Add(const float *const *channels, uint32_t n);

    // Any thread: each channel's level in dBFS (-200: silent or nothing yet).
    std::array<double, MaxChannels> Levels() const;

private:
    unsigned channels_;
    uint32_t hop_;                                 // frames between publications
    uint32_t inHop_ = 0;                           // frames of the open hop
    double keep_;                                  // smoothing: the share kept at each hop
    std::array<double, MaxChannels> hopSums_{};    // squares of the open hop
    std::array<double, MaxChannels> smoothed_{};   // mean squares, smoothed
    Snapshot<MaxChannels> published_;
};

}  // namespace quadfx::plugin

#endif
