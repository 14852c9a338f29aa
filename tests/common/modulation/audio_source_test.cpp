// Audio-driven sources: the evaluator table, the three mappings, the four
// modes, the empty table, Stretch at the end of the table, a measured
// period of 0 and the event that arms PeakSearch.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "common/modulation/modulation.h"

namespace {

constexpr double TwoToMinus15 = 3.0517578125e-05;

struct Probe {
    uint32_t index;
    double value;
};

// One audio-driven modulator over channel 0 of a table, with room for any
// state block.
struct Source {
    std::vector<int16_t> samples;
    AudioSourceTable table{};
    AudioSourceConfig config{};
    union {
        AmpEnvelopeState amp;
        TroughState troughs;
        PeakSearchState peaks;
    } state{};
    Modulator m{};

    // count below samples.size() leaves a poisoned tail after the table.
    Source(std::vector<int16_t> s, uint8_t mode, uint8_t mapping, uint8_t method = MaxDecay,
           long count = -1)
        : samples(std::move(s)) {
        table.channels[0] = samples.data();
        table.count = count < 0 ? static_cast<uint32_t>(samples.size()) : static_cast<uint32_t>(count);
        config = {mode, mapping, method, 3, 0, &table, &state};
        m.kind = AudioSource;
        m.config = &config;
    }
    bool Configure() { return configure(&m); }
    double operator()(uint32_t index, uint32_t total) { return ModulatorValue(m, index, total); }
};

// ---- the evaluator table ----------------------------------------------------

TEST(AudioSourceTable, FifteenEvaluatorsByModeMappingAndMethod) {
    std::set<ModEvaluator> chosen;
    for (uint8_t mode = 0; mode <= 4; ++mode)
        for (uint8_t mapping = 0; mapping <= 3; ++mapping)
            for (uint8_t method = 0; method <= 2; ++method) {
                Source s({1, 2, 3}, mode, mapping, method);
                const bool valid = mapping <= Stretch &&
                                   (mode == Normal || mode == Absolut ||
                                    (mode == AmpEnv && method == MaxDecay) ||
                                    (mode == FrqEnv && method <= PeakSearch));
                EXPECT_EQ(s.Configure(), valid) << int(mode) << int(mapping) << int(method);
                EXPECT_EQ(s.config.channel, 0);
                if (valid) chosen.insert(s.m.evaluator);
            }
    EXPECT_EQ(chosen.size(), 15u);
}

TEST(AudioSourceTable, MissingBlocksAreRefused) {
    Source noTable({1}, Normal, Single);
    noTable.config.source = nullptr;
    EXPECT_FALSE(noTable.Configure());
    for (uint8_t mode : {AmpEnv, FrqEnv}) {
        Source noState({1}, mode, Single);
        noState.config.state = nullptr;
        EXPECT_FALSE(noState.Configure()) << int(mode);
        EXPECT_EQ(noState(0, 1), 0.0);
    }
    Source stateless({16384}, Normal, Single);
    stateless.config.state = nullptr;  // Normal and Absolut need none
    EXPECT_TRUE(stateless.Configure());
    EXPECT_EQ(stateless(0, 1), 0.75);
}

// ---- mappings and the stateless modes ---------------------------------------

struct ReadCase {
    uint8_t mode, mapping;
    std::vector<int16_t> samples;
    uint32_t count;
    uint32_t index, total;
    double value;
};

void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << "mode " << int(c.mode) << " mapping " << int(c.mapping) << " index " << c.index
        << " of " << c.total;
}

class Readings : public testing::TestWithParam<ReadCase> {};

TEST_P(Readings, MapTheTableOntoTheSpan) {
    const ReadCase c = GetParam();
    Source s(c.samples, c.mode, c.mapping, MaxDecay, c.count);
    ASSERT_TRUE(s.Configure());
    EXPECT_DOUBLE_EQ(s(c.index, c.total), c.value) << c.index;
}

const std::vector<int16_t> Four = {16384, -32768, 0, 32767};
const std::vector<int16_t> Ramp5 = {0, 1000, 2000, 3000, 4000, 30000};  // 5 samples + poison

