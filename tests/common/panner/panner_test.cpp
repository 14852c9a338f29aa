// The matrix panning encoder, driven directly: a PannerState built in the
// test with the library's set-up helper, design and reset, and its block
// process run over test buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "common/panner/panner.h"

namespace {

using ProcessFn = void (*)(void *, uint32_t);

// One encoder instance with its own block buffers.
class Encoder {
public:
    Encoder(const PannerPath &x, const PannerPath &y, uint16_t taps, uint32_t totalSamples) {
        std::memset(&state_, 0, sizeof state_);
        state_.frame.sampleRate = 48000;
        state_.frame.totalSamples = totalSamples;
        EXPECT_TRUE(PannerSetUpPath(&state_, x, y, taps));
        EXPECT_TRUE(PannerDesign(&state_));
        PannerReset(&state_);
        for (auto *buffer : {&inLeft_, &inRight_, &outLeft_, &outRight_}) buffer->assign(BlockCapacity, 0x5A5A);
        state_.buffers = {outLeft_.data(), outRight_.data(), inLeft_.data(), inRight_.data()};
    }
    ~Encoder() { PannerRelease(&state_); }

    // Runs the input through blocks of the given sizes (cycled; 0 allowed)
    // and returns the computed samples as (left, right) pairs.
    std::vector<std::pair<int16_t, int16_t>> Run(const std::vector<std::pair<int16_t, int16_t>> &input,
                                                 const std::vector<uint32_t> &blocks, ProcessFn process) {
        std::vector<std::pair<int16_t, int16_t>> out;
        size_t fed = 0;
        for (size_t b = 0; fed < input.size(); ++b) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blocks[b % blocks.size()], input.size() - fed));
            for (uint32_t i = 0; i < n; ++i) {
                inLeft_[i] = input[fed + i].first;
                inRight_[i] = input[fed + i].second;
            }
            const uint32_t before = state_.frame.position;
            process(&state_, n);
            for (uint32_t i = 0; i < state_.frame.position - before; ++i) out.emplace_back(outLeft_[i], outRight_[i]);
            fed += n;
        }
        return out;
    }

    PannerState &state() { return state_; }

private:
    PannerState state_;
    std::vector<int16_t> inLeft_, inRight_, outLeft_, outRight_;
};

std::vector<std::pair<int16_t, int16_t>> Noise(size_t count, uint32_t seed, int limit = 32768) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> sample(-limit, limit - 1);
    std::vector<std::pair<int16_t, int16_t>> frames(count);
    for (auto &f : frames) f = {static_cast<int16_t>(sample(gen)), static_cast<int16_t>(sample(gen))};
    return frames;
}

double MonoSum(const std::pair<int16_t, int16_t> &f) { return std::floor((f.first + f.second) / 2.0); }

// A point of the square and what the encoder makes of it: left output =
// frontLeft x m + rearLeft x 0.707106781 x s, right likewise, where s is the
// 511-tap shifter's output over rear samples trunc(rearShare x m).
struct EdgePoint {
    double x, y;
    double frontLeft, frontRight;
    double rearLeft, rearRight;
    double rearShare;
};
void PrintTo(const EdgePoint &p, std::ostream *os) { *os << "at " << p.x << " " << p.y; }

class EdgePoints : public testing::TestWithParam<EdgePoint> {};

