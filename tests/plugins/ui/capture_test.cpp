// The window's own measurement (VST3, CLAP): the audio thread copies its
// output into a FrameRing, the window's PositionReader measures it. The
// reader gives the file measurement's sums bit for bit (every vector path,
// before and after the ring overran), and a reader racing the writer only
// ever gets whole frames in order.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <thread>

#include "core_on_noise.h"
#include "common/isa/isa.h"
#include "host/matrix/matrix_analysis.h"
#include "plugins/meter/frame_ring.h"
#include "plugins/meter/position_probe.h"
#include "plugins/meter/position_reader.h"

using namespace quadfx;

namespace {

constexpr double Rate = 44100;
constexpr uint32_t Block = 512;

std::vector<int16_t> Samples(const std::vector<float> &v) {
    std::vector<int16_t> s;
    for (float x : v) s.push_back(static_cast<int16_t>(std::lround(x * 32768)));
    return s;
}

// The sums a frame smoothing the file measurement's hops first .. last - 1
// in turn gives, as the reader smooths its own.
struct Smoothed {
    std::array<double, 6> sums{};
    uint32_t hops = 0;
    void Add(const std::vector<std::array<double, 5>> &hopSums, size_t first, size_t last, uint32_t hop,
             double keep) {
        for (size_t k = first; k < last; ++k, ++hops) {
            for (size_t j = 0; j < 5; ++j) sums[j] = sums[j] * keep + hopSums.at(k)[j];
            sums[5] = sums[5] * keep + hop;
        }
    }
};

}  // namespace

// The window opens at stream frame `open`, its timer reads every three
// blocks; then it stalls while more than the ring holds is written, and
// reads on. Before the stall and after it the reader's smoothed sums are
// those of the file measurement (PathMeter on the decoded 16-bit frames)
// over the hops it saw, bit for bit: the 512 frames after the window opens
// and after the gap only fill the decoder's history, so the hops that
// follow are the file's own; the sums before the gap fade over it.
TEST(PositionReader, GivesThePathMetersSumsBeforeAndAfterTheRingOverran) {
    const auto op = LoadOperator("quadorbit", QUADFX_PLUGIN_DIR);
    std::vector<double> values;
    const plugin::PluginDescription about = plugin::DescribePlugin(*op);
    for (const auto &c : about.controls) values.push_back(c.gadget < 0 ? 1.0 : c.defaultValue);  // a 1 s orbit
    const qtest::ui::StereoOutput out = qtest::ui::CoreOnNoise(*op, values, 3, Rate);
    const auto frames = static_cast<uint64_t>(out.left.size());

    PathMeter meter(1, 1470);  // hops of the reader's length at 44.1 kHz
    const std::vector<DecodedFrame> decoded = DecodeAll(Samples(out.left), Samples(out.right));
    meter.Add(decoded.data(), decoded.size());
    const auto &hops = meter.HopSums();

    for (uint32_t isa = 0; isa < VectorIsaCount; ++isa) {
        if (!VectorIsaSupported(static_cast<VectorIsa>(isa))) continue;
        SCOPED_TRACE(VectorIsaName(static_cast<VectorIsa>(isa)));
        const double smoothing = plugin::PositionProbe::MovingSmoothing;
        plugin::PositionReader reader(Rate, smoothing, static_cast<VectorIsa>(isa));
        const uint32_t hop = reader.Hop();
        ASSERT_EQ(hop, 1470u);
        const double keep = std::exp(-static_cast<double>(hop) / (smoothing * Rate));
        plugin::FrameRing ring(Rate);
        const uint64_t capacity = ring.Capacity();
        reader.Take(ring);  // the window opens

        const uint64_t open = 3 * hop - plugin::PositionReader::Warmup;
        const uint64_t stall = open + 20 * hop + 100;
        // Writing resumes where the oldest frame still in the ring begins a
        // hop once the history is filled.
        const uint64_t resumed = (stall + capacity + 10 * hop) / hop * hop - plugin::PositionReader::Warmup;
        const uint64_t wakes = resumed + capacity;
        ASSERT_LT(wakes + 10 * hop, frames);
        Smoothed expected;
        uint64_t at = open;
        uint32_t blocks = 0;
        const auto write = [&](uint64_t to, bool read) {
            for (; at < to; ++blocks) {
                const auto n = static_cast<uint32_t>(std::min<uint64_t>(Block, to - at));
                ring.Write(out.left.data() + at, out.right.data() + at, n);
                at += n;
                if (read && blocks % 3 == 2) reader.Take(ring);
            }
            if (read) reader.Take(ring);
        };
        write(stall, true);
        expected.Add(hops, (open + plugin::PositionReader::Warmup) / hop, stall / hop, hop, keep);
        uint32_t serial = 0;
        std::array<double, 5> sums = reader.SumsPerFrame(&serial);
        ASSERT_EQ(serial, expected.hops);
        for (size_t j = 0; j < 5; ++j)
            EXPECT_EQ(std::bit_cast<uint64_t>(sums[j]), std::bit_cast<uint64_t>(expected.sums[j] / expected.sums[5]))
                << "before the stall, sum " << j;

        write(wakes, false);  // the window's timer stalls
        reader.Take(ring);    // and wakes
        write(frames, true);
        // Faded over the frames from the last hop summed to the next.
        for (double &sum : expected.sums)
            sum *= std::exp(-static_cast<double>(resumed + plugin::PositionReader::Warmup - stall / hop * hop) /
                            (smoothing * Rate));
        expected.Add(hops, (resumed + plugin::PositionReader::Warmup) / hop, frames / hop, hop, keep);
        sums = reader.SumsPerFrame(&serial);
        ASSERT_EQ(serial, expected.hops);
        for (size_t j = 0; j < 5; ++j)
            EXPECT_EQ(std::bit_cast<uint64_t>(sums[j]), std::bit_cast<uint64_t>(expected.sums[j] / expected.sums[5]))
                << "after the stall, sum " << j;
        EXPECT_TRUE(reader.Position());
    }
}

