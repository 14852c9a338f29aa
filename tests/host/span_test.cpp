// The span: the OperatorCall fields that make an instance count exactly the
// span's frames, and the --span bounds.
#include <gtest/gtest.h>

#include "common/frame/frame.h"
#include "host/quadfx/quadfx.h"
#include "tests/host/support.h"

namespace {

using quadfx::ChooseSpan;

// The first length at which spanLength = frames, spanRate = rate counts one
// sample short.
uint32_t FirstNaiveMiss(uint32_t rate) {
    for (uint32_t frames = 1; frames < 10000000; ++frames)
        if (SpanSamples(frames, rate, rate) == frames - 1) return frames;
    return 0;
}

TEST(SpanChoice, ExactWhereTheNaiveChoiceFallsShort) {
    for (uint32_t rate : {8000u, 22050u, 44100u, 48000u}) {
        const uint32_t frames = FirstNaiveMiss(rate);
        ASSERT_NE(frames, 0u) << rate;
        const auto t = ChooseSpan(frames, rate);
        ASSERT_TRUE(t) << rate;
        EXPECT_EQ(SpanSamples(t->spanLength, t->spanRate, rate), frames) << rate;
    }
}

TEST(SpanChoice, ExactOverWholeRangesAndAtTheLimit) {
    struct Range {
        uint64_t from, to;
    };
    const Range ranges[] = {{0, 20000}, {4294967295ull - 3000, 4294967295ull}, {1ull << 31, (1ull << 31) + 2000}};
    for (uint32_t rate : {1u, 1000u, 11025u, 44100u, 48000u, 65535u})
        for (const Range &r : ranges)
            for (uint64_t frames = r.from; frames <= r.to; ++frames) {
                const auto t = ChooseSpan(frames, rate);
                ASSERT_TRUE(t) << frames << " at " << rate;
                ASSERT_EQ(SpanSamples(t->spanLength, t->spanRate, rate), frames) << frames << " at " << rate;
            }
    EXPECT_FALSE(ChooseSpan(4294967296ull, 44100));
}

// End to end: a file of the first length the naive choice misses comes out
// whole. The last frame would be silence if the instance counted one short.
TEST(SpanChoice, WholeFileProcessedAtANaiveMiss) {
    const uint32_t frames = FirstNaiveMiss(44100);
    hosttest::ScratchDir dir;
    std::vector<int16_t> samples(frames * 2, 1000);
    hosttest::WriteShorts(dir / "in.wav", samples, 2, 44100);
    const auto run = hosttest::Quadfx({"process", "quadspread", dir / "in.wav", dir / "out.wav",
                                       "--set", "1=0", "--block", "4"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = hosttest::ReadSound(dir / "out.wav");
    ASSERT_EQ(out.frames(), frames);
    EXPECT_EQ(out.samples, samples);
}

struct SpanCase {
    const char *text;
    uint64_t start, end;  // at 100 Hz over 1000 frames
};

TEST(SpanBounds, SecondsAndSamples) {
    const SpanCase cases[] = {
        {"1:2", 100, 200},      {"0.015:0.5", 2, 50},  {"250smp:", 250, 1000},
        {":3.5", 0, 350},       {"5smp:6smp", 5, 6},   {":", 0, 1000},
        {"9.99:10", 999, 1000},
    };
    for (const SpanCase &c : cases) {
        const auto r = quadfx::ParseSpan(c.text, 100, 1000);
        EXPECT_EQ(r.start, c.start) << c.text;
        EXPECT_EQ(r.end, c.end) << c.text;
    }
}

TEST(SpanBounds, RefusedAsUsageErrors) {
    for (const char *text : {"2:1", "1:1", "1", "1:2x", "a:b", "-1:2", "0:10.01", "0:1001smp", "1.5smp:2",
                             "s:2", "smp:2"}) {
        try {
            quadfx::ParseSpan(text, 100, 1000);
            ADD_FAILURE() << text << " accepted";
        } catch (const quadfx::HostError &e) {
            EXPECT_EQ(e.status, quadfx::ExitUsage) << text;
        }
    }
}

}  // namespace
