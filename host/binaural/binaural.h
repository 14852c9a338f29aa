// Hearing the four decoded feeds on headphones: each feed played by a
// virtual loudspeaker around the listener, through the head-related impulse
// responses of a SOFA file (read with libmysofa, resampled to the session's
// rate), convolved in the frequency domain (FFTW).
//
//   SpeakerResponses  the eight responses (four speakers, two ears)
//   EarConvolver      one to four inputs through a pair of responses each,
//                     summed per ear: the partitioned FFT convolution
//   BinauralRenderer  four feeds in, two ears out, streaming
//   HeadphoneMonitor  an encoded stereo pair in, two ears out: the matrix
//                     decoder and the renderer in one, at a level that keeps
//                     a centre source's loudness
//
// Set-up (loading, constructing) allocates, plans FFTs and may throw; the
// Process calls allocate nothing, take no lock and make no system call, for
// any number of frames per call, and give the same bits however a signal is
// split into calls.
#ifndef QUADFX_HOST_BINAURAL_H
#define QUADFX_HOST_BINAURAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/binaural/sofa_file.h"
#include "host/matrix/matrix_decoder.h"
#include "host/matrix/steering.h"

namespace quadfx {

// Where the four virtual loudspeakers stand, in DecodedChannel order.
// Azimuth in degrees counterclockwise from straight ahead (left positive),
// elevation 0: left +30, right -30, centre 0, and the rear feed as a pair
// at +-110 (docs/decoder.md says why).
struct SpeakerDirection {
    const char *name;
    double azimuth;
    bool pair;  // a pair at +-azimuth, each fed 0.707 of the feed
};
const std::array<SpeakerDirection, 4> &SpeakerLayout();

// The SOFA file used when none is named: the MIT KEMAR set libmysofa ships.
const char *DefaultSofaPath();

enum Ear { EarLeft = 0, EarRight = 1 };

struct SpectralPair;

// The responses of the layout's directions (a pair's summed, 0.707 each),
// the measurement nearest each, loudness-normalised as libmysofa does it
// (straight ahead at a fixed energy), resampled to sampleRate by libsoxr,
// with the leading samples that are silent in all eight (below -60 dB of
// the loudest sample, where the measurements' noise lies) taken off, so a
// sound from straight ahead reaches the ears without the file's travel time.
struct SpeakerResponses {
    std::string path;
    uint32_t sampleRate = 0;
    size_t length = 0;                                   // taps of every response
    size_t trimmed = 0;                                  // leading samples taken off
    std::array<std::array<std::vector<double>, 2>, 4> taps;  // [DecodedChannel][Ear]
    // The rear pair's two loudspeakers apart, each at full weight:
    // [0] at +azimuth (left), [1] at -azimuth; [Ear].
    std::array<std::array<std::vector<double>, 2>, 2> rearSides;
};

// Reads path (thread-safe: ReadSofa).
SpeakerResponses LoadSpeakerResponses(const std::string &path, uint32_t sampleRate);

// The two responses (left ear, right ear) one input is heard through.
using EarResponses = std::array<std::vector<double>, 2>;

// The responses of single directions (azimuth in degrees, left positive,
// elevation 0), read and prepared as LoadSpeakerResponses prepares its
// own, trimmed by the same number of samples: what one virtual loudspeaker
// there sounds like.
std::vector<EarResponses> LoadDirectionResponses(const std::string &path, uint32_t sampleRate,
                                                 const std::vector<double> &azimuths);

// How long the convolver's input blocks are: P frames (Partition), or, where
// every response fits in one partition, as long as the FFT of 2P allows,
// 2P - taps + 1 frames for the longest response's taps, rounded down to a
// multiple of a step (Longest): fewer transforms per frame, for a file, at
// the cost of latency.
enum class BlockLength { Partition, Longest };

// One to four inputs, each convolved with its pair of responses and summed
// per ear, uniformly partitioned: the responses cut into partitions of P
// frames, each input block of P frames transformed once (FFT of 2P) and
// multiplied with every partition's spectrum. The output lags the input by
// one block, P frames unless BlockLength::Longest makes it longer
// (Latency). Cost per frame: one forward transform per input and two
// inverse ones per block, and one spectral product per partition,
// input and ear; by default P is the power of two (64 or more) that cuts
// the shortest response into at most four partitions, so the products per
// frame stay a handful whatever the length (a longer set costs a little
// more in its transforms, and adds latency). Responses may differ in length.
class EarConvolver {
public:
    // gain multiplies every response. partition: P, a power of two of 64 or
    // more; 0 chooses it. isa: the vector set of the spectral products (where
    // the processor lacks it, one bin at a time: the same bits). blocks and
    // step: the input blocks' length (step divides P).
    EarConvolver(const std::vector<EarResponses> &responses, double gain, size_t partition, VectorIsa isa,
                 BlockLength blocks = BlockLength::Partition, size_t step = 1);
    ~EarConvolver();
    EarConvolver(const EarConvolver &) = delete;
    EarConvolver &operator=(const EarConvolver &) = delete;