// Checks every output against the point's formula; returns how many
// samples saturated.
int ExpectEdgeOutputs(const EdgePoint &p, const std::vector<std::pair<int16_t, int16_t>> &input) {
    Encoder encoder(PannerFixed(p.x), PannerFixed(p.y), PannerLongTaps, static_cast<uint32_t>(input.size()));
    const auto out = encoder.Run(input, {4096}, PannerProcess);
    EXPECT_EQ(out.size(), input.size());

    QuadratureFilter reference{};
    reference.taps = PannerLongTaps;
    reference.window = {WindowHamming, .54};
    EXPECT_TRUE(QuadratureDesign(&reference));
    QuadratureReset(&reference);
    int saturated = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double m = MonoSum(input[i]);
        const int16_t rear = static_cast<int16_t>(p.rearShare * m);
        double s = 0;
        QuadratureBlockPlain(&reference, &rear, &s, 1);
        const double left = p.frontLeft * m + p.rearLeft * 0.707106781 * s;
        const double right = p.frontRight * m + p.rearRight * 0.707106781 * s;
        const double expected[2] = {left, right};
        const int16_t got[2] = {out[i].first, out[i].second};
        for (int side = 0; side < 2; ++side) {
            if (expected[side] > 32767.001) {
                EXPECT_EQ(got[side], 32767) << "sample " << i;
                ++saturated;
            } else if (expected[side] < -32768.001) {
                EXPECT_EQ(got[side], -32768) << "sample " << i;
                ++saturated;
            } else {
                // Truncation of the same value summed in another order.
                EXPECT_NEAR(got[side], expected[side], 1.001) << "sample " << i << " side " << side;
                EXPECT_LE(std::fabs(got[side]), std::fabs(expected[side]) + 1e-6) << "toward zero at " << i;
            }
        }
    }
    QuadratureRelease(&reference);
    return saturated;
}

