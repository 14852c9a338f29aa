#include "host/binaural/binaural.h"

#include <fftw3.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <ranges>

#include "host/binaural/bin_products.h"

namespace quadfx {

namespace {

// FFTW's planner is not thread-safe; it runs only at set-up, under this lock.
std::mutex &SetupLock() {
    static std::mutex lock;
    return lock;
}

[[noreturn]] void Refuse(const std::string &path, const std::string &why) { RefuseSofa(path, why); }

constexpr double Silent = 1e-3;  // -60 dB of the loudest sample: the measurements' noise lies below

// Values per part of a split spectrum of bins values, rounded up so every
// part starts on a 64-byte boundary and a vector of any width fits.
size_t Stride(size_t bins) { return (bins + SpectralStrideStep - 1) / SpectralStrideStep * SpectralStrideStep; }

// The table is indexed by the VectorIsa value, so its order has to match that enumeration. A set
// the processor lacks falls back to the plain loop instead of reaching an illegal instruction.
SpectralKernel KernelFor(VectorIsa isa) {
    static constexpr SpectralKernel kernels[VectorIsaCount] = {SpectralSumSse2, SpectralSumAvx2,
                                                                   SpectralSumAvx512};
    return VectorIsaSupported(isa) ? kernels[isa] : SpectralSumPlain;
}

SpectrumCopies CopiesFor(VectorIsa isa) {
    static constexpr SpectrumCopies (*copies[VectorIsaCount])() = {SpectrumCopiesSse2, SpectrumCopiesAvx2,
                                                                    SpectrumCopiesAvx512};
    return VectorIsaSupported(isa) ? copies[isa]() : SpectrumCopiesPlain();
}

// The memory must go back through fftw_free. The zeros matter for spectra: Transform writes bins 0
// to P, but the kernels also read the padding up to the stride.
double *AllocateDoubles(size_t n) {
    auto *p = static_cast<double *>(fftw_malloc(n * sizeof(double)));
    if (!p) throw std::bad_alloc();
    std::fill(p, p + n, 0.0);
    return p;
}

}  // namespace

// Complex multiply and accumulate on split spectra: real parts at k, imaginary parts at stride +
// k. For x = 1 + 2i and h = 3 + 4i it adds 3 - 8 = -5 and 4 + 6 = 10. Pair order and the grouping
// of the products affect rounding, so changing either can change output bits. With no pairs the
// sum is zero.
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

// The order is a contract: the position here is the speaker index in the loaded taps and the input
// number of the renderer. Positive azimuths lie to the left. The rear entry is a pair, measured at
// both +110 and -110 degrees.
const std::array<SpeakerDirection, 4> &SpeakerLayout() {
    static const std::array<SpeakerDirection, 4> layout = {
        SpeakerDirection{"left", 30, false}, {"right", -30, false}, {"centre", 0, false}, {"rear", 110, true}};
    return layout;
}

const char *DefaultSofaPath() { return QUADFX_DEFAULT_SOFA; }

namespace {

// One response pair: measurements at these azimuths, each weighted, summed.
using DirectionSet = std::vector<std::pair<double, double>>;  // (azimuth, weight)

struct PreparedSets {
    std::vector<EarResponses> responses;  // one per set, all of one length
    size_t trimmed = 0;
};

// The sets' responses from path at sampleRate: loudness-normalised,
// resampled, with the leading samples that are silent in all of the first
// trimSets sets' responses taken off every set.
PreparedSets LoadSets(const std::string &path, uint32_t sampleRate, const std::vector<DirectionSet> &sets,
                      size_t trimSets) {
    const size_t channels = 2 * sets.size();
    // The responses at the file's rate, each with its delay in whole
    // samples of that rate (files that keep the travel time apart, with
    // minimum-phase responses, get it back).
    std::vector<std::vector<double>> raw(channels);
    std::vector<double> azimuths;
    for (const DirectionSet &set : sets)
        for (const auto &direction : set) azimuths.push_back(direction.first);
    const SofaMeasurements sofa = ReadSofa(path, azimuths);
    const double fileRate = sofa.rate;
    size_t direction = 0;
    for (size_t s = 0; s < sets.size(); ++s)
        for (const double weight : sets[s] | std::views::values) {
            const unsigned m = sofa.nearest[direction];
            const float *measured = sofa.responses.data() + direction * 2 * sofa.taps;
            ++direction;
            for (unsigned e = 0; e < 2; ++e) {
                double delay = 0;
                if (sofa.delays.size() == 2) delay = sofa.delays[e];
                if (sofa.delays.size() == 2 * size_t{sofa.measurements}) delay = sofa.delays[2 * m + e];
                if (!std::isfinite(delay) || delay < 0 || delay > fileRate) Refuse(path, "invalid delays");
                const size_t shift = static_cast<size_t>(std::lround(delay));
                std::vector<double> &response = raw[2 * s + e];
                if (response.size() < shift + sofa.taps) response.resize(shift + sofa.taps, 0.0);
                for (size_t t = 0; t < sofa.taps; ++t) response[shift + t] += weight * measured[e * sofa.taps + t];
            }
        }
    size_t rawLength = 0;
    for (const auto &taps : raw) rawLength = std::max(rawLength, taps.size());
    // All channels in one resampling; the gain fs_file / fs keeps each
    // response's frequency response as it is at the new rate.
    const size_t length = fileRate == sampleRate ? rawLength
                          : static_cast<size_t>(std::ceil(rawLength * (sampleRate / fileRate)));
    std::vector<double> interleaved(channels * rawLength, 0.0), resampled(channels * length, 0.0);
    for (size_t c = 0; c < channels; ++c)
        for (size_t t = 0; t < raw[c].size(); ++t) interleaved[channels * t + c] = raw[c][t];
    if (fileRate == sampleRate) {
        resampled = interleaved;
    } else {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // one thread, whatever OMP_NUM_THREADS says
        size_t done = 0;
        const soxr_error_t error =
            soxr_oneshot(fileRate, sampleRate, static_cast<unsigned>(channels), interleaved.data(), rawLength,
                         nullptr, resampled.data(), length, &done, &io, &quality, &runtime);
        if (error) Refuse(path, std::string("resampling failed: ") + error);
        for (double &v : resampled) v *= fileRate / sampleRate;
    }
    double peak = 0;
    for (size_t t = 0; t < length; ++t)
        for (size_t c = 0; c < channels; ++c) {
            const double v = resampled[channels * t + c];
            if (!std::isfinite(v)) Refuse(path, "responses that are not numbers");
            if (c < 2 * trimSets) peak = std::max(peak, std::fabs(v));
        }
    if (peak == 0) Refuse(path, "its responses are silent at " + std::to_string(sampleRate) + " Hz");
    size_t first = 0;
    while (first < length && [&] {
        for (size_t c = 0; c < 2 * trimSets; ++c)
            if (std::fabs(resampled[channels * first + c]) > Silent * peak) return false;
        return true;
    }())
        ++first;
    PreparedSets prepared;
    prepared.trimmed = first;
    prepared.responses.resize(sets.size());
    for (size_t c = 0; c < channels; ++c) {
        auto &taps = prepared.responses[c / 2][c % 2];
        taps.resize(length - first);
        for (size_t t = 0; t < taps.size(); ++t) taps[t] = resampled[channels * (first + t) + c];
    }
    return prepared;
}

// The layout's four speakers (a pair's two sides summed, 0.707 each), then
// the pair's two sides at full weight.
std::vector<DirectionSet> SpeakerSets() {
    std::vector<DirectionSet> sets;
    for (const SpeakerDirection &speaker : SpeakerLayout()) {
        if (speaker.pair)
            sets.push_back({{speaker.azimuth, 0.707106781}, {-speaker.azimuth, 0.707106781}});
        else
            sets.push_back({{speaker.azimuth, 1.0}});
    }
    const double rear = SpeakerLayout()[DecodedRear].azimuth;
    sets.push_back({{rear, 1.0}});
    sets.push_back({{-rear, 1.0}});
    return sets;
}

}  // namespace

SpeakerResponses LoadSpeakerResponses(const std::string &path, uint32_t sampleRate) {
    PreparedSets prepared = LoadSets(path, sampleRate, SpeakerSets(), 4);
    SpeakerResponses r;
    r.path = path;
    r.sampleRate = sampleRate;
    r.trimmed = prepared.trimmed;
    r.length = prepared.responses[0][0].size();
    for (size_t s = 0; s < 4; ++s) r.taps[s] = std::move(prepared.responses[s]);
    for (size_t side = 0; side < 2; ++side) r.rearSides[side] = std::move(prepared.responses[4 + side]);
    return r;
}

std::vector<EarResponses> LoadDirectionResponses(const std::string &path, uint32_t sampleRate,
                                                 const std::vector<double> &azimuths) {
    std::vector<DirectionSet> sets = SpeakerSets();
    const size_t own = sets.size();
    for (double azimuth : azimuths) sets.push_back({{azimuth, 1.0}});
    PreparedSets prepared = LoadSets(path, sampleRate, sets, 4);
    return {prepared.responses.begin() + static_cast<long>(own), prepared.responses.end()};
}

// ---- the convolver -----------------------------------------------------------------

void EarConvolver::FreeBuffer::operator()(double *p) const { fftw_free(p); }

// Takes the set-up lock, which is not recursive, so no plan may be released while this thread
// already holds it.
void EarConvolver::DestroyPlan::operator()(void *plan) const {
    std::lock_guard<std::mutex> guard(SetupLock());
    fftw_destroy_plan(static_cast<fftw_plan>(plan));
}

// Doubles from 64 until four partitions cover the shortest response: 256 taps give 64, 257 give
// 128, 1000 give 256. A larger partition means fewer products per frame but more latency.
size_t EarConvolver::DefaultPartition(size_t shortest) {
    size_t p = 64;
    while (p * 4 < shortest) p *= 2;
    return p;
}

EarConvolver::EarConvolver(const std::vector<EarResponses> &responses, double gain, size_t partition,
                           VectorIsa isa, BlockLength blocks, size_t step)
    : kernel_(KernelFor(isa)),
      split_(CopiesFor(isa).split),
      join_(CopiesFor(isa).join),
      inputs_(responses.size()) {
    if (inputs_ < 1 || inputs_ > MaxInputs) throw std::invalid_argument("EarConvolver: one to eight inputs");
    std::array<size_t, MaxInputs> taps{};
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
    // In one partition the circular convolution of 2P values is the linear
    // one in its last 2P - taps + 1 values: a block of that many frames.
    block_ = partition_;
    if (blocks == BlockLength::Longest && partitions_ == 1 && step > 0 && partition_ % step == 0)
        block_ = (2 * partition_ - longest + 1) / step * step;
    for (int e = 0; e < 2; ++e) {
        silentEar_[e] = true;
        for (size_t i = 0; i < inputs_; ++i) silentEar_[e] = silentEar_[e] && responses[i][e].empty();
    }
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
    output_.reset(AllocateDoubles(2 * block_));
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
    split_(complex_.get(), split, partition_ + 1, stride_);
}

void EarConvolver::Reset() {
    std::fill(history_.get(), history_.get() + inputs_ * partitions_ * 2 * stride_, 0.0);
    std::fill(input_.get(), input_.get() + inputs_ * 2 * partition_, 0.0);
    std::fill(output_.get(), output_.get() + 2 * block_, 0.0);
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
        const size_t m = std::min(block_ - fill_, n - done);
        for (size_t i = 0; i < inputs_; ++i)
            std::copy(inputs[i] + done, inputs[i] + done + m, input + i * size + (size - block_) + fill_);
        for (size_t t = 0; t < m; ++t) {
            left[done + t] = static_cast<Sample>(output[fill_ + t]);
            right[done + t] = static_cast<Sample>(output[block_ + fill_ + t]);
        }
        fill_ += m;
        done += m;
        if (fill_ == block_) {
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
    // history, then the last 2P - block_ of them move to the front.
    newest_ = newest_ + 1 == partitions_ ? 0 : newest_ + 1;
    for (size_t i = 0; i < inputs_; ++i) {
        double *in = input_.get() + i * size;
        Transform(in, history + (i * partitions_ + newest_) * spectrum);
        std::memmove(in, in + block_, (size - block_) * sizeof(double));
    }
    // Per ear: the sum over inputs and their partitions of input block
    // j - p times partition p, then back to time; its last block_ values are the output.
    for (int e = 0; e < 2; ++e) {
        if (silentEar_[e]) continue;  // its output stays 0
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
        join_(sum, c, partition_ + 1, stride_);
        fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_.get()), reinterpret_cast<fftw_complex *>(c),
                             time_.get());
        std::memcpy(output_.get() + e * block_, time_.get() + (size - block_), block_ * sizeof(double));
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

uint32_t SurroundDelay(uint32_t sampleRate) { return static_cast<uint32_t>(std::lround(0.015 * sampleRate)); }

// Averages the energy of the two ears and scales it to one: ear energies of 3 and 5 average 4,
// giving a gain of 0.5. Responses are added before squaring because the three feeds carry the same
// signal. Silent responses give 1 instead of a division by zero.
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
    // Lt reaches left and centre 256 frames late and the rear through g,
    // the surround delay later; Rt the same with right, and the rear
    // through -g.
    constexpr double Half = 0.707106781;
    constexpr size_t Delay = MatrixDecoder::Latency;
    const size_t late = SurroundDelay(responses.sampleRate);
    const std::vector<double> &g = MatrixDecoder::RearResponse();
    std::vector<EarResponses> inputs(2);
    for (int e = 0; e < 2; ++e) {
        const auto &left = responses.taps[DecodedLeft][e], &right = responses.taps[DecodedRight][e];
        const auto &centre = responses.taps[DecodedCentre][e], &rear = responses.taps[DecodedRear][e];
        const size_t length = std::max(Delay + responses.length, late + g.size() + rear.size() - 1);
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
                    fromLt[late + n + t] += g[n] * rear[t];
                    fromRt[late + n + t] -= g[n] * rear[t];
                }
    }
    return inputs;
}

