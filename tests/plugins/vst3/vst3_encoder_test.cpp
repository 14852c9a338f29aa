// The matrix encoders as VST3 plug-ins: the input bus each offers (L R C S,
// or quad when a host asks for it, for the 4.0 one; L R C LFE Ls Rs), the
// encoder's output for the bus's loudspeakers with a parameter point taking
// effect at its offset, and an audio thread that allocates nothing, makes
// no system call and takes no lock.
#include <gtest/gtest.h>

#include <memory>

#include "tests/plugins/audio_thread_watch.h"
#include "tests/plugins/encoder_reference.h"
#include "tests/plugins/vst3/vst3_host.h"
#include "tests/support/heap_watch.h"

namespace {

using qtest::vst3::Plugin;
using quadfx::Speaker;
using quadfx::plugin::EncoderKind;

// Used both as the maximum block size given to Activate and as the step of Encode, so no process
// call is longer than what the plug-in was prepared for.
constexpr int32_t Block = 512;
// Serves as the output arrangement in each request and also as an input the encoders are expected
// to refuse.
constexpr v3_speaker_arrangement Stereo = V3_SPEAKER_L | V3_SPEAKER_R;
constexpr v3_speaker_arrangement Cine40 = V3_SPEAKER_L | V3_SPEAKER_R | V3_SPEAKER_C | V3_SPEAKER_S;
constexpr v3_speaker_arrangement Music40 = V3_SPEAKER_L | V3_SPEAKER_R | V3_SPEAKER_LS | V3_SPEAKER_RS;
constexpr v3_speaker_arrangement Arr51 =
    V3_SPEAKER_L | V3_SPEAKER_R | V3_SPEAKER_C | V3_SPEAKER_LFE | V3_SPEAKER_LS | V3_SPEAKER_RS;

// Asks for input bus 0. The result stays 0 if the call fails, which matches none of the
// arrangements above.
v3_speaker_arrangement InputOf(Plugin &p) {
    v3_speaker_arrangement a = 0;
    EXPECT_EQ(v3_cpp_obj(p.processor)->get_bus_arrangement(p.processor, V3_INPUT, 0, &a), V3_OK);
    return a;
}

// Input and output are proposed in one call, since VST3 negotiates the buses together. It has to
// come before Activate, because arrangements may change only while the component is inactive.
bool Arrange(Plugin &p, v3_speaker_arrangement in) {
    v3_speaker_arrangement out = Stereo;
    return v3_cpp_obj(p.processor)->set_bus_arrangements(p.processor, &in, 1, &out, 1) == V3_OK;
}

// The whole signal in blocks into out, the LFE level set to -20 dB with
// the block that starts at `change`.
void Encode(Plugin &plugin, const qtest::plugins::Channels &in, size_t change, qtest::plugins::EncodedPair &out) {
    const size_t frames = in[0].size();
    for (size_t at = 0; at < frames; at += Block) {
        // The match is exact, so change must be a multiple of Block or the point is never queued:
        // 2048 is the start of the fifth block, 4096 of the ninth. The point is queued just before
        // the process call that consumes it.
        if (at == change) plugin.Change(quadfx::plugin::EncoderLfeControl, -20);
        // The last block may be short: 6000 frames make eleven blocks of 512 and one of 368.
        const auto n = static_cast<int32_t>(std::min<size_t>(Block, frames - at));
        const float *inputs[quadfx::MaxChannels];
        for (size_t c = 0; c < in.size(); ++c) inputs[c] = in[c].data() + at;
        EXPECT_TRUE(plugin.ProcessChannels(inputs, static_cast<int32_t>(in.size()), out.lt.data() + at,
                                           out.rt.data() + at, n));
    }
}

TEST(Vst3Encoder, TakesItsBusesAndGivesTheEncodersOutput) {
    using S = Speaker;
    // The speakers list gives the channel order of the asked bus. VST3 orders channels by
    // ascending speaker bit, so L R C S puts the surround last, while quad has its two rear
    // channels there.
    struct Case {
        const char *name;
        EncoderKind kind;
        v3_speaker_arrangement offered, asked;
        std::vector<Speaker> speakers;
    };
    const Case cases[] = {
        {"quadfx encoder 4.0", EncoderKind::FourPointZero, Cine40, Cine40,
         {S::FrontLeft, S::FrontRight, S::FrontCentre, S::BackCentre}},
        {"quadfx encoder 4.0", EncoderKind::FourPointZero, Cine40, Music40,
         {S::FrontLeft, S::FrontRight, S::BackLeft, S::BackRight}},
        {"quadfx encoder 5.1", EncoderKind::FivePointOne, Arr51, Arr51,
         {S::FrontLeft, S::FrontRight, S::FrontCentre, S::Lfe, S::BackLeft, S::BackRight}},
    };
    // Each case takes a new instance, so the quad case starts from the default arrangement and not
    // from what an earlier case negotiated.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.asked == Music40 ? " as quad" : ""));
        Plugin plugin(c.name);
        ASSERT_TRUE(plugin.Ok());
        EXPECT_EQ(InputOf(plugin), c.offered);
        // The refusal comes before the valid request, so the following checks also show that a
        // rejected arrangement does not stop a later one from being accepted.
        EXPECT_FALSE(Arrange(plugin, Stereo));
        ASSERT_TRUE(Arrange(plugin, c.asked));
        EXPECT_EQ(InputOf(plugin), c.asked);
        ASSERT_TRUE(plugin.Activate(48000, Block));
        const auto in = qtest::plugins::SurroundSignal(static_cast<unsigned>(c.speakers.size()), 6000);
        qtest::plugins::EncodedPair got{std::vector<float>(6000), std::vector<float>(6000)};
        Encode(plugin, in, 2048, got);
        // The reference gets the same signal, the same change position and the same level as the
        // plug-in, including for the 4.0 buses that have no LFE channel.
        const auto want = qtest::plugins::Reference(c.kind, c.speakers, in, quadfx::plugin::EncoderLfeControl, 2048, -20);
        // Samples are compared for equality without a tolerance, so the plug-in has to yield the
        // same floats as the reference, on both sides of the change.
        EXPECT_EQ(got.lt, want.lt);
        EXPECT_EQ(got.rt, want.rt);
    }
}

