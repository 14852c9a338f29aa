// quadfx encode: each channel is encoded as quadplace encodes a source at its
// loudspeaker, the sum of the channels is what the operators' outputs add up
// to, each channel comes back loudest in its own feed through quadfx decode,
// and what cannot be encoded is refused before OUT exists.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "host/encode/encode.h"
#include "host/matrix/matrix_encoder.h"
#include "tests/host/support.h"

namespace fs = std::filesystem;
using hosttest::Quadfx;
using hosttest::ReadSound;
using hosttest::ScratchDir;
using namespace quadfx;

namespace {

constexpr int Rate = 48000;

// Independent white noise in each of `channels` channels, about -16 dBFS,
// interleaved.
std::vector<int16_t> Noise(size_t frames, unsigned channels, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-9000, 9000);
    std::vector<int16_t> samples(frames * channels);
    for (int16_t &s : samples) s = static_cast<int16_t>(dist(gen));
    return samples;
}

// The libsndfile name of each speaker, as a WAV's channel mask gives it back.
int MapOf(Speaker s) {
    switch (s) {
        case Speaker::FrontLeft: return SF_CHANNEL_MAP_LEFT;
        case Speaker::FrontRight: return SF_CHANNEL_MAP_RIGHT;
        case Speaker::FrontCentre: return SF_CHANNEL_MAP_CENTER;
        case Speaker::Lfe: return SF_CHANNEL_MAP_LFE;
        case Speaker::BackLeft: return SF_CHANNEL_MAP_REAR_LEFT;
        case Speaker::BackRight: return SF_CHANNEL_MAP_REAR_RIGHT;
        case Speaker::FrontLeftOfCentre: return SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER;
        case Speaker::FrontRightOfCentre: return SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER;
        case Speaker::BackCentre: return SF_CHANNEL_MAP_REAR_CENTER;
        case Speaker::SideLeft: return SF_CHANNEL_MAP_SIDE_LEFT;
        case Speaker::SideRight: return SF_CHANNEL_MAP_SIDE_RIGHT;
    }
    return SF_CHANNEL_MAP_INVALID;
}

std::vector<int> MapOf(const std::vector<Speaker> &speakers) {
    std::vector<int> map;
    for (Speaker s : speakers) map.push_back(MapOf(s));
    return map;
}

// A 16-bit WAVE_FORMAT_EXTENSIBLE file whose mask names these channels, or
// with an empty map a plain WAV, which names none.
void WriteMix(const std::string &path, const std::vector<int16_t> &samples, unsigned channels,
              std::vector<int> map, int rate = Rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(channels);
    info.format = (map.empty() ? SF_FORMAT_WAV : SF_FORMAT_WAVEX) | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    if (!map.empty()) {
        ASSERT_EQ(sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))),
                  SF_TRUE);
    }
    ASSERT_EQ(sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels)),
              static_cast<sf_count_t>(samples.size() / channels));
    sf_close(file);
}

// The encoder's unrounded output over the whole mix, in pieces of 77 and
// 1000 frames, or with oneByOne a frame a call: then every step runs its
// per-sample form (the lanes take whole groups only).
void Encode(const std::vector<Speaker> &speakers, const std::vector<int16_t> &mix, std::vector<double> &lt,
            std::vector<double> &rt, VectorIsa isa = VectorIsaChosen(), double lfeGain = 0, bool oneByOne = false) {
    const size_t channels = speakers.size(), frames = mix.size() / channels;
    std::vector<std::vector<double>> planar(channels, std::vector<double>(frames));
    std::vector<const double *> in;
    for (size_t c = 0; c < channels; ++c) {
        for (size_t i = 0; i < frames; ++i) planar[c][i] = mix[i * channels + c];
        in.push_back(planar[c].data());
    }
    MatrixEncoder encoder(speakers, isa);
    encoder.SetLfeGain(lfeGain);
    lt.assign(frames, 0);
    rt.assign(frames, 0);
    // In uneven pieces: the state runs on across calls.
    for (size_t at = 0, k = 0; at < frames; ++k) {
        const size_t n = oneByOne ? 1 : std::min<size_t>(frames - at, k % 2 ? 1000 : 77);
        std::vector<const double *> from;
        for (const double *p : in) from.push_back(p + at);
        encoder.Process(from.data(), n, lt.data() + at, rt.data() + at);
        at += n;
    }
}

