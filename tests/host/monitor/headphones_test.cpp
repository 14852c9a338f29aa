// The headphone monitor as a listener hears it, and its renderer as an
// audio thread runs it: the interaural time and level differences and the
// spectrum of sources that quadplace puts around the square, a mono file as
// a centre source, the SOFA files it refuses, the renderer against a plain
// convolution, and no allocation in its process calls.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <string_view>
#include <thread>

#include "host/binaural/binaural.h"
#include "host/matrix/matrix_encoder.h"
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

// ---- what a listener hears --------------------------------------------------------

// Pink noise (Kellet's filter of white noise), about -16 dBFS RMS, stereo
// with both channels alike: what quadplace takes.
std::vector<int16_t> PinkNoise(size_t frames, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> white(-1, 1);
    double b[7] = {};
    std::vector<int16_t> samples(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const double w = white(gen);
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
        b[6] = w * 0.115926;
        samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(std::lround(pink * 1500));
    }
    return samples;
}

// Noise through one virtual loudspeaker at azimuth, the SOFA set's own
// response there: the cues a source in that direction has.
Ears DirectionAlone(double azimuth, size_t frames) {
    const auto responses = LoadDirectionResponses(DefaultSofaPath(), Rate, {azimuth});
    EarConvolver convolver(responses, 1.0, 0, VectorIsaChosen());
    const auto noise = MonoNoise(frames, 7, 1);
    std::vector<double> in(noise.begin(), noise.end());
    Ears ears{std::vector<double>(frames), std::vector<double>(frames)};
    const double *inputs[1] = {in.data()};
    convolver.Process(inputs, frames, ears[EarLeft].data(), ears[EarRight].data());
    return ears;
}

std::vector<double> DirectionBands(double azimuth) {
    const auto responses = LoadDirectionResponses(DefaultSofaPath(), Rate, {azimuth});
    return Bands(PowerSpectrum({responses[0][EarLeft], responses[0][EarRight]}, false));
}

struct Cues {
    double ild;    // left ear over right, dB
    int lead;      // frames the left ear leads, below 1500 Hz
    std::vector<double> bands;
};

Cues CuesOf(const Ears &ears) {
    return {LeftOverRightDb(ears), LowLeftLead(ears), Bands(PowerSpectrum({ears[EarLeft], ears[EarRight]}, true))};
}

// quadplace's 5 x 3 grid (--set 1=X --set 2=Y: X 100 left .. -100 right,
// Y 100 front .. -100 rear) on pink noise, through the real binary's
// process and decode --headphones, in both steerings. Every position off
// the middle line is louder and earlier on its own side; mirror images
// have mirror cues (level within 1 dB, time within 2 frames); the middle
// line is balanced; the rear row's spectrum lies nearer the rear responses
// (110 to 180 degrees) than the front ones (0 and 30). The active monitor,
// the default, also gives a side source at least 60 % of the level
// difference of one loudspeaker at 90 degrees; the passive one cannot.
struct GridRow {
    int towardsFront;
    const char *name;
};

