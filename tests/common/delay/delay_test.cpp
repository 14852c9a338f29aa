#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/delay/delay.h"

namespace {

// ---- readers ----------------------------------------------------------------

// A 16-sample ring aligned to its 32 bytes, holding s(k) = 100 k - 700
// unless a case overrides some samples.
struct SmallRing {
    alignas(32) int16_t samples[16];
    static constexpr uint32_t Mask = 31;
    explicit SmallRing(const std::vector<std::pair<int, int16_t>> &overrides) {
        for (int k = 0; k < 16; ++k) samples[k] = static_cast<int16_t>(100 * k - 700);
        for (auto [k, v] : overrides) samples[k] = v;
    }
    double s(int k) const { return samples[k & 15]; }
};

struct ReadCase {
    std::string name;
    uint8_t kind;
    uint32_t taps;
    double position;
    std::vector<std::pair<int, int16_t>> overrides;
    double (*expected)(const SmallRing &ring);
    friend void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }
};

class ReaderCases : public testing::TestWithParam<ReadCase> {};

TEST_P(ReaderCases, ReadsTheRing) {
    const ReadCase &c = GetParam();
    const SmallRing ring(c.overrides);
    const double expected = c.expected(ring);
    const double value = DelayReaderOf(c.kind)(ring.samples, &c.position, SmallRing::Mask, c.taps);
    EXPECT_NEAR(value, expected, 1e-9);
    // The form over a run reads the same value at the same position.
    const double delay = 16 - c.position;
    double slice = -1;
    DelaySliceReaderOf(c.kind)(ring.samples, SmallRing::Mask, c.taps, 0, &delay, &slice, 1);
    EXPECT_EQ(slice, value);
}

std::vector<std::pair<int, int16_t>> Full(int16_t v) {
    std::vector<std::pair<int, int16_t>> all;
    for (int k = 0; k < 16; ++k) all.push_back({k, v});
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderCases,
    testing::Values(
        ReadCase{"TruncatingWhole", Truncating, 2, 5, {}, [](const SmallRing &r) { return r.s(5); }},
        ReadCase{"TruncatingDropsFraction", Truncating, 2, 5.99, {}, [](const SmallRing &r) { return r.s(5); }},
        ReadCase{"KindFourReadsTruncating", 4, 2, 5.5, {}, [](const SmallRing &r) { return r.s(5); }},
        ReadCase{"LinearWhole", Linear, 2, 7, {}, [](const SmallRing &r) { return r.s(7); }},
        ReadCase{"LinearQuarter", Linear, 2, 10.25, {}, [](const SmallRing &r) { return .75 * r.s(10) + .25 * r.s(11); }},
        ReadCase{"LinearWrapsAtTheEnd", Linear, 2, 15.5, {}, [](const SmallRing &r) { return .5 * r.s(15) + .5 * r.s(0); }},
        ReadCase{"LagrangeTwoTaps", Lagrange, 2, 10.25, {}, [](const SmallRing &r) { return -.25 * r.s(9) + 1.25 * r.s(10); }},
        ReadCase{"LagrangeWholeIsExact", Lagrange, 5, 3, {}, [](const SmallRing &r) { return r.s(3); }},
        ReadCase{"LagrangeWindowWraps", Lagrange, 2, 0.5, {}, [](const SmallRing &r) { return -.5 * r.s(15) + 1.5 * r.s(0); }},
        ReadCase{"SincWholeIsTheSample", Sinc, 6, 1, {}, [](const SmallRing &r) { return r.s(1); }},
        ReadCase{"SincHalfway", Sinc, 2, 4.5, {},
                 [](const SmallRing &r) {
                     // distances 1.5 and .5
                     const double pi = 3.141592653589793;
                     return r.s(3) * std::sin(1.5 * pi) / (1.5 * pi) + r.s(4) * std::sin(.5 * pi) / (.5 * pi);
                 }},
        ReadCase{"SincNoTaps", Sinc, 0, 4.5, {}, [](const SmallRing &) { return 0.0; }},
        ReadCase{"LagrangeNoTaps", Lagrange, 0, 4.5, {}, [](const SmallRing &) { return 0.0; }},
        ReadCase{"SincClampsHigh", Sinc, 8, 6.5, Full(32767), [](const SmallRing &) { return 32767.0; }},
        ReadCase{"SincClampsLow", Sinc, 8, 6.5, Full(-32768), [](const SmallRing &) { return -32768.0; }},
        ReadCase{"LagrangeClampsHigh", Lagrange, 2, 10.25, {{9, -32768}, {10, 32767}},
                 [](const SmallRing &) { return 32767.0; }},
        ReadCase{"LagrangeClampsLow", Lagrange, 2, 10.25, {{9, 32767}, {10, -32768}},
                 [](const SmallRing &) { return -32768.0; }}),
    [](const testing::TestParamInfo<ReadCase> &info) { return info.param.name; });

