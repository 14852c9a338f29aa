#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/signal/signal.h"

namespace {

// A designed and reset filter, released at the end of the scope.
struct Filter {
    QuadratureFilter f{};
    bool designed = false;

    explicit Filter(uint16_t taps) {
        f.window = {WindowHamming, .54};
        f.taps = taps;
        designed = QuadratureDesign(&f);
        if (designed) QuadratureReset(&f);
    }
    ~Filter() { QuadratureRelease(&f); }
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    double c(uint32_t k) const { return f.coefficients[k]; }
    uint32_t writeSlot() const { return static_cast<uint32_t>(f.ring.ringWrite - f.ring.ringBase); }
};

// Runs a signal through a block form in blocks of the given sizes, cycling
// through them; returns the sums.
using BlockForm = std::function<void(QuadratureFilter *, const int16_t *, double *, uint32_t)>;

std::vector<double> RunBlocks(Filter &filter, const std::vector<int16_t> &signal, const std::vector<uint32_t> &blocks,
                              const BlockForm &form) {
    std::vector<double> sums(signal.size());
    size_t done = 0;
    for (size_t b = 0; done < signal.size(); ++b) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blocks[b % blocks.size()], signal.size() - done));
        form(&filter.f, signal.data() + done, sums.data() + done, n);
        done += n;
    }
    return sums;
}

std::vector<double> RunPlain(Filter &filter, const std::vector<int16_t> &signal, const std::vector<uint32_t> &blocks) {
    return RunBlocks(filter, signal, blocks, QuadratureBlockPlain);
}

TEST(QuadratureDesign, RefusesEvenAndOverlongTapCounts) {
    for (uint16_t taps : {0, 2, 4, 510, 512, 32768, 32769, 65535}) {
        Filter filter(taps);  // and releases whatever the refusal left
        EXPECT_FALSE(filter.designed) << taps;
    }
    for (uint16_t taps : {1, 3, 5, 511, 32767}) EXPECT_TRUE(Filter(taps).designed) << taps;
}

TEST(QuadratureDesign, RingsFor511And5Taps) {
    Filter wide(511), narrow(5);
    ASSERT_TRUE(wide.designed && narrow.designed);
    EXPECT_EQ(wide.f.ring.ringBytes, 1024u);
    EXPECT_EQ(narrow.f.ring.ringBytes, 16u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.f.ring.ringBase) % 1024, 0u);
    EXPECT_EQ(wide.f.ring.ringWrite, wide.f.ring.ringBase);
}

// c = [0, -(2/pi) w[1], 0, (2/pi) w[3], 0] with w the 10-point Hamming table.
TEST(QuadratureDesign, FiveTapCoefficients) {
    Filter filter(5);
    ASSERT_TRUE(filter.designed);
    const double twoOverPi = 2 / 3.141592653589793;
    EXPECT_EQ(filter.c(0), 0.0);
    EXPECT_NEAR(filter.c(1), -twoOverPi * .1679, 1e-4);
    EXPECT_DOUBLE_EQ(filter.c(1), -twoOverPi * filter.f.windowTable[1]);
    EXPECT_EQ(filter.c(2), 0.0);
    EXPECT_NEAR(filter.c(3), twoOverPi * .6821, 1e-4);
    EXPECT_DOUBLE_EQ(filter.c(3), twoOverPi * filter.f.windowTable[3]);
    EXPECT_EQ(filter.c(4), 0.0);
}

// 511 taps: offset i from the centre weighs 2/(i pi) times entry 255 + i of
// the 1022-point window for odd i, and 0 for even i.
TEST(QuadratureDesign, LongFilterShape) {
    Filter filter(511);
    ASSERT_TRUE(filter.designed);
    const double *w = filter.f.windowTable;
    EXPECT_NEAR(w[0], .08, 1e-15);
    EXPECT_NEAR(w[255], .5386, 5e-5);
    EXPECT_NEAR(w[510], .99999, 5e-6);
    for (int i = -255; i <= 255; ++i) {
        const double c = filter.c(255 + i);
        if (i % 2 == 0) {
            EXPECT_EQ(c, 0.0) << i;  // exactly: the block form leaves these out
        } else {
            EXPECT_DOUBLE_EQ(c, 2 / (i * 3.141592653589793) * w[255 + i]) << i;
        }
    }
    EXPECT_EQ(filter.c(255), 0.0);
}

class QuadratureTaps : public testing::TestWithParam<uint16_t> {};

// Only cleared slots precede the first sample, whatever it is; a reset clears
// what a previous run left.
TEST_P(QuadratureTaps, FirstSumAfterResetIsZero) {
    Filter filter(GetParam());
    ASSERT_TRUE(filter.designed);
    for (int16_t first : {int16_t{32767}, int16_t{-32768}, int16_t{1}}) {
        std::vector<int16_t> noise(700, -32768);
        RunPlain(filter, noise, {700});
        QuadratureReset(&filter.f);
        double sum = -1;
        QuadratureBlockPlain(&filter.f, &first, &sum, 1);
        EXPECT_EQ(sum, 0.0);
        EXPECT_FALSE(std::signbit(sum));
        EXPECT_EQ(filter.writeSlot(), 1u);
    }
}

