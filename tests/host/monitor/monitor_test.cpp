// quadfx decode and quadfx plot on the real deliverables: where the decoder
// puts each position of the square, whether the measured paths follow the
// requested ones, what the pictures and files look like on disk, and what
// the commands refuse.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numeric>
#include <random>

#include "host/monitor/monitor.h"
#include "host/plot/label_place.h"
#include "host/quadfx/quadfx.h"
#include "host/matrix/matrix_analysis.h"
#include "tests/host/support.h"

namespace fs = std::filesystem;
using hosttest::Quadfx;
using hosttest::ReadSound;
using hosttest::ScratchDir;
using namespace quadfx;

namespace {

constexpr int Rate = 44100;

// Parameters print as their names.
template <typename T>
    requires requires(const T &v) { v.name; }
std::ostream &operator<<(std::ostream &os, const T &value) {
    return os << value.name;
}

// Interleaved stereo: the same white noise of about -13 dBFS in both channels.
std::vector<int16_t> MonoNoise(size_t frames, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-12000, 12000);
    std::vector<int16_t> samples(2 * frames);
    for (size_t i = 0; i < frames; ++i) samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(dist(gen));
    return samples;
}

std::vector<int16_t> Channel(const hosttest::Sound &sound, int channel) {
    std::vector<int16_t> out(sound.frames());
    for (size_t i = 0; i < out.size(); ++i) out[i] = sound.at(i, channel);
    return out;
}

