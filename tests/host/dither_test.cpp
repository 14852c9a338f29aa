// Reduction of deeper input to 16 bits: rounding, TPDF dither, clipping of
// float input, and repeatable files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "host/quadfx/quadfx.h"
#include "tests/host/support.h"

namespace {

TEST(Reducer, RoundsHalfAwayFromZeroAndClamps) {
    const struct {
        double in;
        int16_t out;
    } cases[] = {{0.0, 0},       {0.5, 1},         {-0.5, -1},         {1.49, 1},
                 {-2.5, -3},     {32766.6, 32767}, {32768.0, 32767},   {-32768.0, -32768},
                 {-40000, -32768}, {1e9, 32767}, {std::nan(""), 0}};
    for (bool dither : {false, true}) {
        quadfx::Reducer reducer(dither);
        for (const auto &c : cases) {
            if (dither && std::abs(c.in) < 40000) continue;  // dither moves the in-range ones
            EXPECT_EQ(reducer.Reduce(c.in), c.out) << c.in << (dither ? " dithered" : "");
        }
    }
}

// TPDF dither of one LSB peak: never more than 1.5 LSB from the input, no
// bias, and the same sequence on every run.
TEST(Reducer, DitherIsBoundedUnbiasedAndRepeatable) {
    for (double v : {0.0, 0.25, -0.5, 100.75, -1234.1}) {
        quadfx::Reducer a(true), b(true);
        double sum = 0;
        bool varied = false;
        const int n = 200000;
        const int16_t first = a.Reduce(v);
        ASSERT_EQ(b.Reduce(v), first);
        for (int i = 1; i < n; ++i) {
            const int16_t r = a.Reduce(v);
            ASSERT_EQ(b.Reduce(v), r);
            ASSERT_LT(std::fabs(r - v), 1.5) << v;
            varied |= r != first;
            sum += r;
        }
        sum += first;
        EXPECT_NEAR(sum / n, v, 0.01) << v;
        EXPECT_TRUE(varied) << v;
    }
}

// A 24-bit ramp: dithered runs give identical files, differing from the
// rounded one by at most one step; --no-dither gives exactly round(x / 256).
TEST(DeepInput, DitheredFilesRepeatAndRoundingIsExact) {
    hosttest::ScratchDir dir;
    std::vector<int32_t> samples;
    for (int i = 0; i < 8000; ++i) samples.push_back((i * 977 - 4000000) * 256);  // 24-bit values, left-aligned
    hosttest::WriteInts(dir / "in.wav", samples, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const std::vector<std::string> common = {"process", "quadspread", dir / "in.wav"};
    auto run = [&](const std::string &out, std::vector<std::string> extra) {
        std::vector<std::string> args = common;
        args.push_back(dir / out);
        args.insert(args.end(), {"--set", "1=0"});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = hosttest::Quadfx(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return hosttest::ReadSound(dir / out);
    };
    const auto first = run("a.wav", {}), second = run("b.wav", {}), rounded = run("r.wav", {"--no-dither"});
    ASSERT_EQ(rounded.samples.size(), samples.size());
    EXPECT_EQ(first.samples, second.samples);
    EXPECT_NE(first.samples, rounded.samples);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double exact = (samples[i] / 256) / 256.0;
        ASSERT_EQ(rounded.samples[i], static_cast<int16_t>(std::round(exact))) << i;
        ASSERT_LE(std::abs(first.samples[i] - rounded.samples[i]), 1) << i;
    }
}

// Float input beyond full scale is clipped and counted.
TEST(DeepInput, FloatBeyondFullScaleIsClippedAndReported) {
    hosttest::ScratchDir dir;
    const std::vector<double> samples = {0.5, -0.25, 1.5, -2.0, 1.0, -1.0, 0.999, 7.0};
    hosttest::WriteDoubles(dir / "in.wav", samples, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const auto r = hosttest::Quadfx(
        {"process", "quadspread", dir / "in.wav", dir / "out.wav", "--set", "1=0", "--no-dither"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 input samples clipped"), std::string::npos) << r.out;
    const auto out = hosttest::ReadSound(dir / "out.wav");
    const std::vector<int16_t> expected = {16384, -8192, 32767, -32768, 32767, -32768, 32735, 32767};
    EXPECT_EQ(out.samples, expected);
}

}  // namespace
