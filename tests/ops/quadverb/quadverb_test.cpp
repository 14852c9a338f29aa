// quadverb: set-up values, the network's lengths and gains, the signal's
// edge cases through the built deliverable, and the fast form against the
// per-sample form (both from the reverb library the deliverable binds,
// driven through its hooks in-process).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "common/reverb/reverb.h"
#include "tests/support/operator_runner.h"

namespace {

using Hook = void (*)(void *, uint32_t);

// ---- an instance driven through the hooks in-process ------------------------

struct Instance {
    // make_unique value-initialises the state, so fields that set-up and design do not reach hold
    // zero instead of leftover heap contents.
    std::unique_ptr<ReverbState> state = std::make_unique<ReverbState>();  // zero-filled
    // s.buffers points into these vectors, so they must keep their size and live as long as the
    // state. An Instance cannot be copied or moved, because of the unique_ptr and the declared
    // destructor, which keeps the pointers valid.
    std::vector<int16_t> buffers[4];
    // False when set-up or design refused the parameters; the tests check it before they call Run.
    bool ok = false;

    Instance(uint32_t preset, int32_t amount, uint32_t rate, uint32_t total) {
        ReverbState &s = *state;
        // The rate has to be in place before set-up, which receives no rate argument although its
        // lengths depend on it: the first delay of preset 0 is 441 frames at 44100 and 480 at
        // 48000.
        s.frame.sampleRate = rate;
        s.frame.totalSamples = total;
        // The && skips the design when set-up fails, and the reset below runs only after both have
        // succeeded.
        ok = ReverbSetUpFrom(s, preset, amount) && ReverbDesign(&s);
        if (ok) ReverbReset(&s);
        for (auto &b : buffers) b.assign(BlockCapacity, 0);
        s.buffers = BlockBuffers{buffers[0].data(), buffers[1].data(), buffers[2].data(), buffers[3].data()};
    }
    // Runs for a failed instance too, and after a test that has already called ReverbRelease
    // itself, so release has to accept both states.
    ~Instance() { ReverbRelease(state.get()); }

    // Feeds input in blocks of the given sizes (cycled) through process and
    // returns the frames it computed.
    std::vector<StereoFrame> Run(const std::vector<StereoFrame> &input, const std::vector<uint32_t> &blocks,
                                 Hook process) {
        ReverbState &s = *state;
        std::vector<StereoFrame> out;
        size_t fed = 0;
        // The block list is cycled and the last block is cut to what remains: 6000 frames with
        // {4096, 37, 0, 1} go in as 4096, 37, 0, 1 and 1866. A zero entry calls process with no
        // frames; a list of nothing but zeros would never end. An entry must not exceed
        // BlockCapacity, since the copy below does not check it.
        for (size_t b = 0; fed < input.size(); ++b) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blocks[b % blocks.size()], input.size() - fed));
            for (uint32_t i = 0; i < n; ++i) {
                s.buffers.inLeft[i] = input[fed + i].left;
                s.buffers.inRight[i] = input[fed + i].right;
            }
            // The advance of the position tells how many frames were computed. That can be fewer
            // than n, because processing stops at totalSamples even when a block reaches beyond
            // it.
            const uint32_t before = s.frame.position;
            process(&s, n);
            for (uint32_t i = 0; i < s.frame.position - before; ++i)
                out.push_back({s.buffers.outLeft[i], s.buffers.outRight[i]});
            fed += n;
        }
        return out;
    }
};

// Every delay memory of the network, in one list, for comparing two states.
std::vector<double> NetworkMemory(const ReverbState &s) {
    // The order of this list is fixed by the lengths and counts in the state, so two states can be
    // compared entry by entry when they were built from the same preset and rate.
    std::vector<double> all(s.early.earlyLine, s.early.earlyLine + s.early.earlySize);
    for (uint32_t k = 0; k < s.combs.combCount; ++k) {
        all.insert(all.end(), s.combs.combLine[k], s.combs.combLine[k] + s.combs.combLength[k]);
        all.push_back(s.combs.combState[k]);
        // Positions go into the list as well, so two lines with equal samples but different places
        // to read or write next do not pass as equal.
        all.push_back(s.combs.combPos[k]);
    }
    for (const AllpassChain &chain : s.chains)
        for (uint32_t k = 0; k < 4; ++k) {
            all.insert(all.end(), chain.line[k], chain.line[k] + chain.length[k]);
            all.push_back(chain.pos[k]);
        }
    for (uint32_t j = 0; j < s.early.tapCount; ++j) all.push_back(s.early.tapIndex[j]);
    all.push_back(s.early.earlyWrite);
    return all;
}

