// The position a plug-in's own encoded output puts its source at, measured
// on the audio thread as `quadfx plot IN.wav` measures a file: the decoded
// feeds' powers and the centre-rear product of PathMeter, turned into a
// point by PointOfSums. To cost a small part of the processing the terms are
// taken at every stride-th frame only (the decoder's rear sum at one frame
// is 256 products); the sums of about 30 ms are smoothed (a time constant of
// 0.3 s) and published about 30 times a second through a Snapshot. The
// reader turns them into a point (the nearest-signature search is too long
// for the audio thread).
#ifndef QUADFX_PLUGINS_METER_POSITION_PROBE_H
#define QUADFX_PLUGINS_METER_POSITION_PROBE_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/matrix/matrix_analysis.h"
#include "plugins/meter/snapshot.h"

namespace quadfx::plugin {

class PositionProbe {
public:
    static constexpr uint32_t DefaultStride = 64;

    // rate: of the frames Add is given. Allocates (call off the audio thread).
    explicit PositionProbe(double rate, uint32_t stride = DefaultStride);

    // Audio thread: n frames of Lt and Rt at float scale (full scale 1).
    // Allocates nothing, takes no lock, makes no system call.
    void Add(const float *lt, const float *rt, uint32_t n);

    // Back to silence (the audio thread, between blocks).
    void Reset();

    // Any thread: the smoothed position; none before a first publication,
    // while quieter than -60 dBFS or when every read overlapped a write.
    // *serial counts the publications (it changes with each).
    std::optional<PathPoint> Position(uint32_t *serial = nullptr) const;

private:
    static constexpr uint32_t History = 1024;  // frames kept, a power of two above the rear response
    struct RearTap {
        uint32_t offset;  // frames back
        double weight;    // RearResponse at that offset
    };
    std::vector<RearTap> rearTaps_;            // the decoder's rear response, its taps that are not zero
    std::vector<double> difference_, sum_;     // rings of Lt - Rt and Lt + Rt, sample scale
    uint32_t at_ = 0;                          // ring slot of the next frame
    uint32_t stride_;                          // every stride-th frame is measured
    uint32_t untilNext_ = 0;                   // frames before the next measured one
    uint32_t hop_;                             // frames between publications
    uint32_t inHop_ = 0;                       // frames of the open hop
    double keep_;                              // smoothing: the share of the old sums kept at each hop
    std::array<double, 5> hop5_{};             // the open hop's sums
    double hopTerms_ = 0;                      // measured frames in the open hop
    std::array<double, 6> smoothed_{};         // the five sums and their frame count, smoothed
    Snapshot<6> published_;
};

}  // namespace quadfx::plugin

#endif
