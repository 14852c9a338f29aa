// The four moving panners: the generator texts their set-ups write, byte
// for byte, and where their paths start, pass and end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/ops/panners/live_instance.h"

namespace {

using qtest::GadgetValues;
using qtest::Point;

// A text field as it must stand in the block: the text, then zero bytes.
template <size_t N>
void ExpectField(const char (&field)[N], const std::string &text) {
    // The text must be shorter than the field so that at least one zero byte follows it. The
    // comparison then covers all N bytes, so leftovers after the terminator fail too, which a
    // plain string comparison would miss.
    ASSERT_LT(text.size(), N);
    char expected[N] = {};
    std::memcpy(expected, text.data(), text.size());
    EXPECT_EQ(std::string(field, N), std::string(expected, N)) << "want \"" << text << "\"";
}

// One set-up and what initialisation must write for it: the waveform shared by both axes, then the
// rate and phase texts of x and of y. Gadgets that are not listed keep their defaults.
struct TextCase {
    std::string name;
    GadgetValues gadgets;
    uint16_t waveform;
    std::string rateX, phaseX, rateY, phaseY;
};

// GoogleTest finds this through the parameter's namespace and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const TextCase &c, std::ostream *os) { *os << qtest::CaseName(c.name, c.gadgets); }

class MotionTexts : public testing::TestWithParam<TextCase> {};

TEST_P(MotionTexts, WrittenIntoBothBlocks) {
    const TextCase c = GetParam();
    qtest::WithLiveInstance(c.name, c.gadgets, 96000, 48000, [&](PannerState &s) {
        // Index 0 is the x axis and index 1 the y axis. The blocks belong to the live instance, so
        // these pointers are used only inside the callback.
        const PeriodicConfig *blocks[2] = {static_cast<const PeriodicConfig *>(s.modulators[0].config),
                                           static_cast<const PeriodicConfig *>(s.modulators[1].config)};
        for (unsigned axis = 0; axis < 2; ++axis) {
            EXPECT_EQ(s.modulators[axis].kind, Periodic);
            EXPECT_EQ(s.modulators[axis].span, 96000u);
            EXPECT_EQ(s.modulators[axis].sampleRate, 48000u);
            // A fatal assertion here leaves just the lambda, so WithLiveInstance still runs the
            // exit action and restores the gadgets.
            ASSERT_NE(blocks[axis], nullptr);
            EXPECT_EQ(blocks[axis]->waveform, c.waveform);
        }
        ExpectField(blocks[0]->rateText, c.rateX);
        ExpectField(blocks[0]->phaseText, c.phaseX);
        ExpectField(blocks[1]->rateText, c.rateY);
        ExpectField(blocks[1]->phaseText, c.phaseY);
        EXPECT_EQ(s.shifter.taps, PannerLongTaps);
        EXPECT_EQ(s.shifter.window.kind, static_cast<uint32_t>(WindowHamming));
        EXPECT_EQ(s.shifter.window.parameter, .54);
        // Random motion covers the unit square exactly, from 0 over a range of 1. The sine paths
        // use a circle about the centre that reaches beyond the square, and PositionAt clamps the
        // excess.
        if (c.waveform == SRnd) {
            EXPECT_EQ(s.xStart, 0.0);
            EXPECT_EQ(s.xRange, 1.0);
            EXPECT_EQ(s.yStart, 0.0);
            EXPECT_EQ(s.yRange, 1.0);
        } else {
            // With r = sin(pi / 4), about 0.707, the start is about -0.207 and the range about
            // 1.414. The range is written as a difference of the two ends because EXPECT_EQ is
            // exact and 2 * r could round differently.
            const double r = PannerRadius();
            EXPECT_EQ(s.xStart, 0.5 - r);
            EXPECT_EQ(s.xRange, (0.5 + r) - (0.5 - r));
            EXPECT_EQ(s.yStart, 0.5 - r);
            EXPECT_EQ(s.yRange, (0.5 + r) - (0.5 - r));
        }
    });
}

// Being a std::string, it also makes each "text" + kDeg below a string concatenation, and it keeps
// the hex escape apart from characters that could extend it.
const std::string kDeg = "\xB0";  // the degree sign: one byte

// For quadsweep the rate is the arc as a fraction of a turn: from 0 to 90 degrees gives 90 / 360 =
// 0.25, and from 270 to 90 wraps to 180 degrees, so 0.5. Equal angles mean a full turn, 1.0, not
// an empty arc. Gadget 1 changes the phases but not the arc's length: 359 to 0 is one degree,
// 0.002778, either way.
INSTANTIATE_TEST_SUITE_P(
    Setups, MotionTexts,
    testing::Values(
        TextCase{"quadorbit", {{1, 0}, {2, 2}}, Sin, "0.500000 Hz", "180.000000 " + kDeg, "0.500000 Hz", "270.0 " + kDeg},
        TextCase{"quadorbit", {}, Sin, "0.200000 Hz", "180.000000 " + kDeg, "0.200000 Hz", "270.0 " + kDeg},
        TextCase{"quadorbit", {{1, 1}, {2, 0}}, Sin, "0.100000 Hz", "0.000000 " + kDeg, "0.100000 Hz", "270.0 " + kDeg},
        TextCase{"quadorbit", {{2, 3}}, Sin, "1.000000 Hz", "180.000000 " + kDeg, "1.000000 Hz", "270.0 " + kDeg},
        TextCase{"quadlemniscate", {{2, 3}}, Sin, "2.000000 Hz", "0.000000 " + kDeg, "1.000000 Hz", "270.0 " + kDeg},
        TextCase{"quadlemniscate", {{1, 1}, {2, 0}}, Sin, "0.200000 Hz", "180.000000 " + kDeg, "0.100000 Hz",
                 "270.0 " + kDeg},
        TextCase{"quadsweep", {{1, 1}, {2, 0}, {3, 90}}, Sin, "0.250000 rpts", "0.000000 " + kDeg, "0.250000 rpts",
                 "270.000000 " + kDeg},
        TextCase{"quadsweep", {}, Sin, "0.250000 rpts", "540.000000 " + kDeg, "0.250000 rpts", "630.000000 " + kDeg},
        TextCase{"quadsweep", {{1, 1}, {2, 45}, {3, 45}}, Sin, "1.000000 rpts", "45.000000 " + kDeg, "1.000000 rpts",
                 "315.000000 " + kDeg},
        TextCase{"quadsweep", {{1, 0}, {2, 45}, {3, 45}}, Sin, "1.000000 rpts", "495.000000 " + kDeg,
                 "1.000000 rpts", "585.000000 " + kDeg},
        TextCase{"quadsweep", {{1, 1}, {2, 270}, {3, 90}}, Sin, "0.500000 rpts", "270.000000 " + kDeg,
                 "0.500000 rpts", "540.000000 " + kDeg},
        TextCase{"quadsweep", {{1, 0}, {2, 359}, {3, 0}}, Sin, "0.002778 rpts", "181.000000 " + kDeg,
                 "0.002778 rpts", "271.000000 " + kDeg},
        TextCase{"quadsweep", {{1, 1}, {2, 359}, {3, 0}}, Sin, "0.002778 rpts", "359.000000 " + kDeg,
                 "0.002778 rpts", "629.000000 " + kDeg},
        TextCase{"quadwander", {{1, 3}}, SRnd, "10.000000 Hz", "0 " + kDeg, "10.000000 Hz", "0 " + kDeg},
        TextCase{"quadwander", {}, SRnd, "1.000000 Hz", "0 " + kDeg, "1.000000 Hz", "0 " + kDeg}));

TEST(MotionTexts, DegreeSignIsOneByte) {
    qtest::WithLiveInstance("quadorbit", {}, 1000, 48000, [](PannerState &s) {
        const auto *y = static_cast<const PeriodicConfig *>(s.modulators[1].config);
        ASSERT_NE(y, nullptr);
        // "270.0 " takes six bytes, so the sign sits at index 6 and the length is 7. A UTF-8
        // degree sign would take two bytes and give 8. The cast below is needed because plain char
        // may be signed, making 0xB0 negative.
        EXPECT_EQ(std::strlen(y->phaseText), 7u);
        EXPECT_EQ(static_cast<unsigned char>(y->phaseText[6]), 0xB0);
    });
}

// Points a periodic path passes: at index, the source is at (x, y).
struct Stop {
    // In samples from the start of the span, and below the span in each case here.
    uint32_t index;
    Point at;
};

// A set-up, the length of its span in samples, and the points to check along it. The span matters
// most to quadsweep, whose arc is stretched over it, while the paths with a rate in Hz keep their
// pace.
struct PathCase {
    std::string name;
    GadgetValues gadgets;
    uint32_t span;
    std::vector<Stop> stops;
};

void PrintTo(const PathCase &c, std::ostream *os) {
    *os << qtest::CaseName(c.name, c.gadgets) << ", span " << c.span << ", " << c.stops.size() << " stops";
}

class MotionPaths : public testing::TestWithParam<PathCase> {};

TEST_P(MotionPaths, PassTheirPoints) {
    const PathCase c = GetParam();
    qtest::WithLiveInstance(c.name, c.gadgets, c.span, 48000, [&](PannerState &s) {
        for (const Stop &stop : c.stops) {
            // The tolerance also covers arcs that stop one sample early. A full turn over 100000
            // samples misses its end by about 2 * pi * 0.707 / 100000, or 0.000044, well below
            // 0.001.
            const Point p = qtest::PositionAt(s, stop.index);
            // The phases are read back with four decimals of a radian.
            EXPECT_NEAR(p.x, stop.at.x, 1e-3) << "index " << stop.index;
            EXPECT_NEAR(p.y, stop.at.y, 1e-3) << "index " << stop.index;
        }
    });
}

// At 48000 Hz: 0.2 Hz is 240000 samples per turn, 0.5 Hz 96000.
constexpr uint32_t kTen = 480000;  // ten seconds
// y grows towards the rear. The circle itself would pass these edge points at about -0.207 or
// 1.207, and clamping brings it to 0 or 1.
constexpr Point kFront = {0.5, 0}, kLeft = {0, 0.5}, kRight = {1, 0.5}, kRear = {0.5, 1}, kCentre = {0.5, 0.5};

// In the default figure of eight x runs at twice the rate of y. At index 30000 y has made an
// eighth of its 240000-sample turn, giving 0.5 - 0.707 * 0.707 = 0, while x has made a quarter of
// its own and is clamped to 1, hence the corner (1, 0).
INSTANTIATE_TEST_SUITE_P(
    Paths, MotionPaths,
    testing::Values(
        // Circles from front centre: left first, or right first.
        PathCase{"quadorbit", {}, kTen, {{0, kFront}, {60000, kLeft}, {120000, kRear}, {180000, kRight}, {240000, kFront}}},
        PathCase{"quadorbit", {{1, 1}, {2, 2}}, kTen, {{0, kFront}, {24000, kRight}, {48000, kRear}, {72000, kLeft}}},
        // The circle of radius sin(pi / 4) meets the square at its corners.
        PathCase{"quadorbit", {}, kTen, {{30000, {0, 0}}, {90000, {0, 1}}}},
        // Figures of eight: front loop to one side first, crossing at the centre.
        PathCase{"quadlemniscate", {}, kTen, {{0, kFront}, {30000, {1, 0}}, {60000, kCentre}, {90000, {0, 1}},
                                               {120000, kRear}, {180000, kCentre}, {240000, kFront}}},
        PathCase{"quadlemniscate", {{1, 1}}, kTen, {{0, kFront}, {30000, {0, 0}}, {60000, kCentre}, {90000, {1, 1}}}},
        // Arcs over the span, ending a step short of the end angle.
        PathCase{"quadsweep", {{1, 1}, {2, 0}, {3, 90}}, 100000, {{0, kFront}, {99999, kRight}}},
        PathCase{"quadsweep", {}, 100000, {{0, kFront}, {99999, kLeft}}},
        PathCase{"quadsweep", {{1, 1}, {2, 90}, {3, 180}}, 100000, {{0, kRight}, {99999, kRear}}},
        PathCase{"quadsweep", {{1, 0}, {2, 90}, {3, 180}}, 100000, {{0, kRight}, {99999, kFront}}},
        PathCase{"quadsweep", {{1, 1}, {2, 0}, {3, 0}}, 100000, {{0, kFront}, {25000, kRight}, {50000, kRear},
                                                                 {75000, kLeft}, {99999, kFront}}},
        PathCase{"quadsweep", {{1, 0}, {2, 180}, {3, 270}}, 100000, {{0, kRear}, {99999, kRight}}}));

// quadwander's draws: both generators seed from the shared sequence in the
// order x, x, y, y, and draw alternately x, y when their glides end.
TEST(Quadwander, GlidesBetweenTheDrawsInTurn) {
    const uint32_t hold = 48000 / 10;  // entry 3: 10 Hz at 48000 Hz
    // Seeding twice with one value replays the sequence: the first pass predicts the draws, the
    // second lets the generators make them. No other draw may come between the second seeding and
    // the initialisation, or all the predictions shift.
    std::srand(4242);
    double draws[6];
    for (double &d : draws) d = RandomDraw15() / 32767.0;  // the generators' own draw
    const double heldX = draws[0], targetX = draws[1], heldY = draws[2], targetY = draws[3];
    std::srand(4242);
    qtest::WithLiveInstance("quadwander", {{1, 3}}, 48000, 48000, [&](PannerState &s) {
        // A glide has already taken its first step at index 0. With hold = 4800 this is 1 - 4799 /
        // 4800, or 1 / 4800 of the way from the held value to the target.
        const double first = 1 - static_cast<double>(hold - 1) / hold;
        Point p = qtest::PositionAt(s, 0);
        EXPECT_DOUBLE_EQ(p.x, heldX + first * (targetX - heldX));
        EXPECT_DOUBLE_EQ(p.y, heldY + first * (targetY - heldY));
        // Each index is evaluated once and in order, as in a real run, and p ends up holding the
        // position at 4799, the last step of the glide.
        for (uint32_t i = 1; i < hold; ++i) p = qtest::PositionAt(s, i);
        EXPECT_NEAR(p.x, targetX, 1e-15);  // each glide reaches its target
        EXPECT_NEAR(p.y, targetY, 1e-15);
        p = qtest::PositionAt(s, hold);  // the next draws: x's, then y's
        EXPECT_NEAR(p.x, targetX, 1e-15);
        EXPECT_NEAR(p.y, targetY, 1e-15);
        // The old targets are now the held values, and the new glide is one step along. x heads
        // for draws[4] and y for draws[5] because PositionAt evaluates x first, so swapping that
        // order would swap the two.
        p = qtest::PositionAt(s, hold + 1);
        EXPECT_DOUBLE_EQ(p.x, targetX + first * (draws[4] - targetX));
        EXPECT_DOUBLE_EQ(p.y, targetY + first * (draws[5] - targetY));
    });
}

}  // namespace