// Comparing bytes is stricter than comparing values: 0.0 and -0.0 differ here although == calls
// them equal, and identical NaN patterns match. The size test comes first so that memcmp stays
// inside both vectors.
bool SameBits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Moderate noise with a full-scale burst that drives the mixes into their
// clamps, then silence for the tail.
std::vector<StereoFrame> TestSignal(size_t frames, uint32_t seed) {
    std::vector<StereoFrame> signal = qtest::RandomFrames(frames, seed);
    for (size_t i = 0; i < frames; ++i) {
        // With 160000 frames the burst covers 40000 to 49999 and the silent tail starts at 120000.
        const bool burst = i >= frames / 4 && i < frames / 4 + frames / 16;
        const bool tail = i >= frames - frames / 4;
        // Outside the burst the noise is divided by 6, so its peak falls from 32767 to 5461.
        const int divisor = burst ? 1 : 6;
        signal[i].left = tail ? 0 : static_cast<int16_t>(signal[i].left / divisor);
        signal[i].right = tail ? 0 : static_cast<int16_t>(signal[i].right / divisor);
    }
    return signal;
}

// Rebuilds the state from the bytes the runner saved after initialisation. It is a plain byte
// copy, so pointers in it are still those of the run, and the copy must not be passed to
// ReverbRelease.
ReverbState StateOf(const qtest::RunResult &run) {
    ReverbState s{};
    EXPECT_EQ(run.stateAfterInit.size(), sizeof(ReverbState));
    // EXPECT lets the function go on after a size mismatch, so the copy is limited to the smaller
    // of the two sizes.
    std::memcpy(&s, run.stateAfterInit.data(), std::min(sizeof s, run.stateAfterInit.size()));
    return s;
}

// Gadget 1 selects the preset and gadget 2 sets the amount; what is not set here keeps the
// runner's defaults.
qtest::RunOptions Options(uint32_t preset, int32_t amount, uint32_t rate) {
    qtest::RunOptions options;
    options.sampleRate = rate;
    options.gadgets = {{1, static_cast<int32_t>(preset)}, {2, amount}};
    return options;
}

// ---- descriptor and set-up --------------------------------------------------

TEST(Quadverb, PublishesItsStateAndGadgets) {
    const qtest::LoadedOperator &op = qtest::LoadOperator("quadverb");
    EXPECT_EQ(op.instanceSize, sizeof(ReverbState));
    const auto *room = static_cast<const ChoiceGadget *>(op.gadgets[0]);
    const auto *amount = static_cast<const SliderGadget *>(op.gadgets[1]);
    // Both pointers are dereferenced below, so a missing gadget has to end the test here.
    ASSERT_TRUE(room && amount);
    EXPECT_EQ(op.gadgets[2], nullptr);
    // Eight entries are read for seven rooms: the last one is the zero that follows the labels.
    const std::vector<uint32_t> ids(room->choiceIds, room->choiceIds + 8);
    EXPECT_EQ(ids, (std::vector<uint32_t>{13, 12, 16, 14, 18, 17, 15, 0}));
    EXPECT_EQ(room->current, 0u);
    EXPECT_EQ(std::vector<int32_t>({amount->labelId, static_cast<int32_t>(amount->unitId), amount->minimum,
                                    amount->maximum, amount->current}),
              (std::vector<int32_t>{1602, 1603, 0, 100, 50}));
}

// The first three fields are the input; the rest are the values expected in the state after
// initialisation. Starts and ends are in frames at the given rate.
struct SetUpCase {
    uint32_t preset;
    int32_t amount;
    uint32_t rate;
    double wetShare, outputGain, earlyStart, earlyEnd, combStart, combEnd, tapGainSpan;
    uint32_t taps, combs;
};

void PrintTo(const SetUpCase &c, std::ostream *os) {
    *os << "preset " << c.preset << ", amount " << c.amount << " at " << c.rate;
}

class SetUpCases : public testing::TestWithParam<SetUpCase> {};