TEST(DelayRead, PositionIsBehindTheWriteIndex) {
    struct Case {
        uint32_t write;
        double delay;
        double position;
    };
    // A ring of 1024 samples is 2048 bytes.
    for (const Case c : {Case{3, 10, 1017}, Case{3, 3, 0}, Case{3, 2.5, 0.5}, Case{700, 485.25, 214.75},
                         Case{0, 1023, 1}})
        EXPECT_EQ(DelayPosition(c.write, c.delay, 2048), c.position) << c.write << " " << c.delay;
}

TEST(DelayRead, WholeDelayReturnsTheSampleWrittenThatManyStepsEarlier) {
    DelayLine line{};
    line.ringAlloc = MaskedRingAlloc(600, &line.ringBase, &line.ringMask, &line.ringBytes);
    ASSERT_NE(line.ringAlloc, nullptr);
    ASSERT_EQ(line.ringBytes, 2048u);
    MaskedRingClear(line.ringAlloc, line.ringBytes, line.ringBase, &line.ringWrite);
    for (int t = 0; t < 1500; ++t) {  // wraps past the ring's end
        if (t >= 1000) {
            for (double d : {1.0, 17.0, 600.0})
                for (uint8_t kind : {Truncating, Linear})
                    ASSERT_EQ(DelayedRead(line, DelayReaderOf(kind), d, 2), static_cast<int16_t>(t - d)) << t;
        }
        *line.ringWrite = static_cast<int16_t>(t);
        line.ringWrite = RingNext(line.ringBase, line.ringWrite, line.ringMask);
    }
    std::free(line.ringAlloc);
}

// ---- the engine ---------------------------------------------------------------

// A delay instance outside any deliverable, with its own block buffers.
struct Engine {
    DelayState state{};
    std::vector<int16_t> inLeft, inRight, outLeft, outRight;
    std::vector<RampConfig> ramps;

    Engine(uint32_t rate, uint32_t total, const DelaySettings &settings, size_t capacity = 8192) {
        state.frame.sampleRate = rate;
        state.frame.totalSamples = total;
        DelaySetUp(&state, settings);
        for (auto *v : {&inLeft, &inRight, &outLeft, &outRight}) v->assign(capacity, 0);
        state.buffers = {outLeft.data(), outRight.data(), inLeft.data(), inRight.data()};
    }
    ~Engine() { DelayRelease(&state); }
    bool Start() {
        if (!DelayDesign(&state)) return false;
        DelayReset(&state);
        return true;
    }
    // Runs frames through the given process hook in blocks of the given sizes.
    std::vector<StereoFrame> Run(void (*process)(void *, uint32_t), const std::vector<StereoFrame> &in,
                                 const std::vector<uint32_t> &blocks) {
        std::vector<StereoFrame> out;
        size_t at = 0;
        for (size_t b = 0; at < in.size(); ++b) {
            uint32_t n = blocks[b % blocks.size()];
            if (n > in.size() - at) n = static_cast<uint32_t>(in.size() - at);
            for (uint32_t i = 0; i < n; ++i) {
                inLeft[i] = in[at + i].left;
                inRight[i] = in[at + i].right;
            }
            const uint32_t before = state.frame.position;
            process(&state, n);
            const uint32_t computed = state.frame.position - before;
            for (uint32_t i = 0; i < n; ++i)
                out.push_back(i < computed ? StereoFrame{outLeft[i], outRight[i]} : StereoFrame{0, 0});
            at += n;
        }
        return out;
    }
    int16_t LeftLineAt(uint32_t t) const { return state.engine.leftLine.ringBase[t & (state.engine.leftLine.ringMask >> 1)]; }
    int16_t RightLineAt(uint32_t t) const { return state.engine.rightLine.ringBase[t & (state.engine.rightLine.ringMask >> 1)]; }
};