INSTANTIATE_TEST_SUITE_P(
    Cases, Readings,
    testing::Values(
        ReadCase{Normal, Single, Four, 4, 0, 100, 0.75}, ReadCase{Normal, Single, Four, 4, 1, 100, 0.0},
        ReadCase{Normal, Single, Four, 4, 3, 100, 32767 * 1.52587890625e-05 + 0.5},
        ReadCase{Normal, Single, Four, 4, 4, 100, 0.5},  // past the end: the rest value
        ReadCase{Absolut, Single, Four, 4, 1, 100, 1.0}, ReadCase{Absolut, Single, Four, 4, 9, 100, 0.0},
        ReadCase{Absolut, Repeat, Four, 4, 5, 100, 1.0},  // s[1]
        ReadCase{Absolut, Repeat, Four, 4, 0xFFFFFFFFu, 100, 32767 * TwoToMinus15},  // s[3]
        // Stretch over total 8: index 2k reads s[k], odd indices the midpoints
        ReadCase{Absolut, Stretch, Ramp5, 5, 0, 8, 0.0},
        ReadCase{Absolut, Stretch, Ramp5, 5, 1, 8, 500 * TwoToMinus15},
        ReadCase{Absolut, Stretch, Ramp5, 5, 6, 8, 3000 * TwoToMinus15},
        ReadCase{Absolut, Stretch, Ramp5, 5, 7, 8, 3500 * TwoToMinus15},
        // index = total and beyond read s[L - 1], never the poison after it
        ReadCase{Absolut, Stretch, Ramp5, 5, 8, 8, 4000 * TwoToMinus15},
        ReadCase{Absolut, Stretch, Ramp5, 5, 9, 8, 4000 * TwoToMinus15},
        ReadCase{Absolut, Stretch, Ramp5, 5, 3, 0, 4000 * TwoToMinus15},
        ReadCase{Normal, Stretch, {-32768, 0}, 1, 5, 8, 0.0},  // one sample: always s[0]
        ReadCase{Normal, Stretch, {-32768, 32767}, 2, 0x80000000u, 0xFFFFFFFFu,
                 ((1 - 2147483648.0 / 4294967295.0) * -32768 + 2147483648.0 / 4294967295.0 * 32767) *
                         1.52587890625e-05 + 0.5}));

// A table of 0 samples, or a channel without samples, rests in every mapping.
TEST(Readings, EmptyTableGivesTheRestValue) {
    struct Rest {
        uint8_t mode, method;
        double value;
    } rests[] = {{Normal, 0, 0.5}, {Absolut, 0, 0.0}, {AmpEnv, MaxDecay, 0.0},
                 {FrqEnv, MaxDecay, 0.02}, {FrqEnv, PeakSearch, 0.02}};
    for (const Rest &r : rests)
        for (uint8_t mapping : {Single, Repeat, Stretch})
            for (bool nullChannel : {false, true}) {
                Source s({123, 456}, r.mode, mapping, r.method, nullChannel ? 2 : 0);
                if (nullChannel) s.table.channels[0] = nullptr;
                ASSERT_TRUE(s.Configure());
                for (uint32_t i = 0; i < 20; ++i)
                    ASSERT_EQ(s(i, 10), r.value) << int(r.mode) << int(mapping) << i;
            }
}

// ---- amplitude envelope -----------------------------------------------------

TEST(AmpEnv, RisesAtOnceAndDecaysBy09995) {
    Source s({-32768}, AmpEnv, Single);
    ASSERT_TRUE(s.Configure());
    EXPECT_EQ(s.state.amp.keep, 0.9995);
    EXPECT_EQ(s.state.amp.gain, 1 - 0.9995);
    double expected = 1.0;
    EXPECT_EQ(s(0, 100), expected);
    for (uint32_t i = 1; i < 6; ++i) {
        expected = expected * 0.9995;
        EXPECT_DOUBLE_EQ(s(i, 100), expected) << i;
    }

    Source t({0, 16384, 8192}, AmpEnv, Single);
    ASSERT_TRUE(t.Configure());
    EXPECT_EQ(t(0, 3), 0.0);
    EXPECT_EQ(t(1, 3), 0.5);
    EXPECT_DOUBLE_EQ(t(2, 3), (16384 * 0.9995 + 8192 * (1 - 0.9995)) * TwoToMinus15);
}

TEST(AmpEnv, ConfigureClearsTheEnvelope) {
    Source s({-32768}, AmpEnv, Repeat);
    ASSERT_TRUE(s.Configure());
    s(0, 10);
    ASSERT_TRUE(s.Configure());
    EXPECT_EQ(s.state.amp.envelope, 0.0);
}

// ---- frequency estimates ----------------------------------------------------

// The value at each index from 0 to n - 1, evaluated in order.
std::vector<double> EvaluateInOrder(Source &s, uint32_t n, uint32_t total) {
    std::vector<double> values;
    for (uint32_t i = 0; i < n; ++i) values.push_back(s(i, total));
    return values;
}

// |s| rises 0 .. 500 and falls back over every 10 samples: troughs pass at
// samples 11, 21, 31 ... (the sample after each minimum).
std::vector<int16_t> Vee(int periods) {
    std::vector<int16_t> s;
    for (int p = 0; p < periods; ++p)
        for (int a : {0, 100, 200, 300, 400, 500, 400, 300, 200, 100})
            s.push_back(static_cast<int16_t>(s.size() % 2 ? a : -a));
    return s;
}

