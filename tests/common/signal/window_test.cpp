#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "common/signal/signal.h"

namespace {

struct FreeTable {
    void operator()(double *p) const { std::free(p); }
};
using Table = std::unique_ptr<double, FreeTable>;

Table Make(uint16_t count, uint8_t kind, double parameter = 0) {
    return Table(MakeWindow(count, kind, &parameter));
}

std::vector<double> Entries(uint16_t count, uint8_t kind, double parameter = 0) {
    Table t = Make(count, kind, parameter);
    return std::vector<double>(t.get(), t.get() + count);
}

TEST(Window, CountsZeroOneAndTwoIgnoreTheKind) {
    for (unsigned kind = 0; kind < 13; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_NE(Make(0, kind), nullptr);  // an empty table, but a table
        EXPECT_EQ(Entries(1, kind), std::vector<double>({1.0}));
        EXPECT_EQ(Entries(2, kind), std::vector<double>({.5, .5}));
    }
}

struct ExactCase {
    uint8_t kind;
    uint16_t count;
    std::vector<double> entries;
};

void PrintTo(const ExactCase &c, std::ostream *os) { *os << "kind " << int(c.kind) << ", count " << c.count; }

class WindowExamples : public testing::TestWithParam<ExactCase> {};

TEST_P(WindowExamples, MatchTheWorkedValues) {
    const ExactCase &c = GetParam();
    const std::vector<double> got = Entries(c.count, c.kind);
    ASSERT_EQ(got.size(), c.entries.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.entries[i], 1e-4) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WindowExamples,
    testing::Values(ExactCase{WindowTriangle, 8, {0, .25, .5, .75, .75, .5, .25, 0}},
                    ExactCase{WindowHalfRamp, 8, {.5, .625, .75, .875, .875, .75, .625, .5}},
                    ExactCase{WindowHamming, 10,
                              {.0800, .1679, .3979, .6821, .9121, .9121, .6821, .3979, .1679, .0800}},
                    ExactCase{WindowRectangle, 5, {1, 1, 1, 1, 1}},
                    ExactCase{WindowParabola, 8, {0, .4375, .75, .9375, 1, .9375, .75, .4375}},
                    ExactCase{WindowParabola, 7, {0, 5.0 / 9, 8.0 / 9, 1, 8.0 / 9, 5.0 / 9, 0}}));

// The rising half of the 1022-point table is the one the 511-tap filter uses.
TEST(Window, Hamming1022) {
    const std::vector<double> w = Entries(1022, WindowHamming);
    EXPECT_NEAR(w[0], .08, 1e-15);
    EXPECT_NEAR(w[255], .5386, 5e-5);
    EXPECT_NEAR(w[510], .99999, 5e-6);
    EXPECT_LT(w[510], 1.0);
    EXPECT_EQ(w[511], w[510]);
    EXPECT_EQ(w[1021], w[0]);
}

// Every formula of the symmetric kinds, written out independently, over the
// first half of an even count; the second half mirrors the first exactly.
TEST(Window, SymmetricKindsFollowTheirFormulas) {
    const uint16_t count = 16;
    const double n = count, b = 3.141592654 / n, beta = 3.5;
    auto series = [](double x) {
        double sum = 0, fact = 1;
        for (int m = 1; m <= 11; ++m) {
            fact *= m;
            sum += std::pow(x / 2, m) / fact;
        }
        return sum;
    };
    const std::vector<std::function<double(double)>> formulas = {
        [&](double i) { return 2 * i / n; },
        [&](double i) { return .42 - .5 * std::cos(2 * b * i) + .08 * std::cos(4 * b * i); },
        [&](double i) { return i / n + .5; },
        [&](double i) { return std::sin(b * i); },
        [&](double i) { return std::sin(b * i) * std::sin(b * i); },
        [&](double i) { return std::sqrt(std::sin(b * i)); },
        [&](double i) { return .54 - .46 * std::cos(2 * b * i); },
        [&](double i) { return .5 - .5 * std::cos(2 * b * i); },
        [&](double i) { return series(2 * beta * std::sqrt(i / n - (i / n) * (i / n))) / series(beta); },
    };
    for (uint8_t kind = 0; kind < formulas.size(); ++kind) {
        SCOPED_TRACE(int(kind));
        const std::vector<double> w = Entries(count, kind, beta);
        for (uint16_t i = 0; i < count / 2; ++i) {
            EXPECT_NEAR(w[i], formulas[kind](i), 1e-12) << "entry " << i;
            EXPECT_EQ(w[count - 1 - i], w[i]) << "entry " << i;
        }
    }
}

// The parameter matters only to the series-ratio kind; the others do not even
// read it, so a null pointer is fine for them.
TEST(Window, OnlySeriesRatioReadsTheParameter) {
    for (uint8_t kind = 0; kind <= WindowParabola; ++kind) {
        SCOPED_TRACE(int(kind));
        if (kind == WindowSeriesRatio) {
            EXPECT_NE(Entries(12, kind, 2.0), Entries(12, kind, 6.0));
            continue;
        }
        Table unread(MakeWindow(12, kind, nullptr));
        EXPECT_EQ(Entries(12, kind, 2.0), std::vector<double>(unread.get(), unread.get() + 12));
        EXPECT_EQ(Entries(12, kind, 2.0), Entries(12, kind, 6.0));
    }
}

// Odd counts leave no entry to chance: the middle entry of kinds 0..8 and
// the outer entries of kind 10 take their formula's value.
TEST(Window, OddCountsAreFullyDefined) {
    const uint16_t count = 9;
    const double b = 3.141592654 / count;
    const std::vector<double> hamming = Entries(count, WindowHamming);
    EXPECT_DOUBLE_EQ(hamming[4], .54 - .46 * std::cos(2 * b * 4));
    const std::vector<double> triangle = Entries(count, WindowTriangle);
    EXPECT_DOUBLE_EQ(triangle[4], 8.0 / 9);
    const std::vector<double> parabola = Entries(count, WindowParabola);
    EXPECT_EQ(parabola[0], 0.0);
    EXPECT_EQ(parabola[8], 0.0);
    EXPECT_EQ(parabola[4], 1.0);
    for (uint8_t kind = 0; kind < 13; ++kind) {
        for (uint16_t odd : {3, 9, 1021}) {
            const std::vector<double> w = Entries(odd, kind, 2.0);
            for (uint16_t i = 0; i < odd; ++i) ASSERT_TRUE(std::isfinite(w[i])) << int(kind) << " " << odd << " " << i;
        }
    }
}

// A zero parameter would make the series ratio 0/0; the table takes the
// ratio's limit, 2 sqrt(x - x^2), as does a missing parameter.
TEST(Window, SeriesRatioWithZeroParameterStaysFinite) {
    const uint16_t count = 10;
    const std::vector<double> w = Entries(count, WindowSeriesRatio, 0.0);
    Table missing(MakeWindow(count, WindowSeriesRatio, nullptr));
    for (uint16_t i = 0; i < count / 2; ++i) {
        const double x = i / double(count);
        EXPECT_DOUBLE_EQ(w[i], 2 * std::sqrt(x - x * x)) << i;
        EXPECT_EQ(missing.get()[i], w[i]) << i;
    }
    // and it is where small parameters are heading
    const std::vector<double> tiny = Entries(count, WindowSeriesRatio, 1e-6);
    for (uint16_t i = 0; i < count; ++i) EXPECT_NEAR(tiny[i], w[i], 1e-6) << i;
}

TEST(Window, UnknownKindsAreZeroFilled) {
    for (uint8_t kind : {11, 12, 200, 255}) EXPECT_EQ(Entries(6, kind), std::vector<double>(6, 0.0)) << int(kind);
}

}  // namespace
