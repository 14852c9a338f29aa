#include "host/binaural/binaural.h"

#include <fftw3.h>
#include <mysofa.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "host/binaural/bin_products.h"

namespace quadfx {

namespace {

// FFTW's planner and libmysofa's loader are not thread-safe; both run only at
// set-up, under this lock.
std::mutex &SetupLock() {
    static std::mutex lock;
    return lock;
}

const char *SofaErrorText(int err) {
    switch (err) {
    case MYSOFA_INVALID_FORMAT: return "damaged, or not a SOFA file";
    case MYSOFA_UNSUPPORTED_FORMAT: return "a SOFA layout libmysofa does not support";
    case MYSOFA_NO_MEMORY: return "out of memory";
    case MYSOFA_READ_ERROR: return "read error";
    case MYSOFA_INVALID_ATTRIBUTES: return "invalid attributes";
    case MYSOFA_INVALID_DIMENSIONS: return "invalid dimensions";
    case MYSOFA_INVALID_DIMENSION_LIST: return "invalid dimension list";
    case MYSOFA_INVALID_COORDINATE_TYPE: return "invalid coordinate type";
    case MYSOFA_ONLY_EMITTER_WITH_ECI_SUPPORTED: return "unsupported emitter coordinates";
    case MYSOFA_ONLY_DELAYS_WITH_IR_OR_MR_SUPPORTED: return "unsupported delays";
    case MYSOFA_ONLY_THE_SAME_SAMPLING_RATE_SUPPORTED: return "more than one sample rate";
    case MYSOFA_RECEIVERS_WITH_RCI_SUPPORTED:
    case MYSOFA_RECEIVERS_WITH_CARTESIAN_SUPPORTED:
    case MYSOFA_INVALID_RECEIVER_POSITIONS: return "unsupported receiver positions";
    case MYSOFA_ONLY_SOURCES_WITH_MC_SUPPORTED: return "unsupported source positions";
    default: return "damaged or unsupported";
    }
}

[[noreturn]] void Refuse(const std::string &path, const std::string &why) {
    throw SofaError(path + ": cannot use this SOFA file: " + why);
}

constexpr double Silent = 1e-3;  // -60 dB of the loudest sample: the measurements' noise lies below

// Values per part of a split spectrum of bins values, rounded up so every
// part starts on a 64-byte boundary and a vector of any width fits.
size_t Stride(size_t bins) { return (bins + SpectralStrideStep - 1) / SpectralStrideStep * SpectralStrideStep; }

SpectralKernel KernelFor(VectorIsa isa) {
    static constexpr SpectralKernel kernels[VectorIsaCount] = {SpectralSumSse2, SpectralSumAvx2,
                                                                   SpectralSumAvx512};
    return VectorIsaSupported(isa) ? kernels[isa] : SpectralSumPlain;
}

double *AllocateDoubles(size_t n) {
    auto *p = static_cast<double *>(fftw_malloc(n * sizeof(double)));
    if (!p) throw std::bad_alloc();
    std::fill(p, p + n, 0.0);
    return p;
}

}  // namespace

void SpectralSumPlain(const SpectralPair *pairs, size_t count, double *sum, size_t stride) {
    for (size_t k = 0; k < stride; ++k) {
        double re = 0.0, im = 0.0;
        for (size_t j = 0; j < count; ++j) {
            const double *x = pairs[j].x, *h = pairs[j].h;
            const double xr = x[k], xi = x[stride + k], hr = h[k], hi = h[stride + k];
            re = re + (xr * hr - xi * hi);
            im = im + (xr * hi + xi * hr);
        }
        sum[k] = re;
        sum[stride + k] = im;
    }
}

const std::array<SpeakerDirection, 4> &SpeakerLayout() {
    static const std::array<SpeakerDirection, 4> layout = {
        SpeakerDirection{"left", 30, false}, {"right", -30, false}, {"centre", 0, false}, {"rear", 110, true}};
    return layout;
}

const char *DefaultSofaPath() { return QUADFX_DEFAULT_SOFA; }

namespace {

struct SofaFile {
    MYSOFA_HRTF *hrtf = nullptr;
    ~SofaFile() {
        if (hrtf) mysofa_free(hrtf);
    }
};

// The measurement whose direction lies nearest (largest cosine) to the
// horizontal direction at azimuth degrees; the first of equals.
unsigned NearestMeasurement(const MYSOFA_HRTF &hrtf, double azimuth) {
    const double a = azimuth * M_PI / 180, x = std::cos(a), y = std::sin(a);
    unsigned best = 0;
    double bestCosine = -2;
    for (unsigned m = 0; m < hrtf.M; ++m) {
        const float *p = hrtf.SourcePosition.values + 3 * m;
        const double norm = std::sqrt(double{p[0]} * p[0] + double{p[1]} * p[1] + double{p[2]} * p[2]);
        if (!(norm > 0)) continue;
        const double cosine = (p[0] * x + p[1] * y) / norm;
        if (cosine > bestCosine) {
            bestCosine = cosine;
            best = m;
        }
    }
    return best;
}

}  // namespace

SpeakerResponses LoadSpeakerResponses(const std::string &path, uint32_t sampleRate) {
    SpeakerResponses r;
    r.path = path;
    r.sampleRate = sampleRate;
    // The eight responses at the file's rate, each with its delay in whole
    // samples of that rate (files that keep the travel time apart, with
    // minimum-phase responses, get it back).
    std::array<std::array<std::vector<double>, 2>, 4> raw;
    double fileRate = 0;
    {
        std::lock_guard<std::mutex> guard(SetupLock());
        SofaFile file;
        int err = 0;
        file.hrtf = mysofa_load(path.c_str(), &err);
        // Below the library's own codes lie errno values from opening the file.
        if (!file.hrtf || err != MYSOFA_OK)
            Refuse(path, err > 0 && err < MYSOFA_INVALID_FORMAT ? std::strerror(err) : SofaErrorText(err));
        err = mysofa_check(file.hrtf);
        if (err != MYSOFA_OK) Refuse(path, SofaErrorText(err));
        MYSOFA_HRTF &h = *file.hrtf;
        if (h.R != 2) Refuse(path, "not two ears");
        if (h.N == 0 || h.M == 0 || h.DataIR.elements != h.M * h.R * h.N || h.SourcePosition.elements != 3 * h.M ||
            h.DataSamplingRate.elements < 1)
            Refuse(path, "invalid dimensions");
        fileRate = h.DataSamplingRate.values[0];
        if (!(fileRate >= 1000 && fileRate <= 768000)) Refuse(path, "an invalid sample rate");
        mysofa_tocartesian(file.hrtf);
        // Straight ahead at unit energy per ear, as libmysofa normalises.
        mysofa_loudness(file.hrtf);
        for (size_t s = 0; s < 4; ++s) {
            // A pair stands at +-azimuth, each fed 0.707 of the feed.
            const SpeakerDirection &speaker = SpeakerLayout()[s];
            const double weight = speaker.pair ? 0.707106781 : 1.0;
            for (int side = 0; side < (speaker.pair ? 2 : 1); ++side) {
                const unsigned m = NearestMeasurement(h, side ? -speaker.azimuth : speaker.azimuth);
                for (unsigned e = 0; e < 2; ++e) {
                    const size_t at = (size_t{m} * 2 + e) * h.N;
                    double delay = 0;
                    if (h.DataDelay.elements == 2) delay = h.DataDelay.values[e];
                    if (h.DataDelay.elements == 2 * h.M) delay = h.DataDelay.values[2 * m + e];
                    if (!std::isfinite(delay) || delay < 0 || delay > fileRate) Refuse(path, "invalid delays");
                    const size_t shift = static_cast<size_t>(std::lround(delay));
                    auto &taps = raw[s][e];
                    if (taps.size() < shift + h.N) taps.resize(shift + h.N, 0.0);
                    for (size_t t = 0; t < h.N; ++t) taps[shift + t] += weight * h.DataIR.values[at + t];
                }
            }
        }
    }
    size_t rawLength = 0;
    for (const auto &speaker : raw)
        for (const auto &taps : speaker) rawLength = std::max(rawLength, taps.size());
    // Eight channels into one resampling; the gain fs_file / fs keeps each
    // response's frequency response as it is at the new rate.
    const size_t length = fileRate == sampleRate ? rawLength
                          : static_cast<size_t>(std::ceil(rawLength * (sampleRate / fileRate)));
    std::vector<double> interleaved(8 * rawLength, 0.0), resampled(8 * length, 0.0);
    for (size_t c = 0; c < 8; ++c)
        for (size_t t = 0; t < raw[c / 2][c % 2].size(); ++t) interleaved[8 * t + c] = raw[c / 2][c % 2][t];
    if (fileRate == sampleRate) {
        resampled = interleaved;
    } else {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // one thread, whatever OMP_NUM_THREADS says
        size_t done = 0;
        const soxr_error_t error = soxr_oneshot(fileRate, sampleRate, 8, interleaved.data(), rawLength, nullptr,
                                                resampled.data(), length, &done, &io, &quality, &runtime);
        if (error) Refuse(path, std::string("resampling failed: ") + error);
        for (double &v : resampled) v *= fileRate / sampleRate;
    }
    double peak = 0;
    for (double v : resampled) {
        if (!std::isfinite(v)) Refuse(path, "responses that are not numbers");
        peak = std::max(peak, std::fabs(v));
    }
    if (peak == 0) Refuse(path, "its responses are silent at " + std::to_string(sampleRate) + " Hz");
    size_t first = 0;
    while (first < length && [&] {
        for (size_t c = 0; c < 8; ++c)
            if (std::fabs(resampled[8 * first + c]) > Silent * peak) return false;
        return true;
    }())
        ++first;
    r.trimmed = first;
    r.length = length - first;
    for (size_t c = 0; c < 8; ++c) {
        auto &taps = r.taps[c / 2][c % 2];
        taps.resize(r.length);
        for (size_t t = 0; t < r.length; ++t) taps[t] = resampled[8 * (first + t) + c];
    }
    return r;
}

// ---- the convolver -----------------------------------------------------------------

void EarConvolver::FreeBuffer::operator()(double *p) const { fftw_free(p); }

void EarConvolver::DestroyPlan::operator()(void *plan) const {
    std::lock_guard<std::mutex> guard(SetupLock());
    fftw_destroy_plan(static_cast<fftw_plan>(plan));
}

size_t EarConvolver::DefaultPartition(size_t shortest) {
    size_t p = 64;
    while (p * 4 < shortest) p *= 2;
    return p;
}

EarConvolver::EarConvolver(const std::vector<EarResponses> &responses, double gain, size_t partition,
                           VectorIsa isa)
    : kernel_(KernelFor(isa)), inputs_(responses.size()) {
    if (inputs_ < 1 || inputs_ > 4) throw std::invalid_argument("EarConvolver: one to four inputs");
    std::array<size_t, 4> taps{};
    size_t longest = 1, shortest = SIZE_MAX;
    for (size_t i = 0; i < inputs_; ++i) {
        taps[i] = std::max({responses[i][EarLeft].size(), responses[i][EarRight].size(), size_t{1}});
        longest = std::max(longest, taps[i]);
        shortest = std::min(shortest, taps[i]);
    }
    partition_ = partition ? partition : DefaultPartition(shortest);
    if (partition_ < 64 || (partition_ & (partition_ - 1)))
        throw std::invalid_argument("EarConvolver: the partition must be a power of two of 64 or more");
    partitions_ = (longest + partition_ - 1) / partition_;
    size_t pairs = 0;
    for (size_t i = 0; i < inputs_; ++i) {
        inputPartitions_[i] = (taps[i] + partition_ - 1) / partition_;
        pairs += inputPartitions_[i];
    }
    pairs_.resize(pairs);
    stride_ = Stride(partition_ + 1);
    const size_t size = 2 * partition_;
    const size_t spectrum = 2 * stride_;
    response_.reset(AllocateDoubles(inputs_ * 2 * partitions_ * spectrum));
    history_.reset(AllocateDoubles(inputs_ * partitions_ * spectrum));
    input_.reset(AllocateDoubles(inputs_ * size));
    sum_.reset(AllocateDoubles(spectrum));
    complex_.reset(AllocateDoubles(2 * (partition_ + 1)));
    time_.reset(AllocateDoubles(size));
    output_.reset(AllocateDoubles(2 * partition_));
    {
        // Every input block the forward plan later runs on starts, like
        // input_, 2P values into an fftw_malloc block: the alignment FFTW's
        // new-array execution asks for. FFTW_ESTIMATE: the plan, and so the
        // bits, depend on the sizes and the processor only, never on timing.
        std::lock_guard<std::mutex> guard(SetupLock());
        auto *bins = reinterpret_cast<fftw_complex *>(complex_.get());
        forward_.reset(fftw_plan_dft_r2c_1d(static_cast<int>(size), input_.get(), bins,
                                            FFTW_ESTIMATE | FFTW_PRESERVE_INPUT));
        inverse_.reset(fftw_plan_dft_c2r_1d(static_cast<int>(size), bins, time_.get(), FFTW_ESTIMATE));
    }
    if (!forward_ || !inverse_) throw std::bad_alloc();
    // Each partition of each response, zero-padded to 2P, with the gain and
    // the inverse transform's 1 / 2P folded in.
    const double scale = gain / static_cast<double>(size);
    double *time = time_.get();
    for (size_t i = 0; i < inputs_; ++i)
        for (int e = 0; e < 2; ++e)
            for (size_t p = 0; p < partitions_; ++p) {
                std::fill(time, time + size, 0.0);
                const std::vector<double> &h = responses[i][e];
                for (size_t t = 0; t < partition_ && p * partition_ + t < h.size(); ++t)
                    time[t] = h[p * partition_ + t] * scale;
                Transform(time, response_.get() + ((i * 2 + e) * partitions_ + p) * spectrum);
            }
    Reset();
}

EarConvolver::~EarConvolver() = default;

void EarConvolver::Transform(const double *time, double *split) {
    auto *bins = reinterpret_cast<fftw_complex *>(complex_.get());
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_.get()), const_cast<double *>(time), bins);
    const double *c = complex_.get();
    for (size_t k = 0; k <= partition_; ++k) {
        split[k] = c[2 * k];
        split[stride_ + k] = c[2 * k + 1];
    }
}

