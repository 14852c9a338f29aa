// What an audio thread executes inside run() allocates nothing, takes no
// lock and makes no system call, for every plug-in, at several block sizes,
// through a setting change (a new instance prepared, swapped in and
// crossfaded, the old one sent away), for the moving ones a stopped
// transport, a roll and a relocation, and for the window's dot a window
// watching (the probe) and then one attached in the process (the capture).
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "plugins/core/core.h"
#include "plugins/lv2/lv2_window_link.h"
#include "tests/plugins/audio_thread_watch.h"
#include "tests/plugins/lv2/lv2_test_host.h"
#include "tests/support/deliverables.h"
#include "tests/support/heap_watch.h"

namespace {

using qtest::lv2::HostSetup;
using qtest::lv2::TestHost;

constexpr uint32_t HostMaximum = 8192;

// A test signal: a tone under noise, 16-bit values in float.
void MakeSignal(size_t frames, std::vector<float> &left, std::vector<float> &right) {
    left.resize(frames);
    right.resize(frames);
    uint32_t seed = 12345;
    for (size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
        const double tone = std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0);
        left[i] = static_cast<float>(std::lround(8000 * tone + 4000 * noise)) / 32768.0f;
        right[i] = static_cast<float>(std::lround(6000 * tone - 3000 * noise)) / 32768.0f;
    }
}

// A control to change and the value to change it to: the first gadget, to
// another value of its range; the span for an operator without gadgets
// that moves; none for a fixed one without settings.
bool SomethingToChange(const std::string &name, std::string &symbol, float &value) {
    std::string why;
    const auto *op = quadfx::plugin::SharedOperator(qtest::lv2::BundleDir() + "/operators/" + name + ".so", &why);
    if (!op) return false;
    for (const auto &c : quadfx::plugin::DescribePlugin(*op).controls) {
        symbol = c.symbol;
        value = c.defaultValue == c.maximum ? c.minimum : c.maximum;
        if (c.kind == quadfx::plugin::ControlKind::Span) value = 0.5f;
        return true;
    }
    return false;
}

// The cycles of one run: what changes before cycle k.
struct Script {
    std::string name;
    uint32_t block;
    size_t frames = 24000;
    std::string symbol;
    float value = 0;
    bool change = false;
    bool moving = false;

    Script(std::string n, uint32_t b) : name(std::move(n)), block(b) {
        change = SomethingToChange(name, symbol, value);
        moving = quadfx::plugin::MovesOverSpan(name);
    }
    // Called before each cycle, with the cycle's first frame.
    void Before(TestHost &host, size_t at) const {
        const size_t third = frames / 3;
        if (change && at >= third && at < third + block) host.SetControl(symbol, value);
        if (at < frames / 2) host.SendWatching();
        if (at >= frames / 2 && at < frames / 2 + block) {
            const auto *capture =
                static_cast<const quadfx::lv2::CaptureAccess *>(host.ExtensionData(quadfx::lv2::CaptureUri));
            if (capture) capture->attach(host.Instance(), nullptr);
        }
        if (moving) {
            if (at == 0) host.SendPosition(0, false);
            if (at >= frames / 6 && at < frames / 6 + block) host.SendPosition(0, true);
            if (at >= frames / 2 && at < frames / 2 + block) host.SendPosition(100000, true);
        }
    }
};

class AudioThread : public testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(AudioThread, AllocatesNothingInRun) {
    if (!qtest::heap::Available()) GTEST_SKIP() << "no heap watch under the sanitizers";
    const auto &[name, block] = GetParam();
    TestHost host(name, HostSetup{48000, HostMaximum, true});
    ASSERT_TRUE(host.Ok()) << host.Error();
    const Script script(name, block);
    std::vector<float> left, right, outLeft(block), outRight(block);
    MakeSignal(script.frames, left, right);

    uint32_t allocations = 0, frees = 0;
    qtest::heap::BeginSession();
    for (size_t at = 0; at < script.frames; at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, script.frames - at));
        script.Before(host, at);
        qtest::heap::Arm(0);
        host.RunAudio(left.data() + at, right.data() + at, outLeft.data(), outRight.data(), n);
        const auto activity = qtest::heap::Disarm();
        allocations += activity.attempts;
        frees += activity.frees;
        host.RunWorker();
    }
    qtest::heap::EndSession();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
    for (const auto &line : host.Log()) EXPECT_EQ(line.find("silent"), std::string::npos) << line;
}

// ---- system calls and locks: watched on the audio thread ------------------------

// The script in a child process: the host and its worker on the child's main
// thread, run() on the watched thread, a cycle at a time.
qtest::plugins::AudioThreadCalls RunWatched(const Script &script) {
    std::unique_ptr<TestHost> host;
    std::vector<float> left, right, outLeft(script.block), outRight(script.block);
    const size_t cycles = (script.frames + script.block - 1) / script.block;
    return qtest::plugins::WatchAudioSteps(
        [&] {
            host = std::make_unique<TestHost>(script.name, HostSetup{48000, HostMaximum, true});
            MakeSignal(script.frames, left, right);
            script.Before(*host, 0);
            return host->Ok();
        },
        cycles,
        [&](size_t cycle) {
            const size_t at = cycle * script.block;
            const auto n = static_cast<uint32_t>(std::min<size_t>(script.block, script.frames - at));
            host->RunAudio(left.data() + at, right.data() + at, outLeft.data(), outRight.data(), n);
        },
        [&](size_t cycle) {
            host->RunWorker();
            script.Before(*host, (cycle + 1) * script.block);
        });
}

class AudioThreadCalls : public testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(AudioThreadCalls, MakesNoSystemCallAndTakesNoLock) {
    const auto &[name, block] = GetParam();
    {
        TestHost probe(name);
        ASSERT_TRUE(probe.Ok()) << probe.Error();
    }
    const auto r = RunWatched(Script(name, block));
    if (r.syscalls == -3) GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_GE(r.syscalls, 0) << "the watched child failed";
    EXPECT_EQ(r.syscalls, 0) << "first system call: " << r.firstSyscall;
    EXPECT_EQ(r.locks, 0);
}

std::string CaseName(const testing::TestParamInfo<std::tuple<std::string, uint32_t>> &info) {
    return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Plugins, AudioThread,
                         testing::Combine(testing::ValuesIn(qtest::DeliverableNames()),
                                          testing::Values(1u, 37u, 4096u, HostMaximum)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Plugins, AudioThreadCalls,
                         testing::Combine(testing::ValuesIn(qtest::DeliverableNames()),
                                          testing::Values(37u, HostMaximum)),
                         CaseName);

}  // namespace