TEST_P(SetUpCases, FillTheParameters) {
    const SetUpCase c = GetParam();
    // No input frames are needed, as the checks look only at the state left by initialisation.
    const qtest::RunResult run = qtest::RunOperator("quadverb", {}, Options(c.preset, c.amount, c.rate));
    ASSERT_EQ(run.initResult, 0);
    const ReverbState s = StateOf(run);
    const ReverbParams &p = s.params;
    // Computed fractions are compared with EXPECT_DOUBLE_EQ, which allows a few units in the last
    // place, while the frame counts below have to match exactly.
    EXPECT_DOUBLE_EQ(p.wetShareBase, c.wetShare);
    EXPECT_DOUBLE_EQ(p.outputGain, c.outputGain);
    EXPECT_EQ(p.earlyStart, c.earlyStart);
    EXPECT_EQ(p.earlyEnd, c.earlyEnd);
    EXPECT_EQ(p.combStart, c.combStart);
    EXPECT_EQ(p.combEnd, c.combEnd);
    EXPECT_EQ(p.earlySpan, c.earlyEnd - c.earlyStart);
    EXPECT_EQ(p.combSpan, c.combEnd - c.combStart);
    // The span is the last tap's gain minus the first's: .15 - 1 = -.85 for preset 0, and 1 - .2 =
    // .8 for preset 5, whose taps get louder.
    EXPECT_DOUBLE_EQ(p.tapGainSpan, c.tapGainSpan);
    EXPECT_EQ(p.wetShareDepth, 0.0);
    EXPECT_EQ(p.earlyFeedbackDepth, 0.0);
    EXPECT_EQ(p.combFeedbackDepth, 0.0);
    EXPECT_EQ(s.early.tapCount, c.taps);
    EXPECT_EQ(s.combs.combCount, c.combs);
    EXPECT_EQ(s.quadrature.taps, 511);
    EXPECT_EQ(s.quadrature.ring.ringBytes, 1024u);
    const uint16_t kinds[4] = {Constant, Constant, Ramp, Constant};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(s.modulators[k].kind, kinds[k]) << k;
}

// For preset 0 an amount of 50 lies halfway in wet share, .6 + .35 / 2 = .775, but a quarter of
// the way in output gain, 3 + 5 x .5 x .5 = 4.25. The lengths follow the rate: 441 x 48000 / 44100
// = 480.
INSTANTIATE_TEST_SUITE_P(
    Presets, SetUpCases,
    testing::Values(SetUpCase{0, 50, 44100, .775, 4.25, 441, 11025, 5733, 30870, -.85, 16, 25},  // defaults
                    SetUpCase{0, 0, 44100, .6, 3, 441, 11025, 5733, 30870, -.85, 16, 25},
                    SetUpCase{0, 100, 44100, .95, 8, 441, 11025, 5733, 30870, -.85, 16, 25},
                    SetUpCase{0, 50, 48000, .775, 4.25, 480, 12000, 6240, 33600, -.85, 16, 25},
                    SetUpCase{3, 100, 44100, .85, 3.5, 441, 4410, 3528, 8820, -.75, 14, 20},
                    SetUpCase{5, 100, 44100, .8, 1.75, 441, 15435, 4410, 13230, .8, 10, 10},  // rising taps
                    SetUpCase{6, 0, 48000, .95, 6, 960, 6720, 4800, 14400, -.9, 10, 16}));

// ---- the network's lengths, damping and taps ----------------------------------

struct StageCase {
    // The preset and rate go in; a and b are the stage lengths in samples expected for the first
    // and the second all-pass chain.
    uint32_t preset;
    uint32_t rate;
    uint32_t a[4], b[4];
};

void PrintTo(const StageCase &c, std::ostream *os) { *os << "preset " << c.preset << " at " << c.rate; }

class StageCases : public testing::TestWithParam<StageCase> {};

TEST_P(StageCases, ScaleTheAllpassDelays) {
    const StageCase c = GetParam();
    const ReverbState s = StateOf(qtest::RunOperator("quadverb", {}, Options(c.preset, 50, c.rate)));
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(s.chains[0].length[k], c.a[k]) << "A" << k;
        EXPECT_EQ(s.chains[1].length[k], c.b[k]) << "B" << k;
    }
    EXPECT_EQ(s.chains[0].g[0], .72);
    EXPECT_EQ(s.chains[1].ff[3], .8064);
}