void EarConvolver::Reset() {
    std::fill(history_.get(), history_.get() + inputs_ * partitions_ * 2 * stride_, 0.0);
    std::fill(input_.get(), input_.get() + inputs_ * 2 * partition_, 0.0);
    std::fill(output_.get(), output_.get() + 2 * partition_, 0.0);
    fill_ = 0;
    newest_ = 0;
}

template <typename Sample>
void EarConvolver::Run(const Sample *const *inputs, size_t n, Sample *left, Sample *right) {
    const size_t size = 2 * partition_;
    double *input = input_.get(), *output = output_.get();
    for (size_t done = 0; done < n;) {
        // Every input's frames are taken before the outputs' are written, so
        // an output may be an input.
        const size_t m = std::min(partition_ - fill_, n - done);
        for (size_t i = 0; i < inputs_; ++i)
            std::copy(inputs[i] + done, inputs[i] + done + m, input + i * size + partition_ + fill_);
        for (size_t t = 0; t < m; ++t) {
            left[done + t] = static_cast<Sample>(output[fill_ + t]);
            right[done + t] = static_cast<Sample>(output[partition_ + fill_ + t]);
        }
        fill_ += m;
        done += m;
        if (fill_ == partition_) {
            Block();
            fill_ = 0;
        }
    }
}

