/*
 * Runs the quadspread operator on fixed frames and on noise and checks the crossfeed sums it
 * returns. A channel gains slider/100 of the opposite one, is truncated toward zero and then
 * clamped to 16 bits, so positive settings narrow the image towards mono and negative ones widen
 * it. The table of cases pins down rounding and clamping, while the noise tests compare whole
 * outputs with the input or with the equations, over block lists that include uneven and zero
 * lengths.
 */
#include <gtest/gtest.h>

#include "tests/support/operator_runner.h"

namespace {

struct SpreadCase {
    int32_t slider;
    StereoFrame in;
    StereoFrame out;
};
void PrintTo(const SpreadCase &c, std::ostream *os) {
    *os << "crossfeed " << c.slider << ", in " << c.in.left << " " << c.in.right;
}

class SpreadCases : public testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadCases, MixesTheOppositeChannel) {
    const SpreadCase c = GetParam();
    qtest::RunOptions options;
    options.gadgets = {{1, c.slider}};
    // Three equal frames must give three equal results, so a result that depended on an earlier
    // frame would show up here.
    auto result = qtest::RunOperator("quadspread", {c.in, c.in, c.in}, options);
    ASSERT_EQ(result.initResult, 0);
    ASSERT_EQ(result.output.size(), 3u);
    for (const StereoFrame &f : result.output) {
        EXPECT_EQ(f.left, c.out.left);
        EXPECT_EQ(f.right, c.out.right);
    }
}

// At 50, {1000, 501} gives 1000 + 250.5 = 1250.5 on the left, kept as 1250, and 501 + 500 = 1001
// on the right.
INSTANTIATE_TEST_SUITE_P(
    Examples, SpreadCases,
    testing::Values(SpreadCase{0, {1234, -77}, {1234, -77}},           // unchanged
                    SpreadCase{50, {1000, 501}, {1250, 1001}},         // truncation
                    SpreadCase{50, {0, -3}, {-1, -3}},                 // toward zero
                    SpreadCase{100, {32767, 32767}, {32767, 32767}},   // mono, clamped
                    SpreadCase{100, {100, -40}, {60, 60}},
                    SpreadCase{-100, {32767, -32768}, {32767, -32768}},  // widest, clamped
                    SpreadCase{-100, {300, 100}, {200, -200}}));

TEST(Quadspread, SliderZeroIsTransparentOnNoise) {
    auto input = qtest::RandomFrames(20000, 7);
    qtest::RunOptions options;
    options.gadgets = {{1, 0}};
    options.blocks = {4096, 37, 0, 1};
    auto result = qtest::RunOperator("quadspread", input, options);
    ASSERT_EQ(result.output.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        ASSERT_EQ(result.output[i].left, input[i].left) << i;
        ASSERT_EQ(result.output[i].right, input[i].right) << i;
    }
}

// Noise at several settings, in odd blocks (so the deliverable's vector
// lanes and their one-by-one tails both run), against the per-sample
// equations: truncate, apply the gain 1, truncate, clamp.
TEST(Quadspread, NoiseMatchesThePerSampleEquations) {
    const auto input = qtest::RandomFrames(9000, 11);
    auto sample = [](double v) {
        // A sum reaches at most 65536 in size, so neither cast to int32_t can overflow before the
        // clamp.
        const int32_t g = static_cast<int32_t>(static_cast<double>(static_cast<int32_t>(v)) * 1.0);
        return static_cast<int16_t>(g > 32767 ? 32767 : (g < -32768 ? -32768 : g));
    };
    for (int32_t slider : {50, -37, 100, -100, 13, 1}) {
        qtest::RunOptions options;
        options.gadgets = {{1, slider}};
        options.blocks = {4096, 37, 0, 1, 513, 7};
        const auto result = qtest::RunOperator("quadspread", input, options);
        ASSERT_EQ(result.output.size(), input.size());
        // The factor has the opposite sign to the slider: 50 gives k = -0.5, and l - r * k then
        // adds half of the right channel.
        const double k = 0.0 * 0 + -static_cast<double>(slider) / 100;
        for (size_t i = 0; i < input.size(); ++i) {
            const double l = input[i].left, r = input[i].right;
            ASSERT_EQ(result.output[i].left, sample(l - r * k)) << slider << " frame " << i;
            ASSERT_EQ(result.output[i].right, sample(r - l * k)) << slider << " frame " << i;
        }
    }
}

}  // namespace