std::vector<int16_t> Channel(const std::vector<int16_t> &interleaved, int channel) {
    std::vector<int16_t> out(interleaved.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[2 * i + channel];
    return out;
}

// Runs an operator with settings in-process, as quadfx process does.
hosttest::Sound RunOperator(const ScratchDir &dir, const std::string &name, const std::vector<std::string> &sets,
                            const std::vector<int16_t> &input) {
    hosttest::WriteShorts(dir / "in.wav", input, 2, Rate);
    const auto op = LoadOperator(name, QUADFX_PLUGIN_DIR);
    GadgetValues values = DefaultValues(*op);
    for (const std::string &s : sets) ApplySetting(*op, values, s);
    WriteGadgets(*op, values);
    ProcessOptions options;
    options.seed = 1;
    ProcessFile(*op, dir / "in.wav", dir / "out.wav", options);
    return ReadSound(dir / "out.wav");
}

PlotOptions Options() {
    PlotOptions options;
    options.sampleRate = Rate;
    return options;
}

// ---- the decoder ----------------------------------------------------------------

// quadplace at the corners and edge centres, through the real binary's
// process and decode: the most energy lands in the position's own channel.
struct Placement {
    const char *name;
    int towardsLeft, towardsFront;  // the sliders: 100 is left or front, -100 right or rear
    int loudest;                    // a DecodedChannel
};

class DecodedPlacement : public testing::TestWithParam<Placement> {};

TEST_P(DecodedPlacement, IsLoudestInItsOwnChannel) {
    const Placement &p = GetParam();
    ScratchDir dir;
    hosttest::WriteShorts(dir / "in.wav", MonoNoise(Rate, 3), 2, Rate);
    ASSERT_EQ(Quadfx({"process", "quadplace", dir / "in.wav", dir / "enc.wav", "--quiet", "--set",
                      "1=" + std::to_string(p.towardsLeft), "--set", "2=" + std::to_string(p.towardsFront)})
                  .status,
              0);
    const auto r = Quadfx({"decode", dir / "enc.wav", dir / "dec.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto decoded = ReadSound(dir / "dec.wav");
    ASSERT_EQ(decoded.channels, 4);
    std::array<double, 4> energy{};
    for (size_t f = 0; f < decoded.frames(); ++f)
        for (int ch = 0; ch < 4; ++ch) energy[ch] += std::pow(decoded.at(f, ch), 2);
    const int loudest = static_cast<int>(std::max_element(energy.begin(), energy.end()) - energy.begin());
    EXPECT_EQ(loudest, p.loudest) << "energies " << energy[0] << " " << energy[1] << " " << energy[2] << " "
                                  << energy[3];
    // One source, wherever it is, looks matrix-encoded.
    const auto encoded = ReadSound(dir / "enc.wav");
    EXPECT_GT(MatrixCoherence(Channel(encoded, 0), Channel(encoded, 1)), MatrixCoherenceThreshold);
}

INSTANTIATE_TEST_SUITE_P(
    CornersAndEdges, DecodedPlacement,
    testing::Values(Placement{"FrontLeft", 100, 100, DecodedLeft}, Placement{"FrontRight", -100, 100, DecodedRight},
                    Placement{"FrontCentre", 0, 100, DecodedCentre}, Placement{"LeftEdge", 100, 0, DecodedLeft},
                    Placement{"RightEdge", -100, 0, DecodedRight}, Placement{"RearCentre", 0, -100, DecodedRear},
                    Placement{"RearLeft", 100, -100, DecodedRear}, Placement{"RearRight", -100, -100, DecodedRear}),
    [](const auto &info) { return std::string(info.param.name); });

// The feed a fixed panner fills comes back as the source itself: in phase,
// at the decoder's delay (and the rear path's own 256 samples), at the gain
// the matrix gives it. A wrong sign, delay or shifter gain fails here.
struct Restoration {
    const char *name;
    const char *op;
    int feed;
    size_t delay;   // of the feed against the mono input
    double gain;    // feed / source
};

class RestoredSource : public testing::TestWithParam<Restoration> {};

TEST_P(RestoredSource, ComesBackInPhaseAtItsGain) {
    const Restoration &c = GetParam();
    ScratchDir dir;
    const auto input = MonoNoise(Rate, 5);
    const auto out = RunOperator(dir, c.op, {}, input);
    const auto decoded = DecodeAll(Channel(out, 0), Channel(out, 1));
    const auto source = Channel(input, 0);
    double cross = 0, power = 0, feedPower = 0;
    for (size_t t = 2048; t < decoded.size(); ++t) {
        const double s = source[t - c.delay], f = decoded[t][c.feed];
        cross += s * f;
        power += s * s;
        feedPower += f * f;
    }
    EXPECT_NEAR(cross / power, c.gain, 0.03 * c.gain);
    EXPECT_GT(cross / std::sqrt(power * feedPower), 0.98);  // nothing else in the feed
}

INSTANTIATE_TEST_SUITE_P(
    FixedPanners, RestoredSource,
    testing::Values(
        // Front centre: both outputs 0.707 m, centre 0.707 (Lt + Rt).
        Restoration{"AheadInCentre", "quadahead", DecodedCentre, 256, 0.707106781 * 2 * 0.707106781},
        // Rear centre: +-(25/24) 0.707 H(m) in Lt and Rt; the decoder's
        // unit-gain shifter turns 0.707 x 2 x that back into m, with the
        // encoders' shifter gain.
        Restoration{"BehindInRear", "quadbehind", DecodedRear, 512,
                    0.707106781 * 2 * (25.0 / 24) * 0.707106781 * MatrixDecoder::ShifterGain()}),
    [](const auto &info) { return std::string(info.param.name); });

// The four-channel file: channel mask, 16-bit extensible WAV, the input's
// length, and left and right lined up with the input sample for sample.
TEST(Decode, WritesFourNamedChannelsAlignedWithTheInput) {
    ScratchDir dir;
    std::vector<int16_t> input = MonoNoise(5000, 9);
    for (size_t i = 0; i < input.size(); i += 2) input[i] /= 3;  // left and right differ
    hosttest::WriteShorts(dir / "in.wav", input, 2, Rate);
    const auto r = Quadfx({"decode", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("4 channels (left, right, centre, rear)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 0 samples clipped"), std::string::npos) << r.out;
    EXPECT_EQ(dir.Files(), std::vector<std::string>({"in.wav", "out.wav"}));  // no temporary left

    SF_INFO info{};
    SNDFILE *file = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.frames, 5000);
    int map[4] = {};
    ASSERT_EQ(sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map, sizeof map), SF_TRUE);
    EXPECT_EQ(std::vector<int>(map, map + 4), DecodedChannelMap());
    EXPECT_EQ(DecodedChannelMap(), std::vector<int>({SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,
                                                     SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_REAR_CENTER}));
    sf_close(file);

    const auto out = ReadSound(dir / "out.wav");
    for (size_t f = 0; f < 5000; ++f) {
        ASSERT_EQ(out.at(f, DecodedLeft), input[2 * f]) << f;
        ASSERT_EQ(out.at(f, DecodedRight), input[2 * f + 1]) << f;
        const double centre = 0.707106781 * (input[2 * f] + input[2 * f + 1]);
        ASSERT_NEAR(out.at(f, DecodedCentre), centre, 0.5) << f;
    }
}

TEST(Decode, CountsTheSamplesItClips) {
    ScratchDir dir;
    // Loud and the same in both channels: the centre, 1.414 x 30000, clips
    // on every frame; nothing else does.
    hosttest::WriteShorts(dir / "in.wav", std::vector<int16_t>(2 * 1000, 30000), 2, Rate);
    const auto r = Quadfx({"decode", dir / "in.wav", dir / "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", 1000 samples clipped"), std::string::npos) << r.out;
    const auto out = ReadSound(dir / "out.wav");
    EXPECT_EQ(out.at(500, DecodedCentre), 32767);
    EXPECT_EQ(out.at(500, DecodedRear), 0);
}

// ---- coherence --------------------------------------------------------------------

struct CoherenceCase {
    const char *name;
    int rightFrom;      // 0: independent noise, 1: silence, 2: the left noise delayed and scaled
    double low, high;   // the range expected
};

class Coherence : public testing::TestWithParam<CoherenceCase> {};

TEST_P(Coherence, TellsOneSourceFromIndependentChannels) {
    const CoherenceCase &c = GetParam();
    const auto a = hosttest::Noise(Rate, 1), b = hosttest::Noise(Rate, 2);
    std::vector<int16_t> left = Channel(a, 0), right(left.size());
    for (size_t i = 0; i < right.size(); ++i) {
        if (c.rightFrom == 0) right[i] = Channel(b, 0)[i];
        if (c.rightFrom == 2) right[i] = static_cast<int16_t>(i >= 256 ? -left[i - 256] / 3 : 0);
    }
    const double value = MatrixCoherence(left, right);
    EXPECT_GE(value, c.low);
    EXPECT_LE(value, c.high);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, Coherence,
    testing::Values(CoherenceCase{"Independent", 0, 0.0, 0.1},
                    // A source in a front corner: one channel silent.
                    CoherenceCase{"OneChannelSilent", 1, 0.95, 1.0},
                    // The rear path's delay and a level difference keep one source one source.
                    CoherenceCase{"DelayedAndScaled", 2, 0.9, 1.0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- measured paths -------------------------------------------------------------

// Angle around the listener, clockwise from the front, unwrapped over the path.
double TurnedRadians(const std::vector<PathPoint> &path) {
    double total = 0, previous = 0;
    bool first = true;
    for (const PathPoint &p : path) {
        const double angle = std::atan2(p.x - 0.5, 0.5 - p.y);
        if (!first) total += std::remainder(angle - previous, 2 * M_PI);
        previous = angle;
        first = false;
    }
    return total;
}

// Mean distance from each measured point to the requested point of its
// time, as a measurement can see it.
double MeanMiss(const PathPicture &picture) {
    double sum = 0;
    for (const PathPoint &m : picture.measured) {
        const auto at = std::lower_bound(picture.requested.begin(), picture.requested.end(), m.seconds,
                                         [](const PathPoint &p, double s) { return p.seconds < s; });
        const PathPoint r = MeasurableAs(at == picture.requested.end() ? picture.requested.back() : *at);
        sum += std::hypot(m.x - r.x, m.y - r.y);
    }
    return picture.measured.empty() ? 1 : sum / static_cast<double>(picture.measured.size());
}

struct Motion {
    const char *name;
    const char *op;
    std::vector<std::string> sets;
    double turns;  // measured turns around the listener, clockwise positive; NaN: not checked
};

class MeasuredPath : public testing::TestWithParam<Motion> {};

TEST_P(MeasuredPath, FollowsTheRequestedPath) {
    const Motion &m = GetParam();
    const auto op = LoadOperator(m.op, QUADFX_PLUGIN_DIR);
    GadgetValues values = DefaultValues(*op);
    for (const std::string &s : m.sets) ApplySetting(*op, values, s);
    const PathPicture picture = AnalysePanner(*op, values, Options());
    ASSERT_GT(picture.measured.size(), 50u);
    EXPECT_LT(MeanMiss(picture), 0.06);
    if (!std::isnan(m.turns)) {
        EXPECT_NEAR(TurnedRadians(picture.measured) / (2 * M_PI), m.turns, 0.15);
        EXPECT_NEAR(TurnedRadians(picture.requested) / (2 * M_PI), m.turns, 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Panners, MeasuredPath,
    testing::Values(
        // One period by default: a full turn, to the left first ...
        Motion{"OrbitCounterclockwise", "quadorbit", {"Direction=Counterclockwise"}, -1.0},
        // ... or to the right first.
        Motion{"OrbitClockwise", "quadorbit", {"Direction=Clockwise", "Speed=Fast"}, 1.0},
        // The random panner's paths coincide only if both runs draw the same values.
        Motion{"Wander", "quadwander", {}, NAN}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- levels and impulse responses ---------------------------------------------------

struct Spread {
    const char *name;
    int crossfeed;
    int quietened;  // the feed that must drop by 30 dB, or -1: none changes
};

class SpreadLevels : public testing::TestWithParam<Spread> {};

TEST_P(SpreadLevels, ShowWhatTheCrossfeedCancels) {
    const Spread &s = GetParam();
    const auto op = LoadOperator("quadspread", QUADFX_PLUGIN_DIR);
    GadgetValues values = DefaultValues(*op);
    ApplySetting(*op, values, "1=" + std::to_string(s.crossfeed));
    const LevelsPicture picture = AnalyseLevels(*op, values, Options());
    ASSERT_TRUE(picture.beforeDb);
    for (int feed = 0; feed < 4; ++feed) {
        EXPECT_NEAR((*picture.beforeDb)[feed], (*picture.beforeDb)[0], 0.2) << feed;  // the parts decode alike
        if (feed == s.quietened) {
            EXPECT_LT(picture.afterDb[feed], (*picture.beforeDb)[feed] - 30) << feed;
        } else if (s.quietened < 0) {
            EXPECT_NEAR(picture.afterDb[feed], (*picture.beforeDb)[feed], 0.1) << feed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Crossfeed, SpreadLevels,
                         testing::Values(Spread{"Mono", 100, DecodedRear}, Spread{"Widest", -100, DecodedCentre},
                                         Spread{"Unchanged", 0, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The echoes of the twin delay stand where its delay settings put them.
struct Echo {
    const char *name;
    std::vector<std::string> sets;
    double leftMs, rightMs;
};

class EchoEnvelope : public testing::TestWithParam<Echo> {};

TEST_P(EchoEnvelope, PeaksAtTheDelays) {
    const Echo &e = GetParam();
    const auto op = LoadOperator("quadechotwin", QUADFX_PLUGIN_DIR);
    GadgetValues values = DefaultValues(*op);
    for (const std::string &s : e.sets) ApplySetting(*op, values, s);
    PlotOptions options = Options();
    options.seconds = 0.3;
    const EnvelopePicture picture = AnalyseImpulse(*op, values, options);
    auto loudestEchoMs = [&](const std::vector<double> &db) {
        const size_t skip = static_cast<size_t>(0.02 / picture.secondsPerPoint);  // past the direct sound
        const auto at = std::max_element(db.begin() + skip, db.end());
        return static_cast<double>(at - db.begin()) * picture.secondsPerPoint * 1000;
    };
    EXPECT_NEAR(loudestEchoMs(picture.leftDb), e.leftMs, 1.0);
    EXPECT_NEAR(loudestEchoMs(picture.rightDb), e.rightMs, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, EchoEnvelope,
    testing::Values(Echo{"Defaults", {}, 143, 203},
                    Echo{"Set", {"Left delay=100", "Right delay=250", "Feedback=5"}, 100, 250}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- pictures on disk ---------------------------------------------------------------

// The svg element's attribute NAME="Npx" as N, or -1.
double SvgPixels(const std::string &svg, const std::string &name) {
    const size_t open = svg.find("<svg");
    const size_t close = svg.find('>', open);
    if (open == std::string::npos || close == std::string::npos) return -1;
    const std::string element = svg.substr(open, close - open);
    const std::string key = " " + name + "=\"";
    const size_t at = element.find(key);
    if (at == std::string::npos) return -1;
    const size_t from = at + key.size(), end = element.find("px\"", from);
    return end == std::string::npos ? -1 : std::stod(element.substr(from, end - from));
}

struct PictureCase {
    const char *name;
    std::vector<std::string> args;  // after "plot"; "IN" is replaced by an encoded file
    const char *file;
    int width, height;
};

class Picture : public testing::TestWithParam<PictureCase> {};

TEST_P(Picture, IsAValidFileOfTheRequestedSize) {
    const PictureCase &c = GetParam();
    ScratchDir dir;
    hosttest::WriteShorts(dir / "in.wav", MonoNoise(Rate / 2, 4), 2, Rate);
    std::vector<std::string> args = {"plot"};
    for (const std::string &a : c.args) args.push_back(a == "IN" ? dir / "in.wav" : a);
    const std::string picture = dir / c.file;
    args.insert(args.end(), {"--size", std::to_string(c.width) + "x" + std::to_string(c.height), "-o", picture});
    const auto r = Quadfx(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(picture), std::string::npos) << r.out;
    std::vector<std::string> files = {c.file, "in.wav"};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(dir.Files(), files);  // no temporary left

    if (LowerAscii(fs::path(picture).extension().string()) == ".png") {
        cairo_surface_t *surface = cairo_image_surface_create_from_png(picture.c_str());
        ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(surface), c.width);
        EXPECT_EQ(cairo_image_surface_get_height(surface), c.height);
        cairo_surface_destroy(surface);
    } else {
        const std::string svg = hosttest::ReadBytes(picture);
        EXPECT_EQ(SvgPixels(svg, "width"), c.width) << svg.substr(0, 300);
        EXPECT_EQ(SvgPixels(svg, "height"), c.height) << svg.substr(0, 300);
        EXPECT_NE(svg.find("</svg>"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Picture,
    testing::Values(PictureCase{"PathPng", {"quadorbit", "--seconds", "1"}, "orbit.png", 640, 480},
                    PictureCase{"PathSvg", {"quadplace"}, "place.svg", 500, 500},
                    PictureCase{"EnvelopeSvg", {"quadverb", "--seconds", "0.5"}, "verb.svg", 900, 300},
                    PictureCase{"LevelsPng", {"quadrebalance", "--seconds", "1"}, "levels.png", 300, 700},
                    PictureCase{"FilePng", {"IN"}, "file.PNG", 400, 400}),
    [](const auto &info) { return std::string(info.param.name); });

// A file of two independent channels still plots, and says it is not
// matrix-encoded, on the picture and in one line; an encoded one does not.
TEST(PlotFile, SaysWhenItIsNotMatrixEncoded) {
    ScratchDir dir;
    hosttest::WriteShorts(dir / "independent.wav", hosttest::Noise(Rate, 11), 2, Rate);
    hosttest::WriteShorts(dir / "in.wav", MonoNoise(Rate, 12), 2, Rate);
    ASSERT_EQ(Quadfx({"process", "quadorbit", dir / "in.wav", dir / "encoded.wav", "--quiet"}).status, 0);
    for (const char *name : {"independent", "encoded"}) {
        SCOPED_TRACE(name);
        const std::string picture = dir / (std::string(name) + ".png");
        const auto r = Quadfx({"plot", dir / (std::string(name) + ".wav"), "-o", picture});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_regular_file(picture));
        const bool independent = std::string(name) == "independent";
        const auto said = std::count(r.out.begin(), r.out.end(), '\n');
        EXPECT_EQ(said, independent ? 2 : 1) << r.out;
        EXPECT_EQ(r.out.find("not matrix-encoded") != std::string::npos, independent) << r.out;
        EXPECT_EQ(AnalyseFile(dir / (std::string(name) + ".wav")).picture.note.empty(), !independent);
    }
}

// A path that comes back to a spot: its time labels there take the free
// sides of the dot, one after the other, and never cover one another.
TEST(TimeLabels, ComingBackCoversNoEarlierLabel) {
    std::vector<LabelBox> placed;
    const auto place = [&](double x, double y) {
        const auto box = FreeLabelPlace(x, y, 30, 10, placed);
        if (box) placed.push_back(*box);
        return box.has_value();
    };
    EXPECT_TRUE(place(100, 100));
    EXPECT_TRUE(place(300, 300));  // elsewhere: its first choice
    EXPECT_EQ(placed.back().textX, 307);
    for (int again = 0; again < 3; ++again) EXPECT_TRUE(place(100, 100)) << again;
    EXPECT_FALSE(place(100, 100));  // all four sides taken
    EXPECT_FALSE(place(102, 101));  // so are those of a dot beside it
    for (size_t i = 0; i < placed.size(); ++i)
        for (size_t j = i + 1; j < placed.size(); ++j) {
            const LabelBox &a = placed[i], &b = placed[j];
            EXPECT_FALSE(a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) << i << " " << j;
        }
}

// ---- refusals -----------------------------------------------------------------------

struct Refusal {
    const char *name;
    std::vector<std::string> args;  // IN, MISSING and OUT... name paths in a scratch folder
    int status;
};

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, ExitsWithOneLineAndWritesNothing) {
    const Refusal &c = GetParam();
    ScratchDir dir;
    hosttest::WriteShorts(dir / "in.wav", MonoNoise(1000, 1), 2, Rate);
    std::vector<std::string> args;
    for (const std::string &a : c.args) {
        if (a == "IN" || a == "MISSING")
            args.push_back(dir / (a == "IN" ? "in.wav" : "missing.wav"));
        else
            args.push_back(a.rfind("OUT", 0) == 0 ? dir / ("out" + a.substr(3)) : a);
    }
    const auto r = Quadfx(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(dir.Files(), std::vector<std::string>({"in.wav"}));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Refused,
    testing::Values(Refusal{"DecodeMissingInput", {"decode", "MISSING", "OUT.wav"}, ExitFailure},
                    Refusal{"DecodeIntoItsInput", {"decode", "IN", "IN"}, ExitUsage},
                    Refusal{"DecodeToFlac", {"decode", "IN", "OUT.flac"}, ExitUsage},
                    Refusal{"PlotWrongExtension", {"plot", "quadorbit", "-o", "OUT.jpg"}, ExitUsage},
                    Refusal{"PlotSizeTooSmall", {"plot", "quadorbit", "--size", "50x50", "-o", "OUT.png"}, ExitUsage},
                    Refusal{"PlotFileWithSettings", {"plot", "IN", "--set", "1=1", "-o", "OUT.png"}, ExitUsage},
                    Refusal{"PlotUnknownSetting", {"plot", "quadorbit", "--set", "Colour=red", "-o", "OUT.png"}, ExitUsage},
                    Refusal{"PlotRateTooLow", {"plot", "quadorbit", "--rate", "100", "-o", "OUT.png"}, ExitUsage}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
