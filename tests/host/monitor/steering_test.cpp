// The active decoder: single sources in their own feed alone, two sources
// each on its own side, a moving source followed without steps; and
// headroom: full-scale encoded input decoded with --float clips nothing,
// and the 16-bit summary counts what it clips.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "host/binaural/binaural.h"
#include "host/matrix/matrix_analysis.h"
#include "host/matrix/steering.h"
#include "host/matrix/steering_frames.h"
#include "tests/host/support.h"

using hosttest::Quadfx;
using hosttest::ScratchDir;
using namespace quadfx;

namespace {

constexpr int Rate = 48000;

template <typename T>
    requires requires(const T &v) { v.name; }
std::ostream &operator<<(std::ostream &os, const T &value) {
    return os << value.name;
}

// Every channel of a file as doubles at sample scale, [channel][frame].
std::vector<std::vector<double>> ReadChannels(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path;
    if (!f) return {};
    std::vector<double> all(static_cast<size_t>(info.frames) * info.channels);
    sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);  // 16-bit samples as they are; floats are floats
    sf_readf_double(f, all.data(), info.frames);
    sf_close(f);
    const double scale = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ? 32768.0 : 1.0;
    std::vector<std::vector<double>> channels(info.channels, std::vector<double>(info.frames));
    for (sf_count_t t = 0; t < info.frames; ++t)
        for (int c = 0; c < info.channels; ++c) channels[c][t] = scale * all[t * info.channels + c];
    return channels;
}

// White noise with only the bins from lo to hi Hz (both channels alike),
// at about rms on sample scale: a source other bands do not touch.
std::vector<int16_t> BandNoise(size_t frames, double lo, double hi, uint32_t seed, double rms) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> x(frames);
    std::vector<fftw_complex> bins(frames / 2 + 1);
    for (size_t k = 0; k < bins.size(); ++k) {
        const double f = static_cast<double>(k) * Rate / frames;
        const bool in = f >= lo && f <= hi;
        bins[k][0] = in ? normal(gen) : 0;
        bins[k][1] = in ? normal(gen) : 0;
    }
    fftw_plan plan = fftw_plan_dft_c2r_1d(static_cast<int>(frames), bins.data(), x.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    double power = 0;
    for (double v : x) power += v * v / frames;
    std::vector<int16_t> out(2 * frames);
    for (size_t t = 0; t < frames; ++t)
        out[2 * t] = out[2 * t + 1] = static_cast<int16_t>(std::lround(x[t] * rms / std::sqrt(power)));
    return out;
}

// Energy of x between lo and hi Hz (a periodogram of the whole signal).
double BandEnergy(const std::vector<double> &x, double lo, double hi) {
    std::vector<double> in(x);
    std::vector<fftw_complex> bins(x.size() / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(in.size()), in.data(), bins.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    double sum = 0;
    for (size_t k = 0; k < bins.size(); ++k) {
        const double f = static_cast<double>(k) * Rate / x.size();
        if (f >= lo && f <= hi) sum += bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1];
    }
    return sum;
}

double Energy(const std::vector<double> &x, size_t from = 0) {
    double sum = 0;
    for (size_t t = from; t < x.size(); ++t) sum += x[t] * x[t];
    return sum;
}

void Place(const ScratchDir &dir, const std::string &in, const std::string &out, int x, int y) {
    ASSERT_EQ(Quadfx({"process", "quadplace", dir / in, dir / out, "--quiet", "--set", "1=" + std::to_string(x),
                      "--set", "2=" + std::to_string(y)})
                  .status,
              0);
}

// ---- single sources ---------------------------------------------------------------

// quadplace at the corners and edge centres through the real binary: in
// active mode the position's own feed leads every other by 15 dB or more
// (the passive decoder: 0.9 to 3.1 dB).
struct Corner {
    const char *name;
    int x, y;  // quadplace's sliders
    int feed;  // DecodedChannel
};

class ActiveSeparation : public testing::TestWithParam<Corner> {};

