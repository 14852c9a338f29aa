// The breakpoint envelope: segments, equal positions, lists that end early
// or fill the block, the float crossing samples and the rewind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/modulation/modulation.h"

namespace {

struct Point {
    float position, value;
};

struct Probe {
    uint32_t index;
    double value;
};

struct CurveCase {
    const char *name;
    std::vector<Point> points;
    uint32_t total;
    std::vector<Probe> probes;  // evaluated in this order, skipping the indices between
};
void PrintTo(const CurveCase &c, std::ostream *os) { *os << c.name; }

// The block sits in front of a poisoned tail: a read past the list's last
// entry (values[20] of a full block) turns the result into NaN.
struct Guarded {
    BreakpointConfig c;
    float poison[8];
};

void Fill(Guarded *g, const std::vector<Point> &points) {
    *g = Guarded{};
    for (float &p : g->poison) p = std::numeric_limits<float>::quiet_NaN();
    g->c.count = static_cast<uint8_t>(points.size());
    for (size_t k = 0; k < points.size() && k < BreakpointCapacity; ++k) {
        g->c.positions[k] = points[k].position;
        g->c.values[k] = points[k].value;
    }
    for (size_t k = points.size(); k < BreakpointCapacity; ++k)
        g->c.positions[k] = g->c.values[k] = std::numeric_limits<float>::quiet_NaN();
}

class Curves : public testing::TestWithParam<CurveCase> {};

TEST_P(Curves, InterpolateBetweenBreakpoints) {
    const CurveCase &w = GetParam();
    Guarded g;
    Fill(&g, w.points);
    Modulator m{};
    m.kind = Breakpoint;
    m.config = &g.c;
    ASSERT_TRUE(configure(&m));
    for (const Probe &p : w.probes)
        EXPECT_NEAR(ModulatorValue(m, p.index, w.total), p.value, 1e-6) << "index " << p.index;
}

// 20 breakpoints k / 32, all 0 but the last (19 / 32, 1): over a total of
// 1024 the last segment rises from sample 576 to 608, then 1 holds.
std::vector<Point> Staircase20() {
    std::vector<Point> points;
    for (int k = 0; k < 20; ++k) points.push_back({k / 32.0f, k == 19 ? 1.0f : 0.0f});
    return points;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Curves,
    testing::Values(
        CurveCase{"Triangle", {{0, 0}, {0.5, 1}, {1, 0}}, 1000,
                  {{0, 0}, {250, 0.5}, {499, 0.998}, {500, 1}, {750, 0.5}, {999, 0.002}}},
        CurveCase{"Line", {{0, 0.2f}, {1, 0.8f}}, 1000, {{0, 0.2}, {500, 0.5}, {999, 0.7994}}},
        // a jump past several breakpoints continues on the segment it lands in
        CurveCase{"Jump", {{0, 0}, {0.25, 1}, {0.5, 0}, {0.75, 1}, {1, 0}}, 1000,
                  {{0, 0}, {875, 0.5}, {999, 0.004}}},
        // equal positions: the later breakpoint opens the segment, nothing divides by 0
        CurveCase{"EqualPositions", {{0, 0}, {0.5, 1}, {0.5, 0.2f}, {1, 0.6f}}, 1000,
                  {{0, 0}, {499, 0.998}, {500, 0.2}, {750, 0.4}, {999, 0.5992}}},
        CurveCase{"EqualPositionsAtStart", {{0, 0.3f}, {0, 0.7f}, {1, 0.7f}}, 1000,
                  {{0, 0.7}, {999, 0.7}}},
        // a list ending before position 1 holds its last value
        CurveCase{"EndsEarly", {{0, 0}, {0.5, 1}}, 1000, {{250, 0.5}, {500, 1}, {999, 1}}},
        CurveCase{"FullBlockEndsEarly", Staircase20(), 1024,
                  {{0, 0}, {575, 0}, {592, 0.5}, {608, 1}, {1023, 1}}},
        // a first breakpoint after 0: the zero-filled segment start (0, 0) holds until it
        CurveCase{"LateStart", {{0.5, 1}, {1, 0}}, 1000, {{0, 0}, {499, 0}, {500, 1}, {750, 0.5}}},
        CurveCase{"Empty", {}, 1000, {{0, 0}, {999, 0}}},
        // indices and totals from 2^31 on are unsigned
        CurveCase{"LargeTotal", {{0, 0}, {1, 1}}, 0xFFFFFFFFu, {{0x80000000u, 0.5}, {0xFFFFFFFEu, 1}}}),
    [](const testing::TestParamInfo<CurveCase> &info) { return std::string(info.param.name); });

TEST(Breakpoints, CountAbove20ReadsAs20) {
    Guarded g;
    Fill(&g, Staircase20());
    g.c.count = 25;
    Modulator m{};
    m.kind = Breakpoint;
    m.config = &g.c;
    ASSERT_TRUE(configure(&m));
    EXPECT_EQ(ModulatorValue(m, 1023, 1024), 1.0);
    EXPECT_EQ(g.c.cursor, 20);
}

// The crossing sample is position x total in float: with a total of
// 100000001 (1e8 as a float) the breakpoint at 0.3 takes effect at sample
// 30000002, two samples after exact arithmetic would place it.
TEST(Breakpoints, CrossingsAreComputedInFloat) {
    Guarded g;
    Fill(&g, {{0, 0}, {0.3f, 0}, {0.3f, 1}, {1, 1}});
    Modulator m{};
    m.kind = Breakpoint;
    m.config = &g.c;
    ASSERT_TRUE(configure(&m));
    EXPECT_EQ(ModulatorValue(m, 30000000, 100000001), 0.0);
    EXPECT_EQ(ModulatorValue(m, 30000001, 100000001), 0.0);
    EXPECT_EQ(ModulatorValue(m, 30000002, 100000001), 1.0);
}

TEST(Breakpoints, ConfigureRewindsCursorAndSlopeOnly) {
    Guarded g;
    Fill(&g, {{0, 0.25f}, {0.5, 1}, {1, 0}});
    Modulator m{};
    m.kind = Breakpoint;
    m.config = &g.c;
    ASSERT_TRUE(configure(&m));
    EXPECT_NEAR(ModulatorValue(m, 900, 1000), 0.2, 1e-6);
    ASSERT_TRUE(configure(&m));
    EXPECT_EQ(g.c.cursor, 0);
    EXPECT_EQ(g.c.slope, 0.0f);
    EXPECT_EQ(g.c.segmentStartPosition, 0.5f);  // left as it was
    EXPECT_EQ(g.c.segmentStartValue, 1.0f);
    EXPECT_EQ(ModulatorValue(m, 0, 1000), 0.25);  // opens the first segment again
}

}  // namespace