// A writer at full speed against a reader that now and then sleeps: the
// ring overruns again and again and the writer overwrites frames the reader
// is copying; every frame the reader gets is whole, where the stream puts
// it, and later than the last it got.
TEST(FrameRing, AReaderRacingTheWriterGetsOnlyWholeFramesInOrder) {
    plugin::FrameRing ring(Rate);
    // Frame f carries f: its low 16 bits in Lt, the next in Rt.
    constexpr uint64_t Frames = 1u << 24;
    const auto lowOf = [](uint64_t f) { return static_cast<int16_t>(f & 0xFFFF); };
    const auto highOf = [](uint64_t f) { return static_cast<int16_t>((f >> 16) & 0xFFFF); };
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> lt(4096), rt(4096);
        uint64_t at = 0;
        for (uint32_t k = 0; at < Frames; ++k) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(1 + (k * 2654435761u) % 4096, Frames - at));
            for (uint32_t i = 0; i < n; ++i) {
                lt[i] = lowOf(at + i) / 32768.0f;
                rt[i] = highOf(at + i) / 32768.0f;
            }
            ring.Write(lt.data(), rt.data(), n);
            at += n;
        }
        done = true;
    });
    std::vector<int16_t> frames(2 * 8192);
    uint64_t next = 0, got = 0, gaps = 0, wrong = 0;
    for (uint32_t k = 0; !done.load() || next < ring.Written(); ++k) {
        const plugin::FrameRun run = ring.Read(next, frames.data(), 8192);
        if (run.first < next) ++wrong;
        gaps += run.first != next;
        for (uint32_t i = 0; i < run.count; ++i)
            wrong += frames[2 * i] != lowOf(run.first + i) || frames[2 * i + 1] != highOf(run.first + i);
        got += run.count;
        next = run.first + run.count;
        if (k % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    writer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(next, Frames);  // the last frames are read
    EXPECT_GT(gaps, 0u);      // and the reader did fall behind
    EXPECT_GT(got, 0u);
}

// Every vector path stores each sample as the nearest 16-bit step (ties to
// even), saturated to the range, and what no output holds (NaN, infinities,
// 96 dB beyond full scale) as -32768, whatever the runs' lengths and where
// they fall in the ring (across its end too).
TEST(FrameRing, EveryVectorPathStoresTheNearestStep) {
    std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 60000.0f, 1e30f, -1e30f, NAN, INFINITY, -INFINITY,
                                 0.5f / 32768, 1.5f / 32768, 2.5f / 32768, -0.5f / 32768, -1.5f / 32768,
                                 32767.5f / 32768, -32768.5f / 32768, 32766.5f / 32768, 1e-42f,
                                 std::nextafter(0.5f, 0.0f) / 32768};
    for (uint32_t k = 0; values.size() < 3000; ++k)
        values.push_back(static_cast<float>(std::sin(0.37 * k) * 1.2));  // steps and between them
    const auto expected = [](float x) -> int16_t {
        if (!(std::fabs(static_cast<double>(x) * 32768) < 2147483648.0)) return -32768;
        return static_cast<int16_t>(std::nearbyint(std::clamp(static_cast<double>(x) * 32768, -32768.0, 32767.0)));
    };
    std::vector<float> reversed(values.rbegin(), values.rend());
    for (uint32_t isa = 0; isa < VectorIsaCount; ++isa) {
        if (!VectorIsaSupported(static_cast<VectorIsa>(isa))) continue;
        SCOPED_TRACE(VectorIsaName(static_cast<VectorIsa>(isa)));
        plugin::FrameRing ring(Rate, static_cast<VectorIsa>(isa));
        // Up to just before the ring's end, then runs of every length across it.
        std::vector<float> filler(ring.Capacity() - 40, 0.25f);
        ring.Write(filler.data(), filler.data(), static_cast<uint32_t>(filler.size()));
        uint32_t at = 0;
        for (uint32_t n = 1; at + n <= values.size(); at += n, n = n % 37 + 1)
            ring.Write(values.data() + at, reversed.data() + at, n);
        std::vector<int16_t> frames(2 * at);
        const plugin::FrameRun run = ring.Read(filler.size(), frames.data(), at);
        ASSERT_EQ(run.first, filler.size());
        ASSERT_EQ(run.count, at);
        for (uint32_t i = 0; i < at; ++i) {
            ASSERT_EQ(frames[2 * i], expected(values[i])) << "frame " << i << ": " << values[i];
            ASSERT_EQ(frames[2 * i + 1], expected(reversed[i])) << "frame " << i << ": " << reversed[i];
        }
    }
}