namespace {

// The active monitor's loudspeakers, in output order, and their azimuths.
enum MonitorSpeaker {
    SpeakerCentre,
    SpeakerLeft,
    SpeakerRight,
    SpeakerRearLeft,
    SpeakerRearRight,
    MonitorSpeakers
};

double MonitorAzimuth(int speaker) {
    const double front = SpeakerLayout()[DecodedLeft].azimuth, rear = SpeakerLayout()[DecodedRear].azimuth;
    const double azimuths[MonitorSpeakers] = {0, front, -front, rear, -rear};
    return azimuths[speaker];
}

// The dominant part at the edge point (x, y) heard from its direction seen
// from the middle of the square: panned at equal power between the two
// loudspeakers on either side of it.
void MonitorGains(double x, double y, double *g) {
    std::fill(g, g + MonitorSpeakers, 0.0);
    double azimuth = std::atan2(0.5 - x, 0.5 - y) * 180 / M_PI;
    if (azimuth < 0) azimuth += 360;
    // Around the circle, counterclockwise from straight ahead.
    const int order[MonitorSpeakers] = {SpeakerCentre, SpeakerLeft, SpeakerRearLeft, SpeakerRearRight, SpeakerRight};
    for (int k = 0; k < MonitorSpeakers; ++k) {
        const int a = order[k], b = order[(k + 1) % MonitorSpeakers];
        double from = MonitorAzimuth(a), to = MonitorAzimuth(b);
        if (from < 0) from += 360;
        if (to <= 0) to += 360;
        if (azimuth >= from && azimuth <= to) {
            double t = (azimuth - from) / (to - from);
            // Across the back the pair's phantom image moves to the middle
            // fast: a source off the middle stays with its own side's
            // loudspeaker until it is within 35 degrees of straight behind.
            if (a == SpeakerRearLeft) t = std::clamp(2 * t - 0.5, 0.0, 1.0);
            g[a] = std::cos(t * M_PI / 2);
            g[b] = std::sin(t * M_PI / 2);
            return;
        }
    }
}

}  // namespace

