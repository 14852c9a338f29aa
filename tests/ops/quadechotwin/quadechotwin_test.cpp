#include <gtest/gtest.h>

#include <cstring>


#include "common/delay/delay.h"
#include "tests/support/operator_runner.h"

namespace {

DelayState StateAfterInit(const qtest::RunResult &run) {
    DelayState state;
    EXPECT_EQ(run.stateAfterInit.size(), sizeof state);
    std::memcpy(&state, run.stateAfterInit.data(), sizeof state);
    return state;
}

qtest::RunOptions Options(uint32_t rate, std::vector<std::pair<unsigned, int32_t>> gadgets = {}) {
    qtest::RunOptions options;
    options.sampleRate = rate;
    options.gadgets = std::move(gadgets);
    return options;
}

struct SetUpCase {
    uint32_t rate;
    int32_t wet, feedback, leftMs, rightMs;
    double mixGain, centreLevel, rearLevel, delayLeft, delayRight;
    uint32_t leftCapacity, leftSlots, rightCapacity, rightSlots;
};

// The four sliders set the engine; the lines follow the delay times.
TEST(Quadechotwin, SetUpFromTheSliders) {
    for (const SetUpCase &c : {
             SetUpCase{48000, 50, 40, 143, 203, 3, .5, 1.5, 6864, 9744, 6866, 8192, 9746, 16384},
             SetUpCase{44100, 50, 40, 143, 203, 3, .5, 1.5, 143 * 44100.0 / 1000, 203 * 44100.0 / 1000, 6308, 8192,
                       8954, 16384},
             SetUpCase{44100, 100, 95, 1000, 5, 23.5625, 0, 3, 44100, 220.5, 44102, 65536, 222, 256},
             SetUpCase{48000, 0, 5, 5, 1000, 1, 1, 0, 240, 48000, 242, 256, 48002, 65536},
         }) {
        const auto run = qtest::RunOperator(
            "quadechotwin", qtest::ConstantFrames(10, 0, 0),
            Options(c.rate, {{1, c.wet}, {2, c.feedback}, {3, c.leftMs}, {4, c.rightMs}}));
        ASSERT_EQ(run.initResult, 0);
        const DelayEngine e = StateAfterInit(run).engine;
        EXPECT_EQ(e.mix.base, c.wet / 100.0);
        EXPECT_EQ(e.feedback.base, c.feedback / 100.0);
        EXPECT_DOUBLE_EQ(e.mixGain, c.mixGain) << c.wet << " " << c.feedback;
        EXPECT_DOUBLE_EQ(e.centreLevel, c.centreLevel);
        EXPECT_DOUBLE_EQ(e.rearLevel, c.rearLevel);
        EXPECT_EQ(e.delayLeft.base, c.delayLeft);
        EXPECT_EQ(e.delayRight.base, c.delayRight);
        EXPECT_EQ(e.leftLine.lineCapacity, c.leftCapacity);
        EXPECT_EQ(e.leftLine.ringBytes / 2, c.leftSlots);
        EXPECT_EQ(e.rightLine.lineCapacity, c.rightCapacity);
        EXPECT_EQ(e.rightLine.ringBytes / 2, c.rightSlots);
        EXPECT_EQ(e.delayLeft.limit, e.delayLeft.base);
        EXPECT_EQ(e.delayLeft.depth, 0);
    }
}

// Defaults at 48 000 Hz, a left impulse of 10000: the left line returns
// .6 P after 143 ms, the .18 P fed back into it after 286 ms, and the .06 P
// cross-fed into the right line returns on the right after 346 ms. Each
// echo meets an empty rear history, so it shows as .44 x 3 x .5 x echo.
TEST(Quadechotwin, ImpulseCascadeOfTheDefaults) {
    auto in = qtest::ConstantFrames(17000, 0, 0);
    in[0] = {10000, 0};
    const auto run = qtest::RunOperator("quadechotwin", in, Options(48000));
    ASSERT_EQ(run.output.size(), in.size());
    const auto &out = run.output;
    EXPECT_EQ(out[6863].left, 0);
    EXPECT_EQ(out[6864].left, 3960);   // .6 P
    EXPECT_EQ(out[6864].right, 0);
    EXPECT_EQ(out[13728].left, 1188);  // .18 P
    EXPECT_EQ(out[13728].right, 0);
    EXPECT_EQ(out[16608].right, 396);  // .06 P
    EXPECT_EQ(out[16608].left, 0);
}

// Wet share 0: G = 1, A = 0, no rear; the outputs are the dry mix
// .44 x own side + .14 x (L + R), although the lines still circulate.
TEST(Quadechotwin, WetShareZeroIsDry) {
    const auto in = qtest::RandomFrames(30000, 2);
    const auto run = qtest::RunOperator("quadechotwin", in, Options(44100, {{1, 0}, {2, 95}, {3, 5}, {4, 7}}));
    ASSERT_EQ(run.output.size(), in.size());
    for (size_t t = 0; t < in.size(); ++t) {
        const double l = in[t].left, r = in[t].right;
        const double centre = (l + r) * (1.0 * .5) * .28;
        ASSERT_EQ(run.output[t].left, static_cast<int16_t>(.44 * l + centre)) << t;
        ASSERT_EQ(run.output[t].right, static_cast<int16_t>(.44 * r + centre)) << t;
    }
}

// Wet share 100, feedback 95: no centre and no dry part, so nothing comes
// out before the first echo. Once the lines have filled, X and Y (23.56
// times the echo) are clamped to 32767, and the outputs are .44 x 32767
// plus and minus the rear part: 14417.48 +- .28 H, each truncated.
TEST(Quadechotwin, WetShareFullIsOnlyEchoes) {
    const auto in = qtest::ConstantFrames(5000, 10000, 10000);
    const auto run = qtest::RunOperator("quadechotwin", in, Options(48000, {{1, 100}, {2, 95}, {3, 5}, {4, 5}}));
    ASSERT_EQ(run.output.size(), in.size());
    for (size_t t = 0; t < 240; ++t) ASSERT_TRUE(run.output[t].left == 0 && run.output[t].right == 0) << t;
    // The first echo: .05 x 10000, times G = 23.5625, times .44.
    EXPECT_EQ(run.output[240].left, 5183);
    EXPECT_EQ(run.output[240].right, 5183);
    EXPECT_EQ(run.output[4999].left + run.output[4999].right, 28834);
    EXPECT_GT(run.output[4999].left, 14417);
}

// Any split into blocks, slices of large blocks included, at the longest
// delays gives the output of one plain run.
TEST(Quadechotwin, BlockSplitInvariance) {
    const auto in = qtest::RandomFrames(200000, 9);
    for (uint32_t rate : {44100u, 48000u}) {
        SCOPED_TRACE(rate);
        qtest::ExpectSameOutputInOtherBlocks("quadechotwin", in, Options(rate, {{2, 95}, {3, 1000}, {4, 1000}}),
                                             {1, 0, 37, 150000, 513});
    }
}

// Every allocation of the initialisation may fail, at the shortest and the
// longest delays: it returns -1 and leaves nothing allocated.
TEST(Quadechotwin, EachFailedAllocationFailsTheInit) {
    for (int32_t ms : {5, 1000}) {
        const auto failures = qtest::FailEachInitAllocation("quadechotwin", Options(48000, {{3, ms}, {4, ms}}));
        if (failures.empty()) GTEST_SKIP() << "the heap is not watched in this build";
        EXPECT_GE(failures.size(), 9u);  // two lines, the filter's three, four buffers
        for (const auto &f : failures) {
            EXPECT_EQ(f.run.initResult, -1) << ms << " ms, allocation " << f.attempt;
            EXPECT_TRUE(f.run.leaked.empty()) << ms << " ms, allocation " << f.attempt;
        }
    }
}

}  // namespace