// An impulse v at t0 gives v c[N - m] at t0 + m for m = 1..N and nothing
// before or after: the coefficients in reverse order.
TEST_P(QuadratureTaps, ImpulseReturnsTheCoefficientsReversed) {
    const uint16_t taps = GetParam();
    for (int16_t v : {int16_t{-32768}, int16_t{12345}}) {
        Filter filter(taps);
        ASSERT_TRUE(filter.designed);
        const uint32_t t0 = 3;
        std::vector<int16_t> signal(t0 + taps + 40, 0);
        signal[t0] = v;
        const std::vector<double> sums = RunPlain(filter, signal, {uint32_t(signal.size())});
        for (uint32_t t = 0; t <= t0; ++t) EXPECT_EQ(sums[t], 0.0) << t;
        for (uint32_t m = 1; m <= taps; ++m) ASSERT_EQ(sums[t0 + m], v * filter.c(taps - m)) << m;
        for (uint32_t t = t0 + taps + 1; t < sums.size(); ++t) EXPECT_EQ(sums[t], 0.0) << t;
    }
}

std::vector<int16_t> RandomSignal(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-32768, 32767);
    std::vector<int16_t> s(n);
    for (int16_t &x : s) x = static_cast<int16_t>(d(rng));
    return s;
}

// The ring carries over: any split gives the sums of one long block, and
// each of them is the per-sample sum over the N samples before it.
TEST_P(QuadratureTaps, BlockSplitsDoNotMatter) {
    const uint16_t taps = GetParam();
    const std::vector<int16_t> signal = RandomSignal(3000, 11);
    Filter whole(taps), split(taps);
    const std::vector<double> one = RunPlain(whole, signal, {uint32_t(signal.size())});
    EXPECT_EQ(RunPlain(split, signal, {1, 0, 37, 512, 2, 1000, 0, 129}), one);
    EXPECT_EQ(split.writeSlot(), whole.writeSlot());
    for (size_t t : {size_t{0}, size_t{taps} - 1, size_t{taps}, size_t{2999}}) {
        double expected = 0.0;
        for (uint32_t k = 0; k < taps; ++k) {
            const long at = long(t) - taps + k;
            expected = expected + (at < 0 ? 0 : signal[at]) * whole.c(k);
        }
        EXPECT_EQ(one[t], expected) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Taps, QuadratureTaps, testing::Values(5, 511));

// ---- the block form against the per-sample form -----------------------------

struct LanesCase {
    VectorIsa isa;
    uint16_t taps;
};

void PrintTo(const LanesCase &c, std::ostream *os) { *os << "isa " << int(c.isa) << ", " << c.taps << " taps"; }

std::string LanesCaseName(const testing::TestParamInfo<LanesCase> &info) {
    static const char *const names[] = {"Sse2", "Avx2", "Avx512"};
    return std::string(names[info.param.isa]) + "_" + std::to_string(info.param.taps);
}

class QuadratureLanes : public testing::TestWithParam<LanesCase> {
protected:
    void SetUp() override {
        if (!VectorIsaSupported(GetParam().isa)) GTEST_SKIP() << "the processor lacks this instruction set";
    }

    // Feeds the same signal in the same blocks to the per-sample form and to
    // the block form on the case's instruction set; the sums must be the same
    // bits and the two rings must end in the same state.
    // reshape, where given, rewrites both filters' coefficients first.
    void ExpectSameBits(const std::vector<int16_t> &signal, const std::vector<uint32_t> &blocks,
                        const std::function<void(QuadratureFilter &)> &reshape = {}) {
        const LanesCase c = GetParam();
        Filter plain(c.taps), lanes(c.taps);
        ASSERT_TRUE(plain.designed && lanes.designed);
        if (reshape) {
            reshape(plain.f);
            reshape(lanes.f);
            QuadraturePlan(&lanes.f);
        }
        const std::vector<double> expected = RunPlain(plain, signal, blocks);
        const std::vector<double> got =
            RunBlocks(lanes, signal, blocks, [&](QuadratureFilter *f, const int16_t *rear, double *sums, uint32_t n) {
                QuadratureBlockWith(c.isa, f, rear, sums, n);
            });
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            uint64_t a, b;
            std::memcpy(&a, &got[i], 8);
            std::memcpy(&b, &expected[i], 8);
            ASSERT_EQ(a, b) << "sample " << i << ": " << got[i] << " vs " << expected[i];
        }
        EXPECT_EQ(lanes.writeSlot(), plain.writeSlot());
        const uint32_t bytes = plain.f.ring.ringBytes;
        EXPECT_EQ(std::memcmp(lanes.f.ring.ringBase, plain.f.ring.ringBase, bytes), 0);
    }
};

TEST_P(QuadratureLanes, RandomSignalInOddBlocks) {
    ExpectSameBits(RandomSignal(30011, 5), {511, 1, 0, 37, 513, 4099, 1, 0, 255, 7, 1537, 3});
}

