// What an audio thread executes inside a CLAP plug-in's process()
// allocates nothing, takes no lock and makes no system call, for every
// plug-in at two block sizes, through a setting change (the new instance
// prepared by the plug-in's own worker thread, swapped in and crossfaded)
// and, for the moving ones, a stopped transport, a roll and a relocation.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/core/core.h"
#include "tests/plugins/audio_thread_watch.h"
#include "tests/plugins/clap/clap_test_host.h"
#include "tests/support/deliverables.h"
#include "tests/support/heap_watch.h"

namespace {

using qtest::clap::BlockTransport;
using qtest::clap::Module;
using qtest::clap::Plugin;

// Runs a plug-in over a fixed two-channel signal in blocks and watches what its audio thread does
// in two ways: one suite counts heap activity around each Process call, the other repeats the same
// cycles in a watched child that counts system calls and mutex locks. A Script, filled from the
// operator's own description, decides before each block whether a setting changes and which
// transport goes with it. Both suites share one module, loaded at the first call of Bundle(). A
// busy wait between cycles gives the plug-in's worker time to answer.
const Module &Bundle() {
    static const Module module(QUADFX_CLAP_DIR "/quadfx.clap");
    return module;
}

constexpr size_t Frames = 24000;

// Allocates while it sizes the vectors, so it has to run before the watched cycles begin.
void Signal(std::vector<float> &left, std::vector<float> &right) {
    left.resize(Frames);
    right.resize(Frames);
    for (size_t i = 0; i < Frames; ++i) {
        left[i] = static_cast<float>(std::lround(8000 * std::sin(i * 0.0576))) / 32768.0f;
        right[i] = static_cast<float>(std::lround(6000 * std::sin(i * 0.031))) / 32768.0f;
    }
}

// The host's side of one run: the change before a cycle, the transport of it.
struct Script {
    std::string name;
    uint32_t block;
    int control = -1;
    double value = 0;
    bool moving = false;

    // Without an operator or without controls, control stays -1 and Before never changes a
    // setting.
    Script(std::string n, uint32_t b) : name(std::move(n)), block(b) {
        std::string why;
        const auto *op = quadfx::plugin::SharedOperator(QUADFX_CLAP_DIR "/operators/" + name + ".so", &why);
        if (!op) return;
        const auto about = quadfx::plugin::DescribePlugin(*op);
        moving = about.moving;
        if (about.controls.empty()) return;
        const auto &c = about.controls[0];
        control = 0;
        // A control that is not a Span goes to its maximum, or to its minimum when the maximum is
        // already the default, so that the change is a real one.
        value = c.kind == quadfx::plugin::ControlKind::Span ? 0.5 : (c.defaultValue == c.maximum ? c.minimum : c.maximum);
    }
    BlockTransport Before(Plugin &plugin, size_t at) const {
        // The window is one block long, so exactly one block start falls into it: 8029 (217 * 37)
        // for blocks of 37, and 8192 for blocks of 8192.
        if (control >= 0 && at >= Frames / 3 && at < Frames / 3 + block) plugin.Set(control, value);
        BlockTransport t;
        if (!moving) return t;
        t.present = true;
        t.rolling = at >= Frames / 6;
        // The playhead waits at 0, rolls from a third of the way to the change and jumps by 100000
        // at half time. With blocks of 8192 the three cycles get the frames 0, 4192 and 112384.
        t.frame = at < Frames / 6 ? 0 : static_cast<int64_t>(at - Frames / 6) + (at >= Frames / 2 ? 100000 : 0);
        return t;
    }
};

// Lets the plug-in's worker (a thread of its own) answer between cycles
// without a system call on this thread.
void Pause() {
    // Sleeping would be a system call, which the filter would count against the plug-in.
    for (int i = 0; i < 20000; ++i) __builtin_ia32_pause();
}

class ClapAudioThread : public testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(ClapAudioThread, AllocatesNothingInProcess) {
    if (!qtest::heap::Available()) GTEST_SKIP() << "no heap watch under the sanitizers";
    const auto &[name, block] = GetParam();
    Plugin plugin(Bundle(), "quadfx." + name);
    ASSERT_TRUE(plugin.Ok());
    ASSERT_TRUE(plugin.Activate(48000, 8192));
    const Script script(name, block);
    std::vector<float> left, right, outLeft(block), outRight(block);
    Signal(left, right);
    uint32_t allocations = 0, frees = 0;
    qtest::heap::BeginSession();
    for (size_t at = 0; at < Frames; at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, Frames - at));
        const BlockTransport t = script.Before(plugin, at);
        // The armed stretch holds the Process call alone; the script, the sums and the pause stay
        // outside. The test host's own work in Process is inside, so it must not allocate either.
        qtest::heap::Arm(0);
        plugin.Process(left.data() + at, right.data() + at, outLeft.data(), outRight.data(), n, t);
        const auto activity = qtest::heap::Disarm();
        allocations += activity.attempts;
        frees += activity.frees;
        Pause();
    }
    qtest::heap::EndSession();
    plugin.Deactivate();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
    // A plug-in that stays silent could pass the counts without doing its work, so its log must
    // not say so.
    for (const auto &line : plugin.Log()) EXPECT_EQ(line.find("silent"), std::string::npos) << line;
}

// Everything the audio thread of a run calls, in a child process.
qtest::plugins::AudioThreadCalls RunWatched(const Script &script) {
    std::unique_ptr<Plugin> plugin;
    std::vector<float> left, right, outLeft(script.block), outRight(script.block);
    return qtest::plugins::WatchAudioThread(
        [&] {
            // Created in the child because threads do not survive a fork: a worker started in the
            // parent would be missing here.
            plugin = std::make_unique<Plugin>(Bundle(), "quadfx." + script.name);
            Signal(left, right);
            return plugin->Ok() && plugin->Activate(48000, 8192);
        },
        [&] {
            for (size_t at = 0; at < Frames; at += script.block) {
                const auto n = static_cast<uint32_t>(std::min<size_t>(script.block, Frames - at));
                const BlockTransport t = script.Before(*plugin, at);
                plugin->Process(left.data() + at, right.data() + at, outLeft.data(), outRight.data(), n, t);
                Pause();
            }
        });
}

class ClapAudioThreadCalls : public testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(ClapAudioThreadCalls, MakesNoSystemCallAndTakesNoLock) {
    const auto &[name, block] = GetParam();
    // Loads the module in the parent first, so that a module that fails to load is reported with
    // its own error and not as a failed child.
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    const auto r = RunWatched(Script(name, block));
    // Has to come before the check for negative counts, which would turn the skip into a failure.
    if (r.syscalls == -3) GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_GE(r.syscalls, 0) << "the watched child failed";
    EXPECT_EQ(r.syscalls, 0) << "first system call: " << r.firstSyscall;
    EXPECT_EQ(r.locks, 0);
}

// The operators, and the decoder and the headphone monitor (their window's
// meters and direction are written in process too).
std::vector<std::string> Names() {
    std::vector<std::string> names = qtest::DeliverableNames();
    names.insert(names.end(), {"decoder", "headphones"});
    return names;
}

std::string CaseName(const testing::TestParamInfo<std::tuple<std::string, uint32_t>> &info) {
    return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Plugins, ClapAudioThread,
                         testing::Combine(testing::ValuesIn(Names()), testing::Values(37u, 8192u)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Plugins, ClapAudioThreadCalls,
                         testing::Combine(testing::ValuesIn(Names()), testing::Values(37u, 8192u)),
                         CaseName);

}  // namespace