// The lengths are rounded down, not to nearest. Preset 5 has 2.5 times the stages of preset 1, so
// its third one in chain A is 439 x 2.5 x 48000 / 44100 = 1194.56, kept as 1194.
INSTANTIATE_TEST_SUITE_P(Presets, StageCases,
                         testing::Values(StageCase{0, 44100, {393, 596, 768, 973}, {362, 607, 773, 946}},
                                         StageCase{1, 44100, {225, 341, 439, 556}, {207, 347, 442, 541}},
                                         StageCase{5, 48000, {612, 927, 1194, 1512}, {563, 944, 1202, 1472}}));

TEST(QuadverbNetwork, CombsGrowGeometricallyAndDampTheLongOnesMost) {
    Instance room(0, 50, 44100, 1000);
    ASSERT_TRUE(room.ok);
    const CombGroup &combs = room.state->combs;
    for (uint32_t j = 0; j < combs.combCount; ++j) {
        // The damping rises by .0008 from one comb to the next, so the last of the 25 combs has
        // .025 + .0008 x 24 = .0442.
        EXPECT_NEAR(combs.combDamping[j], .025 + .0008 * j, 1e-12) << j;
        if (j > 0) {
            EXPECT_GT(combs.combLength[j], combs.combLength[j - 1]) << j;
        }
    }
    // Both ends fit comb j lying q^(j + 1) samples past combStart: the last one gives 5733 + q^25
    // = 30870, so q is the 25th root of 25137, about 1.5.
    EXPECT_EQ(combs.combLength[0], 5734u);  // 5733 + q, q about 1.5
    EXPECT_NEAR(combs.combLength[combs.combCount - 1], 30870.0, 1.0);

    // Preset 6 has no damping, and its combs must hold exactly zero.
    Instance open(6, 50, 44100, 1000);
    ASSERT_TRUE(open.ok);
    for (uint32_t j = 0; j < open.state->combs.combCount; ++j) EXPECT_EQ(open.state->combs.combDamping[j], 0.0);
}

TEST(QuadverbNetwork, TapGainsRunFromFirstToLastAlongTheRamp) {
    // Both tables are indexed by preset. If ReverbPresetCount grew, the missing entries would
    // silently be zero, so the tables have to be extended along with it.
    const double first[ReverbPresetCount] = {1, 1, 1, 1, 1, .2, 1};
    const double last[ReverbPresetCount] = {.15, .1, .1, .25, .25, 1, .1};
    for (uint32_t preset = 0; preset < ReverbPresetCount; ++preset) {
        Instance room(preset, 50, 44100, 1000);
        ASSERT_TRUE(room.ok) << preset;
        const EarlyGroup &early = room.state->early;
        const uint32_t n = early.tapCount;
        EXPECT_EQ(early.tapGain[0], first[preset]) << preset;
        EXPECT_DOUBLE_EQ(early.tapGain[n - 1], last[preset]) << preset;
        // The delays the indexes stand for: about earlyStart up to earlyEnd.
        std::vector<double> delay(n);
        // The instance has processed no frames yet, so the indexes are still as the reset left
        // them, counted back from the end of the line.
        for (uint32_t j = 0; j < n; ++j) delay[j] = early.earlySize - early.tapIndex[j];
        EXPECT_NEAR(delay[n - 1], room.state->params.earlyEnd, 1.0) << preset;
        const double exponent = preset == 3 ? 2 : 1;  // only preset 3 follows a square law
        for (uint32_t j = 0; j < n; ++j) {
            // r runs from 0 at the first tap to 1 at the last. Halfway, preset 3 expects 1 - .75 x
            // .25 = .8125, where a straight ramp would give .625. There must be at least two taps
            // with different delays, or this divides by zero.
            const double r = (delay[j] - delay[0]) / (delay[n - 1] - delay[0]);
            EXPECT_NEAR(early.tapGain[j], first[preset] + (last[preset] - first[preset]) * std::pow(r, exponent),
                        1e-12)
                << preset << " tap " << j;
        }
    }
}

// ---- the signal through the deliverable ---------------------------------------

class EveryPreset : public testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