TEST(FrqEnvMaxDecay, MeasuresTroughSpacing) {
    Source s(Vee(4), FrqEnv, Single);
    ASSERT_TRUE(s.Configure());
    const std::vector<double> v = EvaluateInOrder(s, 45, 45);
    EXPECT_EQ(v[0], 0.02);  // 2 / 100 until a spacing is measured
    EXPECT_EQ(v[10], 0.02);
    EXPECT_EQ(v[11], 2.0 / 11);  // from sample 0 to the first trough
    EXPECT_EQ(v[20], 2.0 / 11);
    EXPECT_EQ(v[21], 0.2);
    EXPECT_EQ(v[44], 0.2);  // past the end the magnitude is 0: no further trough
    EXPECT_EQ(s.state.troughs.lastIndex, 31u);
}

// With Repeat a trough at wrapped position 0 measures a spacing of 0: the
// previous period stays instead of dividing by 0.
TEST(FrqEnvMaxDecay, SpacingOfZeroKeepsThePeriod) {
    Source s({500, 400, 300, 200, 100, 0}, FrqEnv, Repeat);
    ASSERT_TRUE(s.Configure());
    const std::vector<double> v = EvaluateInOrder(s, 37, 40);
    for (uint32_t i = 0; i < 37; ++i) ASSERT_EQ(v[i], 0.02) << i;
    EXPECT_EQ(s.state.troughs.lastIndex, 0u);
    EXPECT_EQ(s.state.troughs.rising, 1);  // the last sample, 36, passed a trough
}

// A pulse train: 10 zero samples, then 40 samples of the pulse value, every
// 50 samples. A zero sample arms PeakSearch and restarts the sum; the first
// non-zero sample that lifts the sum above 10 measures and disarms.
std::vector<int16_t> Pulses(int16_t value, int periods) {
    std::vector<int16_t> s;
    for (int k = 0; k < 50 * periods; ++k) s.push_back(k % 50 < 10 ? 0 : value);
    return s;
}

struct PeakCase {
    const char *name;
    int16_t pulse;
    uint8_t mapping;
    uint32_t total;
    std::vector<Probe> probes;
};
void PrintTo(const PeakCase &c, std::ostream *os) { *os << c.name; }

class FrqEnvPeakSearch : public testing::TestWithParam<PeakCase> {};

TEST_P(FrqEnvPeakSearch, MeasuresFromOneArmedPassToTheNext) {
    const PeakCase &c = GetParam();
    Source s(Pulses(c.pulse, 2), FrqEnv, c.mapping, PeakSearch);
    ASSERT_TRUE(s.Configure());
    EXPECT_EQ(s.state.peaks.period, 100u);
    EXPECT_EQ(s.state.peaks.armed, 0);
    const std::vector<double> v = EvaluateInOrder(s, c.total, c.total);
    for (const Probe &p : c.probes) EXPECT_DOUBLE_EQ(v[p.index], p.value) << "index " << p.index;
}

INSTANTIATE_TEST_SUITE_P(
    Trains, FrqEnvPeakSearch,
    testing::Values(
        PeakCase{"Single", 100, Single, 100, {{9, 0.02}, {10, 0.2}, {59, 0.2}, {60, 0.04}, {99, 0.04}}},
        // negative samples read as large unsigned numbers and pass at once
        PeakCase{"Negative", -100, Single, 100, {{9, 0.02}, {10, 0.2}, {60, 0.04}}},
        // small pulses need four samples to lift the sum above 10
        PeakCase{"Small", 3, Single, 100, {{12, 0.02}, {13, 2.0 / 13}, {62, 2.0 / 13}, {63, 0.04}}},
        // Repeat: a position not above the last one counts from the table start
        PeakCase{"Repeat", 100, Repeat, 200,
                 {{10, 0.2}, {60, 0.04}, {110, 0.2}, {160, 0.04}}},
        // Stretch over twice the table: positions are source positions, and the
        // interpolated edge passes one source sample early
        PeakCase{"Stretch", 100, Stretch, 200,
                 {{18, 0.02}, {19, 2.0 / 9}, {119, 2.0 / 9}, {120, 0.04}}}),
    [](const testing::TestParamInfo<PeakCase> &info) { return std::string(info.param.name); });

TEST(FrqEnvPeakSearchSum, SaturatesInsteadOfWrapping) {
    Source s(std::vector<int16_t>(40000, -1), FrqEnv, Single, PeakSearch);
    ASSERT_TRUE(s.Configure());
    EvaluateInOrder(s, 40000, 40000);  // 40000 x 65535 would pass 2^31
    EXPECT_EQ(s.state.peaks.sum, INT32_MAX);
    EXPECT_EQ(s.state.peaks.period, 100u);  // never armed: no zero sample
}

}  // namespace