// The centre-delay operator's values at rear level -1 dB.
DelaySettings EchoMid(uint32_t rate) {
    return {.5, .1, rate * 11.0 / 1000, rate * 13.0 / 1000, 1.125, .5, .89089872};
}

// The twin delay's values for wet share c, feedback e and delays in ms.
DelaySettings Twin(uint32_t rate, double c, double e, double leftMs, double rightMs) {
    return {c, e, leftMs * rate / 1000, rightMs * rate / 1000, 25 * e * e * c + 1, 1 - c, 3 * c};
}

std::vector<StereoFrame> Noise(size_t count, uint32_t seed, int amplitude) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> sample(-amplitude, amplitude - 1);
    std::vector<StereoFrame> frames(count);
    for (auto &f : frames) f = {static_cast<int16_t>(sample(gen)), static_cast<int16_t>(sample(gen))};
    return frames;
}

struct FormCase {
    std::string name;
    uint32_t rate;
    DelaySettings settings;
    uint8_t kind = Linear;
    double taps = 2;
    bool rampedDelays = false;  // the delays move with a Ramp Modulator
    uint32_t totalShort = 0;    // the span ends this many samples before the input
    friend void PrintTo(const FormCase &c, std::ostream *os) { *os << c.name; }
};

class BlockForm : public testing::TestWithParam<FormCase> {};

