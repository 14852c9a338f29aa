#include <gtest/gtest.h>

#include "tests/support/operator_runner.h"

namespace {

struct SpreadCase {
    int32_t slider;
    StereoFrame in;
    StereoFrame out;
};

class SpreadCases : public testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadCases, MixesTheOppositeChannel) {
    const SpreadCase c = GetParam();
    qtest::RunOptions options;
    options.gadgets = {{1, c.slider}};
    auto result = qtest::RunOperator("quadspread", {c.in, c.in, c.in}, options);
    ASSERT_EQ(result.initResult, 0);
    ASSERT_EQ(result.output.size(), 3u);
    for (const StereoFrame &f : result.output) {
        EXPECT_EQ(f.left, c.out.left);
        EXPECT_EQ(f.right, c.out.right);
    }
}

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

}  // namespace
