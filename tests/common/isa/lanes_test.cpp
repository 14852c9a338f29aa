// The vector kit: every lane form of a helper gives, lane by lane, what the
// one-value form gives (the fast forms' bit-identity rests on it), and the
// transposes turn W x W.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/isa/lanes.h"

namespace {

// Values at and past the edges of the 16-bit range, signed zeros, NaN.
const double kEdges[] = {0.0,      -0.0,     0.49,     -0.99,    32766.99, 32767.0,  32767.5,
                         32768.0,  -32768.0, -32768.5, -32769.0, 1e300,    -1e300,
                         std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()};
constexpr size_t kEdgeCount = sizeof kEdges / sizeof kEdges[0];

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <uint32_t W>
void ExpectLanesMatchOneValue() {
    using L = isa::Lanes<W>;
    for (size_t first = 0; first + W <= kEdgeCount; ++first) {
        const auto d = isa::Load<typename L::Doubles>(kEdges + first);
        const auto clamped = isa::Saturate16(d);
        const auto samples = isa::ToSample(d);
        const auto back = isa::ToDouble(samples);
        for (uint32_t j = 0; j < W; ++j) {
            const double v = kEdges[first + j];
            EXPECT_TRUE(SameBits(clamped[j], isa::Saturate16(v))) << W << " lanes, " << v;
            if (std::isnan(v)) continue;  // converting NaN to an integer has no one-value meaning
            EXPECT_EQ(samples[j], isa::ToSample(v)) << W << " lanes, " << v;
            EXPECT_TRUE(SameBits(back[j], isa::ToDouble(isa::ToSample(v)))) << W << " lanes, " << v;
        }
    }
}

TEST(Lanes, EveryWidthGivesTheOneValueForm) {
    ExpectLanesMatchOneValue<2>();
    ExpectLanesMatchOneValue<4>();
    ExpectLanesMatchOneValue<8>();
    EXPECT_EQ(isa::ToSample(32767.9), 32767);
    EXPECT_EQ(isa::ToSample(-32768.9), -32768);
    EXPECT_EQ(isa::ToSample(-1.9), -1);  // toward zero
}

template <uint32_t W>
void ExpectTranspose() {
    using D = typename isa::Lanes<W>::Doubles;
    D r[W];
    for (uint32_t j = 0; j < W; ++j)
        for (uint32_t i = 0; i < W; ++i) r[j][i] = 10.0 * j + i;
    isa::Transpose(r);
    for (uint32_t j = 0; j < W; ++j)
        for (uint32_t i = 0; i < W; ++i) EXPECT_EQ(r[j][i], 10.0 * i + j) << W << " x " << W;
}

TEST(Lanes, TransposeTurnsTheSquare) {
    ExpectTranspose<2>();
    ExpectTranspose<4>();
    ExpectTranspose<8>();
}

// The phase shifter broadcasts its coefficients bit for bit; the older lane
// forms splat as +0.0 + value, which they keep.
TEST(Lanes, BroadcastKeepsNegativeZeroAndSplatDoesNot) {
    using D = isa::Lanes<4>::Doubles;
    EXPECT_TRUE(std::signbit(isa::Broadcast<D>(-0.0)[3]));
    EXPECT_FALSE(std::signbit(isa::Splat<D>(-0.0)[3]));
    EXPECT_EQ(isa::Broadcast<D>(1.5)[0], 1.5);
}

}  // namespace