TEST(HeardGrid, EverySourceOnItsSideMirroredAndBalanced) {
    ScratchDir dir;
    hosttest::WriteShorts(dir / "in.wav", PinkNoise(Rate, 3), 2, Rate);
    const int columns[5] = {100, 50, 0, -50, -100};
    const GridRow rows[3] = {{100, "front"}, {0, "side"}, {-100, "rear"}};
    const Ears side = DirectionAlone(90, Rate);
    const double sideIld = LeftOverRightDb(side);
    std::printf("one loudspeaker at 90 degrees: %.1f dB, %d frames\n", sideIld, LowLeftLead(side));
    for (const char *steering : {"active", "passive"}) {
        std::map<std::pair<int, int>, Cues> heard;
        for (const GridRow &row : rows)
            for (int x : columns) {
                ASSERT_EQ(Quadfx({"process", "quadplace", dir / "in.wav", dir / "enc.wav", "--quiet", "--set",
                                  "1=" + std::to_string(x), "--set", "2=" + std::to_string(row.towardsFront)})
                              .status,
                          0);
                const auto r = Quadfx({"decode", dir / "enc.wav", dir / "ears.wav", "--headphones", "--steering", steering});
                ASSERT_EQ(r.status, 0) << r.err;
                heard[{x, row.towardsFront}] = CuesOf(EarsOf(ReadSound(dir / "ears.wav")));
            }
        for (const GridRow &row : rows) {
            std::printf("%s %-5s", steering, row.name);
            for (int x : columns) {
                const Cues &c = heard[{x, row.towardsFront}];
                std::printf("  %+5.1f dB %+3d", c.ild, c.lead);
            }
            std::printf("\n");
        }
        const bool active = std::string(steering) == "active";
        for (const GridRow &row : rows)
            for (int x : columns) {
                const Cues &c = heard[{x, row.towardsFront}];
                const Cues &mirror = heard[{-x, row.towardsFront}];
                SCOPED_TRACE(std::string(steering) + " " + row.name + " X=" + std::to_string(x));
                if (x > 0) {
                    EXPECT_GT(c.ild, active ? 1.0 : 0.5);
                    EXPECT_LT(std::fabs(c.ild + mirror.ild), 1.0) << mirror.ild;
                } else if (x == 0) {
                    EXPECT_LT(std::fabs(c.ild), 1.0);
                }
                // Time differences: the passive monitor's are not all its own
                // (rear content 15 ms late moves the low-frequency peak).
                if (!active) continue;
                if (x > 0) {
                    EXPECT_GT(c.lead, 0);
                    EXPECT_LE(std::abs(c.lead + mirror.lead), 2) << mirror.lead;
                } else if (x == 0) {
                    EXPECT_LE(std::abs(c.lead), 1);
                }
                if (row.towardsFront == 0 && std::abs(x) == 100) {
                    EXPECT_GT(std::fabs(c.ild), 0.6 * sideIld);
                }
                if (row.towardsFront == -100) {
                    const double sign = x < 0 ? -1 : 1;
                    double toRear = 1e9, toFront = 1e9;
                    for (double a : {110.0, 135.0, 150.0, 180.0})
                        toRear = std::min(toRear, ShapeDistance(c.bands, DirectionBands(sign * a)));
                    for (double a : {0.0, 30.0}) toFront = std::min(toFront, ShapeDistance(c.bands, DirectionBands(sign * a)));
                    EXPECT_LT(toRear, toFront) << "dB from the nearest rear response, and from the nearest front one";
                }
            }
    }
}

// The circling, sweeping and figure-of-eight panners at their defaults on
// pink noise, through the real binary and decode --headphones: in every
// 100 ms window whose requested point lies well to one side (a quarter of
// the square or more from the middle line), the ear of that side is the
// louder and, for nearly every window, the earlier one.
struct Path {
    const char *name;
    const char *op;
};

class HeardPath : public testing::TestWithParam<Path> {};

