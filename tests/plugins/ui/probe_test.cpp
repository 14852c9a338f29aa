// The audio side's position probe: it reads what PathMeter reads from the
// same output, every vector path and every cut into blocks give the same
// bits, it is quiet about silence, its block never allocates, locks
// or calls the system, and a reader never sees half a publication; the
// window's level meters read each channel's level.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <thread>

#include "../audio_thread_watch.h"
#include "core_on_noise.h"
#include "tests/support/heap_watch.h"
#include "host/monitor/monitor.h"
#include "plugins/core/value_text.h"
#include "common/isa/isa.h"
#include "plugins/meter/frame_ring.h"
#include "plugins/meter/level_meter.h"
#include "plugins/meter/position_probe.h"

using namespace quadfx;

namespace {

constexpr double Rate = 44100;

std::vector<double> Values(const plugin::PluginDescription &about, const std::vector<std::string> &sets) {
    std::vector<double> values;
    for (const auto &c : about.controls) values.push_back(c.defaultValue);
    for (const std::string &s : sets) {
        const size_t eq = s.find('=');
        const int i = plugin::FindControl(about, s.substr(0, eq));
        values.at(i) = plugin::ValueOfText(about.controls.at(i), s.substr(eq + 1)).value();
    }
    return values;
}

std::vector<int16_t> Samples(const std::vector<float> &v) {
    std::vector<int16_t> s;
    for (float x : v) s.push_back(static_cast<int16_t>(std::lround(x * 32768)));
    return s;
}

}  // namespace

TEST(PositionProbe, ReadsWhatThePathMeterReadsFromTheSameOutput) {
    struct Case {
        const char *op;
        std::vector<std::string> sets;
    };
    const Case cases[] = {
        {"quadplace", {"towards left=100", "towards front=100"}},
        {"quadplace", {"towards left=-100", "towards front=-100"}},
        {"quadplace", {"towards left=0", "towards front=0"}},
        {"quadplace", {"towards left=50", "towards front=-20"}},
        {"quadbearing", {"angle=45"}},
        {"quadahead", {}},
        {"quadbehind", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + (c.sets.empty() ? "" : " " + c.sets[0]));
        const auto op = LoadOperator(c.op, QUADFX_PLUGIN_DIR);
        const auto values = Values(plugin::DescribePlugin(*op), c.sets);
        const qtest::ui::StereoOutput out = qtest::ui::CoreOnNoise(*op, values, 3, Rate);
        // The meter over the last two seconds as one window, on the decoder's feeds.
        const auto decoded = DecodeAll(Samples(out.left), Samples(out.right));
        const std::vector<PathPoint> meter = MeasurePath(
            std::vector<DecodedFrame>(decoded.end() - static_cast<long>(2 * Rate), decoded.end()), Rate, 2.0);
        ASSERT_EQ(meter.size(), 1u);
        for (uint32_t stride : {16u, plugin::PositionProbe::DefaultStride}) {
            SCOPED_TRACE(stride);
            plugin::PositionProbe probe(Rate, stride);
            probe.Add(out.left.data(), out.right.data(), static_cast<uint32_t>(out.left.size()));
            const auto at = probe.Position();
            ASSERT_TRUE(at);
            // The densest rear terms (a frame in 16), the probe is the meter
            // (smoothed rather than one window); sparser ones scatter by a
            // few hundredths of the square.
            EXPECT_LT(std::hypot(at->x - meter[0].x, at->y - meter[0].y), stride == 16 ? 0.02 : 0.08)
                << at->x << ", " << at->y << " against " << meter[0].x << ", " << meter[0].y;
        }
    }
}

TEST(PositionProbe, EveryVectorPathAndEveryCutIntoBlocksPublishesTheSameBits) {
    // A moving source, so that every sum changes from hop to hop.
    const auto op = LoadOperator("quadorbit", QUADFX_PLUGIN_DIR);
    const auto values = Values(plugin::DescribePlugin(*op), {"span=1"});
    const qtest::ui::StereoOutput out = qtest::ui::CoreOnNoise(*op, values, 1.5, Rate);
    const auto frames = static_cast<uint32_t>(out.left.size());
    // Whole, host-sized, odd, one frame at a time, and a mixture.
    const std::vector<std::vector<uint32_t>> cuts = {{frames}, {512}, {37}, {1}, {1000, 7, 333, 2048, 1, 4096}};
    std::optional<std::array<double, 5>> first;
    uint32_t firstSerial = 0;
    for (uint32_t isa = 0; isa < VectorIsaCount; ++isa) {
        if (!VectorIsaSupported(static_cast<VectorIsa>(isa))) continue;
        for (size_t c = 0; c < cuts.size(); ++c) {
            SCOPED_TRACE(std::string(VectorIsaName(static_cast<VectorIsa>(isa))) + " cut " + std::to_string(c));
            plugin::PositionProbe probe(Rate, plugin::PositionProbe::DefaultStride, plugin::PositionProbe::FixedSmoothing,
                                        static_cast<VectorIsa>(isa));
            for (uint32_t at = 0, k = 0; at < frames; ++k) {
                const uint32_t n = std::min(cuts[c][k % cuts[c].size()], frames - at);
                probe.Add(out.left.data() + at, out.right.data() + at, n);
                at += n;
            }
            uint32_t serial = 0;
            const std::array<double, 5> sums = probe.SumsPerFrame(&serial);
            ASSERT_GT(sums[0], 0);
            if (!first) {
                first = sums;
                firstSerial = serial;
                continue;
            }
            EXPECT_EQ(serial, firstSerial);
            for (size_t j = 0; j < sums.size(); ++j)
                EXPECT_EQ(std::bit_cast<uint64_t>(sums[j]), std::bit_cast<uint64_t>((*first)[j])) << "sum " << j;
        }
    }
}