// Zero input into a freshly reset network must give exact zeros at full amount, so a constant
// offset or leftover memory would fail here.
TEST_P(EveryPreset, SilenceGivesSilence) {
    const auto [preset, rate] = GetParam();
    const qtest::RunResult run =
        qtest::RunOperator("quadverb", qtest::ConstantFrames(20000, 0, 0), Options(preset, 100, rate));
    ASSERT_EQ(run.initResult, 0);
    ASSERT_EQ(run.output.size(), 20000u);
    for (size_t i = 0; i < run.output.size(); ++i)
        ASSERT_TRUE(run.output[i].left == 0 && run.output[i].right == 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Rates, EveryPreset,
                         testing::Combine(testing::Range(0u, ReverbPresetCount), testing::Values(44100u, 48000u)));

// firstTap is the frame in which the earliest reflection of preset 0 is first heard, one past
// earlyStart: 441 + 1 at 44100 Hz and 480 + 1 at 48000 Hz.
struct ImpulseCase {
    uint32_t rate;
    size_t firstTap;
};

void PrintTo(const ImpulseCase &c, std::ostream *os) { *os << c.rate << " Hz, first tap " << c.firstTap; }

class ImpulseCases : public testing::TestWithParam<ImpulseCase> {};

TEST_P(ImpulseCases, OnlyTheDryPartsComeBeforeTheFirstTap) {
    const ImpulseCase c = GetParam();
    std::vector<StereoFrame> impulse = qtest::ConstantFrames(2000, 0, 0);
    // The two channels differ, so swapped channels would give wrong values in frame 0.
    impulse[0] = {8001, 6003};
    const qtest::RunResult run = qtest::RunOperator("quadverb", impulse, Options(0, 50, c.rate));
    ASSERT_EQ(run.output.size(), impulse.size());
    // Left: .44 x 2F x (1 - W) x L + .28 x (L + R) / 2, right likewise.
    const double F = 4.25, W = .775, L = 8001, R = 6003;
    const double M = (L + R) * .5 * .28;
    // The W x 0.0 term is the reverberated part, still silent in this frame. On the left, 8.5 x
    // .225 x 8001 = 15301.91, and .44 of that plus M = 1960.56 gives 8693.40, truncated to 8693;
    // the right comes to 7012.
    EXPECT_EQ(run.output[0].left, static_cast<int16_t>(.44 * (2 * F * (W * 0.0 + (1 - W) * L)) + M));
    EXPECT_EQ(run.output[0].right, static_cast<int16_t>(.44 * (2 * F * (W * 0.0 + (1 - W) * R)) + M));
    // The dry part has no memory, so after the impulse nothing may sound until the first tap reads
    // it back from the line.
    for (size_t i = 1; i < c.firstTap; ++i) ASSERT_TRUE(run.output[i].left == 0 && run.output[i].right == 0) << i;
    EXPECT_NE(run.output[c.firstTap].left, 0);
    EXPECT_NE(run.output[c.firstTap].right, 0);
}

INSTANTIATE_TEST_SUITE_P(Preset0, ImpulseCases, testing::Values(ImpulseCase{44100, 442}, ImpulseCase{48000, 481}));

TEST(QuadverbSignal, LoudInputIsClampedBeforeTheMixes) {
    // X = 2F x (1 - W) x 32767 is about 62667 and is clamped to 32767 before
    // the output mix: .44 x 32767 + .28 x 32767 = 23592.24 (unclamped X
    // would drive the output itself into its clamp).
    const qtest::RunResult run =
        qtest::RunOperator("quadverb", qtest::ConstantFrames(3, 32767, 32767), Options(0, 50, 44100));
    ASSERT_EQ(run.output.size(), 3u);
    // Without the early clamp the sum would be .44 x 62667 + 9175, about 36748, and the output
    // would read 32767 instead.
    EXPECT_EQ(run.output[0].left, 23592);
    EXPECT_EQ(run.output[0].right, 23592);
    const qtest::RunResult low =
        qtest::RunOperator("quadverb", qtest::ConstantFrames(3, -32768, -32768), Options(0, 50, 44100));
    EXPECT_EQ(low.output[0].left, -23592);  // -14417.92 - 9175.04, truncated toward zero
}

TEST(QuadverbSignal, BlockSizesDoNotChangeTheOutput) {
    const std::vector<StereoFrame> input = TestSignal(160000, 3);
    for (uint32_t preset : {0u, 6u}) {
        qtest::RunOptions options = Options(preset, 70, 48000);
        // The reference and the runs below share input and settings, so a difference can come only
        // from where the blocks are cut, that is, from state not carried over correctly between
        // calls.
        options.blocks = {4096};
        const qtest::RunResult reference = qtest::RunOperator("quadverb", input, options);
        ASSERT_EQ(reference.output.size(), input.size());
        for (const std::vector<uint32_t> &blocks :
             {std::vector<uint32_t>{4096, 37, 0, 1}, std::vector<uint32_t>{150000}, std::vector<uint32_t>{513, 2}}) {
            options.blocks = blocks;
            const qtest::RunResult run = qtest::RunOperator("quadverb", input, options);
            // The sizes must agree before memcmp, which reads input.size() frames from both
            // outputs.
            ASSERT_EQ(run.output.size(), input.size());
            EXPECT_EQ(std::memcmp(run.output.data(), reference.output.data(), input.size() * sizeof(StereoFrame)), 0)
                << "preset " << preset << ", first block " << blocks[0];
        }
    }
}

TEST(QuadverbSignal, TheDeliverableMatchesThePerSampleForm) {
    const std::vector<StereoFrame> input = TestSignal(40000, 5);
    for (uint32_t preset : {0u, 3u, 5u}) {
        const qtest::RunResult run = qtest::RunOperator("quadverb", input, Options(preset, 50, 44100));
        // The total equals the input length, so the in-process run computes all the frames and its
        // output can be compared whole with that of the loaded operator.
        Instance plain(preset, 50, 44100, static_cast<uint32_t>(input.size()));
        ASSERT_TRUE(plain.ok);
        const std::vector<StereoFrame> expected = plain.Run(input, {4096}, ReverbProcessPlain);
        ASSERT_EQ(run.output.size(), expected.size());
        EXPECT_EQ(std::memcmp(run.output.data(), expected.data(), expected.size() * sizeof(StereoFrame)), 0)
            << "preset " << preset;
    }
}

// ---- rates where a line comes out shorter than one sample ---------------------

class TooLowRates : public testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

TEST_P(TooLowRates, RefuseTheInstance) {
    const auto [preset, rate] = GetParam();
    qtest::RunOptions options = Options(preset, 50, rate);
    options.spanFromInput = false;  // totalSamples = the rate
    options.spanLength = 1;
    options.spanRate = 1;
    const qtest::RunResult run = qtest::RunOperator("quadverb", qtest::ConstantFrames(100, 1000, 1000), options);
    EXPECT_EQ(run.initResult, -1);
    EXPECT_TRUE(run.output.empty());
    // The same preset and rate must also be refused when set-up and design are called directly,
    // not just through the operator.
    Instance room(preset, 50, rate, 100);
    EXPECT_FALSE(room.ok);
}

std::vector<std::tuple<uint32_t, uint32_t>> TooLow() {
    std::vector<std::tuple<uint32_t, uint32_t>> cases;
    for (uint32_t preset = 0; preset < ReverbPresetCount; ++preset) {
        cases.push_back({preset, 0});
        // At 100 Hz the shortest stage of preset 1 is 207 x 100 / 44100 = .47 samples; 2.5 times
        // that is 1.17, which still leaves one whole sample.
        if (preset != 5) cases.push_back({preset, 100});  // preset 5's stages, scaled by 2.5, still fit
    }
    // One hertz more is enough: 207 x 214 / 44100 = 1.004, and the low-rate cases of FastForm run
    // preset 1 at exactly 214.
    cases.push_back({1, 213});  // 207 x 213 / 44100 is just below one sample
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, TooLowRates, testing::ValuesIn(TooLow()));

TEST(QuadverbDesign, AFailedDesignLeavesNothingToFree) {
    Instance room(0, 50, 100, 100);  // the all-pass stages come out empty
    ASSERT_FALSE(room.ok);
    // This call follows a failed design, the one below repeats it, and the destructor makes a
    // third. They work together because release leaves the pointers null, as the checks in between
    // confirm.
    ReverbRelease(room.state.get());
    const ReverbState &s = *room.state;
    EXPECT_EQ(s.modulators[2].config, nullptr);
    EXPECT_EQ(s.early.earlyLine, nullptr);
    EXPECT_EQ(s.combs.combLine, nullptr);
    EXPECT_EQ(s.work, nullptr);
    ReverbRelease(room.state.get());  // a second release frees nothing twice
}

// ---- the fast form against the per-sample form --------------------------------

struct FormCase {
    uint32_t preset;
    uint32_t rate;
};

void PrintTo(const FormCase &c, std::ostream *os) { *os << "preset " << c.preset << " at " << c.rate; }

class FastForm : public testing::TestWithParam<FormCase> {};

// Both forms over the same input in odd blocks, ending inside a block: the
// same output and the same network memory, bit for bit, for each kernel.
TEST_P(FastForm, MatchesThePerSampleFormBitForBit) {
    const FormCase c = GetParam();
    // Low rates have short lines that wrap often, so fewer frames are enough there.
    const size_t frames = c.rate >= 8000 ? 30000 : 6000;
    const std::vector<StereoFrame> input = TestSignal(frames, c.preset + c.rate);
    // Stopping 123 frames early puts the end inside a block. Of 30000 frames, seven blocks of 4096
    // leave 1328, and only 1205 of those may be computed.
    const uint32_t total = static_cast<uint32_t>(frames - 123);
    Instance plain(c.preset, 63, c.rate, total);
    ASSERT_TRUE(plain.ok);
    // The per-sample result is computed once and serves as the reference for each kernel in the
    // loop below.
    const std::vector<StereoFrame> expected = plain.Run(input, {4096}, ReverbProcessPlain);
    ASSERT_EQ(expected.size(), total);
    const std::pair<ReverbChunkKernel, const char *> kernels[] = {
        {ReverbBaselineKernel(), "baseline"}, {ReverbAvx2Kernel(), "avx2"}, {ReverbAvx512Kernel(), "avx512"}};
    for (const auto &[kernel, name] : kernels) {
        if (!kernel) continue;  // not on this processor
        Instance fast(c.preset, 63, c.rate, total);
        ASSERT_TRUE(fast.ok);
        // The kernel is replaced after the constructor, so that set-up and reset cannot overwrite
        // the choice, and before the first block is processed.
        fast.state->kernel = kernel;
        const std::vector<StereoFrame> out = fast.Run(input, {4096, 37, 0, 1, 777, 513}, ReverbProcess);
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(StereoFrame)), 0)
            << name;
        // The output is cut to 16 bits and can hide small differences in the doubles behind it;
        // comparing the memories reveals them before they grow into audible ones.
        EXPECT_TRUE(SameBits(NetworkMemory(*fast.state), NetworkMemory(*plain.state)));
        EXPECT_EQ(fast.state->frame.position, total);
    }
}