TEST_P(EdgePoints, MixFollowsTheWeights) {
    EXPECT_EQ(ExpectEdgeOutputs(GetParam(), Noise(3000, 11, 12000)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Square, EdgePoints,
    testing::Values(EdgePoint{0, 0, 1, 0, 0, 0, 0},                              // front left
                    EdgePoint{0.5, 0, 0.707106781, 0.707106781, 0, 0, 0},        // front centre
                    EdgePoint{1, 0, 0, 1, 0, 0, 0},                              // front right
                    EdgePoint{0.25, 0, 0.5 + 0.3535533905, 0.3535533905, 0, 0, 0},
                    EdgePoint{0, 0.5, 0.5, 0, 4.0 / 3, -0.75, 0.5},
                    EdgePoint{0.25, 0.75, 0, 0, 19.0 / 16, -43.0 / 48, 1},       // no front weight
                    EdgePoint{0, 1, 0, 0, 4.0 / 3, -0.75, 1},                    // rear, x = 0
                    EdgePoint{0.5, 1, 0, 0, 25.0 / 24, -25.0 / 24, 1},           // rear centre
                    EdgePoint{1, 1, 0, 0, 0.75, -4.0 / 3, 1},                    // rear, x = 1
                    EdgePoint{-3, 0, 1, 0, 0, 0, 0},                             // clamped to (0, 0)
                    EdgePoint{0.5, 7, 0, 0, 25.0 / 24, -25.0 / 24, 1}));         // clamped to (0.5, 1)

TEST(Encoder, FullScaleAtTheRearSaturates) {
    const auto loud = std::vector<std::pair<int16_t, int16_t>>(2000, {32767, 32767});
    const auto low = std::vector<std::pair<int16_t, int16_t>>(2000, {-32768, -32768});
    for (const auto *input : {&loud, &low}) {
        EXPECT_GT(ExpectEdgeOutputs(EdgePoint{0.5, 1, 0, 0, 25.0 / 24, -25.0 / 24, 1}, *input), 0);
        EXPECT_GT(ExpectEdgeOutputs(EdgePoint{0, 1, 0, 0, 4.0 / 3, -0.75, 1}, *input), 0);
    }
}

// Exact outputs at the front corners and centre, where no rear part exists.
struct FrontCase {
    double x;
    int16_t left, right;     // input
    int16_t outL, outR;      // expected
};
void PrintTo(const FrontCase &c, std::ostream *os) { *os << "x " << c.x << ", in " << c.left << " " << c.right; }

class FrontExact : public testing::TestWithParam<FrontCase> {};

TEST_P(FrontExact, GivesTheMonoSum) {
    const FrontCase c = GetParam();
    Encoder encoder(PannerFixed(c.x), PannerFixed(0), PannerLongTaps, 600);
    const auto out = encoder.Run(std::vector<std::pair<int16_t, int16_t>>(600, {c.left, c.right}), {600}, PannerProcess);
    ASSERT_EQ(out.size(), 600u);
    for (const auto &o : out) {
        ASSERT_EQ(o.first, c.outL);
        ASSERT_EQ(o.second, c.outR);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Corners, FrontExact,
    testing::Values(FrontCase{0, 1, 0, 0, 0},                  // (1 + 0) >> 1 = 0
                    FrontCase{0, -1, 0, -1, 0},                // floor, not toward zero
                    FrontCase{0, -1, -2, -2, 0},
                    FrontCase{0, 32767, 32767, 32767, 0},
                    FrontCase{0, -32768, -32768, -32768, 0},
                    FrontCase{1, 1001, -2000, 0, -500},
                    FrontCase{1, -32768, -32768, 0, -32768},
                    FrontCase{0.5, 10000, 10000, 7071, 7071},  // trunc(0.707106781 m)
                    FrontCase{0.5, -10000, -10001, -7071, -7071},
                    FrontCase{0.5, 32767, 32767, 23169, 23169}));

// A rear impulse reaches the outputs through the shifter alone: from one
// sample after it to N samples after it, at the taps that are not zero.
TEST(Encoder, RearImpulseTakesTheShifterPath) {
    for (uint16_t taps : {PannerLongTaps, PannerShortTaps}) {
        const uint32_t at = 700;
        std::vector<std::pair<int16_t, int16_t>> input(1400, {0, 0});
        input[at] = {20000, 20000};
        Encoder encoder(PannerFixed(0.5), PannerFixed(1), taps, 1400);
        const auto out = encoder.Run(input, {1400}, PannerProcess);
        const int64_t half = taps / 2;
        for (uint32_t i = 0; i < out.size(); ++i) {
            // The tap that multiplies the impulse at sample i; odd offsets
            // from the centre are the ones that are not zero.
            const int64_t k = static_cast<int64_t>(at) + taps - i;
            const bool reached = k >= 0 && k < taps && (k - half) % 2 != 0;
            EXPECT_EQ(out[i].first != 0, reached) << "taps " << taps << " sample " << i;
            EXPECT_EQ(out[i].second, -out[i].first) << "antiphase at " << i;
        }
    }
}

// The chunked block process gives the plain per-sample loop's bits.
struct SplitCase {
    PannerPath x, y;
    uint16_t taps;
    std::vector<uint32_t> blocks;
    uint32_t span;       // below the input length: the span ends inside a block
    uint32_t gap = 0;    // when set, the input falls silent for gap samples in every 3 x gap
};
void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << "x " << c.x.start << (c.x.glides ? " glides" : "") << ", y " << c.y.start << (c.y.glides ? " glides" : "")
        << ", " << c.taps << " taps, span " << c.span << ", blocks";
    for (uint32_t b : c.blocks) *os << " " << b;
    if (c.gap) *os << ", silent " << c.gap << " in " << 3 * c.gap;
}

class ChunkedMatchesPlain : public testing::TestWithParam<SplitCase> {};

TEST_P(ChunkedMatchesPlain, BitForBit) {
    const SplitCase c = GetParam();
    auto input = Noise(120000, 5);
    // Silence that outlasts the shifter's history, starting anywhere in a chunk.
    for (size_t i = 0; c.gap && i < input.size(); ++i)
        if (i % (3 * c.gap) >= 2 * c.gap) input[i] = {0, 0};
    Encoder plain(c.x, c.y, c.taps, c.span);
    Encoder chunked(c.x, c.y, c.taps, c.span);
    const auto expected = plain.Run(input, {1}, PannerProcessPlain);
    const auto got = chunked.Run(input, c.blocks, PannerProcess);
    ASSERT_EQ(expected.size(), c.span);
    ASSERT_EQ(got.size(), c.span);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].first, expected[i].first) << i;
        ASSERT_EQ(got[i].second, expected[i].second) << i;
    }
    EXPECT_EQ(chunked.state().frame.position, c.span);
    EXPECT_EQ(chunked.state().shifter.ring.ringWrite - chunked.state().shifter.ring.ringBase,
              plain.state().shifter.ring.ringWrite - plain.state().shifter.ring.ringBase);
}

