/*
 * Splits a matrix-encoded stereo pair into left, right, centre and rear feeds. The rear is the
 * channel difference run through the encoders' own quadrature filter, scaled to unit gain; the
 * front feeds are merely delayed to line up with it. The Process overloads cut their input into
 * pieces of at most Chunk frames and pass them to Chunked, which keeps the histories between
 * calls. The static functions describe the same filter as gain, noise response and impulse
 * response, each computed once on first use. Histories and scratch buffers belong to the object,
 * so one decoder serves one signal at a time.
 */
#include "host/matrix/matrix_decoder.h"

#include <cmath>
#include <algorithm>
#include <complex>
#include <cstring>
#include <new>

#include "common/signal/signal.h"
#include "host/matrix/shifter.h"

namespace quadfx {

namespace {
constexpr uint32_t Taps = 511;
constexpr uint32_t RingSize = 512;
constexpr uint32_t RingMask = RingSize - 1;
constexpr double Half = 0.707106781;

// The encoders' design, so the decoder undoes exactly their shift.
std::vector<double> EncoderCoefficients() {
    // The coefficients are copied out before the release, which runs whether or not the design
    // succeeded. A failure throws, and since the callers fill function statics, the next call then
    // tries again.
    QuadratureFilter filter{};
    filter.window = WindowSpec{WindowHamming, .54};
    filter.taps = Taps;
    std::vector<double> c;
    if (QuadratureDesign(&filter)) c.assign(filter.coefficients, filter.coefficients + Taps);
    QuadratureRelease(&filter);
    if (c.empty()) throw std::bad_alloc();
    return c;
}

}  // namespace

// This is the gain by which RearFilter divides, so that the decoder's shifter has a gain of 1 at a
// quarter of the rate.
double MatrixDecoder::ShifterGain() {
    static const double gain = [] {
        // The response at a quarter of the rate: e^(-i pi k / 2) cycles
        // through 1, -i, -1, i.
        const std::vector<double> c = EncoderCoefficients();
        double re = 0, im = 0;
        for (uint32_t k = 0; k < Taps; ++k) {
            const double sign = (k & 2) ? -1 : 1;
            if (k & 1)
                im -= sign * c[k];
            else
                re += sign * c[k];
        }
        return std::hypot(re, im);
    }();
    return gain;
}

const MatrixDecoder::NoiseResponse &MatrixDecoder::ShifterNoiseResponse() {
    static const NoiseResponse response = [] {
        const std::vector<double> c = EncoderCoefficients();
        const double gain = ShifterGain();
        constexpr int Points = 2048;  // frequencies, midpoints of equal bands over 0 .. half the rate
        NoiseResponse r{0, 0, 0};
        for (int i = 0; i < Points; ++i) {
            // Midpoints leave out zero frequency and half the rate themselves. An ideal quarter
            // turn has q = i or -i at every point, which would make all three means exactly 1; the
            // real filter's falling response near the band edges shows up as the departure from
            // that.
            const double w = M_PI * (i + 0.5) / Points;
            // Sum c[k] e^(-i w (N - k)), its delay of Latency taken off.
            std::complex<double> q = 0;
            // Coefficient k acts at a lag of 511 - k, as in Chunked. The middle one, k = 255, has
            // lag 256, which subtracting Latency turns into 0, so only the phase turn is left in
            // q.
            for (uint32_t k = 0; k < Taps; ++k)
                q += c[k] * std::polar(1.0, -w * (static_cast<double>(Taps - k) - Latency));
            q /= gain;
            r.power += std::norm(q) / Points;
            r.powerTwice += std::norm(q) * std::norm(q) / Points;
            r.restoredPhase += std::real(-q * q) / Points;
        }
        return r;
    }();
    return response;
}

const std::vector<double> &MatrixDecoder::RearFilter() {
    static const std::vector<double> q = [] {
        std::vector<double> c = EncoderCoefficients();
        const double gain = ShifterGain();
        for (double &v : c) v /= gain;
        return c;
    }();
    return q;
}

const std::vector<double> &MatrixDecoder::RearResponse() {
    static const std::vector<double> response = [] {
        // Output t sums q[k] (Lt - Rt)(t - 511 + k): a lag of n = 511 - k.
        const std::vector<double> &q = RearFilter();
        // One entry longer than the filter because lag 0 exists but stays 0: k = 510 lands on lag
        // 1 and k = 0 on lag 511. These are the weights for Lt; those for Rt are the negatives.
        std::vector<double> g(Taps + 1, 0.0);
        for (uint32_t k = 0; k < Taps; ++k) g[Taps - k] = -Half * q[k];
        return g;
    }();
    return response;
}

MatrixDecoder::MatrixDecoder(VectorIsa isa)
    : coefficients_(RearFilter()),
      difference_(Taps + Chunk, 0.0),
      left_(Latency + Chunk, 0.0),
      right_(Latency + Chunk, 0.0),
      rear_(Chunk),
      ltScratch_(Chunk),
      rtScratch_(Chunk) {
    // Taps with a zero coefficient add nothing to a sum, so live_ lists the others, in ascending
    // order, for kernels that skip the zeros.
    for (uint32_t k = 0; k < Taps; ++k)
        if (coefficients_[k] != 0.0) live_.push_back(k);
    for (auto &feed : feedScratch_) feed.resize(Chunk);
    // Indexed by the VectorIsa value, so the order here must follow that enumeration. An
    // unsupported isa falls back to ShifterSumsPlain.
    static constexpr ShifterKernel kernels[VectorIsaCount] = {ShifterSumsSse2, ShifterSumsAvx2,
                                                                  ShifterSumsAvx512};
    sums_ = VectorIsaSupported(isa) ? kernels[isa] : ShifterSumsPlain;
}

// Clearing the three histories is enough to match a new decoder, since the scratch buffers are
// rewritten before they are read.
void MatrixDecoder::Reset() {
    std::fill(difference_.begin(), difference_.end(), 0.0);
    std::fill(left_.begin(), left_.end(), 0.0);
    std::fill(right_.begin(), right_.end(), 0.0);
}

// An output may be the same array as an input: Chunked copies both inputs of a piece before it
// writes any feed.
void MatrixDecoder::Process(const double *lt, const double *rt, size_t n, double *const out[4]) {
    for (size_t done = 0; done < n; done += Chunk) {
        const size_t m = std::min<size_t>(Chunk, n - done);
        double *const feeds[4] = {out[0] + done, out[1] + done, out[2] + done, out[3] + done};
        Chunked(lt + done, rt + done, m, feeds);
    }
}

// The filtering runs in double precision through the scratch buffers, and only the finished feeds
// are rounded to float.
void MatrixDecoder::Process(const float *lt, const float *rt, size_t n, float *const out[4]) {
    double *const feeds[4] = {feedScratch_[0].data(), feedScratch_[1].data(), feedScratch_[2].data(),
                              feedScratch_[3].data()};
    for (size_t done = 0; done < n; done += Chunk) {
        const size_t m = std::min<size_t>(Chunk, n - done);
        std::copy(lt + done, lt + done + m, ltScratch_.begin());
        std::copy(rt + done, rt + done + m, rtScratch_.begin());
        Chunked(ltScratch_.data(), rtScratch_.data(), m, feeds);
        for (int ch = 0; ch < 4; ++ch)
            for (size_t i = 0; i < m; ++i) out[ch][done + i] = static_cast<float>(feeds[ch][i]);
    }
}

void MatrixDecoder::Chunked(const double *lt, const double *rt, size_t n, double *const out[4]) {
    // Output i stands at time t: its rear sums the 511 differences before t,
    // oldest first, and its front feeds are those of t - Latency.
    double *difference = difference_.data() + Taps;
    // New samples go in behind the kept history: 511 differences, and 256 samples of each channel.
    // n must not exceed Chunk, the room the buffers have beyond that history.
    for (size_t i = 0; i < n; ++i) {
        difference[i] = lt[i] - rt[i];
        left_[Latency + i] = lt[i];
        right_[Latency + i] = rt[i];
    }
    // difference_[i .. i + 510] holds the values before output i's own.
    const ShifterJob job{difference_.data(), coefficients_.data(), Taps, live_.data(),
                         static_cast<uint32_t>(live_.size()), rear_.data(), n};
    sums_(job);
    // left_[i] was stored Latency frames before output i, matching the lag of the filter's middle
    // tap. The minus on the rear undoes the half turn that the encoder's and the decoder's quarter
    // turns add up to; RearResponse carries the same sign.
    for (size_t i = 0; i < n; ++i) {
        out[DecodedLeft][i] = left_[i];
        out[DecodedRight][i] = right_[i];
        out[DecodedCentre][i] = Half * (left_[i] + right_[i]);
        out[DecodedRear][i] = -Half * rear_[i];
    }
    // Keeps the newest values as the next call's history: with n = 64, entries 64 to 574 move to 0
    // to 510. The ranges overlap whenever n is below the history length, so memcpy would not do.
    std::memmove(difference_.data(), difference_.data() + n, Taps * sizeof(double));
    std::memmove(left_.data(), left_.data() + n, Latency * sizeof(double));
    std::memmove(right_.data(), right_.data() + n, Latency * sizeof(double));
}

void MatrixDecoder::Process(const int16_t *lt, const int16_t *rt, size_t n, std::vector<DecodedFrame> &out) {
    // Replaces what out held instead of appending. The feeds stay on the 16-bit sample scale,
    // which the level and silence limits of the analysis count on.
    out.resize(n);
    double *const feeds[4] = {feedScratch_[0].data(), feedScratch_[1].data(), feedScratch_[2].data(),
                              feedScratch_[3].data()};
    for (size_t done = 0; done < n; done += Chunk) {
        const size_t m = std::min<size_t>(Chunk, n - done);
        for (size_t i = 0; i < m; ++i) {
            ltScratch_[i] = lt[done + i];
            rtScratch_[i] = rt[done + i];
        }
        Chunked(ltScratch_.data(), rtScratch_.data(), m, feeds);
        for (size_t i = 0; i < m; ++i)
            out[done + i] = {feeds[0][i], feeds[1][i], feeds[2][i], feeds[3][i]};
    }
}

// The reference form: every tap, zeros too, one output at a time.
void ShifterSumsPlain(const ShifterJob &job) {
    // Output i reads history[i] to history[i + taps - 1], so history must hold n + taps - 1
    // values, oldest first: 512 for two outputs of 511 taps.
    for (size_t i = 0; i < job.n; ++i) {
        double sum = 0.0;
        for (uint32_t k = 0; k < job.taps; ++k) sum += job.history[i + k] * job.coefficients[k];
        job.sums[i] = sum;
    }
}

}  // namespace quadfx
