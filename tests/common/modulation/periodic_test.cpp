// Periodic and random generators: rate and phase texts, the six waveforms,
// hold patterns with scripted draws and the shared default draw source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/modulation/modulation.h"

namespace {

constexpr double TwoPi = 6.283185307179586;

PeriodicConfig Block(uint16_t waveform, const char *rate, const char *phase = "0") {
    PeriodicConfig c{};
    c.waveform = waveform;
    std::strncpy(c.rateText, rate, sizeof c.rateText - 1);
    std::strncpy(c.phaseText, phase, sizeof c.phaseText - 1);
    return c;
}

Modulator Configured(PeriodicConfig *c, uint32_t rate = 44100, uint32_t span = 100000) {
    Modulator m{};
    m.kind = Periodic;
    m.span = span;
    m.sampleRate = rate;
    m.config = c;
    EXPECT_TRUE(configure(&m));
    return m;
}

// Draws taken from a script, so hold patterns can be read off the output.
std::vector<int> script;
size_t drawn = 0;
int ScriptedDraw() { return script[drawn++ % script.size()]; }

class ScriptedDraws : public testing::Test {
protected:
    void SetUp() override {
        script = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
        drawn = 0;
        SetRandomDrawSource(ScriptedDraw);
    }
    void TearDown() override { SetRandomDrawSource(nullptr); }
    static double D(size_t k) { return script[k] / 32767.0; }
};

// ---- rate texts -------------------------------------------------------------

struct RateCase {
    const char *text;
    uint32_t R;
    uint32_t T;
    double step;    // periodic: radians per sample, by the case's own formula
    double period;  // random: samples per value
};
void PrintTo(const RateCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class RateTexts : public testing::TestWithParam<RateCase> {};

TEST_P(RateTexts, GiveStepAndHold) {
    const RateCase c = GetParam();
    PeriodicConfig sine = Block(Sin, c.text);
    Configured(&sine, c.R, c.T);
    EXPECT_DOUBLE_EQ(sine.step, c.step) << c.text;

    PeriodicConfig random = Block(Rnd, c.text);
    Configured(&random, c.R, c.T);
    EXPECT_DOUBLE_EQ(random.hold, c.period) << c.text;
    EXPECT_DOUBLE_EQ(random.countdown, c.period) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateTexts,
    testing::Values(
        // hertz, as text or note name
        RateCase{"0.5 hz", 48000, 100000, (0.5 * TwoPi) / 48000, 96000},
        RateCase{"0.2 Hz", 44100, 100000, (0.2 * TwoPi) / 44100, 44100 / 0.2},
        RateCase{"A-4", 44100, 100000, (1760 * TwoPi) / 44100, 44100.0 / 1760},
        RateCase{"0.25 hz", 44100, 100000, (0.25 * TwoPi) / 44100, 176400},
        RateCase{"10 hz", 44100, 100000, (10 * TwoPi) / 44100, 4410},
        // fractions of the span, read back with 8 decimals
        RateCase{"0.25 rpts", 44100, 100000, TwoPi / (4.0 * 100000), 400000},
        RateCase{"4 rpts", 44100, 100000, TwoPi / (0.25 * 100000), 25000},
        RateCase{"3 rpts", 44100, 90000, TwoPi / (0.33333333 * 90000), 0.33333333 * 90000},
        RateCase{"1", 44100, 100000, TwoPi / 100000, 100000},
        RateCase{"1/8", 44100, 80000, TwoPi / (0.125 * 80000), 10000},
        // samples, read from the text itself
        RateCase{"4410 sv", 48000, 100000, TwoPi / 4410, 4410},
        RateCase{"2.5 sv", 48000, 100000, TwoPi / 2.5, 2.5},
        // durations, through milliseconds
        RateCase{"100 ms", 44100, 100000, 6283.185307179586 / (100.0 * 44100), 4410},
        RateCase{"1 s", 48000, 100000, 6283.185307179586 / (1000.0 * 48000), 48000},
        RateCase{"1:30 m:s", 1000, 100000, 6283.185307179586 / (90000.0 * 1000), 90000}));

TEST(RateTexts, ConfigureLeavesTheBlockTextsAndRepeatsItself) {
    PeriodicConfig c = Block(Saw, "1:30 m:s", "30:15 \xB0:'");
    const PeriodicConfig before = c;
    Configured(&c, 1000);
    const double step = c.step, phase = c.phase;
    EXPECT_STREQ(c.rateText, before.rateText);
    EXPECT_STREQ(c.phaseText, before.phaseText);
    Configured(&c, 1000);
    EXPECT_EQ(c.step, step);
    EXPECT_EQ(c.phase, phase);
    EXPECT_EQ(phase, 0.5280);
}

// A rate field without its terminator is read within the field: running on
// into the phase text would read "000...05 hz", a rate of 5 Hz.
TEST(RateTexts, UnterminatedFieldIsReadWithinTheField) {
    PeriodicConfig c = Block(Saw, "", "5 hz");
    std::memset(c.rateText, '0', sizeof c.rateText);
    Configured(&c);
    EXPECT_EQ(c.step, 0.0);  // a zero span fraction: standing at the phase
    EXPECT_EQ(c.phase, 31.4159);  // "5 hz" is no angle unit: 5 turns
}

// ---- phase texts ------------------------------------------------------------

struct PhaseCase {
    const char *text;
    double radians;  // as the converter prints it: 4 decimals
};
void PrintTo(const PhaseCase &c, std::ostream *os) { *os << '"' << c.text << "\" is " << c.radians << " rad"; }

class PhaseTexts : public testing::TestWithParam<PhaseCase> {};

TEST_P(PhaseTexts, AreReadInRadians) {
    PeriodicConfig c = Block(Sin, "1 hz", GetParam().text);
    Configured(&c);
    EXPECT_EQ(c.phase, GetParam().radians) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, PhaseTexts,
                         testing::Values(PhaseCase{"270\xB0", 4.7124}, PhaseCase{"180\xB0", 3.1416},
                                         PhaseCase{"90 \xB0", 1.5708}, PhaseCase{"-90\xB0", -1.5708},
                                         PhaseCase{"0", 0.0}, PhaseCase{"0.25", 1.5708},
                                         PhaseCase{"1.5 rad", 1.5}, PhaseCase{"100 grd", 1.5708},
                                         PhaseCase{"30:15 \xB0:'", 0.5280}));

TEST(PhaseTexts, SineAt270DegreesStartsAtTheBottom) {
    PeriodicConfig c = Block(Sin, "1 hz", "270\xB0");
    Modulator m = Configured(&c);
    EXPECT_NEAR(ModulatorValue(m, 0, 100000), 0.0, 1e-5);
    EXPECT_EQ(ModulatorValue(m, 0, 100000), std::sin(4.7124) * 0.5 + 0.5);
}

// ---- the periodic waveforms -------------------------------------------------

struct WaveCase {
    uint16_t waveform;
    const char *phase;
    double values[9];  // indices 0 .. 8 of an 8-sample period
};
void PrintTo(const WaveCase &c, std::ostream *os) {
    *os << "waveform " << c.waveform << " phase " << c.phase;
}

class Waveforms : public testing::TestWithParam<WaveCase> {};

TEST_P(Waveforms, OverOnePeriod) {
    const WaveCase w = GetParam();
    PeriodicConfig c = Block(w.waveform, "8 sv", w.phase);
    Modulator m = Configured(&c);
    for (uint32_t i = 0; i <= 8; ++i)
        EXPECT_NEAR(ModulatorValue(m, i, 100000), w.values[i], 1e-11) << "index " << i;
    if (std::strcmp(w.phase, "0") == 0) {
        EXPECT_EQ(ModulatorValue(m, 0, 100000), w.values[0]);  // exactly, from phase 0
    }
}

constexpr double H = 0.5, Q = 0.25, T3 = 0.75;
constexpr double S1 = 0.5 + 0.5 * 0.7071067811865476, S2 = 0.5 - 0.5 * 0.7071067811865476;

INSTANTIATE_TEST_SUITE_P(
    Cases, Waveforms,
    testing::Values(WaveCase{Saw, "0", {0, 0.125, Q, 0.375, H, 0.625, T3, 0.875, 0}},
                    WaveCase{Sin, "0", {H, S1, 1, S1, H, S2, 0, S2, H}},
                    WaveCase{Sqr, "0", {0, 0, 0, 0, 1, 1, 1, 1, 0}},
                    WaveCase{Tri, "0", {0, Q, H, T3, 1, T3, H, Q, 0}},
                    // a quarter turn (1.5708 rad) ahead; a negative phase still
                    // reduces into [0, 2pi)
                    WaveCase{Saw, "0.25", {0.250000584609, 0.375000584609, 0.500000584609,
                                           0.625000584609, 0.750000584609, 0.875000584609,
                                           0.000000584609, 0.125000584609, 0.250000584609}},
                    WaveCase{Tri, "-0.25", {0.500001169217, 0.250001169217, 0.000001169217,
                                            0.249998830783, 0.499998830783, 0.749998830783,
                                            0.999998830783, 0.750001169217, 0.500001169217}}));

TEST(Waveforms, IndicesFrom2To31AreUnsigned) {
    PeriodicConfig c = Block(Saw, "8 sv");
    Modulator m = Configured(&c);
    // 2^31 + 2 is 2 past a whole number of periods: a quarter of the way.
    EXPECT_NEAR(ModulatorValue(m, 0x80000002u, 0xFFFFFFFFu), 0.25, 1e-6);
    EXPECT_NEAR(ModulatorValue(m, 0xFFFFFFFFu, 0xFFFFFFFFu), 0.875, 1e-6);
}

// A zero period would make theta inf or nan: the generator stands at its phase.
TEST(Waveforms, ZeroPeriodStandsAtThePhase) {
    for (const char *rate : {"0 sv", "0 ms", "0 hz", "0"}) {
        PeriodicConfig c = Block(Sin, rate, "90\xB0");
        Modulator m = Configured(&c);
        EXPECT_EQ(c.step, 0.0) << rate;
        for (uint32_t i : {0u, 1u, 77777u})
            EXPECT_EQ(ModulatorValue(m, i, 100000), std::sin(1.5708) * 0.5 + 0.5) << rate;
    }
}

// ---- random generators ------------------------------------------------------

// Lengths of the runs of equal values over n samples, and each run's value.
void Runs(Modulator &m, uint32_t n, std::vector<int> *lengths, std::vector<double> *values) {
    for (uint32_t i = 0; i < n; ++i) {
        const double v = ModulatorValue(m, i, 100000);
        if (values->empty() || v != values->back()) {
            values->push_back(v);
            lengths->push_back(0);
        }
        ++lengths->back();
    }
}

TEST_F(ScriptedDraws, ConfigureTakesTwoDrawsInOrder) {
    PeriodicConfig c = Block(SRnd, "3 sv", "not read");
    Configured(&c);
    EXPECT_EQ(drawn, 2u);
    EXPECT_EQ(c.heldValue, D(0));
    EXPECT_EQ(c.target, D(1));
    EXPECT_EQ(c.delta, D(1) - D(0));
    EXPECT_EQ(c.hold, 3.0);
    EXPECT_EQ(c.countdown, 3.0);
}

struct HoldCase {
    const char *rate;
    std::vector<int> lengths;
};
void PrintTo(const HoldCase &c, std::ostream *os) { *os << c.rate; }

class RndHolds : public ScriptedDraws, public testing::WithParamInterface<HoldCase> {};

TEST_P(RndHolds, FirstValueShortLaterOnesHoldPlusOne) {
    PeriodicConfig c = Block(Rnd, GetParam().rate);
    Modulator m = Configured(&c);
    std::vector<int> lengths;
    std::vector<double> values;
    const auto &want = GetParam().lengths;
    uint32_t n = 0;
    for (int l : want) n += l;
    Runs(m, n + 1, &lengths, &values);  // one sample into the next run
    lengths.pop_back();
    EXPECT_EQ(lengths, want);
    // The first draw, then (the second went to the unused target) the third on.
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(values[k], D(k == 0 ? 0 : k + 1)) << k;
}

INSTANTIATE_TEST_SUITE_P(Holds, RndHolds,
                         testing::Values(HoldCase{"3 sv", {3, 4, 4, 4}},
                                         HoldCase{"2.5 sv", {3, 3, 4, 3, 4, 3, 4}},
                                         HoldCase{"1 sv", {1, 2, 2, 2}}));

TEST_F(ScriptedDraws, SRndGlidesToEachTarget) {
    script = {0, 32767, 16384, 8192};
    PeriodicConfig c = Block(SRnd, "4 sv");
    Modulator m = Configured(&c);
    const double d1 = D(1), d2 = D(2), d3 = D(3);
    const double want[] = {
        0.25, 0.5, 0.75, d1,                 // first segment, reaching the target at P - 1
        d1,                                  // repeated at P, where the next segment opens
        d1 + 0.25 * (d2 - d1), d1 + 0.5 * (d2 - d1), d1 + 0.75 * (d2 - d1), d2,
        d2, d2 + 0.25 * (d3 - d2)};
    for (uint32_t i = 0; i < std::size(want); ++i)
        EXPECT_DOUBLE_EQ(ModulatorValue(m, i, 100000), want[i]) << "index " << i;
    EXPECT_EQ(ModulatorValue(m, 0, 0), d2 + 0.5 * (d3 - d2));  // index and total are ignored
}

// A quiet run is the rest of the current hold or glide (no draw in it), and
// filling it gives the single calls' bits and leaves their state; a
// countdown too large to count down exactly, or none left, gives no run.
TEST_F(ScriptedDraws, QuietRunsAreTheSingleCallsUpToTheNextDraw) {
    struct Case {
        uint16_t waveform;
        const char *rate;
        uint32_t limit;
        double countdown;  // set after configuring; 0 keeps the configured one
        uint32_t run;      // ModulatorQuietRun's answer
    };
    for (const Case &c : {Case{SRnd, "4 sv", 100, 0, 4}, Case{SRnd, "4 sv", 3, 0, 3}, Case{Rnd, "3.25 sv", 100, 0, 4},
                          Case{SRnd, "7.5 sv", 100, 0.25, 1}, Case{SRnd, "7.5 sv", 100, 0, 8},
                          Case{SRnd, "7.5 sv", 100, -0.5, 0}, Case{Rnd, "3 sv", 100, 4503599627370496.0, 0},
                          Case{SRnd, "1e9 sv", 700, 0, 700}}) {
        PeriodicConfig single = Block(c.waveform, c.rate), quiet = Block(c.waveform, c.rate);
        drawn = 0;
        Modulator a = Configured(&single);
        drawn = 0;
        Modulator b = Configured(&quiet);
        if (c.countdown != 0) single.countdown = quiet.countdown = c.countdown;
        const uint32_t run = ModulatorQuietRun(b, c.limit);
        EXPECT_EQ(run, c.run) << c.rate << " " << c.countdown;
        std::vector<double> filled(run);
        ModulatorFillQuiet(b, 0, run, 100000, filled.data());
        for (uint32_t i = 0; i < run; ++i) {
            const double one = ModulatorValue(a, i, 100000);
            ASSERT_EQ(std::memcmp(&one, &filled[i], sizeof one), 0) << c.rate << " value " << i;
        }
        EXPECT_EQ(std::memcmp(&single, &quiet, sizeof single), 0) << c.rate << ": the state after";
        EXPECT_EQ(drawn, 2u) << "no draw in a quiet run";
    }
    // stateless modulators run to the limit; other stateful ones not at all
    Modulator constant{};
    constant.kind = Constant;
    configure(&constant);
    EXPECT_EQ(ModulatorQuietRun(constant, 512), 512u);
}

TEST_F(ScriptedDraws, ZeroHertzHoldsTheFirstDrawForever) {
    for (uint16_t w : {Rnd, SRnd}) {
        drawn = 0;
        PeriodicConfig c = Block(w, "0 hz");
        Modulator m = Configured(&c);
        EXPECT_EQ(m.evaluator, evalRnd) << w;  // SRnd would glide by inf / inf
        for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(ModulatorValue(m, i, 100000), D(0)) << w;
        EXPECT_EQ(drawn, 2u);
    }
}

// The default source is the C library's shared generator: two generators on
// one thread take alternate draws of one sequence, its top 15 bits each.
TEST(DefaultDraws, ShareTheCGenerator) {
    std::srand(12345);
    PeriodicConfig a = Block(Rnd, "3 sv"), b = Block(SRnd, "3 sv");
    Configured(&a);
    Configured(&b);
    std::srand(12345);
    double expected[4];
    for (double &e : expected) e = (std::rand() >> 16) / 32767.0;
    EXPECT_EQ(a.heldValue, expected[0]);
    EXPECT_EQ(a.target, expected[1]);
    EXPECT_EQ(b.heldValue, expected[2]);
    EXPECT_EQ(b.target, expected[3]);

    int low = 32767, high = 0;
    for (int i = 0; i < 1000000; ++i) {
        const int d = RandomDraw15();
        low = d < low ? d : low;
        high = d > high ? d : high;
    }
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 32767);
}

}  // namespace
