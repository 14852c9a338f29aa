// A passive 4-2-4 matrix decoder: turns an encoded stereo pair (Lt, Rt) back
// into left, right, centre and rear feeds.
//
//   left   = Lt
//   right  = Rt
//   centre = 0.707106781 x (Lt + Rt)
//   rear   = 0.707106781 x -Q(Lt - Rt)
//
// Q is the encoders' own 511-tap shifter H scaled to unit gain. H turns a
// signal by a quarter turn but, built on the rising half of its window, it
// also scales it by about 0.54 (ShifterGain). The encoders add their rear
// part as +H(s) to Lt and -H(s) to Rt (times the balance factors), so
// Lt - Rt carries 2 x 0.54 x Q(s); a second quarter turn in the same sense
// makes a half turn, Q(Q(s)) = -s, so -Q(Lt - Rt) gives the rear source
// back in phase, delayed by 2 x 256 samples. Q rather than H keeps the
// encoded rear level as it is instead of weakening it once more: with H a
// source at the rear would come out louder in left and right than in rear.
// Left, right and centre are delayed by the filter's 256 samples so all four
// feeds stay aligned with each other.
//
// The decoder streams: any number of frames per call, its state carried
// from call to call, and the planar form allocates nothing, takes no lock
// and makes no system call, so a plug-in's process call may use it. The
// rear sums run many outputs at a time in vector lanes (the widest set the
// processor has, or one asked for), each output's sum in the per-sample
// order: every set gives the same bits.
#ifndef QUADFX_MATRIX_DECODER_H
#define QUADFX_MATRIX_DECODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/isa/isa.h"
#include "common/signal/signal.h"

namespace quadfx {

enum DecodedChannel { DecodedLeft = 0, DecodedRight = 1, DecodedCentre = 2, DecodedRear = 3 };
using DecodedFrame = std::array<double, 4>;  // in DecodedChannel order, sample scale

struct ShifterJob;

class MatrixDecoder {
public:
    // isa: the vector set of the rear sums; where the processor lacks it,
    // the per-sample form runs (the same bits).
    explicit MatrixDecoder(VectorIsa isa = VectorIsaChosen());

    // Decodes n frames of lt and rt (any scale) into out[DecodedChannel],
    // n values each. Allocation-free; the outputs may be the inputs (in
    // place). The float form, a plug-in's, computes in doubles as the other
    // does and rounds only what it returns.
    void Process(const double *lt, const double *rt, size_t n, double *const out[4]);
    void Process(const float *lt, const float *rt, size_t n, float *const out[4]);

    // The same for 16-bit input, into frames (resized to n).
    void Process(const int16_t *lt, const int16_t *rt, size_t n, std::vector<DecodedFrame> &out);

    // Back to silence, as constructed.
    void Reset();

    // Samples by which every decoded feed lags its input.
    static constexpr uint32_t Latency = 256;

    // The gain of the encoders' shifter H at a quarter of the sample rate,
    // the middle of its flat band (about 0.537).
    static double ShifterGain();

    // Averages over all frequencies (what white noise sees) of the
    // unit-gain shifter Q = H / ShifterGain(), each near 1; they differ from
    // 1 by the ripple and the band edges.
    struct NoiseResponse {
        double power;          // mean |Q|^2: power through one shifter
        double powerTwice;     // mean |Q|^4: power through two
        double restoredPhase;  // mean Re(-Q^2): what two shifters and a sign flip leave in phase
    };
    static const NoiseResponse &ShifterNoiseResponse();

    // Q: the encoders' 511 coefficients over ShifterGain().
    static const std::vector<double> &RearFilter();

    // The rear feed as a response to Lt - Rt: rear(t) = sum over n of
    // g[n] (Lt - Rt)(t - n), n = 0 .. 511 (g[0] = 0, and every other tap).
    static const std::vector<double> &RearResponse();

    // Frames one pass of the lanes takes; longer calls go in such pieces.
    static constexpr uint32_t Chunk = 256;

private:
    void Chunked(const double *lt, const double *rt, size_t n, double *const out[4]);

    std::vector<double> coefficients_;  // Q: the encoders' c[0..510] / ShifterGain()
    std::vector<uint32_t> live_;        // the taps of Q that are not zero
    void (*sums_)(const ShifterJob &job);
    // Lt - Rt: the 511 values before the chunk, then the chunk's.
    std::vector<double> difference_;
    // Lt and Rt: the Latency values before the chunk, then the chunk's.
    std::vector<double> left_, right_;
    std::vector<double> rear_;          // the chunk's rear sums
    std::vector<double> ltScratch_, rtScratch_;
    std::array<std::vector<double>, 4> feedScratch_;  // for the 16-bit form
};

}  // namespace quadfx

#endif
