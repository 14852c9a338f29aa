// An active 4-2-4 matrix decoder: follows the dominant direction of an
// encoded pair and sends that part to the outputs of its own direction,
// the rest as the passive decoder does.
//
// The passive decoder's feeds carry a source placed at (x, y) as parts
// that do not line up in time: its front part in left, right and centre,
// its rear part in the rear feed 256 frames later, and each side's
// crosstalk (the rear part in the front feeds 256 frames later still, the
// front part in the rear feed 256 frames early). With left, right and
// centre delayed by another 256 frames the front and rear parts coincide:
// a source is then one direction v of the four aligned feeds plus its
// crosstalk. The decoder keeps the smoothed 4 x 4 covariance of the aligned
// feeds above 800 Hz (blocks of Block frames, a time constant of
// Smoothing), compares its shape (divided by its trace) with the shapes
// the encoding equations give a single source at 128 points of the
// square's edge, and takes the nearest point as the dominant direction. How near it lies says how dominant it is: a single
// source on the edge matches its shape, two sources or diffuse sound match
// none. The outputs are
//
//   out = gains(point) x (dominance x v(point) . feeds)
//       + (1 - dominance) x passive x feeds
//
// per frame, each factor moving linearly from one block's value to the
// next, so a moving source is followed without steps. A single source on
// the edge therefore reaches only the outputs of its point: the crosstalk,
// which lies outside v, is dropped with the passive share.
//
// Set-up allocates; Process allocates nothing, takes no lock and makes no
// system call, for any number of frames per call, and gives the same bits
// however the input is split into calls.
#ifndef QUADFX_MATRIX_STEERING_H
#define QUADFX_MATRIX_STEERING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/matrix/matrix_decoder.h"
#include "host/matrix/steering_frames.h"

namespace quadfx {

enum class Steering { Passive, Active };

// Where the steered decoder sends things: one set of outputs.
struct SteeringLayout {
    unsigned outputs;  // 1 .. MaxSteeredOutputs
    // The gains of the dominant part at the edge point (x, y) of the square
    // (x 0 left .. 1 right, y 0 front .. 1 rear) into each output, summing
    // to 1 in power.
    void (*dominantGains)(double x, double y, double *gains);
    // The passive share: output o gets passive[o][feed] x feed (DecodedChannel order).
    std::array<std::array<double, 4>, MaxSteeredOutputs> passive;
    // Frames by which the passive share of the rear feed comes later than the
    // rest (a surround delay; 0 for none).
    uint32_t rearDelay;
};

// The four feeds: left, right, centre and rear (DecodedChannel order), each
// source in its own feed where it is a corner or an edge centre.
SteeringLayout FeedLayout();

class SteeredDecoder {
public:
    // sampleRate sets the smoothing and, with the layout, the surround delay.
    SteeredDecoder(const SteeringLayout &layout, uint32_t sampleRate, VectorIsa isa = VectorIsaChosen());
    SteeredDecoder(const SteeredDecoder &) = delete;  // frames_ points into it
    SteeredDecoder &operator=(const SteeredDecoder &) = delete;

    // n frames of lt and rt (any scale) into out[0 .. outputs), n values each.
    void Process(const double *lt, const double *rt, size_t n, double *const *out);
    // The same from feeds already aligned (DecodedChannel order: the
    // passive decoder's, its front feeds as late as its rear one): the
    // outputs lag them by nothing.
    void ProcessAligned(const double *const feeds[4], size_t n, double *const *out);
    void Reset();

    // Frames by which the outputs lag the input: the decoder's and the
    // front feeds' alignment with the rear one.
    static constexpr uint32_t Latency = 2 * MatrixDecoder::Latency;
    static constexpr uint32_t Block = SteeringBlock;  // frames per steering decision
    static constexpr double Smoothing = 0.02;  // seconds: the covariance's time constant

    // The steering matrix at the end of the last block, [output][feed] (the
    // passive share of a delayed rear feed in its column too), and how
    // dominant the direction read there was (0 .. 1).
    std::array<std::array<double, 4>, MaxSteeredOutputs> Matrix() const;
    double Dominance() const { return dominance_; }
    // The edge point (x, y) of the square read there: the dominant direction.
    std::array<double, 2> Direction() const { return direction_; }

private:
    void Steer();  // the next block's matrix from the covariance
    void Steered(size_t m, double *const *out, size_t done);  // feeds_ [0, m) into out + done
    // Aligned feeds [at, at + n), within one block, into out.
    void Run(const double *const *feeds, size_t at, size_t n, double *const *out);

    SteeringLayout layout_;
    MatrixDecoder decoder_;
    double keep_;          // per block: the covariance's share that stays
    std::array<std::vector<double>, 4> feeds_;  // the decoder's output of a chunk
    // Left, right and centre: the 256 frames before the chunk, then the chunk's.
    std::array<std::vector<double>, 3> front_;
    std::vector<double> rearLine_;  // the passive share of the rear feed, delayed (frames_'s ring)
    std::array<double, 10> covariance_{};  // smoothed: 00 11 22 33 01 02 03 12 13 23
    SteeringFrames frames_;                // what the per-frame loops work on
    SteeringFramesKernel runFrames_;       // those loops, of the instruction set
    double dominance_ = 0;
    std::array<double, 2> direction_{0.5, 0};  // the dominant direction's edge point
};

// The shape of a single source's aligned feeds at (x, y): the covariance
// divided by its trace (10 values: the four powers, then the six products
// times the square root of 2, so the squared distance of two shapes is the
// Frobenius one), and its direction v (unit length).
struct SourceShape {
    std::array<double, 10> shape;
    std::array<double, 4> direction;
};
SourceShape SingleSourceShape(double x, double y);

}  // namespace quadfx

#endif
