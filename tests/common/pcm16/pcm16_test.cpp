// The 16-bit conversions on the path in use (the suite runs once per vector
// set) against the rule written with the maths library: std::round, clamp,
// NaN to 0, and a clip wherever |x| > 1 or x is NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/pcm16/pcm16.h"

namespace {

int16_t Expected(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
}

size_t ExpectedClip(double v) { return std::isnan(v) || v > 32768.0 || v < -32768.0; }

// Every edge of the rule, then noise a little past full scale; the lengths
// below take every start and tail of each vector width.
std::vector<float> Samples() {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<float> s = {0.0f, -0.0f, 1.0f, -1.0f, std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f),
                            32767.5f / 32768, -32767.5f / 32768, 32767.49f / 32768, -32768.49f / 32768,
                            0.5f / 32768, -0.5f / 32768, 1.5f / 32768, -2.5f / 32768,
                            std::nextafter(0.5f, 0.0f) / 32768, -std::nextafter(0.5f, 0.0f) / 32768,
                            nan, -nan, inf, -inf, 1e30f, -1e30f, 1e-40f, 3.0f, -3.0f};
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.2f, 1.2f);
    while (s.size() < 4000) s.push_back(noise(random));
    return s;
}

TEST(Pcm16, FloatFormsRoundClampAndCountAsTheRule) {
    const std::vector<float> in = Samples();
    size_t expectedClips = 0;
    std::vector<int16_t> expected;
    for (float x : in) {
        expected.push_back(Expected(double(x) * 32768.0));
        expectedClips += ExpectedClip(double(x) * 32768.0);
    }
    std::vector<int16_t> out(in.size());
    ASSERT_EQ(Pcm16FromFloat(in.data(), out.data(), in.size()), expectedClips);
    EXPECT_EQ(out, expected);

    // Pairs: the even samples left, the odd right, at every offset and length.
    std::vector<float> left, right;
    for (size_t i = 0; i + 1 < in.size(); i += 2) left.push_back(in[i]), right.push_back(in[i + 1]);
    for (size_t start : {0, 1, 3, 7}) {
        for (size_t frames : {0, 1, 5, 15, 16, 17, 33, 1000}) {
            std::vector<int16_t> pairs(2 * frames + 2, 99);
            size_t clips = 0;
            for (size_t i = 0; i < 2 * frames; ++i) clips += ExpectedClip(double(in[2 * start + i]) * 32768.0);
            ASSERT_EQ(Pcm16FromFloatPair(left.data() + start, right.data() + start, pairs.data(), frames), clips);
            for (size_t i = 0; i < 2 * frames; ++i) ASSERT_EQ(pairs[i], expected[2 * start + i]) << start << " " << i;
            EXPECT_EQ(pairs[2 * frames], 99);  // nothing past the end
        }
    }
}

TEST(Pcm16, DoubleFormsRoundClampAndCountAsTheRule) {
    // Deep values a float cannot hold: the rounding sees every bit.
    std::vector<double> in;
    for (float x : Samples()) in.push_back(x);
    for (double v : {0.5 + 1e-12, 0.5 - 1e-12, -0.5 - 1e-12, 32767.5 - 1e-9, 32768.0 + 1e-9, -32768.5 + 1e-9})
        in.push_back(v / 32768.0);
    for (const double scale : {32768.0, 1.0}) {
        std::vector<double> scaled(in.size());
        for (size_t i = 0; i < in.size(); ++i) scaled[i] = in[i] * (32768.0 / scale);
        std::vector<int16_t> out(in.size()), expected;
        size_t clips = 0;
        for (double x : scaled) expected.push_back(Expected(x * scale)), clips += ExpectedClip(x * scale);
        ASSERT_EQ(Pcm16FromDouble(scaled.data(), scale, out.data(), in.size()), clips) << scale;
        EXPECT_EQ(out, expected) << scale;
    }
    std::vector<double> left, right;
    for (size_t i = 0; i + 1 < in.size(); i += 2) left.push_back(in[i] * 32768.0), right.push_back(in[i + 1] * 32768.0);
    std::vector<int16_t> pairs(2 * left.size());
    size_t clips = 0;
    for (size_t i = 0; i < left.size(); ++i) clips += ExpectedClip(left[i]) + ExpectedClip(right[i]);
    ASSERT_EQ(Pcm16FromDoublePair(left.data(), right.data(), pairs.data(), left.size()), clips);
    for (size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(pairs[2 * i], Expected(left[i])) << i;
        ASSERT_EQ(pairs[2 * i + 1], Expected(right[i])) << i;
    }
}

// Every 16-bit value back to a float and through again: s / 32768 exactly,
// and the same step; the full-scale count finds both ends.
TEST(Pcm16, EveryStepRoundTrips) {
    std::vector<int16_t> steps;
    for (int s = -32768; s <= 32767; ++s) steps.push_back(static_cast<int16_t>(s));
    steps.push_back(0);  // an odd length, for the pairs' tail
    const size_t frames = steps.size() / 2;
    std::vector<float> left(frames), right(frames);
    Pcm16ToFloatPair(steps.data(), left.data(), right.data(), frames);
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(left[i], steps[2 * i] / 32768.0f);
        ASSERT_EQ(right[i], steps[2 * i + 1] / 32768.0f);
    }
    std::vector<int16_t> back(2 * frames);
    EXPECT_EQ(Pcm16FromFloatPair(left.data(), right.data(), back.data(), frames), 0u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), steps.begin()));
    EXPECT_EQ(Pcm16CountFullScale(steps.data(), steps.size()), 2u);
    EXPECT_EQ(Pcm16CountFullScale(steps.data() + 1, steps.size() - 3), 0u);
}

}  // namespace
