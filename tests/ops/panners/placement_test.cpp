// The nine fixed and gliding panners: what their set-ups make of the
// gadgets, where the source starts and ends, and their outputs at points
// where the encoding is known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/ops/panners/live_instance.h"
#include "tests/support/operator_runner.h"

namespace {

using qtest::GadgetValues;
using qtest::Point;

constexpr uint32_t kSpan = 1000;

// A set-up and the path it gives over a span of kSpan samples.
struct PathCase {
    std::string name;
    GadgetValues gadgets;
    ModulatorKind kindX, kindY;
    Point first;  // the source at sample 0
    Point last;   // and at sample kSpan - 1, one step short of the end
    uint16_t taps;
};

// A glide from start to end seen at the span's last sample.
double Last(double start, double end) { return start + (end - start) * (kSpan - 1) / kSpan; }

void PrintTo(const PathCase &c, std::ostream *os) { *os << qtest::CaseName(c.name, c.gadgets); }

class PannerPaths : public testing::TestWithParam<PathCase> {};

TEST_P(PannerPaths, StartAndEnd) {
    const PathCase c = GetParam();
    qtest::WithLiveInstance(c.name, c.gadgets, kSpan, 48000, [&](PannerState &s) {
        EXPECT_EQ(s.modulators[0].kind, c.kindX);
        EXPECT_EQ(s.modulators[1].kind, c.kindY);
        for (const Modulator &m : s.modulators) {
            EXPECT_EQ(m.span, kSpan);
            EXPECT_EQ(m.sampleRate, 48000u);
            if (m.kind == Ramp) {
                ASSERT_NE(m.config, nullptr);
                EXPECT_EQ(static_cast<const RampConfig *>(m.config)->exponent, 1.0);
            } else {
                EXPECT_EQ(m.config, nullptr);
            }
        }
        if (c.kindX == Constant) {
            EXPECT_EQ(s.xRange, 0.0);
        }
        if (c.kindY == Constant) {
            EXPECT_EQ(s.yRange, 0.0);
        }
        EXPECT_EQ(s.shifter.taps, c.taps);
        EXPECT_EQ(s.shifter.window.kind, static_cast<uint32_t>(WindowHamming));
        EXPECT_EQ(s.shifter.window.parameter, .54);

        const Point first = qtest::PositionAt(s, 0);
        const Point last = qtest::PositionAt(s, kSpan - 1);
        EXPECT_NEAR(first.x, c.first.x, 1e-15);
        EXPECT_NEAR(first.y, c.first.y, 1e-15);
        EXPECT_NEAR(last.x, c.last.x, 1e-15);
        EXPECT_NEAR(last.y, c.last.y, 1e-15);
    });
}

std::vector<PathCase> Paths() {
    const ModulatorKind C = Constant, R = Ramp;
    return {
        {"quadahead", {}, C, C, {0.5, 0}, {0.5, 0}, 511},
        {"quadbehind", {}, C, C, {0.5, 1}, {0.5, 1}, 511},
        {"quadmiddle", {}, C, C, {0.5, 0.8}, {0.5, 0.8}, 5},
        {"quadplace", {}, C, C, {1, 1}, {1, 1}, 511},
        {"quadplace", {{1, 100}, {2, 100}}, C, C, {0, 0}, {0, 0}, 511},
        {"quadplace", {{1, 0}, {2, 0}}, C, C, {0.5, 0.5}, {0.5, 0.5}, 511},
        {"quadplace", {{1, -100}, {2, 100}}, C, C, {1, 0}, {1, 0}, 511},
        {"quadplace", {{1, 50}, {2, -50}}, C, C, {0.25, 0.75}, {0.25, 0.75}, 511},
        // Angles from the front on a circle the square's edges cut off.
        {"quadbearing", {}, C, C, {0, 0.5}, {0, 0.5}, 511},
        {"quadbearing", {{1, 1}, {2, 270}}, C, C, {0, 0.5}, {0, 0.5}, 511},
        {"quadbearing", {{1, 1}, {2, 90}}, C, C, {1, 0.5}, {1, 0.5}, 511},
        {"quadbearing", {{1, 0}, {2, 0}}, C, C, {0.5, 0}, {0.5, 0}, 511},
        {"quadbearing", {{1, 1}, {2, 45}}, C, C, {1, 0}, {1, 0}, 511},
        {"quadbearing", {{1, 0}, {2, 180}}, C, C, {0.5, 1}, {0.5, 1}, 511},
        {"quadglide", {}, R, R, {1, 0.5}, {Last(1, 0.5), Last(0.5, 0)}, 511},
        {"quadglide", {{1, 20}, {2, -60}, {3, 20}, {4, -60}}, R, R, {0.4, 0.8}, {0.4, 0.8}, 511},
        {"quadglide", {{1, 100}, {2, 100}, {3, -100}, {4, -100}}, R, R, {0, 0}, {Last(0, 1), Last(0, 1)}, 511},
        {"quadglidedepth", {}, C, R, {0.5, 1}, {0.5, Last(1, 0)}, 511},
        {"quadglidedepth", {{1, 100}, {2, 0}}, C, R, {0.5, 0}, {0.5, Last(0, 0.5)}, 511},
        {"quadglidewidth", {}, R, C, {0.5, 0}, {0.5 + 0.5 * 999 / 1000, 0}, 511},
        {"quadglidewidth", {{1, 1}}, R, C, {0.5, 0}, {Last(0.5, 0), 0}, 511},
        {"quadglidewidth", {{1, 2}}, R, C, {1, 0}, {Last(1, 0.5), 0}, 511},
        {"quadglidewidth", {{1, 3}}, R, C, {0, 0}, {Last(0, 0.5), 0}, 511},
        {"quadrearswing", {}, R, R, {0.5, 1}, {Last(0.5, 1), Last(1, 0)}, 511},
        {"quadrearswing", {{1, 1}}, R, R, {0.5, 1}, {Last(0.5, 0), Last(1, 0)}, 511},
        {"quadrearswing", {{1, 2}}, R, R, {1, 0}, {Last(1, 0.5), Last(0, 1)}, 511},
        {"quadrearswing", {{1, 3}}, R, R, {0, 0}, {Last(0, 0.5), Last(0, 1)}, 511},
    };
}

INSTANTIATE_TEST_SUITE_P(FixedAndGliding, PannerPaths, testing::ValuesIn(Paths()));

TEST(Quadbearing, BothSensesMeetAtTheSameAngle) {
    // c1 = 1 at 270 degrees and c1 = 0 at 90 degrees are one set-up.
    PannerState clockwise{}, counter{};
    qtest::WithLiveInstance("quadbearing", {{1, 1}, {2, 270}}, kSpan, 48000, [&](PannerState &s) { clockwise = s; });
    qtest::WithLiveInstance("quadbearing", {{1, 0}, {2, 90}}, kSpan, 48000, [&](PannerState &s) { counter = s; });
    EXPECT_EQ(clockwise.xStart, counter.xStart);
    EXPECT_EQ(clockwise.yStart, counter.yStart);
    // The radius is the run-time sine, not the square root of one half.
    const double r = PannerRadius();
    EXPECT_EQ(clockwise.xStart, std::sin(270 * 6.283185307179586 / 360) * r + 0.5);
    EXPECT_EQ(clockwise.yStart, 0.5 - std::cos(270 * 6.283185307179586 / 360) * r);
}

double Mono(const StereoFrame &f) { return std::floor((f.left + f.right) / 2.0); }

// Outputs of whole runs where no rear part reaches them, exact per sample.
struct FrontCase {
    std::string name;
    GadgetValues gadgets;
    double left, right;  // factors on the mono sum
};
void PrintTo(const FrontCase &c, std::ostream *os) { *os << qtest::CaseName(c.name, c.gadgets); }

class FrontOutputs : public testing::TestWithParam<FrontCase> {};

TEST_P(FrontOutputs, ExactOnNoise) {
    const FrontCase c = GetParam();
    qtest::RunOptions options;
    options.gadgets = c.gadgets;
    const auto input = qtest::RandomFrames(20000, 3);
    const auto result = qtest::RunOperator(c.name, input, options);
    ASSERT_EQ(result.output.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        const double m = Mono(input[i]);
        ASSERT_EQ(result.output[i].left, static_cast<int16_t>(c.left * m)) << i;
        ASSERT_EQ(result.output[i].right, static_cast<int16_t>(c.right * m)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Front, FrontOutputs,
    testing::Values(FrontCase{"quadahead", {}, 0.707106781, 0.707106781},
                    FrontCase{"quadplace", {{1, 100}, {2, 100}}, 1, 0},
                    FrontCase{"quadplace", {{1, -100}, {2, 100}}, 0, 1},
                    FrontCase{"quadbearing", {{1, 1}, {2, 0}}, 0.707106781, 0.707106781}));

// A single impulse: the centre part at once, the rear part through the
// shifter, whose non-zero taps lie at odd distances from its centre.
struct ImpulseCase {
    std::string name;
    std::vector<uint32_t> reached;  // offsets from the impulse with output; none else
};
void PrintTo(const ImpulseCase &c, std::ostream *os) { *os << c.name; }

class ImpulseOutputs : public testing::TestWithParam<ImpulseCase> {};

TEST_P(ImpulseOutputs, ReachOnlyTheShifterTaps) {
    const ImpulseCase c = GetParam();
    const uint32_t at = 1000;
    auto input = qtest::ConstantFrames(2000, 0, 0);
    input[at] = {20000, 20000};
    const auto result = qtest::RunOperator(c.name, input, {});
    ASSERT_EQ(result.output.size(), input.size());
    std::vector<uint32_t> reached;
    for (uint32_t i = 0; i < result.output.size(); ++i) {
        if (result.output[i].left == 0 && result.output[i].right == 0) continue;
        ASSERT_GE(i, at);
        reached.push_back(i - at);
    }
    EXPECT_EQ(reached, c.reached);
}

std::vector<uint32_t> OddUpTo(uint32_t last) {
    std::vector<uint32_t> odd;
    for (uint32_t k = 1; k <= last; k += 2) odd.push_back(k);
    return odd;
}

INSTANTIATE_TEST_SUITE_P(Rear, ImpulseOutputs,
                         testing::Values(ImpulseCase{"quadmiddle", {0, 2, 4}},  // 0.2 centre, 5 taps
                                         ImpulseCase{"quadbehind", OddUpTo(511)}));

TEST(Quadmiddle, CentreShareIsOneFifth) {
    auto input = qtest::ConstantFrames(1, 20000, 20000);
    const auto result = qtest::RunOperator("quadmiddle", input, {});
    ASSERT_EQ(result.output.size(), 1u);
    EXPECT_NEAR(result.output[0].left, 0.2 * 0.707106781 * 20000, 1.0);
    EXPECT_EQ(result.output[0].right, result.output[0].left);
}

TEST(Quadglidewidth, LastSampleIsOneStepShort) {
    // Preset 0 over 1000 samples: front centre to x = 0.5 + 0.5 x 999 / 1000.
    const auto input = qtest::ConstantFrames(kSpan, 10000, 10000);
    const auto result = qtest::RunOperator("quadglidewidth", input, {});
    ASSERT_EQ(result.output.size(), kSpan);
    EXPECT_EQ(result.output.front().left, 7071);
    EXPECT_EQ(result.output.front().right, 7071);
    // x = 0.9995: right weight 0.999, centre 0.001.
    EXPECT_EQ(result.output.back().left, 7);
    EXPECT_EQ(result.output.back().right, 9997);
}

}  // namespace