SteeringLayout HeadphoneMonitor::MonitorLayout(uint32_t sampleRate) {
    SteeringLayout layout{};
    layout.outputs = MonitorSpeakers;
    layout.dominantGains = MonitorGains;
    layout.passive[SpeakerCentre][DecodedCentre] = 1;
    layout.passive[SpeakerLeft][DecodedLeft] = 1;
    layout.passive[SpeakerRight][DecodedRight] = 1;
    layout.passive[SpeakerRearLeft][DecodedRear] = 0.707106781;
    layout.passive[SpeakerRearRight][DecodedRear] = 0.707106781;
    layout.rearDelay = SurroundDelay(sampleRate);
    return layout;
}

namespace {

std::vector<EarResponses> MonitorInputs(const SpeakerResponses &r) {
    return {r.taps[DecodedCentre], r.taps[DecodedLeft], r.taps[DecodedRight], r.rearSides[0], r.rearSides[1]};
}

// A centre source (m in both inputs) reaches the active monitor's centre
// loudspeaker alone, as 2 m: the aligned feeds (m, m, 1.414 m, 0) seen
// along their own direction.
double ActiveCentreGain(const SpeakerResponses &r) {
    double energy = 0;
    for (int e = 0; e < 2; ++e)
        for (double v : r.taps[DecodedCentre][e]) energy += 4 * v * v / 2;
    return energy > 0 ? 1 / std::sqrt(energy) : 1.0;
}

}  // namespace

