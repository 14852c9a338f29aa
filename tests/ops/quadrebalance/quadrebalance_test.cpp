#include <gtest/gtest.h>

#include <cstring>

#include "common/frame/frame.h"
#include "common/signal/signal.h"
#include "tests/support/operator_runner.h"

namespace {

// The state begins with the frame's prefix and the four factors.
struct Factors {
    FramePrefix frame;
    double gainLeft, gainRight, gainCentre, gainRear;
};

Factors FactorsAfterInit(const qtest::RunResult &run) {
    Factors f;
    EXPECT_GE(run.stateAfterInit.size(), sizeof f);
    std::memcpy(&f, run.stateAfterInit.data(), sizeof f);
    return f;
}

qtest::RunOptions Options(uint32_t rate, std::vector<std::pair<unsigned, int32_t>> gadgets = {}) {
    qtest::RunOptions options;
    options.sampleRate = rate;
    options.gadgets = std::move(gadgets);
    return options;
}

// Each slider's decibels become a factor with eight decimals: 3 dB per
// factor of the square root of two.
TEST(Quadrebalance, FactorsFromTheSliders) {
    struct Case {
        int32_t db;
        double factor;
    };
    for (const Case c : {Case{-40, .00984313}, Case{-6, .5}, Case{-3, .70710678}, Case{0, 1}, Case{3, 1.41421356},
                         Case{6, 2}, Case{20, 10.0793684}}) {
        // Each slot once at c.db, the others at their defaults.
        for (unsigned slot = 1; slot <= 4; ++slot) {
            const auto run = qtest::RunOperator("quadrebalance", qtest::ConstantFrames(4, 0, 0),
                                                Options(48000, {{slot, c.db}}));
            ASSERT_EQ(run.initResult, 0);
            const Factors f = FactorsAfterInit(run);
            const double defaults[4] = {1, 1, .70710678, 1.41421356};
            const double got[4] = {f.gainLeft, f.gainRight, f.gainCentre, f.gainRear};
            for (unsigned k = 0; k < 4; ++k)
                EXPECT_EQ(got[k], k + 1 == slot ? c.factor : defaults[k]) << c.db << " dB in slot " << slot;
        }
    }
}

// The outputs of a model built from the per-sample filter: rear sample
// r = (L - R) x rear factor, clamped and truncated; left ((L x gL) x .44 +
// c) + H x .28, right ((R x gR) x .44 + c) + (-H) x .28.
std::vector<StereoFrame> Model(const std::vector<StereoFrame> &in, const double g[4]) {
    QuadratureFilter filter{};
    filter.taps = 511;
    filter.window = {WindowHamming, .54};
    EXPECT_TRUE(QuadratureDesign(&filter));
    QuadratureReset(&filter);
    auto sample = [](double v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); };
    std::vector<StereoFrame> out;
    for (const StereoFrame &f : in) {
        const double l = f.left, r = f.right;
        const int16_t rear = sample((l - r) * g[3]);
        double h;
        QuadratureBlockPlain(&filter, &rear, &h, 1);
        const double c = ((r + l) * g[2]) * .28;
        out.push_back({sample(((l * g[0]) * .44 + c) + h * .28), sample(((r * g[1]) * .44 + c) + (-h) * .28)});
    }
    QuadratureRelease(&filter);
    return out;
}

// Loud noise through odd blocks (slices of large blocks included) gives the
// model's output bit for bit, with the rear ring clamped at +20 dB.
TEST(Quadrebalance, MatchesThePerSampleModel) {
    const auto in = qtest::RandomFrames(170000, 4);
    struct Case {
        uint32_t rate;
        std::vector<std::pair<unsigned, int32_t>> gadgets;
        double factors[4];
        std::vector<uint32_t> blocks;
    };
    for (const Case &c : {Case{48000, {}, {1, 1, .70710678, 1.41421356}, {4096}},
                          Case{44100, {{1, -6}, {2, 6}, {3, -40}, {4, 20}}, {.5, 2, .00984313, 10.0793684},
                               {1, 0, 37, 150000, 513}}}) {
        qtest::RunOptions options = Options(c.rate, c.gadgets);
        options.blocks = c.blocks;
        const auto run = qtest::RunOperator("quadrebalance", in, options);
        const auto expected = Model(in, c.factors);
        ASSERT_EQ(run.output.size(), expected.size());
        for (size_t t = 0; t < expected.size(); ++t) {
            ASSERT_EQ(run.output[t].left, expected[t].left) << c.rate << " frame " << t;
            ASSERT_EQ(run.output[t].right, expected[t].right) << c.rate << " frame " << t;
        }
    }
}

