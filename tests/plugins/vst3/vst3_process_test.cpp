// The VST3 plug-ins' process() in a small in-process host: every one, its
// controls restored through the controller before activation, gives what
// `quadfx process` writes in odd block sizes; a change in the block's
// parameter changes crossfades into exactly the new settings; and the audio
// thread allocates nothing, makes no system call and takes no lock, through
// a change and a stopped, rolling and relocated transport.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "plugins/core/core.h"
#include "tests/plugins/audio_thread_watch.h"
#include "tests/plugins/plugin_test_support.h"
#include "tests/plugins/vst3/vst3_host.h"
#include "tests/support/child_process.h"
#include "tests/support/deliverables.h"
#include "tests/support/heap_watch.h"

namespace {

namespace fs = std::filesystem;
using qtest::plugins::Stereo;
using qtest::vst3::Plugin;

// Feeds noise through the plug-ins and compares the result frame by frame, with no tolerance,
// against a reference: the command line's file in one test, a second instance set up in advance in
// another. The description read from the operator's own library says which controls exist, and a
// control's position there serves as its parameter id. The audio thread test compares no sound. It
// plays a Script of one change and a moving transport twice, first counting heap activity around
// each Process call, then under the system call and lock watch.
constexpr int Rate = 48000;

// An operator that cannot be loaded gives an empty description, which reads as one without
// controls.
quadfx::plugin::PluginDescription DescriptionOf(const std::string &name) {
    std::string why;
    const auto *op = quadfx::plugin::SharedOperator(
        QUADFX_VST3_BUNDLE "/Contents/" QUADFX_ARCH "-linux/operators/" + name + ".so", &why);
    return op ? quadfx::plugin::DescribePlugin(*op) : quadfx::plugin::PluginDescription{};
}

// The whole signal in blocks whose sizes cycle through blocks.
Stereo RunBlocks(Plugin &plugin, const Stereo &in, const std::vector<int32_t> &blocks) {
    Stereo out{std::vector<float>(in.left.size()), std::vector<float>(in.left.size())};
    size_t k = 0;
    for (size_t at = 0; at < in.left.size(); ++k) {
        // The last block is cut to what is left. With 36000 frames and sizes 1, 37, 1000, 4999 and
        // 256, five rounds take 31465 frames; the next three blocks take 1038 more and the final
        // one shrinks from 4999 to 3497.
        const auto n = static_cast<int32_t>(std::min<size_t>(blocks[k % blocks.size()], in.left.size() - at));
        EXPECT_TRUE(plugin.Process(in.left.data() + at, in.right.data() + at, out.left.data() + at,
                                   out.right.data() + at, n));
        at += static_cast<size_t>(n);
    }
    return out;
}

// A frame counts once even if both channels differ. Unequal lengths add one, so an empty or short
// file cannot pass as equal.
size_t Differences(const Stereo &a, const Stereo &b, size_t from = 0) {
    size_t differ = 0;
    for (size_t i = from; i < a.left.size() && i < b.left.size(); ++i)
        differ += a.left[i] != b.left[i] || a.right[i] != b.right[i];
    return differ + (a.left.size() != b.left.size());
}

class Vst3Render : public testing::TestWithParam<std::string> {};

TEST_P(Vst3Render, GivesTheOutputOfQuadfxProcess) {
    const std::string name = GetParam();
    if (name == "quadwander") GTEST_SKIP() << "rand() is not seeded in a plug-in";
    // The process id keeps test processes running side by side out of each other's files.
    const std::string dir = (fs::temp_directory_path() / ("quadfx-vst3-" + name + "-" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    constexpr size_t Frames = 36000;
    const Stereo in = qtest::plugins::Noise(Frames, 7);
    ASSERT_TRUE(qtest::plugins::WriteWav(dir + "/in.wav", in, Rate));
    const auto about = DescriptionOf(name);
    const auto values = qtest::plugins::OtherValues(about);
    const auto run = qtest::RunChild(
        qtest::plugins::QuadfxProcess(QUADFX_BIN, name, dir + "/in.wav", dir + "/expected.wav", values), 60);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Stereo expected = qtest::plugins::ReadWav(dir + "/expected.wav");
    fs::remove_all(dir);

    Plugin plugin(name);
    ASSERT_TRUE(plugin.Ok());
    // Ids count from 0 here, while the command line's slots count from 1. OtherValues skips kinds
    // other than Choice and Slider, so i matches the id only while no skipped control comes before
    // one of those.
    for (size_t i = 0; i < values.size(); ++i) plugin.SetPlain(static_cast<uint32_t>(i), values[i]);
    // For a moving operator the last control is set to the length of the signal, 36000 / 48000 =
    // 0.75 seconds.
    if (about.moving) plugin.SetPlain(static_cast<uint32_t>(about.controls.size() - 1), static_cast<double>(Frames) / Rate);
    ASSERT_TRUE(plugin.Activate(Rate, 5000));
    // Frames are compared at equal positions, so any latency would shift the whole output against
    // the file.
    EXPECT_EQ(v3_cpp_obj(plugin.processor)->get_latency_samples(plugin.processor), 0u);
    EXPECT_EQ(Differences(RunBlocks(plugin, in, {1, 37, 1000, 4999, 256}), expected), 0u);
}

INSTANTIATE_TEST_SUITE_P(Plugins, Vst3Render, testing::ValuesIn(qtest::DeliverableNames()),
                         [](const auto &info) { return info.param; });

// The tail the host reads is long enough: after loud noise for its settings,
// the output is silent for good from that many frames after the input ends,
// at the deliverables' rate and through the resampler; the monitors too.
class Vst3Tail : public testing::TestWithParam<std::string> {};

TEST_P(Vst3Tail, TheOutputIsSilentOnceTheTailIsOver) {
    const std::string name = GetParam();
    const auto about = DescriptionOf(name);
    const auto values = qtest::plugins::OtherValues(about);
    for (const double rate : {48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        Plugin plugin(name);
        ASSERT_TRUE(plugin.Ok());
        for (size_t i = 0; i < values.size(); ++i) plugin.SetPlain(static_cast<uint32_t>(i), values[i]);
        ASSERT_TRUE(plugin.Activate(rate, 4096));
        const uint32_t tail = v3_cpp_obj(plugin.processor)->get_tail_samples(plugin.processor);
        ASSERT_LT(tail, 0xFFFFFFFFu) << "an endless tail";
        const size_t loud = static_cast<size_t>(rate / 4);
        Stereo in = qtest::plugins::Noise(loud + tail + 8192);
        std::fill(in.left.begin() + loud, in.left.end(), 0.0f);
        std::fill(in.right.begin() + loud, in.right.end(), 0.0f);
        const Stereo out = RunBlocks(plugin, in, {4096});
        size_t last = 0;
        for (size_t i = 0; i < out.left.size(); ++i)
            if (out.left[i] != 0.0f || out.right[i] != 0.0f) last = i;
        EXPECT_LT(last, loud + tail) << "tail " << tail << ", still sounding " << last - loud << " frames after the input";
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, Vst3Tail,
                         testing::ValuesIn([] {
                             auto names = qtest::DeliverableNames();
                             names.push_back("quadfx decoder");
                             names.push_back("quadfx headphones");
                             return names;
                         }()),
                         [](const auto &info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

// A change sent with a block: the worker's new instance crossfades in, and
// from a little later on the output is exactly that of the new settings.
// The blocks come as fast as the test can make them: the plug-in waits for
// its worker where it has to, so no pacing is needed.
TEST(Vst3Change, CrossfadesIntoExactlyTheNewSettings) {
    const Stereo in = qtest::plugins::Noise(48128, 3);  // 94 blocks of 512
    Plugin after("quadplace");
    ASSERT_TRUE(after.Ok());
    after.SetPlain(0, 80);
    ASSERT_TRUE(after.Activate(Rate, 512));
    const Stereo expected = RunBlocks(after, in, {512});

    Plugin plugin("quadplace");
    ASSERT_TRUE(plugin.Ok());
    ASSERT_TRUE(plugin.Activate(Rate, 512));
    Stereo out{std::vector<float>(in.left.size()), std::vector<float>(in.left.size())};
    for (size_t at = 0; at < in.left.size(); at += 512) {
        if (at == 4096) plugin.Change(0, 80);
        ASSERT_TRUE(plugin.Process(in.left.data() + at, in.right.data() + at, out.left.data() + at,
                                   out.right.data() + at, 512));
    }
    EXPECT_GT(Differences(out, expected), 0u);           // the old settings were heard first
    EXPECT_EQ(Differences(out, expected, 24000), 0u);   // and the new ones from then on
    EXPECT_EQ(v3_cpp_obj(plugin.controller)->get_parameter_normalised(plugin.controller, 0),
              v3_cpp_obj(plugin.controller)->plain_parameter_to_normalised(plugin.controller, 0, 80));
}

// The host's side of a realtime run: a change a third of the way in, and for
// a moving operator a stopped transport, a roll and a relocation.
struct Script {
    std::string name;
    int32_t block;
    static constexpr size_t Frames = 24000;
    // Stays -1 for an operator without controls, and Before then sends no change.
    int control = -1;
    double value = 0;
    bool moving = false;
    v3_process_context ctx{};

    Script(std::string n, int32_t b) : name(std::move(n)), block(b) {
        const auto about = DescriptionOf(name);
        moving = about.moving;
        if (about.controls.empty()) return;
        const auto &c = about.controls[0];
        control = 0;
        // Goes to the far end of the range, so the value differs from the default unless the range
        // is a single point; a Span gets 0.5.
        value = c.kind == quadfx::plugin::ControlKind::Span ? 0.5 : (c.defaultValue == c.maximum ? c.minimum : c.maximum);
    }
    const v3_process_context *Before(Plugin &plugin, size_t at) {
        // The window is one block long and blocks start at multiples of block, so exactly one
        // start falls inside: 8029 for blocks of 37, 8192 for blocks of 8192.
        if (control >= 0 && at >= Frames / 3 && at < Frames / 3 + block) plugin.Change(control, value);
        if (!moving) return nullptr;
        ctx.sample_rate = Rate;
        ctx.state = at >= Frames / 6 ? V3_PROCESS_CTX_PLAYING : 0;
        // The position is 0 until frame 4000, then counts from there, and jumps by 100000 from
        // frame 12000 on. With blocks of 8192 the three blocks get 0, 4192 and 112384, so each
        // shows one of the states.
        ctx.project_time_in_samples =
            at < Frames / 6 ? 0 : static_cast<int64_t>(at - Frames / 6) + (at >= Frames / 2 ? 100000 : 0);
        return &ctx;
    }
};

// Spins instead of sleeping, since a sleep would itself be a system call in the watched run. It
// leaves other threads time to work between blocks.
void Pause() {
    for (int i = 0; i < 20000; ++i) __builtin_ia32_pause();
}

class Vst3AudioThread : public testing::TestWithParam<std::tuple<std::string, int32_t>> {};

TEST_P(Vst3AudioThread, AllocatesNothingMakesNoSystemCallAndTakesNoLock) {
    const auto &[name, block] = GetParam();
    const Stereo in = qtest::plugins::Noise(Script::Frames, 11);
    std::vector<float> outLeft(block), outRight(block);
    if (qtest::heap::Available()) {
        Script script(name, block);
        Plugin plugin(name);
        ASSERT_TRUE(plugin.Ok());
        ASSERT_TRUE(plugin.Activate(Rate, 8192));
        uint32_t allocations = 0, frees = 0;
        qtest::heap::BeginSession();
        for (size_t at = 0; at < Script::Frames; at += block) {
            const auto n = static_cast<int32_t>(std::min<size_t>(block, Script::Frames - at));
            const v3_process_context *ctx = script.Before(plugin, at);
            // Armed only around Process, so what the script and the pause do is not counted.
            qtest::heap::Arm(0);
            plugin.Process(in.left.data() + at, in.right.data() + at, outLeft.data(), outRight.data(), n, ctx);
            const auto activity = qtest::heap::Disarm();
            allocations += activity.attempts;
            frees += activity.frees;
            Pause();
        }
        qtest::heap::EndSession();
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(frees, 0u);
    }
    // Declared outside the callbacks because the first one creates the instance and the second one
    // plays it.
    std::unique_ptr<Plugin> plugin;
    Script script(name, block);
    const auto r = qtest::plugins::WatchAudioThread(
        [&] {
            plugin = std::make_unique<Plugin>(name);
            return plugin->Ok() && plugin->Activate(Rate, 8192);
        },
        [&] {
            for (size_t at = 0; at < Script::Frames; at += block) {
                const auto n = static_cast<int32_t>(std::min<size_t>(block, Script::Frames - at));
                const v3_process_context *ctx = script.Before(*plugin, at);
                plugin->Process(in.left.data() + at, in.right.data() + at, outLeft.data(), outRight.data(), n, ctx);
                Pause();
            }
        });
    // Has to come before the check for negative results, which would turn a missing kernel feature
    // into a failure.
    if (r.syscalls == -3) GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_GE(r.syscalls, 0) << "the watched child failed";
    EXPECT_EQ(r.syscalls, 0) << "first system call: " << r.firstSyscall;
    EXPECT_EQ(r.locks, 0);
}

// Blocks of 37 give 649 calls, the last with 24 frames; blocks of 8192 give three, the last with
// 7616.
INSTANTIATE_TEST_SUITE_P(Plugins, Vst3AudioThread,
                         testing::Combine(testing::ValuesIn(qtest::DeliverableNames()), testing::Values(37, 8192)),
                         [](const auto &info) {
                             return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