std::vector<FormCase> AllPresetsAt(std::initializer_list<uint32_t> rates) {
    std::vector<FormCase> cases;
    for (uint32_t rate : rates)
        for (uint32_t preset = 0; preset < ReverbPresetCount; ++preset) cases.push_back({preset, rate});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, FastForm, testing::ValuesIn(AllPresetsAt({44100, 48000})));
// Low rates: stages shorter than a chunk, combs shorter than a comb slice,
// lines that wrap several times within one chunk.
INSTANTIATE_TEST_SUITE_P(LowRates, FastForm,
                         testing::Values(FormCase{5, 100}, FormCase{1, 214}, FormCase{0, 1000}, FormCase{2, 1000},
                                         FormCase{4, 8000}));

// Once the rear path falls silent the fast form stops running the filter:
// cut the network's memories to zero after a loud stretch, so the ring
// still holds the loud rear samples and fills with zeros from then on.
TEST(FastFormSilentRear, GivesTheSameBitsAsTheFilter) {
    const std::vector<StereoFrame> loud = TestSignal(6000, 9);
    const std::vector<StereoFrame> silence = qtest::ConstantFrames(6000, 0, 0);
    // The total covers both stretches, 6000 loud and 6000 silent frames, so neither run stops
    // early.
    Instance plain(3, 50, 44100, 12000);
    Instance fast(3, 50, 44100, 12000);
    ASSERT_TRUE(plain.ok && fast.ok);
    std::vector<StereoFrame> expected = plain.Run(loud, {4096}, ReverbProcessPlain);
    std::vector<StereoFrame> out = fast.Run(loud, {4096}, ReverbProcess);
    // Both instances are cleared alike and their positions are left alone, so they go on from
    // equal states. The filter's ring is not touched and still holds the loud samples.
    for (Instance *room : {&plain, &fast}) {
        ReverbState &s = *room->state;
        std::memset(s.early.earlyLine, 0, s.early.earlySize * sizeof(double));
        for (uint32_t k = 0; k < s.combs.combCount; ++k) {
            std::memset(s.combs.combLine[k], 0, s.combs.combLength[k] * sizeof(double));
            s.combs.combState[k] = 0;
        }
        for (AllpassChain &chain : s.chains)
            for (uint32_t k = 0; k < 4; ++k) std::memset(chain.line[k], 0, chain.length[k] * sizeof(double));
    }
    const std::vector<StereoFrame> tail = plain.Run(silence, {4096}, ReverbProcessPlain);
    expected.insert(expected.end(), tail.begin(), tail.end());
    // Small uneven blocks make the change from filtering to skipping fall at places unrelated to
    // the 4096 blocks of the plain run.
    const std::vector<StereoFrame> fastTail = fast.Run(silence, {37, 1, 100}, ReverbProcess);
    out.insert(out.end(), fastTail.begin(), fastTail.end());
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(StereoFrame)), 0);
    EXPECT_NE(tail[100].left, 0);  // the filter still rings from the loud stretch
    // After 6000 silent frames the count stands at 512, so it stops there instead of counting on.
    // That is one more than the filter's 511 taps, by which point no loud sample is left under
    // them.
    EXPECT_EQ(fast.state->rearZeros, 512u);
    const MaskedRing &a = fast.state->quadrature.ring, &b = plain.state->quadrature.ring;
    // The two rings are separate allocations, so offsets from the base are compared instead of
    // pointers. They must agree because the fast form has to keep moving the write position while
    // it skips the filter.
    EXPECT_EQ(a.ringWrite - a.ringBase, b.ringWrite - b.ringBase);
}

