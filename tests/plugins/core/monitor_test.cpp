// The decoder and headphone plug-ins' process call allocates nothing, at any
// block size, and its output does not depend on how the signal is cut into
// blocks; whatever comes in, what goes out is finite; a change of steering
// crossfades from one steering's output into the other's.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/monitor/monitor.h"
#include "tests/support/heap_watch.h"

namespace {

using quadfx::plugin::Monitor;
using quadfx::plugin::MonitorKind;

std::vector<std::vector<float>> Monitored(MonitorKind kind, const std::vector<float> &in, uint32_t block,
                                    uint32_t *allocations) {
    std::string why;
    auto monitor = Monitor::Create(kind, 48000, 4096, "", &why);
    EXPECT_TRUE(monitor) << why;
    if (!monitor) return {};
    const unsigned outputs = monitor->Description().outputs;
    std::vector<std::vector<float>> out(outputs, std::vector<float>(in.size()));
    const bool watch = qtest::heap::Available();
    if (watch) qtest::heap::BeginSession();
    for (size_t at = 0; at < in.size(); at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, in.size() - at));
        float *outs[4] = {};
        for (unsigned c = 0; c < outputs; ++c) outs[c] = out[c].data() + at;
        if (watch) qtest::heap::Arm(0);
        monitor->Process(in.data() + at, in.data() + at, outs, n, Monitor::DefaultSteering(kind));
        if (watch) *allocations += qtest::heap::Disarm().attempts;
    }
    if (watch) qtest::heap::EndSession();
    return out;
}

TEST(MonitorPlugins, ProcessAllocatesNothingAndIgnoresBlockSizes) {
    std::vector<float> in(20000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
    for (MonitorKind kind : {MonitorKind::Decoder, MonitorKind::Headphones}) {
        SCOPED_TRACE(quadfx::plugin::DescriptionOf(kind).name);
        uint32_t allocations = 0;
        const auto whole = Monitored(kind, in, 4096, &allocations);
        // The samples are compared exactly, without a tolerance.
        for (uint32_t block : {1u, 37u, 1000u}) EXPECT_EQ(Monitored(kind, in, block, &allocations), whole) << block;
        EXPECT_EQ(allocations, 0u);
    }
}

// NaN, infinities and huge values among loud noise, in both steerings:
// every output sample finite, every replaced input counted, and the output
// that of the input with NaN as 0, infinities as full scale and the huge
// values at the limit.
TEST(MonitorPlugins, OutputIsFiniteWhateverComesIn) {
    std::vector<float> in(24000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 3e38f, -1e30f};
    const float taken[] = {0.0f, 1.0f, -1.0f, 256.0f, -256.0f};
    std::vector<float> plain = in;
    for (size_t k = 0; k < 500; ++k) {
        in[1000 + 37 * k] = bad[k % 5];
        plain[1000 + 37 * k] = taken[k % 5];
    }
    for (MonitorKind kind : {MonitorKind::Decoder, MonitorKind::Headphones})
        for (quadfx::Steering steering : {quadfx::Steering::Passive, quadfx::Steering::Active}) {
            SCOPED_TRACE(quadfx::plugin::DescriptionOf(kind).name);
            std::string why;
            auto monitor = Monitor::Create(kind, 48000, 4096, "", &why);
            auto reference = Monitor::Create(kind, 48000, 4096, "", &why);
            ASSERT_TRUE(monitor && reference) << why;
            const unsigned outputs = monitor->Description().outputs;
            std::vector<std::vector<float>> out(outputs, std::vector<float>(in.size())), want = out;
            for (size_t at = 0; at < in.size(); at += 4096) {
                const auto n = static_cast<uint32_t>(std::min<size_t>(4096, in.size() - at));
                float *outs[4] = {}, *wants[4] = {};
                for (unsigned c = 0; c < outputs; ++c) outs[c] = out[c].data() + at, wants[c] = want[c].data() + at;
                monitor->Process(in.data() + at, in.data() + at, outs, n, steering);
                reference->Process(plain.data() + at, plain.data() + at, wants, n, steering);
            }
            for (const auto &channel : out)
                for (float v : channel) ASSERT_TRUE(std::isfinite(v));
            EXPECT_EQ(out, want);
            EXPECT_EQ(monitor->TakeSanitised(), 2 * 500u);  // both inputs
            EXPECT_EQ(monitor->TakeSanitised(), 0u);
        }
}

// Switching steering mid-stream: before the switch the passive output, a
// crossfade of 1024 frames, then the active output, as two monitors that
// never switched give them.
TEST(MonitorPlugins, SteeringChangeCrossfades) {
    std::vector<float> in(16384);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.3 * std::sin(0.011 * static_cast<double>(i * i % 9973)));
    std::string why;
    for (MonitorKind kind : {MonitorKind::Decoder, MonitorKind::Headphones}) {
        auto switched = Monitor::Create(kind, 48000, 4096, "", &why), passive = Monitor::Create(kind, 48000, 4096, "", &why),
             active = Monitor::Create(kind, 48000, 4096, "", &why);
        ASSERT_TRUE(switched && passive && active) << why;
        std::vector<float> a(4096), b(4096), c(4096);
        constexpr size_t Switch = 8192;
        for (size_t at = 0; at < in.size(); at += 4096) {
            float *outA[4] = {a.data(), a.data(), a.data(), a.data()}, *outB[4] = {b.data(), b.data(), b.data(), b.data()},
                  *outC[4] = {c.data(), c.data(), c.data(), c.data()};
            // Only the last output is compared: the others are written over it.
            switched->Process(in.data() + at, in.data() + at, outA, 4096,
                              at < Switch ? quadfx::Steering::Passive : quadfx::Steering::Active);
            passive->Process(in.data() + at, in.data() + at, outB, 4096, quadfx::Steering::Passive);
            active->Process(in.data() + at, in.data() + at, outC, 4096, quadfx::Steering::Active);
            for (size_t i = 0; i < 4096; ++i) {
                const size_t t = at + i;
                if (t < Switch) {
                    ASSERT_EQ(a[i], b[i]) << t;
                } else if (t >= Switch + 1024) {
                    ASSERT_EQ(a[i], c[i]) << t;
                } else {
                    const float lo = std::min(b[i], c[i]), hi = std::max(b[i], c[i]);
                    ASSERT_GE(a[i], lo - 1e-6f) << t;
                    ASSERT_LE(a[i], hi + 1e-6f) << t;
                }
            }
        }
    }
}

}  // namespace