TEST(Vst3Encoder, AudioThreadAllocatesNothingMakesNoSystemCallAndTakesNoLock) {
    const auto in = qtest::plugins::SurroundSignal(6, 12000);
    if (qtest::heap::Available()) {
        Plugin plugin("quadfx encoder 5.1");
        ASSERT_TRUE(plugin.Activate(48000, Block));
        // The output vectors are allocated before the heap watch is armed, so only the work inside
        // Encode is counted.
        qtest::plugins::EncodedPair out{std::vector<float>(12000), std::vector<float>(12000)};
        qtest::heap::BeginSession();
        qtest::heap::Arm(0);
        // The host side adds no allocations of its own here: Change writes into a fixed array and
        // ProcessBuses keeps its buffers on the stack.
        Encode(plugin, in, 4096, out);
        const auto activity = qtest::heap::Disarm();
        qtest::heap::EndSession();
        EXPECT_EQ(activity.attempts, 0u);
        EXPECT_EQ(activity.frees, 0u);
    }
    std::unique_ptr<Plugin> plugin;
    qtest::plugins::EncodedPair out{std::vector<float>(12000), std::vector<float>(12000)};
    // The first callable does the loading and activation, which need memory and system calls; the
    // second holds only the processing loop.
    const auto r = qtest::plugins::WatchAudioThread(
        [&] {
            plugin = std::make_unique<Plugin>("quadfx encoder 5.1");
            return plugin->Ok() && plugin->Activate(48000, Block);
        },
        [&] { Encode(*plugin, in, 4096, out); });
    // This value means the filter could not be installed, so the test is skipped. It must be
    // tested before the next check, which treats negative results as a failure.
    if (r.syscalls == -3) GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_GE(r.syscalls, 0) << "the watched child failed";
    EXPECT_EQ(r.syscalls, 0) << "first system call: " << r.firstSyscall;
    EXPECT_EQ(r.locks, 0);
}

}  // namespace
