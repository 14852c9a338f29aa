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

struct SetUpCase {
    uint32_t rate;
    int32_t slider;          // rear level in dB
    double rearLevel;        // the factor with eight decimals
    double delayLeft, delayRight;
    uint32_t leftCapacity, leftSlots, rightCapacity, rightSlots;
};

// Fixed 11 and 13 ms delays, and the rear level read from the slider
// through the level notation.
TEST(Quadechomid, SetUpFromTheSlider) {
    for (const SetUpCase &c : {SetUpCase{44100, -1, .89089872, 44100 * 11.0 / 1000, 44100 * 13.0 / 1000, 487, 512, 575, 1024},
                              SetUpCase{48000, -1, .89089872, 528, 624, 530, 1024, 626, 1024},
                              SetUpCase{48000, 0, 1, 528, 624, 530, 1024, 626, 1024},
                              SetUpCase{48000, 6, 2, 528, 624, 530, 1024, 626, 1024},
                              SetUpCase{44100, -20, .09921257, 485.1, 573.3, 487, 512, 575, 1024}}) {
        qtest::RunOptions options;
        options.sampleRate = c.rate;
        options.gadgets = {{1, c.slider}};
        const auto run = qtest::RunOperator("quadechomid", qtest::ConstantFrames(10, 0, 0), options);
        ASSERT_EQ(run.initResult, 0);
        const DelayEngine e = StateAfterInit(run).engine;
        EXPECT_EQ(e.rearLevel, c.rearLevel) << c.slider;
        EXPECT_EQ(e.delayLeft.base, c.delayLeft) << c.rate;
        EXPECT_EQ(e.delayRight.base, c.delayRight) << c.rate;
        EXPECT_EQ(e.leftLine.lineCapacity, c.leftCapacity) << c.rate;
        EXPECT_EQ(e.leftLine.ringBytes / 2, c.leftSlots) << c.rate;
        EXPECT_EQ(e.rightLine.lineCapacity, c.rightCapacity) << c.rate;
        EXPECT_EQ(e.rightLine.ringBytes / 2, c.rightSlots) << c.rate;
        EXPECT_EQ(e.mix.base, .5);
        EXPECT_EQ(e.feedback.base, .1);
        EXPECT_EQ(e.mixGain, 1.125);
        EXPECT_EQ(e.centreLevel, .5);
        EXPECT_EQ(e.readKind, Linear);
        EXPECT_EQ(e.readTaps, 2);
        EXPECT_EQ(e.quadrature.taps, 511);
    }
}

struct Seen {
    size_t t;
    int16_t left, right;
};

void ExpectFrames(const std::vector<StereoFrame> &out, std::initializer_list<Seen> seen) {
    for (const Seen s : seen) {
        ASSERT_LT(s.t, out.size());
        EXPECT_EQ(out[s.t].left, s.left) << "frame " << s.t;
        EXPECT_EQ(out[s.t].right, s.right) << "frame " << s.t;
    }
}

// At 48 000 Hz the delays are whole: a left impulse of 10000 is stored as
// 9000 and read back unchanged 528 samples later, X = 1.125 x .5 x 9000;
// from the next sample on the rear path adds and subtracts the same amount.
TEST(Quadechomid, ImpulseAt48000) {
    auto in = qtest::ConstantFrames(2000, 0, 0);
    in[0] = {10000, 0};
    const auto run = qtest::RunOperator("quadechomid", in);
    ASSERT_EQ(run.output.size(), in.size());
    // t = 0: .44 x 1.125 x .5 x 10000 + .07 x 10000 on the left, the centre part on the right.
    ExpectFrames(run.output, {{0, 3175, 700}, {1, 0, 0}, {527, 0, 0}, {528, 2227, 0}});
    EXPECT_NE(run.output[529].left, 0);
    for (size_t t = 529; t < 1039; ++t) EXPECT_EQ(run.output[t].left, -run.output[t].right) << t;
}

// Full scale on both inputs: at sample 528 the left mix X would be
// 1.125 x (32767 + 29490) / 2 = 35019.6; it is clamped to 32767.
TEST(Quadechomid, FullScaleMixIsClamped) {
    const auto run = qtest::RunOperator("quadechomid", qtest::ConstantFrames(600, 32767, 32767));
    ExpectFrames(run.output, {{0, 12697, 12697}, {527, 12697, 12697}, {528, 19004, 12697}});
}

// Before the first delayed sample arrives (485 samples at 44 100 Hz) the
// output is the dry mix .44 x 1.125 x .5 x own side plus .07 x (L + R).
TEST(Quadechomid, DryUntilTheFirstEcho) {
    const auto in = qtest::RandomFrames(485, 11);
    qtest::RunOptions options;
    options.sampleRate = 44100;
    const auto run = qtest::RunOperator("quadechomid", in, options);
    ASSERT_EQ(run.output.size(), in.size());
    for (size_t t = 0; t < in.size(); ++t) {
        const double l = in[t].left, r = in[t].right;
        const double centre = (l + r) * (.5 * .5) * .28;
        EXPECT_EQ(run.output[t].left, static_cast<int16_t>(.44 * (1.125 * (l * (1 - .5))) + centre)) << t;
        EXPECT_EQ(run.output[t].right, static_cast<int16_t>(.44 * (1.125 * (r * (1 - .5))) + centre)) << t;
    }
    const auto silent = qtest::RunOperator("quadechomid", qtest::ConstantFrames(3000, 0, 0), options);
    for (const StereoFrame &f : silent.output) ASSERT_TRUE(f.left == 0 && f.right == 0);
}

// Any split of the input into blocks, slices of large blocks included,
// gives the output of one plain run.
TEST(Quadechomid, BlockSplitInvariance) {
    const auto in = qtest::RandomFrames(160000, 5);
    for (uint32_t rate : {44100u, 48000u}) {
        qtest::RunOptions whole;
        whole.sampleRate = rate;
        whole.blocks = {4096};
        SCOPED_TRACE(rate);
        qtest::ExpectSameOutputInOtherBlocks("quadechomid", in, whole, {1, 0, 37, 150000, 513});
    }
}

// Every allocation of the initialisation may fail: it then returns -1 and
// leaves nothing allocated, also when the host calls exit afterwards.
TEST(Quadechomid, EachFailedAllocationFailsTheInit) {
    const auto failures = qtest::FailEachInitAllocation("quadechomid");
    if (failures.empty()) GTEST_SKIP() << "the heap is not watched in this build";
    EXPECT_GE(failures.size(), 9u);  // two lines, window, coefficients, rear ring, four buffers
    for (const auto &f : failures) {
        EXPECT_EQ(f.run.initResult, -1) << "allocation " << f.attempt;
        EXPECT_TRUE(f.run.leaked.empty()) << "allocation " << f.attempt;
    }
}

}  // namespace