void EarConvolver::Process(const double *const *inputs, size_t n, double *left, double *right) {
    Run(inputs, n, left, right);
}

void EarConvolver::Process(const float *const *inputs, size_t n, float *left, float *right) {
    Run(inputs, n, left, right);
}

void EarConvolver::Block() {
    const size_t size = 2 * partition_;
    const size_t spectrum = 2 * stride_;
    double *history = history_.get(), *sum = sum_.get(), *c = complex_.get();
    // Overlap-save: each input's last 2P frames into the newest slot of its
    // history, then the current block becomes the previous one.
    newest_ = newest_ + 1 == partitions_ ? 0 : newest_ + 1;
    for (size_t i = 0; i < inputs_; ++i) {
        double *in = input_.get() + i * size;
        Transform(in, history + (i * partitions_ + newest_) * spectrum);
        std::memcpy(in, in + partition_, partition_ * sizeof(double));
    }
    // Per ear: the sum over inputs and their partitions of input block
    // j - p times partition p, then back to time; its second half is the output.
    for (int e = 0; e < 2; ++e) {
        size_t count = 0;
        for (size_t i = 0; i < inputs_; ++i) {
            size_t slot = newest_;
            for (size_t p = 0; p < inputPartitions_[i]; ++p) {
                pairs_[count++] = {history + (i * partitions_ + slot) * spectrum,
                                   response_.get() + ((i * 2 + e) * partitions_ + p) * spectrum};
                slot = slot == 0 ? partitions_ - 1 : slot - 1;
            }
        }
        kernel_(pairs_.data(), count, sum, stride_);
        for (size_t k = 0; k <= partition_; ++k) {
            c[2 * k] = sum[k];
            c[2 * k + 1] = sum[stride_ + k];
        }
        fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_.get()), reinterpret_cast<fftw_complex *>(c),
                             time_.get());
        std::memcpy(output_.get() + e * partition_, time_.get() + partition_, partition_ * sizeof(double));
    }
}

