// The kind dispatch of configure, the refused modulator, Constant and Ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <limits>

#include "common/modulation/modulation.h"

namespace {

// Any modulator configure refuses keeps a null evaluator and yields 0.
TEST(Dispatch, RefusedModulatorHoldsAtZero) {
    PeriodicConfig badWave{};
    badWave.waveform = 6;
    // Three kinds that configure does not know, then the four kinds that need a block, each
    // without one, and Periodic with a waveform it rejects. Kind 7 carries a block, so a null
    // check alone cannot explain its refusal.
    struct Case {
        uint16_t kind;
        void *config;
    } cases[] = {{5, nullptr}, {7, &badWave}, {0xFFFF, nullptr}, {Ramp, nullptr},
                 {Periodic, nullptr}, {Periodic, &badWave}, {Breakpoint, nullptr},
                 {AudioSource, nullptr}};
    for (const Case &c : cases) {
        Modulator m{};
        m.kind = c.kind;
        m.config = c.config;
        // Span and rate are filled in, so a zero in either cannot be the cause of the refusal.
        m.span = 1000;
        m.sampleRate = 44100;
        m.evaluator = evalRampLinear;  // a stale choice must not survive
        EXPECT_FALSE(configure(&m)) << c.kind;
        EXPECT_EQ(m.evaluator, nullptr) << c.kind;
        // A linear ramp would give 0.5 at this index, so a surviving evaluator would show in the
        // value as well.
        EXPECT_EQ(ModulatorValue(m, 500, 1000), 0.0) << c.kind;
    }
}

TEST(Dispatch, ConstantNeedsNoBlockAndYieldsZero) {
    Modulator m{};  // zero-filled instance memory: Constant, no block
    ASSERT_TRUE(configure(&m));
    EXPECT_EQ(m.evaluator, evalConstant);
    // The indices run past the total of 1000 and past 2^31; Constant yields 0 for them too.
    for (uint32_t index : {0u, 1u, 999u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(ModulatorValue(m, index, 1000), 0.0) << index;
}

struct ExponentCase {
    double exponent;
    ModEvaluator chosen;
};
// With 17 digits the nextafter neighbours print differently from the bounds; the default 6 would
// show 0.9999 for both.
void PrintTo(const ExponentCase &c, std::ostream *os) { *os << "exponent " << std::setprecision(17) << c.exponent; }

class RampChoice : public testing::TestWithParam<ExponentCase> {};

TEST_P(RampChoice, BoundsAreInclusive) {
    RampConfig ramp{GetParam().exponent};
    Modulator m{};
    m.kind = Ramp;
    m.config = &ramp;
    ASSERT_TRUE(configure(&m));
    EXPECT_EQ(m.evaluator, GetParam().chosen);
}

// nextafter gives the closest double outside each bound, so a range even one step too wide fails.
// NaN compares false with both bounds and must still land on the power form, so linear has to be
// chosen by being inside the range, not power by being outside.
INSTANTIATE_TEST_SUITE_P(
    Exponents, RampChoice,
    testing::Values(ExponentCase{1.0, evalRampLinear}, ExponentCase{0.9999, evalRampLinear},
                    ExponentCase{1.0001, evalRampLinear},
                    ExponentCase{std::nextafter(0.9999, 0.0), evalRampPower},
                    ExponentCase{std::nextafter(1.0001, 2.0), evalRampPower},
                    ExponentCase{std::numeric_limits<double>::quiet_NaN(), evalRampPower},
                    ExponentCase{2.0, evalRampPower}, ExponentCase{0.0, evalRampPower}));

struct RampCase {
    double exponent;
    uint32_t index;
    uint32_t total;
    double value;
};
void PrintTo(const RampCase &c, std::ostream *os) {
    *os << "exponent " << c.exponent << " at " << c.index << " / " << c.total;
}

class RampValues : public testing::TestWithParam<RampCase> {};

TEST_P(RampValues, FollowIndexOverTotal) {
    const RampCase c = GetParam();
    RampConfig ramp{c.exponent};
    Modulator m{};
    m.kind = Ramp;
    m.config = &ramp;
    ASSERT_TRUE(configure(&m));
    const double v = ModulatorValue(m, c.index, c.total);
    // EXPECT_DOUBLE_EQ tolerates 4 units in the last place, which would let a tiny non-zero value
    // pass for 0.
    if (c.value == 0.0)
        EXPECT_EQ(v, 0.0);  // exactly, and not a NaN from ln 0
    else
        EXPECT_DOUBLE_EQ(v, c.value);
}

// 3000000000 / 4000000000 is 0.75, and its square 0.5625. Read as signed 32-bit numbers the two
// would be -1294967296 and -294967296, a ratio of about 4.39.
INSTANTIATE_TEST_SUITE_P(
    Points, RampValues,
    testing::Values(RampCase{1.0, 0, 1000, 0.0}, RampCase{1.0, 500, 1000, 0.5},
                    RampCase{1.0, 999, 1000, 0.999},
                    RampCase{2.0, 500, 1000, 0.25}, RampCase{2.0, 0, 1000, 0.0},
                    // exponent 0 and NaN would make 0 x ln 0 a NaN without the guard
                    RampCase{0.0, 0, 1000, 0.0},
                    RampCase{std::numeric_limits<double>::quiet_NaN(), 0, 1000, 0.0},
                    // indices and totals from 2^31 on are unsigned
                    RampCase{1.0, 0x80000000u, 0xFFFFFFFFu, 2147483648.0 / 4294967295.0},
                    RampCase{1.0, 3000000000u, 4000000000u, 0.75},
                    RampCase{2.0, 3000000000u, 4000000000u, 0.5625},
                    RampCase{0.5, 0x80000000u, 0x80000000u, 1.0}));

}  // namespace

// Filling a run of values gives the bits of one evaluation per index, for
// every kind the fill treats on its own and for one it hands to the evaluator.
TEST(Fill, MatchesOneEvaluationPerIndex) {
    RampConfig linear{1.0};
    // 2.5 lies outside 0.9999 .. 1.0001, so this block gets the power evaluator and the one above
    // the linear one.
    RampConfig power{2.5};
    PeriodicConfig sine{};
    sine.waveform = Sin;
    std::snprintf(sine.rateText, sizeof sine.rateText, "%s", "3 rpts");
    // The degree sign is the single byte 0xB0, not a UTF-8 pair. A hex escape swallows any hex
    // digits after it, so it has to end the literal.
    std::snprintf(sine.phaseText, sizeof sine.phaseText, "%s", "90 \xB0");
    const struct {
        const char *name;
        ModulatorKind kind;
        void *config;
    } cases[] = {{"constant", Constant, nullptr},
                 {"linear ramp", Ramp, &linear},
                 {"power ramp", Ramp, &power},
                 {"sine", Periodic, &sine},
                 {"refused", static_cast<ModulatorKind>(9), nullptr}};
    const uint32_t total = 4000000000u;  // indices past 2^31 stay unsigned
    for (const auto &c : cases) {
        Modulator m{};
        m.kind = c.kind;
        m.span = total;
        m.sampleRate = 48000;
        m.config = c.config;
        // The result goes unchecked because the "refused" entry makes configure return false; its
        // fill must still match the 0 that ModulatorValue yields.
        configure(&m);
        // The loop below evaluates each index again after the fill, which can only agree if no
        // evaluation changes what a later one returns.
        EXPECT_TRUE(ModulatorIsStateless(m)) << c.name;
        // From 4294967000 the index reaches 0 at i = 296 and ends at 480, so a ramp drops from
        // above 1 back to 0 within one fill.
        for (uint32_t first : {0u, 12345u, 3999999000u, 4294967000u}) {  // the last wraps past 2^32
            // 777 is 97 x 8 + 1, so steps of 2, 4 or 8 values leave a remainder to fill.
            double filled[777];
            ModulatorFill(m, first, 777, total, filled);
            for (uint32_t i = 0; i < 777; ++i) {
                const double one = ModulatorValue(m, first + i, total);
                // Comparing bytes tells -0.0 from 0.0, which == would not.
                ASSERT_EQ(std::memcmp(&one, &filled[i], sizeof one), 0) << c.name << " at " << first + i;
            }
        }
    }
    // Same kind as the sine above but the opposite answer: statelessness depends on the waveform,
    // not on the kind alone.
    PeriodicConfig random{};
    random.waveform = Rnd;
    std::snprintf(random.rateText, sizeof random.rateText, "%s", "10 hz");
    Modulator r{};
    r.kind = Periodic;
    r.span = total;
    r.sampleRate = 48000;
    r.config = &random;
    configure(&r);
    EXPECT_FALSE(ModulatorIsStateless(r));
}
