// The position a plug-in's own encoded output puts its source at, measured
// on the audio thread as `quadfx plot IN.wav` measures a file: the decoded
// feeds' powers and the centre-rear product of PathMeter, turned into a
// point by PointOfSums. To cost a small part of the processing, the rear
// terms are taken at every stride-th frame only (the decoder's rear feed at
// one frame is a sum over the odd ones of the 511 differences Lt - Rt
// before it), each standing for stride frames; left, right and centre, the
// frames themselves, count at every frame (a source in the middle of the
// square is most sensitive to their shares). The sums of about 33 ms are
// smoothed (a time constant the owner chooses: a fixed source's dot steady,
// a moving one's following) and published 30 times a second through a
// Snapshot. The reader turns them into a point (the
// nearest-signature search is too long for the audio thread).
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
    static constexpr double FixedSmoothing = 1.0;   // seconds, for a source that stays put
    static constexpr double MovingSmoothing = 0.3;  // seconds, for one that moves over its span

    // rate: of the frames Add is given; stride: a power of two from 2 to
    // 512 (others are rounded down into that range); smoothingSeconds: the
    // time constant. Allocates (call off the audio thread).
    explicit PositionProbe(double rate, uint32_t stride = DefaultStride, double smoothingSeconds = FixedSmoothing);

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
    static constexpr uint32_t Taps = 256;     // taps of the rear response with a weight: the odd ones
    static constexpr uint32_t Piece = 2048;   // frames handled at a time
    // Frames from .. to - 1 of a piece into the left, right and centre powers.
    void AddPowers(const float *lt, const float *rt, uint32_t from, uint32_t to);
    // The rear terms at frame i of a piece; odd points just past the odd
    // differences before frame i.
    void MeasureRear(const float *lt, const float *rt, uint32_t i, const float *odd);
    void Publish();

    std::array<float, Taps> weights_{};       // the rear response g[511 - 2j] x 32768, oldest difference first
    std::vector<float> odd_;                  // Lt - Rt of the odd frames, float scale, oldest first
    size_t oddUsed_ = 0;                      // entries of odd_ in use
    int64_t frame_ = 0;                       // stream frame of the next frame Add gets
    uint32_t stride_;                         // every stride-th frame is measured (a multiple of the stride)
    std::vector<double> centres_;             // Lt + Rt at the last 512 / stride measured frames, sample scale (a ring)
    size_t centreAt_ = 0;                     // the oldest of them
    uint32_t hop_;                            // frames between publications
    double keep_;                             // smoothing: the share of the old sums kept at each hop
    std::array<double, 5> hopSums_{};         // the open hop's sums
    double hopFrames_ = 0;                    // frames in the open hop
    std::array<double, 6> smoothed_{};        // the five sums and their frame count, smoothed
    Snapshot<6> published_;
};

}  // namespace quadfx::plugin

#endif
