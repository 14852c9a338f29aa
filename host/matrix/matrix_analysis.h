// Reading positions and levels back out of a matrix-encoded stereo signal:
// decoded power shares turned into points of the listening square, feed
// levels, and a measure of whether two channels look matrix-encoded at all.
// The meters take their input in pieces, so a long file never has to be
// held whole.
#ifndef QUADFX_MATRIX_ANALYSIS_H
#define QUADFX_MATRIX_ANALYSIS_H

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/matrix/matrix_decoder.h"

namespace quadfx {

// A point of the listening square: x from 0 (left) to 1 (right), y from 0
// (front) to 1 (rear), at a time in seconds.
struct PathPoint {
    double x;
    double y;
    double seconds;
};

// The power each decoded feed carries when the encoders put a steady noise
// source at (x, y), summed to 1. Rear parts are in quadrature with front
// parts (and 256 samples late), so their powers add; they carry the
// shifter's gain (MatrixDecoder::ShifterGain).
std::array<double, 4> DecodedPowerShare(double x, double y);

// What PathMeter measures of a window, each divided by the four feeds'
// summed power: the four powers, and the product of the centre feed with
// the rear feed 256 samples later (rear content that is the same source as
// the front content). Power shares alone hardly see a little rear content
// near the front edge; the product does.
using MatrixSignature = std::array<double, 5>;

// The signature a steady noise source at (x, y) gives; its first four
// entries are DecodedPowerShare.
MatrixSignature DecodedSignature(double x, double y);

// The point of the square whose signature lies nearest (squared distance,
// on a grid of 1/200 steps). The encoder sends every point where all three
// front weights are 0 to the same output, so such points cannot be told
// apart: they are reported on the rear edge (y = 1).
PathPoint NearestPoint(const MatrixSignature &signature);

// Where a measurement can at best put a source at p: p itself, or, where
// all three front weights are 0, the rear edge at p's x.
PathPoint MeasurableAs(const PathPoint &p);

// The point a window's signature sums give (the four feeds' powers and the
// centre-rear product over frames frames, sample scale), none for a window
// quieter than -60 dBFS (the feeds' power over two channels).
std::optional<PathPoint> PointOfSums(const std::array<double, 5> &sums, double frames);

// The terms of a signature, frame by frame: the four decoded feeds' powers
// and the product of the centre feed with the rear feed Latency frames
// later, added into sums. Holds the last Latency centres.
class SignatureTerms {
public:
    SignatureTerms() : centre_(MatrixDecoder::Latency, 0.0) {}

    void Add(const DecodedFrame &frame, std::array<double, 5> &sums) {
        for (int ch = 0; ch < 4; ++ch) sums[ch] += frame[ch] * frame[ch];
        // The rear feed's restored part lags the centre's front part by the
        // shifter's delay.
        sums[4] += centre_[centreAt_] * frame[DecodedRear];
        centre_[centreAt_] = frame[DecodedCentre];
        centreAt_ = (centreAt_ + 1) % centre_.size();
    }

    // Silence before the next frame.
    void Reset() {
        std::fill(centre_.begin(), centre_.end(), 0.0);
        centreAt_ = 0;
    }

private:
    std::vector<double> centre_;  // the last Latency centre samples
    size_t centreAt_ = 0;         // the oldest of them
};

// Short-time power of the four decoded feeds (and the centre-rear product),
// window by window, and the position each window's signature gives. Takes
// the decoder's output as it comes (with its Latency, which the times take
// off).
class PathMeter {
public:
    // Windows of windowSeconds start every windowSeconds / hopsPerWindow.
    PathMeter(double rate, double windowSeconds, unsigned hopsPerWindow = 1);

    void Add(const DecodedFrame *frames, size_t n);

    // One point per complete window, at the window's middle; windows quieter
    // than -60 dBFS (the feeds' power over two channels) are left out.
    std::vector<PathPoint> Path() const;

    // RMS level of each feed over everything added, in dBFS (-200 for silence).
    std::array<double, 4> Levels() const;

