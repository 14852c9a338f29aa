// The headphone monitor as a listener hears it, and its renderer as an
// audio thread runs it: the interaural time and level differences and the
// spectrum of sources that quadplace puts around the square, a mono file as
// a centre source, the SOFA files it refuses, the renderer against a plain
// convolution, and no allocation in its process calls.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numeric>
#include <random>

#include "host/binaural/binaural.h"
#include "host/monitor/monitor.h"
#include "tests/host/support.h"
#include "tests/support/heap_watch.h"

namespace fs = std::filesystem;
using hosttest::Quadfx;
using hosttest::ReadSound;
using hosttest::ScratchDir;
using namespace quadfx;

namespace {

constexpr int Rate = 48000;

template <typename T>
    requires requires(const T &v) { v.name; }
std::ostream &operator<<(std::ostream &os, const T &value) {
    return os << value.name;
}

const SpeakerResponses &Kemar() {
    static const SpeakerResponses responses = LoadSpeakerResponses(DefaultSofaPath(), Rate);
    return responses;
}

std::vector<int16_t> MonoNoise(size_t frames, uint32_t seed, int channels) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-10000, 10000);
    std::vector<int16_t> samples(channels * frames);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) samples[channels * i + c] = static_cast<int16_t>(c == 0 ? dist(gen) : samples[channels * i]);
    return samples;
}

using Ears = std::array<std::vector<double>, 2>;

Ears EarsOf(const hosttest::Sound &sound) {
    Ears ears;
    for (int e = 0; e < 2; ++e) {
        ears[e].resize(sound.frames());
        for (size_t f = 0; f < sound.frames(); ++f) ears[e][f] = sound.at(f, e);
    }
    return ears;
}

// How many frames the left ear leads the right one (positive: left first),
// below 1500 Hz, where the ear reads time differences: the largest
// interaural cross-correlation within +-1 ms, from the averaged cross
// spectrum of 1024-frame Hann windows, bins from 100 to 1500 Hz.
int LowLeftLead(const Ears &ears) {
    constexpr size_t N = 1024;
    std::vector<double> a(N), b(N), xc(N);
    std::vector<fftw_complex> A(N / 2 + 1), B(N / 2 + 1), C(N / 2 + 1);
    fftw_plan pa = fftw_plan_dft_r2c_1d(N, a.data(), A.data(), FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_r2c_1d(N, b.data(), B.data(), FFTW_ESTIMATE);
    fftw_plan pc = fftw_plan_dft_c2r_1d(N, C.data(), xc.data(), FFTW_ESTIMATE);
    for (auto &c : C) c[0] = c[1] = 0;
    for (size_t at = 0; at + N <= ears[0].size(); at += N / 2) {
        for (size_t t = 0; t < N; ++t) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * t / N);
            a[t] = w * ears[EarLeft][at + t];
            b[t] = w * ears[EarRight][at + t];
        }
        fftw_execute(pa);
        fftw_execute(pb);
        for (size_t k = 0; k <= N / 2; ++k) {
            const double f = static_cast<double>(k) * Rate / N;
            if (f < 100 || f > 1500) continue;
            // conj(A) B: its inverse peaks at the lag by which b follows a.
            C[k][0] += A[k][0] * B[k][0] + A[k][1] * B[k][1];
            C[k][1] += A[k][0] * B[k][1] - A[k][1] * B[k][0];
        }
    }
    fftw_execute(pc);
    fftw_destroy_plan(pa);
    fftw_destroy_plan(pb);
    fftw_destroy_plan(pc);
    const int maxLag = Rate / 1000;
    int best = 0;
    for (int lag = -maxLag; lag <= maxLag; ++lag)
        if (xc[(lag + N) % N] > xc[(best + N) % N]) best = lag;
    return best;
}

double Energy(const std::vector<double> &v) { return std::inner_product(v.begin(), v.end(), v.begin(), 0.0); }

// Left ear's level over the right one's, dB.
double LeftOverRightDb(const Ears &ears) { return 10 * std::log10(Energy(ears[EarLeft]) / Energy(ears[EarRight])); }

// Power in third-octave bands from 250 Hz to 16 kHz, both ears summed:
// Welch's average over Hann windows of 1024 frames (of a signal), or the
// response's own power spectrum (of an impulse response pair).
constexpr size_t SpectrumSize = 1024;

