// The matrix encoders as CLAP plug-ins: a surround input whose loudspeakers
// the surround extension names, the two parameters with their texts and
// state, the encoder's output with a change taking effect at its frame, and
// an audio thread that allocates nothing, makes no system call and takes no
// lock.
#include <gtest/gtest.h>

#include <memory>

#include "plugins/clap/clap_surround.h"
#include "tests/plugins/audio_thread_watch.h"
#include "tests/plugins/clap/clap_test_host.h"
#include "tests/plugins/encoder_reference.h"
#include "tests/support/heap_watch.h"

namespace {

using qtest::clap::Module;
using qtest::clap::Plugin;
using quadfx::plugin::EncoderKind;

// The bundle is loaded on first use and shared by both tests; being static, it outlives the
// plug-ins created from it.
const Module &Bundle() {
    static const Module module(QUADFX_CLAP_DIR "/quadfx.clap");
    return module;
}

constexpr uint32_t Block = 512;

// The whole signal in blocks into out (as long), the gain set to -6 dB with
// the block that starts at `change`.
void Encode(Plugin &plugin, const qtest::plugins::Channels &in, size_t change, qtest::plugins::EncodedPair &out) {
    // The change must be a multiple of Block below the signal's length, or the test at the top of
    // the loop never matches and the gain stays as it was. The callers use 2048 and 4096, the
    // starts of the fifth and ninth blocks.
    const size_t frames = in[0].size();
    for (size_t at = 0; at < frames; at += Block) {
        if (at == change) plugin.Set(quadfx::plugin::EncoderGainControl, -6);
        // The last block is shorter: 6000 frames are eleven blocks of 512 and one of 368.
        const auto n = static_cast<uint32_t>(std::min<size_t>(Block, frames - at));
        const float *inputs[quadfx::MaxChannels];
        for (size_t c = 0; c < in.size(); ++c) inputs[c] = in[c].data() + at;
        EXPECT_TRUE(plugin.ProcessChannels(inputs, static_cast<uint32_t>(in.size()), out.lt.data() + at,
                                           out.rt.data() + at, n));
    }
}

TEST(ClapEncoder, NamesItsChannelsAndGivesTheEncodersOutput) {
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    struct Case {
        EncoderKind kind;
        std::vector<uint8_t> map;
    };
    // The order of the map is part of the check: it has to match the order in which the input
    // channels are handed to ProcessChannels.
    const Case cases[] = {
        {EncoderKind::FourPointZero, {ClapSurroundFL, ClapSurroundFR, ClapSurroundFC, ClapSurroundBC}},
        {EncoderKind::FivePointOne,
         {ClapSurroundFL, ClapSurroundFR, ClapSurroundFC, ClapSurroundLFE, ClapSurroundBL, ClapSurroundBR}},
    };
    for (const Case &c : cases) {
        const auto &about = quadfx::plugin::DescriptionOf(c.kind);
        SCOPED_TRACE(about.name);
        Plugin plugin(Bundle(), std::string("quadfx.") + about.name);
        ASSERT_TRUE(plugin.Ok());
        EXPECT_EQ(plugin.InputChannelMap(), c.map);
        const auto params = plugin.Params();
        // The names below are read by index, so a wrong count has to stop the test first.
        ASSERT_EQ(params.size(), 2u);
        EXPECT_EQ(params[0].name, "LFE level");
        EXPECT_EQ(params[0].defaultValue, -3);
        EXPECT_EQ(params[1].name, "Gain");
        EXPECT_EQ(plugin.Text(1, -6), "-6 dB");
        EXPECT_EQ(plugin.ValueOf(0, "-10 dB"), -10);

        ASSERT_TRUE(plugin.Activate(48000, Block));
        const auto in = qtest::plugins::SurroundSignal(about.inputs, 6000);
        qtest::plugins::EncodedPair got{std::vector<float>(6000), std::vector<float>(6000)};
        // The reference below gets the same change at frame 2048, so a gain applied a block early
        // or late would make the outputs differ.
        Encode(plugin, in, 2048, got);
        const auto want = qtest::plugins::Reference(c.kind, about.speakers, in, quadfx::plugin::EncoderGainControl,
                                                    2048, -6);
        // The samples are compared exactly, without a tolerance, so the plug-in has to do the same
        // arithmetic as the reference.
        EXPECT_EQ(got.lt, want.lt);
        EXPECT_EQ(got.rt, want.rt);
        plugin.Deactivate();

        const auto state = plugin.SaveState();
        ASSERT_TRUE(state);
        // A new instance has not seen the gain change, so the -6 read back from it can come only
        // from the saved state.
        Plugin again(Bundle(), std::string("quadfx.") + about.name);
        ASSERT_TRUE(again.LoadState(*state));
        EXPECT_EQ(again.Value(1), -6);
    }
}

TEST(ClapEncoder, AudioThreadAllocatesNothingMakesNoSystemCallAndTakesNoLock) {
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    const auto in = qtest::plugins::SurroundSignal(6, 12000);
    if (qtest::heap::Available()) {
        Plugin plugin(Bundle(), "quadfx.encoder-5.1");
        ASSERT_TRUE(plugin.Activate(48000, Block));
        // The output is allocated before the watch is armed, so the test's own vectors are not
        // counted as the plug-in's.
        qtest::plugins::EncodedPair out{std::vector<float>(12000), std::vector<float>(12000)};
        qtest::heap::BeginSession();
        qtest::heap::Arm(0);
        Encode(plugin, in, 4096, out);
        const auto activity = qtest::heap::Disarm();
        qtest::heap::EndSession();
        EXPECT_EQ(activity.attempts, 0u);
        EXPECT_EQ(activity.frees, 0u);
    }
    // The plug-in is created in prepare, which runs in the child, so this pointer stays null in
    // the test's own process.
    std::unique_ptr<Plugin> plugin;
    // One block is enough, since the samples are not checked here; each call overwrites the last.
    std::vector<float> lt(Block), rt(Block);
    const auto r = qtest::plugins::WatchAudioThread(
        [&] {
            plugin = std::make_unique<Plugin>(Bundle(), "quadfx.encoder-5.1");
            return plugin->Ok() && plugin->Activate(48000, Block);
        },
        [&] {
            for (size_t at = 0; at < 12000; at += Block) {
                // A parameter change falls inside the watched stretch, so handling it has to meet
                // the same limits as plain processing.
                if (at == 4096) plugin->Set(quadfx::plugin::EncoderLfeControl, -20);
                const float *inputs[6];
                for (size_t c = 0; c < 6; ++c) inputs[c] = in[c].data() + at;
                plugin->ProcessChannels(inputs, 6, lt.data(), rt.data(),
                                        static_cast<uint32_t>(std::min<size_t>(Block, 12000 - at)));
            }
        });
    // This must come before the next check, which would otherwise report a system without seccomp
    // as a failure; the -2 of a failed child is left for that check.
    if (r.syscalls == -3) GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_GE(r.syscalls, 0) << "the watched child failed";
    EXPECT_EQ(r.syscalls, 0) << "first system call: " << r.firstSyscall;
    EXPECT_EQ(r.locks, 0);
}

}  // namespace