HeadphoneMonitor::HeadphoneMonitor(const SpeakerResponses &responses, Steering steering, size_t partition,
                                   VectorIsa isa, BlockLength blocks)
    : steering_(steering),
      gain_(steering == Steering::Active ? ActiveCentreGain(responses) : CentreGain(responses)) {
    const size_t p = partition ? partition : EarConvolver::DefaultPartition(responses.length);
    if (steering == Steering::Active) {
        convolver_ = std::make_unique<EarConvolver>(MonitorInputs(responses), gain_, p, isa, blocks);
        // The rear feed's 511 taps in the FFT cost less than a third of
        // their direct sums. Its latency is a whole number of steering
        // blocks, so the steering decides at the same points of the input
        // whatever the blocks: other lengths give the same sound to rounding.
        rear_ = std::make_unique<EarConvolver>(std::vector<EarResponses>{{MatrixDecoder::RearResponse(), {}}}, 1.0,
                                               p, isa, blocks, SteeredDecoder::Block);
        // Left and right as late as the rear feed's restored source: the
        // FFT's latency, the shifter's and the encoded rear part's 256 frames.
        pairLine_.assign(2 * (rear_->Latency() + 2 * MatrixDecoder::Latency), 0.0);
        steered_ = std::make_unique<SteeredDecoder>(MonitorLayout(responses.sampleRate), responses.sampleRate, isa);
        for (auto &s : speakers_) s.resize(MatrixDecoder::Chunk);
        for (auto &f : feeds_) f.resize(MatrixDecoder::Chunk);
    } else {
        convolver_ = std::make_unique<EarConvolver>(InputResponses(responses), gain_, p, isa, blocks);
    }
    for (auto *v : {&ltScratch_, &rtScratch_, &leftScratch_, &rightScratch_}) v->resize(MatrixDecoder::Chunk);
}