    // n frames of every input into left and right, n values each; any n.
    // Up to MaxInputs inputs.
    // Each output may be one of the inputs (in place). The float form
    // computes in doubles as the other does, rounding only what it returns.
    void Process(const double *const *inputs, size_t n, double *left, double *right);
    void Process(const float *const *inputs, size_t n, float *left, float *right);
    void Reset();  // back to silence

    uint32_t Latency() const { return static_cast<uint32_t>(block_); }
    size_t Partitions() const { return partitions_; }  // of the longest response

    // The default P for responses whose shortest has this many taps.
    static size_t DefaultPartition(size_t shortest);
    static constexpr size_t MaxInputs = 8;

private:
    struct FreeBuffer {
        void operator()(double *p) const;
    };
    struct DestroyPlan {
        void operator()(void *plan) const;  // under the set-up lock
    };
    using Buffer = std::unique_ptr<double, FreeBuffer>;
    using Plan = std::unique_ptr<void, DestroyPlan>;

    template <typename Sample>
    void Run(const Sample *const *inputs, size_t n, Sample *left, Sample *right);
    void Block();  // one full input block into one output block
    void Transform(const double *time, double *split);  // 2P values into a split spectrum

    void (*kernel_)(const SpectralPair *pairs, size_t count, double *sum, size_t stride);
    // FFTW's interleaved bins into a split spectrum, and back.
    void (*split_)(const double *bins, double *split, size_t count, size_t stride);
    void (*join_)(const double *split, double *bins, size_t count, size_t stride);
    size_t inputs_ = 0;
    size_t partition_ = 0;   // P
    size_t block_ = 0;       // frames of an input block: P, or more in one partition (BlockLength::Longest)
    size_t partitions_ = 0;  // of the longest response: the slots of each history
    std::array<bool, 2> silentEar_{};  // no input has a response for this ear: nothing to compute
    std::array<size_t, MaxInputs> inputPartitions_{};  // of each input's responses
    std::vector<SpectralPair> pairs_;          // one ear's products, filled per block
    size_t stride_ = 0;      // values per part of a split spectrum: P + 1 bins, padded
    size_t fill_ = 0;        // frames of the current input block
    size_t newest_ = 0;      // slot of the newest spectrum in each history
    // Spectra are kept split (stride_ real parts, then stride_ imaginary
    // ones) for the products; FFTW reads and writes them interleaved.
    Buffer response_;  // [input][ear][partition]: the responses' spectra
    Buffer history_;   // [input][slot]: the spectra of the last partitions_ input blocks
    Buffer input_;     // [input][2P]: the 2P - block_ frames before the current block, then it
    Buffer sum_;       // one ear's spectrum sum, split
    Buffer complex_;   // P + 1 bins, interleaved: what FFTW reads and writes
    Buffer time_;      // 2P: the inverse transform
    Buffer output_;    // [ear][block_]: the block being played
    Plan forward_, inverse_;  // FFTW plans, 2P real values <-> P + 1 bins
};

// The four loudspeakers of SpeakerLayout: four feeds in, two ears out.
class BinauralRenderer {
public:
    // gain, partition and isa as for EarConvolver.
    explicit BinauralRenderer(const SpeakerResponses &responses, double gain = 1.0, size_t partition = 0,
                              VectorIsa isa = VectorIsaChosen());