// The decay reaches subnormal numbers, which neither form flushes: start
// both from the same subnormal memories and let them decay in silence.
TEST(FastFormSubnormal, DecaysLikeThePerSampleForm) {
    const uint32_t frames = 20000;
    Instance plain(0, 50, 44100, frames);
    Instance fast(0, 50, 44100, frames);
    ASSERT_TRUE(plain.ok && fast.ok);
    for (Instance *room : {&plain, &fast}) {
        ReverbState &s = *room->state;
        // The seed restarts at 1 for each instance, so both get the same numbers as long as they
        // are filled in the same order.
        uint32_t seed = 1;
        auto tiny = [&seed] {
            // The unsigned product wraps modulo 2^32, which is well defined. The shift by 8 drops
            // the low bits, which repeat with short periods in such a generator, and leaves 24
            // bits to be scaled into 0 up to 1.
            seed = seed * 1103515245u + 12345u;
            // The values stay within 2e-308 of zero, below the smallest normal double, about
            // 2.2e-308.
            return (static_cast<double>(seed >> 8) / 16777216.0 - .5) * 4e-308;  // mostly subnormal
        };
        for (uint32_t i = 0; i < s.early.earlySize; ++i) s.early.earlyLine[i] = tiny();
        for (uint32_t k = 0; k < s.combs.combCount; ++k) {
            for (uint32_t i = 0; i < s.combs.combLength[k]; ++i) s.combs.combLine[k][i] = tiny();
            s.combs.combState[k] = tiny();
        }
        for (AllpassChain &chain : s.chains)
            for (uint32_t k = 0; k < 4; ++k)
                for (uint32_t i = 0; i < chain.length[k]; ++i) chain.line[k][i] = tiny();
    }
    const std::vector<StereoFrame> silence = qtest::ConstantFrames(frames, 0, 0);
    // The plain form takes the whole signal as one block, while the fast form gets it in pieces of
    // 1001 and 3 frames.
    plain.Run(silence, {frames}, ReverbProcessPlain);
    fast.Run(silence, {1001, 3}, ReverbProcess);
    const std::vector<double> memory = NetworkMemory(*plain.state);
    EXPECT_TRUE(SameBits(NetworkMemory(*fast.state), memory));
    size_t subnormal = 0;
    for (double v : memory) subnormal += std::fpclassify(v) == FP_SUBNORMAL;
    // Without this check the test could pass on memories that had decayed to zero. The list also
    // holds positions, which are not subnormal, so not all of it can count.
    EXPECT_GT(subnormal, memory.size() / 2);  // the comparison did cover subnormals
}

}  // namespace