HeadphoneMonitor::~HeadphoneMonitor() = default;

uint32_t HeadphoneMonitor::Latency() const {
    if (!steered_) return MatrixDecoder::Latency + convolver_->Latency();
    return rear_->Latency() + SteeredDecoder::Latency + convolver_->Latency();
}

void HeadphoneMonitor::Reset() {
    convolver_->Reset();
    if (steered_) {
        rear_->Reset();
        std::fill(pairLine_.begin(), pairLine_.end(), 0.0);
        pairAt_ = 0;
        steered_->Reset();
    }
}

void HeadphoneMonitor::Process(const double *lt, const double *rt, size_t n, double *left, double *right) {
    if (!steered_) {
        const double *const inputs[2] = {lt, rt};
        convolver_->Process(inputs, n, left, right);
        return;
    }
    for (size_t done = 0; done < n; done += MatrixDecoder::Chunk) {
        const size_t m = std::min<size_t>(MatrixDecoder::Chunk, n - done);
        double *speakers[MaxSteeredOutputs];
        const double *inputs[MaxSteeredOutputs];
        for (unsigned k = 0; k < MaxSteeredOutputs; ++k) inputs[k] = speakers[k] = speakers_[k].data();
        // The aligned feeds: left and right as late as the rear, centre from them.
        double *feedL = feeds_[DecodedLeft].data(), *feedR = feeds_[DecodedRight].data();
        double *centre = feeds_[DecodedCentre].data(), *rear = feeds_[DecodedRear].data();
        for (size_t i = 0; i < m; ++i) centre[i] = lt[done + i] - rt[done + i];
        const size_t ring = pairLine_.size() / 2;
        for (size_t i = 0; i < m;) {
            // Up to the rings' end each slot is taken, then refilled, once.
            const size_t k = std::min(m - i, ring - pairAt_);
            double *lineL = pairLine_.data() + pairAt_, *lineR = lineL + ring;
            std::copy(lineL, lineL + k, feedL + i);
            std::copy(lineR, lineR + k, feedR + i);
            std::copy(lt + done + i, lt + done + i + k, lineL);
            std::copy(rt + done + i, rt + done + i + k, lineR);
            pairAt_ = pairAt_ + k == ring ? 0 : pairAt_ + k;
            i += k;
        }
        const double *difference[1] = {centre};
        rear_->Process(difference, m, rear, centre);  // the second ear is silent
        for (size_t i = 0; i < m; ++i) centre[i] = 0.707106781 * (feedL[i] + feedR[i]);
        const double *feeds[4] = {feedL, feedR, centre, rear};
        steered_->ProcessAligned(feeds, m, speakers);
        convolver_->Process(inputs, m, left + done, right + done);
    }
}

void HeadphoneMonitor::Process(const float *lt, const float *rt, size_t n, float *left, float *right) {
    if (!steered_) {
        const float *const inputs[2] = {lt, rt};
        convolver_->Process(inputs, n, left, right);
        return;
    }
    for (size_t done = 0; done < n; done += MatrixDecoder::Chunk) {
        const size_t m = std::min<size_t>(MatrixDecoder::Chunk, n - done);
        std::copy(lt + done, lt + done + m, ltScratch_.begin());
        std::copy(rt + done, rt + done + m, rtScratch_.begin());
        Process(ltScratch_.data(), rtScratch_.data(), m, leftScratch_.data(), rightScratch_.data());
        for (size_t i = 0; i < m; ++i) {
            left[done + i] = static_cast<float>(leftScratch_[i]);
            right[done + i] = static_cast<float>(rightScratch_[i]);
        }
    }
}

}  // namespace quadfx