// The block form gives the per-sample form's output bit for bit, whatever
// the block sizes, delays, readers and levels.
TEST_P(BlockForm, MatchesThePerSampleForm) {
    const FormCase &c = GetParam();
    const auto input = Noise(40000, 3, 32768);
    const uint32_t total = static_cast<uint32_t>(input.size()) - c.totalShort;
    std::vector<std::vector<StereoFrame>> outputs;
    const std::vector<std::vector<uint32_t>> blockings = {{4096}, {1, 0, 37, 513, 4095, 1}, {8192, 511, 2}};
    for (size_t form = 0; form < 1 + blockings.size(); ++form) {
        Engine e(c.rate, total, c.settings);
        e.state.engine.readKind = c.kind;
        e.state.engine.readTaps = c.taps;
        if (c.rampedDelays) {
            // Delays swing from base down to base - 200 samples over the span.
            e.ramps.assign(2, RampConfig{1.0});
            for (int k : {2, 3}) {
                e.state.engine.modulators[k].kind = Ramp;
                e.state.engine.modulators[k].config = &e.ramps[k - 2];
            }
            e.state.engine.delayLeft.depth = -200;
            e.state.engine.delayRight.depth = -200;
        }
        ASSERT_TRUE(e.Start());
        outputs.push_back(form == 0 ? e.Run(DelayProcessPlain, input, {4096})
                                    : e.Run(DelayProcess, input, blockings[form - 1]));
    }
    for (size_t form = 1; form < outputs.size(); ++form) {
        ASSERT_EQ(outputs[form].size(), outputs[0].size());
        for (size_t i = 0; i < outputs[0].size(); ++i) {
            ASSERT_EQ(outputs[form][i].left, outputs[0][i].left) << "blocking " << form << " frame " << i;
            ASSERT_EQ(outputs[form][i].right, outputs[0][i].right) << "blocking " << form << " frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BlockForm,
    testing::Values(FormCase{"EchoMid44100", 44100, EchoMid(44100)}, FormCase{"EchoMid48000", 48000, EchoMid(48000)},
                    FormCase{"TwinDefaults44100", 44100, Twin(44100, .5, .4, 143, 203)},
                    FormCase{"TwinShortest48000", 48000, Twin(48000, 1, .95, 5, 5)},
                    FormCase{"TwinShortest44100", 44100, Twin(44100, 1, .95, 5, 5)},
                    FormCase{"TwinLongest48000", 48000, Twin(48000, .5, .95, 1000, 1000)},
                    FormCase{"TwinShortAndLong", 44100, Twin(44100, .8, .6, 5, 1000)},
                    FormCase{"TwinDry", 48000, Twin(48000, 0, .4, 143, 203)},
                    FormCase{"LowRateShortRuns", 1000, Twin(1000, .7, .9, 5, 7)},
                    FormCase{"DelaysBelowOneSample", 100, Twin(100, .7, .9, 5, 9)},
                    FormCase{"Sinc7", 48000, Twin(48000, .6, .7, 5, 6), Sinc, 7},
                    FormCase{"Lagrange6", 44100, Twin(44100, .6, .7, 5, 6), Lagrange, 6},
                    FormCase{"TruncatingReads", 44100, Twin(44100, .6, .7, 5, 6), Truncating, 2},
                    FormCase{"RampedDelays", 48000, Twin(48000, .6, .7, 9, 12), Linear, 2, true},
                    FormCase{"SpanEndsMidBlock", 48000, Twin(48000, .5, .4, 5, 203), Linear, 2, false, 1234}),
    [](const testing::TestParamInfo<FormCase> &info) { return info.param.name; });

// The centre delay at 44 100 Hz reads 485.1 and 573.3 samples back: the
// left read weights the sample 485 steps back by .9 and 486 by .1, the
// right read 573 by .7 and 574 by .3. Each read shows in the lines as the
// fed-back share D x (.75 own + .25 other): .075 and .025 of it.
TEST(DelayEngine, FractionalWeightsAt44100) {
    Engine e(44100, 2000, EchoMid(44100));
    ASSERT_TRUE(e.Start());
    // Both lines store (1 - D) x 10000 = 9000 at sample 0.
    e.Run(DelayProcess, {{10000, 10000}}, {1});
    EXPECT_EQ(e.LeftLineAt(0), 9000);
    EXPECT_EQ(e.RightLineAt(0), 9000);
    e.Run(DelayProcess, std::vector<StereoFrame>(575, StereoFrame{0, 0}), {575});
    struct Seen {
        uint32_t t;
        int16_t left, right;
    };
    // t = 485: left read .9 x 9000 = 8100; t = 486: .1 x 9000 = 900.
    // t = 573: right read .7 x 9000 = 6300; t = 574: .3 x 9000 = 2700.
    for (const Seen s : {Seen{484, 0, 0}, Seen{485, 607, 202}, Seen{486, 67, 22}, Seen{487, 0, 0},
                         Seen{572, 0, 0}, Seen{573, 157, 472}, Seen{574, 67, 202}, Seen{575, 0, 0}}) {
        EXPECT_EQ(e.LeftLineAt(s.t), s.left) << s.t;
        EXPECT_EQ(e.RightLineAt(s.t), s.right) << s.t;
    }
}

// The twin delay's defaults at 48 000 Hz: 6864 and 9744 samples. A left
// impulse P is stored as .6 P, read back 143 ms later and split into .18 P
// for the left line and .06 P for the right, which returns 346 ms after it.
TEST(DelayEngine, TwinImpulseCascade) {
    Engine e(48000, 20000, Twin(48000, .5, .4, 143, 203), 20000);
    ASSERT_TRUE(e.Start());
    struct Seen {
        uint32_t t;
        int16_t left, right;
    };
    uint32_t fed = 0;
    for (const Seen s : {Seen{0, 6000, 0}, Seen{6863, 0, 0}, Seen{6864, 1800, 600},   // .18 P, .06 P
                         Seen{13728, 540, 180},                                       // .4 x .75, .25 of 1800
                         Seen{16607, 0, 0}, Seen{16608, 60, 180}}) {                  // .4 x .25, .75 of 600
        std::vector<StereoFrame> in(s.t + 1 - fed, StereoFrame{0, 0});
        if (fed == 0) in[0] = {10000, 0};
        e.Run(DelayProcess, in, {4096});
        fed = s.t + 1;
        EXPECT_EQ(e.LeftLineAt(s.t), s.left) << s.t;
        EXPECT_EQ(e.RightLineAt(s.t), s.right) << s.t;
    }
}

struct CapacityCase {
    uint32_t rate;
    double leftMs, rightMs, taps;
    uint32_t leftCapacity, leftSlots, rightCapacity, rightSlots;
};

// Lines hold more than trunc(delay) + taps samples, in a power of two; with
// no delay and no taps still two, which read what is about to be replaced.
TEST(DelayEngine, LineSizes) {
    for (const CapacityCase c : {CapacityCase{44100, 11, 13, 2, 487, 512, 575, 1024},
                                 CapacityCase{48000, 11, 13, 2, 530, 1024, 626, 1024},
                                 CapacityCase{44100, 143, 203, 2, 6308, 8192, 8954, 16384},
                                 CapacityCase{48000, 1000, 5, 2, 48002, 65536, 242, 256},
                                 CapacityCase{44100, 5, 1000, 2, 222, 256, 44102, 65536},
                                 CapacityCase{0, 5, 1000, 2, 2, 4, 2, 4},
                                 CapacityCase{0, 0, 0, 0, 0, 2, 0, 2}}) {
        Engine e(c.rate, 100, Twin(c.rate, .5, .4, c.leftMs, c.rightMs));
        e.state.engine.readTaps = c.taps;
        ASSERT_TRUE(e.Start());
        const DelayEngine &d = e.state.engine;
        EXPECT_EQ(d.leftLine.lineCapacity, c.leftCapacity) << c.rate << " " << c.leftMs;
        EXPECT_EQ(d.leftLine.ringBytes / 2, c.leftSlots) << c.rate << " " << c.leftMs;
        EXPECT_EQ(d.rightLine.lineCapacity, c.rightCapacity) << c.rate << " " << c.rightMs;
        EXPECT_EQ(d.rightLine.ringBytes / 2, c.rightSlots) << c.rate << " " << c.rightMs;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(d.leftLine.ringBase) % d.leftLine.ringBytes, 0u);
        EXPECT_EQ(e.Run(DelayProcess, Noise(100, 1, 1000), {100}).size(), 100u);
    }
}

// Release frees what a partial design built and clears every pointer, so a
// second release is harmless.
TEST(DelayEngine, ReleaseIsSafeOnAnyState) {
    DelayState blank{};
    DelayRelease(&blank);
    Engine e(48000, 100, EchoMid(48000));
    e.state.engine.delayRight.base = e.state.engine.delayRight.limit = 4e9;  // no ring holds it
    EXPECT_FALSE(DelayDesign(&e.state));
    EXPECT_NE(e.state.engine.leftLine.ringAlloc, nullptr);
    DelayRelease(&e.state);
    const DelayEngine &d = e.state.engine;
    EXPECT_EQ(d.leftLine.ringAlloc, nullptr);
    EXPECT_EQ(d.leftLine.ringBase, nullptr);
    EXPECT_EQ(d.rightLine.ringAlloc, nullptr);
    EXPECT_EQ(d.quadrature.coefficients, nullptr);
    EXPECT_EQ(d.quadrature.ring.ringAlloc, nullptr);
}

}  // namespace
