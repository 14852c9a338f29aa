// The decoder and headphone plug-ins' process call allocates nothing, at any
// block size, and its output does not depend on how the signal is cut into
// blocks.
#include <cmath>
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
        for (uint32_t block : {1u, 37u, 1000u}) EXPECT_EQ(Monitored(kind, in, block, &allocations), whole) << block;
        EXPECT_EQ(allocations, 0u);
    }
}

}  // namespace