TEST_P(ActiveSeparation, OwnFeedLeadsByFifteenDecibels) {
    const Corner &c = GetParam();
    ScratchDir dir;
    hosttest::WriteShorts(dir / "in.wav", BandNoise(Rate, 20, 20000, 1, 3000), 2, Rate);
    Place(dir, "in.wav", "enc.wav", c.x, c.y);
    const auto r = Quadfx({"decode", dir / "enc.wav", dir / "dec.wav", "--steering", "active"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", active steering"), std::string::npos) << r.out;
    const auto feeds = ReadChannels(dir / "dec.wav");
    ASSERT_EQ(feeds.size(), 4u);
    double others = 0;
    for (int f = 0; f < 4; ++f)
        if (f != c.feed) others = std::max(others, Energy(feeds[f], Rate / 10));
    const double lead = 10 * std::log10(Energy(feeds[c.feed], Rate / 10) / others);
    std::printf("%s: own feed leads by %.1f dB\n", c.name, lead);
    EXPECT_GE(lead, 15.0);
}

INSTANTIATE_TEST_SUITE_P(
    CornersAndEdges, ActiveSeparation,
    testing::Values(Corner{"FrontLeft", 100, 100, DecodedLeft}, Corner{"FrontRight", -100, 100, DecodedRight},
                    Corner{"FrontCentre", 0, 100, DecodedCentre}, Corner{"LeftEdge", 100, 0, DecodedLeft},
                    Corner{"RightEdge", -100, 0, DecodedRight}, Corner{"RearCentre", 0, -100, DecodedRear},
                    Corner{"RearLeft", 100, -100, DecodedRear}, Corner{"RearRight", -100, -100, DecodedRear}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- two sources ------------------------------------------------------------------

// Two uncorrelated sources in different corners, told apart by their bands
// (one 300 .. 2000 Hz, the other 3 .. 10 kHz): in the active decoder's left
// and right feeds and at the active monitor's ears, each stays louder on its
// own side.
struct Pair {
    const char *name;
    int ax, ay, bx, by;  // quadplace's sliders of A and B
};

class TwoSources : public testing::TestWithParam<Pair> {};

TEST_P(TwoSources, EachKeepsItsSide) {
    const Pair &p = GetParam();
    ScratchDir dir;
    constexpr double LowA = 300, HighA = 2000, LowB = 3000, HighB = 10000;
    hosttest::WriteShorts(dir / "a.wav", BandNoise(Rate, LowA, HighA, 2, 2500), 2, Rate);
    hosttest::WriteShorts(dir / "b.wav", BandNoise(Rate, LowB, HighB, 3, 2500), 2, Rate);
    Place(dir, "a.wav", "ea.wav", p.ax, p.ay);
    Place(dir, "b.wav", "eb.wav", p.bx, p.by);
    const auto a = hosttest::ReadSound(dir / "ea.wav"), b = hosttest::ReadSound(dir / "eb.wav");
    std::vector<int16_t> mix(a.samples.size());
    for (size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<int16_t>(a.samples[i] + b.samples[i]);
    hosttest::WriteShorts(dir / "mix.wav", mix, 2, Rate);
    const int sideA = p.ax > 0 ? 1 : -1, sideB = p.bx > 0 ? 1 : -1;
    for (const bool headphones : {false, true}) {
        SCOPED_TRACE(headphones ? "monitor" : "decoder");
        std::vector<std::string> args = {"decode", dir / "mix.wav", dir / "out.wav", "--steering", "active"};
        if (headphones) args.push_back("--headphones");
        ASSERT_EQ(Quadfx(args).status, 0);
        const auto out = ReadChannels(dir / "out.wav");
        // Left over right, dB, in each source's band.
        const double a = 10 * std::log10(BandEnergy(out[0], LowA, HighA) / BandEnergy(out[1], LowA, HighA));
        const double b = 10 * std::log10(BandEnergy(out[0], LowB, HighB) / BandEnergy(out[1], LowB, HighB));
        std::printf("%s %s: A left over right %.1f dB, B %.1f dB\n", p.name, headphones ? "ears" : "feeds", a, b);
        EXPECT_GT(a * sideA, 1.0);
        EXPECT_GT(b * sideB, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Corners, TwoSources,
                         testing::Values(Pair{"FrontLeftRearRight", 100, 100, -100, -100},
                                         Pair{"FrontRightRearLeft", -100, 100, 100, -100},
                                         Pair{"FrontLeftFrontRight", 100, 100, -100, 100},
                                         Pair{"RearLeftRearRight", 100, -100, -100, -100}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a moving source --------------------------------------------------------------

// quadorbit at its fastest, through the active decoder in 10 ms calls: no
// entry of the steering matrix changes by more than 0.3 from one call to
// the next, in the decoder's and in the monitor's layout.
TEST(MovingSource, IsFollowedWithoutSteps) {
    ScratchDir dir;
    constexpr size_t Seconds = 4;
    hosttest::WriteShorts(dir / "in.wav", BandNoise(Seconds * Rate, 20, 20000, 4, 3000), 2, Rate);
    ASSERT_EQ(Quadfx({"process", "quadorbit", dir / "in.wav", dir / "enc.wav", "--quiet", "--set", "Speed=Fast"})
                  .status,
              0);
    const auto enc = ReadChannels(dir / "enc.wav");
    for (const SteeringLayout &layout : {FeedLayout(), HeadphoneMonitor::MonitorLayout(Rate)}) {
        SteeredDecoder decoder(layout, Rate);
        constexpr size_t Step = Rate / 100;
        std::array<std::vector<double>, MaxSteeredOutputs> out;
        for (auto &o : out) o.resize(Step);
        double *outs[MaxSteeredOutputs] = {out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data()};
        auto last = decoder.Matrix();
        double worst = 0, dominance = 0;
        size_t steps = 0;
        for (size_t at = 0; at + Step <= enc[0].size(); at += Step, ++steps) {
            decoder.Process(enc[0].data() + at, enc[1].data() + at, Step, outs);
            const auto now = decoder.Matrix();
            if (at >= Rate / 2) {  // once the covariance has settled
                for (unsigned o = 0; o < layout.outputs; ++o)
                    for (int f = 0; f < 4; ++f) worst = std::max(worst, std::fabs(now[o][f] - last[o][f]));
                dominance += decoder.Dominance();
            }
            last = now;
        }
        std::printf("%u outputs: largest change per 10 ms %.3f, mean dominance %.2f\n", layout.outputs, worst,
                    dominance / (steps - 50));
        EXPECT_LE(worst, 0.3);
        EXPECT_GT(dominance / (steps - 50), 0.5) << "the orbit is followed, not decoded passively";
    }
}

// ---- the per-frame loops on every instruction set -----------------------------------

// Each vector form of the per-frame loops gives the plain form's bits: the
// outputs, the delayed rear share's ring and the covariance state, over
// runs of every length within a block, with ramps that start, stop and
// hold (a held zero gain takes the outputs' shortcut), for the feeds'
// layout, the monitor's (a 720-frame surround delay) and a rear ring
// shorter than a run, which wraps within one.
TEST(SteeringFrames, GiveThePlainBitsOnEveryInstructionSet) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> value(-1, 1);
    SteeringLayout shortRing = HeadphoneMonitor::MonitorLayout(Rate);
    shortRing.rearDelay = 5;
    const SteeringFramesKernel forms[] = {SteeringFramesSse2, SteeringFramesAvx2, SteeringFramesAvx512};
    for (const SteeringLayout &layout : {FeedLayout(), HeadphoneMonitor::MonitorLayout(Rate), shortRing}) {
        constexpr size_t Frames = 3 * SteeringBlock;
        std::array<std::vector<double>, 4> feeds;
        for (auto &f : feeds) {
            f.resize(Frames);
            for (double &v : f) v = 8000 * value(gen);
        }
        std::fill(feeds[2].begin() + 50, feeds[2].begin() + 90, 0.0);  // a silent stretch
        const double *in[4] = {feeds[0].data(), feeds[1].data(), feeds[2].data(), feeds[3].data()};
        // A block's runs: every length from 1 up, and whole blocks.
        const std::vector<std::vector<size_t>> splits = {{SteeringBlock}, {1, 2, 3, 5, 7, 9, 13, 17, 71}, {127, 1}};
        struct Run {
            std::array<std::vector<double>, MaxSteeredOutputs> out;
            std::vector<double> ring;
            SteeringFrames state;
        };
        auto run = [&](SteeringFramesKernel kernel, const std::vector<size_t> &sizes) {
            Run r;
            for (auto &o : r.out) o.assign(Frames, -1.0);
            r.ring.assign(std::max<uint32_t>(layout.rearDelay, 1), 0.0);
            SteeringFrames &s = r.state;
            s.layout = &layout;
            s.rearLine = r.ring.data();
            s.rearLength = r.ring.size();
            s.highPass = 0.9;
            for (uint32_t k = 0; k < SteeringBlock; ++k) s.weights[k] = static_cast<double>(k + 1) / SteeringBlock;
            double *out[MaxSteeredOutputs] = {r.out[0].data(), r.out[1].data(), r.out[2].data(), r.out[3].data(),
                                              r.out[4].data()};
            std::mt19937 ramps(3);
            for (size_t block = 0; block * SteeringBlock < Frames; ++block) {
                s.previous = s.now;
                for (double &a : s.now.along) a = block == 1 ? 0.0 : value(ramps);
                for (unsigned o = 0; o < layout.outputs; ++o) s.now.gains[o] = o % 2 == block % 2 ? 0.0 : value(ramps);
                s.now.passive = value(ramps);
                const size_t first = block * SteeringBlock;
                for (size_t at = 0, k = 0; at < SteeringBlock; ++k) {
                    const size_t n = std::min(sizes[k % sizes.size()], SteeringBlock - at);
                    kernel(s, in, first + at, n, out);
                    s.fill += n;
                    at += n;
                }
                s.fill = 0;
            }
            return r;
        };
        for (const auto &sizes : splits) {
            const Run plain = run(SteeringFramesPlain, sizes);
            for (uint32_t isa = 0; isa < VectorIsaCount; ++isa) {
                if (!VectorIsaSupported(static_cast<VectorIsa>(isa))) continue;
                const Run got = run(forms[isa], sizes);
                const std::string where = std::string(VectorIsaName(static_cast<VectorIsa>(isa))) + ", " +
                                          std::to_string(layout.outputs) + " outputs, rear delay " +
                                          std::to_string(layout.rearDelay) + ", first run " + std::to_string(sizes[0]);
                for (unsigned o = 0; o < layout.outputs; ++o)
                    EXPECT_EQ(0, std::memcmp(got.out[o].data(), plain.out[o].data(), Frames * sizeof(double)))
                        << where << ", output " << o;
                EXPECT_EQ(0, std::memcmp(got.ring.data(), plain.ring.data(), plain.ring.size() * sizeof(double)))
                    << where;
                EXPECT_EQ(got.state.rearAt, plain.state.rearAt) << where;
                EXPECT_EQ(0, std::memcmp(&got.state.blockSums, &plain.state.blockSums, sizeof plain.state.blockSums))
                    << where;
                EXPECT_EQ(0, std::memcmp(&got.state.high, &plain.state.high, sizeof plain.state.high)) << where;
                EXPECT_EQ(got.state.last, plain.state.last) << where;
            }
        }
    }
}

// ---- the passive decode, as it was -------------------------------------------------

// The default decode and --steering passive write the same bits: the
// passive decoder's feeds, lined up with the input, rounded half away from
// zero to 16 bits and clipped, as before there was any other.
TEST(PassiveDecode, IsTheDecodersFeedsRounded) {
    ScratchDir dir;
    hosttest::WriteShorts(dir / "in.wav", BandNoise(Rate, 20, 20000, 7, 9000), 2, Rate);
    ASSERT_EQ(Quadfx({"process", "quadorbit", dir / "in.wav", dir / "enc.wav", "--quiet"}).status, 0);
    ASSERT_EQ(Quadfx({"decode", dir / "enc.wav", dir / "default.wav"}).status, 0);
    ASSERT_EQ(Quadfx({"decode", dir / "enc.wav", dir / "passive.wav", "--steering", "passive"}).status, 0);
    const auto enc = hosttest::ReadSound(dir / "enc.wav");
    std::vector<int16_t> lt(enc.frames()), rt(enc.frames());
    for (size_t t = 0; t < enc.frames(); ++t) lt[t] = enc.at(t, 0), rt[t] = enc.at(t, 1);
    lt.resize(lt.size() + MatrixDecoder::Latency, 0);
    rt.resize(rt.size() + MatrixDecoder::Latency, 0);
    const auto decoded = DecodeAll(lt, rt);
    const auto file = hosttest::ReadSound(dir / "default.wav");
    EXPECT_EQ(file.samples, hosttest::ReadSound(dir / "passive.wav").samples);
    ASSERT_EQ(file.frames(), enc.frames());
    for (size_t t = 0; t < file.frames(); ++t)
        for (int c = 0; c < 4; ++c) {
            const double v = std::clamp(std::round(decoded[t + MatrixDecoder::Latency][c]), -32768.0, 32767.0);
            ASSERT_EQ(file.at(t, c), static_cast<int16_t>(v)) << t << " " << c;
        }
}

// ---- headroom ---------------------------------------------------------------------

// Encoded input at full scale (both channels alike, the centre's worst
// case, and in antiphase, the rear's) and quadplace's output normalised to
// -1 dBFS: with --float neither the decoder nor the monitor clips a sample
// and the summary says 0; in 16 bits the summary counts every sample it clipped.
TEST(Headroom, FloatOutputClipsNothing) {
    ScratchDir dir;
    std::mt19937 gen(5);
    std::bernoulli_distribution coin;
    std::vector<int16_t> alike(2 * Rate), opposite(2 * Rate);
    for (size_t t = 0; t < Rate; ++t) {
        const int16_t v = coin(gen) ? 32767 : -32767;
        alike[2 * t] = alike[2 * t + 1] = v;
        opposite[2 * t] = v;
        opposite[2 * t + 1] = static_cast<int16_t>(-v);
    }
    hosttest::WriteShorts(dir / "alike.wav", alike, 2, Rate);
    hosttest::WriteShorts(dir / "opposite.wav", opposite, 2, Rate);
    hosttest::WriteShorts(dir / "in.wav", BandNoise(Rate, 20, 20000, 6, 8000), 2, Rate);
    Place(dir, "in.wav", "placed.wav", 50, -50);
    auto placed = hosttest::ReadSound(dir / "placed.wav");
    int peak = 1;
    for (int16_t s : placed.samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    for (int16_t &s : placed.samples) s = static_cast<int16_t>(std::lround(s * (32767 * 0.891250938) / peak));
    hosttest::WriteShorts(dir / "minus1.wav", placed.samples, 2, Rate);
    for (const char *input : {"alike.wav", "opposite.wav", "minus1.wav"})
        for (const std::vector<std::string> &mode : std::vector<std::vector<std::string>>{
                 {"--steering", "passive"}, {"--steering", "active"}, {"--headphones"}}) {
            SCOPED_TRACE(std::string(input) + " " + mode.back());
            std::vector<std::string> args = {"decode", dir / input, dir / "out.wav", "--float"};
            args.insert(args.end(), mode.begin(), mode.end());
            const auto r = Quadfx(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(" 0 samples clipped"), std::string::npos) << r.out;
            double top = 0;
            size_t beyond = 0;  // what 16 bits would clip
            for (const auto &channel : ReadChannels(dir / "out.wav"))
                for (double v : channel) {
                    ASSERT_TRUE(std::isfinite(v));
                    top = std::max(top, std::fabs(v));
                    beyond += std::fabs(v) > 32768;
                }
            // The centre of the file alike reaches 1.414 of full scale, unclipped.
            if (std::string(input) == "alike.wav" && mode.back() == "passive") {
                EXPECT_GT(top, 1.4 * 32767);
            }

            args.erase(args.begin() + 3);  // 16 bits
            const auto shorts = Quadfx(args);
            ASSERT_EQ(shorts.status, 0) << shorts.err;
            EXPECT_NE(shorts.out.find(" " + std::to_string(beyond) + " samples clipped"), std::string::npos)
                << shorts.out;
        }
}

}  // namespace