// quadplace's output for one channel of the mix as its mono input, placed
// at the speaker's place, run by quadfx process.
hosttest::Sound Quadplace(const ScratchDir &dir, const std::vector<int16_t> &mix, unsigned channels, unsigned c,
                          Speaker speaker) {
    std::vector<int16_t> mono(mix.size() / channels);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = mix[i * channels + c];
    const std::string in = dir / ("mono" + std::to_string(c) + ".wav");
    const std::string out = dir / ("placed" + std::to_string(c) + ".wav");
    hosttest::WriteShorts(in, mono, 1, Rate);
    const SpeakerPlace place = PlaceOf(speaker);
    const auto run = Quadfx({"process", "quadplace", in, out, "--set", "1=" + std::to_string(place.towardsLeft), "--set",
                             "2=" + std::to_string(place.towardsFront), "--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
    return ReadSound(out);
}

struct LayoutCase {
    const char *name;
    double alone;  // steps a channel alone may lie from quadplace's output; 0: truncated, equal
};
std::ostream &operator<<(std::ostream &os, const LayoutCase &c) { return os << c.name; }

class EncodeLayout : public testing::TestWithParam<LayoutCase> {};

// What is compared: quadplace computes each output in double and truncates
// it toward zero once; the encoder computes the same double for a channel
// (the same law, the same shifter sums: for 16-bit input the rear parts at
// the corners and the back centre are whole numbers, so quadplace's 16-bit
// rear ring holds them exactly). So a channel alone, truncated, gives
// quadplace's samples exactly, on every vector path; and the whole mix lies
// within one step per channel of the sum of the channels' quadplace outputs
// (each truncation moves its output by less than one step toward zero).
// At the sides the rear part is half a sample, which quadplace truncates
// into its ring: there a channel alone lies within two steps.
TEST_P(EncodeLayout, EqualsTheSumOfQuadplaceRunsAtTheLoudspeakers) {
    const ChannelLayout &layout = *LayoutNamed(GetParam().name);
    const auto &speakers = layout.speakers;
    const unsigned channels = static_cast<unsigned>(speakers.size());
    ScratchDir dir;
    const size_t frames = 6000;
    const std::vector<int16_t> mix = Noise(frames, channels, 7);

    std::vector<long> sumLeft(frames, 0), sumRight(frames, 0);
    unsigned placed = 0;
    for (unsigned c = 0; c < channels; ++c) {
        if (speakers[c] == Speaker::Lfe) continue;
        SCOPED_TRACE(SpeakerName(speakers[c]));
        ++placed;
        const hosttest::Sound op = Quadplace(dir, mix, channels, c, speakers[c]);
        ASSERT_EQ(op.frames(), frames);
        // The channel alone.
        std::vector<int16_t> alone(mix.size(), 0);
        for (size_t i = 0; i < frames; ++i) alone[i * channels + c] = mix[i * channels + c];
        // The per-sample form, then every vector path: the same bits.
        std::vector<double> reference[2];
        Encode(speakers, alone, reference[0], reference[1], VectorIsaSse2, 0, true);
        for (VectorIsa isa : {VectorIsaSse2, VectorIsaAvx2, VectorIsaAvx512}) {
            if (!VectorIsaSupported(isa)) continue;
            SCOPED_TRACE(VectorIsaName(isa));
            std::vector<double> lt, rt;
            Encode(speakers, alone, lt, rt, isa);
            ASSERT_EQ(lt, reference[0]);
            ASSERT_EQ(rt, reference[1]);
        }
        for (size_t i = 0; i < frames; ++i) {
            if (GetParam().alone == 0) {
                ASSERT_EQ(static_cast<int>(std::trunc(reference[0][i])), op.at(i, 0)) << i;
                ASSERT_EQ(static_cast<int>(std::trunc(reference[1][i])), op.at(i, 1)) << i;
            } else {
                ASSERT_LT(std::fabs(reference[0][i] - op.at(i, 0)), GetParam().alone) << i;
                ASSERT_LT(std::fabs(reference[1][i] - op.at(i, 1)), GetParam().alone) << i;
            }
            sumLeft[i] += op.at(i, 0);
            sumRight[i] += op.at(i, 1);
        }
    }
    std::vector<double> lt, rt;
    Encode(speakers, mix, lt, rt);
    const double within = placed * std::max(1.0, GetParam().alone);
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_LT(std::fabs(lt[i] - static_cast<double>(sumLeft[i])), within) << i;
        ASSERT_LT(std::fabs(rt[i] - static_cast<double>(sumRight[i])), within) << i;
    }
}

// Each channel alone, encoded and decoded by quadfx decode, passive and
// active, is loudest in the feed of its direction: fronts and sides in
// left, right or centre, anything behind in the rear.
TEST_P(EncodeLayout, EachChannelComesBackLoudestInItsOwnFeed) {
    const ChannelLayout &layout = *LayoutNamed(GetParam().name);
    const unsigned channels = static_cast<unsigned>(layout.speakers.size());
    ScratchDir dir;
    const size_t frames = 24000;
    const std::vector<int16_t> noise = Noise(frames, 1, 3);
    for (unsigned c = 0; c < channels; ++c) {
        const Speaker s = layout.speakers[c];
        if (s == Speaker::Lfe) continue;
        SCOPED_TRACE(SpeakerName(s));
        std::vector<int16_t> mix(frames * channels, 0);
        for (size_t i = 0; i < frames; ++i) mix[i * channels + c] = noise[i];
        WriteMix(dir / "mix.wav", mix, channels, MapOf(layout.speakers));
        auto run = Quadfx({"encode", dir / "mix.wav", dir / "enc.wav", "--quiet"});
        ASSERT_EQ(run.status, 0) << run.err;
        // The side loudspeakers' nearest feeds are the left and right ones.
        const int own = s == Speaker::FrontLeft || s == Speaker::SideLeft     ? 0
                        : s == Speaker::FrontRight || s == Speaker::SideRight ? 1
                        : s == Speaker::FrontCentre                           ? 2
                                                                              : 3;
        for (const char *steering : {"passive", "active"}) {
            SCOPED_TRACE(steering);
            run = Quadfx({"decode", dir / "enc.wav", dir / "feeds.wav", "--steering", steering});
            ASSERT_EQ(run.status, 0) << run.err;
            const hosttest::Sound feeds = ReadSound(dir / "feeds.wav");
            double power[4] = {0, 0, 0, 0};
            for (size_t i = 1000; i < feeds.frames(); ++i)  // past the shifters' start
                for (int f = 0; f < 4; ++f) power[f] += static_cast<double>(feeds.at(i, f)) * feeds.at(i, f);
            for (int f = 0; f < 4; ++f)
                if (f != own) {
                    EXPECT_GT(power[own], power[f] * 1.1) << "feed " << f;  // ahead by more than 0.4 dB
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EncodeLayout,
                         testing::Values(LayoutCase{"4.0", 0}, LayoutCase{"quad", 0}, LayoutCase{"5.1", 0},
                                         LayoutCase{"5.1-side", 2}),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (c == '.' || c == '-') c = '_';
                             return name;
                         });

// The command itself: the file's mask read, 16-bit dithered output within
// a step of the encoder's, float output within float rounding, the LFE at
// -3 dB into both outputs or dropped, the gain, and the summary.
TEST(Encode, WritesTheEncodersOutputWithItsOptions) {
    ScratchDir dir;
    const ChannelLayout &layout = *LayoutNamed("5.1");
    const size_t frames = 5000;
    const std::vector<int16_t> mix = Noise(frames, 6, 11);
    WriteMix(dir / "mix.wav", mix, 6, MapOf(layout.speakers));
    std::vector<double> lt, rt;
    Encode(layout.speakers, mix, lt, rt, VectorIsaChosen(), std::pow(10.0, -3.0 / 20));

    auto run = Quadfx({"encode", dir / "mix.wav", dir / "out.wav"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("5.1 (FL FR FC LFE BL BR) encoded"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("0 samples clipped"), std::string::npos) << run.out;
    const hosttest::Sound pcm = ReadSound(dir / "out.wav");
    ASSERT_EQ(pcm.channels, 2);
    ASSERT_EQ(pcm.frames(), frames);
    EXPECT_EQ(pcm.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_LE(std::fabs(pcm.at(i, 0) - lt[i]), 1.5) << i;  // dither: within a step and a half
        ASSERT_LE(std::fabs(pcm.at(i, 1) - rt[i]), 1.5) << i;
    }

    struct Variant {
        std::vector<std::string> options;
        double lfeGain, gain;
    };
    const Variant variants[] = {
        {{"--float"}, std::pow(10.0, -3.0 / 20), 1.0},
        {{"--float", "--lfe", "off", "--gain", "-6"}, 0.0, std::pow(10.0, -6.0 / 20)},
        {{"--float", "--lfe=-10"}, std::pow(10.0, -10.0 / 20), 1.0},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.options.back());
        std::vector<std::string> args = {"encode", dir / "mix.wav", dir / "float.wav", "--quiet"};
        args.insert(args.end(), v.options.begin(), v.options.end());
        run = Quadfx(args);
        ASSERT_EQ(run.status, 0) << run.err;
        Encode(layout.speakers, mix, lt, rt, VectorIsaChosen(), v.lfeGain);
        SF_INFO info{};
        SNDFILE *file = sf_open((dir / "float.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
        std::vector<float> got(2 * frames);
        ASSERT_EQ(sf_readf_float(file, got.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
        sf_close(file);
        for (size_t i = 0; i < frames; ++i) {
            ASSERT_FLOAT_EQ(got[2 * i], static_cast<float>(lt[i] * v.gain / 32768.0)) << i;
            ASSERT_FLOAT_EQ(got[2 * i + 1], static_cast<float>(rt[i] * v.gain / 32768.0)) << i;
        }
    }
}

// What cannot be encoded, with the status and the words that say what to do
// instead; OUT is never created.
TEST(Encode, RefusesWhatItCannotEncode) {
    ScratchDir dir;
    const auto s51 = MapOf(LayoutNamed("5.1")->speakers);
    WriteMix(dir / "nomask.wav", Noise(100, 6, 1), 6, {});
    WriteMix(dir / "ten.wav", Noise(100, 10, 1), 10, {});
    WriteMix(dir / "fast.wav", Noise(100, 6, 1), 6, s51, 96000);
    WriteMix(dir / "ok.wav", Noise(100, 6, 1), 6, s51);
    WriteMix(dir / "top.wav", Noise(100, 4, 1), 4,
             {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_TOP_CENTER});
    hosttest::WriteShorts(dir / "mono.wav", Noise(100, 1, 1), 1, Rate);
    hosttest::WriteShorts(dir / "stereo.wav", Noise(100, 2, 1), 2, Rate);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {{"ok.wav", "--layout", "6.1"}, 2, "4.0|quad|5.0|5.1|5.0-side|5.1-side|7.1"},
        {{"nomask.wav"}, 2, "--layout 4.0|quad|5.0|5.1|5.0-side|5.1-side|7.1"},
        {{"top.wav"}, 2, "channel 4 feeds a loudspeaker the encoder has no place for"},
        {{"ok.wav", "--layout", "quad"}, 2, "has 4 channels"},
        {{"ten.wav"}, 1, "at most 8"},
        {{"mono.wav"}, 1, "quadfx process quadplace"},
        {{"stereo.wav"}, 1, "an operator places"},
        {{"fast.wav"}, 1, "65535 Hz"},
        {{"ok.wav", "--gain", "40"}, 2, "--gain"},
        {{"ok.wav", "--lfe", "loud"}, 2, "--lfe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::vector<std::string> args = {"encode", dir / c.args[0], dir / "out.wav"};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const auto run = Quadfx(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
        fs::remove(dir / "out.wav");
    }
    // A file without a mask goes with --layout.
    const auto run = Quadfx({"encode", dir / "nomask.wav", dir / "out.wav", "--layout", "5.1-side", "--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