// ---- the renderer and the monitor ----------------------------------------------------

namespace {

std::vector<EarResponses> SpeakerInputs(const SpeakerResponses &responses) {
    return {responses.taps.begin(), responses.taps.end()};
}

}  // namespace

BinauralRenderer::BinauralRenderer(const SpeakerResponses &responses, double gain, size_t partition,
                                   VectorIsa isa)
    : convolver_(SpeakerInputs(responses), gain, partition, isa) {}

double HeadphoneMonitor::CentreGain(const SpeakerResponses &responses) {
    // One source m in both inputs decodes to m in left and right and
    // 1.414 m in centre; white noise sees each ear's summed response's energy.
    double energy = 0;
    for (int e = 0; e < 2; ++e)
        for (size_t t = 0; t < responses.length; ++t) {
            const double v = responses.taps[DecodedLeft][e][t] + responses.taps[DecodedRight][e][t] +
                             M_SQRT2 * responses.taps[DecodedCentre][e][t];
            energy += v * v / 2;
        }
    return energy > 0 ? 1 / std::sqrt(energy) : 1.0;
}

std::vector<EarResponses> HeadphoneMonitor::InputResponses(const SpeakerResponses &responses) {
    // Lt reaches left and centre 256 frames late and the rear through g;
    // Rt the same with right, and the rear through -g.
    constexpr double Half = 0.707106781;
    constexpr size_t Delay = MatrixDecoder::Latency;
    const std::vector<double> &g = MatrixDecoder::RearResponse();
    std::vector<EarResponses> inputs(2);
    for (int e = 0; e < 2; ++e) {
        const auto &left = responses.taps[DecodedLeft][e], &right = responses.taps[DecodedRight][e];
        const auto &centre = responses.taps[DecodedCentre][e], &rear = responses.taps[DecodedRear][e];
        const size_t length = std::max(Delay + responses.length, g.size() + rear.size() - 1);
        std::vector<double> &fromLt = inputs[0][e], &fromRt = inputs[1][e];
        fromLt.assign(length, 0.0);
        fromRt.assign(length, 0.0);
        for (size_t t = 0; t < responses.length; ++t) {
            fromLt[Delay + t] = left[t] + Half * centre[t];
            fromRt[Delay + t] = right[t] + Half * centre[t];
        }
        for (size_t n = 0; n < g.size(); ++n)
            if (g[n] != 0.0)
                for (size_t t = 0; t < rear.size(); ++t) {
                    fromLt[n + t] += g[n] * rear[t];
                    fromRt[n + t] -= g[n] * rear[t];
                }
    }
    return inputs;
}

HeadphoneMonitor::HeadphoneMonitor(const SpeakerResponses &responses, size_t partition, VectorIsa isa)
    : gain_(CentreGain(responses)),
      convolver_(InputResponses(responses), gain_,
                 partition ? partition : EarConvolver::DefaultPartition(responses.length), isa) {}

void HeadphoneMonitor::Reset() { convolver_.Reset(); }

void HeadphoneMonitor::Process(const double *lt, const double *rt, size_t n, double *left, double *right) {
    const double *const inputs[2] = {lt, rt};
    convolver_.Process(inputs, n, left, right);
}

void HeadphoneMonitor::Process(const float *lt, const float *rt, size_t n, float *left, float *right) {
    const float *const inputs[2] = {lt, rt};
    convolver_.Process(inputs, n, left, right);
}

}  // namespace quadfx