// Glides that leave the square on every side, so every weight branch and
// both clamps are taken; fixed points inside, on the edge and outside.
const PannerPath kAcross = PannerGlide(-0.4, 1.7);
const PannerPath kBack = PannerGlide(1.3, -0.6);

INSTANTIATE_TEST_SUITE_P(
    Blocks, ChunkedMatchesPlain,
    testing::Values(SplitCase{kAcross, kBack, PannerLongTaps, {4096}, 120000},
                    SplitCase{kAcross, kBack, PannerLongTaps, {1, 0, 511, 512, 513, 37, 0, 1, 1023}, 120000},
                    SplitCase{kAcross, kBack, PannerLongTaps, {100960}, 119999},
                    SplitCase{kAcross, kBack, PannerLongTaps, {7, 3001, 0}, 50001},
                    SplitCase{kAcross, kBack, PannerShortTaps, {1, 0, 513, 4097}, 120000},
                    SplitCase{kAcross, kBack, PannerShortTaps, {100960}, 70000},
                    SplitCase{PannerFixed(0.3), kBack, PannerLongTaps, {1, 0, 513, 4097}, 60000},
                    SplitCase{kAcross, PannerFixed(0.6), PannerLongTaps, {5, 1021}, 60000},
                    SplitCase{PannerFixed(0.25), PannerFixed(0.75), PannerLongTaps, {1, 0, 513, 4097}, 60000},
                    SplitCase{PannerFixed(1.2), PannerFixed(-0.1), PannerShortTaps, {3, 100960}, 60001},
                    // Front positions and silence: the rear ring holds only zeros.
                    SplitCase{PannerFixed(0.5), PannerFixed(0), PannerLongTaps, {1, 0, 513, 4097}, 60000},
                    SplitCase{kAcross, PannerFixed(0), PannerLongTaps, {700, 1}, 60000},
                    SplitCase{PannerFixed(0.5), PannerFixed(1), PannerLongTaps, {1, 0, 513, 4097}, 100000, 1337},
                    SplitCase{kAcross, kBack, PannerLongTaps, {4096, 77}, 100000, 700},
                    SplitCase{PannerFixed(0.5), PannerFixed(0.8), PannerShortTaps, {5, 300}, 60000, 9}));

// Random glides (x) and holds (y) at rates whose holds are fractional and
// end on different samples, and at one whose holds are shorter than a
// sample: the chunked process, which takes the values run by run between
// draws, draws in the plain loop's order and gives its bits.
TEST(Encoder, RandomMotionMatchesPlain) {
    struct Rates {
        const char *x, *y;
    };
    for (const Rates &r : {Rates{"37.3 Hz", "113.9 Hz"}, Rates{"1 Hz", "1 Hz"}, Rates{"30000 Hz", "7 Hz"}}) {
        const auto input = Noise(30000, 9);
        std::vector<std::pair<int16_t, int16_t>> outputs[2];
        for (int form = 0; form < 2; ++form) {
            std::srand(77);
            PannerState s{};
            s.frame.sampleRate = 48000;
            s.frame.totalSamples = 29000;
            PeriodicConfig *x = nullptr, *y = nullptr;
            ASSERT_TRUE(PannerSetUpMotion(&s, SRnd, &x, &y));
            y->waveform = Rnd;
            std::snprintf(x->rateText, sizeof x->rateText, "%s", r.x);
            std::snprintf(y->rateText, sizeof y->rateText, "%s", r.y);
            s.xStart = s.yStart = -0.2;
            s.xRange = s.yRange = 1.4;
            ASSERT_TRUE(PannerDesign(&s));
            PannerReset(&s);
            std::vector<int16_t> inL(BlockCapacity), inR(BlockCapacity), outL(BlockCapacity), outR(BlockCapacity);
            s.buffers = {outL.data(), outR.data(), inL.data(), inR.data()};
            const uint32_t blocks[] = {4096, 1, 513, 0, 777};
            for (size_t fed = 0, b = 0; fed < input.size(); ++b) {
                const uint32_t n = std::min<uint32_t>(blocks[b % 5], static_cast<uint32_t>(input.size() - fed));
                for (uint32_t i = 0; i < n; ++i) std::tie(inL[i], inR[i]) = input[fed + i];
                const uint32_t before = s.frame.position;
                (form ? PannerProcess : PannerProcessPlain)(&s, n);
                for (uint32_t i = 0; i < s.frame.position - before; ++i) outputs[form].push_back({outL[i], outR[i]});
                fed += n;
            }
            outputs[form].push_back({static_cast<int16_t>(std::rand() & 0x7FFF), 0});  // the generator's state after
            PannerRelease(&s);
        }
        ASSERT_EQ(outputs[1].size(), outputs[0].size()) << r.x;
        for (size_t i = 0; i < outputs[0].size(); ++i) ASSERT_EQ(outputs[1][i], outputs[0][i]) << r.x << " at " << i;
    }
}