    // The signature sums of each complete hop, oldest first.
    const std::vector<std::array<double, 5>> &HopSums() const { return windows_; }

private:
    double rate_;
    unsigned hops_;                               // hops per window
    size_t hop_;                                  // frames per hop
    std::array<double, 5> current_{};             // signature sums of the open hop
    size_t inWindow_ = 0;                         // frames in the open hop
    std::vector<std::array<double, 5>> windows_;  // signature sums of the complete hops
    SignatureTerms terms_;                        // the open hop's terms come from here
    std::array<double, 4> total_{};               // power sums of everything
    uint64_t count_ = 0;                          // frames added
};

// Decides whether two channels behave like one source panned by the
// matrix. Per frequency band and per stretch of six half-overlapping
// 2048-sample segments (about 0.16 s at 44100 Hz) it forms the channels'
// cross-spectral matrix S and takes 1 - 4 det S / (trace S)^2: 1 when one
// signal feeds both channels through any filters (the matrix's rear path
// is such a filter: a quarter turn and 256 samples of delay), low for
// independent channels of equal level. Where both channels are equally
// loud this is their magnitude-squared coherence; unlike that, it stays 1
// when one channel is silent (a source in a front corner). Bands and
// stretches are weighted by their power. Short stretches follow a moving
// source; what so few segments read for independent channels
// (IndependentReading) is taken off and the rest rescaled, so independent
// white noise measures about 0 and one fixed source 1.
class CoherenceMeter {
public:
    CoherenceMeter();
    void Add(const int16_t *lt, const int16_t *rt, size_t n);
    // 0 .. 1, or NaN before one whole stretch (or when only silence) came in.
    double Value() const;

    static constexpr size_t SegmentFrames = 2048;
    static constexpr unsigned SegmentsPerStretch = 6;
    // The raw mean a stretch gives for independent white noise of equal
    // level in both channels (measured: 0.241 .. 0.246 over 1 to 10 s).
    static constexpr double IndependentReading = 0.243;

private:
    void Segment();       // adds the last SegmentFrames frames to the stretch
    void CloseStretch();  // turns the stretch into one weighted value

    std::vector<double> window_;                        // Hann, SegmentFrames long
    std::vector<double> left_, right_;                  // rings of the last SegmentFrames frames
    size_t next_ = 0;                                   // ring slot of the next frame (the oldest)
    size_t filled_ = 0;                                 // frames in the rings
    size_t sinceSegment_ = SegmentFrames / 2 - 1;       // full-ring frames since the last segment
    std::vector<double> powerLeft_, powerRight_;        // per band, this stretch
    std::vector<std::complex<double>> cross_;           // per band, this stretch
    unsigned segments_ = 0;                             // segments in this stretch
    double weighted_ = 0;                               // sum of stretch power x value
    double weight_ = 0;                                 // sum of stretch power
};

// The matrix coherence of a whole signal (CoherenceMeter).
double MatrixCoherence(const std::vector<int16_t> &lt, const std::vector<int16_t> &rt);

// Below this a signal is not taken for matrix-encoded: independent noise
// measures about 0; the deliverables' outputs on one noise source measure
// 0.5 and more (the fastest random glides lowest, then the delays).
constexpr double MatrixCoherenceThreshold = 0.3;

// Positions measured from decoded feeds (PathMeter).
std::vector<PathPoint> MeasurePath(const std::vector<DecodedFrame> &decoded, double rate,
                                   double windowSeconds, unsigned hopsPerWindow = 1);

// RMS level of each decoded feed in dB relative to full scale (-inf as -200).
std::array<double, 4> FeedLevels(const std::vector<DecodedFrame> &decoded);

// Runs the decoder over a whole stereo signal; the output keeps the
// decoder's Latency.
std::vector<DecodedFrame> DecodeAll(const std::vector<int16_t> &lt, const std::vector<int16_t> &rt);

}  // namespace quadfx

#endif
