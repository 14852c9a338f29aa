// The position a plug-in's own output puts its source at, measured in the
// window (VST3, CLAP: the window lives in the plug-in's process) from the
// frames the audio thread captured into a FrameRing: every frame decoded
// and summed as `quadfx plot IN.wav` does it (MatrixDecoder, PathMeter's
// SignatureTerms, PointOfSums), over hops of about 33 ms, smoothed with a
// time constant the owner chooses. The stream the reader sees begins in
// silence, as a file does; after frames were lost (the reader fell behind
// the ring) it begins again at the oldest frame still there, and the first
// 512 frames after that only fill the decoder's history (they decide what
// the frames after them measure) before sums resume, so a gap leaves no
// trace in them. The smoothing runs on the stream's time: over a gap the
// smoothed sums fade as they would have over the frames not summed, so a
// reader that sees only a part of the stream (an offline render faster
// than the window's timer) still shows where the output is now.
#ifndef QUADFX_PLUGINS_METER_POSITION_READER_H
#define QUADFX_PLUGINS_METER_POSITION_READER_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/isa/isa.h"
#include "host/matrix/matrix_analysis.h"
#include "host/matrix/matrix_decoder.h"
#include "plugins/meter/frame_ring.h"

namespace quadfx::plugin {

class PositionReader {
public:
    // Frames after a gap that only fill the history: a rear term reaches 511
    // frames back, and its centre partner 256 frames before that feed's.
    static constexpr uint32_t Warmup = 2 * MatrixDecoder::Latency;

    // rate: the frames'; smoothingSeconds: the time constant (as
    // PositionProbe's); isa: the decoder's vector path. Allocates.
    PositionReader(double rate, double smoothingSeconds, VectorIsa isa = VectorIsaChosen());

    // The window's timer: measures the frames the ring took since the last
    // call, taking up again at the oldest one there when some were lost. A
    // ring it has not read before (a new one, or the first): from the
    // frames it takes after this call.
    void Take(const FrameRing &ring);

    // n frames of the stream, in order, Lt and Rt interleaved in 16-bit steps.
    void Add(const int16_t *frames, uint32_t n);

    // The stream goes on after a gap of `lost` frames: the next Warmup
    // frames fill the history, the open hop is dropped, and the smoothed
    // sums fade over the frames from the last hop summed to the next.
    void Resume(uint64_t lost);

    // The smoothed position; none before a first hop, or quieter than
    // -60 dBFS. *serial counts the hops (it changes with each).
    std::optional<PathPoint> Position(uint32_t *serial = nullptr) const;

    // What Position is computed from: the smoothed sums a frame (all 0
    // before a first hop).
    std::array<double, 5> SumsPerFrame(uint32_t *serial = nullptr) const;

    // Frames a hop.
    uint32_t Hop() const { return hop_; }

private:
    static constexpr uint32_t Piece = 2048;  // frames decoded at a time
    void Publish();

    MatrixDecoder decoder_;
    SignatureTerms terms_;
    uint32_t hop_;                         // frames between publications
    double timeConstant_;                  // the smoothing's, in frames
    double keep_;                          // the share of the old sums kept at each hop
    uint32_t warming_ = 0;                 // frames still to go into the history only
    uint32_t inHop_ = 0;                   // frames summed in the open hop
    std::array<double, 5> hopSums_{};      // the open hop's signature sums, sample scale
    std::array<double, 6> smoothed_{};     // the five sums and their frame count, smoothed
    uint32_t hops_ = 0;                    // hops published
    uint64_t ringId_ = 0;                  // the ring read (0: none yet)
    uint64_t next_ = 0;                    // its stream frame to read next
    std::vector<int16_t> read_;            // a piece read from the ring
    std::vector<double> lt_, rt_;          // a piece at sample scale
    std::array<std::vector<double>, 4> feeds_;  // its decoded feeds
    mutable std::optional<PathPoint> point_;    // Position's, for the hops
    mutable uint32_t pointHops_ = ~0u;          // that it was found for (the search is long)
};

}  // namespace quadfx::plugin

#endif