TEST(Encoder, NothingIsComputedPastTheSpan) {
    Encoder encoder(PannerFixed(0), PannerFixed(0), PannerLongTaps, 0);
    encoder.Run(Noise(1000, 3), {300}, PannerProcess);
    EXPECT_EQ(encoder.state().frame.position, 0u);
}

TEST(Encoder, ReleaseClearsWhatItFrees) {
    PannerState zero;
    std::memset(&zero, 0, sizeof zero);
    PannerRelease(&zero);  // an all-zero state frees nothing

    PannerState s;
    std::memset(&s, 0, sizeof s);
    s.frame.totalSamples = 100;
    ASSERT_TRUE(PannerSetUpPath(&s, PannerGlide(0, 1), PannerGlide(1, 0), PannerLongTaps));
    ASSERT_TRUE(PannerDesign(&s));
    PannerRelease(&s);
    EXPECT_EQ(s.modulators[0].config, nullptr);
    EXPECT_EQ(s.modulators[1].config, nullptr);
    EXPECT_EQ(s.shifter.coefficients, nullptr);
    EXPECT_EQ(s.shifter.windowTable, nullptr);
    EXPECT_EQ(s.shifter.ring.ringAlloc, nullptr);
    PannerRelease(&s);  // and a second release finds nothing left
}

TEST(Encoder, SetUpWritesPathsAndShifter) {
    PannerState s;
    std::memset(&s, 0, sizeof s);
    s.frame = {44100, 1000, 0};
    ASSERT_TRUE(PannerSetUpPath(&s, PannerGlide(0.5, 1), PannerFixed(0.25), PannerShortTaps));
    EXPECT_EQ(s.modulators[0].kind, Ramp);
    EXPECT_EQ(s.modulators[0].span, 1000u);
    EXPECT_EQ(s.modulators[0].sampleRate, 44100u);
    ASSERT_NE(s.modulators[0].config, nullptr);
    EXPECT_EQ(static_cast<RampConfig *>(s.modulators[0].config)->exponent, 1.0);
    EXPECT_EQ(s.modulators[1].kind, Constant);
    EXPECT_EQ(s.modulators[1].config, nullptr);
    EXPECT_EQ(s.modulators[1].span, 1000u);
    EXPECT_EQ(s.xStart, 0.5);
    EXPECT_EQ(s.xRange, 0.5);
    EXPECT_EQ(s.yStart, 0.25);
    EXPECT_EQ(s.yRange, 0.0);
    EXPECT_EQ(s.shifter.taps, PannerShortTaps);
    EXPECT_EQ(s.shifter.window.kind, static_cast<uint32_t>(WindowHamming));
    EXPECT_EQ(s.shifter.window.parameter, .54);
    PannerRelease(&s);
}

TEST(Encoder, RadiusIsTheSineOfAQuarterTurnHalf) {
    volatile double angle = 0.7853981633974483;
    EXPECT_EQ(PannerRadius(), std::sin(angle));
    EXPECT_NEAR(PannerRadius(), std::sqrt(0.5), 1e-15);
}

}  // namespace