std::vector<double> Bands(const std::vector<double> &power) {
    std::vector<double> bands;
    for (double centre = 250; centre <= 16000; centre *= std::cbrt(2.0)) {
        const double lo = centre / std::pow(2.0, 1.0 / 6), hi = centre * std::pow(2.0, 1.0 / 6);
        double sum = 0;
        for (size_t k = 0; k < power.size(); ++k) {
            const double f = static_cast<double>(k) * Rate / SpectrumSize;
            if (f >= lo && f < hi) sum += power[k];
        }
        bands.push_back(10 * std::log10(sum));
    }
    return bands;
}

std::vector<double> PowerSpectrum(const std::vector<std::vector<double>> &signals, bool windowed) {
    std::vector<double> power(SpectrumSize / 2 + 1, 0.0);
    std::vector<double> in(SpectrumSize);
    std::vector<fftw_complex> out(SpectrumSize / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(SpectrumSize, in.data(), out.data(), FFTW_ESTIMATE);
    for (const auto &s : signals) {
        const size_t hop = windowed ? SpectrumSize / 2 : s.size();
        for (size_t at = 0; at + (windowed ? SpectrumSize : 0) <= s.size() && at < s.size(); at += hop) {
            for (size_t t = 0; t < SpectrumSize; ++t) {
                const double w = windowed ? 0.5 - 0.5 * std::cos(2 * M_PI * t / SpectrumSize) : 1.0;
                in[t] = at + t < s.size() ? w * s[at + t] : 0.0;
            }
            fftw_execute(plan);
            for (size_t k = 0; k < power.size(); ++k) power[k] += out[k][0] * out[k][0] + out[k][1] * out[k][1];
        }
    }
    fftw_destroy_plan(plan);
    return power;
}

// The distance of two band spectra's shapes: RMS difference in dB after
// their mean difference (the level) is taken off.
double ShapeDistance(const std::vector<double> &a, const std::vector<double> &b) {
    double mean = 0;
    for (size_t i = 0; i < a.size(); ++i) mean += (a[i] - b[i]) / a.size();
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::pow(a[i] - b[i] - mean, 2) / a.size();
    return std::sqrt(sum);
}

std::vector<double> SpeakerBands(int speaker) {
    const auto &taps = Kemar().taps[speaker];
    return Bands(PowerSpectrum({taps[EarLeft], taps[EarRight]}, false));
}

// Noise fed to one speaker alone through the renderer: the cues of that
// direction as the responses give them.
Ears SpeakerAlone(int speaker, size_t frames) {
    BinauralRenderer renderer(Kemar());
    std::vector<double> zero(frames, 0.0), noise(frames);
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> dist(-10000, 10000);
    for (double &v : noise) v = dist(gen);
    const double *feeds[4] = {zero.data(), zero.data(), zero.data(), zero.data()};
    feeds[speaker] = noise.data();
    Ears ears{std::vector<double>(frames), std::vector<double>(frames)};
    renderer.Process(feeds, frames, ears[EarLeft].data(), ears[EarRight].data());
    return ears;
}

// ---- what a listener hears --------------------------------------------------------

// quadplace at the front corners, front centre and rear centre, through the
// real binary's process and decode --headphones. The time difference is
// read below 1500 Hz, where the ear uses it, the level difference over the
// whole band. A front corner must lead and be louder on its own side: by a
// time of the order of its loudspeaker's alone, a level no greater (the
// decoder also feeds it to the centre and the rear, which moves both);
// front centre comes out the same in both ears; and
// the band spectrum of each of centre and rear lies nearer the response of
// its own direction than of the other.
struct Placement {
    const char *name;
    int towardsLeft, towardsFront;  // quadplace's sliders: 100 left or front, -100 right or rear
    int side;                       // +1 left ear first and louder, -1 right, 0 neither
    int speaker;                    // the feed it lands in (DecodedChannel)
};

class HeardPlacement : public testing::TestWithParam<Placement> {};

TEST_P(HeardPlacement, HasTheCuesOfItsDirection) {
    const Placement &p = GetParam();
    ScratchDir dir;
    hosttest::WriteShorts(dir / "in.wav", MonoNoise(Rate, 3, 2), 2, Rate);
    ASSERT_EQ(Quadfx({"process", "quadplace", dir / "in.wav", dir / "enc.wav", "--quiet", "--set",
                      "1=" + std::to_string(p.towardsLeft), "--set", "2=" + std::to_string(p.towardsFront)})
                  .status,
              0);
    const auto r = Quadfx({"decode", dir / "enc.wav", dir / "ears.wav", "--headphones"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Ears ears = EarsOf(ReadSound(dir / "ears.wav"));
    const int lead = LowLeftLead(ears);
    const double ild = LeftOverRightDb(ears);
    if (p.side != 0) {
        const Ears alone = SpeakerAlone(p.speaker, Rate);
        const int ownLead = LowLeftLead(alone);
        const double ownIld = LeftOverRightDb(alone);
        ASSERT_EQ(ownLead > 0 ? 1 : -1, p.side) << ownLead;
        EXPECT_EQ(lead > 0 ? 1 : lead < 0 ? -1 : 0, p.side) << "lead " << lead << ", alone " << ownLead;
        EXPECT_LE(std::abs(lead), 2 * std::abs(ownLead)) << "alone " << ownLead;
        EXPECT_GT(ild * p.side, 1.0) << "alone " << ownIld;
        EXPECT_LT(ild * p.side, ownIld * p.side + 0.5) << "alone " << ownIld;
    } else if (p.speaker == DecodedCentre) {
        EXPECT_EQ(lead, 0);
        EXPECT_NEAR(ild, 0.0, 0.01);
    }
    if (p.side == 0) {
        const auto bands = Bands(PowerSpectrum({ears[EarLeft], ears[EarRight]}, true));
        const double toOwn = ShapeDistance(bands, SpeakerBands(p.speaker));
        const double toOther = ShapeDistance(bands, SpeakerBands(p.speaker == DecodedRear ? DecodedCentre : DecodedRear));
        EXPECT_LT(toOwn, toOther) << "dB from its own direction's response, and from the other's";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Quadplace, HeardPlacement,
    testing::Values(Placement{"FrontLeft", 100, 100, 1, DecodedLeft}, Placement{"FrontRight", -100, 100, -1, DecodedRight},
                    Placement{"FrontCentre", 0, 100, 0, DecodedCentre}, Placement{"RearCentre", 0, -100, 0, DecodedRear}),
    [](const auto &info) { return std::string(info.param.name); });

// A mono file is a centre source: the same as the stereo file with the
// channel in both, at each ear as loud as the input (the monitor's gain),
// lined up with the input (a click comes out within a millisecond of where
// it went in) and as long.
TEST(Headphones, HearMonoAsACentreSourceLinedUpWithTheInput) {
    ScratchDir dir;
    std::vector<int16_t> mono = MonoNoise(Rate / 2, 11, 1);
    for (size_t t = 0; t < mono.size(); ++t) mono[t] /= 8;
    constexpr size_t Click = 12000;
    mono[Click] = 30000;
    std::vector<int16_t> stereo(2 * mono.size());
    for (size_t t = 0; t < mono.size(); ++t) stereo[2 * t] = stereo[2 * t + 1] = mono[t];
    hosttest::WriteShorts(dir / "mono.wav", mono, 1, Rate);
    hosttest::WriteShorts(dir / "stereo.wav", stereo, 2, Rate);
    for (const char *name : {"mono", "stereo"}) {
        const auto r = Quadfx({"decode", dir / (std::string(name) + ".wav"), dir / (std::string(name) + "-ears.wav"),
                               "--headphones"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("2 channels (left ear, right ear) through " + std::string(DefaultSofaPath())),
                  std::string::npos)
            << r.out;
    }
    const auto ears = ReadSound(dir / "mono-ears.wav");
    EXPECT_EQ(ears.samples, ReadSound(dir / "stereo-ears.wav").samples);
    ASSERT_EQ(ears.channels, 2);
    ASSERT_EQ(ears.frames(), mono.size());
    const Ears e = EarsOf(ears);
    EXPECT_EQ(e[EarLeft], e[EarRight]);
    size_t peak = 0;
    for (size_t t = 0; t < e[EarLeft].size(); ++t)
        if (std::fabs(e[EarLeft][t]) > std::fabs(e[EarLeft][peak])) peak = t;
    EXPECT_GE(peak, Click);
    EXPECT_LE(peak, Click + Rate / 1000);
    // The level, on the noise away from the click.
    double in = 0, out = 0;
    for (size_t t = 0; t < Click - 2000; ++t) {
        in += static_cast<double>(mono[t]) * mono[t];
        out += e[EarLeft][t] * e[EarLeft][t];
    }
    EXPECT_NEAR(10 * std::log10(out / in), 0.0, 1.0);
}

// ---- SOFA files it refuses --------------------------------------------------------

struct SofaCase {
    const char *name;
    const char *sofa;    // MISSING, TRUNCATED, WAV, NONE (no --sofa), or passed as is
    bool headphones;
    int status;
};

class RefusedSofa : public testing::TestWithParam<SofaCase> {};

TEST_P(RefusedSofa, ExitsWithOneLineAndWritesNothing) {
    const SofaCase &c = GetParam();
    ScratchDir dir;
    hosttest::WriteShorts(dir / "in.wav", MonoNoise(1000, 1, 2), 2, Rate);
    const std::string sofa = c.sofa;
    std::string path = dir / "set.sofa";
    if (sofa == "TRUNCATED") {
        const std::string bytes = hosttest::ReadBytes(DefaultSofaPath());
        hosttest::WriteBytes(path, bytes.substr(0, bytes.size() / 3));
    } else if (sofa == "WAV") {
        hosttest::WriteBytes(path, hosttest::ReadBytes(dir / "in.wav"));
    }
    std::vector<std::string> args = {"decode", dir / "in.wav", dir / "out.wav"};
    if (c.headphones) args.push_back("--headphones");
    args.insert(args.end(), {"--sofa", path});
    const auto r = Quadfx(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (c.status == ExitFailure) {
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    }
    std::vector<std::string> expected = {"in.wav"};
    if (sofa != "MISSING" && sofa != "NONE") expected.push_back("set.sofa");
    EXPECT_EQ(dir.Files(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Decode, RefusedSofa,
    testing::Values(SofaCase{"Missing", "MISSING", true, ExitFailure},
                    SofaCase{"Truncated", "TRUNCATED", true, ExitFailure},
                    SofaCase{"NotSofa", "WAV", true, ExitFailure},
                    SofaCase{"WithoutHeadphones", "NONE", false, ExitUsage}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the renderer, the monitor and the decoder as an audio thread runs them ---------

std::vector<double> Noise(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1, 1);
    std::vector<double> v(n);
    for (double &x : v) x = dist(gen);
    return v;
}

// Runs process over n frames in calls of the given sizes, cycled.
template <typename Call>
void InBlocks(size_t n, const std::vector<size_t> &sizes, Call call) {
    for (size_t done = 0, i = 0; done < n; ++i) {
        const size_t m = std::min(sizes[i % sizes.size()], n - done);
        call(done, m);
        done += m;
    }
}

constexpr size_t Frames = 6000;

// The renderer against a plain time-domain convolution of the same
// responses, late by its latency; the same bits whatever the calls' sizes
// and on every instruction set.
TEST(Renderer, IsTheConvolutionLateByItsLatencyWhateverTheBlocks) {
    const SpeakerResponses &r = Kemar();
    std::array<std::vector<double>, 4> feeds;
    for (uint32_t s = 0; s < 4; ++s) feeds[s] = Noise(Frames, s + 1);
    BinauralRenderer reference(r);
    ASSERT_EQ(reference.Latency(), 256u);  // 540 taps at 48 kHz: three partitions of 256
    Ears ears{std::vector<double>(Frames), std::vector<double>(Frames)};
    const double *in[4] = {feeds[0].data(), feeds[1].data(), feeds[2].data(), feeds[3].data()};
    reference.Process(in, Frames, ears[0].data(), ears[1].data());
    double worst = 0;
    for (int e = 0; e < 2; ++e)
        for (size_t t = reference.Latency(); t < Frames; t += 7) {
            double sum = 0;
            const size_t at = t - reference.Latency();
            for (size_t s = 0; s < 4; ++s)
                for (size_t k = 0; k < r.length && k <= at; ++k) sum += r.taps[s][e][k] * feeds[s][at - k];
            worst = std::max(worst, std::fabs(ears[e][t] - sum));
        }
    EXPECT_LT(worst, 1e-12);
    for (size_t t = 0; t < reference.Latency(); ++t) ASSERT_EQ(ears[0][t], 0.0);

    const std::vector<std::vector<size_t>> splits = {{1}, {7, 300}, {256}, {255, 257, 1}, {4096}};
    for (uint32_t isa = 0; isa < VectorIsaCount; ++isa)
        for (const auto &sizes : splits) {
            BinauralRenderer renderer(r, 1.0, 0, static_cast<VectorIsa>(isa));
            Ears got{std::vector<double>(Frames), std::vector<double>(Frames)};
            InBlocks(Frames, sizes, [&](size_t at, size_t m) {
                const double *part[4] = {in[0] + at, in[1] + at, in[2] + at, in[3] + at};
                renderer.Process(part, m, got[0].data() + at, got[1].data() + at);
            });
            EXPECT_EQ(got, ears) << "instruction set " << isa << ", first call " << sizes[0];
        }
}

// The monitor gives what the decoder followed by the renderer gives, to
// rounding, and its latency is theirs; in place, the same bits; the float
// form, a plug-in's, the double results rounded to float.
TEST(Monitor, IsTheDecoderFollowedByTheRenderer) {
    const SpeakerResponses &r = Kemar();
    const auto lt = Noise(Frames, 5), rt = Noise(Frames, 6);
    HeadphoneMonitor monitor(r);
    MatrixDecoder decoder;
    BinauralRenderer renderer(r, monitor.Gain());
    EXPECT_EQ(monitor.Latency(), MatrixDecoder::Latency + renderer.Latency());
    std::array<std::vector<double>, 4> feeds;
    for (auto &f : feeds) f.resize(Frames);
    double *out[4] = {feeds[0].data(), feeds[1].data(), feeds[2].data(), feeds[3].data()};
    decoder.Process(lt.data(), rt.data(), Frames, out);
    Ears cascade{std::vector<double>(Frames), std::vector<double>(Frames)}, direct = cascade;
    const double *in[4] = {out[0], out[1], out[2], out[3]};
    renderer.Process(in, Frames, cascade[0].data(), cascade[1].data());
    monitor.Process(lt.data(), rt.data(), Frames, direct[0].data(), direct[1].data());
    for (int e = 0; e < 2; ++e)
        for (size_t t = 0; t < Frames; ++t) ASSERT_NEAR(direct[e][t], cascade[e][t], 1e-12) << e << " " << t;
    EXPECT_GT(Energy(direct[0]), 1.0);
    HeadphoneMonitor inPlace(r);
    Ears buffers{lt, rt};
    InBlocks(Frames, {100, 1000}, [&](size_t at, size_t m) {
        inPlace.Process(buffers[0].data() + at, buffers[1].data() + at, m, buffers[0].data() + at,
                        buffers[1].data() + at);
    });
    EXPECT_EQ(buffers, direct);

    std::vector<float> flt(lt.begin(), lt.end()), frt(rt.begin(), rt.end()), left(Frames), right(Frames);
    const std::vector<double> dlt(flt.begin(), flt.end()), drt(frt.begin(), frt.end());
    HeadphoneMonitor asDouble(r), asFloat(r);
    Ears expected{std::vector<double>(Frames), std::vector<double>(Frames)};
    asDouble.Process(dlt.data(), drt.data(), Frames, expected[0].data(), expected[1].data());
    InBlocks(Frames, {64, 700}, [&](size_t at, size_t m) {
        asFloat.Process(flt.data() + at, frt.data() + at, m, left.data() + at, right.data() + at);
    });
    for (size_t t = 0; t < Frames; ++t) {
        ASSERT_EQ(left[t], static_cast<float>(expected[0][t])) << t;
        ASSERT_EQ(right[t], static_cast<float>(expected[1][t])) << t;
    }
}

// The decoder's rear sums on every instruction set, in calls of any size,
// give the bits of the per-sample sum of all 511 taps; the float form gives
// them rounded to float, in place too.
TEST(Decoder, GivesThePerSampleBitsOnEveryInstructionSet) {
    const auto lt = Noise(Frames, 8), rt = Noise(Frames, 9);
    // The reference: rear(t) = -0.707106781 (sum over k of c[k] (Lt - Rt)(t - 511 + k)).
    const std::vector<double> &c = MatrixDecoder::RearFilter();
    ASSERT_EQ(c.size(), 511u);
    std::vector<double> expected(Frames);
    for (size_t t = 0; t < Frames; ++t) {
        double sum = 0.0;
        for (size_t k = 0; k < 511; ++k) {
            const long at = static_cast<long>(t) - 511 + static_cast<long>(k);
            sum += (at >= 0 ? lt[at] - rt[at] : 0.0) * c[k];
        }
        expected[t] = -0.707106781 * sum;
    }
    for (uint32_t isa = 0; isa < VectorIsaCount; ++isa)
        for (const std::vector<size_t> &sizes : std::vector<std::vector<size_t>>{{Frames}, {1, 100, 333}}) {
            MatrixDecoder decoder(static_cast<VectorIsa>(isa));
            std::array<std::vector<double>, 4> feeds;
            for (auto &f : feeds) f.resize(Frames);
            InBlocks(Frames, sizes, [&](size_t at, size_t m) {
                double *out[4] = {feeds[0].data() + at, feeds[1].data() + at, feeds[2].data() + at,
                                  feeds[3].data() + at};
                decoder.Process(lt.data() + at, rt.data() + at, m, out);
            });
            EXPECT_EQ(feeds[DecodedRear], expected) << "instruction set " << isa;
            EXPECT_EQ(feeds[DecodedLeft][300], lt[300 - MatrixDecoder::Latency]);
        }
    // In place: lt and rt are the first two outputs.
    std::array<std::vector<float>, 4> buffers = {std::vector<float>(lt.begin(), lt.end()),
                                                 std::vector<float>(rt.begin(), rt.end()), std::vector<float>(Frames),
                                                 std::vector<float>(Frames)};
    const std::vector<double> dlt(buffers[0].begin(), buffers[0].end()), drt(buffers[1].begin(), buffers[1].end());
    std::vector<double> rear(Frames);
    for (size_t t = 0; t < Frames; ++t) {
        double sum = 0.0;
        for (size_t k = 0; k < 511; ++k) {
            const long at = static_cast<long>(t) - 511 + static_cast<long>(k);
            sum += (at >= 0 ? dlt[at] - drt[at] : 0.0) * c[k];
        }
        rear[t] = -0.707106781 * sum;
    }
    MatrixDecoder decoder;
    InBlocks(Frames, {300, 77}, [&](size_t at, size_t m) {
        float *out[4] = {buffers[0].data() + at, buffers[1].data() + at, buffers[2].data() + at, buffers[3].data() + at};
        decoder.Process(out[0], out[1], m, out);
    });
    for (size_t t = 0; t < Frames; ++t) {
        ASSERT_EQ(buffers[DecodedRear][t], static_cast<float>(rear[t])) << t;
        ASSERT_EQ(buffers[DecodedLeft][t], t < MatrixDecoder::Latency ? 0.0f : static_cast<float>(dlt[t - MatrixDecoder::Latency]));
    }
}

// No allocation in the process calls, at several call sizes.
TEST(Headphones, ProcessCallsAllocateNothing) {
    if (!qtest::heap::Available()) GTEST_SKIP() << "the heap is not watched in this build";
    const SpeakerResponses &r = Kemar();
    BinauralRenderer renderer(r);
    HeadphoneMonitor monitor(r);
    MatrixDecoder decoder;
    const auto a = Noise(4096, 1), b = Noise(4096, 2);
    std::vector<double> left(4096), right(4096);
    std::array<std::vector<double>, 4> feeds;
    for (auto &f : feeds) f.resize(4096);
    double *out[4] = {feeds[0].data(), feeds[1].data(), feeds[2].data(), feeds[3].data()};
    const double *in[4] = {a.data(), b.data(), a.data(), b.data()};
    std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end()), fleft(4096), fright(4096);
    std::array<std::vector<float>, 4> ffeeds;
    for (auto &f : ffeeds) f.resize(4096);
    float *fout[4] = {ffeeds[0].data(), ffeeds[1].data(), ffeeds[2].data(), ffeeds[3].data()};
    const float *fin[4] = {fa.data(), fb.data(), fa.data(), fb.data()};
    qtest::heap::BeginSession();
    for (size_t n : {size_t{1}, size_t{64}, size_t{255}, size_t{1024}, size_t{4096}}) {
        qtest::heap::Arm(0);
        renderer.Process(in, n, left.data(), right.data());
        renderer.Process(fin, n, fleft.data(), fright.data());
        monitor.Process(a.data(), b.data(), n, left.data(), right.data());
        monitor.Process(fa.data(), fb.data(), n, fleft.data(), fright.data());
        decoder.Process(a.data(), b.data(), n, out);
        decoder.Process(fa.data(), fb.data(), n, fout);
        const auto activity = qtest::heap::Disarm();
        EXPECT_EQ(activity.attempts, 0u) << n << " frames";
    }
    qtest::heap::EndSession();
}

}  // namespace