TEST_P(QuadratureLanes, SingleFramesAndEmptyBlocks) {
    ExpectSameBits(RandomSignal(1500, 6), {1, 0, 1, 1, 0, 2});
}

// Extreme inputs: the largest products and sums, and signs that cancel.
TEST_P(QuadratureLanes, FullScaleAndAlternatingExtremes) {
    const size_t n = 6000;
    std::vector<int16_t> high(n, 32767), low(n, -32768), alternating(n), bursts(n, 0);
    for (size_t i = 0; i < n; ++i) alternating[i] = i % 2 ? -32768 : 32767;
    for (size_t i = 0; i < n; ++i) bursts[i] = (i / 700) % 2 ? alternating[i] : 0;  // with silences between
    for (const auto *signal : {&high, &low, &alternating, &bursts}) ExpectSameBits(*signal, {512, 97, 4096, 1});
}

// The block form leaves exactly-zero taps out of its sums; with +0.0, -0.0,
// exact cancellations and tiny terms mixed in, the bits must still agree.
TEST_P(QuadratureLanes, ZeroTapsCancellationsAndTinyTerms) {
    const auto reshape = [](QuadratureFilter &f) {
        static const double pattern[] = {1.0, -1.0, -0.0, 0.0, 0.5, 1e-300, -0.5, -0.0, 3.0, -3.0, 0.0};
        for (uint32_t k = 0; k < f.taps; ++k) f.coefficients[k] = pattern[k % 11];
    };
    // runs of 0, 7 and -7, whose sums cancel exactly
    const int16_t levels[] = {0, 7, -7};
    std::vector<int16_t> steps(5000);
    for (size_t i = 0; i < steps.size(); ++i) steps[i] = levels[(i / 13) % 3];
    ExpectSameBits(steps, {512, 3, 1, 777}, reshape);
    ExpectSameBits(RandomSignal(5000, 10), {512, 3, 1, 777}, reshape);
    // all taps zero: every sum is +0.0
    ExpectSameBits(RandomSignal(700, 12), {512, 188}, [](QuadratureFilter &f) {
        for (uint32_t k = 0; k < f.taps; ++k) f.coefficients[k] = k % 2 ? 0.0 : -0.0;
    });
}

// The designed filters' live taps stand two apart in long runs, which the
// block form may take four at a time; with runs broken at irregular places
// (taps zeroed, odd taps made live) grouped and single taps mix in one sum.
TEST_P(QuadratureLanes, BrokenRunsOfLiveTaps) {
    const auto breakRuns = [](QuadratureFilter &f) {
        for (uint32_t k = 0; k < f.taps; ++k) {
            if (k % 7 == 3 || k % 13 == 8) f.coefficients[k] = 0.0;              // a gap in a run
            if (k % 11 == 5) f.coefficients[k] = 0.25 - 0.001 * (k % 17);        // a live odd tap
        }
    };
    ExpectSameBits(RandomSignal(9000, 14), {512, 1, 37, 4099, 0, 3}, breakRuns);
}

// One call far longer than the internal chunks.
TEST_P(QuadratureLanes, OneLongBlock) { ExpectSameBits(RandomSignal(20000, 8), {20000}); }

std::vector<LanesCase> AllLanesCases() {
    std::vector<LanesCase> cases;
    for (uint32_t isa = 0; isa < VectorIsaCount; ++isa)
        for (uint32_t taps : {5u, 511u, 1u, QuadratureLanesTaps, QuadratureLanesTaps + 2})
            cases.push_back({static_cast<VectorIsa>(isa), static_cast<uint16_t>(taps)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Isa, QuadratureLanes, testing::ValuesIn(AllLanesCases()), LanesCaseName);

// QuadratureBlock runs the process's set (the widest the machine has, unless
// QUADFX_ISA lowers it), with the same bits.
TEST(QuadratureBlock, RunsTheChosenSet) {
    const VectorIsa chosen = VectorIsaChosen();
    EXPECT_TRUE(VectorIsaSupported(chosen));
    EXPECT_TRUE(VectorIsaSupported(VectorIsaSse2));
    for (uint32_t isa = VectorIsaWidest() + 1; isa < VectorIsaCount; ++isa)
        EXPECT_FALSE(VectorIsaSupported(static_cast<VectorIsa>(isa))) << isa;
    VectorIsa asked;
    const bool lowered = VectorIsaParse(std::getenv("QUADFX_ISA"), &asked) && asked < VectorIsaWidest();
    EXPECT_EQ(chosen, lowered ? asked : VectorIsaWidest());

    const std::vector<int16_t> signal = RandomSignal(5000, 9);
    const std::vector<uint32_t> blocks = {512, 3, 0, 1000};
    Filter plain(511), fast(511);
    EXPECT_EQ(RunBlocks(fast, signal, blocks, QuadratureBlock), RunPlain(plain, signal, blocks));
    EXPECT_EQ(fast.writeSlot(), plain.writeSlot());
}

}  // namespace