TEST_P(HeardPath, EveryWindowOnTheSideOfItsPoint) {
    const Path &p = GetParam();
    const auto op = LoadOperator(p.op, QUADFX_PLUGIN_DIR);
    GadgetValues values = DefaultValues(*op);
    PlotOptions options;
    options.sampleRate = Rate;
    const double seconds = std::max(4.0, PannerPlotSeconds(*op, options));
    options.seconds = seconds;
    const PathPicture picture = AnalysePanner(*op, values, options);
    ASSERT_GT(picture.requested.size(), 10u);
    ScratchDir dir;
    const auto frames = static_cast<size_t>(seconds * Rate);
    hosttest::WriteShorts(dir / "in.wav", PinkNoise(frames, 9), 2, Rate);
    ASSERT_EQ(Quadfx({"process", p.op, dir / "in.wav", dir / "enc.wav", "--quiet"}).status, 0);
    const auto r = Quadfx({"decode", dir / "enc.wav", dir / "ears.wav", "--headphones"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Ears ears = EarsOf(ReadSound(dir / "ears.wav"));
    constexpr size_t Window = Rate / 10;
    size_t windows = 0, louder = 0, earlier = 0;
    for (const PathPoint &point : picture.requested) {
        const auto centre = static_cast<size_t>(point.seconds * Rate);
        if (std::fabs(point.x - 0.5) < 0.25 || centre < Window || centre + Window / 2 > frames) continue;
        Ears part;
        for (int e = 0; e < 2; ++e)
            part[e].assign(ears[e].begin() + static_cast<long>(centre - Window / 2),
                           ears[e].begin() + static_cast<long>(centre + Window / 2));
        const double side = point.x < 0.5 ? 1 : -1;
        ++windows;
        louder += LeftOverRightDb(part) * side > 1.0;
        earlier += LowLeftLead(part) * side > 0;
    }
    std::printf("%s: %zu windows, louder on the own side %zu, earlier %zu\n", p.name, windows, louder, earlier);
    ASSERT_GT(windows, 5u);
    EXPECT_EQ(louder, windows);
    EXPECT_GE(static_cast<double>(earlier), 0.9 * static_cast<double>(windows));
}

INSTANTIATE_TEST_SUITE_P(Panners, HeardPath,
                         testing::Values(Path{"Orbit", "quadorbit"}, Path{"Sweep", "quadsweep"},
                                         Path{"Lemniscate", "quadlemniscate"}),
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
    const char *sofa;    // MISSING, TRUNCATED, WAV, DIRECTORY, FIFO, NONE (no --sofa)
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
    } else if (sofa == "DIRECTORY") {
        fs::create_directory(path);
    } else if (sofa == "FIFO") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // no writer: opening it would wait for ever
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
                    SofaCase{"Directory", "DIRECTORY", true, ExitFailure},
                    SofaCase{"Fifo", "FIFO", true, ExitFailure},
                    SofaCase{"WithoutHeadphones", "NONE", false, ExitUsage}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the kept measurements ------------------------------------------------------------

// An environment variable for the scope of one test (and the runs it makes).
class Variable {
public:
    Variable(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~Variable() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    std::string old_;
    bool had_ = false;
};

// XDG_CACHE_HOME for the scope of one test.
struct CacheHome : Variable {
    explicit CacheHome(const std::string &dir) : Variable("XDG_CACHE_HOME", dir) {}
};

bool SameResponses(const SpeakerResponses &a, const SpeakerResponses &b) {
    return a.length == b.length && a.trimmed == b.trimmed && a.taps == b.taps && a.rearSides == b.rearSides;
}

// An entry's bytes with its checksums made anew for the responses at its
// end (measurements of 2 x taps floats): each one's, then that of all the
// bytes before the responses, which the responses' own checksums end.
std::string Resealed(std::string entry, size_t measurements, size_t taps) {
    const auto checksum = [](const char *data, size_t size) {
        return std::hash<std::string_view>{}(std::string_view(data, size));
    };
    const size_t response = 2 * taps * sizeof(float), responses = entry.size() - measurements * response;
    const size_t sums = responses - (measurements + 1) * sizeof(uint64_t);
    for (size_t k = 0; k < measurements; ++k) {
        const uint64_t sum = checksum(&entry[responses + k * response], response);
        std::memcpy(&entry[sums + k * sizeof sum], &sum, sizeof sum);
    }
    const uint64_t head = checksum(entry.data(), responses - sizeof head);
    std::memcpy(&entry[responses - sizeof head], &head, sizeof head);
    return entry;
}

std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    if (fs::is_directory(dir))
        for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file's measurements kept by its first read give the second read the
// same responses, bit for bit, as libmysofa's parsing; a cache directory
// that cannot be made costs nothing but the speed. An entry is served only
// for the very bytes it was made from: a damaged one, or one for other
// bytes of the same length (its responses doubled, so serving it would
// show), is passed over and replaced; a file changed into one libmysofa
// refuses is refused as it would be without any entry.
TEST(SofaCache, ServesTheSameResponsesAndOnlyForTheSameBytes) {
    ScratchDir dir;
    const std::string original = hosttest::ReadBytes(DefaultSofaPath());
    const std::string sofa = dir / "set.sofa";
    hosttest::WriteBytes(sofa, original);
    hosttest::WriteBytes(dir / "blocked", "a file where the cache directory would be");
    SpeakerResponses parsed;
    {
        CacheHome home(dir / "blocked");
        parsed = LoadSpeakerResponses(sofa, Rate);
        EXPECT_TRUE(SameResponses(LoadSpeakerResponses(sofa, Rate), parsed));
    }
    const std::string cache = dir / "cache";
    CacheHome home(cache);
    const std::string kept = cache + "/quadfx";
    EXPECT_TRUE(SameResponses(LoadSpeakerResponses(sofa, Rate), parsed));
    const auto entries = Entries(kept);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(SameResponses(LoadSpeakerResponses(sofa, Rate), parsed));

    // The entry is what the second read took: doubled responses, sealed with
    // their checksum, come back doubled; without it they are passed over.
    const std::string good = hosttest::ReadBytes(entries[0]);
    std::string doubled = good;
    const size_t responses = 710 * 2 * 512 * sizeof(float), end = doubled.size();
    ASSERT_GT(end, responses + original.size());
    for (size_t at = end - responses; at < end; at += sizeof(float)) {
        float v;
        std::memcpy(&v, &doubled[at], sizeof v);
        v *= 2;
        std::memcpy(&doubled[at], &v, sizeof v);
    }
    hosttest::WriteBytes(entries[0], doubled);
    EXPECT_TRUE(SameResponses(LoadSpeakerResponses(sofa, Rate), parsed));
    EXPECT_TRUE(hosttest::ReadBytes(entries[0]) == good) << "the damaged entry is replaced";
    doubled = Resealed(doubled, 710, 512);
    hosttest::WriteBytes(entries[0], doubled);
    const SpeakerResponses fromDoubled = LoadSpeakerResponses(sofa, Rate);
    ASSERT_FALSE(SameResponses(fromDoubled, parsed));
    EXPECT_NEAR(fromDoubled.taps[0][0][20], 2 * parsed.taps[0][0][20], 1e-9);

    // The same set with bytes after its end: other bytes, the same responses.
    // Its entry doubled, then put where the entry of the same set with other
    // bytes of the same length lies.
    hosttest::WriteBytes(sofa, original + "appended");
    EXPECT_TRUE(SameResponses(LoadSpeakerResponses(sofa, Rate), parsed));
    auto appended = Entries(kept);
    ASSERT_EQ(appended.size(), 2u);
    appended.erase(std::find(appended.begin(), appended.end(), entries[0]));
    const std::string appendedDoubled = hosttest::ReadBytes(appended[0]);
    hosttest::WriteBytes(appended[0], Resealed(appendedDoubled.substr(0, appendedDoubled.size() - responses) +
                                                   doubled.substr(end - responses),
                                               710, 512));
    ASSERT_FALSE(SameResponses(LoadSpeakerResponses(sofa, Rate), parsed));
    hosttest::WriteBytes(sofa, original + "APPENDED");
    EXPECT_TRUE(SameResponses(LoadSpeakerResponses(sofa, Rate), parsed));
    auto other = Entries(kept);
    ASSERT_EQ(other.size(), 3u);
    const std::string changed = *std::find_if(other.begin(), other.end(), [&](const std::string &name) {
        return name != entries[0] && name != appended[0];
    });
    const std::string kept3 = hosttest::ReadBytes(changed);
    std::string noise = kept3;  // a bit of every response flipped, where no header check reaches
    for (size_t at = noise.size() - responses + 100; at < noise.size(); at += 2 * 512 * sizeof(float)) noise[at] ^= 0x40;
    for (const std::string &wrong : {hosttest::ReadBytes(appended[0]), kept3.substr(0, kept3.size() / 2), std::string(), noise}) {
        hosttest::WriteBytes(changed, wrong);
        EXPECT_TRUE(SameResponses(LoadSpeakerResponses(sofa, Rate), parsed)) << wrong.size() << " bytes kept";
        EXPECT_TRUE(hosttest::ReadBytes(changed) == kept3) << "the entry is replaced";
    }
    // A FIFO in the entry's place is not opened (it would wait for a writer), and is replaced.
    fs::remove(changed);
    ASSERT_EQ(mkfifo(changed.c_str(), 0600), 0);
    EXPECT_TRUE(SameResponses(LoadSpeakerResponses(sofa, Rate), parsed));
    EXPECT_TRUE(hosttest::ReadBytes(changed) == kept3);

    hosttest::WriteBytes(sofa, original.substr(0, original.size() / 3));
    std::string refused, refusedKept;
    {
        CacheHome none(dir / "blocked");
        try {
            LoadSpeakerResponses(sofa, Rate);
        } catch (const SofaError &e) {
            refused = e.what();
        }
    }
    try {
        LoadSpeakerResponses(sofa, Rate);
    } catch (const SofaError &e) {
        refusedKept = e.what();
    }
    EXPECT_NE(refused, "");
    EXPECT_EQ(refusedKept, refused);
    EXPECT_EQ(Entries(kept).size(), 3u) << "a refused file is not kept";
}

// The build prepares the default set's entry beside the renderer, so a
// user's first run parses nothing and writes nothing, with the bytes a parse
// gives. The entry is found beside the renderer that was loaded: a copy of
// the libraries (taken first through LD_LIBRARY_PATH) with an empty sofa/
// parses; with a doctored but sealed entry there (its responses changed) the
// output changes, so that entry was read; with one for other bytes of the
// same length or another libmysofa, it is passed over for a parse, which
// writes the user's entry as before and leaves the prepared one as it was.
TEST(SofaCache, AFirstRunReadsTheEntryPreparedAtBuildTime) {
    const fs::path libraries = fs::path(QUADFX_PLUGIN_DIR).parent_path();
    const std::string original = hosttest::ReadBytes(DefaultSofaPath());
    char name[40];
    std::snprintf(name, sizeof name, "sofa-%016zx.prepared", std::hash<std::string_view>{}(original));
    const fs::path built = libraries / "sofa" / name;
    ASSERT_TRUE(fs::is_regular_file(built)) << built << " was not prepared";
    const std::string prepared = hosttest::ReadBytes(built);

    ScratchDir dir;
    hosttest::WriteShorts(dir / "enc.wav", hosttest::Noise(Rate / 4, 3), 2, Rate);
    int runs = 0;
    // The ears of one run with an empty user cache, and the entries it kept there.
    auto decode = [&](std::vector<std::string> *kept) {
        const std::string cache = dir / ("cache" + std::to_string(runs)), out = dir / ("ears" + std::to_string(runs) + ".wav");
        ++runs;
        CacheHome home(cache);
        const auto r = Quadfx({"decode", dir / "enc.wav", out, "--headphones"});
        EXPECT_EQ(r.status, 0) << r.err;
        *kept = Entries(cache + "/quadfx");
        return hosttest::ReadBytes(out);
    };
    std::vector<std::string> kept;
    const std::string served = decode(&kept);
    EXPECT_TRUE(kept.empty()) << "the first run kept an entry of its own";

    const fs::path copy = dir / "lib";
    fs::create_directories(copy / "sofa");
    for (const auto &e : fs::directory_iterator(libraries))
        if (e.path().filename() != "sofa") fs::create_symlink(e.path(), copy / e.path().filename());
    Variable loadFrom("LD_LIBRARY_PATH", copy);
    const std::string parsed = decode(&kept);
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_TRUE(parsed == served) << "the prepared entry gave other output than a parse";

    const size_t responses = 710 * 2 * 512 * sizeof(float), end = prepared.size();
    std::string doctored = prepared;  // every other tap's sign flipped: no gain of the monitor undoes it
    for (size_t at = end - responses; at < end; at += 2 * sizeof(float)) {
        float v;
        std::memcpy(&v, &doctored[at], sizeof v);
        v = -v;
        std::memcpy(&doctored[at], &v, sizeof v);
    }
    doctored = Resealed(doctored, 710, 512);
    hosttest::WriteBytes(copy / "sofa" / name, doctored);
    EXPECT_FALSE(decode(&kept) == parsed) << "the doctored prepared entry was not read";
    EXPECT_TRUE(kept.empty());

    // Past the header (56 bytes) lies the copy of the file's bytes; the
    // header's libmysofa version lies at bytes 16 to 28.
    struct Other {
        const char *what;
        size_t at;
    };
    for (const Other &o : {Other{"other bytes", 56 + original.size() / 2}, Other{"another libmysofa", 24}}) {
        std::string other = doctored;
        other[o.at] ^= 0x01;
        other = Resealed(other, 710, 512);
        hosttest::WriteBytes(copy / "sofa" / name, other);
        EXPECT_TRUE(decode(&kept) == parsed) << "an entry for " << o.what << " was served";
        EXPECT_EQ(kept.size(), 1u) << o.what;
        EXPECT_TRUE(hosttest::ReadBytes(copy / "sofa" / name) == other) << "the prepared entry was written";
    }
}

// A run killed at any moment of its first read leaves the cache directory
// with the whole entry or none, and never a temporary: kills spread over the
// last fifth of a cold read, where the entry is written.
TEST(SofaCache, ARunKilledWhileKeepingLeavesNoTemporary) {
    ScratchDir dir;
    const int unnamed = open(dir.path.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (unnamed < 0) GTEST_SKIP() << "this file system has no unnamed files (O_TMPFILE): a kill can leave a temporary";
    close(unnamed);
    CacheHome home(dir / "cache");
    const std::string kept = dir / "cache/quadfx";
    auto coldRead = [] {
        const pid_t child = fork();
        if (child == 0) {
            LoadSpeakerResponses(DefaultSofaPath(), Rate);
            _exit(0);
        }
        return child;
    };
    const auto start = std::chrono::steady_clock::now();
    pid_t child = coldRead();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto whole = std::chrono::steady_clock::now() - start;
    const auto entries = Entries(kept);
    ASSERT_EQ(entries.size(), 1u);
    const std::string entry = hosttest::ReadBytes(entries[0]);
    constexpr int Kills = 32;
    for (int k = 0; k < Kills; ++k) {
        fs::remove_all(kept);
        child = coldRead();
        std::this_thread::sleep_for(whole * 4 / 5 + whole * k / (5 * Kills));
        kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        for (const std::string &name : Entries(kept)) {
            EXPECT_EQ(name, entries[0]) << "left behind by a kill after " << k << "/" << Kills;
            if (name == entries[0]) {
                EXPECT_TRUE(hosttest::ReadBytes(name) == entry);
            }
        }
    }
}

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

    // Blocks as long as one partition allows: 2048 - 540 + 1 frames of a
    // partition of 1024 (the FFT of 2048), the same convolution one block
    // late, the same bits however the calls fall; where the responses take
    // more than one partition, blocks of one partition.
    const std::vector<EarResponses> speakers(r.taps.begin(), r.taps.end());
    EXPECT_EQ(EarConvolver(speakers, 1.0, 256, VectorIsaChosen(), BlockLength::Longest).Latency(), 256u);
    Ears longest{std::vector<double>(Frames), std::vector<double>(Frames)};
    {
        EarConvolver convolver(speakers, 1.0, 1024, VectorIsaChosen(), BlockLength::Longest);
        ASSERT_EQ(convolver.Latency(), 2048 - r.length + 1);
        convolver.Process(in, Frames, longest[0].data(), longest[1].data());
        const size_t late = convolver.Latency() - reference.Latency();
        for (int e = 0; e < 2; ++e) {
            for (size_t t = 0; t < convolver.Latency(); ++t) ASSERT_EQ(longest[e][t], 0.0);
            for (size_t t = convolver.Latency(); t < Frames; ++t)
                ASSERT_NEAR(longest[e][t], ears[e][t - late], 1e-12) << e << " " << t;
        }
    }
    for (uint32_t isa = 0; isa < VectorIsaCount; ++isa)
        for (const auto &sizes : splits) {
            EarConvolver convolver(speakers, 1.0, 1024, static_cast<VectorIsa>(isa), BlockLength::Longest);
            Ears got{std::vector<double>(Frames), std::vector<double>(Frames)};
            InBlocks(Frames, sizes, [&](size_t at, size_t m) {
                const double *part[4] = {in[0] + at, in[1] + at, in[2] + at, in[3] + at};
                convolver.Process(part, m, got[0].data() + at, got[1].data() + at);
            });
            EXPECT_EQ(got, longest) << "instruction set " << isa << ", first call " << sizes[0];
        }
}

// The passive monitor gives what the decoder followed by the renderer
// gives, the rear feed the surround delay late, to rounding, and its
// latency is theirs; in place, the same bits; the float form, a plug-in's,
// the double results rounded to float (both steerings).
TEST(Monitor, IsTheDecoderFollowedByTheRenderer) {
    const SpeakerResponses &r = Kemar();
    const auto lt = Noise(Frames, 5), rt = Noise(Frames, 6);
    HeadphoneMonitor monitor(r, Steering::Passive);
    MatrixDecoder decoder;
    BinauralRenderer renderer(r, monitor.Gain());
    EXPECT_EQ(monitor.Latency(), MatrixDecoder::Latency + renderer.Latency());
    std::array<std::vector<double>, 4> feeds;
    for (auto &f : feeds) f.resize(Frames);
    double *out[4] = {feeds[0].data(), feeds[1].data(), feeds[2].data(), feeds[3].data()};
    decoder.Process(lt.data(), rt.data(), Frames, out);
    const size_t late = SurroundDelay(Rate);
    feeds[DecodedRear].insert(feeds[DecodedRear].begin(), late, 0.0);
    feeds[DecodedRear].resize(Frames);
    Ears cascade{std::vector<double>(Frames), std::vector<double>(Frames)}, direct = cascade;
    const double *in[4] = {out[0], out[1], out[2], feeds[DecodedRear].data()};
    renderer.Process(in, Frames, cascade[0].data(), cascade[1].data());
    monitor.Process(lt.data(), rt.data(), Frames, direct[0].data(), direct[1].data());
    for (int e = 0; e < 2; ++e)
        for (size_t t = 0; t < Frames; ++t) ASSERT_NEAR(direct[e][t], cascade[e][t], 1e-12) << e << " " << t;
    EXPECT_GT(Energy(direct[0]), 1.0);

    for (Steering steering : {Steering::Passive, Steering::Active}) {
        HeadphoneMonitor whole(r, steering), inPlace(r, steering);
        Ears expected{std::vector<double>(Frames), std::vector<double>(Frames)};
        whole.Process(lt.data(), rt.data(), Frames, expected[0].data(), expected[1].data());
        Ears buffers{lt, rt};
        InBlocks(Frames, {100, 1000, 1}, [&](size_t at, size_t m) {
            inPlace.Process(buffers[0].data() + at, buffers[1].data() + at, m, buffers[0].data() + at,
                            buffers[1].data() + at);
        });
        EXPECT_EQ(buffers, expected);

        std::vector<float> flt(lt.begin(), lt.end()), frt(rt.begin(), rt.end()), left(Frames), right(Frames);
        const std::vector<double> dlt(flt.begin(), flt.end()), drt(frt.begin(), frt.end());
        HeadphoneMonitor asDouble(r, steering), asFloat(r, steering);
        asDouble.Process(dlt.data(), drt.data(), Frames, expected[0].data(), expected[1].data());
        InBlocks(Frames, {64, 700}, [&](size_t at, size_t m) {
            asFloat.Process(flt.data() + at, frt.data() + at, m, left.data() + at, right.data() + at);
        });
        for (size_t t = 0; t < Frames; ++t) {
            ASSERT_EQ(left[t], static_cast<float>(expected[0][t])) << t;
            ASSERT_EQ(right[t], static_cast<float>(expected[1][t])) << t;
        }
    }
}

// A file's longer blocks give the monitor's ears to rounding, later by the
// difference of the latencies, in both steerings: the steering decides at
// the same points of the input (noise encoded at the four corners in turn,
// 1000 frames each, so that every decision counts).
TEST(Monitor, LongerBlocksGiveTheSameEarsToRounding) {
    const SpeakerResponses &r = Kemar();
    constexpr size_t Long = 24000;
    const auto noise = Noise(Long, 7);
    std::array<std::vector<double>, 4> corners;
    for (size_t c = 0; c < 4; ++c) {
        corners[c].assign(Long, 0.0);
        for (size_t t = 0; t < Long; ++t)
            if (t / 1000 % 4 == c) corners[c][t] = 8000 * noise[t];
    }
    MatrixEncoder encoder({Speaker::FrontLeft, Speaker::BackRight, Speaker::FrontRight, Speaker::BackLeft});
    std::vector<double> lt(Long), rt(Long);
    const double *in[4] = {corners[0].data(), corners[1].data(), corners[2].data(), corners[3].data()};
    encoder.Process(in, Long, lt.data(), rt.data());
    for (Steering steering : {Steering::Passive, Steering::Active}) {
        HeadphoneMonitor uniform(r, steering, 1024), longer(r, steering, 1024, VectorIsaChosen(), BlockLength::Longest);
        if (steering == Steering::Active) {
            EXPECT_GT(longer.Latency(), uniform.Latency());
        }
        const size_t late = longer.Latency() - uniform.Latency();
        Ears a{std::vector<double>(Long), std::vector<double>(Long)}, b = a;
        uniform.Process(lt.data(), rt.data(), Long, a[0].data(), a[1].data());
        longer.Process(lt.data(), rt.data(), Long, b[0].data(), b[1].data());
        double worst = 0;
        for (int e = 0; e < 2; ++e)
            for (size_t t = longer.Latency(); t < Long; ++t) worst = std::max(worst, std::fabs(b[e][t] - a[e][t - late]));
        EXPECT_LT(worst, 1e-9) << (steering == Steering::Active ? "active" : "passive");  // on sample scale
        EXPECT_GT(Energy(b[0]), 1.0);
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
    HeadphoneMonitor monitor(r, Steering::Passive), active(r, Steering::Active);
    MatrixDecoder decoder;
    SteeredDecoder steered(FeedLayout(), Rate);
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
        active.Process(a.data(), b.data(), n, left.data(), right.data());
        active.Process(fa.data(), fb.data(), n, fleft.data(), fright.data());
        steered.Process(a.data(), b.data(), n, out);
        decoder.Process(a.data(), b.data(), n, out);
        decoder.Process(fa.data(), fb.data(), n, fout);
        const auto activity = qtest::heap::Disarm();
        EXPECT_EQ(activity.attempts, 0u) << n << " frames";
    }
    qtest::heap::EndSession();
}

}  // namespace