    // n frames of the four feeds (DecodedChannel order) into left and right,
    // n values each; any n. Each output may be one of the feeds (in place).
    void Process(const double *const feeds[4], size_t n, double *left, double *right) {
        convolver_.Process(feeds, n, left, right);
    }
    void Process(const float *const feeds[4], size_t n, float *left, float *right) {
        convolver_.Process(feeds, n, left, right);
    }
    void Reset() { convolver_.Reset(); }

    // Frames by which the output lags the input: the partition length.
    uint32_t Latency() const { return convolver_.Latency(); }
    size_t Partitions() const { return convolver_.Partitions(); }

private:
    EarConvolver convolver_;
};

// The frames by which the monitor's passive rear feed comes later than the
// front ones: 15 ms, the surround delay of passive decoders of this matrix
// family (docs/decoder.md says why).
uint32_t SurroundDelay(uint32_t sampleRate);

// The monitor a master bus takes, an encoded stereo pair in, two ears out:
// a decoder and a renderer in one, at a level that puts a centre source
// (both inputs alike) at the same RMS level in each ear as in each input,
// for white noise.
//
// Passive: MatrixDecoder followed by BinauralRenderer (to rounding) with
// the rear feed SurroundDelay frames later, at less than half their cost:
// the decoder is linear, so each ear hears Lt and Rt each through one
// response, the speakers' responses weighted and summed as the decoder
// mixes its feeds (left = Lt and right = Rt delayed by the decoder's
// Latency, centre 0.707 (Lt + Rt) as well, rear -0.707 Q(Lt - Rt) with the
// 511-tap filter and the delay convolved in).
//
// Active: SteeredDecoder with MonitorLayout into five loudspeakers (centre,
// left, right and the rear pair apart), the dominant part panned between
// the two around its direction, the rest as the passive monitor plays it.
class HeadphoneMonitor {
public:
    // partition, isa and blocks as for EarConvolver; partition 0 takes the
    // one a BinauralRenderer chooses for the speakers' responses.
    explicit HeadphoneMonitor(const SpeakerResponses &responses, Steering steering = Steering::Active,
                              size_t partition = 0, VectorIsa isa = VectorIsaChosen(),
                              BlockLength blocks = BlockLength::Partition);
    ~HeadphoneMonitor();

    // n frames of lt and rt (any scale) into left and right; any n; in
    // place too (left = lt, right = rt). The float form is a plug-in's.
    void Process(const double *lt, const double *rt, size_t n, double *left, double *right);
    void Process(const float *lt, const float *rt, size_t n, float *left, float *right);
    void Reset();

    // Frames by which the ears lag the input: the decoder's and the renderer's.
    uint32_t Latency() const;
    double Gain() const { return gain_; }
    Steering Mode() const { return steering_; }
    // The active monitor's steered decoder (its direction); null when passive.
    const SteeredDecoder *Steered() const { return steered_.get(); }

    // The passive monitor's gain that puts a centre source at its input level.
    static double CentreGain(const SpeakerResponses &responses);

    // The pair of responses Lt (input 0) and Rt (input 1) are heard through
    // in the passive monitor, the gain not applied.
    static std::vector<EarResponses> InputResponses(const SpeakerResponses &responses);

    // The active monitor's five loudspeakers: centre (0 degrees), left
    // (+30), right (-30), rear left (+110), rear right (-110).
    static SteeringLayout MonitorLayout(uint32_t sampleRate);

private:
    Steering steering_;
    double gain_;
    std::unique_ptr<EarConvolver> convolver_;
    // Active only: the rear feed -0.707 Q(Lt - Rt) by FFT (its first ear;
    // the second is silent), Lt and Rt as late as it, and the steering.
    std::unique_ptr<EarConvolver> rear_;
    std::vector<double> pairLine_;  // a ring of Lt, then one of Rt: rear_'s latency plus the shifter's
    size_t pairAt_ = 0;
    std::unique_ptr<SteeredDecoder> steered_;
    std::array<std::vector<double>, 4> feeds_;                     // one chunk of the passive feeds
    std::array<std::vector<double>, MaxSteeredOutputs> speakers_;  // one chunk of the steered outputs
    std::vector<double> ltScratch_, rtScratch_, leftScratch_, rightScratch_;  // the float form's
};

}  // namespace quadfx

#endif
