// The position a plug-in's own encoded output puts its source at, measured
// on the audio thread as `quadfx plot IN.wav` measures a file: the decoded
// feeds' powers and the centre-rear product of PathMeter, turned into a
// point by PointOfSums. To cost a small part of the processing it takes a
// sample of the frames, each standing for those it represents: the left,
// right and centre powers of one group of 16 frames in every 8 groups, and
// the rear terms (the decoder's rear feed at one frame is a sum over the
// odd ones of the 511 differences Lt - Rt before it) at four frames 16 apart
// in every 4 stride frames. A group's or a four's place in its stretch
// changes from stretch to stretch, so that a steady tone whose period
// divides the stretch is still seen at every phase. The sums of about 33 ms
// are smoothed (a time constant the owner chooses: a fixed source's dot
// steady, a moving one's following) and published 30 times a second
// through a Snapshot. The reader turns them into a point (the
// nearest-signature search is too long for the audio thread).
//
// The sums are float lanes combined in one fixed order, the same on every
// vector path and for every way the stream is cut into blocks, so all of
// them publish the same bits.
#ifndef QUADFX_PLUGINS_METER_POSITION_PROBE_H
#define QUADFX_PLUGINS_METER_POSITION_PROBE_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/isa/isa.h"
#include "host/matrix/matrix_analysis.h"
#include "plugins/meter/snapshot.h"

namespace quadfx::plugin {

// Lanes of the left, right and centre powers: a frame goes into lane
// (stream frame mod 16).
struct PowerLanes {
    static constexpr uint32_t Count = 16;
    alignas(64) float left[Count];    // sums of Lt^2, float scale
    alignas(64) float right[Count];   // sums of Rt^2
    alignas(64) float centre[Count];  // sums of (Lt + Rt)^2
};

// One vector path's forms of the probe's loops.
struct ProbeKernels {
    // n frames, the first at stream frame `first`: the odd frames'
    // differences Lt - Rt written from odd on; returns the end of them.
    float *(*differences)(const float *lt, const float *rt, uint32_t n, int64_t first, float *odd);
    // The same frames' power groups into the lanes; with totals (the run
    // ends a hop), the lanes' three sums written there and the lanes
    // emptied.
    void (*powers)(PowerLanes &lanes, const float *lt, const float *rt, uint32_t n, int64_t first, float *totals);
    // The rear feed at four frames 16 apart: the 256 weights against the
    // 256 differences from d on, from d + 8, d + 16 and d + 24 on.
    void (*rearFour)(const float *weights, const float *d, float *rear);
};

class PositionProbe {
public:
    static constexpr uint32_t DefaultStride = 64;
    static constexpr double FixedSmoothing = 1.0;   // seconds, for a source that stays put
    static constexpr double MovingSmoothing = 0.3;  // seconds, for one that moves over its span

    // rate: of the frames Add is given; stride: the frames a measured rear
    // frame stands for, a power of two from 16 to 128 (others are rounded
    // down into that range; the measured frames come in fours 16 frames
    // apart, one four in every 4 stride frames); smoothingSeconds: the
    // time constant; isa: the vector path (one the machine runs). Allocates
    // (call off the audio thread).
    explicit PositionProbe(double rate, uint32_t stride = DefaultStride, double smoothingSeconds = FixedSmoothing,
                           VectorIsa isa = VectorIsaChosen());

    // Audio thread: n frames of Lt and Rt at float scale (full scale 1).
    // Allocates nothing, takes no lock, makes no system call.
    void Add(const float *lt, const float *rt, uint32_t n);

    // Back to silence (the audio thread, between blocks): no position is
    // published until the next hop.
    void Reset();

    // Any thread: the smoothed position; none before a first publication,
    // while quieter than -60 dBFS or when every read overlapped a write.
    // *serial counts the publications (it changes with each).
    std::optional<PathPoint> Position(uint32_t *serial = nullptr) const;

    // Any thread: what Position is computed from, the smoothed sums a frame
    // (the five of PointOfSums over one frame); all 0 before a first
    // publication or when every read overlapped a write (no position then).
    // A reader elsewhere (an LV2 window, through output ports) turns them
    // into the same point with PointOfSums(sums, 1).
    std::array<double, 5> SumsPerFrame(uint32_t *serial = nullptr) const;

private:
    static constexpr uint32_t Taps = 256;     // taps of the rear response with a weight: the odd ones
    static constexpr uint32_t Piece = 2048;   // frames handled at a time
    // The stream frame of unit k's first measured frame (the others 16, 32
    // and 48 later).
    int64_t MeasuredFrame(int64_t k) const;
    // The centres and rear terms whose frames lie before stream frame to
    // (the piece's lt and rt start at frame pieceStart).
    void MeasureRear(const float *lt, const float *rt, int64_t pieceStart, int64_t to);
    // Where odd frame f's difference is (f >> 1 less the first kept).
    float *OddAt(int64_t f) { return odd_ + ((f >> 1) - oddBase_); }
    void Publish(const float *totals);

    ProbeKernels kernels_;                    // the vector path's loops
    alignas(64) std::array<float, Taps> weights_{};  // the rear response g[511 - 2j] x 32768, oldest difference first
    PowerLanes powers_{};                     // the open hop's powers, lane by lane
    std::vector<float> oddStore_;             // holds odd_, with room to align it
    float *odd_;                              // Lt - Rt of the odd frames, float scale, oldest first (64-byte aligned)
    int64_t oddBase_ = 0;                     // (f >> 1) of the odd frame f at odd_[0], a multiple of 16
    int64_t frame_ = 0;                       // stream frame of the next frame Add gets
    uint32_t unit_;                           // 4 stride: frames holding one measured four
    uint32_t unitBits_;                       // unit_ = 2^unitBits_
    uint32_t lag_;                            // units in 512 frames: a rear term's centre is this many units back
    std::vector<std::array<double, 4>> centres_;  // Lt + Rt 512 frames before coming measured fours, sample scale (a ring by unit, lag and a piece long)
    int64_t rearUnit_ = 0;                    // the unit whose four is measured next
    int64_t rearReady_ = 0;                   // the frame before which its differences are all in
    int64_t centreUnit_ = 0;                  // the unit whose centres are taken next
    uint32_t centreIndex_ = 0;                // which of its four
    int64_t centreFrame_ = 0;                 // and at which stream frame
    uint32_t hop_;                            // frames between publications
    int64_t hopEnd_ = 0;                      // stream frame where the open hop ends
    double keep_;                             // smoothing: the share of the old sums kept at each hop
    std::array<double, 5> hopSums_{};         // the open hop's rear terms (left, right, centre: in powers_)
    double hopFrames_ = 0;                    // frames in the open hop
    std::array<double, 6> smoothed_{};        // the five sums and their frame count, smoothed
    Snapshot<6> published_;
};

}  // namespace quadfx::plugin

#endif