// Identical inputs: the rear difference is 0 and both outputs are
// .44 x L + .28 x .70710678 x 2L.
TEST(Quadrebalance, IdenticalInputsHaveNoRear) {
    auto in = qtest::RandomFrames(3000, 8);
    for (StereoFrame &f : in) f.right = f.left;
    const auto run = qtest::RunOperator("quadrebalance", in, Options(48000));
    ASSERT_EQ(run.output.size(), in.size());
    for (size_t t = 0; t < in.size(); ++t) {
        const double l = in[t].left;
        double v = (l * 1) * .44 + ((l + l) * .70710678) * .28;
        v = v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
        ASSERT_EQ(run.output[t].left, static_cast<int16_t>(v)) << t;
        ASSERT_EQ(run.output[t].right, static_cast<int16_t>(v)) << t;
    }
}

// Full-scale opposite inputs at +20 dB: (L - R) x 10.08 is clamped to 32767
// in the ring, so the sample after shows 32767 x c[510] in the rear path.
TEST(Quadrebalance, RearRingIsClamped) {
    QuadratureFilter filter{};
    filter.taps = 511;
    filter.window = {WindowHamming, .54};
    ASSERT_TRUE(QuadratureDesign(&filter));
    const double lastTap = filter.coefficients[510];
    QuadratureRelease(&filter);

    auto in = qtest::ConstantFrames(4, 0, 0);
    in[0] = {32767, -32768};
    const auto run = qtest::RunOperator("quadrebalance", in, Options(48000, {{4, 20}}));
    ASSERT_EQ(run.output.size(), 4u);
    const double h = 32767 * lastTap;
    EXPECT_EQ(run.output[1].left, static_cast<int16_t>(h * .28));
    EXPECT_EQ(run.output[1].right, static_cast<int16_t>((-h) * .28));
    EXPECT_NE(run.output[1].left, 0);
}

// An impulse on the left alone shows in the rear path of both outputs,
// with opposite signs, from 1 to 511 samples later and never after.
TEST(Quadrebalance, ImpulseShowsInTheRearPath) {
    auto in = qtest::ConstantFrames(1200, 0, 0);
    in[0] = {20000, 0};
    const auto run = qtest::RunOperator("quadrebalance", in, Options(44100));
    ASSERT_EQ(run.output.size(), in.size());
    size_t heard = 0;
    for (size_t t = 1; t < in.size(); ++t) {
        EXPECT_EQ(run.output[t].left, -run.output[t].right) << t;
        if (run.output[t].left != 0) {
            ++heard;
            EXPECT_LE(t, 511u);
        }
    }
    EXPECT_GT(heard, 100u);
    EXPECT_NE(run.output[255].left, 0);  // next to the 256-sample lag
}

// Every allocation of the initialisation may fail: it returns -1 and
// leaves nothing allocated.
TEST(Quadrebalance, EachFailedAllocationFailsTheInit) {
    const auto failures = qtest::FailEachInitAllocation("quadrebalance");
    if (failures.empty()) GTEST_SKIP() << "the heap is not watched in this build";
    EXPECT_GE(failures.size(), 7u);  // window, coefficients, rear ring, four buffers
    for (const auto &f : failures) {
        EXPECT_EQ(f.run.initResult, -1) << "allocation " << f.attempt;
        EXPECT_TRUE(f.run.leaked.empty()) << "allocation " << f.attempt;
    }
}

}  // namespace