TEST(PositionProbe, SilenceHasNoPositionAndEveryPublicationCounts) {
    plugin::PositionProbe probe(Rate);
    EXPECT_FALSE(probe.Position());
    std::vector<float> silence(static_cast<size_t>(Rate), 0.0f);
    probe.Add(silence.data(), silence.data(), static_cast<uint32_t>(silence.size()));
    uint32_t serial = 0;
    EXPECT_FALSE(probe.Position(&serial));
    // About 30 publications a second, whatever the blocks.
    std::vector<float> tone(static_cast<size_t>(Rate));
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(0.1 * static_cast<double>(i)));
    for (size_t at = 0; at < tone.size(); at += 37)
        probe.Add(tone.data() + at, tone.data() + at, static_cast<uint32_t>(std::min<size_t>(37, tone.size() - at)));
    const auto position = probe.Position(&serial);
    ASSERT_TRUE(position);
    EXPECT_EQ(serial, 60u);
    // The same in both channels: the front centre.
    EXPECT_NEAR(position->x, 0.5, 0.02);
    EXPECT_NEAR(position->y, 0.0, 0.02);
}

// The audio side of the window: the probe (LV2) and the capture of the
// output (VST3, CLAP).
TEST(PositionProbe, AddAndTheCaptureAllocateLockAndCallNothing) {
    std::vector<float> left(8192), right(8192);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i)));
        right[i] = static_cast<float>(0.2 * std::sin(0.013 * static_cast<double>(i)));
    }
    plugin::PositionProbe probe(Rate);
    plugin::FrameRing ring(Rate);
    if (qtest::heap::Available()) {
        qtest::heap::BeginSession();
        qtest::heap::Arm(0);
        for (uint32_t block : {1u, 37u, 4096u}) {
            probe.Add(left.data(), right.data(), block);
            ring.Write(left.data(), right.data(), block);
        }
        EXPECT_EQ(qtest::heap::Disarm().attempts, 0u);
        qtest::heap::EndSession();
    }
    std::unique_ptr<plugin::PositionProbe> watched;
    std::unique_ptr<plugin::FrameRing> watchedRing;
    const auto calls = qtest::plugins::WatchAudioThread(
        [&] {
            watched = std::make_unique<plugin::PositionProbe>(Rate);
            watchedRing = std::make_unique<plugin::FrameRing>(Rate);
            return true;
        },
        [&] {
            for (int round = 0; round < 20; ++round) {
                watched->Add(left.data(), right.data(), 8192);
                watchedRing->Write(left.data(), right.data(), 8192);
            }
        });
    if (calls.syscalls == -3) GTEST_SKIP() << "no seccomp here";
    EXPECT_EQ(calls.syscalls, 0) << "first: " << calls.firstSyscall;
    EXPECT_EQ(calls.locks, 0);
}

TEST(Snapshot, AReaderNeverSeesHalfAPublication) {
    plugin::Snapshot<6> snapshot;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (double k = 1; !stop.load(std::memory_order_relaxed); ++k) snapshot.Publish({k, k, k, k, k, k});
    });
    uint64_t reads = 0, torn = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reads < 100000 && std::chrono::steady_clock::now() < until) {
        std::array<double, 6> v;
        if (!snapshot.Read(v)) continue;
        ++reads;
        for (double x : v) torn += x != v[0];
    }
    stop = true;
    writer.join();
    EXPECT_GT(reads, 1000u);
    EXPECT_EQ(torn, 0u);
}

// The window's meters: each channel's level, whatever the block sizes (a
// hop split across calls, a tail shorter than the meter's eight lanes),
// settles on its signal's RMS in dBFS; silence stays at the floor.
TEST(LevelMeter, ReadsEachChannelsLevelOverAnyBlocks) {
    for (const uint32_t block : {1u, 7u, 512u, 4096u}) {
        SCOPED_TRACE(block);
        const double amplitudes[3] = {0.5, 0.05, 0};  // a sine's RMS is its amplitude / sqrt(2)
        plugin::LevelMeter meter(Rate, 3);
        std::vector<std::vector<float>> x(3, std::vector<float>(block));
        const float *channels[3] = {x[0].data(), x[1].data(), x[2].data()};
        for (uint64_t at = 0; at < uint64_t(Rate * 3); at += block) {
            for (int c = 0; c < 3; ++c)
                for (uint32_t i = 0; i < block; ++i)
                    x[c][i] = static_cast<float>(amplitudes[c] * std::sin(2 * M_PI * 997 * double(at + i) / Rate));
            meter.Add(channels, block);
        }
        const auto db = meter.Levels();
        EXPECT_NEAR(db[0], 20 * std::log10(0.5 / std::sqrt(2.0)), 0.1);
        EXPECT_NEAR(db[1], 20 * std::log10(0.05 / std::sqrt(2.0)), 0.1);
        EXPECT_EQ(db[2], -200);
        EXPECT_EQ(db[3], -200);  // a channel the meter does not have
    }
}
